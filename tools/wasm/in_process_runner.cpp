// The broker library's runRequest for the WebAssembly build: there is no
// runner process to start, so the run driver runs here, on this thread, with
// services that stand where the runner's host stands. They keep the host's
// rules that decide which line comes back (request intake, the one
// response, the one tool exchange and its frame checks, the 20000 ms host
// deadline); what only a process has (descriptors, confinement, the memory
// accounting of the runner's allocator) is not here.
#include "in_process_runner.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/interrupt.h"
#include "base/limits.h"
#include "base/loop.h"
#include "base/text.h"
#include "broker/broker.h"
#include "driver/driver.h"
#include "driver/host_services.h"
#include "wire/wire.h"

namespace kestu::tools {
namespace {

InProcessExchange lastExchange;

constexpr double HOST_DEADLINE_MS = 20000.0;  // the runner's own, from the end of intake
constexpr std::string_view BRIDGE_FRAME = "NATIVE_BRIDGE_FRAME";
constexpr std::string_view BRIDGE_LIMIT = "NATIVE_BRIDGE_LIMIT";
// Below the module's own stack (the link's TOTAL_STACK), so that deep
// recursion fails as the toolchain's StackExhausted, not as a trap.
constexpr std::size_t STACK_ALLOWANCE = 4 * 1024 * 1024;

// The host's own line for a failure outside the driver.
std::string errorLine(std::string_view code, std::string_view phase) {
  return "{\"format\":\"" + std::string(wire::NATIVE_TOOLS_FORMAT) + "\",\"status\":\"error\"," +
         "\"profile\":\"" + std::string(wire::NATIVE_TOOLS_PROFILE) + "\",\"error\":{\"code\":\"" +
         std::string(code) + "\",\"phase\":\"" + std::string(phase) + "\",\"location\":null}}\n";
}

class InProcessServices : public driver::HostServices {
 public:
  InProcessServices(std::string_view request, const ToolHandler& handler, BrokerResult& result)
      : handler_(handler), result_(result) {
    if (request.size() > base::TRANSPORT_LIMIT)
      requestError_ = "NATIVE_TRANSPORT_LIMIT";
    else if (!base::isStrictUtf8(request))
      requestError_ = "NATIVE_REQUEST";
    else
      request_ = std::string(request);
  }

  std::string_view requestText() const override { return request_; }
  const std::optional<std::string>& requestError() const override { return requestError_; }

  void emit(std::string line) override {
    if (response_) throw driver::ServiceTypeError("One response");
    if (line.empty() || line.size() > base::TRANSPORT_LIMIT || line.back() != '\n' ||
        !base::isStrictUtf8(line))
      throw driver::ServiceRangeError("Response limit");
    response_.emplace(std::move(line));
  }

  base::Future<std::string> toolExchange(std::string body) override {
    if (!bridgeError_.empty() || pending_ || called_)
      throw driver::ServiceTypeError(std::string(BRIDGE_FRAME));
    if (body.empty() || body.size() > base::FRAME_LIMIT || !base::isStrictUtf8(body))
      throw driver::ServiceRangeError(std::string(BRIDGE_LIMIT));
    base::Promise<std::string> promise;
    base::Future<std::string> future = promise.future();
    pending_.emplace(std::move(promise));
    called_ = true;
    body_ = std::move(body);
    return future;
  }

  double monotonic() const override { return base::monotonicMs(); }

