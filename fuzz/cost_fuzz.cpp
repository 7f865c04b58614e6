// The cost bound against the run it bounds: a program and a tool reply from
// the input, the bound for them (with the reply's own size as the hint, and
// without one), then the run in process with that reply. The run's steps,
// its steps after the tool call and its receipt bytes must never exceed the
// bound, nor may a run the bound calls certain to fail succeed.
//
// Input: the program, 0xFF, the reply as JSON text, 0xFF, budget bytes. A
// program part that does not compile as a kestu source picks a program of
// the tests' generator by its bytes instead (tests/runtime/cost_programs.h),
// so mutations reach both hand-made and generated programs. A reply that
// is not JSON makes the call fail; the budget bytes, when present, lower
// maxSteps and maxOutputBytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "broker/request.h"
#include "compiler/compiler.h"
#include "cost/cost_command.h"
#include "cost_programs.h"
#include "fuzz_support.h"
#include "runtime/cost.h"
#include "wire/agent_interfaces.h"
#include "wire/wire.h"

namespace {

using kestu::base::Value;
namespace runtime = kestu::runtime;

constexpr const char* TARGET = "fuzz_cost";

kestu::compiler::ProgramPtr compileSource(std::string_view source) {
  kestu::base::MapBuilder options;
  options.set("interfaces", kestu::wire::AGENT_INTERFACES);
  return kestu::compiler::compileModule(kestu::base::fromUtf8(source), Value(options.build()));
}

std::uint32_t seedOf(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  for (char c : bytes) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
  return h;
}

void check(const kestu::compiler::ProgramPtr& program,
           const std::optional<runtime::AdapterReply>& reply, const runtime::CostOptions& options,
           const std::string& what) {
  runtime::CostBound bound;
  try {
    bound = runtime::costBound(program, kestu::base::parseJson("{}"), options);
  } catch (...) {
    return;  // the program takes inputs: refused before any run, as the runner would
  }
  kestu::tools::MeasuredRun run =
      kestu::tools::measureRun(program, kestu::base::parseJson("{}"), reply, options.budget);
  auto fail = [&](const char* rule) {
    std::fprintf(stderr, "%s: %s\nrun: %s steps %lld (after the call %lld), bytes %lld\n%s\n%s\n",
                 TARGET, rule, run.ok ? "ok" : run.code.c_str(), static_cast<long long>(run.steps),
                 static_cast<long long>(run.stepsAtCall < 0 ? 0 : run.steps - run.stepsAtCall),
                 static_cast<long long>(run.outputBytes),
                 kestu::base::toJson(runtime::costBoundValue(bound)).c_str(), what.c_str());
    std::abort();
  };
  if (run.steps > bound.total.steps) fail("the run took more steps than the bound");
  if (run.outputBytes > bound.total.outputBytes) fail("the receipt is larger than the bound");
  if (run.stepsAtCall >= 0 && run.steps - run.stepsAtCall > bound.afterCall.steps)
    fail("the run took more steps after the call than the bound after it");
  if (bound.surelyFails && run.ok) fail("a run the bound called failing succeeded");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto parts = kestu::fuzz::splitParts(raw);
  const std::string_view programPart = parts[0];
  kestu::compiler::ProgramPtr program;
  std::string source;
  if (kestu::base::isStrictUtf8(programPart)) {
    try {
      program = compileSource(programPart);
      source.assign(programPart);
    } catch (...) {
    }
  }
  if (!program) {
    kestu::runtime::testing::Generator g(seedOf(programPart), true);
    source = g.program(true);
    try {
      program = compileSource(source);
    } catch (...) {
      kestu::fuzz::fault(TARGET, "a generated program does not compile");
    }
  }

  std::optional<runtime::AdapterReply> reply;
  std::optional<Value> value;
  if (parts.size() > 1 && kestu::base::isStrictUtf8(parts[1])) {
    try {
      value = kestu::base::parseJson(parts[1]);
      // As the runner gets it: through a value tree of a reply frame, when
      // the frame fits its limit (else no run ever gets it: the call fails).
      if (value->isMap() &&
          kestu::tools::plainResultReply(1, *value).size() <= kestu::wire::FRAME_LIMIT)
        reply = kestu::wire::decode(kestu::tools::jsonTree(*value), runtime::UNKNOWN);
    } catch (...) {
      reply.reset();
    }
  }

  runtime::CostOptions options;
  options.budget = kestu::tools::runnerBudget();
  if (parts.size() > 2 && parts[2].size() >= 2) {
    const auto b0 = static_cast<std::uint8_t>(parts[2][0]);
    const auto b1 = static_cast<std::uint8_t>(parts[2][1]);
    options.budget.maxSteps = 1 + (options.budget.maxSteps * b0) / 255;
    options.budget.maxOutputBytes = 1 + (options.budget.maxOutputBytes * b1) / 255;
  }
  const std::string what =
      source + "\nreply: " + (value ? kestu::base::toJson(*value) : "(failed)");
  check(program, reply, options, what);
  if (reply && std::holds_alternative<Value>(*reply)) {
    options.maxReplyBytes = runtime::replyBytes(std::get<Value>(*reply));
    check(program, reply, options, what + "\n(reply size as hint)");
  }
  return 0;
}
