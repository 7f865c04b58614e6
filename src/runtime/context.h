// The evaluation context of one run: what every evaluation step and every
// runtime operation consults to charge steps and to observe cancellation and
// the run's deadline.
//
// check() is on the hottest path of the runtime (every expression node and
// most per-element loops), so it does not read the clock each time: it
// samples the clock once CLOCK_SAMPLE_INTERVAL units of work have been
// checked, and once a sample has seen the deadline every later check fails
// at once. A check counts one unit; step(n) of a bulk operation counts one
// unit per WORK_PER_UNIT steps besides, so a few large copies reach the
// clock as soon as many small nodes do. Work whose size no check sees (a
// derive's normalisation, the run's own bookkeeping, one item of a stage
// over texts or records) is bounded by checkClock(), which reads the clock
// every time: each derive's step, the run's explicit checks and the
// per-item loops of such stages call it. While a run waits (an adapter
// call, a scheduler yield) its deadline timer aborts the run's signal, which
// the very next check sees. One clock read (tens of nanoseconds on a virtual
// machine) spread over CLOCK_SAMPLE_INTERVAL units costs well under a
// nanosecond per check. resyncClock() makes the next check read the clock,
// for callers that resume after a wait that no timer covers.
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
  static constexpr std::int64_t CLOCK_SAMPLE_INTERVAL = 256;
  static constexpr std::int64_t WORK_PER_UNIT = 256;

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
    if (--clockCountdown_ <= 0) sampleClock();
  }

  // check() that always reads the clock.
  void checkClock() {
    if (signal->aborted()) throwAborted();
    sampleClock();
  }

  // check(), then n steps on the ledger. step(0) only checks.
  void step(std::int64_t n = 1) {
    base::pollInterrupt();
    if (n > WORK_PER_UNIT) clockCountdown_ -= n / WORK_PER_UNIT;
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

  std::int64_t clockCountdown_ = 1;  // the first check reads the clock
};

}  // namespace kestu::runtime
