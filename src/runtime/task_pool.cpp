/*
 * Runs task bodies on the event loop under a fixed number of slots, with a bounded waiting line
 * behind them. A submitted task becomes a Job that either takes a slot through start or waits in
 * the queue; callBody then calls the body, settle frees the slot, and drain moves waiting jobs
 * into it. Cancellation enters from the caller's signal, from close or from the destructor, and
 * goes through cancel. All of this works on one shared State, which posted turns hold strongly and
 * the continuations on signals and body futures hold weakly.
 */
#include "runtime/task_pool.h"

#include <algorithm>
#include <deque>
#include <string_view>
#include <vector>

#include "base/interrupt.h"
#include "runtime/budget.h"
#include "runtime/diagnostic.h"

namespace kestu::runtime {

namespace {

// The texts of this component.
constexpr std::string_view POOL_LIMIT = "POOL_LIMIT";
constexpr std::string_view MSG_POOL_LIMIT = "Неверные границы очереди задач.";
constexpr std::string_view TASK_TYPE = "TASK_TYPE";
constexpr std::string_view MSG_TASK_TYPE = "Задача должна быть функцией.";
constexpr std::string_view POOL_CLOSED = "POOL_CLOSED";
constexpr std::string_view MSG_POOL_CLOSED = "Очередь задач закрыта.";
constexpr std::string_view QUEUE_FULL = "QUEUE_FULL";
constexpr std::string_view MSG_QUEUE_FULL = "Очередь задач заполнена.";

std::exception_ptr diagnostic(std::string_view code, std::string_view message) {
  return std::make_exception_ptr(RuntimeDiagnostic(std::string(code), std::string(message)));
}

// An absent key yields the fallback, while a present one must be a whole number that a double
// holds exactly, which also makes the cast well defined. Only the form is checked here: 2.5 fails
// at once, but 300 for maxConcurrent passes and is refused by the constructor's range test.
std::int64_t bound(const base::Map& options, std::u16string_view key, std::int64_t fallback) {
  const base::Value* v = options.find(key);
  if (!v) return fallback;
  if (!v->isNumber() || !isSafeInteger(v->asNumber())) fail(POOL_LIMIT, MSG_POOL_LIMIT);
  return static_cast<std::int64_t>(v->asNumber());
}

// A job is Queued from creation, even before it enters the queue. One cancelled while waiting goes
// straight to Settled; one cancelled while Running stays Running, and keeps its slot, until settle
// is called for it.
enum class JobState { Queued, Running, Settled };

}  // namespace

struct TaskPool::State : std::enable_shared_from_this<TaskPool::State> {
  struct Job {
    Task task;
    base::Promise<base::Value> promise;
    // The caller's signal, null when none was given. The body never receives it: it gets the
    // signal of `controller`, which cancel aborts for either cause, the caller's signal or a
    // closing pool.
    std::shared_ptr<base::AbortSignal> external;
    base::AbortController controller;
    JobState state = JobState::Queued;
    // Zero means that no listener is registered.
    base::AbortSignal::ListenerId listener = 0;
    // The body's future, held by the job so that its continuation can hold
    // the job weakly: a body that never finishes must not keep itself, the
    // job and the pool alive through its own continuation.
    base::Future<base::Value> outcome;
  };
  using JobPtr = std::shared_ptr<Job>;

  std::int64_t maxConcurrent = 0;
  std::int64_t maxQueued = 0;
  std::deque<JobPtr> queue;
  // Equals running.size() between calls: start raises both and settle lowers both.
  std::int64_t active = 0;
  bool closed = false;
  // These strong pointers keep a running job alive while its body's continuation holds it only
  // weakly.
  std::vector<JobPtr> running;  // in start order
  TaskPoolStats stats;

  // Clearing the id makes a second call harmless, which matters because both settle and the pool's
  // destructor may detach the same job.
  void detach(Job& job) {
    if (job.external && job.listener) job.external->removeListener(job.listener);
    job.listener = 0;
  }

  void start(const JobPtr& job) {
    if (job->controller.signal()->aborted() || job->state == JobState::Settled) return;
    job->state = JobState::Running;
    ++active;
    running.push_back(job);
    // Measured when the slot is taken, so a job cancelled before its body is called still counts
    // towards the peak.
    stats.highWater = std::max(stats.highWater, active);
    auto self = shared_from_this();
    base::loop().post([self, job] { self->callBody(job); });
  }

