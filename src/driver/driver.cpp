/*
 * Answers a host's request with one line of JSON: the request is validated, its sources compiled,
 * its inputs checked, the program run and its outputs encoded. `start` keeps the driver alive
 * while `run` awaits `steps`, which does that work in order and emits the success response last. A
 * failure in `steps` comes back to `run`, which emits an error response instead; a host interrupt
 * passes through without a response. `steps` advances `phase_` as it goes, and `errorResponse`
 * uses it to place runtime failures. Tool calls made by the program go through `ToolAdapter` to
 * `invokeTask`, which numbers them with the driver's `calls_` counter.
 */
#include "driver/driver.h"

#include <cmath>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "base/interrupt.h"
#include "base/json.h"
#include "base/safe_integer.h"
#include "base/text.h"
#include "compiler/compiler.h"
#include "project/project.h"
#include "runtime/values.h"
#include "wire/agent_interface_table.h"
#include "wire/validate_program.h"
#include "wire/wire.h"

namespace kestu::driver {
namespace {

using base::Map;
using base::MapBuilder;
using base::Value;
using wire::NativeToolsDiagnostic;
using wire::refuse;

constexpr std::string_view VERSION_PREFIX = "agent-scope-v1:";

// An absent key gives a default `Value`, so callers need no separate test for presence; the check
// that follows each lookup deals with it.
Value field(const Map& map, std::u16string_view key) {
  const Value* v = map.find(key);
  return v ? *v : Value();
}

bool isText(const Value& v, std::u16string_view expected) {
  return v.isText() && v.asText() == expected;
}

bool isText(const Value& v, std::string_view expected) { return isText(v, base::u16(expected)); }

// "^agent-scope-v1:[a-f0-9]{64}$"
bool adapterVersionOk(const Value& v) {
  if (!v.isText()) return false;
  const std::u16string& t = v.asText();
  // The prefix has 15 characters, so only a text of exactly 79 code units goes on. This also keeps
  // the indexing in both loops within bounds.
  if (t.size() != VERSION_PREFIX.size() + 64) return false;
  for (std::size_t i = 0; i < VERSION_PREFIX.size(); ++i)
    if (t[i] != static_cast<char16_t>(VERSION_PREFIX[i])) return false;
  for (std::size_t i = VERSION_PREFIX.size(); i < t.size(); ++i) {
    char16_t c = t[i];
    // Uppercase hex digits are refused, so one digest has a single accepted spelling.
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  }
  return true;
}

bool safeNonNegative(double d) { return base::isSafeInteger(d) && d >= 0; }
// Lines and columns count from 1, while an offset may be 0 and needs only `safeNonNegative`.
bool safePositive(double d) { return safeNonNegative(d) && d >= 1; }

Value location(const Value& path, std::size_t offset, std::size_t line, std::size_t column) {
  MapBuilder loc;
  loc.set("path", path);
  loc.set("offset", Value(static_cast<double>(offset)));
  loc.set("line", Value(static_cast<double>(line)));
  loc.set("column", Value(static_cast<double>(column)));
  return Value(loc.build());
}

// Both success and error responses are built on these three members, so they share the same head.
Value envelope(std::string_view status) {
  MapBuilder out;
  out.set("format", base::text(wire::NATIVE_TOOLS_FORMAT));
  out.set("status", base::text(status));
  out.set("profile", base::text(wire::NATIVE_TOOLS_PROFILE));
  return Value(out.build());
}

// The bridge reports a failed exchange with an error whose `code` member
// names the sticky bridge error; every other failure is a malformed frame.
[[noreturn]] void refuseExchange(const std::exception_ptr& error) {
  // This must come before the handlers below: their `catch (...)` would swallow an interrupt and
  // turn it into an ordinary refusal.
  base::rethrowIfInterrupt(error);
  try {
    std::rethrow_exception(error);
  } catch (const ExchangeError& e) {
    // A diagnostic thrown inside this handler is not caught by the sibling `catch (...)`, so it
    // leaves the function. An `ExchangeError` without a code falls through to the general refusal
    // at the end.
    if (e.code()) throw NativeToolsDiagnostic(*e.code(), "broker");
  } catch (...) {
  }
  refuse();
}

// The reply frame as wire decodes it; a failure the broker reported ends the
// call with its own code.
runtime::AdapterReply readReply(std::string_view text, int sequence) {
  wire::ToolReply reply = wire::decodeReply(text, sequence, runtime::UNKNOWN);
  switch (reply.kind) {
    case wire::ToolReply::Kind::HostError:
      runtime::fail(reply.errorCode, reply.errorCode);
    case wire::ToolReply::Kind::Envelope:
      return runtime::AdapterEnvelope{std::move(reply.value), std::move(reply.usage)};
    case wire::ToolReply::Kind::Plain:
      break;
  }
  // A plain reply carries a value and no usage, unlike the envelope case.
  return std::move(reply.value);
}

// `args` is taken by value so that the coroutine shares ownership of the list while suspended.
// `host` and `calls` are references and must outlive the task.
base::Task<runtime::AdapterReply> invokeTask(HostServices& host, int& calls, base::ListPtr args,
                                             double stepsUsed, double adapterCallsUsed) {
  // The call is counted before it is checked, so a refused call uses up its number too. With the
  // counter at 0, the first call gets sequence 1 and may proceed; a second gets 2 and is refused
  // before anything reaches the host.
  ++calls;
  const int sequence = calls;
  if (sequence != 1 || !args || args->size() != 1) refuse("NATIVE_BRIDGE_LIMIT");

  MapBuilder progress;
  progress.set("stepsUsed", Value(stepsUsed));
  progress.set("adapterCallsUsed", Value(adapterCallsUsed));
  MapBuilder frame;
  frame.set("format", base::text(wire::NATIVE_TOOLS_IPC));
  frame.set("sequence", Value(static_cast<double>(sequence)));
  frame.set("kind", base::text("tool.call"));
  frame.set("progress", Value(progress.build()));
  frame.set("request", wire::encodeJSON((*args)[0]));
  std::string body = base::toJson(Value(frame.build()));

  base::Future<std::string> exchange;
  try {
    exchange = host.toolExchange(std::move(body));
  } catch (...) {
    // The host may fail here, before there is a future, or later during the await. Both paths end
    // in `refuseExchange`, which never returns, so the await below always has the future the host
    // returned.
    refuseExchange(std::current_exception());
  }
  std::string text;
  try {
    text = co_await exchange;
  } catch (...) {
    refuseExchange(std::current_exception());
  }
  co_return readReply(text, sequence);
}

}  // namespace

std::string_view phaseName(Phase phase) {
  switch (phase) {
    case Phase::Request:
      return "request";
    case Phase::Compile:
      return "compile";
    case Phase::Runtime:
      return "runtime";
  }
  // Reached only if `phase` holds a value outside the enumerators.
  return "request";
}

base::Future<runtime::AdapterReply> ToolAdapter::invoke(
    const base::ListPtr& args, const runtime::AdapterCallContext& context) {
  // The abort signal is ignored on purpose: once started, the exchange is not
  // withdrawn.
  return invokeTask(host_, calls_, args, context.stepsUsed, context.adapterCallsUsed);
}

void checkInput(const Value& tree, const Value& value, std::u16string_view type) {
  try {
    wire::checkType(tree, value, type, runtime::isUnknown);
  } catch (const NativeToolsDiagnostic&) {
    // The wire diagnostic is replaced, so an input of the wrong type is reported as a runtime
    // `VALUE_TYPE` failure and not as a malformed frame.
    runtime::fail("VALUE_TYPE", "Native typed input");
  }
}

// Classifies the exception by rethrowing it, so `error` must not be null; `run` calls this only
// after it has caught something.
Value errorResponse(const std::exception_ptr& error, Phase phase) {
  // These defaults stand for any exception no typed handler below recognizes; its own text is not
  // put into the response.
  std::string code = "NATIVE_HOST_FAILURE";
  std::string where = "host";
  Value loc;
  try {
    std::rethrow_exception(error);
  } catch (const base::HostInterrupt&) {
    throw;
  } catch (const NativeToolsDiagnostic& e) {
    code = e.code();
    where = e.phase();
  } catch (const compiler::CompileDiagnostic& e) {
    code = e.code();
    where = "compile";
    Value path;
    if (auto sp = e.sourcePath()) path = Value(std::u16string(*sp));
    // A compile error without a usable line and column keeps the default `loc`. The path alone may
    // be missing, in which case the location is still given with a default path.
    if (e.line() >= 1 && e.column() >= 1) loc = location(path, e.offset(), e.line(), e.column());
  } catch (const project::ProjectDiagnostic& e) {
    code = e.code();
    where = "compile";
    if (e.hasPlace()) {
      const project::Location& p = *e.place();
      // The numbers travel as doubles, so a place is reported only if each one is a safe integer
      // in its range; otherwise the error goes out without it.
      if (safeNonNegative(static_cast<double>(p.offset)) &&
          safePositive(static_cast<double>(p.line)) && safePositive(static_cast<double>(p.column)))
        loc = location(Value(p.path), p.offset, p.line, p.column);
    }
  } catch (const runtime::RuntimeDiagnostic& e) {
    // The phase comes from the driver's progress, not from the diagnostic. `steps` enters the
    // runtime phase only after the inputs are checked, so a runtime diagnostic raised by an input
    // carries "compile".
    code = e.code();
    where = std::string(phaseName(phase));
  } catch (...) {
  }
  MapBuilder err;
  err.set("code", base::text(code));
  err.set("phase", base::text(where));
  err.set("location", loc);
  MapBuilder out(envelope("error").asMap());
  out.set("error", Value(err.build()));
  return Value(out.build());
}

void Driver::emit(const Value& response) {
  std::string line = base::toJson(response);
  line.push_back('\n');
  // The newline counts toward the limit, and the check precedes the send. An oversized success
  // response thus throws before anything is written, and `run` can still answer with an error; if
  // the error response itself is too long, the exception leaves `run`.
  if (line.size() > wire::TRANSPORT_LIMIT)
    throw NativeToolsDiagnostic("NATIVE_TRANSPORT_LIMIT", "transport");
  host_.emit(std::move(line));
}

Value Driver::adapter(std::u16string version) {
  // The adapter gets the driver's own counter, so the numbering of calls belongs to the driver and
  // not to one adapter object.
  return runtime::adapterProvider(std::move(version), std::make_shared<ToolAdapter>(host_, calls_));
}

base::Future<void> Driver::main() { return run(); }

base::Future<void> start(HostServices& host) {
  auto driver = std::make_shared<Driver>(host);
  base::Future<void> done = driver->main();
  // The empty callback exists for its capture: it holds the driver until the future settles.
  // Without it the driver would die when `start` returns, while the suspended coroutines still use
  // its members. `host` is held by reference and must last as long.
  done.onSettled([driver] {});
  return done;
}

base::Task<void> Driver::run() {
  std::exception_ptr failure;
  try {
    co_await steps();
  } catch (const base::HostInterrupt&) {
    throw;
  } catch (...) {
    // The failure is only stored here and answered after the handler, where `phase_` still names
    // the phase in which `steps` stopped.
    failure = std::current_exception();
  }
  if (failure) emit(errorResponse(failure, phase_));
}

base::Task<void> Driver::steps() {
  // A request the host already refused at intake.
  if (auto error = host_.requestError()) throw NativeToolsDiagnostic(*error, "transport");

  // The envelope: the exact JSON text form, exactly these members in order.
  Value request = wire::parseFrame(host_.requestText());
  const Map& req = wire::requireClosedObject(
      request, {u"format", u"operation", u"entry", u"sources", u"inputs", u"host", u"budget"});

  // The format and the operation.
  if (!isText(field(req, u"format"), wire::NATIVE_TOOLS_FORMAT) ||
      !isText(field(req, u"operation"), u"run"))
    refuse("NATIVE_REQUEST", "request");

  // The host record: an adapter version of the published shape.
  const Map& hostRecord = wire::requireClosedObject(field(req, u"host"), {u"adapterVersion"});
  Value adapterVersion = field(hostRecord, u"adapterVersion");
  if (!adapterVersionOk(adapterVersion)) refuse("NATIVE_REQUEST", "request");

  // The entry path is well-formed text.
  Value entry = Value(wire::requireWellFormedText(field(req, u"entry")));

  // The budget, before compilation, so a bad budget is reported whatever the
  // sources.
  Value budget = wire::selectBudget(field(req, u"budget"));

  // The project compiles against the runner's agent interface table.
  phase_ = Phase::Compile;
  MapBuilder options;
  options.set(u"sources", field(req, u"sources"));
  compiler::ProgramPtr program = co_await project::compileProject(entry, Value(options.build()),
                                                                  wire::validatedAgentInterfaces());

  // The program fits the runner's profile; its input and output types.
  Value types = wire::validateProgram(*program);

  // The inputs are a list...
  Value pairs = field(req, u"inputs");
  // Inputs are examined only after compilation because their names and types are declared by the
  // program. A compile error is therefore reported ahead of a malformed input list.
  if (!pairs.isList()) refuse("NATIVE_REQUEST", "request");

  // ...of [name, tree] pairs naming declared inputs once each, every value of
  // its declared type.
  std::set<std::u16string> seen;
  MapBuilder inputs;
  for (const Value& pair : pairs.asList()) {
    // Polled once per pair, so a long input list can be interrupted between values.
    base::pollInterrupt();
    if (!pair.isList() || pair.asList().size() != 2) refuse("NATIVE_REQUEST", "request");
    const Value& name = pair.asList()[0];
    const Value& tree = pair.asList()[1];
    // For [["a", x], ["a", y]] the second pair is refused here; it does not overwrite the first. A
    // declared input that no pair names is not refused by this loop.
    if (!name.isText() || seen.count(name.asText()) != 0) refuse("NATIVE_REQUEST", "request");
    const compiler::Input* declared = program->findInput(name.asText());
    if (declared == nullptr) refuse("NATIVE_REQUEST", "request");
    Value value = wire::decode(tree, runtime::UNKNOWN);
    seen.insert(name.asText());
    // Takes both the encoded tree and the decoded value, so decoding has to come first.
    checkInput(tree, value, declared->type);
    inputs.set(name.asText(), value);
  }

  // The run, with the one tool adapter and the request's budget.
  phase_ = Phase::Runtime;
  MapBuilder adapters;
  adapters.set("tools.call", adapter(adapterVersion.asText()));
  MapBuilder runOptions;
  runOptions.set("adapters", Value(adapters.build()));
  runOptions.set("capabilities", base::list({base::text("tool.call")}));
  runOptions.set("budget", budget);
  Value receipt =
      co_await runtime::executeSized(program, Value(inputs.build()), Value(runOptions.build()));

  // The result ({outputs, metrics}; the receipt is sized, not built) is the
  // runtime's own, issued for this program.
  if (!runtime::isRunReceipt(receipt, program)) refuse("NATIVE_HOST_FAILURE", "host");

  // The metrics: only the five published members, in their fixed order.
  const Map& rec = receipt.asMap();
  Value metricsIn = field(rec, u"metrics");
  MapBuilder metrics;
  // The members are copied by name, so anything else the runtime reports stays out of the
  // response. A missing one becomes a default `Value` and is left for `validateMetrics` to judge.
  for (std::u16string_view key :
       {u"inputTokens", u"outputTokens", u"reasoningTokens", u"usageComplete", u"runAdapterCalls"})
    metrics.set(std::u16string(key), metricsIn.isMap() ? field(metricsIn.asMap(), key) : Value());
  Value checkedMetrics = wire::validateMetrics(Value(metrics.build()));

  // The outputs, each encoded at its declared type.
  Value outputsIn = field(rec, u"outputs");
  const Map& typeMap = types.asMap();
  base::List outputs;
  // Follows the program's output list, so the order of the pairs does not depend on the map the
  // runtime returned.
  for (const auto& name : program->outputs) {
    Value value = outputsIn.isMap() ? field(outputsIn.asMap(), name) : Value();
    Value type = field(typeMap, name);
    outputs.push_back(
        base::list({Value(name), wire::encode(value, type.asText(), runtime::isUnknown)}));
  }
  MapBuilder response(envelope("ok").asMap());
  response.set("outputs", base::list(std::move(outputs)));
  response.set("metrics", checkedMetrics);
  // Nothing is sent before this point, so a failure in any earlier step leaves the error response
  // as the only line.
  emit(Value(response.build()));
}

}  // namespace kestu::driver
