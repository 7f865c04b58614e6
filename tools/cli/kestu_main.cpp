// The `kestu` command line: run a project folder through `kestu-runner`,
// check it in process, print the request it would send, explain a diagnostic
// code, record and replay runs, start a new project. `kestu help` lists the
// commands; tools/README.md describes them, their JSON and their exit codes.
//
// Commands live in one table (COMMANDS below): a name, its usage and help
// text, the options it takes and the function that runs it.
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/loop.h"
#include "base/text.h"
#include "broker/broker.h"
#include "broker/request.h"
#include "cli_version.h"
#include "compiler/compiler.h"
#include "cost/cost_command.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/explain.h"
#include "diagnostics/project_files.h"
#include "lsp/server.h"
#include "new_project.h"
#include "run_record.h"
#include "runtime/cost.h"
#include "runtime/diagnostic.h"
#include "runtime_failure.h"
#include "tool_command.h"
#include "wire/wire.h"

namespace kestu::tools {
namespace {

using base::Value;

// Exit codes, the same for every command.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;       // the program failed: compile, profile, run, replay
constexpr int EXIT_USAGE = 2;        // the command line, an input, a budget, a file named
constexpr int EXIT_NO_RESPONSE = 3;  // the runner gave no response or a broken one
constexpr int EXIT_EXCEEDABLE = 4;   // kestu check --cost: the budget can be exceeded

// A failure found by the command line itself, before or around the runner:
// shown as `kestu: message` (and a help line), or as one diagnostic in JSON.
struct CliError : std::runtime_error {
  CliError(std::string code, std::string message, int exit, std::string help = "",
           std::string phase = "cli")
      : std::runtime_error(message),
        code(std::move(code)),
        exit(exit),
        help(std::move(help)),
        phase(std::move(phase)) {}
  std::string code;
  int exit;
  std::string help;
  std::string phase;
  std::string file;  // where the failure is in the project, when known
  std::size_t line = 0, column = 0;
};

CliError usageError(const std::string& message, const std::string& help = "") {
  return CliError("KESTU_USAGE", message, EXIT_USAGE, help);
}

bool colourOn(int fd) {
  const char* no = std::getenv("NO_COLOR");
  if (no && *no) return false;
  const char* term = std::getenv("TERM");
  if (term && std::string_view(term) == "dumb") return false;
  return isatty(fd) == 1;
}

// ---------------------------------------------------------------------------
// Arguments

struct OptionSpec {
  std::string_view name;  // "--entry"
  bool takesValue;
};

struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;  // in given order
  const char* argv0 = nullptr;
  bool json = false;

  bool has(std::string_view name) const {
    for (const auto& [k, v] : options)
      if (k == name) return true;
    return false;
  }
  std::string get(std::string_view name) const {
    std::string out;
    for (const auto& [k, v] : options)
      if (k == name) out = v;
    return out;
  }
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : options)
      if (k == name) out.push_back(v);
    return out;
  }
};

struct Command {
  std::string_view name;
  std::string_view summary;  // one line for `kestu --help`
  std::string_view usage;    // after "kestu "
  std::string_view details;  // the options, for `kestu help NAME`
  std::vector<OptionSpec> options;
  std::size_t minPositional;
  std::size_t maxPositional;
  std::function<int(const Args&)> run;
};

const std::vector<Command>& commands();

const Command* findCommand(std::string_view name) {
  for (const auto& c : commands())
    if (c.name == name) return &c;
  return nullptr;
}

Args parseArgs(const Command& command, int argc, char** argv, int first) {
  Args a;
  a.command = std::string(command.name);
  a.argv0 = argv[0];
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() > 2 && arg.substr(0, 2) == "--") {
      std::string name = arg, value;
      bool inlineValue = false;
      if (auto eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        inlineValue = true;
      }
      const OptionSpec* option = nullptr;
      for (const auto& o : command.options)
        if (o.name == name) option = &o;
      if (!option) {
        std::vector<std::u16string> names;
        for (const auto& o : command.options) names.push_back(base::fromUtf8(o.name));
        auto near = closestName(base::fromUtf8(name), names);
        throw usageError(
            "unknown option " + name + " for kestu " + a.command,
            near ? "did you mean " + base::toUtf8(*near) + "?" : "see kestu help " + a.command);
      }
      if (option->takesValue && !inlineValue) {
        if (i + 1 >= argc) throw usageError(name + " expects a value");
        value = argv[++i];
      } else if (!option->takesValue && inlineValue) {
        throw usageError(name + " takes no value");
      }
      a.options.emplace_back(name, value);
      if (name == "--json") a.json = true;
    } else {
      a.positional.push_back(arg);
    }
  }
  if (a.positional.size() < command.minPositional)
    throw usageError(
        "kestu " + a.command + " expects " +
            (command.minPositional == 1 ? std::string("an argument")
                                        : std::to_string(command.minPositional) + " arguments") +
            ": kestu " + std::string(command.usage),
        "see kestu help " + a.command);
  if (a.positional.size() > command.maxPositional)
    throw usageError("unexpected argument " + a.positional[command.maxPositional] + " for kestu " +
                     a.command);
  return a;
}

