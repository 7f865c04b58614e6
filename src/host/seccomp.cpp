// The confinement of seccomp.h. The filter is built by hand from the table
// below rather than through libseccomp: the table is the whole policy, the
// builder is a few lines of classic BPF, and the runner links no library for
// what the kernel reads as a short list of comparisons.
#include "host/seccomp.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "host/host.h"

namespace kestu::host {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_AARCH64;
#else
#error "the runner's system call filter knows x86-64 and AArch64 only"
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "an argument's low 32 bits are read at its own offset");

// Descriptors the runner holds from intake on; everything above is closed.
constexpr unsigned DESCRIPTOR_LIMIT = 5;
// CPU seconds: the host deadline's whole seconds and two more. A run spends
// at most its wall-clock time on the CPU, so a run the deadline ends never
// meets this limit; the kernel ends one it did not end (SIGXCPU).
constexpr rlim_t CPU_SECONDS = static_cast<rlim_t>(HOST_DEADLINE_MS / 1000) + 2;

enum class Verdict { Allow, Kill };
enum class Check {
  Any,        // any arguments
  OneOf,      // argument `arg` is one of `values`
  BitsClear,  // argument `arg` has none of the bits of values[0]
};

struct Rule {
  long number;
  Verdict verdict;
  Check check;
  unsigned arg;
  std::uint32_t values[3];
  unsigned count;
  const char* reason;
};

// The filter's list: every call the runner makes from intake to exit, and
// the calls that end it. Anything not listed fails with EPERM. Argument
// checks read the low 32 bits, which is what the kernel takes as a
// descriptor, an operation or a protection. The allocator (glibc's, one thread, main arena) needs
// no mprotect, mremap or madvise: where it would use one and is refused, it falls back (a copy
// instead of a remap, keeping pages instead of handing them back).
constexpr Rule RULES[] = {
    {SYS_read,
     Verdict::Allow,
     Check::OneOf,
     0,
     {3},
     1,
     "tool replies from the broker on descriptor 3 (the request on 0 is read before the filter)"},
    {SYS_write,
     Verdict::Allow,
     Check::OneOf,
     0,
     {1, 2, 4},
     3,
     "the one line on 1, the tool-call frame on 4, and on 2 what the C and C++ runtimes report "
     "when a fault ends the process"},
#ifdef SYS_poll
    {SYS_poll,
     Verdict::Allow,
     Check::Any,
     0,
     {},
     0,
     "the idle wait on the bridge descriptors and the wait of the final write"},
#else
    {SYS_ppoll,
     Verdict::Allow,
     Check::Any,
     0,
     {},
     0,
     "the idle wait on the bridge descriptors and the wait of the final write"},
#endif
    {SYS_mmap,
     Verdict::Allow,
     Check::BitsClear,
     2,
     {PROT_EXEC},
     1,
     "the allocator's large blocks and arenas; never executable memory"},
    {SYS_munmap, Verdict::Allow, Check::Any, 0, {}, 0, "the allocator returns large blocks"},
    {SYS_brk, Verdict::Allow, Check::Any, 0, {}, 0, "the allocator grows and trims its heap"},
    {SYS_futex,
     Verdict::Allow,
     Check::OneOf,
     1,
     {FUTEX_WAKE_PRIVATE},
     1,
     "the C++ runtime's one-time initialisation wakes its waiters (with one thread there are "
     "none, and nothing ever waits)"},
    {SYS_clock_gettime,
     Verdict::Allow,
     Check::Any,
     0,
     {},
     0,
     "the monotonic clock of the deadlines, when the vDSO does not answer it"},
    {SYS_close,
     Verdict::Allow,
     Check::OneOf,
     0,
     {3, 4},
     2,
     "the host closes the bridge descriptors before it writes its line"},
    {SYS_rt_sigreturn,
     Verdict::Allow,
     Check::Any,
     0,
     {},
     0,
     "the return from the termination-request handler"},
    {SYS_exit_group, Verdict::Allow, Check::Any, 0, {}, 0, "the end of the process"},

    // No correct path of the runner makes these: reaching one means its code
    // is no longer what runs, and nothing it could answer would be trusted.
    {SYS_execve, Verdict::Kill, Check::Any, 0, {}, 0, "running another program"},
    {SYS_execveat, Verdict::Kill, Check::Any, 0, {}, 0, "running another program"},
    {SYS_ptrace, Verdict::Kill, Check::Any, 0, {}, 0, "controlling another process"},
    {SYS_process_vm_readv, Verdict::Kill, Check::Any, 0, {}, 0, "reading another process's memory"},
    {SYS_process_vm_writev,
     Verdict::Kill,
     Check::Any,
     0,
     {},
     0,
     "writing another process's memory"},
};

