/*
 * Explains a failed run by running its program again in process, with the recorded reply in place
 * of the tool, and narrowing the failure to one derive and one operation. failureFromResponse
 * takes code, phase and location from the runner's error, explainFailure adds what the new runs
 * show, and formatRuntimeFailure or runtimeFailureRecord renders the result. The narrowing works
 * on edited copies of the entry: kestuskyBlock finds the members' offsets, variant blanks or
 * replaces derives, and Evaluation compiles and runs the copy. The RuntimeFailure is filled step
 * by step, so an early return leaves a shorter explanation, not a broken one.
 */
#include "runtime_failure.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "base/json.h"
#include "base/loop.h"
#include "base/text.h"
#include "compiler/compiler.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/explain.h"
#include "diagnostics/runtime_text.h"
#include "project/project.h"
#include "runtime/runtime.h"
#include "wire/agent_interfaces.h"
#include "wire/wire.h"

namespace kestu::tools {
namespace {

using base::Value;
using compiler::SourceToken;
using compiler::TokenKind;

// Answers the program's tool call with the reply the runner was given, so
// that an evaluation here takes the very path the runner's did.
class RecordedAdapter : public runtime::AdapterFunction {
 public:
  explicit RecordedAdapter(std::string replyBody) : reply_(std::move(replyBody)) {}

  // The call's arguments and context are ignored: the recorded body answers whatever the program
  // asks. This keeps variants of the entry comparable, since they all see the same reply.
  base::Future<runtime::AdapterReply> invoke(const base::ListPtr&,
                                             const runtime::AdapterCallContext&) override {
    // What is thrown in here, by the parse, the decoding or the raised tool error, reaches the
    // runtime as a rejected future instead of leaving invoke as an exception.
    try {
      Value reply = base::parseJson(reply_);
      const base::Map& r = reply.asMap();
      const Value* kind = r.find(u"kind");
      if (kind && kind->isText() && kind->asText() == u"tool.error") {
        std::string code = base::toUtf8(r.find(u"error")->asMap().find(u"code")->asText());
        // The code is passed as the message as well; formatRuntimeFailure leaves out a message
        // that equals its code.
        runtime::fail(code, code);
      }
      return base::Future<runtime::AdapterReply>::resolved(
          runtime::AdapterReply(wire::decode(*r.find(u"value"), runtime::UNKNOWN)));
    } catch (...) {
      return base::Future<runtime::AdapterReply>::rejectedWith(std::current_exception());
    }
  }

 private:
  std::string reply_;
};

// The outcome of one evaluation, read in order: without `compiled` the rest holds its defaults;
// with it, `ok` decides whether the figures and outputs or the code and message are filled. A
// figure of -1 means that it was not measured.
struct Attempt {
  bool compiled = false;
  bool ok = false;
  std::string code;
  std::string message;
  double steps = -1;        // metrics.steps of a successful run
  double outputBytes = -1;  // metrics.outputBytes of a successful run
  Value outputs;            // the outputs of a successful run
};

// What stays the same between evaluations of one failure: inputs, budget and reply. run() is const
// and takes the sources as an argument, so the variants differ in their text alone, unless a
// caller overrides the budget.
struct Evaluation {
  Value inputs;  // decoded inputs record
  Value budget;  // the selected budget
  std::string reply;

  // Compiles and runs to the end before it returns, so callers can use the result at once.
  // Failures come back in the Attempt, and a null override stands for the selected budget.
  Attempt run(const std::vector<ProjectFile>& files, const std::string& entry,
              const Value& budgetOverride = Value()) const {
    Attempt a;
    base::MapBuilder options;
    options.set("sources", sourcesRecord(files));
    options.set("interfaces", wire::AGENT_INTERFACES);
    auto compiled = project::compileProject(Value(base::u16(entry)), Value(options.build()));
    // Compilation hands back a future; the event loop has to be driven here until it settles, or
    // get() below would have no result to read.
    base::loop().runUntil([&] { return compiled.settled(); });
    compiler::ProgramPtr program;
    try {
      program = compiled.get();
    } catch (...) {
      // A variant that does not compile says nothing about the runtime failure. It is reported as
      // not compiled, with an empty code, so that callers can tell it from a run that failed.
      return a;
    }
    a.compiled = true;
    base::MapBuilder adapters;
    adapters.set("tools.call", runtime::adapterProvider(defaultAdapterVersionText(),
                                                        std::make_shared<RecordedAdapter>(reply)));
    base::MapBuilder runOptions;
    runOptions.set("adapters", Value(adapters.build()));
    runOptions.set("capabilities", base::list({base::text("tool.call")}));
    runOptions.set("budget", budgetOverride.isNull() ? budget : budgetOverride);
    auto receipt = runtime::execute(program, inputs, Value(runOptions.build()));
    base::loop().runUntil([&] { return receipt.settled(); });
    try {
      Value r = receipt.get();
      a.ok = true;
      if (const Value* o = r.asMap().find(u"outputs")) a.outputs = *o;
      const base::Map& m = r.asMap().find(u"metrics")->asMap();
      if (const Value* s = m.find(u"steps"); s && s->isNumber()) a.steps = s->asNumber();
      if (const Value* b = m.find(u"outputBytes"); b && b->isNumber())
        a.outputBytes = b->asNumber();
    } catch (const runtime::RuntimeDiagnostic& e) {
      a.code = e.code();
      a.message = e.message();
    } catch (const std::exception& e) {
      // An exception without a runtime code gets this general one, so that it can still be
      // compared with the runner's code.
      a.code = "EXECUTION_FAILURE";
      a.message = e.what();
    }
    return a;
  }

