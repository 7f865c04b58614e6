#include "host/memory.h"

#include <sys/resource.h>

#include <cstdint>

#include "base/interrupt.h"

namespace kestu::host {

namespace memory {
std::size_t inUse = 0;
std::size_t limit = SIZE_MAX;
bool accounting = false;
}  // namespace memory

namespace {
// Room above the allowance for the host's frames, the environment and the
// signal-free slack between the guard's check points.
constexpr std::size_t STACK_HEADROOM = 8388608;
}  // namespace

std::size_t armStackLimit(std::size_t bytes) {
  const std::size_t want = bytes + STACK_HEADROOM;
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
  if (soft < want) allowance = soft > STACK_HEADROOM ? soft - STACK_HEADROOM : soft / 2;
  base::setStackLimit(allowance);
  return allowance;
}

}  // namespace kestu::host
