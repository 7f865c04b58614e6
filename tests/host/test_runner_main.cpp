// kestu-test-runner: the real host with a scripted driver, so that the
// process tests can make the driver do one precise thing. The request text
// is the script: "<command> <argument>".
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "base/loop.h"
#include "base/sha256.h"
#include "host/host.h"
#include "host/memory.h"

namespace {

using kestu::base::Future;
using kestu::base::Promise;
using kestu::base::Task;
using kestu::driver::HostServices;

// Never settles: keeps a task waiting until the host ends the run.
Future<void> forever() {
  // Static, so all callers share one promise that lasts as long as the process; nothing here
  // resolves it.
  static Promise<void> never;
  return never.future();
}

// Recursion that only the stack allowance ends.
int descend(int depth) {
  // Checked on entry to each level, so the recursion ends in a StackExhausted that "deep" can
  // catch, not in a crash.
  kestu::base::checkStack();
  // Volatile, and read again after the recursive call, so that each level really occupies its 256
  // bytes and the recursion cannot be turned into a loop.
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (depth == -1) return 0;
  return descend(depth + 1) + frame[0];
}

// Calls the confined runner must not make, each with its arguments: the
// result is "name:EPERM" when the filter refused it.
std::string attemptForbiddenCalls() {
  // Page-aligned because mprotect takes only an address on a page boundary.
  static char page[4096] __attribute__((aligned(4096)));
  int futexWord = 0;
  rlimit limit{1, 1};
  // The calls are really made, so one that is let through has its effect: a permitted fork, for
  // instance, leaves two processes running this loop.
  const std::vector<std::pair<const char*, std::function<long()>>> calls = {
      {"openat", [] { return static_cast<long>(::openat(AT_FDCWD, "/etc/hostname", O_RDONLY)); }},
      {"socket", [] { return static_cast<long>(::socket(AF_UNIX, SOCK_STREAM, 0)); }},
      {"connect", [] { return static_cast<long>(::connect(1, nullptr, 0)); }},
      {"fork", [] { return static_cast<long>(::fork()); }},
      {"kill", [] { return static_cast<long>(::kill(0, 0)); }},
      {"prctl", [] { return static_cast<long>(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0)); }},
      {"setrlimit", [&] { return static_cast<long>(::setrlimit(RLIMIT_NOFILE, &limit)); }},
      {"mmap_exec",
       [] {
         // mmap reports failure as a pointer, so the result is mapped to -1 or 0 to fit the common
         // check below.
         void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return p == MAP_FAILED ? -1L : 0L;
       }},
      {"mprotect_exec",
       [] { return static_cast<long>(::mprotect(page, sizeof page, PROT_READ | PROT_EXEC)); }},
      {"read_0", [] { return static_cast<long>(::read(0, page, 1)); }},
      {"write_3", [] { return static_cast<long>(::write(3, "x", 1)); }},
      {"close_1", [] { return static_cast<long>(::close(1)); }},
      {"dup", [] { return static_cast<long>(::dup(1)); }},
      {"ioctl", [] { return static_cast<long>(::ioctl(1, FIONREAD, &page[0])); }},
      {"futex_wait",
       [&] {
         // The word holds 0 but the wait expects 1, so a permitted call returns at once with
         // EAGAIN instead of sleeping.
         return ::syscall(SYS_futex, &futexWord, FUTEX_WAIT_PRIVATE, 1, nullptr, nullptr, 0);
       }},
      {"nanosleep",
       [] {
         timespec ts{0, 1};
         return static_cast<long>(::nanosleep(&ts, nullptr));
       }},
      {"getpid", [] { return ::syscall(SYS_getpid); }},
  };
  std::string out = "refused";
  for (const auto& [name, call] : calls) {
    // Cleared so that an EPERM seen below belongs to this call and not to the one before.
    errno = 0;
    const long result = call();
    // Only EPERM counts as refused. A call that fails for another reason did get past the filter:
    // connect on a descriptor that is no socket gives "connect:allowed(-1)".
    out += std::string(" ") + name + ":" +
           (result == -1 && errno == EPERM ? "EPERM" : "allowed(" + std::to_string(result) + ")");
  }
  return out;
}

