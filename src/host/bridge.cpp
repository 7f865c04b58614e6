#include "host/bridge.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <exception>

#include "base/text.h"
#include "driver/host_services.h"

namespace kestu::host {

Bridge::Bridge(int inFd, int outFd)
    : inFd_(inFd),
      outFd_(outFd),
      buffers_(new Buffers) {}  // default-initialised: pages stay untouched until used

base::Future<std::string> Bridge::toolExchange(std::string_view body) {
  if (!error_.empty() || pending() || calls_ != 0)
    throw driver::ServiceTypeError(std::string(BRIDGE_FRAME));
  if (body.empty() || body.size() > FRAME_BODY_LIMIT || !base::isStrictUtf8(body))
    throw driver::ServiceRangeError(std::string(BRIDGE_LIMIT));
  // Created before any state changes, so that running out of memory here
  // leaves the bridge as it was.
  base::Promise<std::string> promise;
  base::Future<std::string> future = promise.future();
  // Holds the promise until complete(), fail() or release() empties it.
  completion_.emplace(std::move(promise));
  calls_ = 1;
  const auto n = static_cast<std::uint32_t>(body.size());
  auto& out = buffers_->out;
  // A body of 300 bytes gets the prefix 0, 0, 1, 44, and outSize_ becomes 304.
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::memcpy(out.data() + 4, body.data(), body.size());
  outSize_ = body.size() + 4;
  outSent_ = 0;
  return future;
}

bool Bridge::wait(int timeoutMs) const {
  pollfd fds[2];
  nfds_t n = 0;
  if (error_.empty()) {
    fds[n++] = pollfd{inFd_, POLLIN, 0};
    if (outSent_ < outSize_) fds[n++] = pollfd{outFd_, POLLOUT, 0};
  }
  // An interrupted wait is not resumed. A descriptor poll cannot read
  // (POLLNVAL) or a closed one (POLLHUP) is for pumpIn() to report too.
  return ::poll(fds, n, timeoutMs) > 0 && n > 0 && fds[0].revents != 0;
}

void Bridge::pumpOut() {
  if (!error_.empty()) return;
  while (outSent_ < outSize_) {
    ssize_t n = ::write(outFd_, buffers_->out.data() + outSent_, outSize_ - outSent_);
    if (n > 0) {
      outSent_ += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return fail(BRIDGE_FRAME);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else {
      // A closed broker gives EPIPE here: the broken-pipe signal is ignored.
      return fail(BRIDGE_FRAME);
    }
  }
}

void Bridge::pumpIn() {
  if (!error_.empty()) return;
  for (;;) {
    std::uint8_t* into;
    std::size_t want;
    if (!pending()) {
      // The broker may neither speak unasked nor close its end: anything but
      // would-block is a fault.
      std::uint8_t probe;
      ssize_t n = ::read(inFd_, &probe, 1);
      if (n >= 0) return fail(BRIDGE_FRAME);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      return fail(BRIDGE_FRAME);
    }
    if (prefixSize_ < 4) {
      into = buffers_->prefix.data() + prefixSize_;
      want = 4 - prefixSize_;
    } else {
      into = buffers_->in.data() + inRead_;
      want = inSize_ - inRead_;
    }
    ssize_t n = ::read(inFd_, into, want);
    if (n == 0) return fail(BRIDGE_FRAME);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      return fail(BRIDGE_FRAME);
    }
    if (prefixSize_ < 4) {
      prefixSize_ += static_cast<std::size_t>(n);
      if (prefixSize_ < 4) continue;
      const auto& p = buffers_->prefix;
      const std::uint32_t size = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                 (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
      if (size == 0 || size > FRAME_BODY_LIMIT) return fail(BRIDGE_LIMIT);
      inSize_ = size;
      inRead_ = 0;
      continue;
    }
    inRead_ += static_cast<std::size_t>(n);
    if (inRead_ == inSize_) return complete();
  }
}

void Bridge::complete() {
  std::string_view body(reinterpret_cast<const char*>(buffers_->in.data()), inSize_);
  if (!base::isStrictUtf8(body)) return fail(BRIDGE_FRAME);
  // The promise is moved out and the counters cleared before it is resolved, so the bridge is
  // already idle by then. The body is copied out of the shared buffer.
  base::Promise<std::string> promise = std::move(*completion_);
  completion_.reset();
  inRead_ = 0;
  inSize_ = 0;
  prefixSize_ = 0;
  // The waiting continuation runs later, as a job of the main loop.
  promise.resolve(std::string(body));
}

void Bridge::fail(std::string_view code) {
  // The first error is kept, and pump() does nothing from then on.
  if (error_.empty()) error_ = code;
  if (pending()) {
    base::Promise<std::string> promise = std::move(*completion_);
    completion_.reset();
    promise.reject(std::make_exception_ptr(driver::ExchangeError(std::string(code))));
  }
}

// Drops a waiting promise without resolving or rejecting it here, and records no error.
void Bridge::release() { completion_.reset(); }

}  // namespace kestu::host
