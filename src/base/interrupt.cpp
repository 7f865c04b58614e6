#include "base/interrupt.h"

#include <limits>

#include "base/loop.h"

namespace kestu::base {

namespace detail {
double interruptDeadlineMs = std::numeric_limits<double>::infinity();
std::uint32_t interruptCountdown = 256;
std::uintptr_t stackFloor = 0;
volatile std::sig_atomic_t interruptRequest = 0;

void checkInterruptClock() {
  interruptCountdown = 256;
  if (interruptRequest || interruptDeadlinePassed()) throw HostInterrupt{};
}

void stackExhausted() { throw StackExhausted(); }
}  // namespace detail

void setInterruptDeadline(double ms) {
  detail::interruptDeadlineMs = ms;
  detail::interruptCountdown = 1;
}

void clearInterruptDeadline() {
  detail::interruptDeadlineMs = std::numeric_limits<double>::infinity();
}

bool interruptDeadlinePassed() {
  const double now = monotonicMs();
  // An unreadable clock (NaN) or a negative reading counts as passed, as in
  // the host's own deadline check.
  return !(now >= 0) || now > detail::interruptDeadlineMs;
}

void requestInterrupt() {
  detail::interruptRequest = 1;
  // The next poll reads the clock; a countdown store lost to a poll running
  // at the same moment only delays that by one round.
  detail::interruptCountdown = 1;
}

void setStackLimit(std::size_t bytes) {
  auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  detail::stackFloor = here > bytes ? here - bytes : 0;
}

void clearStackLimit() { detail::stackFloor = 0; }

}  // namespace kestu::base
