// Inputs and budgets from the command line, checked against the program and
// the runner's limits before the runner is asked, and the request they make.
#include <cmath>
#include <cstdlib>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "broker/request.h"
#include "cli.h"

namespace kestu::tools::cli {

using base::Value;

namespace {

// Words a value for the "got ..." half of an error, in the program's own type names. Going through
// toJson keeps the quotes on a Text, so the Text "3" and the Int 3 read differently.
std::string describeJson(const Value& v) {
  if (v.isText()) return "the Text " + base::toJson(v);
  if (v.isNumber()) {
    double n = v.asNumber();
    // The finiteness test is needed because floor(infinity) equals infinity, which would otherwise
    // be called an Int.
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
  // The suffix is read from the right, so the outermost one decides. "Int[]?" accepts null or a
  // list of Ints; "Int?[]" must be a list, but its items may be null.
  if (!type.empty() && type.back() == u'?') {
    if (v.isNull()) return std::nullopt;
    type.remove_suffix(1);
  }
  // Longer than 2 means some item type is left once the brackets are removed.
  if (type.size() > 2 && type.substr(type.size() - 2) == u"[]") {
    if (!v.isList()) return describeJson(v);
    std::u16string_view item = type.substr(0, type.size() - 2);
    const auto& list = v.asList();
    // Stops at the first bad item and counts from 1. Nested lists add their positions from the
    // inside out: [[1,2,"x"]] for Int[][] gives `the Text "x" at item 3 at item 1`.
    for (std::size_t i = 0; i < list.size(); ++i)
      if (auto bad = misfit(list[i], item)) return *bad + " at item " + std::to_string(i + 1);
    return std::nullopt;
  }
  // Stays true for a type name not matched below, which leaves that value to the runner. An Int
  // may be written 3.0 but must lie within 2^53 - 1 either way, the range where doubles hold each
  // whole number exactly; the bound also rejects infinity. A Truth accepts null even without a
  // "?".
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
  // An optional type gets the same advice as its plain form, so the "?" must go before the
  // comparisons below.
  if (!type.empty() && type.back() == '?') type.pop_back();
  auto write = [&](const std::string& what, const std::string& form) {
    return "write " + what + ", quoted for the shell: --input " + name + "=" + form;
  };
  if (type.size() > 2 && type.compare(type.size() - 2, 2, "[]") == 0)
    return write("a list as a JSON array", "'[...]'");
  // The inner quotes belong to the JSON and the outer ones to the shell. For topic=moss the advice
  // ends in --input topic='"moss"'.
  if (type == "Text") return write("a Text as a JSON string", "'\"" + given + "\"'");
  if (type == "Truth")
    return write("a Truth as a JSON string (\"yes\", \"no\" or \"unknown\")",
                 "'\"" + std::string(given == "no" || given == "unknown" ? given : "yes") + "\"'");
  if (type == "Int") return "write the value as JSON, e.g. --input " + name + "=3";
  if (type == "Float") return "write the value as JSON, e.g. --input " + name + "=2.5";
  return write("a Record as a JSON object", "'{...}'");
}

}  // namespace

// Returns the given inputs in command-line order, each converted to its declared type. Inputs left
// to their defaults are not in the result. The first problem found throws, so a returned list has
// no repeats and no required input missing.
std::vector<std::pair<std::string, Value>> inputTrees(const Args& a,
                                                      const compiler::Program& program) {
  std::vector<std::pair<std::string, Value>> out;
  std::set<std::string> given;
  for (const std::string& pair : a.all("--input")) {
    // Only the first "=" splits the pair, so the JSON may contain more of them: note="a=b" gives
    // the name note and the value "a=b". A position of 0 would mean an empty name.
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
    // insert reports false for a name already in the set. This comes before parsing, so a second
    // value is refused as a repeat even when it is not valid JSON.
    if (!given.insert(name).second)
      throw CliError("KESTU_INPUT", "input " + name + " is given twice", EXIT_USAGE);
    Value json;
    try {
      json = base::parseJson(textValue);
    } catch (const base::JsonSyntaxError& e) {
      // Text typed without its JSON quotes ends up here, so the error carries the form to type for
      // this input's type.
      throw CliError("KESTU_INPUT",
                     name + " is " + type + ", got " + textValue + ", which is not JSON",
                     EXIT_USAGE, inputFormHelp(name, type, textValue));
    }
    // Must come before typedTree, so that a mismatch is reported under the input's name and
    // conversion gets only values that passed.
    if (auto bad = misfit(json, input->type))
      throw CliError("KESTU_INPUT", name + " is " + type + ", got " + *bad, EXIT_USAGE);
    out.emplace_back(name, typedTree(json, input->type));
  }
  // An input with no default has to be given even if its type ends in "?"; null must then be
  // written out. The first one missing, in declaration order, is reported.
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
// The upper limits budgetRecord enforces. Its help text spells out the same numbers and its
// starting deadline repeats 15000, so change them together. The maxAdapterCalls limit is not read
// from here, as that key has a branch of its own.
constexpr BudgetKey BUDGET_KEYS[] = {{"maxSteps", 100000},
                                     {"maxOutputBytes", 131072},
                                     {"deadlineMs", 15000},
                                     {"maxAdapterCalls", 1}};

// The record holds only the keys given, so without --budget it is empty. `deadlineMs` is set in
// either case, to 15000 or to the value given, so the caller can rely on it after a normal return.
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
    // strtod stops at the first character it cannot use, so `end` shows how much was read. An
    // unmoved `end` means no number, as in "maxSteps=", and a leftover character rejects "12ms".
    // "1e3" passes as 1000, while "inf" and "nan" fail the finiteness test.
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

// Needs a project that has compiled, since `p.checked.program` is dereferenced. Inputs are checked
// before the budget, so when both are wrong the input error is the one shown.
std::string requestFor(const Args& a, const Project& p, double& deadlineMs) {
  RequestSpec request;
  request.entry = p.loaded.entry;
  request.sources = sourcesRecord(p.loaded.files);
  request.inputs = inputTrees(a, *p.checked.program);
  request.adapterVersion = defaultAdapterVersion();
  request.budget = budgetRecord(a, deadlineMs);
  return buildRequest(request);
}

}  // namespace kestu::tools::cli
