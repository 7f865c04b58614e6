// The run's deadline holds however the work is shaped: a few derives that
// each do much work between the evaluator's amortised clock reads must fail
// with DEADLINE close to the deadline, not succeed long after it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "eval_harness.h"

namespace kestu::runtime::testing {
namespace {

// 24 derives, each the 16 texts of `ts` (65,000 characters each): the list
// itself, or copied through `copy`.
std::string largeCopies(const std::string& expression) {
  std::string source =
      "fn copy(s: Text) -> Text { return s + \"\" } kestusky t { input ts: Text[] ";
  for (int d = 0; d < 24; ++d)
    source += "derive d" + std::to_string(d) + ": Text[] = " + expression + " ";
  return source + "output d23 }";
}

Value sixteenLargeTexts() {
  base::List ts;
  for (int i = 0; i < 16; ++i) ts.push_back(base::text(std::string(65000, 'a' + i)));
  base::MapBuilder inputs;
  inputs.set("ts", Value(std::move(ts)));
  return Value(inputs.build());
}

Value budget(int deadlineMs) {
  return parse(R"({"budget":{"deadlineMs":)" + std::to_string(deadlineMs) +
               R"(,"maxSteps":1000000000000,"maxOutputBytes":1000000000}})");
}

// Far below what the work takes, so that only a check that misses the
// deadline lets the run succeed.
constexpr int DEADLINE_MS = 3;

TEST(Deadline, HoldsForFewLargeDerives) {
  const Value inputs = sixteenLargeTexts();
  for (const char* expression : {"ts", "ts |> each(copy)"}) {
    SCOPED_TRACE(expression);
    compiler::ProgramPtr program = compile(largeCopies(expression));
    // Timing on a shared machine only ever comes out slower than the work:
    // the stop is checked against the whole run up to three times, and one
    // attempt within the bound shows the run stopped near its deadline.
    bool early = false;
    std::string attempts;
    for (int attempt = 0; attempt < 3 && !early; ++attempt) {
      auto t0 = std::chrono::steady_clock::now();
      runOk(program, inputs, budget(600000));
      const double whole =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

      t0 = std::chrono::steady_clock::now();
      Failure f = runFails(program, inputs, budget(DEADLINE_MS));
      const double stopped =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      ASSERT_EQ(f.code, "DEADLINE");
      // Stopped near the deadline, not at the end of the work.
      early = whole <= 4 * DEADLINE_MS || stopped < DEADLINE_MS + (whole - DEADLINE_MS) / 2;
      attempts += " stopped at " + std::to_string(stopped) + " ms of " + std::to_string(whole);
    }
    EXPECT_TRUE(early) << attempts;
  }
}

}  // namespace
}  // namespace kestu::runtime::testing
