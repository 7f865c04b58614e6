#include "base/interrupt.h"

#include <limits>

#include "base/loop.h"

namespace kestu::base {

namespace detail {
double interruptDeadlineMs = std::numeric_limits<double>::infinity();
std::uint32_t interruptCountdown = 256;

void checkInterruptClock() {
  interruptCountdown = 256;
  if (monotonicMs() >= interruptDeadlineMs) throw HostInterrupt{};
}
}  // namespace detail

void setInterruptDeadline(double ms) {
  detail::interruptDeadlineMs = ms;
  detail::interruptCountdown = 1;
}

void clearInterruptDeadline() { detail::interruptDeadlineMs = std::numeric_limits<double>::infinity(); }

bool interruptDeadlinePassed() { return monotonicMs() >= detail::interruptDeadlineMs; }

}  // namespace kestu::base
