/*
 * Pins down how a budget is read from data, how an abort signal is accepted and its reason
 * reported, and how the ledger charges steps, adapter calls and tokens. Inputs are built in memory
 * with map and num, and refusals go through expectFailure, which compares both code and text, so
 * rewording a diagnostic breaks these tests. The ledger cases follow one protocol: call() opens a
 * call, and usage() then reports on it.
 */
#include "runtime/budget.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "runtime/ledger.h"

namespace kestu::runtime {
namespace {

using base::Value;

Value map(std::initializer_list<std::pair<const char*, Value>> entries) {
  base::MapBuilder b;
  for (const auto& [k, v] : entries) b.set(k, v);
  return Value(b.build());
}
Value num(double d) { return Value(d); }

// Only RuntimeDiagnostic is caught: any other exception leaves the helper and fails the test by
// itself. Misuse errors of type std::invalid_argument are therefore checked with EXPECT_THROW
// instead.
template <class F>
void expectFailure(F&& f, const std::string& code, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "expected " << code;
  } catch (const RuntimeDiagnostic& d) {
    EXPECT_EQ(d.code(), code);
    EXPECT_EQ(d.message(), message);
  }
}

TEST(BudgetCopy, AbsentAndEmptyGiveDefaults) {
  // Positional, in the order toValue() writes the fields: steps, adapter calls, concurrent,
  // queued, output bytes, deadline in milliseconds.
  Budget expected{100000, 64, 4, 256, 1048576, 15000};
  EXPECT_EQ(budgetCopy(std::nullopt), expected);
  EXPECT_EQ(budgetCopy(map({})), expected);
}

TEST(BudgetCopy, SuppliedFieldsReplaceDefaultsInFieldOrder) {
  // Zero is a valid limit for steps and for the queue, and 86400000 ms (24 hours) is still
  // accepted; one more is refused below. The deadline is supplied first yet serialized last, so
  // output order does not depend on input order.
  Budget b =
      budgetCopy(map({{"deadlineMs", num(86400000)}, {"maxSteps", num(0)}, {"maxQueued", num(0)}}));
  EXPECT_EQ(b.maxSteps, 0);
  EXPECT_EQ(b.maxQueued, 0);
  EXPECT_EQ(b.deadlineMs, 86400000);
  EXPECT_EQ(
      base::toJson(b.toValue()),
      R"({"maxSteps":0,"maxAdapterCalls":64,"maxConcurrent":4,"maxQueued":0,"maxOutputBytes":1048576,)"
      R"("deadlineMs":86400000})");
}

struct BudgetCase {
  const char* name;
  Value input;
  const char* message;
};

TEST(BudgetCopy, Refusals) {
  // The rows also fix the order of checks: shape first, then unknown names, then values in field
  // order. With deadlineMs -5 listed before maxSteps 0.5, the message still names maxSteps.
  // 9007199254740992 is 2^53, one past the largest safe integer. Values above an upper limit get a
  // shared message that names no field.
  const BudgetCase cases[] = {
      {"not a map", Value(base::List{}), "Ожидается объект данных."},
      {"text", base::text("x"), "Ожидается объект данных."},
      {"unknown field", map({{"maxSteps", num(1)}, {"steps", num(1)}}),
       "Неизвестное поле бюджета."},
      {"unknown beats bad value", map({{"maxSteps", num(-1)}, {"other", num(1)}}),
       "Неизвестное поле бюджета."},
      {"maxConcurrent 0", map({{"maxConcurrent", num(0)}}), "Неверная граница maxConcurrent."},
      {"deadlineMs 0", map({{"deadlineMs", num(0)}}), "Неверная граница deadlineMs."},
      {"negative maxSteps", map({{"maxSteps", num(-1)}}), "Неверная граница maxSteps."},
      {"fraction", map({{"maxOutputBytes", num(1.5)}}), "Неверная граница maxOutputBytes."},
      {"unsafe", map({{"maxAdapterCalls", num(9007199254740992.0)}}),
       "Неверная граница maxAdapterCalls."},
      {"text value", map({{"maxQueued", base::text("1")}}), "Неверная граница maxQueued."},
      {"first bad field named", map({{"deadlineMs", num(-5)}, {"maxSteps", num(0.5)}}),
       "Неверная граница maxSteps."},
      {"deadline too long", map({{"deadlineMs", num(86400001)}}),
       "Превышена граница настройки исполнителя."},
      {"concurrency too high", map({{"maxConcurrent", num(257)}}),
       "Превышена граница настройки исполнителя."},
      {"queue too long", map({{"maxQueued", num(10001)}}),
       "Превышена граница настройки исполнителя."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectFailure([&] { budgetCopy(c.input); }, "BUDGET_SCHEMA", c.message);
  }
}

TEST(Signals, ValidateSignal) {
  EXPECT_EQ(validateSignal(std::nullopt), nullptr);
  base::AbortController controller;
  // Passed as the base HostObject, so the signal has to be recognised by its dynamic type; the
  // same pointer must come back.
  EXPECT_EQ(validateSignal(Value(std::static_pointer_cast<base::HostObject>(controller.signal()))),
            controller.signal());
  // An explicit null is refused, unlike an absent signal, and so is a map that merely looks like
  // one or a host object of another kind.
  for (const Value& bad : {Value(), Value(true), map({{"aborted", Value(false)}}),
                           Value(std::make_shared<base::HostObject>())}) {
    expectFailure([&] { validateSignal(bad); }, "SIGNAL_SCHEMA", "Ожидается AbortSignal.");
  }
}

TEST(Signals, AbortReasonKeepsDiagnosticsAndReplacesTheRest) {
  base::AbortController withDiagnostic;
  // Two exception_ptr values are equal only when they refer to the same exception object, so a
  // rebuilt diagnostic with equal code and text would fail the comparison.
  auto reason = std::make_exception_ptr(RuntimeDiagnostic("DEADLINE", "Истёк срок выполнения."));
  withDiagnostic.abort(reason);
  EXPECT_EQ(abortReason(*withDiagnostic.signal()), reason);  // the very object

  base::AbortController other;
  // The foreign text "boom" must not reach the caller; the outcome is the same as for an abort
  // without a reason.
  other.abort(std::make_exception_ptr(std::runtime_error("boom")));
  expectFailure([&] { std::rethrow_exception(abortReason(*other.signal())); }, "CANCELLED",
                "Выполнение отменено.");

  base::AbortController plain;
  plain.abort();
  expectFailure([&] { std::rethrow_exception(abortReason(*plain.signal())); }, "CANCELLED",
                "Выполнение отменено.");
}

// ---------------------------------------------------------------------------
// Ledger

TEST(Ledger, StepsUpToTheLimit) {
  Budget budget;
  budget.maxSteps = 10;
  Ledger ledger(budget);
  // 9 + 1 + 0 reaches the limit of 10 exactly, which is allowed. The next step is refused and
  // leaves the count at 10.
  ledger.step(9);
  ledger.step();
  ledger.step(0);
  EXPECT_EQ(ledger.steps(), 10);
  expectFailure([&] { ledger.step(); }, "STEP_BUDGET", "Исчерпан общий бюджет шагов.");
  EXPECT_EQ(ledger.steps(), 10);
}

TEST(Ledger, ZeroStepBudget) {
  Budget budget;
  budget.maxSteps = 0;
  Ledger ledger(budget);
  // A charge of zero passes even when nothing is left to spend.
  ledger.step(0);
  expectFailure([&] { ledger.step(); }, "STEP_BUDGET", "Исчерпан общий бюджет шагов.");
}

TEST(Ledger, HugeChargeDoesNotWrap) {
  Budget budget;
  budget.maxSteps = 9007199254740991;
  Ledger ledger(budget);
  // The count stands one below the limit of 2^53 - 1, so a charge of 2 would reach 2^53 and must
  // be refused. A negative charge is a caller's error, not a budget diagnostic.
  ledger.step(9007199254740990);
  expectFailure([&] { ledger.step(2); }, "STEP_BUDGET", "Исчерпан общий бюджет шагов.");
  EXPECT_THROW(ledger.step(-1), std::invalid_argument);
}

TEST(Ledger, AdapterCallLimit) {
  Budget budget;
  budget.maxAdapterCalls = 1;
  Ledger ledger(budget);
  ledger.call();
  // The refused call is counted neither as made nor as awaiting a report: both counters stay at 1.
  expectFailure([&] { ledger.call(); }, "ADAPTER_BUDGET",
                "Исчерпан общий бюджет вызовов адаптеров.");
  EXPECT_EQ(ledger.adapterCalls(), 1);
  EXPECT_EQ(ledger.unreportedCalls(), 1);
}

struct UsageState {
  std::int64_t input, output;
  // Empty when the total is not known for every call made, which differs from a known total of 0.
  std::optional<std::int64_t> reasoning;
  bool complete;
};

void expectUsage(const Ledger& l, const UsageState& s) {
  EXPECT_EQ(l.inputTokens(), s.input);
  EXPECT_EQ(l.outputTokens(), s.output);
  EXPECT_EQ(l.reasoningTokens(), s.reasoning);
  EXPECT_EQ(l.usageComplete(), s.complete);
}

TEST(Ledger, UsageAccounting) {
  {
    Ledger l{Budget{}};
    expectUsage(l, {0, 0, 0, true});  // no call yet: complete
    l.call();
    expectUsage(l, {0, 0, std::nullopt, false});
    l.usage(map({{"inputTokens", num(5)}, {"outputTokens", num(7)}}));
    expectUsage(l, {5, 7, std::nullopt, false});  // no reasoning figure
  }
  {
    Ledger l{Budget{}};
    l.call();
    l.usage(map({{"inputTokens", num(5)}, {"outputTokens", num(7)}, {"reasoningTokens", num(3)}}));
    expectUsage(l, {5, 7, 3, true});
    l.call();
    // Reports add up field by field: 5 + 1, 7 + 1 and 3 + 2.
    l.usage(map({{"inputTokens", num(1)}, {"outputTokens", num(1)}, {"reasoningTokens", num(2)}}));
    expectUsage(l, {6, 8, 5, true});
  }
  {
    // The second call returns a bare value: incomplete for good.
    Ledger l{Budget{}};
    l.call();
    l.usage(map({{"inputTokens", num(5)}, {"outputTokens", num(7)}, {"reasoningTokens", num(3)}}));
    l.call();
    // The token sums of the first call are kept, but its reasoning figure of 3 is no longer shown
    // as a total, and the second call stays unreported.
    l.usage(std::nullopt);
    expectUsage(l, {5, 7, std::nullopt, false});
    EXPECT_EQ(l.unreportedCalls(), 1);
  }
  {
    // A null reasoning figure counts as none.
    Ledger l{Budget{}};
    l.call();
    // The call does count as reported, so unreportedCalls is 0; it is the missing reasoning figure
    // alone that makes usage incomplete.
    l.usage(map({{"inputTokens", num(0)}, {"outputTokens", num(0)}, {"reasoningTokens", Value()}}));
    expectUsage(l, {0, 0, std::nullopt, false});
    EXPECT_FALSE(l.reasoningAvailable());
    EXPECT_EQ(l.unreportedCalls(), 0);
  }
}

TEST(Ledger, RefusedReportsChangeNothing) {
  // Each report is applied whole or not at all: 5 input tokens beside -1 output must not leave the
  // input total at 6. In the row with 9007199254740991 the figure itself is a safe integer, but
  // added to the 1 already held it gives 2^53.
  const std::pair<Value, const char*> cases[] = {
      {Value(base::List{}), "Ожидается объект данных."},
      {map({{"inputTokens", num(1)}}), "Неверные поля учёта токенов."},
      {map({{"inputTokens", num(1)}, {"outputTokens", num(1)}, {"cost", num(1)}}),
       "Неверные поля учёта токенов."},
      {map({{"inputTokens", num(5)}, {"outputTokens", num(-1)}}),
       "Использование токенов должно быть неотрицательным безопасным целым."},
      {map({{"inputTokens", num(1.5)}, {"outputTokens", num(1)}}),
       "Использование токенов должно быть неотрицательным безопасным целым."},
      {map({{"inputTokens", num(9007199254740991.0)}, {"outputTokens", num(1)}}),
       "Использование токенов должно быть неотрицательным безопасным целым."},
      {map({{"inputTokens", num(1)},
            {"outputTokens", num(1)},
            {"reasoningTokens", base::text("3")}}),
       "Reasoning usage должен быть безопасным целым либо null."},
      {map({{"inputTokens", num(1)}, {"outputTokens", num(1)}, {"reasoningTokens", num(-3)}}),
       "Reasoning usage должен быть безопасным целым либо null."},
  };
  for (const auto& c : cases) {
    // Named references rather than structured bindings, which a lambda cannot capture before
    // C++20.
    const Value& report = c.first;
    const char* message = c.second;
    SCOPED_TRACE(message);
    Ledger l{Budget{}};
    l.call();
    // A complete first report gives totals that a partly applied second one would visibly change.
    l.usage(map({{"inputTokens", num(1)}, {"outputTokens", num(0)}, {"reasoningTokens", num(0)}}));
    l.call();
    expectFailure([&] { l.usage(report); }, "ADAPTER_USAGE", message);
    // Reasoning is empty here only because the second call still awaits its report; the known sum
    // stays 0 and reasoningAvailable() stays true, unlike after a null figure.
    expectUsage(l, {1, 0, std::nullopt, false});
    EXPECT_EQ(l.unreportedCalls(), 1);
    EXPECT_EQ(l.reasoningKnown(), 0);
    EXPECT_TRUE(l.reasoningAvailable());
  }
}

TEST(Ledger, ReportWithoutCallIsMisuse) {
  Ledger l{Budget{}};
  // No call is open, so this is misuse by the caller, and the ledger still counts as complete
  // afterwards.
  EXPECT_THROW(l.usage(map({{"inputTokens", num(1)}, {"outputTokens", num(1)}})),
               std::invalid_argument);
  EXPECT_TRUE(l.usageComplete());
}

}  // namespace
}  // namespace kestu::runtime
