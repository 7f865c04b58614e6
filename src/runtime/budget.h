// The run's budget record and the cancellation helpers every runtime
// component shares: the clock, the accepted signal form and the reason a
// cancelled piece of work fails with.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "base/loop.h"
#include "base/value.h"
#include "runtime/diagnostic.h"
#include "runtime/limits.h"

namespace kestu::runtime {

// The six bounds of a run, in validation order. Every field is a safe
// integer within the ranges budgetCopy enforces.
struct Budget {
  std::int64_t maxSteps = DEFAULT_BUDGET.maxSteps;
  std::int64_t maxAdapterCalls = DEFAULT_BUDGET.maxAdapterCalls;
  std::int64_t maxConcurrent = DEFAULT_BUDGET.maxConcurrent;
  std::int64_t maxQueued = DEFAULT_BUDGET.maxQueued;
  std::int64_t maxOutputBytes = DEFAULT_BUDGET.maxOutputBytes;
  std::int64_t deadlineMs = DEFAULT_BUDGET.deadlineMs;

  // The immutable map form {maxSteps, maxAdapterCalls, maxConcurrent,
  // maxQueued, maxOutputBytes, deadlineMs}.
  base::Value toValue() const;
  bool operator==(const Budget&) const = default;
};

// Validates an optional budget map (absent = empty map) over the defaults.
// Raises BUDGET_SCHEMA.
Budget budgetCopy(const std::optional<base::Value>& value);

// The monotonic clock in milliseconds (fractions kept).
double now();

// An absent signal passes; anything else must be an AbortSignal host object,
// else SIGNAL_SCHEMA. Returns the signal, or null when absent.
std::shared_ptr<base::AbortSignal> validateSignal(const std::optional<base::Value>& signal);

// The failure for work cancelled through `signal`: its reason itself when
// that is a RuntimeDiagnostic (the very exception object), otherwise a new
// CANCELLED diagnostic. Not raised.
std::exception_ptr abortReason(const base::AbortSignal& signal);

// The two fixed cancellation failures, for the run's timers and forwarding.
RuntimeDiagnostic cancelledDiagnostic();
RuntimeDiagnostic deadlineDiagnostic();

}  // namespace kestu::runtime