  static std::u16string defaultAdapterVersionText() { return base::u16(defaultAdapterVersion()); }
};

// The members of the entry's kestusky block, as token-offset ranges.
struct Member {
  std::u16string keyword;  // use, input, derive, output
  std::u16string name;
  std::size_t start = 0;  // offset of the keyword
  std::size_t end = 0;    // offset where the next member (or the closing brace) starts
};

struct Block {
  std::vector<Member> members;
  std::size_t close = 0;  // offset of the closing brace
};

// Searches tokens instead of raw text, going to the first identifier `kestusky` and then to the
// next opening brace. Gives nullopt when the text has no such block, cannot be split into tokens,
// or ends before the block is closed.
std::optional<Block> kestuskyBlock(const std::u16string& text) {
  std::vector<SourceToken> t;
  try {
    t = compiler::getSourceTokens(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::size_t i = 0;
  while (i < t.size() && !(t[i].kind == TokenKind::Identifier && t[i].value == u"kestusky")) ++i;
  while (i < t.size() && !(t[i].kind == TokenKind::Symbol && t[i].value == u"{")) ++i;
  if (i >= t.size()) return std::nullopt;
  Block b;
  int depth = 0;
  // The opening brace itself is the first token counted, so the block's own level is depth 1. In
  // `{ derive a: Int = len(x) output a }` the parenthesis raises the depth to 2 and back, and the
  // last brace brings it to 0. A member keyword met deeper than 1 is part of an expression and
  // starts no member.
  for (std::size_t k = i; k < t.size(); ++k) {
    const SourceToken& tok = t[k];
    if (tok.kind == TokenKind::Eof) return std::nullopt;
    if (tok.kind == TokenKind::Symbol &&
        (tok.value == u"{" || tok.value == u"(" || tok.value == u"["))
      ++depth;
    if (tok.kind == TokenKind::Symbol &&
        (tok.value == u"}" || tok.value == u")" || tok.value == u"]")) {
      if (--depth == 0) {
        if (!b.members.empty()) b.members.back().end = tok.offset;
        b.close = tok.offset;
        return b;
      }
    }
    if (depth == 1 && tok.kind == TokenKind::Identifier &&
        (tok.value == u"use" || tok.value == u"input" || tok.value == u"derive" ||
         tok.value == u"output")) {
      // A member reaches up to the next keyword, so the blank space between two members belongs to
      // the earlier one and goes when that one is blanked.
      if (!b.members.empty()) b.members.back().end = tok.offset;
      Member m;
      m.keyword = tok.value;
      m.start = tok.offset;
      if (k + 1 < t.size()) m.name = t[k + 1].value;
      b.members.push_back(std::move(m));
    }
  }
  return std::nullopt;
}

// Blanks [start, end) keeping line feeds, so later places do not move.
void blank(std::u16string& text, std::size_t start, std::size_t end) {
  // The text keeps its length as well as its lines, so offsets taken before blanking can still be
  // used after it. An end past the text is cut off at its size.
  for (std::size_t i = start; i < end && i < text.size(); ++i)
    if (text[i] != u'\n') text[i] = u' ';
}

// Whether a value of `type` may be a root output (schema and Result values
// may not).
bool plainType(std::u16string type) {
  // Suffixes are taken off from the right until a bare name is left: `Text?[]` becomes `Text?`,
  // then `Text`, which is accepted. A closing bracket without its opening one is refused.
  while (!type.empty() && (type.back() == u'?' || type.back() == u']')) {
    if (type.back() == u'?')
      type.pop_back();
    else if (type.size() >= 2 && type[type.size() - 2] == u'[')
      type.resize(type.size() - 2);
    else
      return false;
  }
  return type == u"Int" || type == u"Float" || type == u"Text" || type == u"Truth" ||
         type == u"Record";
}

// The entry with only the derives in `keep`, one output `output` (of type
// `outputType`), and optionally derive `replace` given a new type and
// expression. Derives are computed whether or not an output needs them, so
// a derive that cannot be an output is still computed behind a stand-in.
std::u16string variant(const std::u16string& text, const Block& block,
                       const std::set<std::u16string>& keep, const std::u16string& output,
                       const std::u16string& outputType, const std::u16string* replace = nullptr,
                       const std::u16string& type = u"", const std::u16string& expression = u"") {
  // The block's offsets were measured on `text`, and they fit this copy until the first insertion.
  // With derives a, b, c, keep {a, b} and output b, the copy loses c and the author's outputs and
  // gains `output b` before the closing brace.
  std::u16string out = text;
  std::optional<std::pair<std::size_t, std::size_t>> replaced;
  for (const Member& m : block.members) {
    if (m.keyword == u"output" || (m.keyword == u"derive" && !keep.count(m.name)))
      blank(out, m.start, m.end);
    if (replace && m.keyword == u"derive" && m.name == *replace) replaced = {m.start, m.end};
  }
  std::u16string tail = u"\n  output " + output + u"\n";
  if (!plainType(outputType)) {
    // The name grows by an X until the author's text does not contain it, so the added derive
    // cannot clash with a name in use.
    std::u16string standIn = u"kestuStandIn";
    while (text.find(standIn) != std::u16string::npos) standIn += u"X";
    tail = u"\n  derive " + standIn + u": Int = 0\n  output " + standIn + u"\n";
  }
  // The tail goes in before the replacement because the closing brace lies after the members:
  // inserting there leaves the replaced range where it was. The other way round, block.close would
  // point to the wrong place.
  out.insert(block.close, tail);
  if (replaced) {
    // The old declaration is blanked first and the new one put at its start, so the derive keeps
    // its name and its place among the members.
    blank(out, replaced->first, replaced->second);
    out.insert(replaced->first, u"derive " + *replace + u": " + type + u" = " + expression + u"\n");
  }
  return out;
}

// Works on a copy, so the caller's files stay as they were for the next variant. Without a file of
// that path the copy is returned unchanged.
std::vector<ProjectFile> withEntry(const std::vector<ProjectFile>& files, const std::string& entry,
                                   const std::u16string& text) {
  std::vector<ProjectFile> out = files;
  for (auto& f : out)
    if (f.path == entry) f.source = base::toUtf8(text);
  return out;
}

// `offset` counts UTF-16 units of `text`, so it must have been measured on this same decoded text
// and not on the UTF-8 source.
std::string place(const std::string& path, const std::u16string& text, std::size_t offset) {
  compiler::LineColumn lc = compiler::lineColumnAt(text, offset);
  return path + ":" + std::to_string(lc.line) + ":" + std::to_string(lc.column);
}

// A name for the operation a node stands for. `written` is the identifier
// at the node's place in the author's file (calls and callbacks carry linked
// names in the bundle).
std::string operationName(const compiler::Node& n, const std::string& written) {
  using K = compiler::NodeKind;
  switch (n.kind) {
    case K::Call:
      // The test for a builtin uses the node's own name, while the wording prefers the author's
      // spelling and falls back to the node's name when nothing was read at that place.
      return (compiler::isBuiltinName(n.name) ? "the builtin " : "the call to ") +
             (written.empty() ? base::toUtf8(n.name) : written);
    case K::Binary:
      return "the operator " + base::toUtf8(n.op);
    case K::Unary:
      return "the operator " + base::toUtf8(n.op);
    case K::Ref:
      return "the reference " + base::toUtf8(n.name);
    case K::Literal:
      return "a literal";
    case K::Record:
      return "a record literal";
    case K::Array:
      return "a list literal";
    case K::TextOp:
      return "the stage `" + base::toUtf8(n.op) + "`";
    case K::IntBits:
      return "a bit operation";
    case K::Each:
    case K::Filter:
    case K::SortBy:
    case K::Fold:
    case K::Repeat:
      return "the stage " + std::string(compiler::nodeKindName(n.kind)) + "(" +
             (written.empty() ? base::toUtf8(n.name) : written) + ")";
    case K::SchemaField:
      return "the stage field(" + base::toJson(Value(n.field)) + ")";
    default:
      // Quoted: a stage may be named like a word of the sentence (`at`).
      return "the stage `" + std::string(compiler::nodeKindName(n.kind)) + "`";
  }
}

// Absent operands are left out. The order matters to explainFailure, which descends into the first
// child that fails alone: operands come first, then items, then field expressions.
std::vector<const compiler::Node*> children(const compiler::Node& n) {
  std::vector<const compiler::Node*> out;
  for (const compiler::Node* c : {n.first, n.second, n.third})
    if (c) out.push_back(c);
  for (const compiler::Node* c : n.items)
    if (c) out.push_back(c);
  for (const auto& f : n.fields)
    if (f.expression) out.push_back(f.expression);
  return out;
}

// "lib/sources.kestu:10:4", where `fn name` is declared among `files`.
std::string functionPlace(const std::vector<ProjectFile>& files, const std::string& name) {
  // Takes the author's spelling of a name, not a linked one, and returns the first match in file
  // order. A file that cannot be split into tokens is passed over, and an empty string means that
  // no declaration was found.
  for (const auto& f : files) {
    std::u16string text = base::u16(f.source);
    std::vector<SourceToken> tokens;
    try {
      tokens = compiler::getSourceTokens(text);
    } catch (const std::exception&) {
      continue;
    }
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i)
      if (tokens[i].kind == TokenKind::Identifier && tokens[i].value == u"fn" &&
          base::toUtf8(tokens[i + 1].value) == name)
        return place(f.path, text, tokens[i + 1].offset);
  }
  return "";
}

// A missing or non-numeric member counts as 0, so the callers can do arithmetic on the result
// without a check.
double budgetMember(const Value& budget, std::u16string_view key) {
  const Value* v = budget.isMap() ? budget.asMap().find(key) : nullptr;
  return v && v->isNumber() ? v->asNumber() : 0;
}

// A name the linker gave a schema, Result or function, with the author's.
struct LinkedName {
  std::string linked;  // __kestu_module_0_s0
  std::string kind;    // schema, result, fn
  std::string name;    // Item
  std::string at;      // lib/items.kestu:1:8
  std::string note() const { return linked + " is " + kind + " " + name + " (" + at + ")"; }
};

// The author's name and place of each linked name that `message` holds.
std::vector<LinkedName> linkedNames(const compiler::ProgramPtr& program,
                                    const std::vector<ProjectFile>& files,
                                    const std::string& message) {
  // Three steps for each distinct name: cut it out of the message, find its declaration in the
  // linked source, and map that place back to the author's file, where the original spelling is
  // read. A name whose declaration or file is not found is left out.
  std::vector<LinkedName> names;
  const std::string prefix = "__kestu_module_";
  std::vector<SourceToken> bundle;
  std::set<std::string> seen;
  for (std::size_t at = message.find(prefix); at != std::string::npos;
       at = message.find(prefix, at + 1)) {
    std::size_t end = at + prefix.size();
    // The name runs on while letters, digits and underscores follow, so `__kestu_module_0_s0:` in
    // a message gives `__kestu_module_0_s0`.
    while (end < message.size() &&
           (std::isalnum(static_cast<unsigned char>(message[end])) || message[end] == '_'))
      ++end;
    std::string linked = message.substr(at, end - at);
    if (!seen.insert(linked).second) continue;
    // The linked source is split into tokens when the first linked name turns up and kept for the
    // later ones; a message without such a name costs nothing here.
    if (bundle.empty()) {
      try {
        bundle = compiler::getSourceTokens(program->source);
      } catch (const std::exception&) {
        return names;
      }
    }
    // The declaration in the linked text: `schema`, `result` or `fn` before it.
    for (std::size_t i = 1; i < bundle.size(); ++i) {
      if (bundle[i].kind != TokenKind::Identifier || base::toUtf8(bundle[i].value) != linked)
        continue;
      // The token before the name tells a declaration from a use: uses are passed over until
      // `schema`, `result` or `fn` comes directly before it.
      const std::u16string& kind = bundle[i - 1].value;
      if (kind != u"schema" && kind != u"result" && kind != u"fn") continue;
      Value at = project::mapProjectLocation(program, static_cast<double>(bundle[i].offset));
      const base::Map& where = at.asMap();
      std::string path = base::toUtf8(where.find(u"path")->asText());
      auto offset = static_cast<std::size_t>(where.find(u"offset")->asNumber());
      for (const auto& f : files) {
        if (f.path != path) continue;
        std::u16string t = base::u16(f.source);
        std::size_t stop = offset;
        // The check against 128 comes first because isalnum is defined just for values that fit an
        // unsigned char, and a UTF-16 unit may be larger.
        while (stop < t.size() && (t[stop] == u'_' || (t[stop] < 128 && std::isalnum(t[stop]))))
          ++stop;
        names.push_back({linked, base::toUtf8(kind), base::toUtf8(t.substr(offset, stop - offset)),
                         place(path, t, offset)});
      }
      break;
    }
  }
  return names;
}

// "an Int", "a Text", "a Record[]".
std::string article(const std::string& type) {
  bool vowel = !type.empty() && std::string("AEIOU").find(type[0]) != std::string::npos;
  return (vowel ? "an " : "a ") + type;
}

// Whether the reply frame's value holds a JSON boolean anywhere.
bool replyHoldsBoolean(const std::string& replyBody) {
  // The lambda calls itself through this std::function, which is why it is captured by reference
  // and has its type written out.
  std::function<bool(const Value&)> holds = [&](const Value& v) {
    if (v.isBoolean()) return true;
    if (v.isList()) return std::any_of(v.asList().begin(), v.asList().end(), holds);
    if (v.isMap())
      for (const auto& [k, item] : v.asMap())
        if (holds(item)) return true;
    return false;
  };
  try {
    Value reply = base::parseJson(replyBody);
    const Value* value = reply.isMap() ? reply.asMap().find(u"value") : nullptr;
    // The value tree is turned into plain data first, so the search sees what the tool returned. A
    // tool error, which has no value, gives false.
    return value && holds(treeJson(*value));
  } catch (const std::exception&) {
    return false;
  }
}

// `text` with each linked name written as the author wrote it.
std::string authorNames(std::string text, const std::vector<LinkedName>& names) {
  // The search goes on behind the inserted name, so the loop moves forward even if that name held
  // the linked one.
  for (const LinkedName& n : names)
    for (std::size_t at = text.find(n.linked); at != std::string::npos;
         at = text.find(n.linked, at + n.name.size()))
      text.replace(at, n.linked.size(), n.name);
  return text;
}

}  // namespace

// Expects `failure` to hold the runner's code and phase already. Works from coarse to fine:
// reproduce the failure, find the derive, find the operation inside it, then collect figures and a
// help line for the code. A later step may replace a headline or help line set by an earlier one.
// Exceptions of the standard kind raised during the runs end the search and keep what was found.
void explainFailure(RuntimeFailure& failure, const compiler::ProgramPtr& program,
                    const std::vector<ProjectFile>& files, const std::string& requestText,
                    const std::string& toolFailure, const std::string& replyBody, HelpTerms terms) {
  failure.cause = toolFailure;
  if (program &&
      (failure.code == "NATIVE_TARGET_BINDING" || failure.code == "NATIVE_PROFILE_UNSUPPORTED")) {
    // Done before the phase check below, because a refused program may not have got as far as the
    // runtime phase. The refusal then takes the place of the tool failure as the cause.
    ProfileVerdict verdict = checkProfile(*program);
    if (!verdict.accepted) {
      failure.cause = "the runner's profile refuses the program: " + verdict.rule;
      failure.help = verdict.help;
    }
  }
  if (failure.phase != "runtime" || !program) return;
  // A budget member as the reader sets it.
  auto raise = [&](const std::string& key) {
    return "raise " + std::string(terms == HelpTerms::CommandLine ? "--budget " : "budget.") + key;
  };
  try {
    // The inputs, budget and entry name come from the request text, so the evaluations start from
    // what the runner was sent. Inputs are stored there as pairs of a name and an encoded value.
    Value request = base::parseJson(requestText);
    const base::Map& req = request.asMap();
    Evaluation ev;
    ev.reply = replyBody;
    ev.budget = wire::selectBudget(*req.find(u"budget"));
    base::MapBuilder inputs;
    for (const Value& pair : req.find(u"inputs")->asList())
      inputs.set(pair.asList()[0].asText(), wire::decode(pair.asList()[1], runtime::UNKNOWN));
    ev.inputs = Value(inputs.build());
    std::string entry = base::toUtf8(req.find(u"entry")->asText());

    // A run that ran out of time is not timed again here: the figure is the
    // deadline, and the tool (answered at once in process) is the usual cause.
    if (failure.code == "DEADLINE") {
      failure.figures.push_back("time: the budget is " +
                                base::numberText(budgetMember(ev.budget, u"deadlineMs")) +
                                " ms (deadlineMs), counted from the start of the run");
      failure.help = raise("deadlineMs") + " (at most 15000), or make the tool answer sooner";
      return;
    }
    // The unchanged program has to fail with the runner's code before its variants can prove
    // something. If it passes or fails otherwise, the narrowing would explain another failure, so
    // nothing more is added.
    Attempt whole = ev.run(files, entry);
    if (whole.ok || whole.code != failure.code) return;  // not reproduced here
    // failureFromResponse reads no message from the runner's error, so the text comes from this
    // local run. It keeps the linked names; the headline gets the author's names, and the notes
    // connect the two.
    failure.message = whole.message;
    const std::vector<LinkedName> linked = linkedNames(program, files, whole.message);
    for (const LinkedName& n : linked) failure.notes.push_back(n.note());
    failure.headline = runtimeHeadline(failure.code, authorNames(whole.message, linked));

    const ProjectFile* entryFile = nullptr;
    for (const auto& f : files)
      if (f.path == entry) entryFile = &f;
    if (!entryFile) return;
    // The output budget is checked once, on the finished receipt (values,
    // outputs, trace and program source together): no derive is to blame.
    if (failure.code == "OUTPUT_BUDGET") {
      double max = budgetMember(ev.budget, u"maxOutputBytes");
      // Steps and deadline stay as selected, so that the raised output limit is what lets the run
      // finish and its size be measured.
      base::MapBuilder larger;
      larger.set("maxSteps", Value(budgetMember(ev.budget, u"maxSteps")));
      larger.set("maxOutputBytes", Value(131072.0));
      larger.set("deadlineMs", Value(budgetMember(ev.budget, u"deadlineMs")));
      larger.set("maxAdapterCalls", Value(1.0));
      // At a budget of 131072 or more there is no room to raise it. The empty Attempt then leaves
      // `full.ok` false, and the figure names the budget without the size needed.
      Attempt full = max < 131072 ? ev.run(files, entry, Value(larger.build())) : Attempt{};
      failure.figures.push_back(
          "output bytes: the budget is " + base::numberText(max) + " (maxOutputBytes)" +
          (full.ok ? "; the run's receipt (values, outputs, trace and program source) takes " +
                         base::numberText(full.outputBytes)
                   : std::string()));
      if (full.ok)
        failure.headline = "the run's receipt takes " + base::numberText(full.outputBytes) +
                           " bytes, more than its output budget of " + base::numberText(max) +
                           " (maxOutputBytes)";
      failure.help =
          raise("maxOutputBytes") + " (at most 131072), or keep fewer and smaller values";
      return;
    }
    const std::u16string text = base::u16(entryFile->source);
    std::optional<Block> block = kestuskyBlock(text);
    if (!block) return;

    // The failing derive: the shortest prefix of the derive order that fails
    // the same way ends with it.
    const auto& derives = program->derives;
    std::vector<std::u16string> names;
    for (const auto& d : derives) names.push_back(d.name);
    // `count` is the number of derives kept, from 1 upwards; with 0 the index count - 1 would fall
    // outside both lists.
    auto prefixAttempt = [&](std::size_t count) {
      std::set<std::u16string> keep(names.begin(), names.begin() + static_cast<long>(count));
      return ev.run(
          withEntry(files, entry,
                    variant(text, *block, keep, names[count - 1], derives[count - 1].type)),
          entry);
    };
    // A binary search over prefix lengths, which works because a prefix that holds the failing
    // derive computes it and fails. With five derives and the third failing: length 3 fails, so hi
    // = 3; length 2 does not, so lo = 3; the search ends at names[2].
    std::size_t lo = 1, hi = names.size();
    if (hi == 0) return;
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      Attempt a = prefixAttempt(mid);
      // A prefix that does not compile shows neither that the failure lies within it nor that it
      // lies behind it, so the search is given up instead of guessing a half.
      if (!a.compiled) return;
      if (!a.ok && a.code == failure.code)
        hi = mid;
      else
        lo = mid + 1;
    }
    // If no shorter prefix failed, this is the last derive. It is taken without a run of its own,
    // on the strength of the whole entry having failed with this code.
    const std::u16string& failing = names[lo - 1];
    failure.derive = base::toUtf8(failing);
    for (const Member& m : block->members)
      if (m.keyword == u"derive" && m.name == failing) {
        compiler::LineColumn lc = compiler::lineColumnAt(text, m.start);
        failure.deriveFile = entry;
        failure.deriveLine = lc.line;
        failure.deriveColumn = lc.column;
      }

    double stepsBefore = 0;
    // The prefix one shorter gives the steps used up to the failing derive. For the first derive,
    // or if that run does not succeed, the figure stays 0.
    if (lo > 1) {
      Attempt before = prefixAttempt(lo - 1);
      if (before.ok) stepsBefore = before.steps;
    }

    // The operation: the deepest node of the derive's expression that fails
    // the same way when it stands alone as the derive.
    std::set<std::u16string> keep(names.begin(), names.begin() + static_cast<long>(lo));
    const compiler::Derive& derive = derives[lo - 1];
    // Node positions refer to the linked source and are mapped back to the author's file. Both
    // ends must lie in the entry, because the text is cut from it and put back into its block; a
    // node from another file gives nullopt.
    auto nodeText = [&](const compiler::Node& n) -> std::optional<std::u16string> {
      Value from = project::mapProjectLocation(program, n.start);
      Value to = project::mapProjectLocation(program, n.end);
      if (base::toUtf8(from.asMap().find(u"path")->asText()) != entry ||
          base::toUtf8(to.asMap().find(u"path")->asText()) != entry)
        return std::nullopt;
      auto a = static_cast<std::size_t>(from.asMap().find(u"offset")->asNumber());
      auto b = static_cast<std::size_t>(to.asMap().find(u"offset")->asNumber());
      if (b <= a || b > text.size()) return std::nullopt;
      return text.substr(a, b - a);
    };
    // Starts with the whole expression, so there is an answer even when none of its parts can be
    // tried or fails alone.
    const compiler::Node* culprit = derive.expression;
    // Steps and time run out wherever the run happens to be: any part of the
    // derive fails alone as well, so only the derive is named.
    const bool exhaustion = failure.code == "STEP_BUDGET" || failure.code == "DEADLINE";
    // Limits the cost, since a child tried means one more compile and run. The count is lowered
    // before the check, so from 40 at most 39 children are looked at, skipped ones included; with
    // 0 the loop does not start.
    int budget = exhaustion ? 0 : 40;
    bool deeper = true;
    // Goes down one level per round. If `xs |> at(i)` fails while `xs` and `i` both compute alone,
    // no child takes over and the `at` node stays the culprit.
    while (deeper && budget > 0) {
      deeper = false;
      for (const compiler::Node* child : children(*culprit)) {
        if (--budget <= 0) break;
        const std::u16string& type = compiler::getExpressionType(program.get(), child);
        // The child's type has to be written out in the replaced derive's declaration. A linked
        // name belongs to the bundle, not to the author's text, and the other three are no usable
        // declared types, so such a child is skipped.
        if (type.empty() || type == u"Unknown" || type == u"EmptyArray" ||
            type.find(u"__kestu_module_") != std::u16string::npos)
          continue;
        auto expression = nodeText(*child);
        if (!expression) continue;
        // The failing derive keeps its name but gets the child's type and expression. The derives
        // before it stay, since the expression may refer to them; the later ones are blanked, as
        // they might rely on its old type.
        Attempt a = ev.run(withEntry(files, entry,
                                     variant(text, *block, keep, failing, type, &failing, type,
                                             u"(" + *expression + u")")),
                           entry);
        if (a.compiled && !a.ok && a.code == failure.code) {
          culprit = child;
          deeper = true;
          break;
        }
      }
    }
    Value at = project::mapProjectLocation(program, culprit->offset);
    // Stays empty when the place starts with an operator or a bracket. Dots are read along with
    // the name, so a qualified name such as `a.b` comes out whole.
    std::string written;
    for (const auto& f : files)
      if (base::u16(f.path) == at.asMap().find(u"path")->asText()) {
        std::u16string t = base::u16(f.source);
        auto from = static_cast<std::size_t>(at.asMap().find(u"offset")->asNumber());
        std::size_t to = from;
        while (to < t.size() &&
               (std::isalnum(t[to] < 128 ? int(t[to]) : 0) || t[to] == u'_' || t[to] == u'.'))
          ++to;
        written = base::toUtf8(t.substr(from, to - from));
      }
    if (!exhaustion) {
      failure.operation = operationName(*culprit, written);
      failure.operationFile = base::toUtf8(at.asMap().find(u"path")->asText());
      failure.operationLine = static_cast<std::size_t>(at.asMap().find(u"line")->asNumber());
      failure.operationColumn = static_cast<std::size_t>(at.asMap().find(u"column")->asNumber());
    }

    // The figures that matter for this failure.
    const std::string& code = failure.code;
    if (code == "STEP_BUDGET") {
      double max = budgetMember(ev.budget, u"maxSteps");
      // With a budget of 1000 and 400 steps used before the derive, the line says that it needed
      // more than the 600 left.
      failure.figures.push_back("steps: the budget is " + base::numberText(max) + " (maxSteps); " +
                                base::numberText(stepsBefore) + " were used before derive " +
                                failure.derive + ", which needed more than the " +
                                base::numberText(max - stepsBefore) + " left");
      // Raises the step limit alone and runs the unchanged entry again, to tell the reader what
      // the whole run would need. If it still fails, the total is left out.
      base::MapBuilder larger;
      larger.set("maxSteps", Value(100000.0));
      larger.set("maxOutputBytes", Value(budgetMember(ev.budget, u"maxOutputBytes")));
      larger.set("deadlineMs", Value(budgetMember(ev.budget, u"deadlineMs")));
      larger.set("maxAdapterCalls", Value(1.0));
      if (max < 100000) {
        Attempt full = ev.run(files, entry, Value(larger.build()));
        if (full.ok)
          failure.figures.push_back("the whole run takes " + base::numberText(full.steps) +
                                    " steps");
      }
      failure.headline =
          "the run used up its step budget of " + base::numberText(max) + " (maxSteps)";
      failure.help = max < 100000 ? raise("maxSteps") + " (at most 100000) or compute less"
                                  : "compute less: the runner allows at most 100000 steps";
    } else if (code == "RECORD_FIELD") {
      std::string m = whole.message;
      // The prefix is 21 characters long, and the message's last character is dropped: `Missing
      // Record field price.` has 27 characters, so 27 - 22 = 5 are taken, `price`. A message of
      // another form gives an empty field.
      std::string field =
          m.rfind("Missing Record field ", 0) == 0 ? m.substr(21, m.size() - 22) : std::string();
      if (!field.empty()) failure.figures.push_back("missing field: " + field);
      try {
        Value reply = base::parseJson(replyBody);
        const Value* value = reply.asMap().find(u"value");
        Value plain = value ? treeJson(*value) : Value();
        if (plain.isMap()) {
          std::string keys;
          std::vector<std::u16string> names;
          for (const auto& [k, v] : plain.asMap()) {
            keys += (keys.empty() ? "" : ", ") + base::toUtf8(k);
            names.push_back(k);
          }
          failure.figures.push_back("the tool's reply has the fields: " +
                                    (keys.empty() ? std::string("none") : keys));
          // A reply key close to the missing field is the more useful hint, so the explanation
          // ends with it and the general advice below is not reached.
          if (auto near = closestName(base::u16(field), names)) {
            failure.help = "did you mean \"" + base::toUtf8(*near) + "\"?";
            return;
          }
        }
      } catch (const std::exception&) {
      }
      // Also reached when there was no reply to parse: the exception is swallowed above and the
      // general advice is given.
      failure.help =
          "check the field name, or test for it first with hasField(record, \"" + field + "\")";
    }
    // A failure inside a function the operation calls (a callback of a stage,
    // or a call): name the function and where it is written; the types of the
    // operation itself would mislead.
    using K = compiler::NodeKind;
    const bool callback = culprit->kind == K::Each || culprit->kind == K::Filter ||
                          culprit->kind == K::SortBy || culprit->kind == K::Fold ||
                          culprit->kind == K::Repeat || culprit->kind == K::ResultMatch;
    // An effect function is the tool call itself: its failure is the tool's.
    const compiler::Function* called =
        culprit->kind == K::Call ? program->findFunction(culprit->name) : nullptr;
    // A call counts as the author's own when the program holds a function of that name without an
    // effect adapter; a name that findFunction does not know, such as a builtin, does not.
    const bool userCall = called && !called->effectAdapter;
    // The function's name is taken from the author's text, so without it there would be nothing to
    // point to and the operation's own types are shown instead.
    const bool inside = !exhaustion && (callback || userCall) && !written.empty();
    if (inside) {
      std::string where = functionPlace(files, written);
      failure.figures.push_back("the failure is inside fn " + written +
                                (where.empty() ? "" : " (" + where + ")") +
                                (callback ? ", called for the items one by one" : ""));
    }
    if (inside) {
      // The operation's own types say nothing about what failed inside.
    } else if (code == "VALUE_TYPE" || code == "VALUE_SCHEMA" || code == "ARRAY_SCHEMA") {
      const std::u16string& type = compiler::getExpressionType(program.get(), culprit);
      if (!type.empty()) {
        // For a type that holds a linked name the note is shown in place of the type, so the
        // reader sees the author's schema name and where it is declared.
        auto named = linkedNames(program, files, base::toUtf8(type));
        failure.figures.push_back("expected type: " +
                                  (named.empty() ? base::toUtf8(type) : named[0].note()));
      }
      // A reader of the tool's reply: what the reply holds under that key.
      if (culprit->kind == compiler::NodeKind::Call && culprit->items.size() == 2 &&
          culprit->items[1]->kind == compiler::NodeKind::Literal &&
          culprit->items[1]->value.isText()) {
        // The literal second argument is tried as a key of the reply. With `"count"` and a reply
        // {"count":"3"} read as Int, the headline says that the reply has "count": "3", which is
        // not an Int.
        try {
          Value reply = base::parseJson(replyBody);
          const Value* value = reply.asMap().find(u"value");
          Value plain = value ? treeJson(*value) : Value();
          const Value* got =
              plain.isMap() ? plain.asMap().find(culprit->items[1]->value.asText()) : nullptr;
          if (got) {
            const std::string key = base::toJson(culprit->items[1]->value);
            failure.figures.push_back("received: the tool's reply has " + key + ": " +
                                      base::toJson(*got));
            // One trailing question mark is dropped, so that a read of `Truth?` gets the boolean
            // headline just as `Truth` does.
            std::u16string base = type;
            if (!base.empty() && base.back() == u'?') base.pop_back();
            if (got->isBoolean() && base == u"Truth") {
              failure.headline = "the tool's reply has the JSON boolean " +
                                 std::string(got->asBoolean() ? "true" : "false") + " under " +
                                 key + ", where a Truth is read";
            } else if (!type.empty()) {
              failure.headline = "the tool's reply has " + key + ": " + base::toJson(*got) +
                                 ", which is not " + article(base::toUtf8(type));
            }
          }
        } catch (const std::exception&) {
        }
      }
    }
    // A part of the operation computed alone as the derive (of `type`): its
    // value as JSON, or "" when it does not compute.
    auto valueOf = [&](const std::u16string& expression, const std::u16string& type) {
      Attempt a =
          ev.run(withEntry(files, entry,
                           variant(text, *block, keep, failing, type, &failing, type, expression)),
                 entry);
      if (!a.ok || !a.outputs.isMap()) return std::string();
      const Value* v = a.outputs.asMap().find(failing);
      // An output may come wrapped in a map with a `value` member; the number or text is then
      // taken from inside it.
      if (v && v->isMap())
        if (const Value* inner = v->asMap().find(u"value")) v = inner;
      if (v && v->isNumber()) return base::numberText(v->asNumber());
      if (v && v->isText()) return base::toJson(*v);
      return std::string();
    };
    // How the author wrote a part, for a headline or a help line: short and
    // on one line, else nothing.
    auto shortText = [&](const compiler::Node* n) -> std::optional<std::string> {
      // The limit is 40 UTF-16 units. Longer or multi-line parts would make the sentence hard to
      // read, and the callers then use general words such as `the list`.
      auto t = n ? nodeText(*n) : std::nullopt;
      if (!t || t->size() > 40 || t->find(u'\n') != std::u16string::npos) return std::nullopt;
      return base::toUtf8(*t);
    };
    std::optional<std::string> listText, indexText, divisorText, dividendText;
    // An index of 5 on a list of 3 reads `index 5 is past the end of`, and one that starts with a
    // minus sign is called negative. The headline needs both numbers, while the figure below makes
    // do with one and calls the other unknown.
    if (code == "ARRAY_INDEX" && culprit->kind == K::At && culprit->first && culprit->second) {
      // The index and the list's length, each computed alone as the derive.
      auto list = nodeText(*culprit->first);
      auto index = nodeText(*culprit->second);
      std::string i = index ? valueOf(u"(" + *index + u")", u"Int") : "";
      std::string n = list ? valueOf(u"len(" + *list + u")", u"Int") : "";
      listText = shortText(culprit->first);
      indexText = shortText(culprit->second);
      std::string listName = listText ? "`" + *listText + "`" : std::string("the list");
      if (!i.empty() && !n.empty()) {
        std::string items = n + (n == "1" ? " item" : " items");
        failure.headline =
            i.front() == '-'
                ? "index " + i + " is negative; " + listName + " has " + items
                : "index " + i + " is past the end of " + listName + " (" + items + ")";
      }
      if (!i.empty() || !n.empty())
        failure.figures.push_back(
            "index: " + (i.empty() ? std::string("unknown") : i) +
            "; the list's length: " + (n.empty() ? std::string("unknown") : n));
    }
    if (code == "INT_DIV_ZERO" && (culprit->kind == K::Quotient || culprit->kind == K::Remainder) &&
        culprit->first && culprit->second) {
      // No evaluation is needed here: the code already says that the divisor was 0, so the
      // author's spelling is enough. A long divisor leaves the general headline in place.
      divisorText = shortText(culprit->second);
      dividendText = shortText(culprit->first);
      const char* stage = culprit->kind == K::Quotient ? "quotient" : "remainder";
      if (divisorText)
        failure.headline = std::string(stage) + "'s divisor `" + *divisorText + "` is 0";
    }
    if ((code == "INT_PARSE_SYNTAX" || code == "INT_PARSE_RANGE" || code == "FLOAT_PARSE_SYNTAX" ||
         code == "FLOAT_PARSE_RANGE") &&
        (culprit->kind == K::ParseInt || culprit->kind == K::ParseFloat) && culprit->first) {
      // The operand is computed as a Text derive, and what comes back is its JSON form. Quotes and
      // escapes therefore show spaces or an empty string clearly, and a result over 80 bytes is
      // left out of the headline.
      auto operand = nodeText(*culprit->first);
      std::string got = operand ? valueOf(u"(" + *operand + u")", u"Text") : "";
      if (!got.empty() && got.size() <= 80) {
        failure.figures.push_back("the text: " + got);
        failure.headline = runtimeHeadline(code, whole.message) + "; it got " + got;
      }
    }
    // JSON booleans met where a Truth is read: the reader of the reply, or a
    // schema's Truth field.
    const bool truthRead = whole.message.rfind("Truth требует", 0) == 0 ||
                           (code.rfind("SCHEMA_FIELD_", 0) == 0 &&
                            whole.message.find(", expected Truth") != std::string::npos);
    // The message shows just that a Truth was expected, which a wrong text could cause too. The
    // reply must also hold a boolean before the advice about booleans is given.
    if (truthRead && replyHoldsBoolean(replyBody)) {
      failure.figures.push_back(
          "the tool's reply holds JSON booleans (true, false); a Truth is never read from one");
      failure.help =
          "a Truth is the text \"yes\", \"no\" or \"unknown\": have the tool write those, or " +
          std::string(terms == HelpTerms::Python ? "pass booleans_as_truth=True to run()"
                      : terms == HelpTerms::Node ? "pass booleansAsTruth: true to run() (the "
                                                   "kestu_run tool's argument of that name)"
                                                 : "run with --booleans-as-truth") +
          ", which turns the reply's JSON true and false into \"yes\" and \"no\"";
    }
    // The guards with the author's own names where they are short enough.
    auto grouped = [](const std::string& t) {
      // A part with a space in it is put in parentheses, so that the comparison or the pipe of the
      // suggested guard applies to the whole of it: `n` stays, `n - 1` becomes `(n - 1)`.
      return t.find(' ') == std::string::npos ? t : "(" + t + ")";
    };
    // With list `items` and index `k + 1` the line suggests choose(len(items) > (k + 1), items |>
    // at(k + 1), ...). Parts too long to quote are replaced by `list` and `i`.
    if (code == "ARRAY_INDEX") {
      std::string list = listText ? grouped(*listText) : "list";
      std::string i = indexText ? *indexText : "i";
      failure.help = "check the length first: choose(len(" + (listText ? *listText : "list") +
                     ") > " + grouped(i) + ", " + list + " |> at(" + i + "), ...)";
    } else if (code == "INT_DIV_ZERO") {
      std::string d = divisorText ? *divisorText : "d";
      std::string n = dividendText ? grouped(*dividendText) : "n";
      const char* stage = culprit->kind == K::Remainder ? "remainder" : "quotient";
      failure.help = "guard the divisor: choose(" + grouped(d) + " != 0, " + n + " |> " + stage +
                     "(" + d + "), 0, 0)";
    } else if (code == "OPTIONAL_ABSENT") {
      failure.help = "give a fallback with `|> orElse(value)` or test with `|> present()`";
    }
  } catch (const std::exception&) {
    // What was found so far stands; the runner's answer is shown regardless.
  }
}

// Rebuilds the explanation from a record alone. The sources come from the recorded request, so
// later edits in the project folder do not matter. `files` receives those sources for the caller,
// who needs them to print the excerpt. A request or response that is not JSON throws.
std::optional<RuntimeFailure> recordedFailure(const std::string& request, const std::string& reply,
                                              const std::string& response, HelpTerms terms,
                                              std::vector<ProjectFile>& files) {
  // A response without a line feed is parsed whole, because npos as a length means the rest of the
  // text.
  Value line = base::parseJson(std::string_view(response).substr(0, response.find('\n')));
  const Value* status = line.isMap() ? line.asMap().find(u"status") : nullptr;
  if (!status || !status->isText() || status->asText() != u"error") return std::nullopt;
  RuntimeFailure failure = failureFromResponse(line.asMap().find(u"error")->asMap());
  // Cleared after the status check, so a response that is no error leaves the caller's list
  // untouched.
  files.clear();
  Value req = base::parseJson(request);
  std::string entry = base::toUtf8(req.asMap().find(u"entry")->asText());
  for (const auto& [path, file] : req.asMap().find(u"sources")->asMap())
    files.push_back({base::toUtf8(path), base::toUtf8(file.asMap().find(u"source")->asText())});
  CheckResult checked = checkProject(files, entry);
  // The tool failure is passed as empty because it is not part of the record. The checked program
  // may be missing, which explainFailure allows for.
  explainFailure(failure, checked.program, files, request, "", reply, terms);
  return failure;
}

// The headline is empty when the failure was not reproduced here; the general wording for the code
// is used then.
std::string headlineOf(const RuntimeFailure& f) {
  return f.headline.empty() ? runtimeHeadline(f.code, f.message) : f.headline;
}

// All members are set, with an empty text or the number 0 for what is unknown, so a reader of the
// JSON finds the same keys whichever steps of explainFailure succeeded.
Value runtimeFailureRecord(const RuntimeFailure& f) {
  auto text = [](const std::string& s) { return Value(base::fromUtf8(s)); };
  auto texts = [&](const std::vector<std::string>& list) {
    base::List out;
    for (const auto& s : list) out.push_back(text(s));
    return base::list(std::move(out));
  };
  auto number = [](std::size_t n) { return Value(static_cast<double>(n)); };
  // The place a reader goes to: the operation, else the derive, else the
  // runner's location.
  std::string file = f.file;
  // File, line and column are replaced together, so the three stay parts of one place and are not
  // mixed from two.
  std::size_t line = f.line, column = f.column;
  if (!f.operationFile.empty())
    file = f.operationFile, line = f.operationLine, column = f.operationColumn;
  else if (!f.deriveFile.empty())
    file = f.deriveFile, line = f.deriveLine, column = f.deriveColumn;
  base::MapBuilder out;
  out.set("code", text(f.code));
  out.set("phase", text(f.phase));
  out.set("headline", text(headlineOf(f)));
  out.set("runtimeMessage", text(f.message));
  out.set("file", text(file));
  out.set("line", number(line));
  out.set("column", number(column));
  out.set("derive", text(f.derive));
  out.set("deriveFile", text(f.deriveFile));
  out.set("deriveLine", number(f.deriveLine));
  out.set("deriveColumn", number(f.deriveColumn));
  out.set("operation", text(f.operation));
  out.set("figures", texts(f.figures));
  out.set("notes", texts(f.notes));
  out.set("cause", text(f.cause));
  out.set("help", text(f.help));
  out.set("explanation", text(shortExplanation(f.code).value_or("")));
  return Value(out.build());
}

// `files` must be the sources that the failure's places refer to, since the excerpt is cut from
// them. The first line keeps the runner's own location, while the derive and the operation have
// lines of their own below it.
std::string formatRuntimeFailure(const RuntimeFailure& f, const std::vector<ProjectFile>& files,
                                 bool colour) {
  std::ostringstream out;
  // Without colour the codes are empty strings, so the same output statements serve both forms.
  const char* bold = colour ? "\x1b[1m" : "";
  const char* red = colour ? "\x1b[1;31m" : "";
  const char* cyan = colour ? "\x1b[1;36m" : "";
  const char* off = colour ? "\x1b[0m" : "";
  // Lines count from 1, so 0 means that there is no location to print.
  if (f.line > 0)
    out << bold << f.file << ":" << f.line << ":" << f.column << ":" << off << " ";
  else
    out << "error: ";
  out << red << f.code << off << " (" << f.phase << ") " << headlineOf(f) << "\n";
  if (!f.derive.empty()) {
    out << "  in derive " << f.derive;
    if (!f.deriveFile.empty())
      out << " (" << f.deriveFile << ":" << f.deriveLine << ":" << f.deriveColumn << ")";
    out << "\n";
  }
  if (!f.operation.empty()) {
    out << "  at " << f.operation << " at " << f.operationFile << ":" << f.operationLine << ":"
        << f.operationColumn << "\n";
    // The excerpt is read back line by line so that each of its lines can be indented under the
    // operation.
    std::istringstream excerpt(
        sourceExcerpt(files, f.operationFile, f.operationLine, f.operationColumn, colour));
    for (std::string line; std::getline(excerpt, line);) out << "  " << line << "\n";
  }
  for (const auto& fig : f.figures) out << "  " << fig << "\n";
  if (!f.cause.empty()) out << "  cause: " << f.cause << "\n";
  // Kept as the runtime wrote it, for those who match on it; the linked names
  // it may hold are named below.
  if (!f.message.empty() && f.message != f.code) out << "  runtime message: " << f.message << "\n";
  for (const auto& note : f.notes) out << "  note: " << note << "\n";
  if (auto meaning = shortExplanation(f.code)) out << "  meaning: " << *meaning << "\n";
  if (!f.help.empty()) out << cyan << "help:" << off << " " << f.help << "\n";
  return out.str();
}

// Needs `code` and `phase` as texts in the error. The location is optional and the message is left
// empty; explainFailure fills it if the failure can be reproduced.
RuntimeFailure failureFromResponse(const base::Map& error) {
  RuntimeFailure failure;
  failure.code = base::toUtf8(error.find(u"code")->asText());
  failure.phase = base::toUtf8(error.find(u"phase")->asText());
  if (const base::Value* loc = error.find(u"location"); loc && loc->isMap()) {
    const base::Map& l = loc->asMap();
    const base::Value* path = l.find(u"path");
    // A location without a path is a place in the linked bundle, not in one of the author's files,
    // and is labelled so.
    failure.file = path && path->isText() ? base::toUtf8(path->asText()) : "<bundle>";
    failure.line = static_cast<std::size_t>(l.find(u"line")->asNumber());
    failure.column = static_cast<std::size_t>(l.find(u"column")->asNumber());
  }
  return failure;
}

}  // namespace kestu::tools
