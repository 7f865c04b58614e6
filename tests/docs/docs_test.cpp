// Keeps every program in the documentation real. Each ```kestu block of
// docs/language.md and docs/errors.md, with the expectation written in the
// HTML comment after it (the forms are described at the top of
// docs/language.md), is compiled with the project compiler and then run: a
// program the runner's profile accepts goes through the real kestu-runner via
// the broker library, answered with the example's recorded tool reply; one the
// profile refuses is evaluated by the runtime library instead, unless that
// refusal is what the example shows. A compile error is also checked against
// the runner's own answer for the same project.
//
// The docs are read at test time from the source tree, so an edited example
// is checked by the next `make test` without a rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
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
#include "compiler/diagnostic.h"
#include "compiler/program.h"
#include "project/diagnostic.h"
#include "project/project.h"
#include "runtime/runtime.h"
#include "wire/agent_interfaces.h"
#include "wire/validate_program.h"
#include "wire/wire.h"

namespace kestu::docs {
namespace {

namespace fs = std::filesystem;
using base::Value;

const fs::path SOURCE_DIR = KESTU_SOURCE_DIR;
const std::string RUNNER = std::string(KESTU_BIN_DIR) + "/kestu-runner";

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trim(std::string s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// One checked example: the files of its project, the expectation and what the
// run is given.
struct Example {
  std::string where;  // "docs/language.md:120", the line of the closing block
  std::vector<tools::ProjectFile> files;
  std::string entry = "main.kestu";
  std::map<std::string, std::string> directives;  // expect, inputs, reply, ...
  std::string get(const std::string& k) const {
    auto it = directives.find(k);
    return it == directives.end() ? std::string() : it->second;
  }
  bool has(const std::string& k) const { return directives.count(k) != 0; }
};

// Reads the ```kestu blocks of a markdown text into examples. A block becomes
// part of a project; the project ends with the block that carries the
// expectation comment. Problems with the layout itself go to `problems`.
std::vector<Example> extractExamples(const std::string& docName, const std::string& text,
                                     std::vector<std::string>& problems) {
  std::vector<std::string> lines;
  {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }
  std::vector<Example> examples;
  Example pending;
  std::string pendingName;
  std::set<std::string> names;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = trim(lines[i]);
    if (startsWith(line, "<!-- file:")) {
      std::string rest = line.substr(10);
      auto close = rest.find("-->");
      pendingName = trim(rest.substr(0, close));
      continue;
    }
    if (!startsWith(line, "```kestu")) continue;
    const std::size_t fenceLine = i + 1;
    std::string source;
    bool closed = false;
    for (++i; i < lines.size(); ++i) {
      if (trim(lines[i]) == "```") {
        closed = true;
        break;
      }
      source += lines[i] + "\n";
    }
    const std::string where = docName + ":" + std::to_string(fenceLine);
    if (!closed) {
      problems.push_back(where + ": the kestu block is not closed");
      break;
    }
    std::string name = pendingName.empty() ? "main.kestu" : pendingName;
    pendingName.clear();
    if (!names.insert(name).second)
      problems.push_back(where + ": a second block named " + name + " in one example");
    pending.files.push_back({name, source});
    // The expectation comment: the first non-blank line after the fence.
    std::size_t j = i + 1;
    while (j < lines.size() && trim(lines[j]).empty()) ++j;
    if (j >= lines.size() || !startsWith(trim(lines[j]), "<!-- expect:")) continue;
    std::string comment;
    for (; j < lines.size(); ++j) {
      comment += lines[j] + "\n";
      if (lines[j].find("-->") != std::string::npos) break;
    }
    i = j;
    comment = comment.substr(comment.find("<!--") + 4);
    comment = comment.substr(0, comment.rfind("-->"));
    std::istringstream body(comment);
    std::string d;
    while (std::getline(body, d)) {
      d = trim(d);
      if (d.empty()) continue;
      auto colon = d.find(':');
      if (colon == std::string::npos) {
        problems.push_back(where + ": expectation line without a key: " + d);
        continue;
      }
      pending.directives[trim(d.substr(0, colon))] = trim(d.substr(colon + 1));
    }
    pending.where = where;
    if (pending.has("entry")) pending.entry = pending.get("entry");
    std::sort(pending.files.begin(), pending.files.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    examples.push_back(std::move(pending));
    pending = Example();
    names.clear();
  }
  if (!pending.files.empty())
    problems.push_back(docName + ": the last kestu block has no expectation comment");
  return examples;
}

// What a compile, profile check or run answered.
struct Outcome {
  bool ok = false;
  Value outputs;     // a map name -> plain JSON value, when ok
  std::string call;  // the tool call's argument as JSON, when one was made
  std::string code, phase, path;
  std::size_t line = 0, column = 0;

  std::string describe() const {
    if (ok) return "outputs " + base::toJson(outputs);
    std::string s = "error " + code + " in " + phase;
    if (line) s += " at " + path + ":" + std::to_string(line) + ":" + std::to_string(column);
    return s;
  }
};

// The expectation, parsed from `expect: ...`.
struct Expectation {
  enum Kind { Compiles, Outputs, Error } kind = Compiles;
  Value outputs;
  std::string code, phase, path;
  std::size_t line = 0, column = 0;
};

std::optional<Expectation> parseExpectation(const Example& ex, std::string& problem) {
  Expectation e;
  std::string text = ex.get("expect");
  if (text == "compiles") return e;
  if (startsWith(text, "outputs ")) {
    e.kind = Expectation::Outputs;
    try {
      e.outputs = base::parseJson(text.substr(8));
    } catch (const std::exception& err) {
      problem = "the expected outputs are not JSON: " + std::string(err.what());
      return std::nullopt;
    }
    if (!e.outputs.isMap()) {
      problem = "the expected outputs must be a JSON object";
      return std::nullopt;
    }
    return e;
  }
  if (startsWith(text, "error ")) {
    e.kind = Expectation::Error;
    std::istringstream words(text.substr(6));
    words >> e.code;
    std::string w;
    while (words >> w) {
      if (w == "in") {
        words >> e.phase;
      } else if (w == "at") {
        std::string place;
        words >> place;
        // [PATH:]LINE:COLUMN
        auto last = place.rfind(':');
        auto mid = last == std::string::npos ? std::string::npos : place.rfind(':', last - 1);
        try {
          e.column = std::stoul(place.substr(last + 1));
          if (mid == std::string::npos) {
            e.line = std::stoul(place.substr(0, last));
            e.path = ex.entry;
          } else {
            e.line = std::stoul(place.substr(mid + 1, last - mid - 1));
            e.path = place.substr(0, mid);
          }
        } catch (const std::exception&) {
          problem = "the location must be [PATH:]LINE:COLUMN, got " + place;
          return std::nullopt;
        }
      } else {
        problem = "unknown word in the error expectation: " + w;
        return std::nullopt;
      }
    }
    if (e.code.empty()) {
      problem = "the error expectation names no code";
      return std::nullopt;
    }
    return e;
  }
  problem =
      "the expectation must be `compiles`, `outputs {...}` or `error CODE ...`, got `" + text + "`";
  return std::nullopt;
}

template <typename T>
T await(const base::Future<T>& future) {
  base::loop().runUntil([&] { return future.settled(); });
  return future.get();
}

Value sourcesOf(const Example& ex) { return tools::sourcesRecord(ex.files); }

// Compiles the example's project as the runner does. Sets `failure` when the
// project does not compile.
compiler::ProgramPtr compile(const Example& ex, Outcome& failure) {
  base::MapBuilder options;
  options.set("sources", sourcesOf(ex));
  options.set("interfaces", wire::AGENT_INTERFACES);
  try {
    return await(project::compileProject(base::text(ex.entry), Value(options.build())));
  } catch (const compiler::CompileDiagnostic& d) {
    failure.code = d.code();
    failure.phase = "compile";
    failure.path = d.sourcePath() ? base::toUtf8(*d.sourcePath()) : "";
    failure.line = d.line();
    failure.column = d.column();
  } catch (const project::ProjectDiagnostic& d) {
    failure.code = d.code();
    failure.phase = "compile";
    if (d.place()) {
      failure.path = base::toUtf8(d.place()->path);
      failure.line = d.place()->line;
      failure.column = d.place()->column;
    }
  }
  return nullptr;
}

// The declared type of every input and derive, as the runner's check builds it.
std::map<std::u16string, std::u16string> declaredTypes(const compiler::Program& program) {
  std::map<std::u16string, std::u16string> types;
  for (const auto& input : program.inputs) types[input.name] = input.type;
  for (const auto& derive : program.derives) types[derive.name] = derive.type;
  return types;
}

Value parseObject(const Example& ex, const std::string& key, std::string& problem) {
  if (!ex.has(key)) return Value(base::MapBuilder().build());
  try {
    Value v = base::parseJson(ex.get(key));
    if (v.isMap()) return v;
  } catch (const std::exception&) {
  }
  problem = key + " must be a JSON object";
  return Value();
}

// Runs the example through the real runner with its inputs, budget and tool
// reply.
Outcome runThroughRunner(const Example& ex, const std::map<std::u16string, std::u16string>& types,
                         std::string& problem) {
  Outcome out;
  tools::RequestSpec request;
  request.entry = ex.entry;
  request.sources = sourcesOf(ex);
  request.adapterVersion = tools::defaultAdapterVersion();
  Value inputs = parseObject(ex, "inputs", problem);
  Value budget = parseObject(ex, "budget", problem);
  if (!problem.empty()) return out;
  for (const auto& [name, value] : inputs.asMap()) {
    auto type = types.find(name);
    request.inputs.emplace_back(base::toUtf8(name),
                                tools::typedTree(value, type == types.end() ? u"" : type->second));
  }
  request.budget = budget;
  Value reply;
  if (ex.has("reply")) {
    try {
      reply = base::parseJson(ex.get("reply"));
    } catch (const std::exception&) {
    }
    if (!reply.isMap()) {
      problem = "reply must be a JSON object (the tool's result record)";
      return out;
    }
  }
  const std::string toolError = ex.get("tool-error");
  tools::BrokerOptions options;
  options.runner = RUNNER;
  options.timeoutMs = 30000;
  tools::BrokerResult result = tools::runRequest(
      options, tools::buildRequest(request), [&](std::string_view body) -> tools::ToolReply {
        Value call = base::parseJson(body);
        double sequence = call.asMap().find(u"sequence")->asNumber();
        out.call = base::toJson(tools::treeJson(*call.asMap().find(u"request")));
        if (!toolError.empty()) return {tools::frame(tools::toolErrorReply(sequence, toolError))};
        if (reply.isMap()) return {tools::frame(tools::plainResultReply(sequence, reply))};
        // No recorded reply: answer as `kestu run` does without one.
        return {tools::frame(tools::toolErrorReply(sequence, "MCP_RESULT"))};
      });
  if (result.response.empty() || result.response.back() != '\n') {
    problem = "the runner gave no response line (exit " + std::to_string(result.exitStatus) +
              ", signal " + std::to_string(result.termSignal) + "): " + result.stderrText;
    return out;
  }
  Value response =
      base::parseJson(std::string_view(result.response).substr(0, result.response.size() - 1));
  const base::Map& r = response.asMap();
  if (r.find(u"status")->asText() == u"ok") {
    out.ok = true;
    base::MapBuilder outputs;
    for (const Value& pair : r.find(u"outputs")->asList())
      outputs.set(pair.asList()[0].asText(), tools::treeJson(pair.asList()[1]));
    out.outputs = Value(outputs.build());
    return out;
  }
  const base::Map& e = r.find(u"error")->asMap();
  out.code = base::toUtf8(e.find(u"code")->asText());
  out.phase = base::toUtf8(e.find(u"phase")->asText());
  if (const Value* loc = e.find(u"location"); loc && loc->isMap()) {
    const base::Map& l = loc->asMap();
    const Value* path = l.find(u"path");
    out.path = path && path->isText() ? base::toUtf8(path->asText()) : "";
    out.line = static_cast<std::size_t>(l.find(u"line")->asNumber());
    out.column = static_cast<std::size_t>(l.find(u"column")->asNumber());
  }
  return out;
}

// Evaluates a program the runner's profile refuses (one without a tool call)
// with the runtime library, under the runner's own budget ceiling unless the
// example gives a budget. Inputs are decoded and outputs encoded exactly as the
// runner does.
Outcome runInProcess(const Example& ex, const compiler::ProgramPtr& program, std::string& problem) {
  Outcome out;
  if (ex.has("reply") || ex.has("tool-error")) {
    problem = "a tool reply is given but the program does not pass the runner's profile";
    return out;
  }
  Value given = parseObject(ex, "inputs", problem);
  Value budget = parseObject(ex, "budget", problem);
  if (!problem.empty()) return out;
  auto types = declaredTypes(*program);
  base::MapBuilder inputs;
  for (const auto& [name, value] : given.asMap()) {
    auto type = types.find(name);
    inputs.set(name, wire::decode(tools::typedTree(value, type == types.end() ? u"" : type->second),
                                  runtime::UNKNOWN));
  }
  base::MapBuilder limits;
  limits.set("maxSteps", Value(100000.0));
  limits.set("maxAdapterCalls", Value(1.0));
  limits.set("maxOutputBytes", Value(131072.0));
  limits.set("deadlineMs", Value(15000.0));
  for (const auto& [key, value] : budget.asMap()) limits.set(key, value);
  base::MapBuilder options;
  options.set("budget", Value(limits.build()));
  try {
    Value receipt = await(runtime::execute(program, Value(inputs.build()), Value(options.build())));
    base::MapBuilder outputs;
    const base::Map& values = receipt.asMap().find(u"outputs")->asMap();
    for (const auto& name : program->outputs)
      outputs.set(
          name, tools::treeJson(wire::encode(*values.find(name), types[name], runtime::isUnknown)));
    out.ok = true;
    out.outputs = Value(outputs.build());
  } catch (const runtime::RuntimeDiagnostic& d) {
    out.code = d.code();
    out.phase = "runtime";
  }
  return out;
}

bool sameLocation(const Expectation& e, const Outcome& o) {
  return e.line == 0 || (e.path == o.path && e.line == o.line && e.column == o.column);
}

std::string expected(const Expectation& e) {
  if (e.kind == Expectation::Compiles) return "compiles";
  if (e.kind == Expectation::Outputs) return "outputs " + base::toJson(e.outputs);
  std::string s = "error " + e.code;
  if (!e.phase.empty()) s += " in " + e.phase;
  if (e.line) s += " at " + e.path + ":" + std::to_string(e.line) + ":" + std::to_string(e.column);
  return s;
}

// Checks one example; returns what went wrong, empty when it holds.
std::string check(const Example& ex) {
  std::string problem;
  std::optional<Expectation> e = parseExpectation(ex, problem);
  if (!e) return problem;
  if (std::none_of(ex.files.begin(), ex.files.end(),
                   [&](const tools::ProjectFile& f) { return f.path == ex.entry; }))
    return "no block is named " + ex.entry + " (the entry)";
  Outcome compiled;
  compiler::ProgramPtr program = compile(ex, compiled);
  if (!program) {
    if (e->kind != Expectation::Error || e->code != compiled.code || !sameLocation(*e, compiled) ||
        (!e->phase.empty() && e->phase != "compile"))
      return "expected " + expected(*e) + ", the compiler answered " + compiled.describe();
    // The runner must place the same diagnostic at the same spot.
    Outcome runner = runThroughRunner(ex, {}, problem);
    if (!problem.empty()) return problem;
    if (runner.ok || runner.code != compiled.code || runner.line != compiled.line ||
        runner.column != compiled.column || runner.path != compiled.path)
      return "the compiler answered " + compiled.describe() + " but the runner " +
             runner.describe();
    return "";
  }
  if (e->kind == Expectation::Compiles) return "";

  std::optional<wire::NativeToolsDiagnostic> refusal;
  try {
    wire::validateProgram(*program, wire::AGENT_INTERFACES);
  } catch (const wire::NativeToolsDiagnostic& d) {
    refusal = d;
  }
  Outcome outcome;
  if (!refusal || (e->kind == Expectation::Error && e->code == refusal->code()))
    outcome = runThroughRunner(ex, declaredTypes(*program), problem);
  else
    outcome = runInProcess(ex, program, problem);
  if (!problem.empty()) return problem;

  if (ex.has("call") && outcome.call.empty()) return "the program made no tool call";
  if (ex.has("call")) {
    Value want = base::parseJson(ex.get("call"));
    if (base::canonicalJson(want) != base::canonicalJson(base::parseJson(outcome.call)))
      return "expected the tool call " + base::toJson(want) + ", the program sent " + outcome.call;
  }
  if (e->kind == Expectation::Outputs) {
    if (!outcome.ok || base::canonicalJson(outcome.outputs) != base::canonicalJson(e->outputs))
      return "expected " + expected(*e) + ", the run answered " + outcome.describe();
    return "";
  }
  if (outcome.ok || outcome.code != e->code || (!e->phase.empty() && e->phase != outcome.phase) ||
      !sameLocation(*e, outcome))
    return "expected " + expected(*e) + ", the run answered " + outcome.describe();
  return "";
}

void checkDoc(const std::string& relative) {
  std::string text = readAll(SOURCE_DIR / relative);
  ASSERT_FALSE(text.empty()) << relative << " is missing or empty";
  std::vector<std::string> problems;
  std::vector<Example> examples = extractExamples(relative, text, problems);
  for (const auto& p : problems) ADD_FAILURE() << p;
  for (const Example& ex : examples) {
    std::string failure = check(ex);
    EXPECT_TRUE(failure.empty()) << ex.where << ": " << failure;
  }
  std::cout << relative << ": " << examples.size() << " examples checked\n";
}

TEST(DocsExamples, LanguageGuide) { checkDoc("docs/language.md"); }

TEST(DocsExamples, ErrorCatalogue) { checkDoc("docs/errors.md"); }

// docs/brokers.md shows a whole exchange for people writing a broker: the
// request, the runner's call frame and the success line. They must stay the
// bytes the runner really reads and writes (its digest included), so the
// request is sent as printed, answered with {"count": 3}, and the frame and the
// line are compared with the page byte for byte.
TEST(DocsExamples, BrokerPageExchangeIsTheRunnersOwn) {
  std::string page = readAll(SOURCE_DIR / "docs/brokers.md");
  auto shown = [&](std::string_view prefix) {
    std::istringstream lines(page);
    std::string line;
    while (std::getline(lines, line))
      if (startsWith(line, "    " + std::string(prefix))) return line.substr(4);
    return std::string();
  };
  const std::string request =
      shown(R"({"format":"kestu-native-project-tools-json-v1","operation":"run")");
  const std::string call =
      shown(R"({"format":"kestu-native-project-tools-ipc-v1","sequence":1,"kind":"tool.call")");
  const std::string line = shown(R"({"format":"kestu-native-project-tools-json-v1","status":"ok")");
  ASSERT_FALSE(request.empty() || call.empty() || line.empty())
      << "docs/brokers.md no longer shows the request, the call frame and the success line";

  std::string seen;
  tools::BrokerOptions options;
  options.runner = RUNNER;
  options.timeoutMs = 30000;
  tools::BrokerResult result =
      tools::runRequest(options, request, [&](std::string_view body) -> tools::ToolReply {
        seen = std::string(body);
        return {tools::frame(tools::plainResultReply(1, base::parseJson(R"({"count":3})")))};
      });
  EXPECT_EQ(seen, call);
  EXPECT_EQ(result.response, line + "\n");
}

// The checker itself must notice a wrong expectation, a wrong location and a
// block left without one; otherwise a broken guide would pass.
TEST(DocsExamples, CheckerRefusesWrongExpectations) {
  const std::string doc =
      "```kestu\nkestusky m { input a: Int = 2 derive b: Int = a * 3 output b }\n```\n"
      "<!-- expect: outputs {\"b\": 7} -->\n"
      "```kestu\nkestusky m {\n  derive b: Int = 1.5\n  output b\n}\n```\n"
      "<!-- expect: error TYPE_MISMATCH at 2:3 -->\n"
      "```kestu\nkestusky m { input a: Int output a }\n```\n"
      "<!-- expect: error MISSING_INPUT -->\n"
      "```kestu\nkestusky m { output a }\n```\n";
  std::vector<std::string> problems;
  std::vector<Example> examples = extractExamples("doc", doc, problems);
  ASSERT_EQ(examples.size(), 3u);
  ASSERT_EQ(problems.size(), 1u);  // the last block has no expectation
  EXPECT_NE(check(examples[0]).find("outputs {\"b\":6}"), std::string::npos) << check(examples[0]);
  EXPECT_NE(check(examples[1]).find("main.kestu:2:19"), std::string::npos) << check(examples[1]);
  EXPECT_EQ(check(examples[2]), "");
}

// docs/errors.md is read by `kestu explain` and the brokers: one level-2
// heading per code, a first paragraph, and a phase line.
TEST(DocsExamples, ErrorCatalogueEntriesHaveTheFixedShape) {
  std::istringstream in(readAll(SOURCE_DIR / "docs/errors.md"));
  std::string line, code;
  std::set<std::string> codes;
  std::vector<std::string> entry;
  auto finish = [&] {
    if (code.empty()) return;
    std::size_t i = 0;
    while (i < entry.size() && trim(entry[i]).empty()) ++i;
    EXPECT_TRUE(i < entry.size() && !startsWith(entry[i], "Phase:") && !startsWith(entry[i], "```"))
        << code << ": the entry must start with its meaning";
    bool phase = false;
    for (const auto& l : entry) phase = phase || startsWith(l, "Phase: ");
    EXPECT_TRUE(phase) << code << ": no `Phase:` line";
  };
  while (std::getline(in, line)) {
    if (startsWith(line, "## ")) {
      finish();
      code = line.substr(3);
      entry.clear();
      EXPECT_TRUE(std::all_of(
          code.begin(), code.end(),
          [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }))
          << "heading is not a code: " << line;
      EXPECT_TRUE(codes.insert(code).second) << "two entries for " << code;
    } else {
      entry.push_back(line);
    }
  }
  finish();
  for (const char* c : {"TYPE_MISMATCH", "PROJECT_IMPORT", "NATIVE_TARGET_BINDING", "STEP_BUDGET",
                        "NATIVE_TIMEOUT", "AGENT_TIMEOUT"})
    EXPECT_TRUE(codes.count(c)) << "no entry for " << c;
}

// The quoted texts of `source` shaped like a code: an upper-case letter, then
// upper-case letters, digits and underscores with at least one underscore,
// neither ending in one nor doubling it.
std::vector<std::string> quotedCodes(const std::string& source) {
  std::vector<std::string> codes;
  for (std::size_t at = source.find('"'); at != std::string::npos;) {
    std::size_t end = at + 1;
    while (end < source.size() &&
           ((source[end] >= 'A' && source[end] <= 'Z') ||
            (source[end] >= '0' && source[end] <= '9') || source[end] == '_'))
      ++end;
    if (end < source.size() && source[end] == '"') {
      std::string word = source.substr(at + 1, end - at - 1);
      if (!word.empty() && word[0] >= 'A' && word[0] <= 'Z' &&
          word.find('_') != std::string::npos && word.back() != '_' &&
          word.find("__") == std::string::npos)
        codes.push_back(word);
      at = source.find('"', end + 1);
    } else {
      at = source.find('"', at + 1);
    }
  }
  return codes;
}

// Every code the sources raise has an entry: any upper-case word with an
// underscore written as a text in src/ or tools/ is taken for a code.
TEST(DocsExamples, ErrorCatalogueHasEveryCodeTheSourcesRaise) {
  // Texts of that shape that are not codes the system answers: an
  // environment variable the command line reads, and the stand-in failure
  // of the cost command's simulated tool.
  const std::set<std::string> notCodes = {"NO_COLOR", "NATIVE_TOOL_FAILURE"};
  std::set<std::string> entries;
  {
    std::istringstream in(readAll(SOURCE_DIR / "docs/errors.md"));
    std::string line;
    while (std::getline(in, line))
      if (startsWith(line, "## ")) entries.insert(line.substr(3));
  }
  std::map<std::string, std::string> missing;  // code -> the first file raising it
  for (const char* dir : {"src", "tools"}) {
    for (const auto& e : fs::recursive_directory_iterator(SOURCE_DIR / dir)) {
      const auto ext = e.path().extension();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      for (const std::string& c : quotedCodes(readAll(e.path())))
        if (!entries.count(c) && !notCodes.count(c))
          missing.emplace(c, fs::relative(e.path(), SOURCE_DIR).string());
    }
  }
  for (const auto& [c, file] : missing)
    ADD_FAILURE() << file << " raises " << c << ", which has no entry in docs/errors.md";
}

}  // namespace
}  // namespace kestu::docs