std::string readFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw CliError("KESTU_USAGE", "cannot read " + std::string(what) + " " + path, EXIT_USAGE);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw CliError("KESTU_USAGE", "cannot write " + path, EXIT_USAGE);
}

// ---------------------------------------------------------------------------
// JSON and text output of failures

Value text(std::string_view s) { return Value(base::fromUtf8(s)); }

Value cliDiagnostic(const std::string& code, const std::string& message, const std::string& help,
                    const std::string& phase = "cli", const std::string& file = "",
                    std::size_t line = 0, std::size_t column = 0) {
  Diagnostic d;
  d.code = code;
  d.phase = phase;
  d.message = message;
  d.help = help;
  d.file = file;
  d.line = line;
  d.column = column;
  if (line > 0) d.endLine = line, d.endColumn = column + 1;
  return diagnosticRecord(d);
}

std::string failureJson(const Value& diagnostic) {
  base::MapBuilder out;
  out.set("ok", Value(false));
  out.set("diagnostics", base::list({diagnostic}));
  return base::toJson(Value(out.build()));
}

// ---------------------------------------------------------------------------
// The project and its compiled program

struct Project {
  LoadedProject loaded;
  CheckResult checked;
};

std::string projectDir(const Args& a) { return a.positional.at(0); }

LoadedProject load(const Args& a) {
  try {
    return loadProject(projectDir(a), a.get("--entry"));
  } catch (const ProjectLoadError& e) {
    std::string message = e.what();
    bool usage = message.rfind("no project folder", 0) == 0 || message.rfind("no main", 0) == 0 ||
                 message.rfind("several", 0) == 0 || message.rfind("no entry", 0) == 0 ||
                 message.rfind("the entry", 0) == 0;
    CliError error("KESTU_PROJECT", message, usage ? EXIT_USAGE : EXIT_FAILED);
    error.file = e.file;
    error.line = e.line;
    error.column = e.column;
    throw error;
  }
}

// Shows a compile or project diagnostic: text on stderr, or the JSON failure
// document on stdout.
int showCompileFailure(const Args& a, const Diagnostic& d, const LoadedProject& loaded) {
  if (a.json) {
    std::cout << failureJson(diagnosticRecord(d)) << "\n";
  } else {
    Diagnostic shown = d;
    if (shown.file.empty()) shown.file = loaded.entry;
    std::vector<ProjectFile> all = loaded.files;
    all.insert(all.end(), loaded.unimported.begin(), loaded.unimported.end());
    std::cerr << formatDiagnostic(shown, all, colourOn(2));
  }
  return EXIT_FAILED;
}

// Loads and compiles; on a compile failure shows it and returns its exit code.
std::optional<int> compileOrShow(const Args& a, Project& p) {
  p.loaded = load(a);
  p.checked = checkProject(p.loaded.files, p.loaded.entry, p.loaded.unimported);
  if (p.checked.diagnostic) return showCompileFailure(a, *p.checked.diagnostic, p.loaded);
  return std::nullopt;
}

std::u16string outputType(const compiler::Program& program, std::u16string_view name) {
  if (const compiler::Derive* d = program.findDerive(name)) return d->type;
  if (const compiler::Input* in = program.findInput(name)) return in->type;
  return u"";
}

// ---------------------------------------------------------------------------
// Inputs and budgets, checked before the runner is asked

std::string describeJson(const Value& v) {
  if (v.isText()) return "the Text " + base::toJson(v);
  if (v.isNumber()) {
    double n = v.asNumber();
    bool integral = std::isfinite(n) && std::floor(n) == n;
    return std::string(integral ? "the Int " : "the Float ") + base::toJson(v);
  }
  if (v.isBoolean())
    return std::string("the JSON boolean ") + (v.asBoolean() ? "true" : "false") +
           " (a Truth is written \"yes\", \"no\" or \"unknown\")";
  if (v.isNull()) return "null";
  if (v.isList()) return "a list";
  return "a record";
}

// What is wrong with `v` for `type`, or nothing when it fits (or the type is
// one only the runner can judge).
std::optional<std::string> misfit(const Value& v, std::u16string_view type) {
  if (!type.empty() && type.back() == u'?') {
    if (v.isNull()) return std::nullopt;
    type.remove_suffix(1);
  }
  if (type.size() > 2 && type.substr(type.size() - 2) == u"[]") {
    if (!v.isList()) return describeJson(v);
    std::u16string_view item = type.substr(0, type.size() - 2);
    const auto& list = v.asList();
    for (std::size_t i = 0; i < list.size(); ++i)
      if (auto bad = misfit(list[i], item)) return *bad + " at item " + std::to_string(i + 1);
    return std::nullopt;
  }
  bool ok = true;
  if (type == u"Int")
    ok = v.isNumber() && std::floor(v.asNumber()) == v.asNumber() &&
         std::fabs(v.asNumber()) <= 9007199254740991.0;
  else if (type == u"Float")
    ok = v.isNumber();
  else if (type == u"Text")
    ok = v.isText();
  else if (type == u"Truth")
    ok = v.isNull() ||
         (v.isText() && (v.asText() == u"yes" || v.asText() == u"no" || v.asText() == u"unknown"));
  else if (type == u"Record")
    ok = v.isMap();
  if (ok) return std::nullopt;
  return describeJson(v);
}

