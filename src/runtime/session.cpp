// Reactive sessions.
//
// The updates form a chain: each accepted update holds the future that the
// update before it completes when its run has finished (successfully or
// not), and completes its own for the one after. So at most one run of a
// session is active, runs start in the order of their `update` calls, and a
// failure reaches only the future of the update concerned. The pending count
// falls before the update's caller hears the outcome, so a caller that
// awaits an update may queue the next one at once even with maxQueued 0.
#include "runtime/session.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "runtime/budget.h"
#include "runtime/diagnostic.h"
#include "runtime/execute.h"
#include "runtime/ledger.h"
#include "runtime/options.h"
#include "runtime/task_pool.h"
#include "runtime/values.h"

namespace kestu::runtime {

struct ReactiveSession::State {
  compiler::ProgramPtr program;
  RunSettings settings;
  // The caller's `adapters` option as given; each update copies and checks
  // it again, so every run gets freshly wrapped providers.
  base::Value adapterSources;
  std::shared_ptr<Ledger> ledger;
  std::shared_ptr<TaskPool> pool;

  // What the last successful run committed and left for the next one.
  base::MapPtr inputs = std::make_shared<const base::Map>();
  SessionStatePtr state;
  base::Future<void> tail = base::Future<void>::resolved();
  std::int64_t pending = 0;

  static base::Task<base::Value> job(std::shared_ptr<State> s, base::Future<void> previous,
                                     base::MapPtr patch, RunSettings settings,
                                     base::Promise<void> done);
};

// The job of one accepted update. It waits for the update before it, then
// merges its patch with the inputs and state as they are at that moment
// (earlier updates may have advanced them since the patch was taken).
base::Task<base::Value> ReactiveSession::State::job(std::shared_ptr<State> s,
                                                    base::Future<void> previous, base::MapPtr patch,
                                                    RunSettings settings,
                                                    base::Promise<void> done) {
  // The chain never fails: `previous` completes either way. A job whose turn
  // has already come still starts on a later turn, never inside update().
  if (previous.settled())
    co_await base::nextTurn();
  else
    co_await previous;

  std::exception_ptr failure;
  base::Value receipt;
  try {
    if (settings.signal && settings.signal->aborted())
      std::rethrow_exception(abortReason(*settings.signal));
    IncrementalRun incremental;
    incremental.previous = s->state;
    incremental.prepared = prepareSessionInputs(s->program, *s->inputs, *patch,
                                                s->state ? &s->state->inputMetadata : nullptr);
    base::MapPtr inputs = incremental.prepared.inputs;
    receipt = co_await runPrepared(s->program, std::move(inputs), std::move(settings), s->ledger,
                                   s->pool, &incremental);
    // A successful session run always leaves its state; without one the
    // session could not go on, so the update fails instead.
    if (!incremental.next) throw std::logic_error("session run left no state");
    s->state = std::move(incremental.next);
    s->inputs = s->state->inputs;
  } catch (...) {
    base::detail::rethrowInterrupt();
    failure = std::current_exception();
  }
  s->pending -= 1;
  done.resolve();
  if (failure) std::rethrow_exception(failure);
  co_return receipt;
}

ReactiveSession::ReactiveSession(compiler::ProgramPtr program)
    : ReactiveSession(std::move(program), emptyRecord()) {}

ReactiveSession::ReactiveSession(compiler::ProgramPtr program, const base::Value& options)
    : state_(std::make_shared<State>()) {
  ensureProgram(program);
  state_->program = std::move(program);
  state_->settings = optionsCopy(options);
  // optionsCopy has checked that the options are a data map with a valid
  // `adapters` member, if any.
  const base::Value* adapters = options.asMap().find(u"adapters");
  state_->adapterSources = adapters ? *adapters : emptyRecord();
  state_->ledger = std::make_shared<Ledger>(state_->settings.budget);
  state_->pool = std::make_shared<TaskPool>(state_->settings.budget.maxConcurrent,
                                            state_->settings.budget.maxQueued);
}

base::Future<base::Value> ReactiveSession::update() { return update(emptyRecord()); }

base::Future<base::Value> ReactiveSession::update(const base::Value& partialInputs) {
  State& s = *state_;
  base::MapPtr patch;
  RunSettings settings;
  try {
    patch = sessionPatchCopy(s.program, partialInputs, *s.inputs,
                             s.state ? &s.state->inputMetadata : nullptr);
    settings = s.settings;
    settings.adapters = adaptersCopy(s.adapterSources);
    if (s.pending > s.settings.budget.maxQueued)
      fail("QUEUE_FULL", "Очередь обновлений заполнена.");
  } catch (...) {
    base::detail::rethrowInterrupt();
    return base::Future<base::Value>::rejectedWith(std::current_exception());
  }
  s.pending += 1;
  base::Promise<void> done;
  base::Future<void> previous = std::exchange(s.tail, done.future());
  return State::job(state_, std::move(previous), std::move(patch), std::move(settings),
                    std::move(done));
}

base::Value ReactiveSession::metrics() const {
  const Ledger& ledger = *state_->ledger;
  base::MapBuilder out;
  out.set("steps", base::number(static_cast<double>(ledger.steps())));
  out.set("adapterCalls", base::number(static_cast<double>(ledger.adapterCalls())));
  out.set("outputBytes", base::number(static_cast<double>(ledger.outputBytes())));
  out.set("pool", state_->pool->stats().toValue());
  return base::Value(out.build());
}

}  // namespace kestu::runtime
