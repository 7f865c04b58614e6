// The one event loop of the process: a FIFO job queue, the timer table, the
// monotonic clock, settle-once futures, coroutine tasks and abort signals.
//
// Everything runs on one thread. A promise settles once; the continuations of
// its future never run inside settle() but as later jobs, in registration
// order. Awaiting an already settled future continues at once; code that must
// continue "on a later turn" posts a job explicitly.
#pragma once

#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "base/value.h"

namespace kestu::base {

// CLOCK_MONOTONIC in milliseconds, fractions kept; NaN if it cannot be read.
double monotonicMs();

class Loop {
 public:
  using Job = std::function<void()>;
  using TimerId = std::uint64_t;

  // The process-wide loop.
  static Loop& instance();

  void post(Job job);
  // Runs the oldest queued job; false when the queue was empty.
  bool runOne();
  bool hasJobs() const { return !jobs_.empty(); }

  // One-shot timer due at now() + ms. Throws std::invalid_argument("Timer")
  // unless ms is finite and >= 0. Ids start at 1 and are never reused.
  TimerId setTimeout(Job callback, double ms);
  // Unknown ids are ignored.
  void clearTimeout(TimerId id);
  // Reads the clock once and runs every timer of a snapshot of the table that
  // is due and still present, in id order. Timers added meanwhile wait for
  // the next flush; a callback's exception leaves the flush at once.
  void flushTimers();
  bool hasTimers() const { return !timers_.empty(); }
  // Due time of the earliest timer, if any.
  std::optional<double> nextTimerAt() const;

  double now() const { return monotonicMs(); }

  // Drops every queued job and timer (timer ids still never repeat): for a
  // host that serves one request after another in the same process.
  void discardAll();

  // For tests and tools without a host: runs jobs and timers (sleeping until
  // the next one is due) until nothing is left or `done` returns true.
  void runUntil(const std::function<bool()>& done);
  void runUntilIdle() {
    runUntil([] { return false; });
  }

 private:
  struct Timer {
    Job callback;
    double at;
  };
  std::deque<Job> jobs_;
  std::map<TimerId, Timer> timers_;
  TimerId nextTimer_ = 0;
};

inline Loop& loop() { return Loop::instance(); }

// ---------------------------------------------------------------------------
// Futures

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct FutureState {
  std::optional<Stored<T>> value;
  std::exception_ptr error;
  std::vector<std::function<void()>> continuations;

  bool settled() const { return value.has_value() || error != nullptr; }

  void fire() {
    auto pending = std::move(continuations);
    continuations.clear();
    for (auto& c : pending) loop().post(std::move(c));
  }
};

}  // namespace detail

template <class T>
class Promise;

template <class T>
class Future {
 public:
  Future() = default;

  bool valid() const { return state_ != nullptr; }
  bool settled() const { return state_->settled(); }
  bool fulfilled() const { return state_->value.has_value(); }
  bool rejected() const { return state_->error != nullptr; }
  const std::exception_ptr& error() const { return state_->error; }

  // The value of a settled future; rethrows its error.
  decltype(auto) get() const {
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return static_cast<const T&>(*state_->value);
  }

  // Runs `f` as a job once the future is settled (at once posted if it is).
  void onSettled(std::function<void()> f) const {
    if (state_->settled())
      loop().post(std::move(f));
    else
      state_->continuations.push_back(std::move(f));
  }

  // Futures that are already settled.
  template <class U = T>
  static Future resolved(U&& v) requires(!std::is_void_v<T>) {
    Promise<T> p;
    p.resolve(std::forward<U>(v));
    return p.future();
  }
  static Future resolved() requires std::is_void_v<T> {
    Promise<T> p;
    p.resolve();
    return p.future();
  }
  static Future rejectedWith(std::exception_ptr e) {
    Promise<T> p;
    p.reject(std::move(e));
    return p.future();
  }

  // co_await: continues at once when settled, otherwise as a later job.
  bool await_ready() const noexcept { return state_->settled(); }
  void await_suspend(std::coroutine_handle<> h) const {
    state_->continuations.push_back([h]() mutable { h.resume(); });
  }
  decltype(auto) await_resume() const { return get(); }

 private:
  friend class Promise<T>;
  explicit Future(std::shared_ptr<detail::FutureState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::FutureState<T>> state_;
};

template <class T>
class Promise {
 public:
  Promise() : state_(std::make_shared<detail::FutureState<T>>()) {}

  Future<T> future() const { return Future<T>(state_); }
  bool settled() const { return state_->settled(); }

  // Settling twice is ignored: the first outcome stays.
  template <class U = T>
  void resolve(U&& v) requires(!std::is_void_v<T>) {
    if (state_->settled()) return;
    state_->value.emplace(std::forward<U>(v));
    state_->fire();
  }
  void resolve() requires std::is_void_v<T> {
    if (state_->settled()) return;
    state_->value.emplace();
    state_->fire();
  }
  void reject(std::exception_ptr e) {
    if (state_->settled()) return;
    state_->error = std::move(e);
    state_->fire();
  }

