// The accounting record of one run (or one reactive session): steps, adapter
// calls, receipt bytes and the token usage adapters report.
//
// A charge that would pass a limit is refused before it is counted, and a
// refused usage report changes nothing, so the counters never exceed their
// limits and are never half-updated.
#pragma once

#include <cstdint>
#include <optional>

#include "base/value.h"
#include "runtime/budget.h"

namespace kestu::runtime {

class Ledger {
 public:
  explicit Ledger(const Budget& limits) : limits_(limits) {}

  // Charges n steps; STEP_BUDGET when the total would pass maxSteps. A
  // charge of 0 never fails. n must not be negative (std::invalid_argument).
  void step(std::int64_t n = 1) {
    if (n > limits_.maxSteps - steps_ || n < 0) stepRefused(n);
    steps_ += n;
  }

  // Records the start of one adapter call; ADAPTER_BUDGET past
  // maxAdapterCalls. Usage is incomplete until the call reports.
  void call();

  // Records the usage report of one finished call; absent leaves the call
  // unreported for good. Raises ADAPTER_USAGE for a malformed report.
  void usage(const std::optional<base::Value>& report);

  const Budget& limits() const { return limits_; }
  std::int64_t steps() const { return steps_; }
  std::int64_t adapterCalls() const { return adapterCalls_; }
  std::int64_t inputTokens() const { return inputTokens_; }
  std::int64_t outputTokens() const { return outputTokens_; }
  // The reasoning total while usage is complete, otherwise absent (null).
  std::optional<std::int64_t> reasoningTokens() const { return reasoningTokens_; }
  std::int64_t reasoningKnown() const { return reasoningKnown_; }
  bool reasoningAvailable() const { return reasoningAvailable_; }
  bool usageComplete() const { return usageComplete_; }
  std::int64_t unreportedCalls() const { return unreportedCalls_; }

  // Receipt bytes, written by the run orchestration against maxOutputBytes.
  std::int64_t outputBytes() const { return outputBytes_; }
  void setOutputBytes(std::int64_t bytes) { outputBytes_ = bytes; }

 private:
  [[noreturn]] void stepRefused(std::int64_t n) const;

  Budget limits_;
  std::int64_t steps_ = 0;
  std::int64_t adapterCalls_ = 0;
  std::int64_t outputBytes_ = 0;
  std::int64_t inputTokens_ = 0;
  std::int64_t outputTokens_ = 0;
  std::optional<std::int64_t> reasoningTokens_ = 0;
  std::int64_t reasoningKnown_ = 0;
  bool reasoningAvailable_ = true;
  bool usageComplete_ = true;
  std::int64_t unreportedCalls_ = 0;
};

}  // namespace kestu::runtime
