/*
 * Drives the job loop and what is built on it: timers, futures, coroutine tasks and abort signals.
 * Settling a future only queues its continuations, which run when the test pumps the loop with
 * runOne or runUntilIdle; due timers fire from flushTimers, and abort listeners run inside the
 * abort call itself. The loop and the count of live tasks outlast a single test, so tests drain
 * their jobs and clear leftover timers, and counts are compared with a starting value.
 */
#include "base/loop.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/interrupt.h"

namespace kestu::base {
namespace {

TEST(Loop, JobsRunInFifoOrder) {
  std::vector<int> order;
  loop().post([&] { order.push_back(1); });
  loop().post([&] {
    order.push_back(2);
    // Queued while 2 runs, when 3 is already waiting, so it goes to the back and runs fourth.
    loop().post([&] { order.push_back(4); });
  });
  loop().post([&] { order.push_back(3); });
  // runOne returns false once no job is left.
  while (loop().runOne()) {
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

// A job dropped unrun may post from its destructor; what it posts is dropped
// too, and timer ids go on from where they were.
TEST(Loop, DiscardAllDropsJobsAndTimers) {
  struct PostsWhenDropped {
    ~PostsWhenDropped() {
      if (armed) loop().post([] { ADD_FAILURE() << "ran after discardAll"; });
    }
    bool armed = true;
  };
  bool ran = false;
  auto guard = std::make_shared<PostsWhenDropped>();
  loop().post([guard] {});
  // The queued job now holds the last reference, so the destructor runs exactly when discardAll
  // drops the job.
  guard.reset();
  // With a delay of 0 it would fire in the flush below if it had survived.
  Loop::TimerId before = loop().setTimeout([&] { ran = true; }, 0);
  loop().discardAll();
  EXPECT_FALSE(loop().hasJobs());
  EXPECT_FALSE(loop().hasTimers());
  loop().flushTimers();
  EXPECT_FALSE(ran);
  Loop::TimerId after = loop().setTimeout([] {}, 0);
  EXPECT_GT(after, before);
  // Leaves no timer behind for the tests that check hasTimers.
  loop().clearTimeout(after);
}

TEST(Timers, RefusesBadDelays) {
  // -0.0001 would turn into a valid 0 if the delay were cut to whole milliseconds before the
  // check.
  const double bad[] = {-1.0, -0.0001, std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN()};
  for (double ms : bad) {
    try {
      loop().setTimeout([] {}, ms);
      FAIL() << ms;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Timer");
    }
  }
  EXPECT_FALSE(loop().hasTimers());
}

TEST(Timers, DueTimersFireInIdOrderAndClearedOnesAreSkipped) {
  std::vector<std::string> fired;
  // Declared ahead of the first timer so that its callback can capture it by reference; the real
  // id is assigned before the flush reads it.
  Loop::TimerId second = 0;
  Loop::TimerId first = loop().setTimeout(
      [&] {
        fired.push_back("first");
        // The second timer is due in this same flush, yet clearing it before its turn must still
        // stop it.
        loop().clearTimeout(second);
        // Added during the flush and already due: waits for the next flush.
        loop().setTimeout([&] { fired.push_back("late"); }, 0);
      },
      0);
  second = loop().setTimeout([&] { fired.push_back("second"); }, 0);
  Loop::TimerId third = loop().setTimeout([&] { fired.push_back("third"); }, 0);
  Loop::TimerId future = loop().setTimeout([&] { fired.push_back("future"); }, 60000);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  loop().flushTimers();
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "third"}));
  loop().flushTimers();
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "third", "late"}));
  loop().clearTimeout(future);
  loop().clearTimeout(12345678);  // unknown ids are ignored
  EXPECT_FALSE(loop().hasTimers());
}

TEST(Timers, CallbackFailureLeavesTheFlush) {
  std::vector<int> fired;
  loop().setTimeout([] { throw std::runtime_error("boom"); }, 0);
  loop().setTimeout([&] { fired.push_back(2); }, 0);
  EXPECT_THROW(loop().flushTimers(), std::runtime_error);
  // The exception ends the flush at once, so the second timer has not run but stays due.
  EXPECT_TRUE(fired.empty());
  // This flush does not throw, which shows that the failed timer was removed and is not tried
  // again.
  loop().flushTimers();
  EXPECT_EQ(fired, (std::vector<int>{2}));
}

TEST(Futures, ContinuationsRunAsLaterJobs) {
  Promise<int> p;
  std::vector<int> seen;
  p.future().onSettled([&] { seen.push_back(p.future().get()); });
  p.resolve(7);
  p.resolve(8);  // the first outcome stays
  // resolve only queues the continuation; nothing runs until the loop does.
  EXPECT_TRUE(seen.empty());
  loop().runUntilIdle();
  EXPECT_EQ(seen, (std::vector<int>{7}));
}

// Suspends twice, on the argument and for one turn of the loop. If the argument is rejected, the
// first co_await throws and the error settles the task's own future.
Task<int> addLater(Future<int> a) {
  int v = co_await a;
  co_await nextTurn();
  co_return v + 1;
}

