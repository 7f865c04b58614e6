// Help lines for syntax: marks from other languages, `let` and `;`, `=` for
// `==`, the bracket a missing closer left open, and the shape the parser
// expected.
#include <optional>
#include <vector>

#include "base/text.h"
#include "compiler/compiler.h"
#include "help_lines.h"

namespace kestu::tools::help {

using base::Value;
using compiler::SourceToken;
using compiler::TokenKind;

namespace {

// ---------------------------------------------------------------------------
// Brackets left open.

struct OpenBracket {
  // Index into the file's tokens, from which the bracket's text and position are read again.
  std::size_t token = 0;
  // `shapeHelp` tests how this text starts to decide whether a closer can be placed, so the
  // wording in `describeOpen` and those tests must change together.
  std::string what;  // "the body of fn f", "the kestusky block", "the record"
};

// Names the construct by the bracket's kind, or for `{` by the nearest telling token before it. In
// `fn f(a: Int) -> Int {` the walk passes `Int` and `->`, jumps over the parameter list and meets
// `fn`, giving "the body of fn f". A brace with no such keyword before it is called a record.
std::string describeOpen(const std::vector<SourceToken>& t, std::size_t i) {
  const SourceToken& b = t[i];
  if (b.value == u"(") return "the parenthesis";
  if (b.value == u"[") return "the list";
  // Walk back to the declaration that owns this `{`, over a parameter list.
  for (std::size_t k = i; k-- > 0;) {
    if (isSymbol(t[k], u")")) {
      // Jumps from `)` to its matching `(`, counting nested pairs. Without the jump, a `:` or `,`
      // among the parameters would end the walk and the body would be called a record.
      int depth = 0;
      for (; k > 0; --k) {
        if (isSymbol(t[k], u")")) ++depth;
        if (isSymbol(t[k], u"(") && --depth == 0) break;
      }
      continue;
    }
    if (isWord(t[k], u"fn") && k + 1 < t.size())
      return "the body of fn " + base::toUtf8(t[k + 1].value);
    if (isWord(t[k], u"schema") && k + 1 < t.size())
      return "schema " + base::toUtf8(t[k + 1].value);
    if (isWord(t[k], u"kestusky") && k + 1 < t.size())
      return "the kestusky block " + base::toUtf8(t[k + 1].value);
    if (isWord(t[k], u"import")) return "the import list";
    // These tokens show that the brace starts a value, or that an earlier construct has been
    // reached, so no declaration owns it.
    if (isSymbol(t[k], u"{") || isSymbol(t[k], u"}") || isSymbol(t[k], u"=") ||
        isSymbol(t[k], u"(") || isSymbol(t[k], u",") || isSymbol(t[k], u":") ||
        isSymbol(t[k], u"|>") || isWord(t[k], u"return"))
      break;
  }
  return "the record";
}

// The bracket a missing closer left open, found up to the token at `stop`: a
// declaration keyword met inside an open bracket, or the end of the file with
// one still open.
std::optional<OpenBracket> unclosedBracket(const FileInfo& f, std::size_t stop) {
  const auto& t = f.tokens;
  // Token indexes of the brackets open so far, innermost last. Every answer blames the innermost
  // one.
  std::vector<std::size_t> stack;
  auto culprit = [&](std::size_t index) { return OpenBracket{index, describeOpen(t, index)}; };
  for (std::size_t i = 0; i < t.size() && i <= stop; ++i) {
    const SourceToken& tok = t[i];
    if (tok.kind == TokenKind::Eof) break;
    // `effect` and `result` count as declarations only with the tokens that follow them in one:
    // `effect` needs `fn`, `result` needs a name and `:` and must not come right after `|>`.
    bool topLevel =
        isWord(tok, u"fn") || isWord(tok, u"schema") || isWord(tok, u"kestusky") ||
        isWord(tok, u"import") ||
        (isWord(tok, u"effect") && i + 1 < t.size() && isWord(t[i + 1], u"fn")) ||
        (isWord(tok, u"result") && i + 1 < t.size() && t[i + 1].kind == TokenKind::Identifier &&
         i + 2 < t.size() && isSymbol(t[i + 2], u":") && (i == 0 || !isSymbol(t[i - 1], u"|>")));
    bool member = isWord(tok, u"input") || isWord(tok, u"derive") || isWord(tok, u"output") ||
                  isWord(tok, u"use") || isWord(tok, u"let") || isWord(tok, u"return");
    // A declaration starts outside every bracket, so a single open one is enough to be at fault
    // here.
    if (topLevel && !stack.empty()) return culprit(stack.back());
    // A member or statement normally stands inside one bracket, its block or body. In `kestusky k
    // { derive a: Int = f(1` followed by `derive b`, two are open and the `(` is the one reported.
    if (member && stack.size() > 1) return culprit(stack.back());
    if (isOpen(tok)) stack.push_back(i);
    if (isClose(tok)) {
      // A closer with nothing open is a different mistake, so no bracket is blamed.
      if (stack.empty()) return std::nullopt;
      const std::u16string& open = t[stack.back()].value;
      bool pairs = (open == u"{" && tok.value == u"}") || (open == u"(" && tok.value == u")") ||
                   (open == u"[" && tok.value == u"]");
      // A closer of the wrong kind, as in `(1]`, means the open bracket was never closed.
      if (!pairs) return culprit(stack.back());
      stack.pop_back();
    }
  }
  // Brackets still open in the middle of a file are normal; they count only when `stop` is at the
  // last token or beyond.
  if (!stack.empty() && stop + 1 >= t.size()) return culprit(stack.back());
  return std::nullopt;
}

std::string closerOf(std::u16string_view open) {
  return open == u"(" ? ")" : open == u"[" ? "]" : "}";
}

}  // namespace

// Before the file is lexed: these need only the characters at the place.
bool lexicalHelp(Diagnostic& d, std::size_t offset, const FileInfo* f) {
  // `f` may be null: the Text messages need nothing but the code and message, and the characters
  // are read only when a file is given.
  const std::string& m = d.message;
  const std::string& c = d.code;

  // Lexical mistakes from other languages.
  if (c == "UNSUPPORTED_TOKEN" && f) {
    // A place beyond the end of the text reads as 0, which matches none of the marks below.
    char16_t ch = offset < f->text.size() ? f->text[offset] : 0;
    char16_t next = offset + 1 < f->text.size() ? f->text[offset + 1] : 0;
    if (ch == u'&') d.help = "write `and` to combine Truth values (`a and b`), not `&&`";
    if (ch == u'|' && next != u'>')
      d.help = "write `or` to combine Truth values (`a or b`), not `||`";
    // f'...' is an f-string: the rewrite of its statement explains it.
    bool fString = offset > 0 && (f->text[offset - 1] == u'f' || f->text[offset - 1] == u'F');
    if (ch == u'\'' && !fString)
      d.help = "Text literals use double quotes: write \"text\", not 'text'";
    if (ch == u'!') d.help = "write `not x` for negation; `!=` compares";
    if (ch == u'%') d.help = "write `n |> remainder(m)` for the remainder of two Ints";
    if (ch == u'#') {
      d.help = "comments are `// line` or `/* block */`";
      // The second value says whether the fix is the only sensible reading, as `definite` does in
      // `shapeHelp`. One character, the `#`, is replaced by two.
      d.fixes.push_back({"write `//`", true, {TextEdit{f->path, offset, 1, "//"}}});
    }
    // A character with no advice is not claimed, and neither is the quote of an f-string.
    return !d.help.empty();
  }
  if (c == "TEXT" && m == "Unclosed Text literal") {
    d.help = "end the text with `\"` on the same line; write a line break inside it as \\n";
    return true;
  }
  if (c == "TEXT" && startsWith(m, "Text literals must use JSON")) {
    d.help = "Text literals are JSON strings: double quotes, escapes such as \\n, \\\" and \\u00e9";
    return true;
  }
  return false;
}

// Recognises single mistakes from the code, the message and the tokens around the place: `at` is
// where the parser stopped, so `at - 1` and `at - 2` are what it had just read. The order of the
// checks matters, since several messages fit more than one: the narrow cases come first, and
// trailing commas are settled before a missing comma is considered. A case that does not hold
// falls through to the next one, and false means none did.
bool statementHelp(const HelpSite& s) {
  Diagnostic& d = s.d;
  const FileInfo* f = s.f;
  const std::string& m = d.message;
  const std::string& c = d.code;
  const std::size_t at = s.at;
  const SourceToken* token = s.token;

  // An input default written with another language's true, false or null.
  if (c == "DEFAULT_LITERAL" && token && token->kind == TokenKind::Identifier) {
    // Matched by exact spelling and case. The length of the listed word is therefore also the
    // length to replace: `True` becomes `yes` by replacing 4 characters.
    static const std::pair<std::u16string_view, const char*> WORDS[] = {
        {u"true", "yes"},          {u"True", "yes"},    {u"TRUE", "yes"},     {u"false", "no"},
        {u"False", "no"},          {u"FALSE", "no"},    {u"null", "unknown"}, {u"None", "unknown"},
        {u"undefined", "unknown"}, {u"nil", "unknown"}, {u"NULL", "unknown"}};
    for (const auto& [from, to] : WORDS)
      if (token->value == from) {
        std::string written = base::toUtf8(from);
        d.help = std::string("a Truth is written `yes`, `no` or `unknown`: write `") + to +
                 "` for `" + written + "`";
        d.fixes.push_back({std::string("write `") + to + "`",
                           true,
                           {editOf(*f, token->offset, from.size(), to)}});
        return true;
      }
  }
  if (c == "SYNTAX" && startsWith(m, "Expected :, received") && at >= 2 &&
      isWord(f->tokens[at - 2], u"let")) {
    // In `let total = 5;` the parser stops at `=`, with `total` one token back and `let` two back.
    // This has to come before the check for a single `=`, which would take the same message and
    // speak of comparing.
    std::string name = base::toUtf8(f->tokens[at - 1].value);
    d.help = "a `let` names its type: `let " + name +
             ": Type = expression;` (Int, Float, Text, "
             "Truth, Record, ...)";
    return true;
  }
  // `=` where `==` was meant: the parser stops at the `=` inside a call.
  if (c == "SYNTAX" && token && isSymbol(*token, u"=") && startsWith(m, "Expected ") &&
      !startsWith(m, "Expected =")) {
    // Only advice is given, with no edit attached.
    d.help =
        "`==` compares (`n == 1`); a single `=` only gives a derive, an input's default or "
        "a `let` its value";
    return true;
  }
  // `let` outside a function, or written without its type or its `;`.
  if (token && isWord(*token, u"let") &&
      (c == "UNSUPPORTED" || startsWith(m, "Entry requires functions followed by one kestusky"))) {
    // The name after `let` is put into the advice when there is one, otherwise the word `name`.
    std::string name = at + 1 < f->tokens.size() && f->tokens[at + 1].kind == TokenKind::Identifier
                           ? base::toUtf8(f->tokens[at + 1].value)
                           : "name";
    d.help =
        "there is no `let` outside a function: name a value in the kestusky block with "
        "`derive " +
        name +
        ": Type = expression`, or give it to a function as a "
        "parameter; `let " +
        name + ": Type = expression;` is a function's local";
    return true;
  }
  if (c == "SYNTAX" && startsWith(m, "Expected ;, received")) {
    // Walks back to the start of the statement. In `let n: Int = 1 return n` the parser stops at
    // `return`, and the walk meets `let` before any `;` or brace, so the `let` is what lacks its
    // end. If a brace or `;` comes first, the later checks get their turn.
    for (std::size_t k = at; k-- > 0;) {
      const SourceToken& t = f->tokens[k];
      if (isSymbol(t, u";") || isSymbol(t, u"{") || isSymbol(t, u"}")) break;
      if (isWord(t, u"let")) {
        d.help = "end the `let` with `;`: `let name: Type = expression;`";
        // The `;` goes right after the last token of the `let`, not in front of the token that
        // stopped the parser, which may be on the next line.
        if (at > 0 && f->tokens[at - 1].end)
          d.fixes.push_back({"add `;`", true, {editOf(*f, *f->tokens[at - 1].end, 0, ";")}});
        return true;
      }
    }
  }
  // `k` must be the index of a comma, as exactly one character is deleted.
  auto removeComma = [&](std::size_t k) { return editOf(*f, f->tokens[k].offset, 1, ""); };
  if (c == "RECORD_KEY" && token && isSymbol(*token, u"}") && at > 0 &&
      isSymbol(f->tokens[at - 1], u",")) {
    d.help = "remove the trailing comma: the last field of a record literal has no comma after it";
    d.fixes.push_back({"remove the comma", true, {removeComma(at - 1)}});
    return true;
  }
  // A trailing comma in a call, a list, a parameter list or a schema.
  if (token && at > 0 && isSymbol(f->tokens[at - 1], u",") &&
      (isSymbol(*token, u")") || isSymbol(*token, u"]") || isSymbol(*token, u"}")) &&
      (c == "EXPRESSION" || c == "IDENTIFIER" || c == "SYNTAX")) {
    // A `}` here is taken to close a schema, because a record's trailing comma arrives as
    // `RECORD_KEY` and was handled above.
    const char* what = isSymbol(*token, u"]")   ? "item of a list"
                       : isSymbol(*token, u"}") ? "field of a schema"
                                                : "argument or parameter";
    d.help = std::string("remove the trailing comma: the last ") + what + " has no comma after it";
    d.fixes.push_back({"remove the comma", true, {removeComma(at - 1)}});
    return true;
  }
  if (c == "SYNTAX" && m == "Schema fields do not permit a trailing comma") {
    // Starting at `at + 1` makes the token at `at` the first one tested; from there the walk goes
    // back to the nearest comma.
    for (std::size_t k = at + 1; k-- > 0;)
      if (k < f->tokens.size() && isSymbol(f->tokens[k], u",")) {
        d.help = "remove the trailing comma: the last field of a schema has no comma after it";
        d.fixes.push_back({"remove the comma", true, {removeComma(k)}});
        return true;
      }
  }
  // Schema fields separated by `;` as in TypeScript interfaces.
  if (c == "SYNTAX" && token && isSymbol(*token, u";") && startsWith(m, "Expected }")) {
    // Looks for the brace around the `;`. In `schema Order { id: Int;` the keyword is two tokens
    // before `{` and the name one before. A `}` or `(` on the way means the `;` is not directly
    // among a schema's fields.
    for (std::size_t k = at; k-- > 0;) {
      if (isSymbol(f->tokens[k], u"}") || isSymbol(f->tokens[k], u"(")) break;
      if (isSymbol(f->tokens[k], u"{")) {
        if (k >= 2 && isWord(f->tokens[k - 2], u"schema")) {
          d.help = "schema fields are separated by commas: `schema " +
                   base::toUtf8(f->tokens[k - 1].value) + " { a: Int, b: Text }`";
          // Replaces this one `;` only; others in the same schema are left as they are.
          d.fixes.push_back({"write `,`", true, {editOf(*f, token->offset, 1, ",")}});
          return true;
        }
        break;
      }
    }
  }
  // `output a, b`: one output a line.
  if (c == "UNSUPPORTED" && token && isSymbol(*token, u",") && at >= 2 &&
      isWord(f->tokens[at - 2], u"output") && at + 1 < f->tokens.size() &&
      f->tokens[at + 1].kind == TokenKind::Identifier) {
    d.help = "each output has a line of its own: `output " + base::toUtf8(f->tokens[at - 1].value) +
             "` and `output " + base::toUtf8(f->tokens[at + 1].value) + "`";
    // The edit covers the comma and the space up to the next name, so `output a, b` becomes
    // `output a` and, on a new line, `output b` indented by two.
    d.fixes.push_back(
        {"one output a line",
         true,
         {editOf(*f, token->offset, f->tokens[at + 1].offset - token->offset, "\n  output ")}});
    return true;
  }
  // `**` for a power.
  if (c == "EXPRESSION" && token && isSymbol(*token, u"*") && at > 0 &&
      isSymbol(f->tokens[at - 1], u"*") && f->tokens[at - 1].end == token->offset) {
    // The two stars must touch: the first has to end where the second starts, so `n * * m` is not
    // taken for a power.
    d.help =
        "there is no power operator: multiply, `n * n`, or for a larger power repeat a "
        "multiplication with `k |> repeat(step, 1)`";
    return true;
  }
  // A `;` where the kestusky block takes none.
  if (c == "UNSUPPORTED" && token && isSymbol(*token, u";") &&
      startsWith(m, "Expected use, input, derive, or output")) {
    d.help = "a declaration of the kestusky block ends at its line's end; it takes one `;` at most";
    d.fixes.push_back({"remove the `;`", true, {editOf(*f, token->offset, 1, "")}});
    return true;
  }
  // A comma missing between two members, arguments, items or parameters.
  if (c == "SYNTAX" && token && at > 0 &&
      (startsWith(m, "Expected }, received") || startsWith(m, "Expected ), received") ||
       startsWith(m, "Expected ], received"))) {
    const SourceToken& prev = f->tokens[at - 1];
    // Accepts every identifier, reserved or not. `starts` rules the reserved ones out again, apart
    // from `yes`, `no` and `unknown`, because a keyword after a value begins something new rather
    // than another item.
    auto value = [](const SourceToken& t) {
      return (t.kind == TokenKind::Identifier && !t.reserved) || t.kind == TokenKind::Number ||
             t.kind == TokenKind::Text || isWord(t, u"yes") || isWord(t, u"no") ||
             isWord(t, u"unknown") || t.kind == TokenKind::Identifier;
    };
    bool ends = value(prev) || isClose(prev);
    bool starts = (value(*token) && !token->reserved) || isOpen(*token) || isWord(*token, u"yes") ||
                  isWord(*token, u"no") || isWord(*token, u"unknown");
    // A name followed by `:` is a new field or parameter, so it may stand on the next line. Other
    // values must share the line with the token before them.
    bool member = at + 1 < f->tokens.size() && isSymbol(f->tokens[at + 1], u":");
    bool sameLine = prev.end && f->text.substr(*prev.end, token->offset - *prev.end).find(u'\n') ==
                                    std::u16string::npos;
    // In `f(1 2)` the tokens `1` and `2` are values on one line, so a comma is added right after
    // `1`. In `{ a: 1` followed by `b: 2` on the next line, the `:` after `b` is what allows it.
    if (ends && starts && prev.end && (sameLine || member)) {
      // Both sides are cut from the source text, so they appear as written, quotes included.
      d.help =
          "a comma is missing between `" +
          base::toUtf8(std::u16string_view(f->text).substr(prev.offset, *prev.end - prev.offset)) +
          "` and `" +
          base::toUtf8(std::u16string_view(f->text).substr(
              token->offset, token->end.value_or(token->offset) - token->offset)) +
          "`";
      d.fixes.push_back({"add `,`", true, {editOf(*f, *prev.end, 0, ",")}});
      return true;
    }
  }
  // A function body that is an expression, without `return`.
  if (c == "SYNTAX" && startsWith(m, "Expected return, received") && s.inFunction && token) {
    // The last line of the body: what follows it is the body's `}`.
    std::size_t k = at;
    // Moves to the last token before the next `}` or `;`.
    while (k + 1 < f->tokens.size() && !isSymbol(f->tokens[k + 1], u"}") &&
           !isSymbol(f->tokens[k + 1], u";"))
      ++k;
    // Only the body's own `}` proves that a single expression was left. A `;`, or the `}` of a
    // record inside the expression, stops the walk earlier and gives no advice. For `{ n + 1 }`
    // the help reads `return n + 1`.
    if (k + 1 < f->tokens.size() && isSymbol(f->tokens[k + 1], u"}") &&
        f->tokens[k + 1].offset == s.inFunction->bodyEnd) {
      d.help = "a function ends with `return expression`: `return " +
               base::toUtf8(std::u16string_view(f->text).substr(
                   token->offset, f->tokens[k].end.value_or(token->offset) - token->offset)) +
               "`";
      d.fixes.push_back({"add `return`", true, {editOf(*f, token->offset, 0, "return ")}});
      return true;
    }
  }
  return false;
}

// Works from the most certain explanation to the most general. A bracket left open is looked for
// first, since it can make the parser stop far away with a misleading message. Next come mistakes
// that can be tied to the token at the place, and then descriptions of the form the parser
// expected. Because the first match returns, a general description must stay below the specific
// cases that share its message.
bool shapeHelp(const HelpSite& s) {
  Diagnostic& d = s.d;
  const FileInfo* f = s.f;
  const std::string& m = d.message;
  const std::string& c = d.code;
  const std::size_t at = s.at;

  // A bracket left open: say which construct and where it opened.
  const bool syntax = c == "SYNTAX" || c == "UNSUPPORTED" || c == "EXPRESSION" ||
                      c == "PROJECT_IMPORT" || c == "OUTPUT" || c == "TYPE" || c == "IDENTIFIER" ||
                      c == "TEXT";
  if (syntax) {
    if (auto open = unclosedBracket(*f, at)) {
      const SourceToken& t = f->tokens[open->token];
      // The bracket may be far above the place of the diagnostic, so its own line goes into the
      // text and the note points at it.
      compiler::LineColumn lc = compiler::lineColumnAt(f->text, t.offset);
      d.help = open->what + ", opened at line " + std::to_string(lc.line) +
               ", is not closed: add `" + closerOf(t.value) + "` where it ends";
      d.note = DiagnosticNote{f->path, lc.line, lc.column, open->what + " opened here"};
      // A declaration's body ends before the next declaration (or the end
      // of the file): the closer goes after the body's last token there.
      const bool body = t.value == u"{" && (startsWith(open->what, "the body of fn") ||
                                            startsWith(open->what, "schema ") ||
                                            startsWith(open->what, "the kestusky block"));
      // Only these constructs have an end that can be found from the next declaration. For a
      // parenthesis, list or record it is not known where the closer belongs, so there is help but
      // no fix.
      if (body) {
        const auto& tok = f->tokens;
        // Runs to the first declaration after the brace or to the end of the file. The token
        // before that is the last one of the unclosed body.
        std::size_t next = open->token + 1;
        while (next < tok.size() && tok[next].kind != TokenKind::Eof && !isWord(tok[next], u"fn") &&
               !isWord(tok[next], u"schema") && !isWord(tok[next], u"kestusky") &&
               !isWord(tok[next], u"import") &&
               !(isWord(tok[next], u"effect") && next + 1 < tok.size() &&
                 isWord(tok[next + 1], u"fn")) &&
               !(isWord(tok[next], u"result") && next + 2 < tok.size() &&
                 isSymbol(tok[next + 2], u":")))
          ++next;
        const SourceToken& last = tok[next - 1];
        // At least one token must stand inside the body. When `fn f() -> Int {` and `return 1` are
        // followed by `fn g`, the new line with `}` goes after `1`.
        if (next > open->token + 1 && last.end)
          d.fixes.push_back({"add `}` after line " +
                                 std::to_string(compiler::lineColumnAt(f->text, last.offset).line),
                             true,
                             {editOf(*f, *last.end, 0, "\n}")}});
      }
      return true;
    }
  }

  // The shape of what the parser expected, when nothing nearer is known.
  const SourceToken* here = at < f->tokens.size() ? &f->tokens[at] : nullptr;
  // `here` is null when the place lies beyond the tokens, so it is tested first.
  const bool reservedHere = here && here->kind == TokenKind::Identifier && here->reserved;
  if (c == "IDENTIFIER" && startsWith(m, "Expected a non-reserved") && reservedHere) {
    d.help = "`" + base::toUtf8(here->value) +
             "` is a reserved word and cannot be a name; choose another";
    return true;
  }
  if (c == "UNSUPPORTED" && startsWith(m, "Expected use, input, derive, or output")) {
    static const std::vector<std::u16string> members = {u"use", u"input", u"derive", u"output"};
    // Only a word can be a misspelled keyword; when one is near, it is replaced in place.
    if (here && here->kind == TokenKind::Identifier)
      if (auto near = closestName(here->value, members)) {
        d.help = "did you mean `" + base::toUtf8(*near) + "`?";
        if (here->end)
          d.fixes.push_back(
              {"write `" + base::toUtf8(*near) + "`",
               true,
               {editOf(*f, here->offset, *here->end - here->offset, base::toUtf8(*near))}});
        return true;
      }
    // A line that lost its keyword: `name: Type = expression` is a derive,
    // `name: Type` an input, a name of the block alone an output, an
    // interface alone a use.
    const auto& tok = f->tokens;
    // The token starts a line if it is the first one, or if the token before it starts on another
    // line. It is also false without a token, which lets the next condition use `here` freely.
    const bool startsLine =
        here && (at == 0 || compiler::lineColumnAt(f->text, tok[at - 1].offset).line !=
                                compiler::lineColumnAt(f->text, here->offset).line);
    if (startsLine && here->kind == TokenKind::Identifier && !here->reserved) {
      const std::size_t line = compiler::lineColumnAt(f->text, here->offset).line;
      // Becomes the index of the last token that starts on this line.
      std::size_t end = at;
      while (end + 1 < tok.size() && tok[end + 1].kind != TokenKind::Eof &&
             compiler::lineColumnAt(f->text, tok[end + 1].offset).line == line)
        ++end;
      // Needs the name, the `:` and at least one token of a type on the same line.
      bool typed = at + 2 <= end && isSymbol(tok[at + 1], u":");
      bool valued = false, literal = false;
      for (std::size_t k = at; k <= end; ++k)
        if (isSymbol(tok[k], u"=")) {
          valued = true;
          // True when exactly one token follows the `=` and it is a number, a Text, `yes` or `no`.
          // `rate: Float = 2` counts, `total: Int = a + b` does not.
          literal = k + 1 == end &&
                    (tok[end].kind == TokenKind::Number || tok[end].kind == TokenKind::Text ||
                     isWord(tok[end], u"yes") || isWord(tok[end], u"no"));
        }
      std::string keyword;
      bool definite = true;
      const std::u16string& name = here->value;
      // So `total: Int = a + b` is offered as a `derive` with certainty, and `rate: Float = 2` as
      // a `derive` that is only a suggestion.
      if (typed && valued) {
        keyword = "derive";
        definite = !literal;  // a literal could as well be an input's default
      } else if (typed) {
        keyword = "input";
      } else if (at == end && name == u"tools") {
        keyword = "use";
      } else if (at == end && (std::count(f->inputs.begin(), f->inputs.end(), name) > 0 ||
                               std::count(f->derives.begin(), f->derives.end(), name) > 0)) {
        keyword = "output";
      }
      if (!keyword.empty()) {
        d.help = "the line starts with its keyword: `" + keyword + " " +
                 base::toUtf8(std::u16string_view(f->text).substr(
                     here->offset, tok[end].end.value_or(here->offset) - here->offset)) +
                 "`";
        // Inserted in front of the name with nothing removed, so the rest of the line stays as
        // written.
        d.fixes.push_back(
            {"add `" + keyword + "`", definite, {editOf(*f, here->offset, 0, keyword + " ")}});
        return true;
      }
    }
    d.help =
        "each line of the kestusky block starts with `use`, `input`, `derive` or `output`: "
        "`derive name: Type = expression`";
    return true;
  }
  if (c == "SYNTAX" && startsWith(m, "Entry requires functions followed by one kestusky")) {
    d.help =
        "the entry holds its imports, then fn, effect fn, schema and result declarations, "
        "then one `kestusky name { ... }` block at the end";
    return true;
  }
  if (c == "PROJECT_IMPORT" && m == "Unsupported source import syntax") {
    d.help =
        "write an import as `import { name, other } from \"./lib/file.kestu\";` at the top "
        "of the file";
    return true;
  }
  if (c == "TYPE" && startsWith(m, "Expected Int, Float")) {
    d.help =
        "a type is Int, Float, Text, Truth, Record or a schema or Result name, with `[]` for "
        "a list and `?` for an optional: `Text[]?`";
    return true;
  }
  if ((c == "SYNTAX" || c == "PROJECT_IMPORT") && startsWith(m, "Expected {")) {
    d.help =
        "function bodies, schemas and the kestusky block are written in braces: `fn f(x: "
        "Int) -> Int { return x }`, `kestusky name { ... }`";
    return true;
  }
  // Looks back over at most five tokens for the keyword that began the declaration. In `derive n:
  // Int 5` the parser stops at `5`, and `derive` is four tokens back. If none is in reach, the
  // general text further down answers the same message.
  if (c == "SYNTAX" && startsWith(m, "Expected =, received") && here && at >= 3) {
    // `derive name: Type expression`: the `=` left out.
    for (std::size_t k = at; k-- > 0 && k + 6 > at;)
      if (isWord(f->tokens[k], u"derive") || isWord(f->tokens[k], u"input")) {
        d.help = "a " + base::toUtf8(f->tokens[k].value) + " gives its value after `=`: `" +
                 base::toUtf8(f->tokens[k].value) + " name: Type = expression`";
        d.fixes.push_back({"add `=`", true, {editOf(*f, here->offset, 0, "= ")}});
        return true;
      }
  }
  // For `fn f(n: Int) Int {` the type directly after `)` shows that only the arrow is missing, so
  // it is inserted before the type. Other tokens there fall to the general form of a function.
  if (c == "SYNTAX" && startsWith(m, "Expected ->, received") && here &&
      here->kind == TokenKind::Identifier && at > 0 && isSymbol(f->tokens[at - 1], u")")) {
    d.help = "the result type follows `->`: `) -> " + base::toUtf8(here->value) + "`";
    d.fixes.push_back({"add `->`", true, {editOf(*f, here->offset, 0, "-> ")}});
    return true;
  }
  if (c == "SYNTAX" && startsWith(m, "Expected {, received return") && at > 0 &&
      f->tokens[at - 1].end) {
    d.help = "a function's body is written in braces: `-> Type {`";
    d.fixes.push_back({"add `{`", true, {editOf(*f, *f->tokens[at - 1].end, 0, " {")}});
    return true;
  }
  if (c == "SYNTAX" && startsWith(m, "Expected =, received")) {
    d.help =
        "a derive is written `derive name: Type = expression`, a default `input name: Type = "
        "value`";
    return true;
  }
  if (c == "SYNTAX" && (startsWith(m, "Expected ->") || startsWith(m, "Expected return"))) {
    d.help =
        "a function is written `fn name(a: Type, b: Type) -> Type { return expression }`, "
        "with `let name: Type = expression;` lines before the return";
    return true;
  }
  // Opening brackets are left out because they can start a value themselves; any other symbol
  // here, such as the `)` in `f(a + )`, shows that an operand is missing before it.
  if (c == "EXPRESSION" && startsWith(m, "Expected expression, received ") && here &&
      here->kind == TokenKind::Symbol && here->value != u"(" && here->value != u"[" &&
      here->value != u"{") {
    d.help = "a value is missing before `" + base::toUtf8(here->value) + "`";
    return true;
  }
  return false;
}

}  // namespace kestu::tools::help
