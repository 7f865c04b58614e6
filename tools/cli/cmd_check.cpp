// `kestu check`: compile in process and show the program's interface and the
// runner profile's verdict, its compiled form (--program) or the cost bound
// of a run on given inputs (--cost).
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "base/json.h"
#include "base/text.h"
#include "broker/request.h"
#include "cli.h"
#include "compiler/compiler.h"
#include "cost/cost_command.h"
#include "runtime/cost.h"
#include "runtime/diagnostic.h"

namespace kestu::tools::cli {

using base::Value;

namespace {

Value programRecord(const compiler::Program& program) {
  base::MapBuilder prog;
  prog.set("name", Value(program.name));
  prog.set("featureLevel", Value(static_cast<double>(program.version)));
  base::List inputs;
  for (const auto& in : program.inputs) {
    base::MapBuilder i;
    i.set("name", Value(in.name));
    i.set("type", Value(in.type));
    if (in.defaultValue) i.set("default", *in.defaultValue);
    inputs.push_back(Value(i.build()));
  }
  prog.set("inputs", base::list(std::move(inputs)));
  base::List outputs;
  for (const auto& name : program.outputs) {
    base::MapBuilder o;
    o.set("name", Value(name));
    o.set("type", Value(outputType(program, name)));
    outputs.push_back(Value(o.build()));
  }
  prog.set("outputs", base::list(std::move(outputs)));
  return Value(prog.build());
}

std::int64_t replyBytes(const std::string& v) {
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (end == v.c_str() || *end != '\0' || errno != 0 || n < 0 || v[0] == '-' || v[0] == '+')
    throw usageError("--reply-bytes expects a whole number of bytes, got " + v,
                     "the largest JSON size of the tool's reply, e.g. --reply-bytes 2000");
  return n;
}

// `kestu check DIR --cost`: the bound on steps and output bytes of a run on
// these inputs, before anything runs. Inputs and budget are read as for
// `kestu run`; exit 4 when the budget can be exceeded.
int costCommand(const Args& a, const Project& p) {
  const compiler::ProgramPtr& program = p.checked.program;
  ProfileVerdict verdict = checkProfile(*program);
  if (!verdict.accepted) {
    if (!a.json) return showProfileRefusal(verdict);
    std::cout << failureJson(cliDiagnostic(verdict.code, verdict.rule, verdict.help, verdict.phase))
              << "\n";
    return EXIT_FAILED;
  }
  base::List pairs;
  for (auto& [name, tree] : inputTrees(a, *program))
    pairs.push_back(base::list({text(name), tree}));
  double deadlineMs = 0;
  runtime::CostOptions options;
  options.budget = runnerBudget(budgetRecord(a, deadlineMs));
  if (a.has("--reply-bytes")) options.maxReplyBytes = replyBytes(a.get("--reply-bytes"));
  options.adapterVersion = base::fromUtf8(defaultAdapterVersion());
  options.maxReportedTokens = 0;  // the runner accepts only zero usage reports
  runtime::CostBound bound;
  try {
    bound = runtime::costBound(program, inputsFromTrees(base::list(std::move(pairs))), options);
  } catch (const runtime::RuntimeDiagnostic& e) {
    // The runner refuses such inputs before the run, in its compile phase.
    throw CliError(e.code(), "the inputs are refused: " + e.message(), EXIT_FAILED, "", "compile");
  }
  if (a.json)
    std::cout << base::toJson(costDocument(program, bound, p.loaded.entry)) << "\n";
  else
    printCostBound(std::cout, program, bound, p.loaded.entry, a.has("--reply-bytes"));
  return bound.canExceedBudget ? EXIT_EXCEEDABLE : EXIT_OK;
}

int check(const Args& a) {
  if (a.has("--cost") && a.has("--program"))
    throw usageError("give either --cost or --program, not both");
  if (!a.has("--cost"))
    for (const char* option : {"--input", "--budget", "--reply-bytes"})
      if (a.has(option))
        throw usageError(std::string(option) + " is for kestu check --cost",
                         "add --cost for the cost bound of a run on these inputs");
  Project p;
  if (auto failed = compileOrShow(a, p)) return *failed;
  if (a.has("--cost")) return costCommand(a, p);
  const compiler::Program& program = *p.checked.program;
  if (a.has("--program")) {
    std::cout << compiler::renderProgram(program) << "\n";
    return EXIT_OK;
  }
  ProfileVerdict verdict = checkProfile(program);
  if (a.json) {
    base::MapBuilder out;
    out.set("ok", Value(true));
    out.set("entry", text(p.loaded.entry));
    base::List files;
    for (const auto& f : p.checked.files) files.push_back(text(f));
    out.set("files", base::list(std::move(files)));
    out.set("program", programRecord(program));
    base::MapBuilder profile;
    profile.set("accepted", Value(verdict.accepted));
    if (!verdict.accepted) {
      profile.set("code", text(verdict.code));
      profile.set("phase", text(verdict.phase));
      profile.set("rule", text(verdict.rule));
      profile.set("help", text(verdict.help));
    }
    out.set("profile", Value(profile.build()));
    out.set("interface", programInterface(p));
    std::cout << base::toJson(Value(out.build())) << "\n";
    return verdict.accepted ? EXIT_OK : EXIT_FAILED;
  }
  std::cout << "program " << base::toUtf8(program.name) << " (feature level " << program.version
            << ")\n";
  std::cout << "inputs:\n";
  for (const auto& in : program.inputs) {
    std::cout << "  " << base::toUtf8(in.name) << ": " << base::toUtf8(in.type);
    if (in.defaultValue) {
      const Value& v = *in.defaultValue;
      bool truth = in.type.rfind(u"Truth", 0) == 0 && v.isText();
      std::cout << " = "
                << (v.isNull() ? "unknown"
                    : truth    ? base::toUtf8(v.asText())
                               : base::toJson(v));
    }
    std::cout << "\n";
  }
  std::cout << "outputs:\n";
  for (const auto& name : program.outputs)
    std::cout << "  " << base::toUtf8(name) << ": " << base::toUtf8(outputType(program, name))
              << "\n";
  if (verdict.accepted) {
    std::cout << "runner profile: accepted\n";
    return EXIT_OK;
  }
  return showProfileRefusal(verdict);
}

}  // namespace

Command checkCommand() {
  return {
      "check",
      "compile a project in process and show its interface and profile verdict",
      "check DIR [--entry FILE] [--json | --program]\n"
      "                   [--cost [--input NAME=JSON]... [--budget KEY=N]... [--reply-bytes N]]",
      "  --entry FILE       the entry file\n"
      "  --json             one JSON document: the program's interface (or with --cost the\n"
      "                     bound), or its diagnostics\n"
      "  --program          print the compiled program form\n"
      "  --cost             the bound on steps and output bytes of a run on these inputs,\n"
      "                     before anything runs; exit status 4 when the budget can be\n"
      "                     exceeded (tools/README.md)\n"
      "  --input NAME=JSON, --budget KEY=N   with --cost, as for kestu run\n"
      "  --reply-bytes N    with --cost, the largest JSON size of the tool's reply (default:\n"
      "                     the reply frame limit)\n",
      {{"--entry", true},
       {"--json", false},
       {"--program", false},
       {"--cost", false},
       {"--input", true},
       {"--budget", true},
       {"--reply-bytes", true}},
      1,
      1,
      check};
}

}  // namespace kestu::tools::cli
