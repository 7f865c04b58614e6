// Bounds how many asynchronous tasks run at once and how many may wait,
// starts waiting tasks in arrival order, and cancels them through the
// caller's signal or by closing the pool.
//
// Turn order (it is observable and callers rely on it):
//  - run() decides synchronously: refuse (an already failed future), start,
//    or queue.
//  - Starting a job takes its slot at once, but its body is called on a later
//    turn of the event loop; a job cancelled before that turn never calls it.
//  - The body's outcome settles the job on a further turn. Settling first
//    frees the slot and starts waiting jobs, and only then completes the
//    caller's future, so the next job starts before the caller hears.
//  - Cancellation fails the caller's future at once; a running body keeps
//    running with its own signal aborted and is settled when it finishes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/loop.h"
#include "base/value.h"

namespace kestu::runtime {

struct TaskPoolStats {
  std::int64_t highWater = 0;        // most running jobs seen
  std::int64_t queuedHighWater = 0;  // longest queue seen right after queueing
  std::int64_t started = 0;          // bodies actually called
  std::int64_t settled = 0;          // running jobs that finished, either way
  std::int64_t cancelled = 0;        // futures failed by cancellation
  std::int64_t active = 0;           // running now
  std::int64_t queued = 0;           // waiting now

  // The immutable map form, fields in the order above.
  base::Value toValue() const;
};

class TaskPool {
 public:
  // A task body: called with the job's own signal, answers with a future.
  using Task = std::function<base::Future<base::Value>(const std::shared_ptr<base::AbortSignal>&)>;

  // Bounds: maxConcurrent 1..256, maxQueued 0..10000, else POOL_LIMIT.
  TaskPool(std::int64_t maxConcurrent = 4, std::int64_t maxQueued = 256);
  // From an optional options map with optional `maxConcurrent` and
  // `maxQueued` (other members, e.g. of a budget record, are ignored).
  explicit TaskPool(const std::optional<base::Value>& options);
  // Closes the pool: jobs still queued or running are cancelled.
  ~TaskPool();

  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Never throws: refusals (TASK_TYPE, SIGNAL_SCHEMA, POOL_CLOSED, the abort
  // reason of an aborted signal, QUEUE_FULL) come back as failed futures.
  // `signal` is the caller's host value, checked like validateSignal.
  base::Future<base::Value> run(Task task, const std::optional<base::Value>& signal = std::nullopt);
  base::Future<base::Value> submit(Task task,
                                   const std::optional<base::Value>& signal = std::nullopt) {
    return run(std::move(task), signal);
  }

  // Cancels every queued job (oldest first), then every running job (in
  // start order), and refuses further tasks.
  void close();

  TaskPoolStats stats() const;
  std::int64_t maxConcurrent() const { return maxConcurrent_; }
  std::int64_t maxQueued() const { return maxQueued_; }

 private:
  struct State;
  std::int64_t maxConcurrent_;
  std::int64_t maxQueued_;
  // Shared with the jobs posted to the loop, which may outlive the pool.
  std::shared_ptr<State> state_;
};

}  // namespace kestu::runtime
