// A reactive session runs one compiled program again and again as its caller
// changes some of its inputs. Each update names only what changes; the
// session merges it with the inputs of its last successful run and re-runs
// the program with that run's state, so unchanged inputs are not hashed
// again, unchanged cache keys are not composed again and derives whose
// dependencies did not change come from the session's cache.
//
// Updates run strictly one at a time, in the order they were made. All runs
// of a session share one ledger and one task pool: the step, adapter-call and
// output-byte budgets are totals over the whole session, while the deadline
// bounds each run on its own. A failed update changes neither the inputs nor
// the state, and does not stop the updates queued behind it.
#pragma once

#include <memory>

#include "base/loop.h"
#include "base/value.h"
#include "compiler/program.h"

namespace kestu::runtime {

class ReactiveSession {
 public:
  // `options` has the members of execute's options and defaults to an empty
  // map. Raises at once: UNCOMPILED_PROGRAM, PROGRAM_VERSION and the option
  // checks. Without a `cache` option the session gets a cache of its own.
  explicit ReactiveSession(compiler::ProgramPtr program);
  ReactiveSession(compiler::ProgramPtr program, const base::Value& options);

  ReactiveSession(ReactiveSession&&) noexcept = default;
  ReactiveSession& operator=(ReactiveSession&&) noexcept = default;
  ReactiveSession(const ReactiveSession&) = delete;
  ReactiveSession& operator=(const ReactiveSession&) = delete;
  ~ReactiveSession() = default;

  // Queues a run with `partialInputs` (a map of changed inputs, default
  // empty) over the inputs accepted so far and returns the future of its
  // receipt. A patch that cannot be admitted, a refused adapter and a full
  // queue (QUEUE_FULL, more than the budget's maxQueued updates outstanding)
  // come back as an already failed future and leave the session unchanged.
  // Queued updates keep their session alive until they have run.
  base::Future<base::Value> update();
  base::Future<base::Value> update(const base::Value& partialInputs);

  // {steps, adapterCalls, outputBytes, pool}: the session ledger's totals and
  // the pool's statistics record.
  base::Value metrics() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestu::runtime
