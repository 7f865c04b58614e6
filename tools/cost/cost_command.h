// The cost bound as `kestu check DIR --cost` shows it (text, or its JSON
// document), and the pieces the cost tests and the tightness report share:
// compiling a project folder, decoding inputs and tool replies as the runner
// does, and one measured run in process (steps, steps at the tool call,
// receipt bytes). The command itself (arguments, inputs, budget, failures)
// is the `check` command of kestu_main.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/value.h"
#include "compiler/program.h"
#include "runtime/budget.h"
#include "runtime/cost.h"
#include "runtime/runtime.h"

namespace kestu::tools {

// Loads and compiles the project in `dir` as `kestu check` does. Raises
// the diagnostic, formatted, or the load failure.
compiler::ProgramPtr compileProjectDir(const std::filesystem::path& dir,
                                       const std::string& entry = "main.kestu");

// The inputs record from request-style pairs [[name, tree], ...], decoded as
// the runner decodes them. Raises on a malformed pair or tree.
base::Value inputsFromTrees(const base::Value& pairs);

// The runtime value the runner's tool adapter makes of a reply frame body:
// the decoded value of a "tool.result", or nothing for a "tool.error" or a
// reply the runner refuses (the run then fails at the call).
std::optional<runtime::AdapterReply> replyFromFrame(std::string_view body);

// The value the runner makes of a tool's JSON result record, through the
// value tree a broker sends it in.
base::Value replyValue(const base::Value& record);

// The runner's budget for a request budget record ({} for the defaults).
runtime::Budget runnerBudget(const base::Value& requestBudget = base::Value());

// Cost options for a run as the runner makes it: this budget, the command
// line's adapter version, and no usage reports (the runner accepts only
// zeros).
runtime::CostOptions runnerCostOptions(const runtime::Budget& budget);

struct MeasuredRun {
  bool ok = false;
  std::string code;               // the failure's code when not ok
  std::int64_t steps = 0;         // steps charged, also when the run failed
  std::int64_t stepsAtCall = -1;  // the ledger's total when the tool call started
  std::int64_t outputBytes = 0;   // the receipt's size (0 for a failed run)
  base::Value receipt;            // null for a failed run
};

// One run in process as the runner makes it (the one "tools.call" adapter,
// the "tool.call" capability, a private cache) with `reply` as the tool's
// answer (nothing: the call fails).
MeasuredRun measureRun(const compiler::ProgramPtr& program, const base::Value& inputs,
                       const std::optional<runtime::AdapterReply>& reply,
                       const runtime::Budget& budget);

// The `--json` document: {"ok":true,"entry","program","cost"}, each place
// given in the author's file (tools/README.md).
base::Value costDocument(const compiler::ProgramPtr& program, const runtime::CostBound& bound,
                         const std::string& entry, const runtime::CostCurve* curve = nullptr);

// The readable form: per derive, the totals, the dominant derive and stage,
// and whether the budget can be exceeded. `replyBytesGiven`: the reply's size
// came from `--reply-bytes` rather than the frame limit; `curve`, when given,
// is shown after the totals.
void printCostBound(std::ostream& out, const compiler::ProgramPtr& program,
                    const runtime::CostBound& bound, const std::string& entry, bool replyBytesGiven,
                    const runtime::CostCurve* curve = nullptr);

// `kestu run --measure`: the steps and receipt bytes of the run the request
// describes, from an evaluation in this process with the request's inputs
// and budget and the reply frame body the runner got (empty: no call), beside
// the bound for a reply of that reply's shape. One line of text.
std::string measuredBesideBound(const compiler::ProgramPtr& program, const std::string& request,
                                const std::string& replyBody);

}  // namespace kestu::tools