 private:
  std::shared_ptr<detail::FutureState<T>> state_;
};

// ---------------------------------------------------------------------------
// Coroutine tasks. A Task starts running when called (like an async function)
// and settles its future when it returns or throws. HostInterrupt is not
// caught: it propagates out of whichever resume() is running.

template <class T>
class Task;

namespace detail {

void rethrowInterrupt();  // rethrows the current exception if it is a HostInterrupt

// Every live task frame is linked into one list, newest first, from its
// start until its frame is destroyed. A frame normally destroys itself when
// its body ends; one suspended on a future that never settles (an exchange
// the broker never answers), or left at its final point by a HostInterrupt,
// stays linked until destroySuspendedTasks.
struct FrameLink {
  FrameLink* newer = nullptr;
  FrameLink* older = nullptr;
  std::coroutine_handle<> frame;
};
void linkFrame(FrameLink& link, std::coroutine_handle<> frame);
void unlinkFrame(FrameLink& link) noexcept;

template <class T>
struct TaskPromiseBase {
  TaskPromiseBase() = default;
  TaskPromiseBase(const TaskPromiseBase&) = delete;
  TaskPromiseBase& operator=(const TaskPromiseBase&) = delete;
  ~TaskPromiseBase() { unlinkFrame(link); }

  FrameLink link;
  Promise<T> promise;
  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void unhandled_exception() {
    rethrowInterrupt();
    promise.reject(std::current_exception());
  }
};

}  // namespace detail

template <class T>
class Task {
 public:
  struct promise_type : detail::TaskPromiseBase<T> {
    Task get_return_object() {
      detail::linkFrame(this->link, std::coroutine_handle<promise_type>::from_promise(*this));
      return Task(this->promise.future());
    }
    template <class U>
    void return_value(U&& v) {
      this->promise.resolve(std::forward<U>(v));
    }
  };

  Future<T> future() const { return future_; }
  operator Future<T>() const { return future_; }  // NOLINT: a task is its future

  bool await_ready() const noexcept { return future_.await_ready(); }
  void await_suspend(std::coroutine_handle<> h) const { future_.await_suspend(h); }
  decltype(auto) await_resume() const { return future_.await_resume(); }

 private:
  explicit Task(Future<T> f) : future_(std::move(f)) {}
  Future<T> future_;
};

template <>
class Task<void> {
 public:
  struct promise_type : detail::TaskPromiseBase<void> {
    Task get_return_object() {
      detail::linkFrame(this->link, std::coroutine_handle<promise_type>::from_promise(*this));
      return Task(this->promise.future());
    }
    void return_void() { this->promise.resolve(); }
  };

  Future<void> future() const { return future_; }
  operator Future<void>() const { return future_; }  // NOLINT

  bool await_ready() const noexcept { return future_.await_ready(); }
  void await_suspend(std::coroutine_handle<> h) const { future_.await_suspend(h); }
  void await_resume() const { future_.await_resume(); }

 private:
  explicit Task(Future<void> f) : future_(std::move(f)) {}
  Future<void> future_;
};

// Destroys every task frame still alive, newest first, so that a frame's
// locals go before those of the frame that started it. Only for the end of
// the process, once no job will run again: a continuation still queued or
// registered for a destroyed frame must never be resumed.
void destroySuspendedTasks();
// How many task frames are alive.
std::size_t liveTaskCount();

// Resumes on a later turn of the loop: `co_await nextTurn();`
struct NextTurn {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    loop().post([h]() mutable { h.resume(); });
  }
  void await_resume() const noexcept {}
};
inline NextTurn nextTurn() { return {}; }

// ---------------------------------------------------------------------------
// Cancellation. An AbortSignal is a host object so that callers can hand it
// over inside option records.

class AbortSignal : public HostObject {
 public:
  using ListenerId = std::uint64_t;
  using Listener = std::function<void(AbortSignal&)>;

  bool aborted() const { return aborted_; }
  // Set once aborted; an exception_ptr so that throwIfAborted can raise the
  // reason itself.
  const std::exception_ptr& reason() const { return reason_; }

  // Registers a listener for the abort; `once` listeners are removed before
  // they are called.
  ListenerId addListener(Listener listener, bool once);
  void removeListener(ListenerId id);
  bool hasListener(ListenerId id) const;
  void throwIfAborted() const {
    if (aborted_) std::rethrow_exception(reason_);
  }

 private:
  friend class AbortController;
  void abort(std::exception_ptr reason);

  struct Entry {
    ListenerId id;
    Listener listener;
    bool once;
  };
  bool aborted_ = false;
  std::exception_ptr reason_;
  std::vector<Entry> listeners_;
  ListenerId nextListener_ = 0;
};

class AbortController {
 public:
  AbortController() : signal_(std::make_shared<AbortSignal>()) {}
  const std::shared_ptr<AbortSignal>& signal() const { return signal_; }
  // No reason: a std::runtime_error("Aborted"). A second abort does nothing.
  // Listeners run synchronously from a snapshot, in registration order; a
  // listener's exception leaves abort at once.
  void abort(std::exception_ptr reason = nullptr);

 private:
  std::shared_ptr<AbortSignal> signal_;
};

}  // namespace kestu::base