constexpr std::uint32_t RET_REFUSE = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

// A conditional jump skips at most 255 instructions: a longer one would
// wrap to a short one and send calls into another rule's body, so building
// such a filter fails instead (and the runner does not run).
std::uint8_t skip(std::size_t instructions) {
  if (instructions > 255) throw std::length_error("a jump of the system call filter does not fit");
  return static_cast<std::uint8_t>(instructions);
}

class Assembler {
 public:
  void load(std::uint32_t offset) { op(BPF_LD | BPF_W | BPF_ABS, offset); }
  void ret(std::uint32_t action) { op(BPF_RET | BPF_K, action); }
  void jumpIfEqual(std::uint32_t k, std::size_t ifTrue, std::size_t ifFalse) {
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, skip(ifTrue), skip(ifFalse)));
  }
  void jumpIfAnySet(std::uint32_t k, std::size_t ifTrue, std::size_t ifFalse) {
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, k, skip(ifTrue), skip(ifFalse)));
  }
  void jumpIfAtLeast(std::uint32_t k, std::size_t ifTrue, std::size_t ifFalse) {
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, k, skip(ifTrue), skip(ifFalse)));
  }
  void append(const Assembler& other) {
    for (const sock_filter& instruction : other.code_) code_.push_back(instruction);
  }
  std::size_t size() const { return code_.size(); }
  std::vector<sock_filter>& code() { return code_; }

 private:
  void op(std::uint16_t code, std::uint32_t k) { code_.push_back(BPF_STMT(code, k)); }
  std::vector<sock_filter> code_;
};

constexpr std::uint32_t argLow(unsigned arg) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * arg);
}

// The instructions run once the call number matched; each path returns.
Assembler ruleBody(const Rule& rule) {
  Assembler a;
  const std::uint32_t pass =
      rule.verdict == Verdict::Kill ? SECCOMP_RET_KILL_PROCESS : SECCOMP_RET_ALLOW;
  switch (rule.check) {
    case Check::Any:
      a.ret(pass);
      break;
    case Check::OneOf:
      a.load(argLow(rule.arg));
      for (unsigned i = 0; i < rule.count; ++i) a.jumpIfEqual(rule.values[i], rule.count - i, 0);
      a.ret(RET_REFUSE);
      a.ret(pass);
      break;
    case Check::BitsClear:
      a.load(argLow(rule.arg));
      a.jumpIfAnySet(rule.values[0], 0, 1);
      a.ret(RET_REFUSE);
      a.ret(pass);
      break;
  }
  return a;
}

// A leaf: a few rules compared one by one, then the refusal.
Assembler leaf(const std::vector<const Rule*>& rules, std::size_t from, std::size_t to) {
  Assembler a;
  for (std::size_t i = from; i < to; ++i) {
    Assembler body = ruleBody(*rules[i]);
    a.jumpIfEqual(static_cast<std::uint32_t>(rules[i]->number), 0, body.size());
    a.append(body);
  }
  a.ret(RET_REFUSE);
  return a;
}

