// Help lines for types and calls: the types a language from elsewhere would
// write, operand and argument types, effects and pipeline stages, and the
// signature of a call the parser stopped in.
#include <algorithm>

#include "base/text.h"
#include "compiler/compiler.h"
#include "help_lines.h"

namespace kestu::tools::help {

using base::Value;
using compiler::SourceToken;
using compiler::TokenKind;

namespace {

const std::u16string_view BASE_TYPES[] = {u"Int", u"Float", u"Text", u"Truth", u"Record"};

// Type names of other languages and what they are called here.
const std::pair<std::u16string_view, std::u16string_view> TYPE_SYNONYMS[] = {
    {u"int", u"Int"},      {u"Integer", u"Int"},   {u"integer", u"Int"},   {u"Number", u"Float"},
    {u"number", u"Float"}, {u"float", u"Float"},   {u"Double", u"Float"},  {u"double", u"Float"},
    {u"String", u"Text"},  {u"string", u"Text"},   {u"str", u"Text"},      {u"text", u"Text"},
    {u"Bool", u"Truth"},   {u"bool", u"Truth"},    {u"Boolean", u"Truth"}, {u"boolean", u"Truth"},
    {u"truth", u"Truth"},  {u"Object", u"Record"}, {u"object", u"Record"}, {u"Map", u"Record"},
    {u"Dict", u"Record"},  {u"record", u"Record"},
};

}  // namespace

bool typesHelp(const HelpSite& s) {
  Diagnostic& d = s.d;
  const FileInfo* f = s.f;
  const ProjectView& view = s.view;
  const std::string& m = d.message;
  const std::string& c = d.code;
  const std::size_t at = s.at;
  const std::size_t offset = s.offset;
  using Kind = ProjectView::Kind;

  if (c == "SCHEMA_BOUNDARY" || c == "RESULT_BOUNDARY") {
    const bool schema = c == "SCHEMA_BOUNDARY";
    if (m.find("outputs") != std::string::npos)
      d.help = schema ? "output a plain record instead: `derive plain: Record = value |> "
                        "toRecord()` and `output plain`"
                      : "output what the Result holds: `derive text: Text = value |> "
                        "match(onOk, onErr)` and `output text`";
    else
      d.help = schema ? "take the input as a Record and check it inside: `input r: Record`, then "
                        "`r |> asSchema(S)`"
                      : "take the input as its plain type and build the Result inside with "
                        "`|> ok(R)` or `|> err(R)`";
    return true;
  }
  if (c == "FUNCTION_CYCLE") {
    d.help =
        "functions cannot call themselves, directly or through others; go over items with "
        "`each`, `filter` or `fold`, or count with `repeat`";
    return true;
  }
  if (c == "DERIVE_CYCLE") {
    d.help =
        "a derive cannot depend on itself through other derives; compute the shared part "
        "in a derive of its own";
    return true;
  }
  if (c == "RESULT_TYPE" && m == "Named Result is forbidden in this operation") {
    d.help = "take a Result apart first: `value |> match(onOk, onErr)`";
    return true;
  }
  if (c == "RESULT_TYPE" && m == "match requires a known Result") {
    d.help =
        "match takes a value of a declared Result: `result R: T`, built with `x |> ok(R)` "
        "or `text |> err(R)`";
    return true;
  }
  if (c == "OUTPUT" && m == "Module requires at least one output") {
    d.help = "name what the program answers with `output NAME` in the kestusky block";
    return true;
  }
  if (c == "MISSING_USE") {
    std::string module = m.substr(m.rfind(' ') + 1);
    d.help = "add `use " + module + "` as the first line of the kestusky block";
    return true;
  }
  if (c == "FUNCTION_EFFECT") {
    if (startsWith(m, "Pure functions cannot call"))
      d.help = "declare the function as `effect fn`; effect functions are called from derives only";
    else
      d.help =
          "call effect functions only from a derive, and hand their result to pure "
          "functions as an argument";
    return true;
  }
  if (c == "PIPELINE" && startsWith(m, "Unsupported pipeline stage ")) {
    std::u16string name = tail(m, "Unsupported pipeline stage ");
    if (builtinSignature(name)) {
      d.help = "`" + base::toUtf8(name) + "` is a function, not a pipe stage: write `" +
               std::string(*builtinSignature(name))
                   .substr(0, std::string(*builtinSignature(name)).find(':')) +
               "`";
      return true;
    }
    if (auto near = closestName(name, stageNames())) {
      d.help = "did you mean `" + base::toUtf8(*near) + "`? (" +
               std::string(*stageSignature(*near)) + ")";
      return true;
    }
    if (visibleFunction(view, *f, name))
      d.help = "to call `" + base::toUtf8(name) + "` on every item write `|> each(" +
               base::toUtf8(name) + ")`";
    return true;
  }
  if (c == "TYPE" &&
      (startsWith(m, "Expected Int, Float") || startsWith(m, "Unknown annotation type "))) {
    const SourceToken* t = tokenAt(*f, offset);
    std::optional<std::u16string> name;
    if (t && t->kind == TokenKind::Identifier) name = t->value;
    if (startsWith(m, "Unknown annotation type ")) {
      // The message names the type, bare of `[]` and `?`.
      std::u16string written = tail(m, "Unknown annotation type ");
      while (!written.empty() &&
             (written.back() == u'?' || written.back() == u']' || written.back() == u'['))
        written.pop_back();
      if (!written.empty()) name = written;
    }
    for (const auto& [other, ours] : TYPE_SYNONYMS)
      if (name && other == *name) {
        d.help = "did you mean `" + base::toUtf8(ours) + "`?";
        return true;
      }
    if (name && (*name == u"List" || *name == u"Array")) {
      d.help = "a list type is written with `[]` after its item type: `Int[]`, `Record[]`";
      return true;
    }
    if (name) {
      std::vector<std::u16string> local(std::begin(BASE_TYPES), std::end(BASE_TYPES));
      for (auto& n : view.inScope(*f, Kind::Schema)) local.push_back(n);
      for (auto& n : view.inScope(*f, Kind::Result)) local.push_back(n);
      d.help = suggest(view, *f, *name, local, Kind::Schema);
      if (d.help.empty()) d.help = suggest(view, *f, *name, {}, Kind::Result);
      if (!d.help.empty()) return true;
    }
  }
  if (c == "TYPE_MISMATCH" && m == "Comparison requires compatible typed operands") {
    // The operands' types where they are written plainly: a literal, or a
    // name declared `name: Type` before the comparison.
    auto typeOf = [&](std::size_t k) -> std::string {
      if (k >= f->tokens.size()) return "";
      const SourceToken& t = f->tokens[k];
      if (t.kind == TokenKind::Text) return "Text";
      if (t.kind == TokenKind::Number)
        return base::toUtf8(std::u16string_view(f->text).substr(
                                t.offset, t.end.value_or(t.offset) - t.offset))
                           .find_first_of(".eE") == std::string::npos
                   ? "Int"
                   : "Float";
      if (t.kind != TokenKind::Identifier) return "";
      std::string type;
      for (std::size_t j = 0; j + 2 < f->tokens.size() && j < k; ++j)
        if (f->tokens[j].kind == TokenKind::Identifier && f->tokens[j].value == t.value &&
            isSymbol(f->tokens[j + 1], u":") && f->tokens[j + 2].kind == TokenKind::Identifier) {
          type = base::toUtf8(f->tokens[j + 2].value);
          if (j + 4 < f->tokens.size() && isSymbol(f->tokens[j + 3], u"[") &&
              isSymbol(f->tokens[j + 4], u"]"))
            type += "[]";
        }
      return type;
    };
    std::string left = at > 0 ? typeOf(at - 1) : "", right = typeOf(at + 1);
    std::string both = !left.empty() && !right.empty() && left != right
                           ? "the left side is " + left + " and the right side " + right + "; "
                           : "";
    d.help = both +
             "compare values of one type: turn a number into Text with `(n |> toText())`, "
             "a Text into an Int with `(t |> parseInt())` (a Float with `parseFloat()`)";
    return true;
  }
  if (c == "TYPE_MISMATCH") {
    if (startsWith(m, "choose ")) {
      d.help = std::string(*builtinSignature(u"choose"));
      return true;
    }
    std::size_t expects = m.find(" expects ");
    std::size_t argument = m.find(" of ");
    std::u16string callee;
    if (expects != std::string::npos && m.find(' ') == expects)
      callee = base::u16(m.substr(0, expects));
    if (startsWith(m, "Argument ") && argument != std::string::npos) {
      std::size_t end = m.find(" requires ", argument);
      callee = base::u16(m.substr(argument + 4, end - argument - 4));
    }
    if (!callee.empty()) {
      if (auto sig = builtinSignature(callee)) {
        d.help = std::string(*sig);
      } else if (callee == u"tools.call") {
        d.help = "tools.call(request: Record) -> Record, called from an `effect fn`";
      } else if (const FunctionInfo* fn = visibleFunction(view, *f, callee)) {
        d.help = "the function is " + signatureOf(*fn);
      }
      return true;
    }
    for (const auto& [name, sig] : BUILTIN_SIGNATURES)
      if (startsWith(m, base::toUtf8(name) + " requires ")) {
        d.help = std::string(sig);
        return true;
      }
    for (const auto& [name, sig] : STAGE_SIGNATURES)
      if (startsWith(m, base::toUtf8(name) + " requires ") ||
          startsWith(m, base::toUtf8(name) + " callback ")) {
        d.help = std::string(sig);
        return true;
      }
    if (m == "/ requires at least one Float operand") {
      d.help =
          "`/` divides Floats: write one operand as a Float (`2.0`, `count + 0.0`); for "
          "whole-number division use `n |> quotient(m)`";
      return true;
    }
    if (m == "and requires Truth operands" || m == "or requires Truth operands") {
      d.help = "`and` and `or` combine Truth values; compare first, e.g. `count > 0 and ready`";
      return true;
    }
    if (m == "+ requires typed numeric operands") {
      d.help =
          "`+` adds two numbers or joins two Texts; turn a number into Text with `|> toText()`";
      return true;
    }
    if (startsWith(m, "Derive ") && m.find(", declared ") != std::string::npos) {
      std::size_t is = m.find(" is ");
      std::size_t declared = m.find(", declared ");
      std::string actual = m.substr(is + 4, declared - is - 4);
      std::string wanted = m.substr(declared + 11);
      if (wanted == "Text" && (actual == "Int" || actual == "Float" || actual == "Truth"))
        d.help = "declare it as " + actual + ", or convert the value with `|> toText()`";
      else
        d.help = "the expression is " + actual + ": declare the derive as " + actual +
                 " or change the expression";
      return true;
    }
    return true;
  }
  if (c == "VALUE" && m == "take count cannot be negative") {
    d.help = "take keeps the first N items: write a count of 0 or more, e.g. `take(3)`";
    return true;
  }
  if (c == "SYNTAX" && m == "Expected numeric literal") {
    for (std::size_t k = at; k-- > 0 && k + 4 > at;) {
      const SourceToken& t = f->tokens[k];
      if (isWord(t, u"take")) {
        d.help = "take's count is a number written in place: `list |> take(3)`";
        return true;
      }
      if (isWord(t, u"keep") || isWord(t, u"map")) {
        d.help = base::toUtf8(t.value) + " compares or combines with a number written in place: `" +
                 (t.value == u"keep" ? "list |> keep(> 3)" : "list |> map(+ 1)") + "`";
        return true;
      }
    }
  }
  if (c == "SCHEMA_FIELD" && startsWith(m, "field requires one bounded literal Text key")) {
    d.help = "write the key as a Text literal: `value |> field(\"title\")`";
    return true;
  }
  return false;
}

bool callShapeHelp(const HelpSite& s) {
  Diagnostic& d = s.d;
  const FileInfo* f = s.f;
  const ProjectView& view = s.view;
  const std::string& c = d.code;
  const std::size_t at = s.at;

  // A stage or call with too few or too many arguments fails in the parser:
  // give the signature of the one whose parentheses hold the place.
  if (c == "SYNTAX" || c == "EXPRESSION" || c == "IDENTIFIER") {
    int depth = 0;
    for (std::size_t k = at; k-- > 0;) {
      const SourceToken& t = f->tokens[k];
      if (isSymbol(t, u")") || isSymbol(t, u"]") || isSymbol(t, u"}")) ++depth;
      if (isSymbol(t, u"[") || isSymbol(t, u"{")) {
        if (depth == 0) break;
        --depth;
      }
      if (!isSymbol(t, u"(")) continue;
      if (depth > 0) {
        --depth;
        continue;
      }
      if (k == 0 || f->tokens[k - 1].kind != TokenKind::Identifier) break;
      const std::u16string& name = f->tokens[k - 1].value;
      const bool piped = k >= 2 && isSymbol(f->tokens[k - 2], u"|>");
      if (piped && stageSignature(name)) {
        d.help = "the stage is written " + std::string(*stageSignature(name));
      } else if (!piped && builtinSignature(name)) {
        d.help = std::string(*builtinSignature(name));
      } else if (const FunctionInfo* fn = visibleFunction(view, *f, name); fn && !piped) {
        d.help = "the function is " + signatureOf(*fn);
      }
      if (!d.help.empty()) return true;
      break;
    }
  }
  return false;
}

}  // namespace kestu::tools::help