// How to write a value of the input's declared type on a shell command line.
std::string inputFormHelp(const std::string& name, std::string type, const std::string& given) {
  if (!type.empty() && type.back() == '?') type.pop_back();
  auto write = [&](const std::string& what, const std::string& form) {
    return "write " + what + ", quoted for the shell: --input " + name + "=" + form;
  };
  if (type.size() > 2 && type.compare(type.size() - 2, 2, "[]") == 0)
    return write("a list as a JSON array", "'[...]'");
  if (type == "Text") return write("a Text as a JSON string", "'\"" + given + "\"'");
  if (type == "Truth")
    return write("a Truth as a JSON string (\"yes\", \"no\" or \"unknown\")",
                 "'\"" + std::string(given == "no" || given == "unknown" ? given : "yes") + "\"'");
  if (type == "Int") return "write the value as JSON, e.g. --input " + name + "=3";
  if (type == "Float") return "write the value as JSON, e.g. --input " + name + "=2.5";
  return write("a Record as a JSON object", "'{...}'");
}

std::vector<std::pair<std::string, Value>> inputTrees(const Args& a,
                                                      const compiler::Program& program) {
  std::vector<std::pair<std::string, Value>> out;
  std::set<std::string> given;
  for (const std::string& pair : a.all("--input")) {
    auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0)
      throw CliError("KESTU_INPUT", "--input expects NAME=JSON, got " + pair, EXIT_USAGE);
    std::string name = pair.substr(0, eq), textValue = pair.substr(eq + 1);
    const compiler::Input* input = program.findInput(base::fromUtf8(name));
    if (!input) {
      std::vector<std::u16string> names;
      for (const auto& in : program.inputs) names.push_back(in.name);
      auto near = closestName(base::fromUtf8(name), names);
      std::string all;
      for (const auto& n : names) all += (all.empty() ? "" : ", ") + base::toUtf8(n);
      throw CliError("KESTU_INPUT", "the program declares no input " + name, EXIT_USAGE,
                     near ? "did you mean " + base::toUtf8(*near) + "?"
                          : "its inputs are " + (all.empty() ? std::string("none") : all));
    }
    std::string type = base::toUtf8(input->type);
    if (!given.insert(name).second)
      throw CliError("KESTU_INPUT", "input " + name + " is given twice", EXIT_USAGE);
    Value json;
    try {
      json = base::parseJson(textValue);
    } catch (const base::JsonSyntaxError& e) {
      throw CliError("KESTU_INPUT",
                     name + " is " + type + ", got " + textValue + ", which is not JSON",
                     EXIT_USAGE, inputFormHelp(name, type, textValue));
    }
    if (auto bad = misfit(json, input->type))
      throw CliError("KESTU_INPUT", name + " is " + type + ", got " + *bad, EXIT_USAGE);
    out.emplace_back(name, typedTree(json, input->type));
  }
  for (const auto& in : program.inputs) {
    if (in.defaultValue || given.count(base::toUtf8(in.name))) continue;
    std::string name = base::toUtf8(in.name);
    throw CliError("KESTU_INPUT",
                   "missing required input " + name + " (" + base::toUtf8(in.type) + ")",
                   EXIT_USAGE, "give it with --input " + name + "=JSON");
  }
  return out;
}

struct BudgetKey {
  std::string_view key;
  double max;
};
constexpr BudgetKey BUDGET_KEYS[] = {{"maxSteps", 100000},
                                     {"maxOutputBytes", 131072},
                                     {"deadlineMs", 15000},
                                     {"maxAdapterCalls", 1}};

Value budgetRecord(const Args& a, double& deadlineMs) {
  base::MapBuilder budget;
  deadlineMs = 15000;
  std::set<std::string> given;
  for (const std::string& pair : a.all("--budget")) {
    auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0)
      throw CliError("KESTU_BUDGET", "--budget expects KEY=N, got " + pair, EXIT_USAGE);
    std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
    const BudgetKey* known = nullptr;
    for (const auto& k : BUDGET_KEYS)
      if (k.key == key) known = &k;
    if (!known) {
      std::vector<std::u16string> names;
      for (const auto& k : BUDGET_KEYS) names.push_back(base::fromUtf8(k.key));
      auto near = closestName(base::fromUtf8(key), names);
      throw CliError("KESTU_BUDGET", "unknown budget key " + key, EXIT_USAGE,
                     (near ? "did you mean " + base::toUtf8(*near) + "? " : std::string()) +
                         "the keys are maxSteps (1 to 100000), maxOutputBytes (1 to 131072), "
                         "deadlineMs (1 to 15000) and maxAdapterCalls (must be 1)");
    }
    if (!given.insert(key).second)
      throw CliError("KESTU_BUDGET", "budget key " + key + " is given twice", EXIT_USAGE);
    char* end = nullptr;
    double n = std::strtod(value.c_str(), &end);
    bool integral = end != value.c_str() && *end == '\0' && std::isfinite(n) && std::floor(n) == n;
    if (known->key == "maxAdapterCalls") {
      if (!integral || n != 1)
        throw CliError("KESTU_BUDGET", "maxAdapterCalls must be 1, got " + value, EXIT_USAGE,
                       "the runner allows exactly one tool call per run");
    } else if (!integral || n < 1 || n > known->max) {
      throw CliError("KESTU_BUDGET",
                     key + " must be a whole number from 1 to " + base::numberText(known->max) +
                         ", got " + value,
                     EXIT_USAGE, "the runner only accepts limits at or below its own");
    }
    if (key == "deadlineMs") deadlineMs = n;
    budget.set(key, Value(n));
  }
  return Value(budget.build());
}

