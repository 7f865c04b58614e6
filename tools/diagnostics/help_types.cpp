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

// Correctly spelled names. ourType accepts them as they stand, and typesHelp offers them as
// candidates when it looks for a name close to an unknown type.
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

// A token may have no recorded end. Its own offset then stands in, so a length computed from it is
// zero rather than undefined.
std::size_t endOf(const SourceToken& t) { return t.end.value_or(t.offset); }

// The operand that ends with token `last` (a name, literal, call or
// parenthesis), as a token index range [first, last].
std::size_t operandStart(const std::vector<SourceToken>& t, std::size_t last) {
  // Only a closing bracket can end an operand of several tokens; any other token is the whole
  // operand.
  if (!isClose(t[last])) return last;
  int depth = 0;
  // The scan starts on `last` itself, so the closer there raises depth to 1 before an opener is
  // met. The `k-- > 0` form lets the unsigned index reach 0 without wrapping.
  for (std::size_t k = last + 1; k-- > 0;) {
    if (isClose(t[k])) ++depth;
    // Depth returns to 0 at the matching opener. If that is a `(` right after an identifier, the
    // name belongs to the operand: for `len ( xs )` with last = 3 the opener is 1 and the result
    // is 0.
    if (isOpen(t[k]) && --depth == 0)
      return k > 0 && t[k - 1].kind == TokenKind::Identifier && isSymbol(t[k], u"(") ? k - 1 : k;
  }
  // No opener balances the closer, so the operand shrinks to its last token and the range stays
  // valid.
  return last;
}
// The mirror of operandStart, returning the inclusive last index. The caller must pass an index
// inside the token list.
std::size_t operandEnd(const std::vector<SourceToken>& t, std::size_t first) {
  std::size_t k = first;
  // Steps from a call's name onto its `(`, so that the bracket count below covers the arguments.
  // For `len ( xs )` with first = 0, k becomes 1 and the result is 3.
  if (t[k].kind == TokenKind::Identifier && k + 1 < t.size() && isSymbol(t[k + 1], u"(")) ++k;
  if (!isOpen(t[k])) return k;
  int depth = 0;
  for (; k < t.size(); ++k) {
    if (isOpen(t[k])) ++depth;
    if (isClose(t[k]) && --depth == 0) return k;
  }
  // The bracket is never closed, as happens in half-written source; the first token alone is
  // returned.
  return first;
}

// The type of the operand [a, b] where it is plain to see: a literal, a
// declared name, a reader or a function whose result type is written.
std::u16string operandType(const ProjectView& view, const FileInfo& f, std::size_t a,
                           std::size_t b) {
  // An empty string means the type is not known. Callers test for it and then give more general
  // help, so a new case here should return a type only when it is certain.
  const auto& t = f.tokens;
  if (a == b && t[a].kind == TokenKind::Text) return u"Text";
  if (a == b && t[a].kind == TokenKind::Number) return t[a].isFloat ? u"Float" : u"Int";
  if (a == b && (isWord(t[a], u"yes") || isWord(t[a], u"no"))) return u"Truth";
  // The offset of the use goes along with the name, so the lookup is tied to this place in the
  // file.
  if (a == b && t[a].kind == TokenKind::Identifier) return declaredType(f, t[a].value, t[a].offset);
  // A call needs at least a name, `(` and `)`, hence b is at least a + 2.
  if (b > a + 1 && t[a].kind == TokenKind::Identifier && isSymbol(t[a + 1], u"(")) {
    static const std::pair<std::u16string_view, std::u16string_view> RESULTS[] = {
        {u"readInt", u"Int"},     {u"readFloat", u"Float"}, {u"readText", u"Text"},
        {u"readTruth", u"Truth"}, {u"len", u"Int"},         {u"hasField", u"Truth"}};
    // The builtins in this table are matched before the program's own functions, so on an equal
    // name the table decides.
    for (const auto& [name, type] : RESULTS)
      if (t[a].value == name) return std::u16string(type);
    if (const FunctionInfo* fn = visibleFunction(view, f, t[a].value)) return fn->result;
  }
  return u"";
}

