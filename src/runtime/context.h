// The evaluation context of one run: what every evaluation step and every
// runtime operation consults to charge steps and to observe cancellation and
// the run's deadline.
//
// check() is on the hottest path of the runtime (every expression node and
// most per-element loops), so it does not read the clock each time: it
// samples the clock on every CLOCK_SAMPLE_INTERVAL-th check, and once a
// sample has seen the deadline every later check fails at once. While a run
// waits (an adapter call, a scheduler yield) its deadline timer aborts the
// run's signal, which the very next check sees. So a passed deadline fails at
// the next check after a wait, and within CLOCK_SAMPLE_INTERVAL checks of
// synchronous work otherwise. Each check pays for a small, bounded piece of
// work (one node, one element, one code unit), so that bound is a few
// microseconds, while one clock read (tens of nanoseconds on a virtual
// machine) costs well under a nanosecond per check. resyncClock() makes the
// next check read the clock, for callers that resume after a wait that no
// timer covers.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "base/interrupt.h"
#include "base/loop.h"
#include "compiler/program.h"
#include "runtime/ledger.h"
#include "runtime/plan.h"

namespace kestu::runtime {

class TaskPool;

class EvaluationContext {
 public:
  static constexpr std::uint32_t CLOCK_SAMPLE_INTERVAL = 256;

  // `deadlineMs` is a point of the monotonic clock (now() + the budget's
  // deadlineMs at the start of the run). The ledger and the signal are
  // required (std::invalid_argument otherwise).
  EvaluationContext(const compiler::Program* program, Ledger* ledger,
                    std::shared_ptr<base::AbortSignal> signal, double deadlineMs)
      : program(program), ledger(ledger), signal(std::move(signal)), deadlineMs(deadlineMs) {
    if (!this->ledger || !this->signal)
      throw std::invalid_argument("EvaluationContext requires a ledger and a signal");
  }

  // Raises the run's abort reason when the signal is aborted, else DEADLINE
  // once the deadline has been reached.
  void check() {
    if (signal->aborted()) throwAborted();
    if (--clockCountdown_ == 0) sampleClock();
  }

  // check(), then n steps on the ledger. step(0) only checks.
  void step(std::int64_t n = 1) {
    base::pollInterrupt();
    check();
    ledger->step(n);
  }

  void resyncClock() { clockCountdown_ = 1; }

  const compiler::Program* program;
  Ledger* ledger;
  std::shared_ptr<base::AbortSignal> signal;
  double deadlineMs;

  // The program's plan (schemas, Results, evidence) and its function map.
  const Plan* plan = nullptr;
  const std::unordered_map<std::u16string, PlanFunction>* functions = nullptr;
  TaskPool* pool = nullptr;          // runs adapter calls
  std::u16string programSourceHash;  // 64 lowercase hex digits, set before any derive

 private:
  [[noreturn]] void throwAborted() const;
  void sampleClock();

  std::uint32_t clockCountdown_ = 1;  // the first check reads the clock
};

}  // namespace kestu::runtime
