// The run driver in process as the host runs it, for the fuzz targets that
// drive whole requests: a fake host that answers the one tool exchange from
// the call's body, the host's own error lines, and the published shape every
// response line must have.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/interrupt.h"
#include "base/json.h"
#include "base/loop.h"
#include "base/text.h"
#include "driver/driver.h"
#include "driver/host_services.h"
#include "fuzz_support.h"
#include "host/host.h"
#include "host/memory.h"
#include "wire/wire.h"

namespace kestu::fuzz {

using base::Value;
using driver::ServiceRangeError;
using driver::ServiceTypeError;

// Far below the host's 20000 ms, so a slow input ends as the host would end
// it, without making the fuzzer wait.
inline constexpr double HOST_DEADLINE_MS = 3000;

class FuzzHost : public driver::HostServices {
 public:
  // `replyFor` answers the call frame's body with the reply frame's body.
  FuzzHost(std::string_view request, std::function<std::string(std::string_view)> replyFor)
      : replyFor_(std::move(replyFor)) {
    if (base::isStrictUtf8(request))
      request_.assign(request);
    else
      error_ = "NATIVE_REQUEST";
  }

  std::string_view requestText() const override { return request_; }
  const std::optional<std::string>& requestError() const override { return error_; }

  void emit(std::string line) override {
    if (response) throw ServiceTypeError("One response");
    if (line.empty() || line.size() > 16777216 || line.back() != '\n' || !base::isStrictUtf8(line))
      throw ServiceRangeError("Response limit");
    response = std::move(line);
  }

  base::Future<std::string> toolExchange(std::string body) override {
    if (!bridgeError.empty() || calls_ != 0) throw ServiceTypeError("NATIVE_BRIDGE_FRAME");
    if (body.empty() || body.size() > 65536 || !base::isStrictUtf8(body))
      throw ServiceRangeError("NATIVE_BRIDGE_LIMIT");
    ++calls_;
    call = std::move(body);
    reply_ = replyFor_(call);
    base::Promise<std::string> promise;
    auto future = promise.future();
    if (reply_.empty() || reply_.size() > 65536)
      bridgeError = "NATIVE_BRIDGE_LIMIT";
    else if (!base::isStrictUtf8(reply_))
      bridgeError = "NATIVE_BRIDGE_FRAME";
    else
      base::loop().post(
          [promise, reply = std::string(reply_)]() mutable { promise.resolve(reply); });
    if (!bridgeError.empty()) failed_ = promise;
    return future;
  }

  double monotonic() const override { return base::monotonicMs(); }

  std::optional<std::string> response;
  std::string call;
  std::string bridgeError;

 private:
  std::string request_;
  std::optional<std::string> error_;
  std::function<std::string(std::string_view)> replyFor_;
  std::string reply_;
  int calls_ = 0;

 public:
  // As the bridge does once it records its error: the waiting exchange fails.
  void failExchange() {
    if (failed_) failed_->reject(std::make_exception_ptr(driver::ExchangeError(bridgeError)));
    failed_.reset();
  }

