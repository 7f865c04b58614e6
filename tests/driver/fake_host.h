// A host without a process: the request is a string, the response slot a
// member, and the tool exchange a promise the test settles.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/loop.h"
#include "driver/host_services.h"

namespace kestu::driver::testing {

class FakeHost : public HostServices {
 public:
  explicit FakeHost(std::string request = "", std::optional<std::string> error = std::nullopt)
      : request_(std::move(request)), error_(std::move(error)) {}

  // The view points into request_, so it is valid only as long as this host.
  std::string_view requestText() const override { return request_; }
  const std::optional<std::string>& requestError() const override { return error_; }

  // Counts the attempt before any refusal, so tests can tell a refused emit from none at all. A
  // second response is refused and leaves the first in place.
  void emit(std::string line) override {
    ++emitCalls;
    if (refuseEmits > 0) {
      --refuseEmits;
      throw ServiceRangeError("Response limit");
    }
    if (response) throw ServiceTypeError("One response");
    response = std::move(line);
  }

  base::Future<std::string> toolExchange(std::string body) override {
    if (refuseExchange) throw ServiceTypeError("NATIVE_BRIDGE_FRAME");
    exchanges.push_back(std::move(body));
    // Each call replaces the promise, so a test must settle it after the call; a refused exchange
    // records no body and leaves the old promise.
    exchange = base::Promise<std::string>();
    return exchange.future();
  }

  double monotonic() const override { return base::monotonicMs(); }

  std::optional<std::string> response;
  int emitCalls = 0;
  // How many of the coming emits to refuse; each refusal uses one up.
  int refuseEmits = 0;
  bool refuseExchange = false;
  std::vector<std::string> exchanges;
  base::Promise<std::string> exchange;

 private:
  std::string request_;
  std::optional<std::string> error_;
};

}  // namespace kestu::driver::testing
