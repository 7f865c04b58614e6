#include "host/memory.h"

#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/interrupt.h"

namespace kestu::host {

namespace memory {
std::size_t inUse = 0;
std::size_t limit = SIZE_MAX;
bool accounting = false;
}  // namespace memory

// The accounting allocator defines the real one; binaries without it keep this.
__attribute__((weak)) void preferHugePages() {}

namespace {
// Room above the allowance for the host's frames and the signal-free slack
// between the guard's check points, when the stack limit leaves room for it.
constexpr std::size_t STACK_HEADROOM = 8388608;
// Under a stack limit too small for the full allowance: at least this much
// (or half of what is left, if more) stays free below the floor, for the
// frames between two checks, the throw that unwinds from the floor and a
// signal frame.
constexpr std::size_t SHORT_STACK_HEADROOM = 32768;
// Assumed in use above the caller when the stack's end cannot be found.
constexpr std::size_t UNKNOWN_STACK_IN_USE = 131072;

// Bytes of the main thread's stack between its end and `here`. The stack's
// size, which the limit bounds, counts from its end: the kernel puts the
// program's file name there, above the arguments and the environment.
std::size_t stackInUse(std::uintptr_t here) {
  const auto name = static_cast<std::uintptr_t>(::getauxval(AT_EXECFN));
  const long page = ::sysconf(_SC_PAGESIZE);
  if (name == 0 || page <= 0 || name < here) return UNKNOWN_STACK_IN_USE;
  const std::uintptr_t last = name + std::strlen(reinterpret_cast<const char*>(name)) + 1;
  const auto pageSize = static_cast<std::uintptr_t>(page);
  const std::uintptr_t end = (last + sizeof(void*) + pageSize - 1) / pageSize * pageSize;
  return static_cast<std::size_t>(end - here);
}

}  // namespace

std::size_t armStackLimit(std::size_t bytes) {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::size_t used = stackInUse(here);
  const std::size_t want = used + bytes + STACK_HEADROOM;
  rlimit rl{};
  std::size_t soft = SIZE_MAX;
  if (getrlimit(RLIMIT_STACK, &rl) == 0) {
    soft = rl.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(rl.rlim_cur);
    if (soft < want && (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= want)) {
      rlimit raised = rl;
      raised.rlim_cur = want;
      // The main thread's stack grows against the soft limit in force at the
      // time of the fault, so raising it now takes effect.
      if (setrlimit(RLIMIT_STACK, &raised) == 0) soft = want;
    }
  }
  std::size_t allowance = bytes;
  if (soft < want) {
    // What the limit leaves below this frame, less the headroom.
    const std::size_t left = soft > used ? soft - used : 0;
    const std::size_t headroom = std::max(left / 2, SHORT_STACK_HEADROOM);
    allowance = left > headroom ? left - headroom : 0;
  }
  base::setStackLimit(allowance);
  return allowance;
}

}  // namespace kestu::host
