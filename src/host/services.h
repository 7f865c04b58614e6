// The host's services as the run driver sees them: the request, the
// one-response slot, the tool exchange (through the bridge) and the clock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/limits.h"
#include "driver/host_services.h"
#include "host/bridge.h"
#include "host/request.h"

namespace kestu::host {

inline constexpr std::size_t RESPONSE_LIMIT = base::TRANSPORT_LIMIT;

// CLOCK_MONOTONIC as seconds * 1000 + nanoseconds / 1e6 (one fused
// multiply-add); nullopt when it cannot be read or reads negative.
std::optional<double> readMonotonic();

class ProcessServices final : public driver::HostServices {
 public:
  // The request as the host read it, left in its intake buffer.
  ProcessServices(Request request, Bridge& bridge)
      : buffer_(std::move(request.buffer)),
        request_(request.text),
        requestError_(std::move(request.error)),
        bridge_(bridge) {}
  // A request held as a copy of its own (tests).
  ProcessServices(std::string request, std::optional<std::string> requestError, Bridge& bridge)
      : owned_(std::move(request)),
        request_(owned_),
        requestError_(std::move(requestError)),
        bridge_(bridge) {}
  ProcessServices(const ProcessServices&) = delete;
  ProcessServices& operator=(const ProcessServices&) = delete;

  std::string_view requestText() const override { return request_; }
  const std::optional<std::string>& requestError() const override { return requestError_; }
  void emit(std::string line) override;
  base::Future<std::string> toolExchange(std::string body) override;
  double monotonic() const override;

  // The response slot, read by the host after its loop.
  const std::optional<std::string>& response() const { return response_; }
  // Teardown: the toolchain's values go before the descriptors are closed.
  void releaseRequest();

 private:
  std::shared_ptr<const char> buffer_;
  std::string owned_;
  std::string_view request_;
  std::optional<std::string> requestError_;
  Bridge& bridge_;
  std::optional<std::string> response_;
};

}  // namespace kestu::host