  void callBody(const JobPtr& job) {
    auto self = shared_from_this();
    const auto& own = job->controller.signal();
    // The job was cancelled between start and this turn. Its slot is still taken, so it must go
    // through settle like any other; it then counts as settled but not as started.
    if (own->aborted()) {
      auto reason = abortReason(*own);
      base::loop().post([self, job, reason] { self->settle(job, reason, base::Value()); });
      return;
    }
    ++stats.started;
    base::Future<base::Value> outcome;
    try {
      outcome = job->task(own);
    } catch (...) {
      // An interrupt is passed on from here instead of being turned into the job's own failure.
      base::rethrowIfInterrupt(std::current_exception());
      auto error = std::current_exception();
      base::loop().post([self, job, error] { self->settle(job, error, base::Value()); });
      return;
    }
    if (!outcome.valid()) {
      // A body that answers with no future at all settles with null.
      base::loop().post([self, job] { self->settle(job, nullptr, base::Value()); });
      return;
    }
    job->outcome = outcome;
    std::weak_ptr<State> weakSelf = self;
    std::weak_ptr<Job> weakJob = job;
    outcome.onSettled([weakSelf, weakJob] {
      auto st = weakSelf.lock();
      auto j = weakJob.lock();
      if (!st || !j) return;  // the pool is gone; its callers heard at close
      // Moving the future out of the job ends the job's hold on it before settle runs.
      base::Future<base::Value> done = std::move(j->outcome);
      if (done.rejected())
        st->settle(j, done.error(), base::Value());
      else
        st->settle(j, nullptr, done.get());
    });
  }

  // Call exactly once for each job that start accepted: the erase needs the job to be present in
  // `running`, and `active` drops by one each time. A job cancelled while running arrives here
  // with its promise already failed.
  void settle(const JobPtr& job, std::exception_ptr error, base::Value value) {
    job->state = JobState::Settled;
    detach(*job);
    running.erase(std::find(running.begin(), running.end(), job));
    --active;
    ++stats.settled;
    drain();
    if (error)
      job->promise.reject(std::move(error));
    else
      job->promise.resolve(std::move(value));
  }

  // Start may decline an aborted or settled job without raising `active`; the loop then simply
  // tries the next one, so such a job never uses up a free slot.
  void drain() {
    while (!closed && active < maxConcurrent && !queue.empty()) {
      JobPtr next = std::move(queue.front());
      queue.pop_front();
      start(next);
    }
  }

