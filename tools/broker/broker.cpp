/*
 * Spawns the runner and drives one request through it in a single-threaded poll loop. Each pass
 * pushes out pending request and reply bytes, tries to reap the child, waits for pipe activity,
 * then reads what arrived and cuts descriptor 4's bytes into frames for the handler, whose reply
 * is queued for the next pass. The loop ends once the child is reaped and its three output pipes
 * are closed, or at the deadline. The parent's pipe ends must be non-blocking before it starts,
 * since the helpers read and write until the system would block.
 */
#include "broker.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/loop.h"

extern char** environ;

namespace kestu::tools {
namespace {

[[noreturn]] void sysFail(const char* what) {
  throw BrokerError(std::string(what) + ": " + std::strerror(errno));
}

// A descriptor closed on scope exit.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void reset(int fd) {
    close();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Pipe ends are moved above the descriptors the child uses (0..4) and marked
// close-on-exec, so the child keeps exactly the dup2'ed copies.
void makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) sysFail("pipe");
  for (int i = 0; i < 2; ++i) {
    // F_DUPFD_CLOEXEC picks the lowest free descriptor from 10 up. If a source sat in 0..4, an
    // earlier dup2 in the child could overwrite it before its own turn came.
    int high = fcntl(fds[i], F_DUPFD_CLOEXEC, 10);
    if (high < 0) sysFail("fcntl");
    ::close(fds[i]);
    fds[i] = high;
  }
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
}

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) sysFail("fcntl");
}

// Reads what is available; false at end of input.
bool drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    return false;
  }
}

// Writes what fits; true when everything from `sent` on has been written.
// A closed reader counts as done (the runner decides what that means).
bool pushOut(int fd, std::string_view data, std::size_t& sent) {
  // `sent` lives with the caller, so a partial write resumes where it stopped: if 4 of 10 bytes
  // fit, the next call starts at offset 4.
  while (sent < data.size()) {
    ssize_t n = ::write(fd, data.data() + sent, data.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    // Another failure, such as EPIPE, moves `sent` to the end so that the caller stops waiting to
    // write.
    sent = data.size();
  }
  return true;
}

}  // namespace

std::string frame(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 4);
  // The most significant byte goes first: a body of 258 bytes gets the prefix 00 00 01 02, since 1
  // * 256 + 2 = 258.
  auto n = static_cast<std::uint32_t>(body.size());
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.append(body);
  return out;
}