// Translates foreign spellings first, then passes our own names through: `str` gives `Text`, and
// `Int` gives `Int`. Empty means neither, for instance a schema name.
std::u16string ourType(std::u16string_view n) {
  for (const auto& [other, ours] : TYPE_SYNONYMS)
    if (other == n) return std::u16string(ours);
  for (auto b : BASE_TYPES)
    if (b == n) return std::u16string(b);
  return u"";
}

// `List<Int>`, `Array<Text>`, `Vec<T>`, `list[int]`, `Option<T>`,
// `Optional[T]` from the token `k`: the type written here, as a fix.
bool genericType(Diagnostic& d, const FileInfo& f, std::size_t k) {
  const auto& tok = f.tokens;
  // Four tokens are needed: name, opener, item type, closer. The length test comes first because
  // the checks below read up to k + 3. Nested forms such as `List<List<Int>>` do not fit and
  // return false.
  if (k + 3 >= tok.size() || tok[k].kind != TokenKind::Identifier) return false;
  const std::u16string& name = tok[k].value;
  bool list = name == u"List" || name == u"Array" || name == u"Vec" || name == u"list" ||
              name == u"Sequence" || name == u"Iterable" || name == u"ReadonlyArray";
  bool optional = name == u"Option" || name == u"Optional" || name == u"Maybe";
  if (!(list || optional) || !(isSymbol(tok[k + 1], u"<") || isSymbol(tok[k + 1], u"[")) ||
      tok[k + 2].kind != TokenKind::Identifier ||
      !(isSymbol(tok[k + 3], u">") || isSymbol(tok[k + 3], u"]")))
    return false;
  // The item type is translated too, so `list[int]` becomes `Int[]`. A name ourType does not know
  // is kept as written, so `Option<User>` becomes `User?`.
  std::u16string inner = ourType(tok[k + 2].value);
  if (inner.empty()) inner = tok[k + 2].value;
  std::string fixed = base::toUtf8(inner) + (list ? "[]" : "?");
  d.help = (list ? "a list type is written with `[]` after its item type: `"
                 : "an optional type is written with `?` after it: `") +
           fixed + "`";
  // The edit runs from the start of the outer name to the end of the closer, so `Vec<str>` is
  // replaced as a whole by `Text[]`.
  d.fixes.push_back({"write `" + fixed + "`",
                     true,
                     {editOf(f, tok[k].offset,
                             tok[k + 3].end.value_or(tok[k + 3].offset) - tok[k].offset, fixed)}});
  return true;
}

// A value of the program called like an object with methods.
bool methodOnValue(Diagnostic& d, const FileInfo& f, const std::string& name, std::size_t offset) {
  // An empty type means the name is not a declared value. The diagnostic is left untouched in that
  // case, so callers can go on to their other explanations.
  std::u16string type = declaredType(f, base::u16(name), offset);
  if (type.empty()) return false;
  // The stages suggested depend on the type: a Text gets the text stages, and every other type
  // gets the item stages and `toText`.
  d.help = "`" + name + "` is a " + base::toUtf8(type) +
           ", and values have no methods: pipe it into a stage, such as `" + name +
           (type == u"Text" ? " |> contains(part)`, `|> startsWith(prefix)`, `|> "
                              "split(separator)`, `|> slice(start, "
                              "count)`, `|> parseInt()`"
                            : " |> each(f)`, `|> filter(test)`, `|> at(index)`, `|> toText()`") +
           ", or pass it to a builtin, `len(" + name + ")`";
  return true;
}

// Gives a literal to put into `orElse`. Truth and names declared by the program have none here;
// the empty result makes typesHelp write the word `fallback` and leave out the `orElse` fix.
std::u16string defaultOf(std::u16string_view type) {
  if (type == u"Text") return u"\"\"";
  if (type == u"Int") return u"0";
  if (type == u"Float") return u"0.0";
  if (type == u"Record") return u"{}";
  // The length test demands an item type before the brackets: `Int[]` qualifies, a bare `[]` does
  // not.
  if (type.size() > 2 && type.substr(type.size() - 2) == u"[]") return u"[]";
  return u"";
}

