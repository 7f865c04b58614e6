/*
 * Checks the order in which an evaluation context decides to stop: abort first, then deadline, and
 * only then the step charge. Each test builds a RunState, drives its context through check() or
 * step(), and reads the ledger to see whether a refused step was charged. Real time is used, with
 * short sleeps to pass a deadline.
 */
#include "runtime/context.h"

#include <gtest/gtest.h>
#include <time.h>

namespace kestu::runtime {
namespace {

// Only RuntimeDiagnostic is turned into a pair; other exceptions escape and fail the test.
std::pair<std::string, std::string> failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const RuntimeDiagnostic& d) {
    return {d.code(), d.message()};
  }
  return {"none", ""};
}

// The context holds the ledger's address and the controller's signal, so both members must stay
// declared before ctx. The deadline is an absolute time on the scale of now().
struct RunState {
  explicit RunState(double deadline, std::int64_t maxSteps = 100)
      : ledger(budget(maxSteps)), ctx(nullptr, &ledger, controller.signal(), deadline) {}
  static Budget budget(std::int64_t maxSteps) {
    Budget b;
    b.maxSteps = maxSteps;
    return b;
  }
  base::AbortController controller;
  Ledger ledger;
  EvaluationContext ctx;
};

TEST(EvaluationContext, StepChargesTheLedgerAfterChecking) {
  RunState run(now() + 60000, 3);
  run.ctx.step();
  run.ctx.step(2);
  run.ctx.step(0);
  // 1 + 2 + 0 uses the whole budget of 3, which is allowed; the next single step is refused.
  EXPECT_EQ(run.ledger.steps(), 3);
  EXPECT_EQ(
      failureOf([&] { run.ctx.step(); }),
      std::make_pair(std::string("STEP_BUDGET"), std::string("Исчерпан общий бюджет шагов.")));
}

TEST(EvaluationContext, AbortTakesPrecedenceAndChargesNothing) {
  // The deadline has passed too, so the abort reason must win over DEADLINE.
  RunState run(now() - 1);
  auto reason = std::make_exception_ptr(RuntimeDiagnostic("OUTPUT_BUDGET", "x"));
  run.controller.abort(reason);
  try {
    run.ctx.step(5);
    FAIL();
  } catch (const RuntimeDiagnostic&) {
    EXPECT_EQ(std::current_exception(), reason);  // the very diagnostic
  }
  EXPECT_EQ(run.ledger.steps(), 0);

  RunState other(now() + 60000);
  other.controller.abort();
  EXPECT_EQ(failureOf([&] { other.ctx.check(); }),
            std::make_pair(std::string("CANCELLED"), std::string("Выполнение отменено.")));
}

TEST(EvaluationContext, PassedDeadlineFailsAtTheFirstCheck) {
  RunState run(now() - 1);
  EXPECT_EQ(failureOf([&] { run.ctx.check(); }),
            std::make_pair(std::string("DEADLINE"), std::string("Истёк срок выполнения.")));
  // Once seen, every later check fails too.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(failureOf([&] { run.ctx.step(); }).first, "DEADLINE");
  EXPECT_EQ(run.ledger.steps(), 0);
}

TEST(EvaluationContext, DeadlineReachedDuringWorkIsSeenWithinTheSampleInterval) {
  RunState run(now() + 2);
  // This check runs while the deadline is normally still ahead. The clock is not read on every
  // check, so some may pass after the sleep, but fewer than one sample interval.
  run.ctx.check();
  timespec pause{0, 5'000'000};
  nanosleep(&pause, nullptr);
  std::uint32_t passed = 0;
  while (failureOf([&] { run.ctx.check(); }).first == "none") ++passed;
  EXPECT_LT(passed, EvaluationContext::CLOCK_SAMPLE_INTERVAL);
  RunState resumed(now() + 2);
  resumed.ctx.check();
  nanosleep(&pause, nullptr);
  // Resyncing makes the very next check notice the time that passed during the sleep.
  resumed.ctx.resyncClock();
  EXPECT_EQ(failureOf([&] { resumed.ctx.check(); }).first, "DEADLINE");
}

}  // namespace
}  // namespace kestu::runtime
