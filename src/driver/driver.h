// The run driver: the one top-level task of the runner. It turns the request
// text into a checked run (envelope, budget, project compile, profile check,
// typed inputs, execution with the one tool adapter) and retains exactly one
// response line through the host, turning every failure on the way into one
// error response with a code, a phase and, for compile errors, a location.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/loop.h"
#include "base/value.h"
#include "driver/host_services.h"
#include "runtime/runtime.h"

namespace kestu::driver {

// Where a failure is placed: "request" at start, "compile" from the moment
// compilation starts, "runtime" from the moment execution starts.
enum class Phase { Request, Compile, Runtime };
std::string_view phaseName(Phase phase);

// The tool adapter registered for "tools.call": one request frame out through
// the host's tool exchange, one reply frame in, checked and decoded. A plain
// result comes back as a plain value and a reported result as an
// AdapterEnvelope, so the runtime never mistakes a tool's record that
// happens to hold `value` and `usage` for an envelope.
class ToolAdapter : public runtime::AdapterFunction {
 public:
  // `calls` is the driver's call counter; it only grows.
  ToolAdapter(HostServices& host, int& calls) : host_(host), calls_(calls) {}

  base::Future<runtime::AdapterReply> invoke(const base::ListPtr& args,
                                             const runtime::AdapterCallContext& context) override;

 private:
  HostServices& host_;
  int& calls_;
};

class Driver {
 public:
  explicit Driver(HostServices& host) : host_(host) {}

  // Runs the request to one retained response. The future fails only when
  // even the error response could not be retained.
  base::Future<void> main();

  // Writes `response` in the JSON text form plus a line feed and retains it.
  // Fails "NATIVE_TRANSPORT_LIMIT" / "transport" above 16777216 bytes.
  void emit(const base::Value& response);

  // The provider {version, invoke} of the tool adapter.
  base::Value adapter(std::u16string version);

  Phase phase() const { return phase_; }
  int calls() const { return calls_; }

 private:
  base::Task<void> run();
  base::Task<void> steps();

  HostServices& host_;
  Phase phase_ = Phase::Request;
  int calls_ = 0;
};

// The host's entry point (a DriverMain): runs one Driver to its end and
// keeps it alive until then.
base::Future<void> start(HostServices& host);

// Checks a decoded input against its declared type; any refusal becomes the
// RuntimeDiagnostic "VALUE_TYPE" "Native typed input".
void checkInput(const base::Value& tree, const base::Value& value, std::u16string_view type);

// The error response {format, status "error", profile, error {code, phase,
// location}} for `error`, mapped as the driver reports failures in `phase`.
base::Value errorResponse(const std::exception_ptr& error, Phase phase);

}  // namespace kestu::driver
