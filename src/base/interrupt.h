// The host deadline reaches into long toolchain work (lexing, parsing,
// checking, every evaluation step) through pollInterrupt(). When it fires it
// throws HostInterrupt, which is deliberately not a std::exception: toolchain
// code that catches everything must rethrow it first (see rethrowIfInterrupt).
#pragma once

#include <cstdint>
#include <exception>

namespace kestu::base {

struct HostInterrupt {};

namespace detail {
extern double interruptDeadlineMs;  // +infinity when no deadline is armed
extern std::uint32_t interruptCountdown;
void checkInterruptClock();
}  // namespace detail

// Arms the deadline (monotonic milliseconds, as Loop::now()).
void setInterruptDeadline(double monotonicMs);
void clearInterruptDeadline();
bool interruptDeadlinePassed();

// Cheap enough for every evaluation step: the clock is read once every few
// hundred calls.
inline void pollInterrupt() {
  if (--detail::interruptCountdown == 0) detail::checkInterruptClock();
}

// For `catch (...)` blocks: lets a pending HostInterrupt through.
inline void rethrowIfInterrupt(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const HostInterrupt&) {
    throw;
  } catch (...) {
  }
}

}  // namespace kestu::base
