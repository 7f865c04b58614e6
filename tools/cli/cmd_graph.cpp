// `kestu graph`: the program's dataflow as a picture (SVG) or as DOT or
// Mermaid text, with the cost bound's figures or those of a run with a
// recorded reply.
#include <iostream>

#include "base/json.h"
#include "base/text.h"
#include "broker/request.h"
#include "cli.h"
#include "cost/cost_command.h"
#include "graph/graph.h"
#include "runtime/cost.h"
#include "runtime/diagnostic.h"

namespace kestu::tools::cli {

using base::Value;

namespace {

// Per-derive figures: the bound for any reply, or (with a reply) the bound
// for replies of its shape beside the measured run.
void addCostFigures(const Args& a, const Project& p, graph::Graph& g) {
  // The checked program is shared by the bound and the measured run, so both figures describe the
  // same compiled code.
  const compiler::ProgramPtr& program = p.checked.program;
  base::List pairs;
  // Each input becomes a two-item list, its name and its value tree, which is the pair form
  // inputsFromTrees takes below.
  for (auto& [name, tree] : inputTrees(a, *program))
    pairs.push_back(base::list({text(name), tree}));
  double deadlineMs = 0;
  // deadlineMs is just handed to budgetRecord and not read again: the figures rest on the budget,
  // not on time.
  runtime::CostOptions options = runnerCostOptions(runnerBudget(budgetRecord(a, deadlineMs)));
  std::string title;
  std::optional<Value> reply;
  if (a.has("--tool-reply")) {
    const std::string file = a.get("--tool-reply");
    Value record;
    // A syntax error in the reply file becomes a usage error that names the file. Errors from
    // readFile itself pass through unchanged.
    try {
      record = base::parseJson(readFile(file, "the tool reply"));
    } catch (const base::JsonSyntaxError& e) {
      throw usageError("the tool reply " + file + " is not JSON: " + e.what());
    }
    if (!record.isMap()) throw usageError("the tool reply " + file + " is not a JSON record");
    reply = replyValue(record);
    // The example narrows the bound to replies of this shape. Without it options stay as built
    // from the budget, and the title below says the bound is for any reply.
    options.replyExample = *reply;
  }
  // Converting the inputs, computing the bound and measuring the run share this block, so a
  // RuntimeDiagnostic from one of them ends as the same CliError, under the runtime's own code.
  try {
    const Value inputs = inputsFromTrees(base::list(std::move(pairs)));
    const runtime::CostBound bound = runtime::costBound(program, inputs, options);
    std::map<std::u16string, graph::Figures> figures;
    // Figures are keyed by derive name, which is how addFigures can match them to the graph's
    // derives.
    for (const runtime::DeriveCost& d : bound.derives)
      figures[d.name] = {d.steps, d.valueBytes, d.exact};
    if (reply) {
      // The measured run gets the same inputs and budget as the bound, so the two can be compared.
      // A run that fails is still reported: the title then carries its code where the receipt
      // bytes would stand.
      MeasuredRun run = measureRun(program, inputs, runtime::AdapterReply(*reply), options.budget);
      title =
          "figures: the bound for replies shaped like " + a.get("--tool-reply") +
          "; its run: " + std::to_string(run.steps) + " steps, " +
          (run.ok ? std::to_string(run.outputBytes) + " receipt bytes" : "failed with " + run.code);
    } else {
      title = "figures: the cost bound for any reply up to " + std::to_string(bound.replyBytes) +
              " bytes (kestu check --cost)";
    }
    addFigures(g, figures, title);
  } catch (const runtime::RuntimeDiagnostic& e) {
    throw CliError(e.code(), "the inputs are refused: " + e.message(), EXIT_FAILED, "", "compile");
  }
}

// The options are checked before compiling, and the whole picture is built as a string before a
// byte is written, so a refused option or input leaves no partial output.
int graphMain(const Args& a) {
  const std::string format = a.has("--format") ? a.get("--format") : "svg";
  if (format != "svg" && format != "dot" && format != "mermaid")
    throw usageError("--format is svg, dot or mermaid, got " + format);
  // A plain graph has no use for inputs or a budget, so giving them without figures is refused
  // rather than silently ignored.
  if (!a.has("--cost") && !a.has("--tool-reply"))
    for (const char* option : {"--input", "--budget"})
      if (a.has(option))
        throw usageError(std::string(option) + " is for the figures of --cost or --tool-reply");
  Project p;
  // compileOrShow yields an exit status when compiling failed, and that status is passed on. Past
  // this line p holds a checked program.
  if (auto failed = compileOrShow(a, p)) return *failed;
  // authorTypeNames looks at the source text as well as the program, so the files are collected by
  // path, converted from UTF-8 to the UTF-16 strings it takes.
  std::map<std::u16string, std::u16string> sources;
  for (const ProjectFile& f : p.loaded.files)
    sources[base::fromUtf8(f.path)] = base::fromUtf8(f.source);
  graph::Graph g =
      graph::dataflowGraph(*p.checked.program, graph::authorTypeNames(p.checked.program, sources));
  if (a.has("--cost") || a.has("--tool-reply")) addCostFigures(a, p, g);
  // The format was limited to three values at the top, so the last branch stands for svg.
  const std::string out = format == "dot"       ? graph::toDot(g)
                          : format == "mermaid" ? graph::toMermaid(g)
                                                : graph::toSvg(g);
  if (a.has("--output"))
    writeFile(a.get("--output"), out);
  else
    std::cout << out;
  return EXIT_OK;
}

}  // namespace

// The flag beside an option tells whether it takes a value, and the two numbers after the options
// are the least and most positional arguments.
Command graphCommand() {
  return {"graph",
          "draw the program's dataflow (SVG, DOT or Mermaid)",
          "graph DIR [--format svg|dot|mermaid] [--cost | --tool-reply FILE] [--output FILE]",
          "  Inputs, derives and outputs as nodes, what each derive reads as edges; the derive\n"
          "  that makes the tool call is marked and those computed from its reply are set apart.\n"
          "  --format F         svg (default: a self-contained picture), dot or mermaid\n"
          "  --cost             each derive's steps and bytes from the cost bound, the costliest\n"
          "                     path highlighted (--input and --budget as for kestu run)\n"
          "  --tool-reply FILE  the same for replies shaped like FILE, with the run's figures\n"
          "  --output FILE      write to FILE instead of standard output\n",
          {{"--format", true},
           {"--cost", false},
           {"--tool-reply", true},
           {"--input", true},
           {"--budget", true},
           {"--output", true},
           {"--entry", true}},
          1,
          1,
          graphMain};
}

}  // namespace kestu::tools::cli
