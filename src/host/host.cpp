// The runner process from start to exit. The order of every step is part of
// the contract: the broker sees one line, and which line it is depends on
// what happened first.
#include "host/host.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/interrupt.h"
#include "base/loop.h"
#include "host/bridge.h"
#include "host/memory.h"
#include "host/request.h"
#include "host/seccomp.h"
#include "host/services.h"

namespace kestu::host {
namespace {

#ifdef KESTU_PGO_GENERATE
extern "C" void __gcov_dump();
#endif

// Sanitizer builds free everything before exit, so that leak checks see it.
#ifdef KESTU_FULL_TEARDOWN
constexpr bool FULL_TEARDOWN = true;
#else
constexpr bool FULL_TEARDOWN = false;
#endif

constexpr char ERROR_LINE[] =
    "{\"format\":\"kestu-native-project-tools-json-v1\",\"status\":\"error\",\"profile\":\"closed-"
    "native-project-"
    "tools-macos-v1\",\"error\":{\"code\":\"%s\",\"phase\":\"%s\",\"location\":null}}\n";

// A line that becomes ready after the host deadline (the timeout line
// itself) still gets this long to be written.
constexpr double FINAL_WRITE_GRACE_MS = 1000.0;

// When a line ready now must be out: by `deadline`, or within the grace when
// that is later. Without a clock the write is not attempted.
std::optional<double> writeBy(std::optional<double> deadline) {
  auto now = readMonotonic();
  if (!now) return std::nullopt;
  const double grace = *now + FINAL_WRITE_GRACE_MS;
  return deadline ? std::max(*deadline, grace) : *now + HOST_DEADLINE_MS;
}

// Writes the line to standard output by `until`; 0 when all of it was
// written in time. Standard output stays blocking (its file description may
// be shared with the broker), so each piece waits for the descriptor to be
// writable and is at most PIPE_BUF bytes: a pipe or socket that reports room
// takes that much without blocking, and a reader that never reads only
// costs the time left. A closed reader gives EPIPE and a file-size limit
// EFBIG (both signals are ignored).
int writeOut(const char* data, std::size_t size, std::optional<double> until) {
  if (!until) return 1;
  while (size > 0) {
    auto now = readMonotonic();
    if (!now || *now >= *until) return 1;
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    const int waitMs = static_cast<int>(std::min(std::ceil(*until - *now), 3600000.0));
    const int ready = ::poll(&out, 1, waitMs);
    if (ready < 0 && errno != EINTR) return 1;
    if (ready <= 0) continue;
    if (out.revents & (POLLERR | POLLNVAL)) return 1;
    const ssize_t n = ::write(STDOUT_FILENO, data, std::min<std::size_t>(size, PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return 1;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int writeError(std::string_view code, std::string_view phase,
               std::optional<double> deadline = std::nullopt) {
  char buffer[ERROR_LINE_BUFFER];
  std::size_t size = formatErrorLine(code, phase, buffer);
  if (size == 0) return 1;
  return writeOut(buffer, size, writeBy(deadline));
}

// A termination request (SIGTERM) stops the run where it stands: the
// toolchain's next interrupt check throws HostInterrupt and the main loop
// ends at its next pass. The answer is the host's error line
// NATIVE_HOST_FAILURE / host, unless the run's own line is already chosen,
// which is then written as usual.
void onTerminationRequest(int) { base::requestInterrupt(); }

void installSignalHandlers() {
  // A write past a file-size limit must fail with EFBIG, as one to a closed
  // pipe fails with EPIPE, instead of ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  struct sigaction term {};
  term.sa_handler = onTerminationRequest;
  sigemptyset(&term.sa_mask);
  term.sa_flags = 0;  // no SA_RESTART: a blocked intake read returns EINTR
  ::sigaction(SIGTERM, &term, nullptr);
}

bool prepareDescriptor(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) return false;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

class Deadline {
 public:
  explicit Deadline(double started) : started_(started) {}
  // Fires when the clock cannot be read, reads negative, or is more than
  // 20000 ms past intake (exactly 20000 does not fire). Sticky.
  bool fires() {
    auto now = readMonotonic();
    if (!now || *now - started_ > HOST_DEADLINE_MS) interrupted_ = true;
    return interrupted_;
  }
  void markInterrupted() { interrupted_ = true; }
  bool interrupted() const { return interrupted_; }

 private:
  double started_;
  bool interrupted_ = false;
};

enum class Outcome { Ok, Failed };

// Runs one step of the toolchain and contains what escapes it: a
// HostInterrupt marks the deadline, any other failure fails the step.
template <class F>
Outcome runContained(Deadline& deadline, F&& step) {
  try {
    step();
    return Outcome::Ok;
  } catch (const base::HostInterrupt&) {
    deadline.markInterrupted();
  } catch (...) {
  }
  return Outcome::Failed;
}

}  // namespace

std::size_t formatErrorLine(std::string_view code, std::string_view phase,
                            char (&buffer)[ERROR_LINE_BUFFER]) {
  std::string c(code), p(phase);
  int n = std::snprintf(buffer, ERROR_LINE_BUFFER, ERROR_LINE, c.c_str(), p.c_str());
  if (n < 0 || static_cast<std::size_t>(n) >= ERROR_LINE_BUFFER) return 0;
  return static_cast<std::size_t>(n);
}

int runHost(int argc, char** argv, const driver::DriverMain& driverMain) {
  (void)argv;
  // A write to a closed pipe must fail with EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  installSignalHandlers();

  if (argc > 1) return writeError("NATIVE_REQUEST", "request");

  if (!prepareDescriptor(BROKER_TO_RUNNER_FD) || !prepareDescriptor(RUNNER_TO_BROKER_FD))
    return writeError("NATIVE_BRIDGE_FRAME", "broker");

  std::optional<Intake> intake;
  try {
    intake.emplace(Intake::read(STDIN_FILENO));
  } catch (...) {
    return writeError("NATIVE_HOST_FAILURE", "host");
  }

  // The deadline counts from the end of intake.
  auto started = readMonotonic();
  if (!started) return writeError("NATIVE_HOST_FAILURE", "host");
  Deadline deadline(*started);
  const double deadlineAt = *started + HOST_DEADLINE_MS;

  // The stack limit is raised while the runner may still change its limits;
  // then it is confined, before the first request byte is looked at.
  const std::size_t stackAllowance = armStackLimit(TOOLCHAIN_STACK_LIMIT);
  if (intake->size() >= HUGE_PAGE_REQUEST) preferHugePages();
  if (!confine() || stackAllowance < TOOLCHAIN_STACK_MINIMUM)
    return writeError("NATIVE_HOST_FAILURE", "host", deadlineAt);
  Request request = intake->check();
  intake.reset();

  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<ProcessServices> services;
  try {
    bridge = std::make_unique<Bridge>(BROKER_TO_RUNNER_FD, RUNNER_TO_BROKER_FD);
    services = std::make_unique<ProcessServices>(std::move(request), *bridge);
  } catch (...) {
    return writeError("NATIVE_HOST_FAILURE", "host", deadlineAt);
  }

  // The toolchain's limits, armed just before its first code runs.
  setMemoryLimit(TOOLCHAIN_MEMORY_LIMIT);
  base::setInterruptDeadline(deadlineAt);

  base::Loop& loop = base::loop();
  bool failed = false;
  base::Future<void> completion;
  if (runContained(deadline, [&] { completion = driverMain(*services); }) == Outcome::Failed ||
      !completion.valid())
    failed = true;
  if (!failed && deadline.fires()) failed = true;

  // One pass: pump, flush timers, inspect the driver, one job or an idle wait
  // of at most 1 ms, deadline. Exactly one job per pass keeps bridge I/O and
  // due timers serviced between any two jobs. Descriptor 3 is read when the
  // idle wait saw it ready, at least every millisecond while jobs keep the
  // loop busy, and once more before a normal end (the broker may not speak
  // unasked): not on every pass, where nearly every read would only answer
  // EAGAIN, each through the filter.
  bool normalEnd = false;
  bool readIn = false;
  double lastRead = *started;
  const auto pumped = [&](bool in) {
    const Outcome outcome = runContained(deadline, [&] {
      bridge->pumpOut();
      if (in) bridge->pumpIn();
    });
    return outcome == Outcome::Ok && bridge->error().empty();
  };
  while (!failed) {
    const auto now = readMonotonic();
    if (!now || *now - lastRead >= 1.0) readIn = true;
    if (readIn && now) lastRead = *now;
    if (!pumped(readIn)) {
      failed = true;
      break;
    }
    readIn = false;
    if (runContained(deadline, [&] { loop.flushTimers(); }) == Outcome::Failed) {
      failed = true;
      break;
    }
    if (completion.rejected()) {
      failed = true;
      break;
    }
    if (completion.fulfilled() && !loop.hasJobs()) {
      if (!pumped(true)) {
        failed = true;
        break;
      }
      normalEnd = true;
      break;
    }
    bool ran = false;
    if (runContained(deadline, [&] { ran = loop.runOne(); }) == Outcome::Failed) {
      failed = true;
      break;
    }
    if (!ran) readIn = bridge->wait(1);
    if (base::interruptRequested() || deadline.fires()) {
      failed = true;
      break;
    }
  }

  if (normalEnd &&
      (!services->response() || bridge->pending() || bridge->outSent() != bridge->outSize()))
    failed = true;

  base::clearInterruptDeadline();
  base::clearStackLimit();
  // Teardown: the outstanding exchange, the toolchain's values, then the
  // descriptors. A release runner leaves the values to the process's end:
  // freeing them one by one costs more than everything after the loop.
  if (bridge->pending()) bridge->release();
  if (FULL_TEARDOWN) {
    completion = base::Future<void>();
    // Tasks still suspended (on an exchange nobody answered, or cut off by
    // the deadline) are destroyed with their locals; no job runs after this.
    base::destroySuspendedTasks();
    services->releaseRequest();
  }
  ::close(BROKER_TO_RUNNER_FD);
  ::close(RUNNER_TO_BROKER_FD);

  int status;
  if (failed) {
    if (!bridge->error().empty())
      status = writeError(bridge->error(), "broker", deadlineAt);
    else if (deadline.interrupted() && !base::interruptRequested())
      status = writeError("NATIVE_TIMEOUT", "host", deadlineAt);
    else
      status = writeError("NATIVE_HOST_FAILURE", "host", deadlineAt);
  } else {
    const std::string& line = *services->response();
    status = writeOut(line.data(), line.size(), writeBy(deadlineAt));
  }
  if (!FULL_TEARDOWN) {
#ifdef KESTU_PGO_GENERATE
    __gcov_dump();  // a training build writes its profile, which exit would do
#endif
    std::_Exit(status);  // the line is written and flushed
  }
  services.reset();
  return status;
}

}  // namespace kestu::host