TEST(Futures, TaskAwaitsAndPropagatesErrors) {
  Promise<int> p;
  Task<int> t = addLater(p.future());
  EXPECT_FALSE(t.future().settled());
  p.resolve(41);
  loop().runUntilIdle();
  ASSERT_TRUE(t.future().fulfilled());
  EXPECT_EQ(t.future().get(), 42);

  Promise<int> q;
  Task<int> u = addLater(q.future());
  q.reject(std::make_exception_ptr(std::runtime_error("no")));
  loop().runUntilIdle();
  ASSERT_TRUE(u.future().rejected());
  EXPECT_THROW(u.future().get(), std::runtime_error);
}

Task<void> interrupted(Future<void> gate) {
  co_await gate;
  throw HostInterrupt{};
}

TEST(Futures, HostInterruptEscapesTheJob) {
  Promise<void> gate;
  Task<void> t = interrupted(gate.future());
  gate.resolve();
  EXPECT_THROW(loop().runOne(), HostInterrupt);
  // Unlike the runtime_error above, a HostInterrupt is not stored in the task's future; it leaves
  // through runOne and the future stays unsettled.
  EXPECT_FALSE(t.future().settled());
}

// A local that says when it is destroyed.
struct Flag {
  // Must outlive the coroutine frame, since the destructor writes through it.
  bool* destroyed;
  ~Flag() { *destroyed = true; }
};

// The flag lives in the coroutine frame, so it is set only when the frame itself is destroyed.
Task<void> waitsForever(Future<void> never, bool* destroyed) {
  Flag flag{destroyed};
  co_await never;
}

Task<void> awaitsInner(Future<void> never, bool* innerDestroyed, bool* outerDestroyed) {
  Flag flag{outerDestroyed};
  co_await waitsForever(never, innerDestroyed);
}

TEST(Futures, FinishedTasksLeaveNoFrameAndSuspendedOnesAreDestroyedAtTheEnd) {
  // A baseline, because an earlier test may have left a frame behind, as the interrupted task
  // above does.
  const std::size_t before = liveTaskCount();
  Promise<int> p;
  Task<int> done = addLater(p.future());
  EXPECT_EQ(liveTaskCount(), before + 1);
  p.resolve(1);
  loop().runUntilIdle();
  // The frame is gone although the Task object is still in scope; the result lives apart from it.
  EXPECT_EQ(liveTaskCount(), before);

  // Two frames suspended on a future that never settles, and one left at its
  // final point by a HostInterrupt: all destroyed, locals included.
  bool inner = false, outer = false;
  Promise<void> never;
  Task<void> waiting = awaitsInner(never.future(), &inner, &outer);
  Promise<void> gate;
  Task<void> cut = interrupted(gate.future());
  gate.resolve();
  EXPECT_THROW(loop().runOne(), HostInterrupt);
  // The inner and outer waiting tasks and the interrupted one.
  EXPECT_EQ(liveTaskCount(), before + 3);
  destroySuspendedTasks();
  EXPECT_TRUE(inner);
  EXPECT_TRUE(outer);
  // Zero and not the baseline: frames left by earlier tests are destroyed as well.
  EXPECT_EQ(liveTaskCount(), 0u);
  // Destroying a frame does not settle its future, and the Task can still be asked.
  EXPECT_FALSE(waiting.future().settled());
}

TEST(Abort, ListenersRunOnceFromASnapshot) {
  AbortController controller;
  auto& signal = *controller.signal();
  std::vector<std::string> calls;
  AbortSignal::ListenerId b = 0;
  AbortSignal::ListenerId a = signal.addListener(
      [&](AbortSignal& s) {
        EXPECT_TRUE(s.aborted());
        calls.push_back("a");
        s.removeListener(b);  // still called: it is in the snapshot
      },
      false);
  b = signal.addListener([&](AbortSignal&) { calls.push_back("b"); }, false);
  AbortSignal::ListenerId once = signal.addListener(
      [&](AbortSignal& s) {
        EXPECT_FALSE(s.hasListener(once));  // removed before it is called
        calls.push_back("once");
      },
      true);
  controller.abort();
  // A second abort neither calls the listeners again nor replaces the reason.
  controller.abort(std::make_exception_ptr(std::runtime_error("second")));
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "once"}));
  EXPECT_TRUE(signal.hasListener(a));
  EXPECT_FALSE(signal.hasListener(b));
  try {
    signal.throwIfAborted();
    FAIL();
  } catch (const std::runtime_error& e) {
    // The message used when abort is given no reason.
    EXPECT_STREQ(e.what(), "Aborted");
  }
}

TEST(Abort, ListenerFailureStopsLaterListeners) {
  AbortController controller;
  auto& signal = *controller.signal();
  bool later = false;
  signal.addListener([](AbortSignal&) { throw std::logic_error("listener"); }, false);
  signal.addListener([&](AbortSignal&) { later = true; }, false);
  // The listener's exception passes out of abort. The signal is marked and its reason stored
  // beforehand, so both hold afterwards.
  EXPECT_THROW(controller.abort(std::make_exception_ptr(std::runtime_error("why"))),
               std::logic_error);
  EXPECT_FALSE(later);
  EXPECT_TRUE(signal.aborted());
  try {
    signal.throwIfAborted();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "why");  // the reason itself
  }
}

}  // namespace
}  // namespace kestu::base