// The rules from..to (sorted by number) as a balanced search on the call
// number. The kernel runs the filter once per call number when it is
// installed (to learn which calls it may let through without running it),
// so the few comparisons of a search instead of a scan of the whole list
// make the installation itself cheaper.
Assembler search(const std::vector<const Rule*>& rules, std::size_t from, std::size_t to) {
  if (to - from <= 2) return leaf(rules, from, to);
  const std::size_t mid = (from + to) / 2;
  Assembler below = search(rules, from, mid);
  Assembler above = search(rules, mid, to);
  Assembler a;
  a.jumpIfAtLeast(static_cast<std::uint32_t>(rules[mid]->number), below.size(), 0);
  a.append(below);
  a.append(above);
  return a;
}

}  // namespace

std::vector<sock_filter> buildFilter() {
  Assembler a;
  // A call through another architecture's entry (32-bit) has other numbers
  // and no correct path uses one. An x32 call's number has a high bit set,
  // matches no rule and is refused.
  a.load(offsetof(seccomp_data, arch));
  a.jumpIfEqual(NATIVE_ARCH, 1, 0);
  a.ret(SECCOMP_RET_KILL_PROCESS);
  a.load(offsetof(seccomp_data, nr));
  std::vector<const Rule*> sorted;
  for (const Rule& rule : RULES) sorted.push_back(&rule);
  std::sort(sorted.begin(), sorted.end(),
            [](const Rule* x, const Rule* y) { return x->number < y->number; });
  a.append(search(sorted, 0, sorted.size()));
  return std::move(a.code());
}

namespace {

bool setLimit(int resource, rlim_t value) {
  rlimit limit{value, value};
  return ::setrlimit(resource, &limit) == 0;
}

// No core file, no descriptor above 4 (the ones held are closed, no new one
// can be made), no child process, and CPU time a little past the host
// deadline: should the deadline ever fail to end a run, the kernel does.
bool limitResources() {
  if (::syscall(SYS_close_range, DESCRIPTOR_LIMIT, ~0u, 0u) != 0) {
    if (errno != ENOSYS) return false;
    rlimit open{};
    if (::getrlimit(RLIMIT_NOFILE, &open) != 0) return false;
    const rlim_t last = open.rlim_cur == RLIM_INFINITY ? 65536 : open.rlim_cur;
    for (rlim_t fd = DESCRIPTOR_LIMIT; fd < last; ++fd) ::close(static_cast<int>(fd));
  }
  return setLimit(RLIMIT_NOFILE, DESCRIPTOR_LIMIT) && setLimit(RLIMIT_CORE, 0) &&
         setLimit(RLIMIT_NPROC, 0) && setLimit(RLIMIT_CPU, CPU_SECONDS);
}

}  // namespace

// Defined true only by the benchmark's unconfined twin of the runner
// (bench/unconfined_runner.cpp), which measures what confinement costs. It is
// a link-time choice: a binary that does not link that file is confined.
// Not const, so that the compiler cannot fold the default into its reads.
extern "C" {
__attribute__((weak)) bool kestu_unconfined_benchmark_twin = false;
}

bool confinementEnabled() {
#ifdef KESTU_CONFINE
  return !kestu_unconfined_benchmark_twin;
#else
  return false;
#endif
}

bool confine() {
  if (!confinementEnabled()) return true;
  if (!limitResources()) return false;
  // An inherited persona that makes readable memory executable would undo
  // the filter's PROT_EXEC checks.
  const int persona = ::personality(0xffffffff);
  if (persona < 0) return false;
  if ((persona & READ_IMPLIES_EXEC) &&
      ::personality(static_cast<unsigned long>(persona & ~READ_IMPLIES_EXEC)) < 0)
    return false;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  std::vector<sock_filter> filter;
  try {
    filter = buildFilter();
  } catch (const std::length_error&) {
    return false;
  }
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

}  // namespace kestu::host
