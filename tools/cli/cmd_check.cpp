// `kestu check`: compile in process and show the program's interface and the
// runner profile's verdict, its compiled form (--program) or the cost bound
// of a run on given inputs (--cost).
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "base/json.h"
#include "base/text.h"
#include "broker/request.h"
#include "cli.h"
#include "compiler/compiler.h"
#include "cost/cost_command.h"
#include "diagnostics/runtime_text.h"
#include "runtime/cost.h"
#include "runtime/diagnostic.h"

namespace kestu::tools::cli {

using base::Value;

namespace {

// Compiles a project in this process and reports on it without running it. The handler, check, is
// registered by checkCommand: it refuses options that do not fit together, compiles, then takes
// one of three routes: the cost bound, the compiled form, or the interface with the profile
// verdict. The cost route reads its reply options through small parsers that throw a usage error
// on bad text, so the cost functions get values already in range. The compiled Project is passed
// down as an argument, and the exit status comes back as the return value.
Value programRecord(const compiler::Program& program) {
  base::MapBuilder prog;
  prog.set("name", Value(program.name));
  prog.set("featureLevel", Value(static_cast<double>(program.version)));
  base::List inputs;
  for (const auto& in : program.inputs) {
    base::MapBuilder i;
    i.set("name", Value(in.name));
    i.set("type", Value(in.type));
    // The key is left out when the input has no default. That differs from a default that is
    // present but null, which the text form below prints as unknown.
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
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look out of range.
  errno = 0;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // Refuses empty text, trailing characters, overflow and negative numbers; 0 is allowed. The
  // leading sign needs its own test because the parsed number does not show it: -0 and +5 give 0
  // and 5 and would pass the rest. 2000 is read to its terminator and returned, while 2000b stops
  // at the b and is refused.
  if (end == v.c_str() || *end != '\0' || errno != 0 || n < 0 || v[0] == '-' || v[0] == '+')
    throw usageError(
        "--reply-bytes expects a whole number of bytes, got " + v,
        "the largest canonical JSON size of the tool's reply, e.g. --reply-bytes 2000");
  return n;
}

double replyScale(const std::string& v) {
  char* end = nullptr;
  const double k = std::strtod(v.c_str(), &end);
  // Written as !(k >= 1) so that NaN, for which the comparison is false, is refused along with
  // values below 1. Both ends are allowed and so are fractions: 1, 2.5 and 4096 pass, 0.5 and 4097
  // do not.
  if (end == v.c_str() || *end != '\0' || !(k >= 1) || !std::isfinite(k) || k > 4096)
    throw usageError("--scale expects a number from 1 to 4096, got " + v,
                     "how many times longer the reply's lists and texts may be than the "
                     "example's, e.g. --scale 4");
  return k;
}

// The reply of --reply-example FILE as the runner would hold it: the tool's
// JSON record through the value tree a broker sends.
Value replyExample(const std::string& path) {
  const std::string text = readFile(path, "the reply example");
  Value record;
  try {
    record = base::parseJson(text);
  } catch (const base::JsonSyntaxError& e) {
    throw usageError("the reply example " + path + " is not JSON: " + e.what());
  }
  // Valid JSON can also be a list, a number or a text at the top level, so parsing alone does not
  // prove that there is a record to convert.
  if (!record.isMap())
    throw usageError("the reply example " + path + " is not a JSON record",
                     "give a reply like the tool's, e.g. {\"results\": [\"a\", \"b\"]}");
  try {
    return replyValue(record);
  } catch (const std::exception&) {
    throw usageError("the reply example " + path + " is deeper than a reply frame carries");
  }
}

// `kestu check DIR --cost`: the bound on steps and output bytes of a run on
// these inputs, before anything runs. Inputs and budget are read as for
// `kestu run`; exit 4 when the budget can be exceeded.
int costCommand(const Args& a, const Project& p) {
  const compiler::ProgramPtr& program = p.checked.program;
  // The verdict comes first: a program the profile refuses gets no bound, and its inputs and
  // budget options are not read at all.
  ProfileVerdict verdict = checkProfile(*program);
  if (!verdict.accepted) {
    if (!a.json) return showProfileRefusal(verdict);
    std::cout << failureJson(cliDiagnostic(verdict.code, verdict.rule, verdict.help, verdict.phase))
              << "\n";
    return EXIT_FAILED;
  }
  base::List pairs;
  // Each input becomes a two-item list of name and tree, the form handed to inputsFromTrees below.
  for (auto& [name, tree] : inputTrees(a, *program))
    pairs.push_back(base::list({text(name), tree}));
  double deadlineMs = 0;
  // The budget gives the starting options and the reply options then overwrite single fields, so
  // this has to come before them.
  runtime::CostOptions options = runnerCostOptions(runnerBudget(budgetRecord(a, deadlineMs)));
  if (a.has("--reply-bytes")) options.maxReplyBytes = replyBytes(a.get("--reply-bytes"));
  if (a.has("--scale") && !a.has("--reply-example"))
    throw usageError("--scale is for a reply example", "add --reply-example FILE");
  if (a.has("--reply-example")) options.replyExample = replyExample(a.get("--reply-example"));
  if (a.has("--scale")) options.replyScale = replyScale(a.get("--scale"));
  // Both results are declared outside the try block because the output after it needs them.
  runtime::CostBound bound;
  runtime::CostCurve curve;
  try {
    // The conversion sits in the same try block as the two computations, so a refusal by any of
    // the three is reported as refused inputs.
    const Value inputs = inputsFromTrees(base::list(std::move(pairs)));
    bound = runtime::costBound(program, inputs, options);
    curve = runtime::costCurve(program, inputs, options);
  } catch (const runtime::RuntimeDiagnostic& e) {
    // The runner refuses such inputs before the run, in its compile phase.
    CliError error(e.code(), "the inputs are refused: " + runtimeHeadline(e.code(), e.message()),
                   EXIT_FAILED, "", "compile");
    // The error's text carries a headline worked out from the code and message; the message itself
    // is kept here unchanged.
    error.runtimeMessage = e.message();
    throw error;
  }
  if (a.json)
    std::cout << base::toJson(costDocument(program, bound, p.loaded.entry, &curve)) << "\n";
  else
    printCostBound(std::cout, program, bound, p.loaded.entry, a.has("--reply-bytes"), &curve);
  // An exceedable budget is a result, not an error: the bound has already been printed, and the
  // status is the same for JSON and text.
  return bound.canExceedBudget ? EXIT_EXCEEDABLE : EXIT_OK;
}

int check(const Args& a) {
  if (a.has("--cost") && a.has("--program"))
    throw usageError("give either --cost or --program, not both");
  // Without --cost these options would have no effect, so they are refused before the compile
  // instead of being dropped silently. --entry and --json are not in the list because they also
  // apply without it.
  if (!a.has("--cost"))
    for (const char* option :
         {"--input", "--budget", "--reply-bytes", "--reply-example", "--scale"})
      if (a.has(option))
        throw usageError(std::string(option) + " is for kestu check --cost",
                         "add --cost for the cost bound of a run on these inputs");
  Project p;
  // A returned value is the exit status to end with; p.checked.program is dereferenced only after
  // this test has passed.
  if (auto failed = compileOrShow(a, p)) return *failed;
  if (a.has("--cost")) return costCommand(a, p);
  const compiler::Program& program = *p.checked.program;
  // This route returns before the profile is checked, so the status is EXIT_OK even for a program
  // the profile refuses. --json makes no difference here.
  if (a.has("--program")) {
    std::cout << compiler::renderProgram(program) << "\n";
    return EXIT_OK;
  }
  ProfileVerdict verdict = checkProfile(program);
  if (a.json) {
    base::MapBuilder out;
    // Here ok says that the project compiled, not that the runner profile takes it. A refused
    // program gives ok true with profile.accepted false, and the status is then EXIT_FAILED.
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
      // rfind with position 0 tests for a prefix, so longer type names that begin with Truth match
      // too. Such a default held as text is printed bare, without the quotes toJson would add; a
      // null default of any type prints as unknown.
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
  // The flag beside each option tells whether a value follows it: --input takes NAME=JSON, --json
  // stands alone. An option read in check or costCommand needs its entry here and its line in the
  // help text.
  return {
      "check",
      "compile a project in process and show its interface and profile verdict",
      "check DIR [--entry FILE] [--json | --program]\n"
      "                   [--cost [--input NAME=JSON]... [--budget KEY=N]... [--reply-bytes N]\n"
      "                           [--reply-example FILE [--scale K]]]",
      "  --entry FILE       the entry file\n"
      "  --json             one JSON document: the program's interface (or with --cost the\n"
      "                     bound), or its diagnostics\n"
      "  --program          print the compiled program form\n"
      "  --cost             the bound on steps and output bytes of a run on these inputs,\n"
      "                     before anything runs; exit status 4 when the budget can be\n"
      "                     exceeded (tools/README.md)\n"
      "  --input NAME=JSON, --budget KEY=N   with --cost, as for kestu run\n"
      "  --reply-bytes N    with --cost, N: the largest size of the tool's reply, counted as\n"
      "                     the UTF-8 bytes of its canonical JSON text as the runner holds it\n"
      "                     (numbers in their shortest form: 1e20 counts 21 bytes); default\n"
      "                     65368, the most a 65536-byte reply frame can carry\n"
      "  --reply-example FILE  with --cost, a reply like the tool's (a JSON record): the bound\n"
      "                     holds for every reply of its shape, the same members with lists\n"
      "                     of at most K times as many items and texts of at most K times as\n"
      "                     many code units (each, and a list's together), numbers of any\n"
      "                     value\n"
      "  --scale K          with --reply-example, K (default 1)\n",
      {{"--entry", true},
       {"--json", false},
       {"--program", false},
       {"--cost", false},
       {"--input", true},
       {"--budget", true},
       {"--reply-bytes", true},
       {"--reply-example", true},
       {"--scale", true}},
      1,
      1,
      check};
}

}  // namespace kestu::tools::cli
