/*
 * Runs the process's asynchronous work from a queue of jobs, a timer table keyed by id and a
 * linked list of coroutine frames. Settled futures post their continuations to the queue, while
 * flushTimers calls due callbacks directly. runUntil alternates the two, one flush and then at
 * most one job per pass, and sleeps only when no job was found. Frames join the list when a task
 * starts and leave when its promise object is destroyed, which lets destroySuspendedTasks reach
 * those still suspended. Abort signals bypass the queue and call their listeners synchronously.
 */
#include "base/loop.h"

#include <time.h>

#include <cmath>

#include "base/interrupt.h"

namespace kestu::base {

double monotonicMs() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return std::nan("");
  // Seconds and nanoseconds join with a single rounding: 2 s and 500000 ns give 2000.5.
  return std::fma(static_cast<double>(ts.tv_sec), 1000.0, static_cast<double>(ts.tv_nsec) / 1e6);
}

Loop& Loop::instance() {
  static Loop* loop = new Loop();  // never destroyed: jobs may outlive static destruction order
  return *loop;
}

void Loop::post(Job job) { jobs_.push_back(std::move(job)); }

bool Loop::runOne() {
  if (jobs_.empty()) return false;
  // The job leaves the queue before it is called, so it may itself post, run or discard jobs, and
  // one that throws is not run again.
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  job();
  return true;
}

Loop::TimerId Loop::setTimeout(Job callback, double ms) {
  if (!callback || !std::isfinite(ms) || ms < 0) throw std::invalid_argument("Timer");
  TimerId id = ++nextTimer_;
  timers_.emplace(id, Timer{std::move(callback), now() + ms});
  return id;
}

void Loop::clearTimeout(TimerId id) { timers_.erase(id); }

void Loop::discardAll() {
  // Moved out first, since a dropped job's destructor may post or set a
  // timer; what it adds is dropped on the next pass.
  while (!jobs_.empty() || !timers_.empty()) {
    std::deque<Job> jobs = std::move(jobs_);
    std::map<TimerId, Timer> timers = std::move(timers_);
    jobs_.clear();
    timers_.clear();
  }
}

void Loop::flushTimers() {
  if (timers_.empty()) return;
  const double t = now();
  std::vector<std::pair<TimerId, double>> snapshot;
  snapshot.reserve(timers_.size());
  // Ids and due times are copied rather than iterators, because a callback may add or erase
  // timers.
  for (const auto& [id, timer] : timers_) snapshot.emplace_back(id, timer.at);
  for (const auto& [id, at] : snapshot) {
    if (at > t) continue;
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    // Erased before the call, so a callback that clears its own id does nothing and one that
    // throws cannot fire twice.
    Job callback = std::move(it->second.callback);
    timers_.erase(it);
    callback();
  }
}

std::optional<double> Loop::nextTimerAt() const {
  std::optional<double> at;
  for (const auto& [id, timer] : timers_)
    if (!at || timer.at < *at) at = timer.at;
  return at;
}

void Loop::runUntil(const std::function<bool()>& done) {
  for (;;) {
    if (done()) return;
    flushTimers();
    if (runOne()) continue;
    if (done()) return;
    auto at = nextTimerAt();
    if (!at) {
      // The done() call just above may have posted a job after runOne found none, so the queue is
      // looked at again before giving up.
      if (jobs_.empty()) return;
      continue;
    }
    double wait = *at - now();
    if (wait > 0) {
      // A wait of 1500.25 ms becomes 1 s and 500250000 ns. Waking early is harmless, since the
      // next pass reads the clock again.
      timespec ts{static_cast<time_t>(wait / 1000),
                  static_cast<long>(std::fmod(wait, 1000.0) * 1e6)};
      nanosleep(&ts, nullptr);
    }
  }
}

namespace detail {

namespace {
FrameLink* newestFrame = nullptr;
std::size_t liveFrames = 0;
}  // namespace

void linkFrame(FrameLink& link, std::coroutine_handle<> frame) {
  link.frame = frame;
  link.older = newestFrame;
  if (newestFrame) newestFrame->newer = &link;
  newestFrame = &link;
  ++liveFrames;
}

void unlinkFrame(FrameLink& link) noexcept {
  if (!link.frame) return;  // never linked
  if (link.newer)
    link.newer->older = link.older;
  else
    newestFrame = link.older;
  if (link.older) link.older->newer = link.newer;
  link.frame = nullptr;
  --liveFrames;
}

void rethrowInterrupt() {
  // The bare throw needs an exception in flight, so this is called from a handler. Any other
  // exception is swallowed here, and the caller then stores it in its promise.
  try {
    throw;
  } catch (const HostInterrupt&) {
    throw;
  } catch (...) {
  }
}
}  // namespace detail

void destroySuspendedTasks() {
  // Each destroy unlinks its frame, so the head is always the next newest.
  while (detail::newestFrame) detail::newestFrame->frame.destroy();
}

std::size_t liveTaskCount() { return detail::liveFrames; }

AbortSignal::ListenerId AbortSignal::addListener(Listener listener, bool once) {
  ListenerId id = ++nextListener_;
  listeners_.push_back(Entry{id, std::move(listener), once});
  return id;
}

void AbortSignal::removeListener(ListenerId id) {
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->id == id) {
      listeners_.erase(it);
      return;
    }
  }
}

bool AbortSignal::hasListener(ListenerId id) const {
  for (const auto& e : listeners_)
    if (e.id == id) return true;
  return false;
}

void AbortSignal::abort(std::exception_ptr reason) {
  if (aborted_) return;
  // Set before any listener runs, so an abort from within a listener returns at once.
  aborted_ = true;
  reason_ = std::move(reason);
  // A snapshot: listeners removed by earlier listeners are still called.
  std::vector<Entry> snapshot = listeners_;
  for (auto& e : snapshot) {
    if (e.once) removeListener(e.id);
    e.listener(*this);
  }
}

void AbortController::abort(std::exception_ptr reason) {
  // throwIfAborted rethrows the stored reason, which must therefore not be null.
  if (!reason) reason = std::make_exception_ptr(std::runtime_error("Aborted"));
  signal_->abort(std::move(reason));
}

}  // namespace kestu::base
