/*
 * Compiles a project, works out an upper bound on the steps and bytes of a run, and sets a
 * measured run beside it. Inputs and replies come as wire trees and are decoded first; measureRun
 * then executes the program with an adapter that answers from a given reply, so no real tool is
 * involved. The bound is shown either as a JSON document or as text, and both turn places and
 * linked names of the bundle back into those of the author's files. Run and bound share the budget
 * and adapter version, without which their numbers could not be compared.
 */
#include "cost_command.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "base/json.h"
#include "base/loop.h"
#include "base/text.h"
#include "broker/request.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/project_files.h"
#include "project/project.h"
#include "runtime/cost.h"
#include "runtime/diagnostic.h"
#include "runtime/execute.h"
#include "runtime/options.h"
#include "runtime/task_pool.h"
#include "wire/agent_interfaces.h"
#include "wire/wire.h"

namespace kestu::tools {

using base::Value;

compiler::ProgramPtr compileProjectDir(const std::filesystem::path& dir, const std::string& entry) {
  LoadedProject loaded = loadProject(dir, entry);
  CheckResult checked = checkProject(loaded.files, loaded.entry, loaded.unimported);
  // A diagnostic becomes an exception whose message is the formatted text, so callers that get a
  // program know the check raised none.
  if (checked.diagnostic)
    throw std::runtime_error(formatDiagnostic(*checked.diagnostic, loaded.files, false));
  return checked.program;
}

// Throws std::invalid_argument on a wrong shape; what wire::decode throws on a bad tree passes
// through as well.
Value inputsFromTrees(const Value& pairs) {
  base::MapBuilder inputs;
  if (!pairs.isList()) throw std::invalid_argument("inputs must be a list of [name, tree] pairs");
  for (const Value& pair : pairs.asList()) {
    // The size is tested before the first element is touched, so an empty pair is refused and not
    // read.
    if (!pair.isList() || pair.asList().size() != 2 || !pair.asList()[0].isText())
      throw std::invalid_argument("an input pair must be [name, tree]");
    inputs.set(pair.asList()[0].asText(), wire::decode(pair.asList()[1], runtime::UNKNOWN));
  }
  return Value(inputs.build());
}

// Anything that is not a well-formed tool.result frame gives nullopt, including whatever parsing
// or decoding throws. measureRun takes nullopt as a tool that failed, so an unreadable reply and a
// missing one lead to the same run.
std::optional<runtime::AdapterReply> replyFromFrame(std::string_view body) {
  try {
    Value reply = wire::parseFrame(body);
    if (!reply.isMap()) return std::nullopt;
    const base::Map& r = reply.asMap();
    // Gives an empty text for a member that is missing or not a text, so the comparisons below
    // simply fail.
    auto text = [&](std::u16string_view key) -> std::u16string {
      const Value* v = r.find(key);
      return v && v->isText() ? v->asText() : std::u16string();
    };
    if (text(u"kind") != u"tool.result") return std::nullopt;
    const Value* tree = r.find(u"value");
    if (!tree) return std::nullopt;
    Value value = wire::decode(*tree, runtime::UNKNOWN);
    // An envelope carries its usage along, null when the frame has none; a plain value travels
    // alone. The difference matters later, as measuredBesideBound takes only a plain value as the
    // example for the bound.
    if (text(u"returnForm") == u"reported-envelope") {
      const Value* usage = r.find(u"usage");
      return runtime::AdapterEnvelope{value, usage ? *usage : Value()};
    }
    if (text(u"returnForm") != u"plain-value") return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

// Goes through the wire tree so that a reply given as JSON is decoded by the same path as one read
// from a frame.
Value replyValue(const Value& record) { return wire::decode(jsonTree(record), runtime::UNKNOWN); }

runtime::Budget runnerBudget(const Value& requestBudget) {
  // Null means the request named no budget, and the default selection applies.
  Value selected =
      requestBudget.isNull() ? wire::selectBudget() : wire::selectBudget(requestBudget);
  return runtime::budgetCopy(selected);
}

namespace {

// Stands in for the tool: it ignores the call's argument and answers at once with the reply it was
// built with, or fails the call when there is none. It also notes how many steps had been used
// when the call came.
class AnsweringAdapter : public runtime::AdapterFunction {
 public:
  explicit AnsweringAdapter(std::optional<runtime::AdapterReply> reply)
      : reply_(std::move(reply)) {}
  base::Future<runtime::AdapterReply> invoke(const base::ListPtr&,
                                             const runtime::AdapterCallContext& context) override {
    stepsAtCall = static_cast<std::int64_t>(context.stepsUsed);
    if (!reply_)
      return base::Future<runtime::AdapterReply>::rejectedWith(std::make_exception_ptr(
          runtime::RuntimeDiagnostic("NATIVE_TOOL_FAILURE", "tool failed")));
    return base::Future<runtime::AdapterReply>::resolved(*reply_);
  }
  // -1 until a call is made, so a run without a call can be told from one that called at step 0.
  std::int64_t stepsAtCall = -1;

 private:
  std::optional<runtime::AdapterReply> reply_;
};

}  // namespace

// Failures of the run are reported in the result and not thrown: `ok` stays false and `code` says
// why. The steps and the step count at the call are filled in either way.
MeasuredRun measureRun(const compiler::ProgramPtr& program, const Value& inputs,
                       const std::optional<runtime::AdapterReply>& reply,
                       const runtime::Budget& budget) {
  auto adapter = std::make_shared<AnsweringAdapter>(reply);
  base::MapBuilder adapters;
  adapters.set("tools.call",
               runtime::adapterProvider(base::fromUtf8(defaultAdapterVersion()), adapter));
  base::MapBuilder options;
  options.set("adapters", Value(adapters.build()));
  options.set("capabilities", base::list({base::text("tool.call")}));
  options.set("budget", budget.toValue());
  MeasuredRun out;
  // Made outside the try so that the steps used up to a failure can still be read afterwards.
  auto ledger = std::make_shared<runtime::Ledger>(budget);
  try {
    runtime::ensureProgram(program);
    base::MapPtr admitted = runtime::inputCopy(program, inputs);
    runtime::RunSettings settings = runtime::optionsCopy(Value(options.build()));
    auto pool = std::make_shared<runtime::TaskPool>(budget.maxConcurrent, budget.maxQueued);
    auto future = runtime::runPrepared(program, admitted, settings, ledger, pool, nullptr);
    // The run is asynchronous, so the event loop is turned until its future settles. Reading the
    // future before that would be too early.
    base::loop().runUntil([&] { return future.settled(); });
    const Value& receipt = future.get();
    out.ok = true;
    out.receipt = receipt;
    const Value* metrics = receipt.asMap().find(u"metrics");
    out.outputBytes =
        static_cast<std::int64_t>(metrics->asMap().find(u"runOutputBytes")->asNumber());
  } catch (const runtime::RuntimeDiagnostic& d) {
    // Handled apart from other exceptions to keep the diagnostic's own code; the rest share one
    // general code.
    out.code = d.code();
  } catch (const std::exception& e) {
    out.code = "EXECUTION_FAILURE";
  }
  out.steps = ledger->steps();
  out.stepsAtCall = adapter->stepsAtCall;
  return out;
}

namespace {

struct Place {
  std::string path;
  double line = 0, column = 0;
};

Place mapped(const compiler::ProgramPtr& program, const runtime::CostPlace& p) {
  // The place in the bundle is the fallback: when the mapping throws, the report still shows a
  // line and column, under "<bundle>".
  Place out{"<bundle>", static_cast<double>(p.line), static_cast<double>(p.column)};
  try {
    Value m = project::mapProjectLocation(program, p.offset);
    const base::Map& r = m.asMap();
    out.path = base::toUtf8(r.find(u"path")->asText());
    out.line = r.find(u"line")->asNumber();
    out.column = r.find(u"column")->asNumber();
  } catch (...) {
  }
  return out;
}

// The author's name of a linked function name (`__kestu_module_0_f4`).
std::u16string authorName(const compiler::ProgramPtr& program, const std::u16string& name) {
  // Names without the linker's prefix are already the author's. For the others the edit targets
  // are searched for the matching linked name, and the linked name itself is returned when there
  // is none or the lookup throws.
  if (name.rfind(u"__kestu_module_", 0) != 0) return name;
  try {
    for (const Value& t : project::getProjectEditTargets(program).asList()) {
      const Value* linked = t.asMap().find(u"linkedName");
      const Value* target = t.asMap().find(u"target");
      if (linked && target && linked->isText() && target->isText() && linked->asText() == name)
        return target->asText();
    }
  } catch (...) {
  }
  return name;
}

std::string where(const Place& p) {
  std::ostringstream s;
  // Lines and columns are doubles; the stream prints 12 as "12", where std::to_string would give
  // "12.000000".
  s << p.path << ":" << p.line << ":" << p.column;
  return s.str();
}

}  // namespace

// Takes the runtime's own rendering of the bound and rewrites only the parts that speak of the
// bundle; other members are copied as they are. A null `curve` leaves that member out.
Value costDocument(const compiler::ProgramPtr& program, const runtime::CostBound& bound,
                   const std::string& entry, const runtime::CostCurve* curve) {
  Value data = runtime::costBoundValue(bound);
  auto withPlace = [&](const Value& record, const runtime::CostPlace& p) {
    base::MapBuilder m;
    Place at = mapped(program, p);
    // Replaces the bundle's place by the mapped one: {"offset": 310, "line": 42, "column": 3}
    // could become {"file": "main", "line": 7, "column": 3}. The file is added when the line is
    // met, so a record without a line gets none.
    for (const auto& [k, v] : record.asMap()) {
      if (k == u"offset") continue;
      if (k == u"line") {
        m.set("file", base::text(at.path));
        m.set("line", Value(at.line));
      } else if (k == u"column") {
        m.set("column", Value(at.column));
      } else {
        m.set(k, v);
      }
    }
    return Value(m.build());
  };
  base::MapBuilder cost;
  for (const auto& [k, v] : data.asMap()) {
    if (k == u"derives") {
      base::List derives;
      // Pairs entry i of the rendered list with bound.derives[i], so costBoundValue has to keep
      // the derives in the same number and order.
      for (std::size_t i = 0; i < bound.derives.size(); ++i)
        derives.push_back(withPlace(v.asList()[i], bound.derives[i].place));
      cost.set(k, Value(std::move(derives)));
    } else if (k == u"dominantStage" && bound.dominantStage) {
      base::MapBuilder stage;
      // The stage's place is mapped first, then its name. A bound without a dominant stage doesn't
      // come here, and its member is copied unchanged.
      const Value placed = withPlace(v, bound.dominantStage->place);
      for (const auto& [sk, sv] : placed.asMap())
        stage.set(sk, sk == u"name" ? Value(authorName(program, sv.asText())) : sv);
      cost.set(k, Value(stage.build()));
    } else {
      cost.set(k, v);
    }
  }
  if (curve) {
    Value c = runtime::costCurveValue(*curve);
    base::MapBuilder named;
    // The isText test lets a growthDerive that isn't a text through untouched.
    for (const auto& [k, v] : c.asMap())
      named.set(k, k == u"growthDerive" && v.isText() ? Value(authorName(program, v.asText())) : v);
    cost.set("curve", Value(named.build()));
  }
  base::MapBuilder doc;
  doc.set("ok", Value(true));
  doc.set("entry", base::text(entry));
  doc.set("program", Value(program->name));
  doc.set("cost", Value(cost.build()));
  return Value(doc.build());
}

// `curve` may be null. `replyBytesGiven` only affects the wording: without it the size is
// explained as the limit of a reply frame.
void printCostBound(std::ostream& out, const compiler::ProgramPtr& program,
                    const runtime::CostBound& b, const std::string& entry, bool replyBytesGiven,
                    const runtime::CostCurve* curve) {
  out << "cost bound of " << base::toUtf8(program->name) << " (" << entry << "), ";
  out << "tool reply ";
  if (b.replyShaped)
    out << "of the example's shape (lists and texts at most " << b.replyScale
        << " times as long), ";
  out << "at most " << b.replyBytes << " bytes of canonical JSON"
      << (replyBytesGiven ? "" : " (what a reply frame carries)") << "\n";
  // Starts at 6, the length of the heading "derive", and grows to the longest name so that the
  // columns line up.
  std::size_t width = 6;
  for (const auto& d : b.derives) width = std::max(width, d.name.size());
  // setw holds for the next item only and is given again for each column, while left and right
  // stay in force until changed. The name is set left and the numbers right.
  out << "  " << std::left << std::setw(static_cast<int>(width)) << "derive" << std::right
      << std::setw(10) << "steps" << std::setw(12) << "bytes"
      << "\n";
  for (const auto& d : b.derives) {
    out << "  " << std::left << std::setw(static_cast<int>(width)) << base::toUtf8(d.name)
        << std::right;
    // A derive that isn't reached gets dashes in place of numbers, so it can't be mistaken for one
    // that costs 0 steps.
    if (!d.reached) {
      out << std::setw(10) << "-" << std::setw(12) << "-"
          << "  not reached\n";
      continue;
    }
    out << std::setw(10) << d.steps << std::setw(12) << d.valueBytes;
    std::string notes;
    if (d.exact) notes += "exact";
    // The comma is added only after an earlier note: both flags give "exact, after the call", one
    // alone gives no separator.
    if (d.afterCall) notes += std::string(notes.empty() ? "" : ", ") + "after the call";
    if (!notes.empty()) out << "  " << notes;
    out << "\n";
  }
  out << "total: at most " << b.total.steps << " steps and " << b.total.outputBytes
      << " output bytes\n";
  if (b.callPossible) out << "after the tool call: at most " << b.afterCall.steps << " steps\n";
  if (curve && b.stepsDependOnReply) {
    out << "by the reply's size:";
    for (const runtime::CostCurvePoint& p : curve->points)
      out << " " << p.replyBytes << " bytes: " << p.total.steps << " steps;";
    out << " " << curve->growth;
    if (!curve->growthDerive.empty())
      out << ", most in " << base::toUtf8(authorName(program, curve->growthDerive));
    out << "\n";
  } else
    out << "the run makes no tool call\n";
  // The stronger case comes first. Steps that depend on the reply settle it; otherwise the reply
  // may still bear on the output bytes alone.
  if (b.stepsDependOnReply)
    out << "the bound depends on the tool reply\n";
  else if (b.dependsOnReply)
    out << "the steps do not depend on the tool reply; its size bounds the output bytes\n";
  else
    out << "the bound does not depend on the tool reply\n";
  if (b.dominantDerive) {
    // dominantDerive is an index into `derives`, whereas dominantStage holds the stage itself.
    const auto& d = b.derives[*b.dominantDerive];
    out << "dominant derive: " << base::toUtf8(d.name) << " (" << where(mapped(program, d.place))
        << "), " << d.steps << " steps\n";
  }
  if (b.dominantStage) {
    const auto& s = *b.dominantStage;
    out << "dominant stage: " << s.kind;
    if (!s.name.empty()) out << " " << base::toUtf8(authorName(program, s.name));
    out << " in " << base::toUtf8(s.derive) << " (" << where(mapped(program, s.place)) << "), "
        << s.steps << " steps\n";
  }
  if (b.surelyFails) out << "the run fails before its end whatever the reply\n";
  out << "budget " << b.budget.maxSteps << " steps, " << b.budget.maxOutputBytes
      << " output bytes: " << (b.canExceedBudget ? "can be exceeded" : "cannot be exceeded")
      << "\n";
}

// Uses the adapter version that measureRun registers its adapter under, so the bound is worked out
// for the same set-up as the run.
runtime::CostOptions runnerCostOptions(const runtime::Budget& budget) {
  runtime::CostOptions options;
  options.budget = budget;
  options.adapterVersion = base::fromUtf8(defaultAdapterVersion());
  options.maxReportedTokens = 0;
  return options;
}

// Runs the request once and bounds it with the same inputs and budget, giving one line to read
// them side by side. The request must have both budget and inputs, since neither lookup is
// checked. Text that isn't JSON makes parseJson throw.
std::string measuredBesideBound(const compiler::ProgramPtr& program, const std::string& request,
                                const std::string& replyBody) {
  Value req = base::parseJson(request);
  const base::Map& r = req.asMap();
  runtime::Budget budget = runnerBudget(*r.find(u"budget"));
  base::List pairs;
  for (const Value& pair : r.find(u"inputs")->asList()) pairs.push_back(pair);
  const Value inputs = inputsFromTrees(base::list(std::move(pairs)));
  std::optional<runtime::AdapterReply> reply;
  // An empty body means that no reply came, and one that can't be read ends up the same way; both
  // make the tool call fail in the measured run.
  if (!replyBody.empty()) reply = replyFromFrame(replyBody);
  MeasuredRun run = measureRun(program, inputs, reply, budget);
  runtime::CostOptions options = runnerCostOptions(budget);
  // Null for a missing reply and also for an envelope. Only a plain value becomes the example that
  // shapes the bound, hence the three wordings below: a reply of this shape, nothing added for an
  // envelope, and "without a reply".
  const Value* value = reply ? std::get_if<Value>(&*reply) : nullptr;
  if (value) options.replyExample = *value;
  runtime::CostBound bound = runtime::costBound(program, inputs, options);
  std::ostringstream s;
  // A failed run still shows its steps, but "no" in place of the receipt bytes, followed by the
  // failure's code.
  s << "-- measured: " << run.steps << " steps, "
    << (run.ok ? std::to_string(run.outputBytes) : std::string("no")) << " receipt bytes"
    << (run.ok ? "" : " (the run failed: " + run.code + ")") << "; bound"
    << (value   ? " for a reply of this shape"
        : reply ? ""
                : " without a reply")
    << ": " << bound.total.steps << " steps, " << bound.total.outputBytes << " receipt bytes";
  return s.str();
}

}  // namespace kestu::tools