  // The bridge's pass: hands an outstanding call to the broker's handler and
  // reads its reply frame as the runner reads descriptor 3.
  void pump() {
    if (!pending_ || !bridgeError_.empty() || asked_) return;
    asked_ = true;
    result_.calls.push_back(body_);
    if (!handler_) return;  // no reply: the host deadline decides
    ToolReply reply = handler_(body_);
    const std::string& bytes = reply.bytes;
    if (bytes.size() < 4) {
      if (reply.closeAfter) fail(BRIDGE_FRAME);
      return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::uint32_t size = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                               (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    if (size == 0 || size > base::FRAME_LIMIT) return fail(BRIDGE_LIMIT);
    if (bytes.size() - 4 < size) {
      if (reply.closeAfter) fail(BRIDGE_FRAME);
      return;
    }
    std::string_view body(bytes.data() + 4, size);
    if (!base::isStrictUtf8(body)) return fail(BRIDGE_FRAME);
    base::Promise<std::string> promise = std::move(*pending_);
    pending_.reset();
    lastExchange.reply = std::string(body);
    promise.resolve(std::string(body));
    // The broker may not speak unasked nor close its end.
    if (bytes.size() - 4 > size || reply.closeAfter) fail(BRIDGE_FRAME);
  }

  void fail(std::string_view code) {
    if (bridgeError_.empty()) bridgeError_ = code;
    if (pending_) {
      base::Promise<std::string> promise = std::move(*pending_);
      pending_.reset();
      promise.reject(std::make_exception_ptr(driver::ExchangeError(std::string(code))));
    }
  }

  const std::string& bridgeError() const { return bridgeError_; }
  bool pending() const { return pending_.has_value(); }
  const std::optional<std::string>& response() const { return response_; }
  void release() { pending_.reset(); }

 private:
  const ToolHandler& handler_;
  BrokerResult& result_;
  std::string request_;
  std::optional<std::string> requestError_;
  std::optional<std::string> response_;
  std::optional<base::Promise<std::string>> pending_;
  std::string body_;
  bool called_ = false;
  bool asked_ = false;
  std::string bridgeError_;
};

// Runs one step and contains what escapes it, as the host does.
template <class F>
bool contained(bool& interrupted, F&& step) {
  try {
    step();
    return true;
  } catch (const base::HostInterrupt&) {
    interrupted = true;
  } catch (...) {
  }
  return false;
}

}  // namespace

std::string frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(4 + body.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(body);
  return out;
}

InProcessExchange& lastInProcessExchange() { return lastExchange; }

std::string locateRunner(const std::string& explicitPath, const char*) { return explicitPath; }

BrokerResult runRequest(const BrokerOptions&, std::string_view request,
                        const ToolHandler& handler) {
  BrokerResult result;
  lastExchange = {std::string(request), std::nullopt};
  base::Loop& loop = base::loop();
  std::optional<InProcessServices> services;
  services.emplace(request, handler, result);
  const double deadlineAt = base::monotonicMs() + HOST_DEADLINE_MS;
  base::setStackLimit(STACK_ALLOWANCE);
  base::setInterruptDeadline(deadlineAt);

  bool interrupted = false, failed = false, normalEnd = false;
  // Passed once the clock reads later than the deadline, or cannot be read.
  auto deadlinePassed = [&] {
    if (!(base::monotonicMs() <= deadlineAt)) interrupted = true;
    return interrupted;
  };
  base::Future<void> completion;
  if (!contained(interrupted, [&] { completion = driver::start(*services); }) ||
      !completion.valid() || deadlinePassed())
    failed = true;
  while (!failed) {
    if (!contained(interrupted, [&] { services->pump(); }) || !services->bridgeError().empty() ||
        !contained(interrupted, [&] { loop.flushTimers(); }) || completion.rejected()) {
      failed = true;
      break;
    }
    if (completion.fulfilled() && !loop.hasJobs()) {
      normalEnd = true;
      break;
    }
    bool ran = false;
    if (!contained(interrupted, [&] { ran = loop.runOne(); })) {
      failed = true;
      break;
    }
    // Nothing left to run and no timer to wait for, while the call waits for
    // a reply nobody will give: the runner would sit out its deadline.
    if (!ran && !loop.hasTimers() && services->pending() && !handler) interrupted = true;
    if (deadlinePassed()) {
      failed = true;
      break;
    }
  }
  if (normalEnd && (!services->response() || services->pending())) failed = true;

  base::clearInterruptDeadline();
  base::clearStackLimit();
  // The process would end here; this one serves the next request, so the
  // run's suspended tasks, jobs and timers go now.
  services->release();
  completion = base::Future<void>();
  base::destroySuspendedTasks();
  loop.discardAll();

  if (!failed)
    result.response = *services->response();
  else if (!services->bridgeError().empty())
    result.response = errorLine(services->bridgeError(), "broker");
  else if (interrupted)
    result.response = errorLine("NATIVE_TIMEOUT", "host");
  else
    result.response = errorLine("NATIVE_HOST_FAILURE", "host");
  services.reset();
  result.exitStatus = 0;
  return result;
}

}  // namespace kestu::tools