std::string requestFor(const Args& a, const Project& p, double& deadlineMs) {
  RequestSpec request;
  request.entry = p.loaded.entry;
  request.sources = sourcesRecord(p.loaded.files);
  request.inputs = inputTrees(a, *p.checked.program);
  request.adapterVersion = defaultAdapterVersion();
  request.budget = budgetRecord(a, deadlineMs);
  return buildRequest(request);
}

// ---------------------------------------------------------------------------
// The tool call

struct ToolSource {
  std::string replyText;  // --tool-reply contents, read before the runner starts
  bool hasReply = false;
  std::string command;
  double timeoutMs = 15000;
  std::string failure;   // what went wrong answering the call, for the report
  double answerMs = -1;  // how long the answer took, once the call came
  double deadlineMs = 15000;
};

// Answers the one tool call: the recorded reply or the command's output as a
// plain result, or the tool error MCP_RESULT when there is no usable record.
ToolReply answer(ToolSource& tool, std::string_view body) {
  Value call;
  double sequence = 1;
  Value argument;
  try {
    call = base::parseJson(body);
    if (const Value* s = call.asMap().find(u"sequence"); s && s->isNumber())
      sequence = s->asNumber();
    if (const Value* r = call.asMap().find(u"request")) argument = treeJson(*r);
  } catch (const std::exception& e) {
    tool.failure = std::string("unreadable tool call: ") + e.what();
    return {frame(toolErrorReply(sequence, "MCP_ARGUMENT")), false};
  }
  std::optional<std::string> textReply;
  if (tool.hasReply) {
    textReply = tool.replyText;
  } else if (!tool.command.empty()) {
    double started = base::monotonicMs();
    ToolOutcome o = runToolCommand(tool.command, base::toJson(argument) + "\n", tool.timeoutMs);
    tool.answerMs = base::monotonicMs() - started;
    textReply = o.output;
    if (!o.output) tool.failure = o.failure;
  } else {
    tool.failure =
        "the program called its tool, but neither --tool-reply nor --tool-command was given";
  }
  if (textReply) {
    try {
      Value record = base::parseJson(*textReply);
      if (record.isMap()) return {frame(plainResultReply(sequence, record)), false};
      tool.failure = "the tool result is not a JSON record";
    } catch (const base::JsonSyntaxError& e) {
      tool.failure = std::string("the tool result is not JSON: ") + e.what();
    }
  }
  return {frame(toolErrorReply(sequence, "MCP_RESULT")), false};
}

// ---------------------------------------------------------------------------
// Showing a response

bool isFloatType(std::u16string_view type) { return type.substr(0, 5) == u"Float"; }

// The readable form of a value tree: JSON, with truth values bare and Floats
// of a Float type keeping their `.0`; a Text at the top is printed raw.
void readable(std::string& out, const Value& tree, std::u16string_view type, bool top) {
  const base::Map& m = tree.asMap();
  std::u16string_view tag = m.find(u"tag")->asText();
  std::u16string_view itemType = type;
  if (!itemType.empty() && itemType.back() == u'?') itemType.remove_suffix(1);
  if (tag == u"text") {
    if (top)
      base::appendUtf8(out, m.find(u"value")->asText());
    else
      base::appendQuoted(out, m.find(u"value")->asText());
  } else if (tag == u"number") {
    std::string one = renderTree(tree);
    if (isFloatType(itemType) && one.find_first_of(".eE") == std::string::npos &&
        one.find_first_of("0123456789") != std::string::npos)
      one += ".0";
    out += one;
  } else if (tag == u"array") {
    std::u16string_view inner = itemType.size() > 2 && itemType.substr(itemType.size() - 2) == u"[]"
                                    ? itemType.substr(0, itemType.size() - 2)
                                    : std::u16string_view();
    out += "[";
    bool first = true;
    for (const Value& item : m.find(u"items")->asList()) {
      if (!first) out += ", ";
      first = false;
      readable(out, item, inner, false);
    }
    out += "]";
  } else {
    out += renderTree(tree);
  }
}

std::string readableOutput(const Value& tree, std::u16string_view type) {
  std::string out;
  readable(out, tree, type, true);
  return out;
}