BrokerResult runRequest(const BrokerOptions& options, std::string_view request,
                        const ToolHandler& handler) {
  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite, toRunnerRead, toRunnerWrite,
      fromRunnerRead, fromRunnerWrite;
  makePipe(inRead, inWrite);
  makePipe(outRead, outWrite);
  makePipe(errRead, errWrite);
  makePipe(toRunnerRead, toRunnerWrite);
  makePipe(fromRunnerRead, fromRunnerWrite);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  posix_spawn_file_actions_adddup2(&actions, toRunnerRead.get(), 3);
  posix_spawn_file_actions_adddup2(&actions, fromRunnerWrite.get(), 4);

  // The runner must see the broken-pipe signal in its default state and no
  // blocked signals, whatever the calling program did with them.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStore;
  argStore.push_back(options.runner);
  for (const auto& a : options.args) argStore.push_back(a);
  std::vector<char*> argv;
  // The pointers are taken only after argStore is full, because a later push_back could move the
  // strings and leave argv dangling.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, options.runner.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno, which is what sysFail reads.
    errno = rc;
    sysFail(("cannot start " + options.runner).c_str());
  }
  // Our copies of the child's ends must go: while we held a write end, its read end would never
  // report end of input and the loop could not finish.
  inRead.close();
  outWrite.close();
  errWrite.close();
  toRunnerRead.close();
  fromRunnerWrite.close();

  // Our own writes to a runner that has gone away must fail, not kill us.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &previous);

  setNonBlocking(inWrite.get());
  setNonBlocking(outRead.get());
  setNonBlocking(errRead.get());
  setNonBlocking(toRunnerWrite.get());
  setNonBlocking(fromRunnerRead.get());
  if (options.closeToolChannelEarly) toRunnerWrite.close();
  if (options.closeStdout) outRead.close();

  BrokerResult result;
  std::size_t requestSent = 0;
  std::string callBytes;  // descriptor 4 bytes not yet consumed as frames
  std::string replyBytes;
  std::size_t replySent = 0;
  bool closeReplyAfter = false;
  bool childDone = false;
  int waitStatus = 0;
  struct rusage usage {};
  double deadline = base::monotonicMs() + options.timeoutMs;

  if (request.empty()) inWrite.close();
  for (;;) {
    if (inWrite.open() && pushOut(inWrite.get(), request, requestSent)) inWrite.close();
    if (toRunnerWrite.open() && replySent < replyBytes.size()) {
      if (pushOut(toRunnerWrite.get(), replyBytes, replySent) && closeReplyAfter)
        toRunnerWrite.close();
    }

    if (!childDone) {
      pid_t w = wait4(pid, &waitStatus, WNOHANG, &usage);
      if (w == pid) childDone = true;
    }
    // Both conditions are needed: output can still sit in the pipes after the exit, and a process
    // can close its pipes before it exits.
    if (childDone && !outRead.open() && !errRead.open() && !fromRunnerRead.open()) break;

    pollfd fds[5];
    nfds_t count = 0;
    auto watch = [&](const Fd& fd, short events) {
      if (fd.open()) fds[count++] = pollfd{fd.get(), events, 0};
    };
    watch(outRead, POLLIN);
    watch(errRead, POLLIN);
    watch(fromRunnerRead, POLLIN);
    if (inWrite.open()) watch(inWrite, POLLOUT);
    // Watched only while bytes are waiting, because an idle pipe with room is writable and would
    // make poll return at once on each pass.
    if (toRunnerWrite.open() && replySent < replyBytes.size()) watch(toRunnerWrite, POLLOUT);
    double left = deadline - base::monotonicMs();
    if (left <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // After the child exits its pipes report end of input at once; before it
    // does, wake up now and then to reap it.
    int waitMs = static_cast<int>(left < 50 ? left + 1 : 50);
    if (count == 0) {
      // Only the exit itself is left to wait for; poll the child briefly.
      struct timespec ts {
        0, 100000
      };
      nanosleep(&ts, nullptr);
    } else if (poll(fds, count, waitMs) < 0 && errno != EINTR) {
      sysFail("poll");
    }

    // No look at revents is needed: reading an empty non-blocking pipe fails at once with EAGAIN,
    // which drain reports as still open.
    if (outRead.open() && !drain(outRead.get(), result.response)) outRead.close();
    if (errRead.open() && !drain(errRead.get(), result.stderrText)) errRead.close();
    if (fromRunnerRead.open()) {
      if (!drain(fromRunnerRead.get(), callBytes)) fromRunnerRead.close();
      while (callBytes.size() >= 4) {
        auto b = reinterpret_cast<const unsigned char*>(callBytes.data());
        std::size_t n =
            (std::size_t(b[0]) << 24) | (std::size_t(b[1]) << 16) | (std::size_t(b[2]) << 8) | b[3];
        // A header of 00 00 00 05 needs 9 bytes in all; with 7 present the frame waits for a later
        // pass. What is left at the end becomes trailingCallBytes.
        if (callBytes.size() < 4 + n) break;
        std::string body = callBytes.substr(4, n);
        callBytes.erase(0, 4 + n);
        result.calls.push_back(body);
        if (handler) {
          ToolReply reply;
          try {
            reply = handler(body);
          } catch (...) {
            // No runner is left behind when the caller gives up.
            kill(pid, SIGKILL);
            if (!childDone) wait4(pid, &waitStatus, 0, &usage);
            sigaction(SIGPIPE, &previous, nullptr);
            throw;
          }
          replyBytes += reply.bytes;
          closeReplyAfter = closeReplyAfter || reply.closeAfter;
          // An empty reply leaves nothing to write, so the write step at the top of the loop would
          // not reach its close; it happens here instead.
          if (replySent == replyBytes.size() && closeReplyAfter) toRunnerWrite.close();
        }
      }
    }
  }
  // After a timeout the child has been killed but may not be reaped yet; this blocking wait
  // collects it and fills in `usage`.
  if (!childDone) wait4(pid, &waitStatus, 0, &usage);
  result.peakRssKb = usage.ru_maxrss;
  sigaction(SIGPIPE, &previous, nullptr);
  result.trailingCallBytes = callBytes;
  if (WIFEXITED(waitStatus)) result.exitStatus = WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) result.termSignal = WTERMSIG(waitStatus);
  return result;
}

std::string locateRunner(const std::string& explicitPath, const char* argv0) {
  if (!explicitPath.empty()) return explicitPath;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // argv0 matters only when the /proc link cannot be read. The runner then takes the place of the
  // last path component: /a/bin/kestu gives /a/bin/kestu-runner.
  if (ec && argv0 != nullptr) self = std::filesystem::absolute(argv0, ec);
  return (self.parent_path() / "kestu-runner").string();
}

}  // namespace kestu::tools
