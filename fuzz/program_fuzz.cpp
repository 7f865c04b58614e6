// Well-typed programs built from the fuzzer's bytes (program_gen.h), with
// inputs of their declared types and a tool reply, run twice: through the
// run driver as the runner runs it, and through the library's execute as an
// embedding application would. The runner's line must be exactly one JSON
// line of the published shape, the two must agree on the outcome (success
// with the same output values, or the same runtime failure), and the run
// must stay within the cost bound computed before it.
//
// At exit the target prints how many inputs compiled and how many ran to
// their end, so a change to the generator shows in what it reaches.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "broker/request.h"
#include "compiler/compiler.h"
#include "cost/cost_command.h"
#include "driver_host.h"
#include "host/memory.h"
#include "program_gen.h"
#include "runtime/cost.h"
#include "runtime/runtime.h"
#include "wire/agent_interfaces.h"
#include "wire/validate_program.h"
#include "wire/wire.h"

namespace {

using kestu::base::Value;
namespace runtime = kestu::runtime;

constexpr const char* TARGET = "fuzz_program";

struct Counts {
  std::size_t inputs = 0, compiled = 0, ranToEnd = 0;
} counts;

void report() {
  if (counts.inputs == 0) return;
  std::fprintf(stderr, "%s: %zu inputs, %zu compiled (%.1f%%), %zu ran to the end (%.1f%%)\n",
               TARGET, counts.inputs, counts.compiled,
               100.0 * static_cast<double>(counts.compiled) / static_cast<double>(counts.inputs),
               counts.ranToEnd,
               100.0 * static_cast<double>(counts.ranToEnd) / static_cast<double>(counts.inputs));
}

[[noreturn]] void disagree(const char* rule, const kestu::fuzz::GeneratedProgram& p,
                           const std::string& line, const std::string& library) {
  std::fprintf(stderr, "%s: %s\n--- program\n%s--- reply\n%s\n--- runner\n%s--- library\n%s\n",
               TARGET, rule, p.source.c_str(), p.reply.c_str(), line.c_str(), library.c_str());
  std::abort();
}

std::string requestOf(const kestu::fuzz::GeneratedProgram& p) {
  kestu::tools::RequestSpec wanted;
  wanted.entry = "main.kestu";
  wanted.sources = kestu::tools::sourcesRecord({{"main.kestu", p.source}});
  for (const auto& in : p.inputs)
    if (!in.json.empty())
      wanted.inputs.push_back({in.name, kestu::tools::typedTree(kestu::base::parseJson(in.json),
                                                                kestu::base::fromUtf8(in.type))});
  wanted.adapterVersion = kestu::tools::defaultAdapterVersion();
  return kestu::tools::buildRequest(wanted);
}

// The reply frame for the call in `body`, with the call's own sequence.
std::string replyFrame(std::string_view body, const std::string& reply) {
  Value call = kestu::base::parseJson(body);
  const Value* sequence = call.isMap() ? call.asMap().find(u"sequence") : nullptr;
  return kestu::tools::plainResultReply(sequence && sequence->isNumber() ? sequence->asNumber() : 1,
                                        kestu::base::parseJson(reply));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestu::host::armStackLimit(kestu::host::TOOLCHAIN_STACK_LIMIT);
  std::atexit(report);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const kestu::fuzz::GeneratedProgram p = kestu::fuzz::ProgramGenerator(raw).generate();
  ++counts.inputs;

  // The runner's way: the whole request through the driver.
  bool interrupted = false;
  const std::string line = kestu::fuzz::runOnce(
      TARGET, requestOf(p), [&](std::string_view call) { return replyFrame(call, p.reply); },
      interrupted);
  kestu::fuzz::checkResponse(TARGET, line);
  const Value response = kestu::base::parseJson(line);
  const bool runnerOk = response.asMap().find(u"status")->asText() == u"ok";
  std::string runnerCode, runnerPhase;
  if (!runnerOk) {
    const auto& error = response.asMap().find(u"error")->asMap();
    runnerCode = kestu::base::toUtf8(error.find(u"code")->asText());
    runnerPhase = kestu::base::toUtf8(error.find(u"phase")->asText());
  }
  if (runnerOk) ++counts.ranToEnd;

  // The library's way: the same source, inputs and reply through execute.
  kestu::compiler::ProgramPtr program;
  try {
    kestu::base::MapBuilder options;
    options.set("interfaces", kestu::wire::AGENT_INTERFACES);
    program =
        kestu::compiler::compileModule(kestu::base::fromUtf8(p.source), Value(options.build()));
  } catch (const std::exception&) {
    if (runnerOk || runnerPhase == "runtime")
      disagree("the library refuses to compile what the runner ran", p, line, "");
    return 0;
  }
  ++counts.compiled;
  if (interrupted || runnerPhase == "compile" || runnerPhase == "broker" || runnerPhase == "host")
    return 0;  // the profile, the bridge or the deadline: nothing the library has

  kestu::base::MapBuilder inputs;
  for (const auto& in : p.inputs)
    if (!in.json.empty())
      inputs.set(in.name,
                 kestu::wire::decode(kestu::tools::typedTree(kestu::base::parseJson(in.json),
                                                             kestu::base::fromUtf8(in.type)),
                                     runtime::UNKNOWN));
  const Value inputValues(inputs.build());
  const runtime::AdapterReply reply = kestu::wire::decode(
      kestu::tools::jsonTree(kestu::base::parseJson(p.reply)), runtime::UNKNOWN);
  const runtime::Budget budget = kestu::tools::runnerBudget();
  const kestu::tools::MeasuredRun run =
      kestu::tools::measureRun(program, inputValues, reply, budget);
  const std::string library = run.ok ? "ok" : run.code;

  if (runnerOk != run.ok && (runnerOk || runnerPhase == "runtime"))
    disagree("the runner and the library disagree on success", p, line, library);
  if (!runnerOk && runnerPhase == "runtime" && runnerCode != run.code)
    disagree("the runner and the library fail with different codes", p, line, library);
  if (runnerOk) {
    // The same outputs: the receipt's values as the runner encodes them.
    const auto& outputs = response.asMap().find(u"outputs")->asList();
    if (outputs.size() != program->outputs.size())
      disagree("the runner answered another number of outputs", p, line, library);
    const Value types = kestu::wire::validateProgram(*program);
    const Value* values = run.receipt.asMap().find(u"outputs");
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const std::u16string& name = program->outputs[i];
      const Value* value = values && values->isMap() ? values->asMap().find(name) : nullptr;
      const Value tree = kestu::wire::encode(
          value ? *value : Value(), types.asMap().find(name)->asText(), runtime::isUnknown);
      if (kestu::base::toJson(tree) != kestu::base::toJson(outputs[i].asList()[1]))
        disagree("the runner and the library answer another output value", p, line, library);
    }
  }

  // The bound, computed before any run, holds for this run.
  runtime::CostOptions costOptions;
  costOptions.budget = budget;
  if (std::holds_alternative<Value>(reply))
    costOptions.maxReplyBytes = runtime::replyBytes(std::get<Value>(reply));
  runtime::CostBound bound;
  try {
    bound = runtime::costBound(program, inputValues, costOptions);
  } catch (const std::exception&) {
    if (run.ok) disagree("the bound refuses inputs the run took", p, line, library);
    return 0;
  }
  if (run.steps > bound.total.steps)
    disagree("the run took more steps than the bound", p, line, library);
  if (run.outputBytes > bound.total.outputBytes)
    disagree("the receipt is larger than the bound", p, line, library);
  if (run.stepsAtCall >= 0 && run.steps - run.stepsAtCall > bound.afterCall.steps)
    disagree("the run took more steps after the call than the bound after it", p, line, library);
  if (bound.surelyFails && run.ok)
    disagree("a run the bound called failing succeeded", p, line, library);
  return 0;
}
