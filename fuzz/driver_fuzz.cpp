// The whole run driver in process: request bytes and the broker's reply in,
// one response line out. Whatever the request and the reply, the line must be
// the JSON text form of a response record of the published shape (or the
// host's own error line where the bridge would have failed).
//
// Input: the request, 0xFF, the reply frame body. A request in the exact
// JSON text form gets its source digests recomputed first, so that mutated
// sources reach the compiler and the runtime instead of the digest check. The fake host answers the
// tool exchange with that body on the next job, as the bridge would once the
// whole frame had arrived; a body the bridge would refuse ends the run as
// the host would, with its line in phase "broker".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/interrupt.h"
#include "base/json.h"
#include "base/loop.h"
#include "base/sha256.h"
#include "base/text.h"
#include "driver/driver.h"
#include "driver/host_services.h"
#include "fuzz_support.h"
#include "host/host.h"
#include "host/memory.h"
#include "wire/wire.h"

namespace {

using kestu::base::Value;
using kestu::driver::ServiceRangeError;
using kestu::driver::ServiceTypeError;

constexpr const char* TARGET = "fuzz_driver";
// Far below the host's 20000 ms, so a slow input ends as the host would end
// it, without making the fuzzer wait.
constexpr double HOST_DEADLINE_MS = 3000;

class FuzzHost : public kestu::driver::HostServices {
 public:
  FuzzHost(std::string_view request, std::string_view reply) : reply_(reply) {
    if (kestu::base::isStrictUtf8(request))
      request_.assign(request);
    else
      error_ = "NATIVE_REQUEST";
  }

  std::string_view requestText() const override { return request_; }
  const std::optional<std::string>& requestError() const override { return error_; }

  void emit(std::string line) override {
    if (response) throw ServiceTypeError("One response");
    if (line.empty() || line.size() > 16777216 || line.back() != '\n' ||
        !kestu::base::isStrictUtf8(line))
      throw ServiceRangeError("Response limit");
    response = std::move(line);
  }

  kestu::base::Future<std::string> toolExchange(std::string body) override {
    if (!bridgeError.empty() || calls_ != 0) throw ServiceTypeError("NATIVE_BRIDGE_FRAME");
    if (body.empty() || body.size() > 65536 || !kestu::base::isStrictUtf8(body))
      throw ServiceRangeError("NATIVE_BRIDGE_LIMIT");
    ++calls_;
    call = std::move(body);
    kestu::base::Promise<std::string> promise;
    auto future = promise.future();
    if (reply_.empty() || reply_.size() > 65536)
      bridgeError = "NATIVE_BRIDGE_LIMIT";
    else if (!kestu::base::isStrictUtf8(reply_))
      bridgeError = "NATIVE_BRIDGE_FRAME";
    else
      kestu::base::loop().post(
          [promise, reply = std::string(reply_)]() mutable { promise.resolve(reply); });
    if (!bridgeError.empty()) failed_ = promise;
    return future;
  }

  double monotonic() const override { return kestu::base::monotonicMs(); }

  std::optional<std::string> response;
  std::string call;
  std::string bridgeError;

 private:
  std::string request_;
  std::optional<std::string> error_;
  std::string_view reply_;
  int calls_ = 0;

 public:
  // As the bridge does once it records its error: the waiting exchange fails.
  void failExchange() {
    if (failed_)
      failed_->reject(std::make_exception_ptr(kestu::driver::ExchangeError(bridgeError)));
    failed_.reset();
  }

