/*
 * Applies charges to a run's counters and refuses bad ones before the first write. Each call
 * raises the number of unreported calls and each accepted report lowers it by one, so a report
 * must come after its call. The reasoning total is published only while no call is unreported and
 * every report so far has carried a reasoning amount.
 */
#include "runtime/ledger.h"

#include <stdexcept>
#include <string_view>

#include "runtime/values.h"

namespace kestu::runtime {

namespace {

// The texts of this component.
constexpr std::string_view STEP_BUDGET = "STEP_BUDGET";
constexpr std::string_view MSG_STEPS = "Исчерпан общий бюджет шагов.";
constexpr std::string_view ADAPTER_BUDGET = "ADAPTER_BUDGET";
constexpr std::string_view MSG_CALLS = "Исчерпан общий бюджет вызовов адаптеров.";
constexpr std::string_view ADAPTER_USAGE = "ADAPTER_USAGE";
constexpr std::string_view MSG_FIELDS = "Неверные поля учёта токенов.";
constexpr std::string_view MSG_TOKENS =
    "Использование токенов должно быть неотрицательным безопасным целым.";
constexpr std::string_view MSG_REASONING =
    "Reasoning usage должен быть безопасным целым либо null.";

// The amount as an integer when it is a safe integer >= 0 whose sum with
// `total` stays safe.
std::optional<std::int64_t> addable(const base::Value& v, std::int64_t total) {
  // Comparing with the room left, not with a sum, keeps the test within range: with a total 5
  // below the maximum, 5 is accepted and 6 refused.
  if (!v.isNumber() || !isSafeInteger(v.asNumber()) || v.asNumber() < 0) return std::nullopt;
  auto amount = static_cast<std::int64_t>(v.asNumber());
  if (amount > MAX_SAFE_INT64 - total) return std::nullopt;
  return amount;
}

}  // namespace

void Ledger::stepRefused(std::int64_t n) const {
  // The sign is tested first so that a negative charge shows as a caller's mistake, not as a spent
  // budget.
  if (n < 0) throw std::invalid_argument("Ledger.step: negative charge");
  fail(STEP_BUDGET, MSG_STEPS);
}

void Ledger::call() {
  if (adapterCalls_ >= limits_.maxAdapterCalls) fail(ADAPTER_BUDGET, MSG_CALLS);
  ++adapterCalls_;
  ++unreportedCalls_;
  reasoningTokens_.reset();
  usageComplete_ = false;
}

void Ledger::usage(const std::optional<base::Value>& report) {
  if (!report) return;
  if (unreportedCalls_ == 0)
    throw std::invalid_argument("Ledger.usage: no adapter call awaits a report");
  const base::Map& map = dataKeys(*report, ADAPTER_USAGE);
  const base::Value* input = map.find(u"inputTokens");
  const base::Value* output = map.find(u"outputTokens");
  if (!input || !output) fail(ADAPTER_USAGE, MSG_FIELDS);
  for (const auto& [key, v] : map)
    if (key != u"inputTokens" && key != u"outputTokens" && key != u"reasoningTokens")
      fail(ADAPTER_USAGE, MSG_FIELDS);
  // All amounts are checked into locals before any total changes, so a bad reasoning amount cannot
  // leave input tokens already added.
  auto in = addable(*input, inputTokens_);
  if (!in) fail(ADAPTER_USAGE, MSG_TOKENS);
  auto out = addable(*output, outputTokens_);
  if (!out) fail(ADAPTER_USAGE, MSG_TOKENS);
  std::optional<std::int64_t> reasoning;
  const base::Value* r = map.find(u"reasoningTokens");
  if (r && !r->isNull()) {
    reasoning = addable(*r, reasoningKnown_);
    if (!reasoning) fail(ADAPTER_USAGE, MSG_REASONING);
  }

  inputTokens_ += *in;
  outputTokens_ += *out;
  // A missing or null amount clears the flag for good: later reports still add to reasoningKnown_,
  // but reasoningTokens_ stays absent.
  if (reasoning)
    reasoningKnown_ += *reasoning;
  else
    reasoningAvailable_ = false;
  --unreportedCalls_;
  usageComplete_ = unreportedCalls_ == 0 && reasoningAvailable_;
  if (usageComplete_)
    reasoningTokens_ = reasoningKnown_;
  else
    reasoningTokens_.reset();
}

}  // namespace kestu::runtime