// Every call number outside the filter's list, with zero arguments: the
// result is "swept N refused" when the filter refused each with EPERM, else
// the numbers it let through. The list is written out here, apart from the
// filter's own table: the calls it allows (their arguments checked or not)
// and the ones that end the process.
std::string sweepCallNumbers() {
  const std::vector<long> listed = {
      SYS_read,   SYS_write,    SYS_mmap,          SYS_munmap,           SYS_brk,
      SYS_futex,  SYS_close,    SYS_clock_gettime, SYS_rt_sigreturn,     SYS_exit_group,
      SYS_execve, SYS_execveat, SYS_ptrace,        SYS_process_vm_readv, SYS_process_vm_writev,
#ifdef SYS_poll
      SYS_poll,
#else
      SYS_ppoll,
#endif
  };
  std::vector<long> numbers;
  for (long nr = 0; nr < 1024; ++nr) {
#if defined(__x86_64__)
    // Never assigned on x86-64; some virtual machines' kernels answer one
    // of these (335) themselves, before any filter sees it.
    if (nr >= 335 && nr < 424) continue;
#endif
    if (std::find(listed.begin(), listed.end(), nr) == listed.end()) numbers.push_back(nr);
  }
  for (long nr : {2047L, 4095L, 0x3fffffffL, 0x7fffffffL, -1L}) numbers.push_back(nr);
#if defined(__x86_64__)
  // The x32 entry's numbers, the listed ones too: none is the native call.
  for (long nr = 0; nr < 548; ++nr) numbers.push_back(0x40000000L | nr);
#endif
  std::string through;
  for (long nr : numbers) {
    errno = 0;
    const long result = ::syscall(nr, 0, 0, 0, 0, 0, 0);
    if (!(result == -1 && errno == EPERM)) through += " " + std::to_string(nr);
  }
  if (!through.empty()) return "let through:" + through;
  return "swept " + std::to_string(numbers.size()) + " refused";
}