 private:
  std::optional<base::Promise<std::string>> failed_;
};

inline std::string hostLine(std::string_view code, std::string_view phase) {
  char buffer[host::ERROR_LINE_BUFFER];
  std::size_t n = host::formatErrorLine(code, phase, buffer);
  return std::string(buffer, n);
}

inline const std::set<std::string> PHASES = {"transport", "broker",  "request", "binding",
                                             "compile",   "runtime", "host"};

inline bool isCode(const Value& v) {
  if (!v.isText() || v.asText().empty()) return false;
  for (char16_t c : v.asText())
    if (!((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_')) return false;
  return true;
}

inline bool safeCount(const Value& v, double least) {
  return v.isNumber() && v.asNumber() >= least && v.asNumber() <= 9007199254740991.0 &&
         static_cast<double>(static_cast<long long>(v.asNumber())) == v.asNumber();
}

// The one response line: the JSON text form of an ok or error envelope.
inline void checkResponse(const char* TARGET, const std::string& line) {
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
    fuzz::fault(TARGET, "response is not exactly one line");
  Value response;
  try {
    response = wire::parseFrame(std::string_view(line).substr(0, line.size() - 1));
  } catch (const wire::NativeToolsDiagnostic&) {
    fuzz::fault(TARGET, "response is not in the JSON text form");
  }
  try {
    if (!response.isMap()) fuzz::fault(TARGET, "response is not a record");
    const auto& r = response.asMap();
    const Value* status = r.find(u"status");
    if (status && status->isText() && status->asText() == u"ok") {
      wire::requireClosedObject(response,
                                {u"format", u"status", u"profile", u"outputs", u"metrics"});
      wire::validateMetrics(*r.find(u"metrics"));
      const Value& outputs = *r.find(u"outputs");
      if (!outputs.isList()) fuzz::fault(TARGET, "outputs is not a list");
      for (const Value& pair : outputs.asList())
        if (!pair.isList() || pair.asList().size() != 2 || !pair.asList()[0].isText() ||
            !pair.asList()[1].isMap())
          fuzz::fault(TARGET, "output is not a [name, tree] pair");
    } else {
      wire::requireClosedObject(response, {u"format", u"status", u"profile", u"error"});
      if (!status || !status->isText() || status->asText() != u"error")
        fuzz::fault(TARGET, "bad status");
      const auto& e =
          wire::requireClosedObject(*r.find(u"error"), {u"code", u"phase", u"location"});
      if (!isCode(*e.find(u"code"))) fuzz::fault(TARGET, "error code is not an upper-case word");
      const Value& phase = *e.find(u"phase");
      if (!phase.isText() || PHASES.count(base::toUtf8(phase.asText())) == 0)
        fuzz::fault(TARGET, "error phase is not one of the published phases");
      const Value& loc = *e.find(u"location");
      if (!loc.isNull()) {
        const auto& l = wire::requireClosedObject(loc, {u"path", u"offset", u"line", u"column"});
        const Value& path = *l.find(u"path");
        if ((!path.isNull() && !path.isText()) || !safeCount(*l.find(u"offset"), 0) ||
            !safeCount(*l.find(u"line"), 1) || !safeCount(*l.find(u"column"), 1))
          fuzz::fault(TARGET, "location out of shape");
        if (phase.asText() != u"compile") fuzz::fault(TARGET, "location outside the compile phase");
      }
    }
    const Value* format = r.find(u"format");
    const Value* profile = r.find(u"profile");
    if (!format->isText() || base::toUtf8(format->asText()) != wire::NATIVE_TOOLS_FORMAT ||
        !profile->isText() || base::toUtf8(profile->asText()) != wire::NATIVE_TOOLS_PROFILE)
      fuzz::fault(TARGET, "wrong format or profile");
  } catch (const wire::NativeToolsDiagnostic&) {
    fuzz::fault(TARGET, "response record out of shape");
  }
}

// One run as the host would make it; returns the line it would write, and
// whether the run ended on the (shortened) host deadline.
inline std::string runOnce(const char* TARGET, const std::string& request,
                           std::function<std::string(std::string_view)> replyFor,
                           bool& interrupted) {
  FuzzHost host(request, std::move(replyFor));
  base::setInterruptDeadline(base::monotonicMs() + HOST_DEADLINE_MS);
  interrupted = false;
  base::Future<void> done;
  auto step = [&](auto&& f) {
    try {
      f();
    } catch (const base::HostInterrupt&) {
      interrupted = true;
    }
  };
  step([&] { done = driver::start(host); });
  bool settled = false;
  while (!interrupted && host.bridgeError.empty()) {
    bool more = true;
    step([&] {
      base::loop().flushTimers();
      more = base::loop().runOne();
    });
    if (interrupted || !host.bridgeError.empty()) break;
    if (!more) {
      settled = done.valid() && done.settled();
      break;
    }
  }
  base::clearInterruptDeadline();

  std::string line;
  if (!host.bridgeError.empty()) {
    line = hostLine(host.bridgeError, "broker");
    // The host stops here; the rest of the run is let finish so that
    // nothing of it reaches the next input.
    host.failExchange();
    base::loop().runUntil([] { return false; });
  } else if (interrupted) {
    line = hostLine("NATIVE_TIMEOUT", "host");
    // What the interrupted run left queued runs to its end here, so that
    // nothing of it reaches the next input.
    base::loop().runUntil([] { return false; });
  } else {
    if (!settled) fuzz::fault(TARGET, "the driver stopped without settling and with no job left");
    if (done.rejected()) fuzz::fault(TARGET, "the driver failed outside its own error handling");
    if (!host.response) fuzz::fault(TARGET, "the driver settled without a response");
    line = *host.response;
  }
  return line;
}

}  // namespace kestu::fuzz