 private:
  std::optional<kestu::base::Promise<std::string>> failed_;
};

std::string withDigests(std::string_view request) {
  using kestu::base::MapBuilder;
  try {
    Value req = kestu::wire::parseFrame(request);
    if (!req.isMap()) return std::string(request);
    const Value* sources = req.asMap().find(u"sources");
    if (!sources || !sources->isMap()) return std::string(request);
    MapBuilder fixed;
    for (const auto& [path, file] : sources->asMap()) {
      const Value* source = file.isMap() ? file.asMap().find(u"source") : nullptr;
      if (!source || !source->isText() || !file.asMap().find(u"sha256")) {
        fixed.set(path, file);
        continue;
      }
      MapBuilder f(file.asMap());
      f.set("sha256", kestu::base::text(kestu::base::toHex(
                          kestu::base::sha256(kestu::base::toUtf8(source->asText())))));
      fixed.set(path, Value(f.build()));
    }
    MapBuilder out(req.asMap());
    out.set("sources", Value(fixed.build()));
    return kestu::base::toJson(Value(out.build()));
  } catch (const kestu::wire::NativeToolsDiagnostic&) {
    return std::string(request);
  }
}

std::string hostLine(std::string_view code, std::string_view phase) {
  char buffer[kestu::host::ERROR_LINE_BUFFER];
  std::size_t n = kestu::host::formatErrorLine(code, phase, buffer);
  return std::string(buffer, n);
}

const std::set<std::string> PHASES = {"transport", "broker",  "request", "binding",
                                      "compile",   "runtime", "host"};

bool isCode(const Value& v) {
  if (!v.isText() || v.asText().empty()) return false;
  for (char16_t c : v.asText())
    if (!((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_')) return false;
  return true;
}

bool safeCount(const Value& v, double least) {
  return v.isNumber() && v.asNumber() >= least && v.asNumber() <= 9007199254740991.0 &&
         static_cast<double>(static_cast<long long>(v.asNumber())) == v.asNumber();
}

// The one response line: the JSON text form of an ok or error envelope.
void checkResponse(const std::string& line) {
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
    kestu::fuzz::fault(TARGET, "response is not exactly one line");
  Value response;
  try {
    response = kestu::wire::parseFrame(std::string_view(line).substr(0, line.size() - 1));
  } catch (const kestu::wire::NativeToolsDiagnostic&) {
    kestu::fuzz::fault(TARGET, "response is not in the JSON text form");
  }
  try {
    if (!response.isMap()) kestu::fuzz::fault(TARGET, "response is not a record");
    const auto& r = response.asMap();
    const Value* status = r.find(u"status");
    if (status && status->isText() && status->asText() == u"ok") {
      kestu::wire::requireClosedObject(response,
                                       {u"format", u"status", u"profile", u"outputs", u"metrics"});
      kestu::wire::validateMetrics(*r.find(u"metrics"));
      const Value& outputs = *r.find(u"outputs");
      if (!outputs.isList()) kestu::fuzz::fault(TARGET, "outputs is not a list");
      for (const Value& pair : outputs.asList())
        if (!pair.isList() || pair.asList().size() != 2 || !pair.asList()[0].isText() ||
            !pair.asList()[1].isMap())
          kestu::fuzz::fault(TARGET, "output is not a [name, tree] pair");
    } else {
      kestu::wire::requireClosedObject(response, {u"format", u"status", u"profile", u"error"});
      if (!status || !status->isText() || status->asText() != u"error")
        kestu::fuzz::fault(TARGET, "bad status");
      const auto& e =
          kestu::wire::requireClosedObject(*r.find(u"error"), {u"code", u"phase", u"location"});
      if (!isCode(*e.find(u"code")))
        kestu::fuzz::fault(TARGET, "error code is not an upper-case word");
      const Value& phase = *e.find(u"phase");
      if (!phase.isText() || PHASES.count(kestu::base::toUtf8(phase.asText())) == 0)
        kestu::fuzz::fault(TARGET, "error phase is not one of the published phases");
      const Value& loc = *e.find(u"location");
      if (!loc.isNull()) {
        const auto& l =
            kestu::wire::requireClosedObject(loc, {u"path", u"offset", u"line", u"column"});
        const Value& path = *l.find(u"path");
        if ((!path.isNull() && !path.isText()) || !safeCount(*l.find(u"offset"), 0) ||
            !safeCount(*l.find(u"line"), 1) || !safeCount(*l.find(u"column"), 1))
          kestu::fuzz::fault(TARGET, "location out of shape");
        if (phase.asText() != u"compile")
          kestu::fuzz::fault(TARGET, "location outside the compile phase");
      }
    }
    const Value* format = r.find(u"format");
    const Value* profile = r.find(u"profile");
    if (!format->isText() ||
        kestu::base::toUtf8(format->asText()) != kestu::wire::NATIVE_TOOLS_FORMAT ||
        !profile->isText() ||
        kestu::base::toUtf8(profile->asText()) != kestu::wire::NATIVE_TOOLS_PROFILE)
      kestu::fuzz::fault(TARGET, "wrong format or profile");
  } catch (const kestu::wire::NativeToolsDiagnostic&) {
    kestu::fuzz::fault(TARGET, "response record out of shape");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As the host arms it: ordinary failures, not a crashed process, when a
  // program recurses deep.
  kestu::host::armStackLimit(kestu::host::TOOLCHAIN_STACK_LIMIT);
  return 0;
}

namespace {

// One run as the host would make it; returns the line it would write, and
// whether the run ended on the (shortened) host deadline.
std::string runOnce(const std::string& request, std::string_view reply, bool& interrupted) {
  FuzzHost host(request, reply);
  kestu::base::setInterruptDeadline(kestu::base::monotonicMs() + HOST_DEADLINE_MS);
  interrupted = false;
  kestu::base::Future<void> done;
  auto step = [&](auto&& f) {
    try {
      f();
    } catch (const kestu::base::HostInterrupt&) {
      interrupted = true;
    }
  };
  step([&] { done = kestu::driver::start(host); });
  bool settled = false;
  while (!interrupted && host.bridgeError.empty()) {
    bool more = true;
    step([&] {
      kestu::base::loop().flushTimers();
      more = kestu::base::loop().runOne();
    });
    if (interrupted || !host.bridgeError.empty()) break;
    if (!more) {
      settled = done.valid() && done.settled();
      break;
    }
  }
  kestu::base::clearInterruptDeadline();

  std::string line;
  if (!host.bridgeError.empty()) {
    line = hostLine(host.bridgeError, "broker");
    // The host stops here; the rest of the run is let finish so that
    // nothing of it reaches the next input.
    host.failExchange();
    kestu::base::loop().runUntil([] { return false; });
  } else if (interrupted) {
    line = hostLine("NATIVE_TIMEOUT", "host");
    // What the interrupted run left queued runs to its end here, so that
    // nothing of it reaches the next input.
    kestu::base::loop().runUntil([] { return false; });
  } else {
    if (!settled)
      kestu::fuzz::fault(TARGET, "the driver stopped without settling and with no job left");
    if (done.rejected())
      kestu::fuzz::fault(TARGET, "the driver failed outside its own error handling");
    if (!host.response) kestu::fuzz::fault(TARGET, "the driver settled without a response");
    line = *host.response;
  }
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto sep = raw.find(kestu::fuzz::SEPARATOR);
  const std::string request = withDigests(raw.substr(0, sep));
  const std::string_view reply =
      sep == std::string_view::npos ? std::string_view() : raw.substr(sep + 1);

  bool interrupted = false;
  const std::string line = runOnce(request, reply, interrupted);
  checkResponse(line);
  // Every fourth input runs again: the same request and reply must give the
  // same bytes (no dependence on addresses, time or earlier runs).
  if (!interrupted && size % 4 == 0) {
    bool again = false;
    std::string second = runOnce(request, reply, again);
    if (!again && second != line)
      kestu::fuzz::fault(TARGET, "the same request and reply gave another line");
  }
  return 0;
}