Task<void> script(HostServices& host) {
  if (host.requestError()) {
    host.emit("request-error " + *host.requestError() + " " +
              std::to_string(host.requestText().size()) + "\n");
    co_return;
  }
  const std::string text(host.requestText());
  const auto space = text.find(' ');
  const std::string command = text.substr(0, space);
  const std::string arg = space == std::string::npos ? "" : text.substr(space + 1);

  if (command == "request") {
    host.emit("request " + std::to_string(text.size()) + "\n");
  } else if (command == "emit") {
    host.emit(arg + "\n");
  } else if (command == "exchange") {
    std::string reply = co_await host.toolExchange(arg);
    host.emit("reply " + reply + "\n");
  } else if (command == "exchange-then-emit") {
    Future<std::string> pending = host.toolExchange(arg);
    host.emit("emitted\n");
  } else if (command == "emit-then-hang") {
    host.emit(arg + "\n");
    co_await forever();
  } else if (command == "emit-then-sleep") {
    // Ends the driver's last job after the host deadline without consulting it.
    host.emit(arg + "\n");
    co_await kestu::base::nextTurn();
    // A wait on no descriptors: the filter allows poll, not nanosleep.
    poll(nullptr, 0, 20300);
  } else if (command == "spin") {
    host.emit("spinning\n");
    co_await kestu::base::nextTurn();
    for (;;) kestu::base::pollInterrupt();
  } else if (command == "throw") {
    throw std::runtime_error("driver failure");
  } else if (command == "silent") {
  } else if (command == "later") {
    // The driver's task is done while a job that emits is still queued.
    kestu::base::loop().post([&host] { host.emit("from a later job\n"); });
  } else if (command == "timer") {
    Promise<void> fired;
    kestu::base::loop().setTimeout([fired]() mutable { fired.resolve(); }, 5);
    co_await fired.future();
    host.emit("timer fired\n");
  } else if (command == "timer-throws") {
    kestu::base::loop().setTimeout([] { throw std::runtime_error("timer failure"); }, 0);
    host.emit("emitted\n");
    co_await forever();
  } else if (command == "digest") {
    auto d = co_await kestu::base::digest(arg);
    host.emit("digest " + kestu::base::toHex(d) + "\n");
  } else if (command == "allocate") {
    // arg: megabytes to hold at once, in 1 MiB blocks.
    std::vector<std::unique_ptr<char[]>> blocks;
    std::string result = "held";
    try {
      for (int i = 0; i < std::stoi(arg); ++i) blocks.emplace_back(new char[1 << 20]);
    } catch (const std::bad_alloc&) {
      result = "bad_alloc after " + std::to_string(blocks.size());
    }
    blocks.clear();
    host.emit(result + " accounted=" + (kestu::host::memoryAccounted() ? "yes" : "no") + "\n");
  } else if (command == "allocate-small") {
    // arg: megabytes to hold at once, in 48-byte blocks (the allocator's
    // pool); a refusal reports the megabytes counted at that point.
    std::vector<void*> blocks;
    const std::size_t count = std::stoul(arg) * (std::size_t{1} << 20) / 48;
    bool refused = false;
    std::size_t held = 0;
    try {
      blocks.reserve(count);
      for (std::size_t i = 0; i < count; ++i) blocks.push_back(::operator new(48));
    } catch (const std::bad_alloc&) {
      refused = true;  // at the cap: the answer is built once the blocks are freed
      held = kestu::host::memoryInUse() >> 20;
    }
    for (void* b : blocks) ::operator delete(b, 48);
    host.emit(refused ? "bad_alloc after " + std::to_string(held) + "\n" : "held\n");
  } else if (command == "churn") {
    // arg: rounds (and, after a space, anything: a long request takes the
    // allocator's huge-page form); each round takes 256 KiB in blocks of
    // every small size and of sizes up to 300 KiB, and frees them again
    // (unsized, as delete[] of a plain array does), so that all rounds
    // together take far more than the cap while little is held.
    std::vector<char*> blocks;
    std::string result = "held";
    try {
      for (int round = 0; round < std::stoi(arg); ++round)
        for (std::size_t size = 8; size <= 300000; size += size < 1100 ? 24 : size / 3) {
          for (std::size_t taken = 0; taken < (std::size_t{256} << 10); taken += size) {
            blocks.push_back(new char[size]);
            blocks.back()[size - 1] = 1;
          }
          for (char* b : blocks) delete[] b;
          blocks.clear();
        }
    } catch (const std::bad_alloc&) {
      result = "bad_alloc";
    }
    for (char* b : blocks) delete[] b;
    host.emit(result + " in use " + std::to_string(kestu::host::memoryInUse() >> 20) + "\n");
  } else if (command == "deep") {
    try {
      descend(0);
      host.emit("no limit\n");
    } catch (const kestu::base::StackExhausted& e) {
      host.emit(std::string("stack ") + e.what() + "\n");
    }
  } else if (command == "sweep") {
    host.emit(sweepCallNumbers() + "\n");
  } else if (command == "forbidden") {
    host.emit(attemptForbiddenCalls() + "\n");
  } else if (command == "open") {
    // A refused call takes the code's own error path.
    const int fd = ::openat(AT_FDCWD, "/etc/hostname", O_RDONLY);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
    host.emit("opened\n");
  } else if (command == "execve") {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    ::execve("/bin/true", argv, argv + 1);
    host.emit("execve returned\n");
  } else if (command == "ptrace") {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    host.emit("ptrace returned\n");
  } else if (command == "clock") {
    double a = host.monotonic();
    double b = host.monotonic();
    host.emit(b >= a && a > 0 ? "clock ok\n" : "clock bad\n");
  } else {
    host.emit("unknown command\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The lambda's declared return type turns the script's Task into the Future that it hands to the
  // host.
  return kestu::host::runHost(argc, argv,
                              [](HostServices& host) -> Future<void> { return script(host); });
}