  // May be called again for a running job, for example when its signal aborts and the pool is
  // closed afterwards. The state is still Running then, so the check on the promise is what keeps
  // the caller's failure and the `cancelled` count to one.
  void cancel(const JobPtr& job) {
    if (job->state == JobState::Settled) return;
    // The caller's own abort reason wins over the general cancellation diagnostic, even when it is
    // close that does the cancelling.
    std::exception_ptr reason = job->external && job->external->aborted()
                                    ? abortReason(*job->external)
                                    : std::make_exception_ptr(cancelledDiagnostic());
    job->controller.abort(reason);
    if (!job->promise.settled()) {
      job->promise.reject(reason);
      ++stats.cancelled;
    }
    if (job->state == JobState::Queued) {
      auto it = std::find(queue.begin(), queue.end(), job);
      // A job that run cancels before queueing it is in state Queued but not in the queue, so the
      // search may find nothing.
      if (it != queue.end()) queue.erase(it);
      job->state = JobState::Settled;
      detach(*job);
    }
  }
};

base::Value TaskPoolStats::toValue() const {
  base::MapBuilder b;
  b.set("highWater", base::Value(static_cast<double>(highWater)));
  b.set("queuedHighWater", base::Value(static_cast<double>(queuedHighWater)));
  b.set("started", base::Value(static_cast<double>(started)));
  b.set("settled", base::Value(static_cast<double>(settled)));
  b.set("cancelled", base::Value(static_cast<double>(cancelled)));
  b.set("active", base::Value(static_cast<double>(active)));
  b.set("queued", base::Value(static_cast<double>(queued)));
  return base::Value(b.build());
}

TaskPool::TaskPool(std::int64_t maxConcurrent, std::int64_t maxQueued)
    : maxConcurrent_(maxConcurrent), maxQueued_(maxQueued), state_(std::make_shared<State>()) {
  if (maxConcurrent < 1 || maxConcurrent > 256 || maxQueued < 0 || maxQueued > 10000)
    fail(POOL_LIMIT, MSG_POOL_LIMIT);
  state_->maxConcurrent = maxConcurrent;
  state_->maxQueued = maxQueued;
}

TaskPool::TaskPool(const std::optional<base::Value>& options)
    : TaskPool(options && options->isMap() ? bound(options->asMap(), u"maxConcurrent", 4) : 4,
               options && options->isMap() ? bound(options->asMap(), u"maxQueued", 256) : 256) {
  // Options that are not a map first build a pool with the defaults 4 and 256 and are refused only
  // here, after the delegated constructor has finished.
  if (options && !options->isMap()) fail(POOL_LIMIT, MSG_POOL_LIMIT);
}

// A pool that goes away cancels what it still holds, so that no caller waits
// for a job that can no longer settle.
TaskPool::~TaskPool() {
  close();
  // Closing leaves running jobs in place with their listeners still registered, so these are
  // removed here; the caller's signal may live longer than the pool.
  for (const auto& job : state_->running) state_->detach(*job);
}

base::Future<base::Value> TaskPool::run(Task task, const std::optional<base::Value>& signal) {
  using F = base::Future<base::Value>;
  State& s = *state_;
  // The order of the checks decides which refusal a caller sees when several apply: a missing
  // task, then a bad signal, a closed pool, an aborted signal, and last a full queue.
  if (!task) return F::rejectedWith(diagnostic(TASK_TYPE, MSG_TASK_TYPE));
  std::shared_ptr<base::AbortSignal> external;
  try {
    external = validateSignal(signal);
  } catch (const RuntimeDiagnostic&) {
    return F::rejectedWith(std::current_exception());
  }
  if (s.closed) return F::rejectedWith(diagnostic(POOL_CLOSED, MSG_POOL_CLOSED));
  if (external && external->aborted()) return F::rejectedWith(abortReason(*external));
  // The queue limit matters only when no slot is free. With maxConcurrent 4 and maxQueued 0, four
  // tasks start and the fifth is refused.
  if (s.active >= s.maxConcurrent && static_cast<std::int64_t>(s.queue.size()) >= s.maxQueued)
    return F::rejectedWith(diagnostic(QUEUE_FULL, MSG_QUEUE_FULL));

  auto job = std::make_shared<State::Job>();
  job->task = std::move(task);
  job->external = external;
  F future = job->promise.future();
  if (external) {
    std::weak_ptr<State> weakState = state_;
    std::weak_ptr<State::Job> weakJob = job;
    job->listener = external->addListener(
        [weakState, weakJob](base::AbortSignal&) {
          auto st = weakState.lock();
          auto j = weakJob.lock();
          if (st && j) st->cancel(j);
        },
        true);
  }
  // Looks at the signal again now that the listener is registered. If the listener has already
  // cancelled the job, this second cancel finds it Settled and returns.
  if (external && external->aborted()) {
    s.cancel(job);
  } else if (s.active < s.maxConcurrent) {
    // Settle drains the queue in the same call that frees a slot, so a free slot in an open pool
    // means nobody is waiting and a direct start overtakes no one.
    s.start(job);
  } else {
    s.queue.push_back(job);
    s.stats.queuedHighWater =
        std::max(s.stats.queuedHighWater, static_cast<std::int64_t>(s.queue.size()));
  }
  return future;
}

void TaskPool::close() {
  State& s = *state_;
  s.closed = true;
  // Works on a copy because cancel erases each job from the queue itself.
  std::vector<State::JobPtr> queued(s.queue.begin(), s.queue.end());
  for (const auto& job : queued) s.cancel(job);
  std::vector<State::JobPtr> running = s.running;
  for (const auto& job : running) s.cancel(job);
}

// `active` and `queued` stay zero in the stored statistics and are filled in only for the
// snapshot.
TaskPoolStats TaskPool::stats() const {
  TaskPoolStats snapshot = state_->stats;
  snapshot.active = state_->active;
  snapshot.queued = static_cast<std::int64_t>(state_->queue.size());
  return snapshot;
}

}  // namespace kestu::runtime
