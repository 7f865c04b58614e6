// The services the runner process hands down to the run driver: the request,
// the one-response slot, the one tool exchange and the clock. The host
// implements them; the driver is the only caller. Timers, digests and UTF-8
// come from src/base and are not part of this interface.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/loop.h"

namespace kestu::driver {

// A service refused its arguments in a way that can never succeed as asked
// ("One response", "NATIVE_BRIDGE_FRAME"). The message is the text itself.
class ServiceTypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A service refused a size or form ("Response limit", "NATIVE_BRIDGE_LIMIT").
class ServiceRangeError : public std::range_error {
 public:
  using std::range_error::range_error;
};

// The failure of an exchange's future: the bridge recorded a transport error.
// It has no message; `code()` is the sticky bridge error
// ("NATIVE_BRIDGE_FRAME" or "NATIVE_BRIDGE_LIMIT"). The driver never sees
// one in practice, since the host stops running jobs once the bridge fails.
class ExchangeError : public std::exception {
 public:
  explicit ExchangeError(std::string code) : code_(std::move(code)) {}
  const std::optional<std::string>& code() const { return code_; }
  const char* what() const noexcept override { return ""; }

 private:
  std::optional<std::string> code_;
};

class HostServices {
 public:
  virtual ~HostServices() = default;

  // The request as read from standard input, UTF-8 that passed the strict
  // check; empty when a request error was recorded. The bytes stay valid
  // while the services live (the host hands out its intake buffer itself).
  virtual std::string_view requestText() const = 0;

  // "NATIVE_TRANSPORT_LIMIT" (more than 16777216 bytes) or "NATIVE_REQUEST"
  // (not strict UTF-8) when the request failed the host's checks.
  virtual const std::optional<std::string>& requestError() const = 0;

  // Retains the one response line (UTF-8, 1 to 16777216 bytes, ending in a
  // line feed, strict UTF-8). Throws ServiceTypeError("One response") once a
  // response is retained (even for the same text), ServiceRangeError
  // ("Response limit") for a bad line, which leaves the slot empty, and
  // std::bad_alloc when the copy cannot be made.
  virtual void emit(std::string line) = 0;

  // Starts the one tool exchange with the request frame body (UTF-8 JSON
  // without the length prefix). The future completes on a later job with the
  // reply frame body, or fails with ExchangeError. Throws
  // ServiceTypeError("NATIVE_BRIDGE_FRAME") when the bridge has failed, an
  // exchange is outstanding or one was ever started, and
  // ServiceRangeError("NATIVE_BRIDGE_LIMIT") unless the body is 1 to 65536
  // bytes of strict UTF-8; a refusal changes nothing. Nothing is written
  // before the host's next pump.
  virtual base::Future<std::string> toolExchange(std::string body) = 0;

  // CLOCK_MONOTONIC in milliseconds (fractions kept), the clock of the host
  // deadline. Throws std::runtime_error("Clock") when it cannot be read.
  virtual double monotonic() const = 0;
};

// The run driver's entry: called once, after intake, as the one top-level
// task. The host keeps the services alive until the loop has ended; the
// returned future settles when the driver has finished (fulfilled) or failed
// outside its own error handling (rejected).
using DriverMain = std::function<base::Future<void>(HostServices&)>;

}  // namespace kestu::driver