// "Derive a is Text?, declared Text", "Local x receives ...", "Function f
// returns ...": the type found and the one declared.
std::optional<std::pair<std::string, std::string>> declaredMismatch(const std::string& m) {
  // Each verb is tried in turn. "Local x receives Int?, declared Int" has no " is ", matches on "
  // receives ", and yields the pair `Int?` and `Int`.
  for (const char* verb : {" is ", " receives ", " returns "}) {
    if (!(startsWith(m, "Derive ") || startsWith(m, "Local ") || startsWith(m, "Function ")))
      return std::nullopt;
    std::size_t v = m.find(verb);
    std::size_t declared = m.find(", declared ");
    // Both markers must be present and in this order, or the length computed below would wrap
    // around.
    if (v == std::string::npos || declared == std::string::npos || declared < v) continue;
    std::size_t from = v + std::string(verb).size();
    // 11 is the length of ", declared ", so the second part is what follows it up to the end of
    // the message.
    return std::pair{m.substr(from, declared - from), m.substr(declared + 11)};
  }
  return std::nullopt;
}

}  // namespace

// Branches are tried from top to bottom, and one that returns true ends the search. Several codes
// appear more than once, with the specific messages first and the general wording later, so moving
// a general branch up would hide the specific ones. The file of the site must be set, while its
// token may be null and is tested before use.
bool typesHelp(const HelpSite& s) {
  Diagnostic& d = s.d;
  const FileInfo* f = s.f;
  const ProjectView& view = s.view;
  const std::string& m = d.message;
  const std::string& c = d.code;
  const std::size_t at = s.at;
  const std::size_t offset = s.offset;
  using Kind = ProjectView::Kind;

  // An optional value where a plain one is declared: a fallback or require.
  if (c == "TYPE_MISMATCH")
    if (auto types = declaredMismatch(m); types && types->first == types->second + "?") {
      // Reached only when the two types differ by the `?` alone, such as `Text?` declared `Text`.
      // `Int?` declared `Float` goes on to the general mismatch branch.
      const std::string& plain = types->second;
      // Without a range the help still reads well, with the word `value` in place of the
      // expression, but no fix is made because there is no place to insert it.
      auto range = statementExpression(*f, offset);
      std::string expression = range ? base::toUtf8(std::u16string_view(f->text).substr(
                                           range->start, range->end - range->start))
                                     : "value";
      std::u16string fallback = defaultOf(base::u16(plain));
      d.help = "the value may be absent (" + types->first + ") where a " + plain +
               " is needed: give a fallback, `" + expression + " |> orElse(" +
               (fallback.empty() ? "fallback" : base::toUtf8(fallback)) +
               ")`, or fail the run when it is absent, `" + expression + " |> require()`";
      // Both fixes are insertions of length 0 at the end of the expression, so the author's text
      // is kept and only a stage is added.
      if (range) {
        if (!fallback.empty())
          d.fixes.push_back(
              {"add `|> orElse(" + base::toUtf8(fallback) + ")`",
               false,
               {editOf(*f, range->end, 0, " |> orElse(" + base::toUtf8(fallback) + ")")}});
        // `require()` needs no default, so it is offered for types that defaultOf cannot serve,
        // such as Truth.
        d.fixes.push_back(
            {"add `|> require()`", false, {editOf(*f, range->end, 0, " |> require()")}});
      }
      return true;
    }

  // A Result where a plain value is needed: match it, with its own types.
  if (c == "RESULT_TYPE" && m == "Named Result is forbidden in this operation" && s.token) {
    // The operand at the place, or either side of the operator there.
    std::vector<std::pair<std::size_t, std::size_t>> operands;
    const auto& tok = f->tokens;
    // On an identifier the operand starts at that token and runs through the closing bracket if it
    // is a call.
    if (s.token->kind == TokenKind::Identifier) operands.emplace_back(at, operandEnd(tok, at));
    // On an operator both neighbours must exist, because operandStart and operandEnd index the
    // tokens without a bounds check of their own.
    if (s.token->kind == TokenKind::Symbol && at > 0 && at + 1 < tok.size()) {
      operands.emplace_back(operandStart(tok, at - 1), at - 1);
      operands.emplace_back(at + 1, operandEnd(tok, at + 1));
    }
    std::u16string result, success;
    std::size_t first = 0, last = 0;
    for (const auto& [a, b] : operands) {
      std::u16string type = operandType(view, *f, a, b);
      // A non-empty resultType is what marks a type as a declared Result. The first operand that
      // passes wins, so the left side of an operator goes before the right.
      if (!type.empty() && !resultType(view, type).empty()) {
        result = type, success = resultType(view, type), first = a, last = b;
        break;
      }
    }
    // If no operand could be typed, control falls through to the later RESULT_TYPE branch, which
    // gives the same advice without names.
    if (!result.empty()) {
      std::string value = base::toUtf8(std::u16string_view(f->text).substr(
          tok[first].offset, endOf(tok[last]) - tok[first].offset));
      std::string r = base::toUtf8(result), t = base::toUtf8(success);
      // Functions of the file that fit as the two handlers.
      std::string onOk, onErr;
      // The first one-parameter function taking the success type is chosen. Only the parameter is
      // compared, not what the function returns, which is why the help says "perhaps".
      for (const FunctionInfo& fn : f->functions)
        if (fn.params.size() == 1 && fn.params[0].second == success && onOk.empty())
          onOk = base::toUtf8(fn.name);
      // The error handler takes a Text. When the success type is Text as well, the same function
      // would fit both roles, so the one already chosen is skipped.
      for (const FunctionInfo& fn : f->functions)
        if (fn.params.size() == 1 && fn.params[0].second == u"Text" &&
            base::toUtf8(fn.name) != onOk && onErr.empty())
          onErr = base::toUtf8(fn.name);
      d.help = "`" + value + "` holds the Result " + r + " (a success " + t +
               ", or an error Text): take it apart with `" + value +
               " |> match(onOk, onErr)`, where `fn onOk(value: " + t +
               ") -> U` handles a success and `fn onErr(reason: Text) -> U` an error";
      // A single handler would make an incomplete `match`, so the example appears only when both
      // were found.
      if (!onOk.empty() && !onErr.empty())
        d.help += " (here perhaps `" + value + " |> match(" + onOk + ", " + onErr + ")`)";
      return true;
    }
  }

  // `+` of a Text and a number or Truth: the other side through toText.
  if (c == "TYPE_MISMATCH" && m == "+ requires typed numeric operands" && s.token &&
      isSymbol(*s.token, u"+") && at > 0 && at + 1 < f->tokens.size()) {
    // Both ranges are inclusive token indexes. In `name + len(xs)` the left one is a single token
    // and the right one spans four, from `len` to its `)`.
    std::size_t la = operandStart(f->tokens, at - 1), lb = at - 1;
    std::size_t ra = at + 1, rb = operandEnd(f->tokens, at + 1);
    std::u16string left = operandType(view, *f, la, lb), right = operandType(view, *f, ra, rb);
    auto convertible = [](const std::u16string& type) {
      return type == u"Int" || type == u"Float" || type == u"Truth";
    };
    // Set only when one side is Text and the other is Int, Float or Truth. The two conditions
    // below exclude each other, because Text is not convertible; an unknown side leaves it empty.
    std::optional<std::pair<std::size_t, std::size_t>> wrap;
    if (left == u"Text" && convertible(right)) wrap = std::pair{ra, rb};
    if (right == u"Text" && convertible(left)) wrap = std::pair{la, lb};
    d.help = "`+` adds two numbers or joins two Texts; turn a number into Text with `|> toText()`";
    // For `"n: " + count` the operand `count` becomes `(count |> toText())`. The parentheses
    // confine the pipe to this operand instead of the whole sum.
    if (wrap) {
      std::size_t from = f->tokens[wrap->first].offset, to = endOf(f->tokens[wrap->second]);
      std::string operand = base::toUtf8(std::u16string_view(f->text).substr(from, to - from));
      std::string fixed = "(" + operand + " |> toText())";
      d.help += ": `" + fixed + "`";
      d.fixes.push_back({"write `" + fixed + "`", true, {editOf(*f, from, to - from, fixed)}});
    }
    return true;
  }

  // Records and lists have no `==`.
  if (c == "TYPE_MISMATCH" && startsWith(m, "Comparison requires primitive operands")) {
    d.help =
        "only numbers, Texts and Truth values compare; compare records by a field "
        "(`readText(a, \"id\") == readText(b, \"id\")`) or by their JSON, `(a |> toJson()) == (b "
        "|> "
        "toJson())`, and lists by their length or items (`len(xs)`, `xs |> at(0)`)";
    return true;
  }

  // `name.method(...)` on a value of the program, read as an interface call.
  if (c == "MISSING_USE") {
    // Takes the last word of the message. Without a space, rfind returns npos, and adding 1 wraps
    // to 0, so the whole message is used.
    std::string module = m.substr(m.rfind(' ') + 1);
    // Declared values go first: an input named `math` gets advice about pipes, not the text about
    // a missing Math module.
    if (methodOnValue(d, *f, module, offset)) return true;
    if (module == "console" || module == "Console" || module == "System" || module == "fmt") {
      d.help =
          "a program does not print: name the value with a derive and answer it with `output NAME`";
      return true;
    }
    if (module == "Math" || module == "math") {
      d.help =
          "there is no Math module: `choose(a > b, a, b, b)` is the larger of two numbers, "
          "`n |> quotient(m)` and `n |> remainder(m)` divide Ints";
      return true;
    }
  }

  // Two choices make four texts: the code tells a schema from a Result, and the word "outputs" in
  // the message tells the way out of the program from the way in.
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
  // Catches what the earlier branch with the same message let through: no token at the place, or
  // no operand whose type is known to be a Result.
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
  // The name is neither a declared value nor one of the foreign modules handled above, so it is
  // taken as a module to import.
  if (c == "MISSING_USE") {
    std::string module = m.substr(m.rfind(' ') + 1);
    d.help = "add `use " + module + "` as the first line of the kestusky block";
    // The entry's block may be in another file than the call.
    for (const FileInfo& g : view.files()) {
      // A file without inputs and derives is passed over as not holding the entry's block.
      if (g.inputs.empty() && g.derives.empty()) continue;
      // Looks for the word `kestusky`, any one token, then `{`. The bound k + 2 keeps the brace
      // lookup inside the list.
      for (std::size_t k = 0; k + 2 < g.tokens.size(); ++k)
        if (isWord(g.tokens[k], u"kestusky") && isSymbol(g.tokens[k + 2], u"{") &&
            g.tokens[k + 2].end) {
          // The edit belongs to file g, not to the file of the diagnostic. It inserts a new line
          // just after the brace, and the return that follows keeps it to one fix.
          d.fixes.push_back({"add `use " + module + "`",
                             true,
                             {editOf(g, *g.tokens[k + 2].end, 0, "\n  use " + module)}});
          return true;
        }
    }
    // No block was found; the help alone still tells what to add.
    return true;
  }
  // methodOnValue fills in the help only when it returns true. An undeclared name before the dot
  // therefore falls through to the general FUNCTION_EFFECT texts below.
  if (c == "FUNCTION_EFFECT" && s.token && s.token->kind == TokenKind::Identifier &&
      at + 1 < f->tokens.size() && isSymbol(f->tokens[at + 1], u".") &&
      methodOnValue(d, *f, base::toUtf8(s.token->value), offset))
    return true;
  // The place is the bracket after the type name, as in `List<Int>`, so the generic type starts
  // one token earlier.
  if (c == "SYNTAX" && at > 0 && s.token &&
      (isSymbol(*s.token, u"<") || isSymbol(*s.token, u"[")) && genericType(d, *f, at - 1))
    return true;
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
      // Quotes the signature up to its first colon; when there is none, find returns npos and all
      // of it is quoted.
      d.help = "`" + base::toUtf8(name) + "` is a function, not a pipe stage: write `" +
               std::string(*builtinSignature(name))
                   .substr(0, std::string(*builtinSignature(name)).find(':')) +
               "`";
      return true;
    }
    // Spelling comes before the program's functions: a function whose name is close to a stage
    // gets the stage suggestion, not the `each` advice below.
    if (auto near = closestName(name, stageNames())) {
      d.help = "did you mean `" + base::toUtf8(*near) + "`? (" +
               std::string(*stageSignature(*near)) + ")";
      return true;
    }
    if (visibleFunction(view, *f, name))
      d.help = "to call `" + base::toUtf8(name) + "` on every item write `|> each(" +
               base::toUtf8(name) + ")`";
    // Ends the search even when nothing matched, in which case no help text was set here.
    return true;
  }
  if (c == "TYPE" &&
      (startsWith(m, "Expected Int, Float") || startsWith(m, "Unknown annotation type "))) {
    const SourceToken* t = tokenAt(*f, offset);
    // Starts as the token at the place and is replaced by the name in the message where there is
    // one, since the place may hold some other token.
    std::optional<std::u16string> name;
    if (t && t->kind == TokenKind::Identifier) name = t->value;
    if (startsWith(m, "Unknown annotation type ")) {
      // The message names the type, bare of `[]` and `?`.
      std::u16string written = tail(m, "Unknown annotation type ");
      // Strips suffixes from the back in any mix: `Usr[]?` loses `?`, `]` and `[` and leaves
      // `Usr`.
      while (!written.empty() &&
             (written.back() == u'?' || written.back() == u']' || written.back() == u'['))
        written.pop_back();
      if (!written.empty()) name = written;
    }
    for (const auto& [other, ours] : TYPE_SYNONYMS)
      if (name && other == *name) {
        d.help = "did you mean `" + base::toUtf8(ours) + "`?";
        // The edit is made only if the token at the place is the very name complained about;
        // otherwise it would overwrite something else. Only the name is replaced, so `string[]`
        // turns into `Text[]`.
        if (t && t->value == *name && t->end)
          d.fixes.push_back({"write `" + base::toUtf8(ours) + "`",
                             true,
                             {editOf(*f, t->offset, *t->end - t->offset, base::toUtf8(ours))}});
        return true;
      }
    // The same check guards the generic form, because genericType reads the tokens that follow the
    // name.
    if (name && t && t->value == *name && genericType(d, *f, tokenIndexAt(*f, offset))) return true;
    // Left for list names that genericType refused, such as a bare `List` or one with a nested
    // item type.
    if (name && (*name == u"List" || *name == u"Array")) {
      d.help = "a list type is written with `[]` after its item type: `Int[]`, `Record[]`";
      return true;
    }
    if (name) {
      std::vector<std::u16string> local(std::begin(BASE_TYPES), std::end(BASE_TYPES));
      for (auto& n : view.inScope(*f, Kind::Schema)) local.push_back(n);
      for (auto& n : view.inScope(*f, Kind::Result)) local.push_back(n);
      // Base types, schemas and Results in scope are compared first. The second call, for Results
      // with no local candidates, runs only if the first gave no text.
      d.help = suggest(view, *f, *name, local, Kind::Schema, &d, offset);
      if (d.help.empty()) d.help = suggest(view, *f, *name, {}, Kind::Result);
      // Without a suggestion nothing further down handles this code, so the function ends by
      // returning false.
      if (!d.help.empty()) return true;
    }
  }
  if (c == "TYPE_MISMATCH" && m == "Comparison requires compatible typed operands") {
    // The operands' types where they are written plainly: a literal, or a
    // name declared `name: Type` before the comparison.
    auto typeOf = [&](std::size_t k) -> std::string {
      // The right operand is asked for as at + 1 without a check, so the end of the list is
      // handled here.
      if (k >= f->tokens.size()) return "";
      const SourceToken& t = f->tokens[k];
      if (t.kind == TokenKind::Text) return "Text";
      // The spelling decides: a point or an exponent makes a Float, so `10` is Int while `2.5` and
      // `1e3` are Float.
      if (t.kind == TokenKind::Number)
        return base::toUtf8(std::u16string_view(f->text).substr(
                                t.offset, t.end.value_or(t.offset) - t.offset))
                           .find_first_of(".eE") == std::string::npos
                   ? "Int"
                   : "Float";
      if (t.kind != TokenKind::Identifier) return "";
      std::string type;
      // The loop does not stop at the first match, so the last declaration before the use wins
      // when a name is declared more than once.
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
    // Only the single tokens beside the operator are looked at. In `len(a) == "2"` the left one is
    // `)`, its type stays empty, and the sentence about both sides is dropped.
    std::string left = at > 0 ? typeOf(at - 1) : "", right = typeOf(at + 1);
    std::string both = !left.empty() && !right.empty() && left != right
                           ? "the left side is " + left + " and the right side " + right + "; "
                           : "";
    d.help = both +
             "compare values of one type: turn a number into Text with `(n |> toText())`, "
             "a Text into an Int with `(t |> parseInt())` (a Float with `parseFloat()`)";
    return true;
  }
  // Takes every TYPE_MISMATCH still left and always returns true, even if no text was found. A new
  // case for this code has to go above this branch or inside it.
  if (c == "TYPE_MISMATCH") {
    if (startsWith(m, "choose ")) {
      // Dereferenced without a test, so `choose` must keep its entry among the builtin signatures.
      d.help = std::string(*builtinSignature(u"choose"));
      return true;
    }
    std::size_t expects = m.find(" expects ");
    std::size_t argument = m.find(" of ");
    std::u16string callee;
    // The name counts only if " expects " starts at the first space, which makes it the first word
    // of the message.
    if (expects != std::string::npos && m.find(' ') == expects)
      callee = base::u16(m.substr(0, expects));
    if (startsWith(m, "Argument ") && argument != std::string::npos) {
      // "Argument 2 of greet requires Int" gives `greet`; 4 is the length of " of ". If " requires
      // " is missing, the count is huge and substr clips it to the end of the message.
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
    // Builtins are searched before stages, so a name found in both tables, when the message says "
    // requires ", gets the builtin's signature.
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
    // Reached only when the earlier `+` branch could not look at operands: no token, a token other
    // than `+`, or nothing on one side of it.
    if (m == "+ requires typed numeric operands") {
      d.help =
          "`+` adds two numbers or joins two Texts; turn a number into Text with `|> toText()`";
      return true;
    }
    // Optional values were dealt with at the top. "Derive total is Int, declared Text" gives
    // actual `Int` and wanted `Text`, which leads to the `toText()` advice.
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
    // Looks at no more than the three tokens before the place: with at = 10 these are 9, 8 and 7.
    // That is enough to find `take` behind its `(` in `take(n)`.
    for (std::size_t k = at; k-- > 0 && k + 4 > at;) {
      const SourceToken& t = f->tokens[k];
      if (isWord(t, u"take")) {
        d.help = "take's count is a number written in place: `list |> take(3)`";
        // A computed count: the builtin take(list, n) takes any Int.
        const auto& tok = f->tokens;
        auto range = statementExpression(*f, offset);
        // The rewrite needs the piped form with an opening parenthesis and a known expression;
        // otherwise the plain text set above stays.
        if (k >= 1 && isSymbol(tok[k - 1], u"|>") && k + 1 < tok.size() &&
            isSymbol(tok[k + 1], u"(") && range) {
          std::size_t close = operandEnd(tok, k);
          // The piped value: back to an opener or comma that holds it, or the
          // expression's start.
          std::size_t from = k - 1;
          int depth = 0;
          // Walks back from the pipe without leaving the expression. Closers raise depth, so
          // commas and openers of finished inner calls are passed over, and a whole chain like `xs
          // |> filter(f)` is kept as the list.
          while (from > 0 && tok[from - 1].offset >= range->start) {
            const SourceToken& p = tok[from - 1];
            if (isClose(p)) ++depth;
            // An opener at depth 0 encloses the pipeline and ends the walk; any other opener
            // closes off an inner group and lowers depth. In `len(xs |> take(n))` the walk stops
            // after `len(`, so the list is `xs` and the result is `take(xs, n)`.
            if (isOpen(p) && depth-- == 0) break;
            if (depth == 0 && isSymbol(p, u",")) break;
            --from;
          }
          // An unclosed parenthesis makes operandEnd return k, which fails the first test. The
          // second demands at least one token before the pipe, so that k - 2 below lies in the
          // list.
          if (close > k + 1 && from < k - 1) {
            std::u16string_view text = f->text;
            std::string list =
                base::toUtf8(text.substr(tok[from].offset, endOf(tok[k - 2]) - tok[from].offset));
            std::string count =
                base::toUtf8(text.substr(tok[k + 2].offset, tok[close].offset - tok[k + 2].offset));
            std::string fixed = "take(" + list + ", " + count + ")";
            d.help =
                "the stage `take` needs a count written as a number; for a computed count use the "
                "builtin, `" +
                fixed + "`";
            // Replaces everything from the start of the list through the closing parenthesis, pipe
            // included, so the stage and the builtin do not both remain.
            d.fixes.push_back(
                {"write `" + fixed + "`",
                 true,
                 {editOf(*f, tok[from].offset, endOf(tok[close]) - tok[from].offset, fixed)}});
          }
        }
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

// Walks back from the place to the innermost parenthesis still open, then looks up the name before
// it. The signature comes from the stage table, the builtins or the program's functions, depending
// on whether a pipe precedes the name.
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
    // Starts just before the place. In `f(g(1), ` the `)` raises depth to 1, the `(` of `g` brings
    // it back to 0, and the `(` of `f` is the one that counts.
    for (std::size_t k = at; k-- > 0;) {
      const SourceToken& t = f->tokens[k];
      if (isSymbol(t, u")") || isSymbol(t, u"]") || isSymbol(t, u"}")) ++depth;
      // An open list or block lies between the place and any call, so the trouble is not in the
      // call's own argument list and the search stops.
      if (isSymbol(t, u"[") || isSymbol(t, u"{")) {
        if (depth == 0) break;
        --depth;
      }
      if (!isSymbol(t, u"(")) continue;
      if (depth > 0) {
        --depth;
        continue;
      }
      // A parenthesis without a name before it only groups an expression; outer calls are not
      // tried.
      if (k == 0 || f->tokens[k - 1].kind != TokenKind::Identifier) break;
      const std::u16string& name = f->tokens[k - 1].value;
      // Keeps the tables apart: a piped name is looked up only as a stage, and an unpiped one only
      // as a builtin or a function.
      const bool piped = k >= 2 && isSymbol(f->tokens[k - 2], u"|>");
      if (piped && stageSignature(name)) {
        d.help = "the stage is written " + std::string(*stageSignature(name));
      } else if (!piped && builtinSignature(name)) {
        d.help = std::string(*builtinSignature(name));
      } else if (const FunctionInfo* fn = visibleFunction(view, *f, name); fn && !piped) {
        d.help = "the function is " + signatureOf(*fn);
      }
      // An unknown name leaves the help empty, and the search ends there rather than explaining an
      // outer call.
      if (!d.help.empty()) return true;
      break;
    }
  }
  return false;
}

}  // namespace kestu::tools::help