int showResponse(const Args& a, const std::string& line, const Project& p,
                 const std::string& request, const ToolSource& tool, const std::string& reply) {
  Value response = base::parseJson(line);
  const base::Map& r = response.asMap();
  const Value* status = r.find(u"status");
  if (status && status->isText() && status->asText() == u"ok") {
    std::string raw = a.get("--raw");
    bool found = false;
    for (const Value& pair : r.find(u"outputs")->asList()) {
      std::u16string name = pair.asList()[0].asText();
      std::u16string type = outputType(*p.checked.program, name);
      std::string shown = readableOutput(pair.asList()[1], type);
      if (a.has("--raw")) {
        if (base::toUtf8(name) == raw) {
          std::cout << shown << "\n";
          found = true;
        }
        continue;
      }
      std::cout << base::toUtf8(name) << " = " << shown << "\n";
    }
    if (a.has("--raw")) {
      if (found) return EXIT_OK;
      std::vector<std::u16string> names;
      for (const Value& pair : r.find(u"outputs")->asList())
        names.push_back(pair.asList()[0].asText());
      auto near = closestName(base::fromUtf8(raw), names);
      throw usageError("the program has no output " + raw,
                       near ? "did you mean " + base::toUtf8(*near) + "?" : "");
    }
    const base::Map& m = r.find(u"metrics")->asMap();
    auto num = [&](std::u16string_view k) {
      const Value* v = m.find(k);
      return v && v->isNumber() ? base::numberText(v->asNumber()) : std::string("-");
    };
    std::cout << "-- tokens in " << num(u"inputTokens") << ", out " << num(u"outputTokens")
              << ", reasoning " << num(u"reasoningTokens") << "; tool calls "
              << num(u"runAdapterCalls") << "\n";
    return EXIT_OK;
  }
  const base::Map& e = r.find(u"error")->asMap();
  RuntimeFailure failure;
  failure.code = base::toUtf8(e.find(u"code")->asText());
  failure.phase = base::toUtf8(e.find(u"phase")->asText());
  if (const Value* loc = e.find(u"location"); loc && loc->isMap()) {
    const base::Map& l = loc->asMap();
    const Value* path = l.find(u"path");
    failure.file = path && path->isText() ? base::toUtf8(path->asText()) : "<bundle>";
    failure.line = static_cast<std::size_t>(l.find(u"line")->asNumber());
    failure.column = static_cast<std::size_t>(l.find(u"column")->asNumber());
  }
  explainFailure(failure, p.checked.program, p.loaded.files, request, tool.failure, reply);
  if (failure.code == "MCP_RESULT" && failure.help.empty() && !tool.failure.empty()) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path recorded = fs::path(projectDir(a)) / "tool-reply.json";
    if (!tool.hasReply && tool.command.empty())
      failure.help = fs::exists(recorded, ec)
                         ? "answer it with the recorded reply: --tool-reply " + recorded.string()
                         : "answer the call with --tool-reply FILE (a JSON record) or "
                           "--tool-command CMD (prints one)";
    else if (!tool.command.empty() && tool.failure.find("did not finish") != std::string::npos)
      failure.help =
          "give the command more time with --tool-timeout MS, and the run with "
          "--budget deadlineMs (at most 15000)";
    else if (!tool.command.empty())
      failure.help =
          "the command gets the call's argument as one JSON line on standard input "
          "and must print one JSON record and exit 0";
    else
      failure.help = "the --tool-reply file must hold one JSON record, e.g. {\"results\": []}";
  }
  if (failure.code == "NATIVE_HOST_FAILURE" && tool.answerMs > tool.deadlineMs) {
    failure.cause = "the tool command took " + base::numberText(std::round(tool.answerMs)) +
                    " ms, longer than the run's deadline of " + base::numberText(tool.deadlineMs) +
                    " ms (deadlineMs), so the run ended with its tool call outstanding";
    failure.help = "raise --budget deadlineMs (at most 15000), or make the tool answer sooner";
  }
  if (failure.code == "NATIVE_TARGET_BINDING" || failure.code == "NATIVE_PROFILE_UNSUPPORTED") {
    ProfileVerdict verdict = checkProfile(*p.checked.program);
    if (!verdict.accepted) {
      failure.cause = "the runner's profile refuses the program: " + verdict.rule;
      failure.help = verdict.help;
    }
  }
  std::cerr << formatRuntimeFailure(failure, p.loaded.files, colourOn(2));
  return EXIT_FAILED;
}

// ---------------------------------------------------------------------------
// Commands

BrokerResult callRunner(const Args& a, const std::string& request, double deadlineMs,
                        const ToolHandler& handler) {
  BrokerOptions bo;
  bo.runner = locateRunner(a.get("--runner"), a.argv0);
  // The host answers within its own 20 s deadline; the margin covers start-up.
  bo.timeoutMs = std::max(30000.0, deadlineMs + 25000.0);
  try {
    return runRequest(bo, request, handler);
  } catch (const BrokerError& e) {
    throw CliError("KESTU_RUNNER", e.what(), EXIT_NO_RESPONSE);
  }
}

// Why a runner result is no response at all; empty when it is one.
std::string brokenResponse(const BrokerResult& result) {
  if (result.timedOut) return "the runner did not answer in time and was ended";
  if (result.exitStatus != 0 || result.response.empty() || result.response.back() != '\n' ||
      result.response.find('\n') + 1 != result.response.size()) {
    std::string why = "the runner ended without a response (";
    why += result.termSignal ? "signal " + std::to_string(result.termSignal)
                             : "status " + std::to_string(result.exitStatus);
    return why + ")";
  }
  try {
    Value v =
        base::parseJson(std::string_view(result.response).substr(0, result.response.size() - 1));
    if (!v.isMap() || !v.asMap().find(u"status")) return "the runner's line is not a response";
  } catch (const std::exception&) {
    return "the runner's line is not JSON";
  }
  return "";
}

