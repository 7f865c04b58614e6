/*
 * Runs TaskPool against an event loop that the tests turn by hand: jobs are handed to run, the
 * loop is drained, and futures, counters and a shared log are compared. The controlled bodies
 * return a future that the test settles, so a job holds its slot for as long as the test needs.
 * The log mixes body starts with caller callbacks and so shows their relative order. Draining
 * matters: a slot is taken inside run, but the body is called on a later turn.
 */
#include "runtime/task_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "runtime/budget.h"
#include "runtime/diagnostic.h"

namespace kestu::runtime {
namespace {

using base::Future;
using base::Promise;
using base::Value;

// run takes its signal as a Value, so the signal is upcast to a host object and wrapped.
Value signalValue(const base::AbortController& c) {
  return Value(std::static_pointer_cast<base::HostObject>(c.signal()));
}

// Rethrows the stored exception to read it by type. A diagnostic gives its own code and message,
// while another standard exception gives the code "other", so a test can tell the two apart.
std::pair<std::string, std::string> failureOf(const Future<Value>& f) {
  EXPECT_TRUE(f.rejected());
  try {
    std::rethrow_exception(f.error());
  } catch (const RuntimeDiagnostic& d) {
    return {d.code(), d.message()};
  } catch (const std::exception& e) {
    return {"other", e.what()};
  }
  return {};
}

void drainLoop() { base::loop().runUntilIdle(); }

// A task whose outcome the test decides; it logs when its body is called.
struct Controlled {
  Controlled(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
  std::string name;
  std::vector<std::string>* log;
  Promise<Value> outcome;
  // Stays null until the pool calls the body, then holds the signal the pool passed in, which lets
  // a test see whether cancellation reached the body.
  std::shared_ptr<base::AbortSignal> seen;

  // The closure keeps a plain pointer to this object, so the object must still exist when the pool
  // calls the body.
  TaskPool::Task task() {
    return [this](const std::shared_ptr<base::AbortSignal>& signal) {
      seen = signal;
      log->push_back("body " + name);
      return outcome.future();
    };
  }
};

std::string statsJson(const TaskPool& pool) { return base::toJson(pool.stats().toValue()); }

TEST(TaskPool, ConstructionBounds) {
  // Each pair breaks one bound: concurrency must lie in 1 to 256 and the queue length in 0 to
  // 10000. The largest accepted pair is built after the loop.
  for (auto [c, q] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {257, 0}, {1, -1}, {1, 10001}}) {
    try {
      TaskPool pool(c, q);
      ADD_FAILURE() << c << " " << q;
    } catch (const RuntimeDiagnostic& d) {
      EXPECT_EQ(d.code(), "POOL_LIMIT");
      EXPECT_EQ(d.message(), "Неверные границы очереди задач.");
    }
  }
  TaskPool edge(256, 10000);
  EXPECT_EQ(edge.maxConcurrent(), 256);
  base::MapBuilder b;
  b.set("maxConcurrent", Value(2.0));
  b.set("maxSteps", Value(5.0));  // a budget record: other fields are ignored
  TaskPool fromOptions(Value(b.build()));
  EXPECT_EQ(fromOptions.maxConcurrent(), 2);
  // maxQueued was not given in the options, so the default of 256 applies.
  EXPECT_EQ(fromOptions.maxQueued(), 256);
  base::MapBuilder bad;
  bad.set("maxQueued", Value(1.5));
  EXPECT_THROW(TaskPool{Value(bad.build())}, RuntimeDiagnostic);
}

TEST(TaskPool, StartsInOrderAndDrainsBeforeTheCallerHears) {
  std::vector<std::string> log;
  TaskPool pool(1, 256);
  Controlled a{"a", &log}, b{"b", &log}, c{"c", &log};
  auto fa = pool.run(a.task());
  auto fb = pool.run(b.task());
  auto fc = pool.run(c.task());
  EXPECT_TRUE(log.empty());  // bodies start on a later turn
  // The first job already counts as active while started is still 0: active means a slot is held,
  // started means the body was called.
  EXPECT_EQ(
      statsJson(pool),
      R"({"highWater":1,"queuedHighWater":2,"started":0,"settled":0,"cancelled":0,"active":1,"queued":2})");
  fa.onSettled([&] { log.push_back("caller a"); });
  fb.onSettled([&] { log.push_back("caller b"); });
  drainLoop();
  EXPECT_EQ(log, (std::vector<std::string>{"body a"}));
  a.outcome.resolve(Value(1.0));
  drainLoop();
  b.outcome.resolve(Value(2.0));
  drainLoop();
  c.outcome.resolve(Value(3.0));
  drainLoop();
  // "body b" precedes "caller a" because the freed slot is refilled before the finished job's
  // caller is notified. A caller that reacts to its result therefore finds the next job already
  // started.
  EXPECT_EQ(log, (std::vector<std::string>{"body a", "body b", "caller a", "body c", "caller b"}));
  EXPECT_EQ(fc.get().asNumber(), 3.0);
  EXPECT_EQ(
      statsJson(pool),
      R"({"highWater":1,"queuedHighWater":2,"started":3,"settled":3,"cancelled":0,"active":0,"queued":0})");
}

TEST(TaskPool, FullQueueAndRestartAfterSettle) {
  std::vector<std::string> log;
  // With no queue places a job either gets the slot at once or is refused. The refusal arrives as
  // a rejected future, not as an exception thrown by run.
  TaskPool pool(1, 0);
  Controlled a{"a", &log}, b{"b", &log};
  auto fa = pool.run(a.task());
  auto refused = pool.run(b.task());
  EXPECT_EQ(failureOf(refused),
            std::make_pair(std::string("QUEUE_FULL"), std::string("Очередь задач заполнена.")));
  drainLoop();
  a.outcome.resolve(Value());
  drainLoop();
  auto fb = pool.run(b.task());
  EXPECT_EQ(pool.stats().active, 1);  // started at once
  drainLoop();
  EXPECT_EQ(log, (std::vector<std::string>{"body a", "body b"}));
}

TEST(TaskPool, AbortOfAQueuedJob) {
  std::vector<std::string> log;
  TaskPool pool(1, 4);
  Controlled a{"a", &log}, b{"b", &log}, c{"c", &log};
  base::AbortController external;
  auto fa = pool.run(a.task());
  auto fb = pool.run(b.task(), signalValue(external));
  auto fc = pool.run(c.task());
  auto reason = std::make_exception_ptr(RuntimeDiagnostic("STOP", "stopped"));
  external.abort(reason);
  // No loop turn has run since the abort, so a queued job is rejected synchronously.
  EXPECT_TRUE(fb.rejected());
  EXPECT_EQ(fb.error(), reason);  // the diagnostic itself
  // Only the third job is left waiting; the cancelled one gave up its queue place at once.
  EXPECT_EQ(pool.stats().queued, 1);
  EXPECT_EQ(pool.stats().cancelled, 1);
  drainLoop();
  a.outcome.resolve(Value());
  drainLoop();
  c.outcome.resolve(Value());
  drainLoop();
  EXPECT_EQ(log, (std::vector<std::string>{"body a", "body c"}));
  // The cancelled job appears under cancelled alone: it never held a slot, so started and settled
  // count just the other two. The high-water mark of 2 stays although the queue shrank.
  EXPECT_EQ(
      statsJson(pool),
      R"({"highWater":1,"queuedHighWater":2,"started":2,"settled":2,"cancelled":1,"active":0,"queued":0})");
}

TEST(TaskPool, AbortOfARunningJob) {
  std::vector<std::string> log;
  TaskPool pool(1, 4);
  Controlled a{"a", &log}, b{"b", &log};
  base::AbortController external;
  auto fa = pool.run(a.task(), signalValue(external));
  auto fb = pool.run(b.task());
  drainLoop();
  ASSERT_TRUE(a.seen);
  // This reason is not a diagnostic, so the caller gets the general CANCELLED failure in its
  // place. A diagnostic reason is handed on as it is, as the queued case shows.
  external.abort(std::make_exception_ptr(std::runtime_error("not a diagnostic")));
  EXPECT_EQ(failureOf(fa),
            std::make_pair(std::string("CANCELLED"), std::string("Выполнение отменено.")));
  EXPECT_TRUE(a.seen->aborted());
  drainLoop();
  // Cancelling rejects the caller but does not free the slot. The second job has to wait until the
  // first body's own future settles, which keeps the number of running bodies within the limit.
  EXPECT_EQ(pool.stats().active, 1);  // the body still runs
  EXPECT_EQ(log, (std::vector<std::string>{"body a"}));
  a.outcome.resolve(Value(9.0));  // too late: the caller already heard
  drainLoop();
  EXPECT_TRUE(fa.rejected());
  EXPECT_EQ(log, (std::vector<std::string>{"body a", "body b"}));
  // settled is 1 for the first job, whose body has now finished; the active one is the second job,
  // whose outcome is left open.
  EXPECT_EQ(
      statsJson(pool),
      R"({"highWater":1,"queuedHighWater":1,"started":2,"settled":1,"cancelled":1,"active":1,"queued":0})");
}

TEST(TaskPool, CancelledBeforeItsStartTurnNeverCallsTheBody) {
  std::vector<std::string> log;
  TaskPool pool(2, 4);
  Controlled a{"a", &log};
  base::AbortController external;
  // The slot is taken here, but the loop has not turned yet, so the abort below falls between
  // taking the slot and calling the body.
  auto fa = pool.run(a.task(), signalValue(external));
  EXPECT_EQ(pool.stats().active, 1);
  external.abort();
  drainLoop();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(failureOf(fa).first, "CANCELLED");
  // settled is 1 with started at 0: the job gave its slot back without its body being called.
  EXPECT_EQ(
      statsJson(pool),
      R"({"highWater":1,"queuedHighWater":0,"started":0,"settled":1,"cancelled":1,"active":0,"queued":0})");
}

TEST(TaskPool, Refusals) {
  std::vector<std::string> log;
  TaskPool pool(1, 1);
  Controlled a{"a", &log};
  // Both arguments are wrong here, and the task error wins, so the task is checked before the
  // signal.
  EXPECT_EQ(failureOf(pool.run(TaskPool::Task{}, Value(1.0))),
            std::make_pair(std::string("TASK_TYPE"), std::string("Задача должна быть функцией.")));
  EXPECT_EQ(failureOf(pool.run(a.task(), Value(1.0))),
            std::make_pair(std::string("SIGNAL_SCHEMA"), std::string("Ожидается AbortSignal.")));

  base::AbortController aborted;
  auto reason = std::make_exception_ptr(RuntimeDiagnostic("DEADLINE", "Истёк срок выполнения."));
  aborted.abort(reason);
  // A signal that is already aborted refuses the job with the very same exception object. The job
  // never enters the pool, so even the cancelled counter stays at 0.
  auto f = pool.run(a.task(), signalValue(aborted));
  EXPECT_EQ(f.error(), reason);
  EXPECT_EQ(
      statsJson(pool),
      R"({"highWater":0,"queuedHighWater":0,"started":0,"settled":0,"cancelled":0,"active":0,"queued":0})");

  pool.close();
  EXPECT_EQ(failureOf(pool.run(a.task(), Value(1.0))).first,
            "SIGNAL_SCHEMA");  // signal checked before closed
  EXPECT_EQ(failureOf(pool.run(a.task())),
            std::make_pair(std::string("POOL_CLOSED"), std::string("Очередь задач закрыта.")));
  drainLoop();
  EXPECT_TRUE(log.empty());
}

TEST(TaskPool, CloseCancelsQueuedThenRunning) {
  std::vector<std::string> log;
  TaskPool pool(1, 4);
  Controlled a{"a", &log}, b{"b", &log}, c{"c", &log};
  auto fa = pool.run(a.task());
  auto fb = pool.run(b.task());
  auto fc = pool.run(c.task());
  drainLoop();
  std::vector<std::string> order;
  // The callbacks are attached in the order a, b, c, so the different order found below comes from
  // how close rejects the jobs.
  fa.onSettled([&] { order.push_back("a"); });
  fb.onSettled([&] { order.push_back("b"); });
  fc.onSettled([&] { order.push_back("c"); });
  pool.close();
  for (const auto* f : {&fa, &fb, &fc})
    EXPECT_EQ(failureOf(*f),
              std::make_pair(std::string("CANCELLED"), std::string("Выполнение отменено.")));
  drainLoop();
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a"}));  // queued first, then running
  EXPECT_TRUE(a.seen->aborted());
  EXPECT_EQ(pool.stats().active, 1);  // until the running body finishes
  a.outcome.resolve(Value());
  drainLoop();
  EXPECT_EQ(log, (std::vector<std::string>{"body a"}));
  // All three jobs count as cancelled, but only the first held a slot, so started and settled are
  // 1.
  EXPECT_EQ(
      statsJson(pool),
      R"({"highWater":1,"queuedHighWater":2,"started":1,"settled":1,"cancelled":3,"active":0,"queued":0})");
}

TEST(TaskPool, BodyFailuresPassThroughUnchanged) {
  TaskPool pool;
  // An exception thrown by the body itself, before it returns a future, reaches the caller as a
  // rejection with its code and message kept.
  auto thrown = pool.run([](const std::shared_ptr<base::AbortSignal>&) -> Future<Value> {
    throw RuntimeDiagnostic("TOOL_FAILED", "tool failed");
  });
  auto error = std::make_exception_ptr(std::runtime_error("rejected"));
  auto rejected = pool.run([error](const std::shared_ptr<base::AbortSignal>&) {
    return Future<Value>::rejectedWith(error);
  });
  auto value = pool.run([](const std::shared_ptr<base::AbortSignal>&) {
    return Future<Value>::resolved(Value(7.0));
  });
  drainLoop();
  EXPECT_EQ(failureOf(thrown),
            std::make_pair(std::string("TOOL_FAILED"), std::string("tool failed")));
  // Comparing the pointers shows that the exception object is passed on, not wrapped or rebuilt.
  EXPECT_EQ(rejected.error(), error);
  EXPECT_EQ(value.get().asNumber(), 7.0);
  // Throwing, rejecting and resolving each count as settled.
  EXPECT_EQ(pool.stats().settled, 3);
}

TEST(TaskPool, DestroyingThePoolCancelsWhatItHolds) {
  std::vector<std::string> log;
  // The controlled tasks are declared outside the inner scope because the first body's promise is
  // resolved after the pool has been destroyed.
  Controlled a{"a", &log}, b{"b", &log};
  Future<Value> fa, fb;
  {
    TaskPool pool(1, 1);
    fa = pool.run(a.task());
    fb = pool.run(b.task());
    drainLoop();
  }
  // The futures outlive the pool and are already rejected when its scope ends, for the running job
  // and the queued one alike.
  EXPECT_EQ(failureOf(fa).first, "CANCELLED");
  EXPECT_EQ(failureOf(fb).first, "CANCELLED");
  EXPECT_TRUE(a.seen->aborted());
  a.outcome.resolve(Value());  // a body that finishes after the pool is gone
  drainLoop();
  // The late result must not start the queued job, so its body is missing from the log.
  EXPECT_EQ(log, (std::vector<std::string>{"body a"}));
}

}  // namespace
}  // namespace kestu::runtime
