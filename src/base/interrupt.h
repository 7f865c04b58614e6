// The host deadline reaches into long toolchain work (lexing, parsing,
// checking, every evaluation step) through pollInterrupt(). When it fires it
// throws HostInterrupt, which is deliberately not a std::exception: toolchain
// code that catches everything must rethrow it first (see rethrowIfInterrupt).
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>

namespace kestu::base {

struct HostInterrupt {};

// The toolchain's stack allowance is used up. An ordinary failure (unlike
// HostInterrupt): it takes the run driver's error path like std::bad_alloc.
class StackExhausted : public std::runtime_error {
 public:
  StackExhausted() : std::runtime_error("Stack") {}
};

namespace detail {
extern double interruptDeadlineMs;  // +infinity when no deadline is armed
extern std::uint32_t interruptCountdown;
extern std::uintptr_t stackFloor;  // 0 when no stack limit is armed
extern volatile std::sig_atomic_t interruptRequest;
void checkInterruptClock();
[[noreturn]] void stackExhausted();
}  // namespace detail

// Arms the deadline (monotonic milliseconds, as Loop::now()); it has passed
// once the clock reads strictly later.
void setInterruptDeadline(double monotonicMs);
void clearInterruptDeadline();
bool interruptDeadlinePassed();

// Makes pollInterrupt throw HostInterrupt from its next clock check on, as
// if the deadline had passed, and for good. Async-signal-safe: the host's
// termination-request handler calls it.
void requestInterrupt();
inline bool interruptRequested() { return detail::interruptRequest != 0; }

// Arms the stack allowance: `bytes` below the caller's frame (the stack grows
// down on every platform we build for). The host arms it once at start.
void setStackLimit(std::size_t bytes);
void clearStackLimit();

// Throws StackExhausted once the stack has grown past the allowance. Called
// by pollInterrupt, and directly where recursion follows the data.
inline void checkStack() {
  if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < detail::stackFloor)
    detail::stackExhausted();
}

// Cheap enough for every evaluation step: the clock is read once every few
// hundred calls; the stack check is one comparison.
inline void pollInterrupt() {
  checkStack();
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