// `kestu run` and `kestu request`: compile, build the request, and either
// print it or run it through the runner and show the response.
int compileAndRunRequest(const Args& a) {
  Project p;
  if (auto failed = compileOrShow(a, p)) return *failed;
  double deadlineMs = 15000;
  std::string request = requestFor(a, p, deadlineMs);
  if (a.command == "request") {
    std::cout << request << "\n";
    return EXIT_OK;
  }
  if (a.has("--tool-reply") && a.has("--tool-command"))
    throw usageError("give either --tool-reply or --tool-command, not both");
  ToolSource tool;
  if (a.has("--tool-reply")) {
    tool.replyText = readFile(a.get("--tool-reply"), "the tool reply");
    tool.hasReply = true;
  }
  tool.command = a.get("--tool-command");
  tool.timeoutMs = deadlineMs;
  tool.deadlineMs = deadlineMs;
  if (a.has("--tool-timeout")) {
    std::string v = a.get("--tool-timeout");
    char* end = nullptr;
    double ms = std::strtod(v.c_str(), &end);
    if (end == v.c_str() || *end != '\0' || !(ms >= 1) || !std::isfinite(ms))
      throw usageError("--tool-timeout expects milliseconds (a positive number), got " + v);
    tool.timeoutMs = ms;
  }
  if (a.has("--raw") && a.json) throw usageError("give either --raw or --json, not both");
  std::string replyBody;
  BrokerResult result = callRunner(a, request, deadlineMs, [&](std::string_view body) {
    ToolReply reply = answer(tool, body);
    replyBody = reply.bytes.size() >= 4 ? reply.bytes.substr(4) : "";
    return reply;
  });
  // In text mode the failure report names it as the cause.
  if (!tool.failure.empty() && a.json) std::cerr << "kestu: " << tool.failure << "\n";
  if (a.has("--record")) writeFile(a.get("--record"), recordText(request, result, replyBody));
  std::string broken = brokenResponse(result);
  if (!broken.empty()) {
    if (!result.stderrText.empty() && !a.json) std::cerr << result.stderrText;
    throw CliError("KESTU_RUNNER", broken, EXIT_NO_RESPONSE);
  }
  if (a.json) {
    std::cout << result.response;
    Value response =
        base::parseJson(std::string_view(result.response).substr(0, result.response.size() - 1));
    const Value* status = response.asMap().find(u"status");
    return status && status->isText() && status->asText() == u"ok" ? EXIT_OK : EXIT_FAILED;
  }
  return showResponse(a, result.response.substr(0, result.response.size() - 1), p, request, tool,
                      replyBody);
}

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

// A profile refusal as text: the verdict on stdout, the rule and its help
// line on stderr.
int showProfileRefusal(const ProfileVerdict& verdict) {
  std::cout << "runner profile: refused with " << verdict.code << " (" << verdict.phase << ")\n";
  bool colour = colourOn(2);
  std::cerr << (colour ? "\x1b[1;31m" : "") << verdict.code << (colour ? "\x1b[0m" : "") << " "
            << verdict.rule << "\n";
  if (!verdict.help.empty())
    std::cerr << (colour ? "\x1b[1;36m" : "") << "help:" << (colour ? "\x1b[0m" : "") << " "
              << verdict.help << "\n";
  return EXIT_FAILED;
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

int checkCommand(const Args& a) {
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

int explainCommand(const Args& a) {
  std::string code = a.positional.at(0);
  // Codes are upper case; `kestu explain type_mismatch` means the same.
  for (char& ch : code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (auto entry = explainCode(code)) {
    std::cout << *entry;
    return EXIT_OK;
  }
  std::vector<std::u16string> codes;
  for (const auto& c : explainedCodes()) codes.push_back(base::fromUtf8(c));
  auto near = closestName(base::fromUtf8(code), codes);
  throw usageError("no entry for " + code + " in the error catalogue",
                   near                       ? "did you mean " + base::toUtf8(*near) + "?"
                   : errorCatalogue().empty() ? "this kestu was built without docs/errors.md"
                                              : "");
}

int replayCommand(const Args& a) {
  std::string file = a.positional.at(0);
  Value record;
  try {
    record = base::parseJson(readFile(file, "the record"));
  } catch (const base::JsonSyntaxError& e) {
    throw CliError("KESTU_REPLAY", file + " is not a run record: " + e.what(), EXIT_USAGE);
  }
  auto member = [&](std::u16string_view key) -> std::optional<std::string> {
    const Value* v = record.isMap() ? record.asMap().find(key) : nullptr;
    if (!v || !v->isText()) return std::nullopt;
    return base::toUtf8(v->asText());
  };
  const Value* format = record.isMap() ? record.asMap().find(u"format") : nullptr;
  if (!format || !format->isText() || format->asText() != RECORD_FORMAT || !member(u"request") ||
      !member(u"response"))
    throw CliError("KESTU_REPLAY",
                   file + " is not a run record (" + base::toUtf8(RECORD_FORMAT) + ")", EXIT_USAGE);
  std::string request = *member(u"request");
  std::optional<std::string> call = member(u"call"), reply = member(u"reply");
  std::string callDifference;
  bool unexpectedCall = false;
  BrokerResult result = callRunner(a, request, 15000, [&](std::string_view body) -> ToolReply {
    if (!call) {
      unexpectedCall = true;
      return {"", true};
    }
    if (body != *call) callDifference = firstDifference(*call, body);
    return {reply ? frame(*reply) : std::string(), !reply};
  });
  std::vector<std::string> differences;
  if (unexpectedCall) differences.push_back("the replay made a tool call the record does not have");
  if (call && result.calls.empty()) differences.push_back("the replay made no tool call");
  if (!callDifference.empty()) differences.push_back("the tool call differs at " + callDifference);
  std::string broken = brokenResponse(result);
  std::string recorded = *member(u"response");
  if (!broken.empty()) {
    differences.push_back(broken);
  } else if (result.response != recorded) {
    differences.push_back(
        "the response differs at " +
        firstDifference(std::string_view(recorded).substr(0, recorded.find('\n')),
                        std::string_view(result.response).substr(0, result.response.size() - 1)));
  }
  if (a.json) {
    base::MapBuilder out;
    out.set("ok", Value(differences.empty()));
    base::List list;
    for (const auto& d : differences) list.push_back(text(d));
    out.set("differences", base::list(std::move(list)));
    std::cout << base::toJson(Value(out.build())) << "\n";
  } else if (differences.empty()) {
    std::cout << "replay matches: the tool call and the response are byte for byte the "
                 "recorded ones\n";
  } else {
    for (const auto& d : differences) std::cerr << "kestu: replay diverged: " << d << "\n";
  }
  return differences.empty() ? EXIT_OK : EXIT_FAILED;
}

int newCommand(const Args& a) {
  namespace fs = std::filesystem;
  fs::path dir = a.positional.at(0);
  std::error_code ec;
  if (fs::exists(dir / "main.kestu", ec))
    throw usageError(dir.string() +
                     " already holds a main.kestu; kestu new writes only into a "
                     "new or empty folder");
  fs::create_directories(dir / "lib", ec);
  if (ec) throw usageError("cannot create " + (dir / "lib").string() + ": " + ec.message());
  for (const auto& [path, text] : newProjectFiles()) writeFile((dir / path).string(), text);
  std::cout << "created " << dir.string()
            << ": main.kestu, lib/request.kestu, lib/results.kestu, tool-reply.json\n"
            << "run it: kestu run " << dir.string() << " --tool-reply "
            << (dir / "tool-reply.json").string() << "\n";
  return EXIT_OK;
}

void printOverview(std::ostream& out) {
  out << "kestu: run, check and explain Kestu programs\n\nusage: kestu COMMAND [ARGS]\n\n"
         "commands:\n";
  for (const auto& c : commands()) {
    std::string name(c.name);
    out << "  " << name << std::string(name.size() < 10 ? 10 - name.size() : 1, ' ') << c.summary
        << "\n";
  }
  out << "\n  kestu help COMMAND, kestu COMMAND --help   a command's options\n"
         "  kestu --version                          version, commit and the runner's profile\n\n"
         "exit status: 0 ok; 1 the program failed (compile error, profile refusal, error\n"
         "response, replay difference); 2 usage (command line, inputs, budget, files);\n"
         "3 the runner gave no response or a broken one; 4 kestu check --cost: the budget\n"
         "can be exceeded\n";
}

void printCommandHelp(std::ostream& out, const Command& c) {
  out << "usage: kestu " << c.usage << "\n\n" << c.summary << "\n";
  if (!c.details.empty()) out << "\n" << c.details;
}

int helpCommand(const Args& a) {
  if (a.positional.empty()) {
    printOverview(std::cout);
    return EXIT_OK;
  }
  const Command* c = findCommand(a.positional[0]);
  if (!c) {
    std::vector<std::u16string> names;
    for (const auto& cmd : commands()) names.push_back(base::fromUtf8(cmd.name));
    auto near = closestName(base::fromUtf8(a.positional[0]), names);
    throw usageError("unknown command " + a.positional[0],
                     near ? "did you mean " + base::toUtf8(*near) + "?" : "see kestu --help");
  }
  printCommandHelp(std::cout, *c);
  return EXIT_OK;
}

constexpr const char* RUN_DETAILS =
    "  --entry FILE          the entry file (default main.kestu, else the only .kestu file)\n"
    "  --input NAME=JSON     an input as JSON: --input topic='\"solar\"' --input limit=3\n"
    "  --budget KEY=N        maxSteps (<= 100000), maxOutputBytes (<= 131072),\n"
    "                        deadlineMs (<= 15000), maxAdapterCalls (= 1)\n"
    "  --tool-reply FILE     answer the tool call with this JSON record\n"
    "  --tool-command CMD    answer it with what CMD prints (the call's argument on its stdin)\n"
    "  --tool-timeout MS     time allowed to CMD (default: the run's deadline)\n"
    "  --raw NAME            print only output NAME (Text as it is), for scripts\n"
    "  --json                print the runner's response line (or a JSON failure document)\n"
    "  --record FILE         write the request, call, reply and response to FILE\n"
    "  --runner PATH         the runner binary (default: kestu-runner next to kestu)\n"
    "  Options are written --flag value or --flag=value.\n";

const std::vector<Command>& commands() {
  static const std::vector<OptionSpec> runOptions = {
      {"--entry", true},      {"--input", true},        {"--budget", true},
      {"--tool-reply", true}, {"--tool-command", true}, {"--tool-timeout", true},
      {"--raw", true},        {"--json", false},        {"--record", true},
      {"--runner", true}};
  static const std::vector<Command> table = {
      {"run", "run a project through kestu-runner and print its outputs",
       "run DIR [--entry FILE] [--input NAME=JSON]... [--budget KEY=N]...\n"
       "                 [--tool-reply FILE | --tool-command CMD [--tool-timeout MS]]\n"
       "                 [--raw NAME | --json] [--record FILE] [--runner PATH]",
       RUN_DETAILS, runOptions, 1, 1, compileAndRunRequest},
      {"check",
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
       checkCommand},
      {"request",
       "print the request line kestu run would send",
       "request DIR [--entry FILE] [--input NAME=JSON]... [--budget KEY=N]...",
       "  --entry FILE, --input NAME=JSON, --budget KEY=N   as for kestu run\n",
       {{"--entry", true}, {"--input", true}, {"--budget", true}},
       1,
       1,
       compileAndRunRequest},
      {"explain",
       "print the error catalogue's entry for a diagnostic code",
       "explain CODE",
       "",
       {},
       1,
       1,
       explainCommand},
      {"replay",
       "run a recorded run again and check it gives the same bytes",
       "replay FILE [--json] [--runner PATH]",
       "  FILE is written by kestu run --record. The recorded reply answers the tool call; the\n"
       "  call frame and the response must be byte for byte the recorded ones, else the first\n"
       "  differing member is named and the exit status is 1.\n",
       {{"--json", false}, {"--runner", true}},
       1,
       1,
       replayCommand},
      {"new",
       "write a small working project with a recorded tool reply",
       "new DIR",
       "",
       {},
       1,
       1,
       newCommand},
      {"lsp",
       "speak the language server protocol on standard input and output",
       "lsp",
       "",
       {},
       0,
       0,
       [](const Args&) { return kestu::lsp::serve(std::cin, std::cout); }},
      {"help",
       "show the commands, or one command's options",
       "help [COMMAND]",
       "",
       {},
       0,
       1,
       helpCommand},
  };
  return table;
}

int versionCommand() {
  std::cout << "kestu " << KESTU_VERSION << " (commit " << cliCommit() << ")\n"
            << "runner profile: " << wire::NATIVE_TOOLS_PROFILE << "; " << RUNNER_PROFILE_RULES
            << "\n"
            << RUNNER_CONFINEMENT << "\n";
  return EXIT_OK;
}

// `kestu: message` and `help:` on stderr, or one JSON document on stdout.
int report(const CliError& e, bool json) {
  if (json) {
    std::cout << failureJson(
                     cliDiagnostic(e.code, e.what(), e.help, e.phase, e.file, e.line, e.column))
              << "\n";
  } else {
    std::cerr << "kestu: " << e.what() << "\n";
    if (!e.help.empty()) std::cerr << "help: " << e.help << "\n";
  }
  return e.exit;
}

int dispatch(int argc, char** argv) {
  endToolCommandsOnSignals();
  bool json = false;
  for (int i = 1; i < argc; ++i) json = json || std::string_view(argv[i]) == "--json";
  try {
    if (argc < 2) {
      printOverview(std::cerr);
      return EXIT_USAGE;
    }
    std::string first = argv[1];
    if (first == "--help" || first == "-h") {
      printOverview(std::cout);
      return EXIT_OK;
    }
    if (first == "--version" || first == "version") return versionCommand();
    const Command* c = findCommand(first);
    if (!c) {
      std::vector<std::u16string> names;
      for (const auto& cmd : commands()) names.push_back(base::fromUtf8(cmd.name));
      auto near = closestName(base::fromUtf8(first), names);
      throw usageError(
          (first.rfind("-", 0) == 0 ? "unknown option " : "unknown command ") + first,
          near ? "did you mean kestu " + base::toUtf8(*near) + "?" : "see kestu --help");
    }
    for (int i = 2; i < argc; ++i)
      if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
        printCommandHelp(std::cout, *c);
        return EXIT_OK;
      }
    Args a = parseArgs(*c, argc, argv, 2);
    return c->run(a);
  } catch (const CliError& e) {
    return report(e, json);
  } catch (const std::exception& e) {
    return report(CliError("KESTU_RUNNER", e.what(), EXIT_NO_RESPONSE), json);
  }
}

}  // namespace
}  // namespace kestu::tools

int main(int argc, char** argv) { return kestu::tools::dispatch(argc, argv); }
