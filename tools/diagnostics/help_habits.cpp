// Help lines for the habits authors bring from JavaScript, TypeScript, Python
// and Rust: conditional expressions, method calls on lists and texts,
// anonymous functions, template literals, `null` and `true`, `let mut`,
// `const`, `def`, loops, and the rest. The source around the diagnostic may
// not even lex, so this reads it with a tolerant tokenizer of its own and
// rewrites the statement at the place into the supported form, with the
// author's own names; the rewrite is the help line's example and, where it
// means what the author wrote, its fix.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "help_lines.h"
#include "project/project.h"

namespace kestu::tools::help {

namespace {

// ---------------------------------------------------------------------------
// A tolerant tokenizer: every character belongs to some token, whatever the
// language it was written in.

enum class Rough { Word, Number, Text, Single, Template, FText, Symbol, Other };

// A token keeps both its place and its spelling. `start` and `end` are half-open UTF-16 offsets
// into the scanned text, from which the rewrites slice the author's spacing and build edits.
// `text` is a copy, so comparing spellings does not need the scanned text.
struct Tok {
  Rough kind;
  std::size_t start;
  std::size_t end;
  std::u16string text;
  std::size_t line;  // 0-based
};

// Digits count as word characters, so a caller that must tell a name from a number has to test the
// first character itself, as roughTokens does. `$` is in the set because JavaScript names may hold
// it.
bool wordChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'_' || c == u'$';
}

// The first entry that matches wins, so an operator must stand before any shorter one it begins
// with: `===` before `==`, `**=` before `**`. In the other order `a === b` would be cut into `==`
// and `=`. A symbol that is not listed becomes a token of one character.
const std::u16string_view SYMBOLS[] = {u"===", u"!==", u"...", u"**=", u"=>", u"==", u"!=", u"<=",
                                       u">=",  u"&&",  u"||",  u"|>",  u"->", u"++", u"--", u"+=",
                                       u"-=",  u"*=",  u"/=",  u"::",  u"?.", u"??", u"**", u"%="};

// A single pass from left to right. Blanks and comments give no token, but nothing is lost: the
// text between two tokens can be read back from the source through their offsets, which is how
// Rewrite::gap keeps spacing.
std::vector<Tok> roughTokens(std::u16string_view s) {
  std::vector<Tok> out;
  std::size_t i = 0, line = 0;
  // Finds the end of a quoted text whose opening quote is at `from`, one past the closing quote. A
  // backslash steps over the character after it, so `\"` does not end the text. A bare line break
  // stops the search for `"` and `'` but not for a backtick. The `min` is needed because both the
  // step of 2 and the final `+ 1` can pass the end of the source.
  auto quoted = [&](std::size_t from, char16_t q) {
    std::size_t j = from + 1;
    while (j < s.size() && s[j] != q && (q == u'`' || s[j] != u'\n')) j += s[j] == u'\\' ? 2 : 1;
    return std::min(s.size(), j + 1);
  };
  while (i < s.size()) {
    char16_t c = s[i];
    if (c == u'\n') {
      ++line, ++i;
      continue;
    }
    // 0xA0 is the no-break space, which comes along with code pasted from web pages.
    if (c == u' ' || c == u'\t' || c == u'\r' || c == 0xA0) {
      ++i;
      continue;
    }
    // Stops in front of the line break rather than behind it, so that the branch for `\n` still
    // counts the line.
    if (c == u'/' && i + 1 < s.size() && s[i + 1] == u'/') {
      while (i < s.size() && s[i] != u'\n') ++i;
      continue;
    }
    // A block comment that is not closed runs to the end of the source. Its line breaks are
    // counted here because `i` jumps over them.
    if (c == u'/' && i + 1 < s.size() && s[i + 1] == u'*') {
      std::size_t e = s.find(u"*/", i + 2);
      e = e == std::u16string_view::npos ? s.size() : e + 2;
      line += std::count(s.begin() + i, s.begin() + e, u'\n');
      i = e;
      continue;
    }
    // The token starts out one character long; the branches below set its kind and widen it.
    Tok t{Rough::Other, i, i + 1, u"", line};
    // This test must come before the one for words, which would take the `f` as a name and leave
    // the quote to start an ordinary text. The character before must not belong to a word, so a
    // prefix is taken as one only where a token can begin.
    if ((c == u'f' || c == u'F') && i + 1 < s.size() && (s[i + 1] == u'"' || s[i + 1] == u'\'') &&
        (i == 0 || !wordChar(s[i - 1]))) {
      t.kind = Rough::FText;
      t.end = quoted(i + 1, s[i + 1]);
    } else if (wordChar(c) && !(c >= u'0' && c <= u'9')) {
      t.kind = Rough::Word;
      while (t.end < s.size() && wordChar(s[t.end])) ++t.end;
    } else if (c >= u'0' && c <= u'9') {
      t.kind = Rough::Number;
      // Letters are taken along, so `1e5` stays one token. A dot joins only when a digit follows:
      // `1.5` is one Number, while `3.max` becomes `3`, `.` and `max`, which leaves the dot for
      // the method chain.
      while (t.end < s.size() && (wordChar(s[t.end]) || s[t.end] == u'.') &&
             !(s[t.end] == u'.' &&
               (t.end + 1 >= s.size() || !(s[t.end + 1] >= u'0' && s[t.end + 1] <= u'9'))))
        ++t.end;
    } else if (c == u'"') {
      t.kind = Rough::Text;
      t.end = quoted(i, c);
    } else if (c == u'\'') {
      t.kind = Rough::Single;
      t.end = quoted(i, c);
    } else if (c == u'`') {
      t.kind = Rough::Template;
      t.end = quoted(i, c);
      // A template may span lines. Without this count the tokens after it would carry too small a
      // line number, and statementAt groups tokens by line.
      line += std::count(s.begin() + i, s.begin() + t.end, u'\n');
    } else {
      t.kind = Rough::Symbol;
      for (auto sym : SYMBOLS)
        if (s.substr(i, sym.size()) == sym) {
          t.end = i + sym.size();
          break;
        }
    }
    t.text = std::u16string(s.substr(t.start, t.end - t.start));
    // At least one character is consumed in each round, which is what ends the loop on input that
    // no branch knows.
    i = std::max(t.end, i + 1);
    out.push_back(std::move(t));
  }
  return out;
}

// The kind is compared along with the spelling, so a bracket or operator inside a quoted text is
// not taken for code.
bool sym(const Tok& t, std::u16string_view s) { return t.kind == Rough::Symbol && t.text == s; }
bool word(const Tok& t, std::u16string_view s) { return t.kind == Rough::Word && t.text == s; }
bool opener(const Tok& t) { return sym(t, u"(") || sym(t, u"[") || sym(t, u"{"); }
bool closer(const Tok& t) { return sym(t, u")") || sym(t, u"]") || sym(t, u"}"); }

std::string u8(std::u16string_view s) { return base::toUtf8(s); }

// Index of the bracket closing the one at `open`, or `hi` when it is not
// closed before it.
std::size_t closing(const std::vector<Tok>& t, std::size_t open, std::size_t hi) {
  // The bracket at `open` itself raises the depth to 1. In `f(a[0], b)` the `[` makes it 2, `]`
  // brings it back to 1, and the final `)` gives 0, so its index is returned. Kinds of bracket are
  // not matched against each other: depth is all that counts.
  int depth = 0;
  for (std::size_t i = open; i < hi; ++i) {
    if (opener(t[i])) ++depth;
    if (closer(t[i]) && --depth == 0) return i;
  }
  return hi;
}

// Words that begin a member or declaration. statementAt uses them to stop growing a statement over
// its neighbours; going forward it makes an exception for `return` and `let`, which stand inside
// function bodies.
const std::u16string_view MEMBER_WORDS[] = {u"derive", u"input",  u"output", u"use",
                                            u"let",    u"return", u"fn",     u"kestusky",
                                            u"schema", u"result", u"import", u"effect"};
bool memberWord(const Tok& t) {
  for (auto w : MEMBER_WORDS)
    if (word(t, w)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// What the file declares, as far as these rewrites need it.

struct Names {
  // Not owned: the FileInfo must outlive this object, and the member functions use it without a
  // null check.
  const FileInfo* f;
  // The tokens of the whole file, not just of the statement, since declarations are searched for
  // everywhere in it.
  std::vector<Tok> all;
  std::size_t at = SIZE_MAX;  // the place: its function's names come first

  // The declared type of `name` (`Record[]`, `Text?`) as the place sees it:
  // a parameter or `let` of the function that holds it, else an input or
  // derive of the block.
  std::u16string typeOf(std::u16string_view name) const {
    // Parameters of the function around the place are looked at first, so they win over an input
    // or derive of the same name.
    const FunctionInfo* fn = at == SIZE_MAX ? nullptr : f->functionAt(at);
    if (fn)
      for (const auto& [p, type] : fn->params)
        if (p == name) return type;
    // Looks for the pattern `name : Type` in the tokens. It starts at 1 because the word before
    // the name decides what kind of declaration it is. The first declaration that qualifies is the
    // answer.
    for (std::size_t i = 1; i + 2 < all.size(); ++i) {
      if (all[i].kind != Rough::Word || all[i].text != name || !sym(all[i + 1], u":")) continue;
      const Tok& before = all[i - 1];
      // A `let` counts only inside the body of the function that holds the place; a local of the
      // same name in another function must not lend its type.
      bool local =
          word(before, u"let") && fn && all[i].start > fn->bodyStart && all[i].start < fn->bodyEnd;
      bool block = word(before, u"input") || word(before, u"derive");
      bool param = !fn && at == SIZE_MAX && (sym(before, u"(") || sym(before, u","));
      if (!(local || block || param)) continue;
      if (all[i + 2].kind != Rough::Word) continue;
      // The type is put together without the author's spaces, so callers can compare it as text.
      // `derive xs: Record[]? = ...` gives `Record`, then `[]`, then `?`: `Record[]?`. A caller
      // looking for a list tests for the ending `[]`, which an optional list does not have.
      std::u16string type = all[i + 2].text;
      std::size_t k = i + 3;
      if (k + 1 < all.size() && sym(all[k], u"[") && sym(all[k + 1], u"]")) type += u"[]", k += 2;
      if (k < all.size() && sym(all[k], u"?")) type += u"?";
      return type;
    }
    return u"";
  }
  // Wider than typeOf: parameters and locals of every function count, wherever the place is. Two
  // callers rely on that. word_ leaves a word alone when the author has declared it, and hoistName
  // avoids any name found here.
  bool declared(std::u16string_view name) const {
    if (std::find(f->inputs.begin(), f->inputs.end(), name) != f->inputs.end()) return true;
    if (std::find(f->derives.begin(), f->derives.end(), name) != f->derives.end()) return true;
    for (const auto& fn : f->functions) {
      if (fn.name == name) return true;
      for (const auto& p : fn.params)
        if (p.first == name) return true;
      if (std::find(fn.locals.begin(), fn.locals.end(), name) != fn.locals.end()) return true;
    }
    // Names that are missing from the lists of the FileInfo may still be found in the tokens by
    // their written type.
    return !typeOf(name).empty();
  }
  bool functionNamed(std::u16string_view name) const {
    for (const auto& fn : f->functions)
      if (fn.name == name) return true;
    return false;
  }
};

// ---------------------------------------------------------------------------
// The rewrite of an expression written with other languages' habits.

struct Hoist {  // an anonymous function made a named one
  // Chosen by hoistName; the same name replaces the function in the argument list.
  std::u16string name;
  std::vector<std::u16string> params;
  // Runs parallel to `params`: both grow together in lambda() and are cut together when a
  // comparator becomes a key.
  std::vector<std::u16string> types;  // empty text where unknown
  std::u16string result;              // empty where unknown
  std::u16string body;
  bool captures = false;  // the body uses a name of the block
  // The stage the function is passed to, kept so that the help line can show the signature it
  // needs when a type stays unknown.
  std::u16string stage;
};

// Translates a range of tokens into new source text; the tokens themselves are not changed. expr()
// is the entry: it takes conditionals apart, then binary() splits at operators, operand() handles
// prefixes and postfix() the calls, methods and indexes, which lead back to expr() for their
// contents. Along the way `habits`, `guessed`, `hoists` and the change range collect what was
// done, and habitsHelp reads them afterwards. Tokens, source and names are held by reference or
// view and must outlive the object.
struct Rewrite {
  Rewrite(const std::vector<Tok>& tokens, std::u16string_view source, const Names& n,
          std::u16string base)
      : t(tokens), src(source), names(n), hoistBase(std::move(base)) {}

  const std::vector<Tok>& t;
  std::u16string_view src;
  const Names& names;
  std::u16string hoistBase;   // the derive or function the rewrite is in
  // Used as the result type of a function given to `each` when its body does not show one: for a
  // statement declared `Int[]` this is `Int`.
  std::u16string eachResult;  // the item type of the statement's declared list type
  // The last resort for the type of a fold's state, when the seed does not show it.
  std::u16string statementType;
  std::vector<Hoist> hoists;
  std::vector<std::string> habits;  // what was rewritten, in words, first one first
  // Sticky: once set it is not cleared, and the resulting fix is offered as a suggestion instead
  // of a definite one.
  bool guessed = false;             // some part may change meaning
  // The range starts inverted, so the first min and max in changed() set both ends. They are
  // source offsets, not token indexes.
  std::size_t changeStart = SIZE_MAX, changeEnd = 0;

  // Records one rewrite of tokens [lo, hi). The range grows to cover all rewrites, a habit is
  // listed once at its first occurrence, and `guess` can raise `guessed` but not lower it.
  void changed(std::size_t lo, std::size_t hi, std::string habit, bool guess = false) {
    if (lo < hi) {
      changeStart = std::min(changeStart, t[lo].start);
      changeEnd = std::max(changeEnd, t[hi - 1].end);
    }
    if (std::find(habits.begin(), habits.end(), habit) == habits.end())
      habits.push_back(std::move(habit));
    guessed = guessed || guess;
  }

  // The source text of tokens [lo, hi), as written.
  std::u16string text(std::size_t lo, std::size_t hi) const {
    // An empty range has no last token, so `t[hi - 1]` must not be reached.
    if (lo >= hi) return u"";
    return std::u16string(src.substr(t[lo].start, t[hi - 1].end - t[lo].start));
  }
  // The space written before token i (kept around rewritten tokens).
  std::u16string gap(std::size_t i) const {
    // Comments are not tokens, so one written between two tokens is part of the gap and survives
    // the rewrite.
    if (i == 0) return u"";
    return std::u16string(src.substr(t[i - 1].end, t[i].start - t[i - 1].end));
  }

  static std::u16string trim(std::u16string s) {
    while (!s.empty() && (s.back() == u' ' || s.back() == u'\n' || s.back() == u'\t')) s.pop_back();
    std::size_t a = 0;
    while (a < s.size() && (s[a] == u' ' || s[a] == u'\n' || s[a] == u'\t')) ++a;
    return s.substr(a);
  }

  // Depth-0 index of a token matching `pred` in [lo, hi), or hi.
  std::size_t find(std::size_t lo, std::size_t hi,
                   const std::function<bool(const Tok&)>& pred) const {
    // The predicate is asked before the depth changes, so an opening bracket at depth 0 can itself
    // be the match; ifExpression relies on this to find `{`. In `f(a, b), c` the comma inside the
    // call is at depth 1 and is passed over, and the one after `)` is found.
    int depth = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      if (depth == 0 && pred(t[i])) return i;
      if (opener(t[i])) ++depth;
      if (closer(t[i])) --depth;
    }
    return hi;
  }

  // Reads the text anew because `e` is often the output of an earlier rewrite, for which no tokens
  // exist.
  bool simple(const std::u16string& e) const {
    // One name, literal or call: needs no parentheses before `|>` or after a
    // prefix operator.
    std::vector<Tok> k = roughTokens(e);
    if (k.size() <= 1) return true;
    if (k.size() >= 3 && k[0].kind == Rough::Word && sym(k[1], u"(") &&
        closing(k, 1, k.size()) == k.size() - 1)
      return true;
    // A leading bracket is not enough, it must also close at the very end: `(a + b)` is simple,
    // `(a) + (b)` is not, since its first bracket closes at the third of seven tokens.
    return opener(k[0]) && closing(k, 0, k.size()) == k.size() - 1;
  }
  std::u16string paren(const std::u16string& e) const { return simple(e) ? e : u"(" + e + u")"; }

  // Encoding as JSON adds the double quotes and escapes what needs it: the text `say "hi"` becomes
  // `"say \"hi\""`.
  std::u16string jsonText(const std::u16string& raw) const {
    return base::fromUtf8(base::toJson(base::Value(raw)));
  }

  // `value` joined into Text: as it is when it is declared Text, else through
  // toText (a guess when its type is not known).
  std::u16string asText(const std::u16string& value) {
    // The empty Hoist has no parameters, so bodyType looks a bare name up among the declared ones.
    // With `n` declared as Int the result is `(n |> toText())`; the parentheses keep the stage
    // apart from the `+` that interpolation puts beside it.
    std::u16string v = trim(value);
    std::u16string type = bodyType(v, Hoist{});
    if (type == u"Text" || type == u"Text?") return v;
    if (type.empty()) guessed = true;
    return u"(" + v + u" |> toText())";
  }

  // A template literal or an f-string as `+` of Texts.
  std::u16string interpolation(const Tok& tok) {
    bool template_ = tok.kind == Rough::Template;
    // Cuts off the opening: one character for the backtick, two for the `f` and its quote. The
    // next line drops the closing quote.
    std::u16string body = tok.text.substr(template_ ? 1 : 2);
    if (!body.empty()) body.pop_back();
    std::vector<std::u16string> parts;
    std::u16string literal;
    for (std::size_t i = 0; i < body.size(); ++i) {
      // `${` opens an expression in a template, a single `{` in an f-string. A doubled `{{` in an
      // f-string is a literal brace, which is why that case is taken before `open` is acted on.
      bool open = template_ ? body.compare(i, 2, u"${") == 0 : body[i] == u'{';
      if (!template_ && body.compare(i, 2, u"{{") == 0) {
        literal += u'{', ++i;
        continue;
      }
      if (!open) {
        // `\n` and `\t` are turned into the characters they mean; after any other backslash the
        // next character is kept as it is. jsonText escapes the finished piece again.
        if (body[i] == u'\\' && i + 1 < body.size()) {
          char16_t n = body[++i];
          literal += n == u'n' ? u'\n' : n == u't' ? u'\t' : n;
        } else if (!template_ && body.compare(i, 2, u"}}") == 0) {
          literal += u'}', ++i;
        } else {
          literal += body[i];
        }
        continue;
      }
      std::size_t from = i + (template_ ? 2 : 1);
      std::size_t close = body.find(u'}', from);
      // Without a closing brace the expression runs to the end of the body.
      if (close == std::u16string::npos) close = body.size();
      // The literal collected so far must be stored before the expression, or the parts would
      // change order.
      if (!literal.empty()) parts.push_back(jsonText(literal));
      literal.clear();
      std::u16string inner = body.substr(from, close - from);
      std::vector<Tok> k = roughTokens(inner);
      // The inner expression has its own tokens, whose offsets count from the start of `inner`.
      // Its change range therefore means nothing for the file and is not merged; postfix marks the
      // whole literal as changed instead. Whether it guessed is carried over.
      Rewrite sub(k, inner, names, hoistBase);
      std::u16string expr = sub.expr(0, k.size());
      guessed = guessed || sub.guessed;
      parts.push_back(asText(expr));
      // Leaves `i` on the closing brace; the loop's `++i` steps past it.
      i = close;
    }
    // An empty template still has to give a value, so it becomes `""`. As a full example, the
    // template `Hi ${name}!` with `name` declared Text yields the parts `"Hi "`, `name` and `"!"`,
    // joined as `"Hi " + name + "!"`.
    if (!literal.empty() || parts.empty()) parts.push_back(jsonText(literal));
    std::u16string out;
    for (const auto& p : parts) out += (out.empty() ? u"" : u" + ") + p;
    return out;
  }

  // An anonymous function at [lo, hi), or nothing when there is none.
  std::optional<Hoist> lambda(std::size_t lo, std::size_t hi) {
    if (lo >= hi) return std::nullopt;
    Hoist h;
    // `hi` stands for "no anonymous function found": each form below moves it only once its own
    // marker (`=>`, the colon, the second bar, the parameter list) has been seen.
    std::size_t bodyAt = hi;
    // Each word in the range is a parameter name. A word after `name:` is its type and is skipped
    // with `i += 2`; otherwise it would be taken for another parameter.
    auto params = [&](std::size_t a, std::size_t b) {
      for (std::size_t i = a; i < b; ++i)
        if (t[i].kind == Rough::Word) {
          h.params.push_back(t[i].text);
          std::u16string type;
          if (i + 2 < b && sym(t[i + 1], u":") && t[i + 2].kind == Rough::Word) {
            type = t[i + 2].text;
            i += 2;
          }
          h.types.push_back(type);
        }
    };
    if (t[lo].kind == Rough::Word && lo + 1 < hi && sym(t[lo + 1], u"=>")) {
      params(lo, lo + 1);
      bodyAt = lo + 2;
    } else if (sym(t[lo], u"(")) {
      // Only an arrow right after the closing parenthesis makes this a function; `(a + b) * 2`
      // also starts with a parenthesis and must stay an expression.
      std::size_t c = closing(t, lo, hi);
      if (c + 1 < hi && sym(t[c + 1], u"=>")) {
        params(lo + 1, c);
        bodyAt = c + 2;
      }
    } else if (word(t[lo], u"lambda")) {
      // Python's `lambda a, b: body`: the parameters end at the first colon outside brackets.
      std::size_t colon = find(lo + 1, hi, [](const Tok& k) { return sym(k, u":"); });
      if (colon < hi) {
        params(lo + 1, colon);
        bodyAt = colon + 1;
      }
    } else if (sym(t[lo], u"|")) {
      // Rust's closure `|a, b| body`: the parameters stand between two bars.
      std::size_t bar = lo + 1;
      while (bar < hi && !sym(t[bar], u"|")) ++bar;
      if (bar < hi) {
        params(lo + 1, bar);
        bodyAt = bar + 1;
      }
    } else if ((word(t[lo], u"fn") || word(t[lo], u"function")) && lo + 1 < hi &&
               sym(t[lo + 1], u"(")) {
      // `fn(...)` or `function(...)` with no name between the word and the parenthesis. A result
      // type after `->` is taken along, so it need not be worked out from the body.
      std::size_t c = closing(t, lo + 1, hi);
      params(lo + 2, c);
      bodyAt = c + 1;
      if (bodyAt < hi && sym(t[bodyAt], u"->")) {
        if (bodyAt + 1 < hi) h.result = t[bodyAt + 1].text;
        bodyAt += 2;
      }
    }
    if (bodyAt >= hi) return std::nullopt;
    std::size_t bodyEnd = hi;
    // A body in braces is reduced to its expression: the braces, a leading `return` and a closing
    // `;` go. From `(x) => { return x + 1; }` the range left is `x + 1`.
    if (sym(t[bodyAt], u"{")) {
      bodyEnd = closing(t, bodyAt, hi);
      ++bodyAt;
      if (bodyAt < bodyEnd && word(t[bodyAt], u"return")) ++bodyAt;
      if (bodyEnd > bodyAt && sym(t[bodyEnd - 1], u";")) --bodyEnd;
    }
    // The body is translated by a separate Rewrite over the same tokens, so the habits found in it
    // are not listed on their own: the anonymous function is what gets reported. A guess inside it
    // still counts.
    Rewrite sub(t, src, names, hoistBase);
    h.body = trim(sub.expr(bodyAt, bodyEnd));
    guessed = guessed || sub.guessed;
    // Compares spellings of the original body tokens with the inputs and derives of the file. A
    // parameter of the same name hides the block's, so it does not count as a capture. habitsHelp
    // drops the fix when this is set.
    for (std::size_t i = bodyAt; i < bodyEnd; ++i)
      if (t[i].kind == Rough::Word &&
          std::find(h.params.begin(), h.params.end(), t[i].text) == h.params.end() &&
          (std::find(names.f->inputs.begin(), names.f->inputs.end(), t[i].text) !=
               names.f->inputs.end() ||
           std::find(names.f->derives.begin(), names.f->derives.end(), t[i].text) !=
               names.f->derives.end()))
        h.captures = true;
    return h;
  }

  // The type of a hoisted body where its form shows it: a reader, a count,
  // a comparison, a conversion, or one of its parameters.
  std::u16string bodyType(const std::u16string& body, const Hoist& h) const {
    // Works on the form of the text alone. The checks go from the outside in: an operator at depth
    // 0 decides before the stage, call or literal it may contain is looked at. Empty text means
    // the form does not tell.
    std::vector<Tok> k = roughTokens(body);
    if (k.empty()) return u"";
    static const std::pair<std::u16string_view, std::u16string_view> READERS[] = {
        {u"readInt", u"Int"},     {u"readFloat", u"Float"},   {u"readText", u"Text"},
        {u"readTruth", u"Truth"}, {u"readRecord", u"Record"}, {u"len", u"Int"},
        {u"hasField", u"Truth"}};
    // Comparisons inside brackets are ignored: `a > b` is a Truth, but in `f(a > b)` the type is
    // that of the call.
    int depth = 0;
    for (const Tok& x : k) {
      if (opener(x)) ++depth;
      if (closer(x)) --depth;
      if (depth == 0 && (sym(x, u">") || sym(x, u"<") || sym(x, u">=") || sym(x, u"<=") ||
                         sym(x, u"==") || sym(x, u"!=") || word(x, u"and") || word(x, u"or")))
        return u"Truth";
    }
    if (word(k[0], u"not")) return u"Truth";
    // The last stage of a chain gives the type. `n |> toText()` ends in the tokens `toText`, `(`,
    // `)`, so the stage is third from the end.
    const Tok& last = k.back();
    if (k.size() >= 4 && sym(k[k.size() - 2], u"(") && sym(last, u")")) {
      const Tok& stage = k[k.size() - 3];
      if (word(stage, u"toText")) return u"Text";
      if (word(stage, u"contains") || word(stage, u"startsWith") || word(stage, u"endsWith") ||
          word(stage, u"present"))
        return u"Truth";
      if (word(stage, u"parseInt")) return u"Int";
      if (word(stage, u"parseFloat")) return u"Float";
    }
    if (k.size() >= 3 && k[0].kind == Rough::Word && sym(k[1], u"(") &&
        closing(k, 1, k.size()) == k.size() - 1)
      for (const auto& [reader, type] : READERS)
        if (k[0].text == reader) return std::u16string(type);
    // A lone name is looked up among the parameters first, since inside the function they hide the
    // file's names. A parameter whose type is not known gives empty text and does not fall through
    // to the file.
    if (k.size() == 1 && k[0].kind == Rough::Word) {
      for (std::size_t i = 0; i < h.params.size(); ++i)
        if (h.params[i] == k[0].text) return h.types[i];
      return names.typeOf(k[0].text);
    }
    if (k.size() == 1 && k[0].kind == Rough::Text) return u"Text";
    // `3` is an Int; `1.5` and `1e5` are Floats by their dot or exponent.
    if (k.size() == 1 && k[0].kind == Rough::Number)
      return k[0].text.find_first_of(u".eE") == std::u16string::npos ? u"Int" : u"Float";
    // A join of Texts.
    for (const Tok& x : k)
      if (x.kind == Rough::Text) {
        bool plus = false;
        for (const Tok& y : k) plus = plus || sym(y, u"+");
        if (plus) return u"Text";
      }
    return u"";
  }

  // The item type of the list piped into the stage called at `call`: the
  // list's declared type, through stages that keep it.
  std::u16string pipedItemType(std::size_t call) const {
    // Walks left over the pipe. For `xs |> filter(f) |> each(g)` and the call at `each`, the token
    // before the pipe is `)`; its bracket leads back to `filter`, which keeps the items, so the
    // walk goes on to `xs`. If that is declared `Record[]` the answer is `Record`.
    std::size_t k = call;
    while (k >= 2 && sym(t[k - 1], u"|>")) {
      std::size_t j = k - 2;
      // A name starts the chain. If it is not declared as a list there is nothing further left to
      // learn from.
      if (t[j].kind == Rough::Word) {
        std::u16string type = names.typeOf(t[j].text);
        if (type.size() > 2 && type.substr(type.size() - 2) == u"[]")
          return type.substr(0, type.size() - 2);
        return u"";
      }
      if (!sym(t[j], u")")) return u"";
      // Runs back from `)` to its `(`; the token before that is the name of the stage.
      int depth = 0;
      for (; j > 0; --j) {
        if (closer(t[j])) ++depth;
        if (opener(t[j]) && --depth == 0) break;
      }
      if (j == 0 || t[j - 1].kind != Rough::Word) return u"";
      const std::u16string& stage = t[j - 1].text;
      static const std::pair<std::u16string_view, std::u16string_view> LISTS[] = {
          {u"readRecords", u"Record"},
          {u"readTexts", u"Text"},
          {u"readInts", u"Int"},
          {u"readFloats", u"Float"},
          {u"readTruths", u"Truth"}};
      for (const auto& [reader, item] : LISTS)
        if (stage == reader) return std::u16string(item);
      // These stages hand on items of the same type. After any other, such as `each`, the items
      // may be of another type, so the search gives up rather than report the type of the source
      // list.
      if (!(stage == u"filter" || stage == u"sortBy" || stage == u"take" || stage == u"concat" ||
            stage == u"append"))
        return u"";
      k = j - 1;
    }
    return u"";
  }

  // The name a hoisted function gets: from the stage and the derive, not
  // taken by anything in the file.
  std::u16string hoistName(std::u16string_view stage) {
    // The name tells where and how the function is used: a `filter` in the derive `big` gives
    // `bigTest`, a `fold` in `total` gives `totalStep`. If that is taken, the next tries are
    // `totalStep2`, `totalStep3` and so on.
    std::u16string suffix = stage == u"filter"   ? u"Test"
                            : stage == u"sortBy" ? u"Key"
                            : stage == u"fold"   ? u"Step"
                                                 : u"Item";
    // Statements without a name, such as a `return`, have no base to offer.
    std::u16string base = hoistBase.empty() ? u"item" : hoistBase;
    for (int n = 1;; ++n) {
      std::u16string name = base + suffix + (n > 1 ? base::fromUtf8(std::to_string(n)) : u"");
      bool taken = names.functionNamed(name) || names.declared(name);
      // Functions hoisted earlier in the same rewrite are not in the file yet, so their names are
      // checked separately.
      for (const auto& h : hoists) taken = taken || h.name == name;
      if (!taken) return name;
    }
  }

  // Arguments [lo, hi) of a call; lambdas among them are hoisted for `stage`
  // (with the item type of the list when it is known).
  std::u16string arguments(std::size_t lo, std::size_t hi, std::u16string_view stage,
                           const std::u16string& itemType) {
    // Splits at commas outside brackets and handles each argument on its own. A function is
    // replaced by its new name and stored in `hoists`; anything else goes through expr().
    std::u16string out;
    std::size_t a = lo;
    while (a <= hi) {
      std::size_t b = find(a, hi, [](const Tok& k) { return sym(k, u","); });
      if (auto h = a < b ? lambda(a, b) : std::nullopt) {
        h->name = hoistName(stage);
        h->stage = std::u16string(stage);
        // `types[0]` is the state. In `reduce((s, x) => s + x, 0)` the argument after the function
        // is the seed `0`, one Number without a dot, so `s` is an Int. A seed that is a name lends
        // its declared type, and otherwise the statement's type is used.
        if (stage == u"fold" && !h->types.empty() && h->types[0].empty()) {
          // The state has the seed's type, or the statement's.
          std::size_t comma =
              find(b < hi ? b + 1 : hi, hi, [](const Tok& k) { return sym(k, u","); });
          std::u16string seed = b < hi ? trim(text(b + 1, comma)) : u"";
          std::vector<Tok> k = roughTokens(seed);
          if (k.size() == 1 && k[0].kind == Rough::Number)
            h->types[0] =
                k[0].text.find_first_of(u".eE") == std::u16string::npos ? u"Int" : u"Float";
          else if (k.size() == 1 && k[0].kind == Rough::Text)
            h->types[0] = u"Text";
          else if (k.size() == 1 && k[0].kind == Rough::Word)
            h->types[0] = names.typeOf(k[0].text);
          if (h->types[0].empty()) h->types[0] = statementType;
        }
        // Fills the types still open: the second parameter of `repeat` is the index, an Int; the
        // second of `fold` is an item of the list; for the other stages each parameter is an item.
        // The state of `repeat` stays empty, so a fix that needs it will not be offered.
        for (std::size_t i = 0; i < h->params.size(); ++i)
          if (h->types[i].empty()) {
            if (stage == u"fold" && i == 0) continue;
            if (stage == u"repeat" && i == 1)
              h->types[i] = u"Int";
            else if (stage != u"repeat" && stage != u"fold")
              h->types[i] = itemType;
            else if (stage == u"fold" && i == 1)
              h->types[i] = itemType;
          }
        // A test must answer with a Truth whatever its body looks like, so this is set before the
        // body is asked.
        if (h->result.empty() && stage == u"filter") h->result = u"Truth";
        out += gap(a) + h->name;
        // A comparator `(a, b) => key(a) - key(b)` is a sort key, `key(b) -
        // key(a)` its negation: sortBy takes the key of one item.
        if (stage == u"sortBy" && h->params.size() == 2) {
          std::vector<Tok> k = roughTokens(h->body);
          // Finds the minus that splits the comparator: the first one outside brackets and not at
          // the start, where it would be a sign. `k.size()` means there is none.
          std::size_t minus = k.size();
          int depth = 0;
          for (std::size_t q = 0; q < k.size(); ++q) {
            if (opener(k[q])) ++depth;
            if (closer(k[q])) --depth;
            if (depth == 0 && q > 0 && sym(k[q], u"-") && minus == k.size()) minus = q;
          }
          // Spells a side out token by token with uniform spaces, and with `swap` exchanges the
          // two parameter names. Two sides are the same key when one equals the other swapped,
          // however the author spaced them.
          auto spelled = [&](std::size_t from, std::size_t to, bool swap) {
            std::u16string out;
            for (std::size_t q = from; q < to; ++q) {
              std::u16string w = k[q].text;
              if (swap && k[q].kind == Rough::Word)
                w = w == h->params[0] ? h->params[1] : w == h->params[1] ? h->params[0] : w;
              out += w + u" ";
            }
            return out;
          };
          if (minus < k.size()) {
            std::u16string left =
                trim(std::u16string(std::u16string_view(h->body).substr(0, k[minus].start)));
            std::u16string right =
                trim(std::u16string(std::u16string_view(h->body).substr(k[minus].end)));
            // True when the sides mirror each other, in either direction; the direction itself is
            // settled by `uses`, which asks whether the left side is about the first parameter.
            bool ascending = spelled(0, minus, false) == spelled(minus + 1, k.size(), true);
            bool uses = false;
            for (std::size_t q = 0; q < minus; ++q)
              uses = uses || (k[q].kind == Rough::Word && k[q].text == h->params[0]);
            // The key is the side about the first parameter, as that is the one kept. For `(a, b)
            // => len(b) - len(a)` the left side is about `b`, so the key is `len(a)` and the body
            // becomes `0 - len(a)`, which sorts from the largest down. A comparator whose sides
            // are not mirrored keeps both parameters, and postfix then marks the rewrite as a
            // guess.
            if (ascending) {
              std::u16string key = uses ? left : right;
              bool descending = !uses;
              std::u16string type = bodyType(key, *h);
              h->body = descending ? u"0 - " + paren(key) : key;
              h->result = type;
              h->params.resize(1);
              h->types.resize(1);
            }
          }
        }
        // From the surest source to the weakest: a written type or the stage's demand is already
        // set by now, then comes the form of the body, then the item type of the declared
        // statement for a mapping, then the type of the state for a fold.
        if (h->result.empty()) h->result = bodyType(h->body, *h);
        if (h->result.empty() && (stage == u"each" || stage == u"map")) h->result = eachResult;
        if (h->result.empty() && stage == u"fold" && !h->types.empty()) h->result = h->types[0];
        changed(a, b, "anonymous function");
        hoists.push_back(std::move(*h));
      } else {
        // The space before an argument is kept except for the first one, where it would follow the
        // opening parenthesis.
        out += (a > lo && a < b ? gap(a) : u"") + expr(a, b);
      }
      if (b >= hi) break;
      out += u",";
      a = b + 1;
    }
    return out;
  }

  // Methods of other languages and the stage or builtin they are here.
  struct Method {
    // A property in one language is a call in another, so the table serves both `xs.length` and
    // `xs.len()`. The spelling on the left is matched exactly, including case.
    std::u16string_view name;
    std::u16string_view stage;  // "len" for the builtin
    // postfix consults this for the `len` group: when arguments are given, as in Python's
    // `xs.count(x)`, the call means something else and is left alone.
    bool noArgs;                // a property or a call without arguments
  };
  // The returned pointer refers to a static table, so it stays valid. Null means the name is not a
  // known method, and postfix then keeps the dot as written or turns it into a field read.
  static const Method* method(std::u16string_view name) {
    static const Method table[] = {
        {u"length", u"len", true},
        {u"len", u"len", true},
        {u"size", u"len", true},
        {u"count", u"len", true},
        {u"filter", u"filter", false},
        {u"map", u"each", false},
        {u"forEach", u"each", false},
        {u"sort", u"sortBy", false},
        {u"sortBy", u"sortBy", false},
        {u"sort_by_key", u"sortBy", false},
        {u"reduce", u"fold", false},
        {u"toString", u"toText", true},
        {u"to_string", u"toText", true},
        {u"toText", u"toText", true},
        {u"join", u"join", false},
        {u"split", u"split", false},
        {u"includes", u"contains", false},
        {u"contains", u"contains", false},
        {u"startsWith", u"startsWith", false},
        {u"startswith", u"startsWith", false},
        {u"starts_with", u"startsWith", false},
        {u"endsWith", u"endsWith", false},
        {u"endswith", u"endsWith", false},
        {u"ends_with", u"endsWith", false},
        {u"concat", u"concat", false},
        {u"push", u"append", false},
        {u"append", u"append", false},
        {u"at", u"at", false},
        {u"get", u"at", false},
        {u"nth", u"at", false},
        {u"keys", u"keys", true},
        {u"sum", u"sum", true},
        {u"take", u"take", false},
        {u"parseInt", u"parseInt", true},
        {u"parseFloat", u"parseFloat", true},
        {u"unwrap", u"require", true},
        {u"unwrapOr", u"orElse", false},
        {u"unwrap_or", u"orElse", false},
        {u"orElse", u"orElse", false},
        {u"getOrElse", u"orElse", false},
        {u"isSome", u"present", true},
        {u"is_some", u"present", true},
        {u"present", u"present", true},
        {u"toJson", u"toJson", true},
        {u"slice", u"slice", false},
        {u"substring", u"slice", false},
    };
    for (const auto& m : table)
      if (m.name == name) return &m;
    return nullptr;
  }

  // A primary expression and its postfix chain, from `i`; `i` is left past it.
  std::u16string postfix(std::size_t& i, std::size_t hi, bool& piped) {
    // Tells the caller that the result ends in a stage chain. Beside another operator such a text
    // needs parentheses, which binary() adds; every branch that builds or wraps a chain has to
    // keep this flag right.
    piped = false;
    // Changes made by the chain are recorded from here, because each step wraps everything before
    // it.
    std::size_t start = i;
    std::u16string cur;
    std::u16string itemType;
    const Tok& first = t[i];
    if (first.kind == Rough::Template || first.kind == Rough::FText) {
      cur = interpolation(first);
      changed(i, i + 1, first.kind == Rough::Template ? "template literal" : "f-string");
      ++i;
    } else if (first.kind == Rough::Single) {
      // The quotes are cut off and the content is encoded anew as a double-quoted literal, so a
      // `"` that needed no escape between single quotes gets one.
      std::u16string inner =
          first.text.substr(1, first.text.size() >= 2 ? first.text.size() - 2 : 0);
      std::u16string raw;
      for (std::size_t k = 0; k < inner.size(); ++k)
        raw += inner[k] == u'\\' && k + 1 < inner.size() ? inner[++k] : inner[k];
      cur = jsonText(raw);
      changed(i, i + 1, "single quotes");
      ++i;
    } else if (first.kind == Rough::Word && i + 1 < hi && sym(t[i + 1], u"(")) {
      std::size_t c = closing(t, i + 1, hi);
      std::u16string name = first.text;
      static const std::pair<std::u16string_view, std::u16string_view> CONVERSIONS[] = {
          {u"str", u"toText"},       {u"String", u"toText"},        {u"toString", u"toText"},
          {u"int", u"parseInt"},     {u"parseInt", u"parseInt"},    {u"Number", u"parseFloat"},
          {u"float", u"parseFloat"}, {u"parseFloat", u"parseFloat"}};
      std::u16string conversion;
      // A function of the file with such a name is the author's own and is called as it is.
      for (const auto& [from, to] : CONVERSIONS)
        if (name == from && !names.functionNamed(name)) conversion = to;
      // `str(n)` turns into `n |> toText()`. The argument is put in parentheses when it is more
      // than one simple term, since the stage must take all of it. An unclosed call is not
      // converted.
      if (!conversion.empty() && c < hi) {
        std::u16string arg = trim(expr(i + 2, c));
        cur = paren(arg) + u" |> " + conversion + u"()";
        piped = true;
        changed(i, c + 1, "conversion function");
      } else {
        // `min(c, hi)` and the conditional `)` keep an unclosed call unclosed: the rewrite does
        // not invent a bracket.
        cur = name + u"(" + arguments(i + 2, std::min(c, hi), name, pipedItemType(i)) +
              (c < hi ? u")" : u"");
        // What the call gives, for a method chained on it: a stage that keeps
        // the list's items, or a list reader.
        if (name == u"filter" || name == u"sortBy" || name == u"take" || name == u"concat" ||
            name == u"append")
          itemType = pipedItemType(i).empty() ? u"" : pipedItemType(i) + u"[]";
        static const std::pair<std::u16string_view, std::u16string_view> LIST_READERS[] = {
            {u"readRecords", u"Record[]"},
            {u"readTexts", u"Text[]"},
            {u"readInts", u"Int[]"},
            {u"readFloats", u"Float[]"},
            {u"readTruths", u"Truth[]"}};
        for (const auto& [reader, type] : LIST_READERS)
          if (name == reader) itemType = std::u16string(type);
      }
      i = std::min(c + 1, hi);
    } else if (opener(first)) {
      // What stands in braces is kept as written, because it holds keys and colons rather than one
      // expression. The contents of `(` and `[` are rewritten.
      std::size_t c = closing(t, i, hi);
      std::u16string inner =
          first.text == u"{" ? text(i + 1, std::min(c, hi)) : expr(i + 1, std::min(c, hi));
      std::u16string close = c < hi ? t[c].text : u"";
      cur = first.text + (i + 1 < c ? gap(i + 1) : u"") + inner +
            (c < hi && c > i + 1 ? gap(c) : u"") + close;
      i = std::min(c + 1, hi);
    } else if (first.kind == Rough::Word) {
      cur = word_(i);
      // Looked up by the author's spelling, which matters when word_ has just replaced the word.
      itemType = names.typeOf(first.text);
      ++i;
    } else {
      cur = first.text;
      ++i;
    }
    // Up to here this held a whole type; from here on it is the type of one item. `Record[]` is
    // cut to `Record`; a type that is no list is cleared, so that it is not given to a function's
    // parameter by mistake.
    if (itemType.size() > 2 && itemType.substr(itemType.size() - 2) == u"[]")
      itemType.resize(itemType.size() - 2);
    else
      itemType.clear();
    // The chain: `.name`, `.name(args)`, `[index]`.
    while (i < hi) {
      if ((sym(t[i], u".") || sym(t[i], u"?.")) && i + 1 < hi && t[i + 1].kind == Rough::Word) {
        std::u16string name = t[i + 1].text;
        // Each step of the chain takes one method or index, wraps `cur` and moves `i` past it.
        // Leaving the loop with `break` hands the rest to binary(), which copies the dot and what
        // follows as written.
        const Method* m = method(name);
        bool call = i + 2 < hi && sym(t[i + 2], u"(");
        std::size_t c = call ? closing(t, i + 2, hi) : i + 1;
        if (!m || (m->noArgs && call && c != i + 3 && m->stage == u"len")) {
          // `module.name(...)` is an interface call; a field read on a record
          // is written with a reader or a schema, which needs the field's type.
          if (!call && start + 1 == i && first.kind == Rough::Word &&
              !names.typeOf(first.text).empty() && names.typeOf(first.text) != u"Record" &&
              names.typeOf(first.text) != u"Record[]" &&
              names.f->schema(names.typeOf(first.text))) {
            cur = cur + u" |> field(" + jsonText(name) + u")";
            piped = true;
            changed(start, i + 2, "field read with a dot");
            i += 2;
            continue;
          }
          break;
        }
        // Remembered so that the next lines can tell whether the arguments brought a new function.
        // A new one with a single parameter is a proper sort key, written that way or reduced from
        // a comparator.
        const std::size_t hoisted = hoists.size();
        std::u16string args = call ? arguments(i + 3, std::min(c, hi), m->stage, itemType) : u"";
        // A comparator turned into a key sorts as the method did.
        const bool keyFromComparator = hoists.size() > hoisted && hoists.back().params.size() == 1;
        if (name == u"slice" || name == u"substring") {
          // JavaScript's slice(start, end): the first n items of a list are
          // take(n); a Text's part is slice(start, count).
          std::vector<Tok> k = roughTokens(args);
          std::u16string type = bodyType(trim(cur), Hoist{});
          bool text = type == u"Text" || name == u"substring";
          bool list = piped || (type.size() > 2 && type.substr(type.size() - 2) == u"[]");
          // Both bounds must be plain numbers, because the count is worked out here and not in the
          // program.
          if (k.size() == 3 && sym(k[1], u",") && k[0].kind == Rough::Number &&
              k[2].kind == Rough::Number) {
            std::u16string from = k[0].text, to = k[2].text;
            // `xs.slice(0, 3)` on a list is its first three items: `xs |> take(3)`.
            if (list && from == u"0") {
              cur = cur + u" |> take(" + to + u")";
            } else if (text) {
              // JavaScript gives an end, the stage wants a count: `slice(2, 5)` on a Text becomes
              // `slice(2, 3)`. An end before the start would give a negative count, so it is held
              // at 0.
              long count = std::stol(base::toUtf8(to)) - std::stol(base::toUtf8(from));
              cur = paren(cur) + u" |> slice(" + from + u", " +
                    base::fromUtf8(std::to_string(count < 0 ? 0 : count)) + u")";
            } else {
              break;
            }
            piped = true;
            changed(start, std::min(c + 1, hi), "method call");
            i = std::min(c + 1, hi);
            continue;
          }
          break;
        }
        if (m->stage == u"len") {
          // A builtin wraps the value like a call, so the result is no chain and needs no
          // parentheses later.
          cur = u"len(" + cur + u")";
          piped = false;
        } else if (m->stage == u"take") {
          // A literal count is written as a stage, `xs |> take(3)`; a computed one as the call
          // `take(xs, n)`. The flag follows the form.
          std::vector<Tok> k = roughTokens(args);
          bool literal = k.size() == 1 && k[0].kind == Rough::Number;
          cur = literal ? cur + u" |> take(" + trim(args) + u")"
                        : u"take(" + cur + u", " + trim(args) + u")";
          piped = literal;
        } else {
          // A chain can be extended as it is and a simple term needs nothing; anything else is
          // wrapped, so that `(a + b)` goes into the stage whole and not just `b`.
          cur = (piped || simple(cur) ? cur : u"(" + cur + u")") + u" |> " +
                std::u16string(m->stage) + u"(" + trim(args) + u")";
          piped = true;
        }
        // A comparator of two items is not a sort key; reduce without a
        // seed starts from the first item.
        if (m->stage == u"sortBy" && !keyFromComparator) guessed = true;
        if (m->stage == u"fold" && args.find(u',') == std::u16string::npos) guessed = true;
        changed(start, std::min(call ? c + 1 : i + 2, hi), "method call");
        i = std::min(call ? c + 1 : i + 2, hi);
        continue;
      }
      // `xs[i]`, written against the value: `in [1, 2]` is no index.
      if (sym(t[i], u"[") && i > start && !sym(t[i - 1], u",") && t[i].start == t[i - 1].end &&
          find(i + 1, closing(t, i, hi), [](const Tok& k) { return sym(k, u","); }) ==
              closing(t, i, hi)) {
        std::size_t c = closing(t, i, hi);
        std::u16string index = trim(expr(i + 1, std::min(c, hi)));
        std::vector<Tok> k = roughTokens(index);
        // The key does not tell the type of the field, so `readText` is a guess and the fix is
        // only suggested.
        if (k.size() == 1 && k[0].kind == Rough::Text) {
          // r["key"]: a record field, read with the reader of its type.
          cur = u"readText(" + cur + u", " + index + u")";
          guessed = true;
          piped = false;
        } else {
          cur = (simple(cur) ? cur : u"(" + cur + u")") + u" |> at(" + index + u")";
          piped = true;
        }
        changed(start, std::min(c + 1, hi), "index with brackets");
        i = std::min(c + 1, hi);
        continue;
      }
      break;
    }
    return cur;
  }

  // Translates one word, unless the file declares it: an input called `nil` keeps its name.
  std::u16string word_(std::size_t i) {
    const Tok& k = t[i];
    if (names.declared(k.text)) return k.text;
    static const std::pair<std::u16string_view, std::u16string_view> WORDS[] = {
        {u"true", u"yes"},     {u"True", u"yes"},     {u"TRUE", u"yes"},
        {u"false", u"no"},     {u"False", u"no"},     {u"FALSE", u"no"},
        {u"null", u"unknown"}, {u"None", u"unknown"}, {u"undefined", u"unknown"},
        {u"nil", u"unknown"},  {u"NULL", u"unknown"}};
    for (const auto& [from, to] : WORDS)
      if (k.text == from) {
        changed(i, i + 1, to == u"unknown" ? "null" : "true and false");
        return std::u16string(to);
      }
    return k.text;
  }

  // Callers pass the index after an operator, which may lie past the last token, hence the bounds
  // test. A declared name is not taken for null here either.
  bool nullWord(std::size_t i) const {
    if (i >= t.size() || i >= t.size() || t[i].kind != Rough::Word || names.declared(t[i].text))
      return false;
    return t[i].text == u"null" || t[i].text == u"None" || t[i].text == u"undefined" ||
           t[i].text == u"nil" || t[i].text == u"NULL";
  }

  // An operand: prefix operators and a postfix chain.
  std::u16string operand(std::size_t& i, std::size_t hi, bool& piped) {
    if (i >= hi) return u"";
    if (sym(t[i], u"!") && i + 1 < hi) {
      // The inner operand is read by the same function, so `!!x` works as well. If it comes back
      // as a chain it is wrapped, as `not` must apply to its outcome: `!v.isSome()` becomes `not
      // (v |> present())`. After that it no longer counts as a chain.
      std::size_t at = i++;
      std::u16string rest = operand(i, hi, piped);
      changed(at, at + 1, "`!` for not");
      std::u16string r = u"not " + (piped ? u"(" + rest + u")" : rest);
      piped = false;
      return r;
    }
    // These prefixes exist in both languages and are copied; only the operand behind them is
    // rewritten.
    if (sym(t[i], u"-") || word(t[i], u"not")) {
      std::u16string op = t[i].text + (word(t[i], u"not") ? u" " : u"");
      ++i;
      return op + operand(i, hi, piped);
    }
    return postfix(i, hi, piped);
  }

  // A binary expression over [lo, hi): operators translated, operands
  // rewritten; `|>` after a rewritten operand keeps its place.
  std::u16string binary(std::size_t lo, std::size_t hi) {
    std::u16string out;
    std::size_t i = lo;
    std::vector<std::pair<std::u16string, bool>> items;  // text, is a piped operand
    bool alone = true;
    while (i < hi) {
      // The space before the first token belongs to the caller, which adds it or trims.
      std::u16string g = i > lo ? gap(i) : u"";
      const Tok& k = t[i];
      // `x == null`, `x != null`, `x is None`, `x is not None`.
      if ((sym(k, u"==") || sym(k, u"===") || sym(k, u"!=") || sym(k, u"!==") || word(k, u"is")) &&
          !items.empty()) {
        bool negate = sym(k, u"!=") || sym(k, u"!==");
        std::size_t n = i + 1;
        // `is not` is two tokens, so the null word is looked for one further on.
        if (word(k, u"is") && n < hi && word(t[n], u"not")) negate = true, ++n;
        if (nullWord(n)) {
          std::u16string& last = items.back().first;
          // The leading space of the operand is set aside so that the new text begins where the
          // old one did. `a && x == null` yields `a and not (x |> present())`.
          std::size_t a = 0;
          while (a < last.size() && (last[a] == u' ' || last[a] == u'\n')) ++a;
          std::u16string left = trim(last);
          last = last.substr(0, a) + (negate ? u"" : u"not (") + paren(left) + u" |> present()" +
                 (negate ? u"" : u")");
          // `x != null` gives the bare chain `x |> present()`, which needs parentheses next to
          // `and`; the `not (...)` form brings its own.
          items.back().second = negate;
          changed(i, n + 1, "a check for null");
          i = n + 1;
          continue;
        }
      }
      // An operator needs something before it. At the start of the range a `-` is a sign, and `!`
      // is a prefix wherever it stands; both are left to operand().
      if (k.kind == Rough::Symbol && !opener(k) && !closer(k) && !sym(k, u"!") && !items.empty()) {
        static const std::pair<std::u16string_view, std::u16string_view> OPS[] = {
            {u"&&", u"and"}, {u"||", u"or"}, {u"===", u"=="}, {u"!==", u"!="}};
        // `||` before a lone literal at the end, as in `name || "none"`, is not turned into `or`:
        // it is handled below as a fallback.
        std::u16string op = k.text;
        for (const auto& [from, to] : OPS)
          if (op == from && !(from == u"||" && i + 2 >= hi && i + 1 < hi &&
                              (t[i + 1].kind == Rough::Text || t[i + 1].kind == Rough::Number ||
                               t[i + 1].kind == Rough::Single))) {
            op = to;
            changed(i, i + 1, from == u"&&" || from == u"||" ? "`&&` and `||`" : "`===`");
          }
        // `a || "default"` is JavaScript's fallback, not a Truth's or.
        const bool fallbackOr = k.text == u"||" && i + 1 < hi && i + 2 >= hi &&
                                (t[i + 1].kind == Rough::Text || t[i + 1].kind == Rough::Number ||
                                 t[i + 1].kind == Rough::Single);
        if ((k.text == u"??" || fallbackOr) && i + 1 < hi) {
          // `a ?? b`: the fallback of an optional value; certain only where
          // `a` is declared optional.
          std::size_t j = i + 1;
          // The right side is read whole, and `i` is then set past it, so it is not added a second
          // time by the loop.
          bool p = false;
          std::u16string right = operand(j, hi, p);
          std::u16string& last = items.back().first;
          std::size_t a = 0;
          while (a < last.size() && (last[a] == u' ' || last[a] == u'\n')) ++a;
          std::u16string type = bodyType(trim(last), Hoist{});
          bool optional = !type.empty() && type.back() == u'?';
          last =
              last.substr(0, a) + u"(" + paren(trim(last)) + u" |> orElse(" + trim(right) + u"))";
          changed(i, i + 1, "`??`", !optional || fallbackOr);
          i = j;
          continue;
        }
        if (op == u"%" && i + 1 < hi) {
          std::size_t j = i + 1;
          bool p = false;
          std::u16string right = operand(j, hi, p);
          std::u16string& last = items.back().first;
          std::size_t a = 0;
          while (a < last.size() && (last[a] == u' ' || last[a] == u'\n')) ++a;
          // `n % 2` becomes `(n |> remainder(2))`; the parentheses let it stand between other
          // operators, as in `n % 2 == 0`.
          last = last.substr(0, a) + u"(" + paren(trim(last)) + u" |> remainder(" + trim(right) +
                 u"))";
          changed(i, i + 1, "`%`");
          i = j;
          continue;
        }
        items.emplace_back(g + op, false);
        // A stage chain after `|>` stays a stage chain.
        if (op != u"|>") alone = false;
        ++i;
        continue;
      }
      if (word(k, u"and") || word(k, u"or")) {
        items.emplace_back(g + k.text, false);
        alone = false;
        ++i;
        continue;
      }
      bool piped = false;
      std::size_t before = i;
      std::u16string o = operand(i, hi, piped);
      // The loop must move on even when an operand takes no token.
      if (i == before) {  // nothing this understands: keep it as written
        o = k.text;
        ++i;
      }
      items.emplace_back(g + o, piped);
    }
    for (const auto& [s, piped] : items) {
      // A chain beside other operators is wrapped and one that stands alone is not: `xs.at(0) + 1`
      // gives `(xs |> at(0)) + 1`, while `xs.at(0)` gives `xs |> at(0)`. The space before the
      // operand stays outside the parenthesis.
      if (piped && !alone) {
        std::u16string g;
        std::size_t a = 0;
        while (a < s.size() && (s[a] == u' ' || s[a] == u'\n')) g += s[a++];
        out += g + u"(" + s.substr(a) + u")";
      } else {
        out += s;
      }
    }
    return out;
  }

  // A condition, without the parentheses other languages put around it.
  std::u16string condition(std::size_t lo, std::size_t hi) {
    // The parentheses are dropped only when the first one closes at the last token. In `(a) &&
    // (b)` it closes earlier, and both pairs are kept.
    if (lo < hi && sym(t[lo], u"(") && closing(t, lo, hi) == hi - 1)
      return trim(expr(lo + 1, hi - 1));
    return trim(expr(lo, hi));
  }

  // Reduces one arm of a conditional to its expression: `{ return a; }`, `return a;` and `a` all
  // give `a`.
  std::u16string branch(std::size_t lo, std::size_t hi) {
    if (lo < hi && sym(t[lo], u"{")) {
      std::size_t c = closing(t, lo, hi);
      std::size_t a = lo + 1, b = std::min(c, hi);
      if (a < b && word(t[a], u"return")) ++a;
      if (b > a && sym(t[b - 1], u";")) --b;
      return trim(expr(a, b));
    }
    if (lo < hi && word(t[lo], u"return")) ++lo;
    if (hi > lo && sym(t[hi - 1], u";")) --hi;
    return trim(expr(lo, hi));
  }

  std::u16string choose(const std::u16string& c, const std::u16string& a, const std::u16string& b) {
    // The last argument answers for an unknown condition. Repeating the `else` value matches other
    // languages, where anything that is not true goes to `else`.
    return u"choose(" + c + u", " + a + u", " + b + u", " + b + u")";
  }

  // `if c then a else b`, `if (c) { a } else { b }`, `if c { a } else { b }`
  // from `i` to hi; else-if chains nest.
  std::optional<std::u16string> ifExpression(std::size_t i, std::size_t hi) {
    // The form with `then` is tried first. Otherwise the condition must end at a `{` or a `:`.
    // Empty means that no complete conditional was recognised.
    std::size_t then = find(i + 1, hi, [](const Tok& k) { return word(k, u"then"); });
    std::size_t condEnd, aLo, aHi, elseAt;
    if (then < hi) {
      condEnd = then, aLo = then + 1;
      // The `else` that belongs to this `if` (nested ifs have their own).
      int nested = 0;
      elseAt = hi;
      // In `if a then if b then c else d else e` the inner `if` raises `nested` to 1, the first
      // `else` brings it back to 0, and the second one is the match. Bracketed parts are jumped
      // over.
      for (std::size_t k = aLo; k < hi; ++k) {
        if (word(t[k], u"if")) ++nested;
        if (word(t[k], u"else") && nested-- == 0) {
          elseAt = k;
          break;
        }
        if (opener(t[k])) k = closing(t, k, hi);
      }
      aHi = elseAt;
    } else {
      std::size_t brace = i + 1;
      // A condition in parentheses ends where they close; without them the first `{` or `:`
      // outside brackets ends it.
      if (brace < hi && sym(t[brace], u"("))
        brace = closing(t, brace, hi) + 1;
      else
        brace = find(i + 1, hi, [](const Tok& k) { return sym(k, u"{") || sym(k, u":"); });
      if (brace >= hi || !(sym(t[brace], u"{") || sym(t[brace], u":"))) return std::nullopt;
      condEnd = brace;
      if (sym(t[brace], u":")) {  // Python's statement form, on one line
        aLo = brace + 1;
        elseAt = find(aLo, hi, [](const Tok& k) { return word(k, u"else") || word(k, u"elif"); });
        aHi = elseAt;
      } else {
        // The range includes both braces, which branch() takes off. What follows the closing one
        // is where the other arm is expected.
        aLo = brace, aHi = std::min(closing(t, brace, hi) + 1, hi);
        elseAt = aHi;
        while (elseAt < hi && sym(t[elseAt], u";")) ++elseAt;
      }
    }
    // A `choose` needs a value for both outcomes, so one arm alone gives nothing. habitsHelp then
    // tries to pair it with the `return` that follows.
    if (elseAt >= hi) return std::nullopt;
    std::u16string c = condition(i + 1, condEnd);
    std::u16string a = branch(aLo, aHi);
    std::u16string b;
    std::size_t next = elseAt + 1;
    if (next < hi && sym(t[next], u":")) ++next;
    // The rest of an else-if chain becomes the nested value. As choose() writes that value twice,
    // `if (a) { 1 } else if (b) { 2 } else { 3 }` gives `choose(a, 1, choose(b, 2, 3, 3),
    // choose(b, 2, 3, 3))`.
    if (word(t[elseAt], u"elif") || (next < hi && word(t[next], u"if"))) {
      auto rest = ifExpression(word(t[elseAt], u"elif") ? elseAt : next, hi);
      if (!rest) return std::nullopt;
      b = *rest;
    } else {
      b = branch(next, hi);
    }
    return choose(c, a, b);
  }

  // Nesting deeper than any real expression is kept as written.
  int depth = 0;
  // Counts the level up and, through its destructor, down again on each way out of expr(), early
  // returns included.
  struct Deeper {
    int& d;
    explicit Deeper(int& x) : d(++x) {}
    ~Deeper() { --d; }
  };

  // The loosest construct is taken apart first: `c ? a : b`, then Python's `a if c else b`, then a
  // leading `if`, and what is left goes to binary(). Each part comes back here, so nested
  // conditionals are found too.
  std::u16string expr(std::size_t lo, std::size_t hi) {
    if (lo >= hi) return u"";
    Deeper deeper(depth);
    if (depth > 48) return text(lo, hi);
    // `c ? a : b` binds loosest of all.
    std::size_t q = find(lo, hi, [](const Tok& k) { return sym(k, u"?"); });
    if (q < hi && q > lo) {
      // Pairs the `?` with its colon. In `c ? x ? 1 : 2 : 3` the second `?` raises `nested` to 1,
      // the first colon lowers it to 0, and the second colon is the match. `a > 1 ? "x" : "y"`
      // comes out as `choose(a > 1, "x", "y", "y")`.
      int nested = 0;
      std::size_t colon = hi;
      int depth = 0;
      for (std::size_t k = q + 1; k < hi; ++k) {
        if (opener(t[k])) ++depth;
        if (closer(t[k])) --depth;
        if (depth != 0) continue;
        if (sym(t[k], u"?")) ++nested;
        if (sym(t[k], u":") && nested-- == 0) {
          colon = k;
          break;
        }
      }
      if (colon < hi) {
        changed(lo, hi, "conditional expression");
        return choose(trim(expr(lo, q)), trim(expr(q + 1, colon)), trim(expr(colon + 1, hi)));
      }
    }
    // `a if c else b` (Python).
    std::size_t pif = find(lo, hi, [](const Tok& k) { return word(k, u"if"); });
    // There must be a value before the `if`. After an operator, as in `x + if c ...`, it begins an
    // expression of its own and is left to the next case; a closing bracket is a symbol too, but
    // it ends a value.
    if (pif < hi && pif > lo && !(t[pif - 1].kind == Rough::Symbol && !closer(t[pif - 1]))) {
      std::size_t pelse = find(pif + 1, hi, [](const Tok& k) { return word(k, u"else"); });
      if (pelse < hi) {
        changed(lo, hi, "conditional expression");
        return choose(trim(expr(pif + 1, pelse)), trim(expr(lo, pif)), trim(expr(pelse + 1, hi)));
      }
    }
    // `if ...` in prefix position: it runs to the end.
    std::size_t at = find(lo, hi, [](const Tok& k) { return word(k, u"if"); });
    if (at < hi && !names.declared(u"if")) {
      if (auto r = ifExpression(at, hi)) {
        changed(at, hi, "conditional expression");
        // What stands before the `if` is translated on its own, and the space between the two is
        // kept.
        return (at > lo ? binary(lo, at) + gap(at) : u"") + *r;
      }
    }
    // `x => ...` where a value is expected: only a stage can take it.
    return binary(lo, hi);
  }
};

// ---------------------------------------------------------------------------
// The statement around the place.

struct Statement {
  // A half-open range over the token list that statementAt was given; the same list must be used
  // to read it.
  std::size_t lo = 0, hi = 0;  // rough token indexes
  // Equal to `hi` when a declaration has no `=`, which leaves an empty expression; callers test
  // for that.
  std::size_t exprLo = 0;      // where its expression starts
  std::u16string name;         // the derive or let it defines
  std::u16string type;         // as declared
  // Set for the words `derive`, `let` and `return`; a statement headed by `const` or `var` sets
  // none of them.
  bool derive = false, let = false, ret = false;
};

std::optional<Statement> statementAt(const std::vector<Tok>& t, std::size_t offset) {
  if (t.empty()) return std::nullopt;
  // Settles on the last token that starts at or before the place, or on the first token when the
  // place is before it.
  std::size_t at = 0;
  while (at + 1 < t.size() && t[at + 1].start <= offset) ++at;
  if (t[at].end < offset && at + 1 < t.size() && t[at].line != t[at + 1].line) {
    // The place is past the last token of a line (a missing closer).
  }
  std::size_t line = t[at].line;
  // Begins with the whole line of that token and then grows by whole lines in both directions.
  std::size_t lo = at, hi = at + 1;
  while (lo > 0 && t[lo - 1].line == line) --lo;
  while (hi < t.size() && t[hi].line == line) ++hi;
  // Counts brackets left open and closers without an opener in the range. For `) + f(` that is one
  // of each: the first asks for more lines below, the second for more above.
  auto balance = [&](std::size_t a, std::size_t b) {
    int opened = 0, unmatched = 0;
    for (std::size_t i = a; i < b; ++i) {
      if (opener(t[i])) ++opened;
      if (closer(t[i])) opened > 0 ? --opened : ++unmatched;
    }
    return std::pair{opened, unmatched};
  };
  // Back over lines whose brackets this one closes, forward over lines that
  // close what it opens, both ways over lines that go on with an operator;
  // a member keyword at the start of a line ends it.
  auto binaryOp = [](const Tok& k) {
    static const std::u16string_view OPS[] = {u"+",  u"*", u"/",  u"|>", u"==", u"!=",  u"<",
                                              u"<=", u">", u">=", u"&&", u"||", u"?",   u".",
                                              u"=",  u",", u"=>", u"%",  u"-",  u"===", u"!=="};
    for (auto o : OPS)
      if (sym(k, o)) return true;
    return word(k, u"and") || word(k, u"or") || word(k, u"then") || word(k, u"else");
  };
  // The line starting at token `next` goes on from the one before it.
  auto goesOn = [&](std::size_t next) {
    // A line continues the one before when it begins with an operator or the earlier one ends with
    // one. A leading `-` is left out, as it may be the sign of a new value.
    return next > 0 && next < t.size() &&
           ((binaryOp(t[next]) && !sym(t[next], u"-")) || binaryOp(t[next - 1]));
  };
  for (int guard = 0;
       guard < 40 && lo > 0 && (balance(lo, hi).second > 0 || goesOn(lo)) && !memberWord(t[lo]);
       ++guard) {
    // Takes in the whole line above. `guard` limits the growth to 40 lines, for sources whose
    // brackets do not balance at all.
    std::size_t l = t[lo - 1].line;
    while (lo > 0 && t[lo - 1].line == l) --lo;
  }
  auto declarationWord = [&](const Tok& k) {
    // `return` and `let` do not end the growth downwards: with a brace still open they belong to
    // the body inside it.
    return memberWord(k) && !word(k, u"return") && !word(k, u"let");
  };
  for (int guard = 0; guard < 40 && hi < t.size() && (balance(lo, hi).first > 0 || goesOn(hi)) &&
                      !declarationWord(t[hi]);
       ++guard) {
    std::size_t l = t[hi].line;
    while (hi < t.size() && t[hi].line == l) ++hi;
  }
  // No statement a person writes is this long; a generated wall of tokens
  // gets the compiler's own help, not a rewrite that would take long.
  if (hi - lo > 2000) return std::nullopt;
  Statement s;
  s.lo = lo, s.hi = hi, s.exprLo = lo;
  std::size_t k = lo;
  static const std::u16string_view declaring[] = {u"derive", u"let", u"const",
                                                  u"var",    u"val", u"mut"};
  // Skips all leading declaring words, so that for `let mut x` the name is `x` and not `mut`.
  while (k < hi) {
    bool d = false;
    for (auto w : declaring) d = d || word(t[k], w);
    if (!d) break;
    if (word(t[k], u"derive")) s.derive = true;
    if (word(t[k], u"let")) s.let = true;
    ++k;
  }
  if (k > lo && k < hi && t[k].kind == Rough::Word) {
    s.name = t[k].text;
    std::size_t eq = k + 1;
    while (eq < hi && !sym(t[eq], u"=")) ++eq;
    // The tokens between the colon and the `=` are joined without spaces, which gives types the
    // same spelling that Names::typeOf returns.
    if (k + 2 < hi && sym(t[k + 1], u":"))
      for (std::size_t j = k + 2; j < eq; ++j) s.type += t[j].text;
    s.exprLo = std::min(eq + 1, hi);
  } else if (lo < hi && word(t[lo], u"return")) {
    s.ret = true;
    s.exprLo = lo + 1;
  } else if (lo < hi &&
             (word(t[lo], u"input") || word(t[lo], u"output") || word(t[lo], u"use") ||
              word(t[lo], u"fn") || word(t[lo], u"import") || word(t[lo], u"kestusky"))) {
    // These lines define no value, so there is no expression to rewrite. habitsHelp has already
    // run declarationHabits when it gets here.
    return std::nullopt;
  }
  return s;
}

// Where a new function goes: before the function or kestusky block that
// holds the place, at the start of its line.
std::size_t declarationSpot(const std::vector<Tok>& t, std::size_t from, std::u16string_view src) {
  // Counts down from `from` to 0 inclusive; testing before the decrement keeps the unsigned index
  // from wrapping.
  for (std::size_t i = from + 1; i-- > 0;)
    if (i < t.size() && (word(t[i], u"kestusky") || word(t[i], u"fn") || word(t[i], u"def") ||
                         word(t[i], u"function"))) {
      std::size_t at = t[i].start;
      // The word `effect` belongs to the function after it, so the new text must go before both.
      if (i > 0 && word(t[i - 1], u"effect")) at = t[i - 1].start;
      while (at > 0 && src[at - 1] != u'\n') --at;
      return at;
    }
  // With no function or block above, the declaration goes to the start of the file.
  return 0;
}

std::string quoteCode(const std::u16string& s) { return "`" + u8(s) + "`"; }

// The signature the callback of `stage` must have.
std::string callbackShape(std::u16string_view stage) {
  // Shown when the types of a hoisted function could not all be worked out. Stages without a line
  // of their own take one item and return a value.
  if (stage == u"filter") return "fn name(item: T) -> Truth";
  if (stage == u"sortBy") return "fn name(item: T) -> Int (or Float or Text, the sort key)";
  if (stage == u"fold") return "fn name(state: S, item: T) -> S";
  if (stage == u"repeat") return "fn name(state: S, index: Int) -> S";
  return "fn name(item: T) -> U";
}

// ---------------------------------------------------------------------------
// Statement-level habits: declarations written as elsewhere.

bool statementHabits(Diagnostic& d, const FileInfo& f, const std::vector<Tok>& t,
                     const Statement& st) {
  // The checks run in order and the first that applies ends the function: it sets the help, adds a
  // fix where the new text is certain, and returns true. On false the diagnostic is as it was, and
  // habitsHelp goes on.
  const std::size_t lo = st.lo, hi = st.hi;
  if (lo >= hi) return false;
  // Replaces the source from token `a` through token `b - 1`, with the spacing between them; `b`
  // must be greater than `a`.
  auto edit = [&](std::size_t a, std::size_t b, std::u16string text) {
    return TextEdit{f.path, t[a].start, t[b - 1].end - t[a].start, u8(text)};
  };
  const bool inFunction = f.functionAt(t[lo].start) != nullptr;
  const Tok& head = t[lo];
  // Reads a type off a value that is a single literal token. For anything longer it is empty, and
  // then the help shows `Type` and no fix is offered.
  auto literalType = [&](std::size_t a, std::size_t b) -> std::u16string {
    if (b != a + 1) return u"";
    if (t[a].kind == Rough::Text || t[a].kind == Rough::Single) return u"Text";
    if (t[a].kind == Rough::Number)
      return t[a].text.find_first_of(u".eE") == std::u16string::npos ? u"Int" : u"Float";
    if (word(t[a], u"yes") || word(t[a], u"no") || word(t[a], u"true") || word(t[a], u"false") ||
        word(t[a], u"True") || word(t[a], u"False"))
      return u"Truth";
    return u"";
  };

  // `let mut x`, `const x`, `var x`, `let x` in the block; `const`/`var`/`mut`
  // in a function.
  const bool jsDecl = word(head, u"const") || word(head, u"var") || word(head, u"val") ||
                      (word(head, u"let") && lo + 1 < hi && word(t[lo + 1], u"mut"));
  // A plain `let` is wrong only in the block; in a function it is the proper form and must pass.
  if ((jsDecl || (word(head, u"let") && !inFunction)) && !st.name.empty()) {
    std::size_t nameAt = lo;
    while (nameAt < hi && t[nameAt].text != st.name) ++nameAt;
    std::size_t end = hi;
    if (end > st.exprLo && sym(t[end - 1], u";")) --end;
    std::u16string type = st.type.empty() ? literalType(st.exprLo, end) : st.type;
    // The value is copied as the author wrote it; habits inside it are not touched here.
    std::u16string expression = st.exprLo < end
                                    ? std::u16string(std::u16string_view(f.text).substr(
                                          t[st.exprLo].start, t[end - 1].end - t[st.exprLo].start))
                                    : u"expression";
    std::u16string shown = type.empty() ? u"Type" : type;
    // The same line has two forms: `const n = 5` becomes `let n: Int = 5;` in a function and
    // `derive n: Int = 5` in the block.
    if (inFunction) {
      std::u16string line = u"let " + st.name + u": " + shown + u" = " + expression + u";";
      d.help = "a function's local is written " + quoteCode(line) + ": there is no `" +
               u8(head.text) + (word(head, u"let") ? " mut" : "") +
               "`, and a local is never changed once given";
      if (!type.empty())
        d.fixes.push_back({"write " + quoteCode(line), true, {edit(lo, hi, line)}});
    } else {
      std::u16string line = u"derive " + st.name + u": " + shown + u" = " + expression;
      if (word(head, u"let"))
        d.help = "there is no `let` outside a function: name a value in the kestusky block with " +
                 quoteCode(line) + (type.empty() ? " (with the value's type)" : "") + "; `let " +
                 u8(st.name) + ": " + u8(shown) + " = expression;` is a function's local";
      else
        d.help = "the kestusky block names a value with " + quoteCode(line) +
                 (type.empty() ? " (with the value's type)" : "") +
                 "; a derive is computed once and never changed";
      if (!type.empty())
        d.fixes.push_back({"write " + quoteCode(line), true, {edit(lo, end, line)}});
    }
    return true;
  }
  // `return` in a derive.
  if (st.derive && st.exprLo < hi && word(t[st.exprLo], u"return")) {
    d.help = "a derive's value is the expression after `=`, without `return`: `derive " +
             u8(st.name) + ": " + u8(st.type) + " = " +
             u8(std::u16string_view(f.text).substr(
                 t[st.exprLo + 1 < hi ? st.exprLo + 1 : st.exprLo].start,
                 t[hi - 1].end - t[st.exprLo + 1 < hi ? st.exprLo + 1 : st.exprLo].start)) +
             "`";
    // Deletes from `return` up to the start of the next token, so the space after the word goes
    // with it.
    if (st.exprLo + 1 < hi)
      d.fixes.push_back({"remove `return`",
                         true,
                         {TextEdit{f.path, t[st.exprLo].start,
                                   t[st.exprLo + 1].start - t[st.exprLo].start, ""}}});
    return true;
  }
  // Loops.
  if (word(head, u"for") || word(head, u"while") || word(head, u"loop")) {
    d.help =
        "there are no loops: go over a list with a pipe stage, `xs |> each(f)` to map, `xs |> "
        "filter(test)` "
        "to select, `xs |> fold(step, initial)` to accumulate, or count with `n |> repeat(step, "
        "initial)`; "
        "each stage takes the name of a `fn`";
    return true;
  }
  // Mutation.
  for (std::size_t i = lo; i < hi; ++i)
    if (sym(t[i], u"+=") || sym(t[i], u"-=") || sym(t[i], u"*=") || sym(t[i], u"/=") ||
        sym(t[i], u"++") || sym(t[i], u"--")) {
      // The name before the operator is used in the example. For `++i` there is none before it, so
      // `x` stands in.
      std::u16string target = i > lo && t[i - 1].kind == Rough::Word ? t[i - 1].text : u"x";
      d.help = "values are never changed in place: name the new value, `derive next: Int = " +
               u8(target) + " + 1` (or `let next: Int = " + u8(target) +
               " + 1;` in a function); to accumulate over a "
               "list use `xs |> fold(step, initial)`";
      return true;
    }
  // Printing.
  if (head.kind == Rough::Word &&
      (head.text == u"print" || head.text == u"println" || head.text == u"console")) {
    d.help =
        "a program does not print: name the value with a derive and answer it with `output NAME`";
    return true;
  }
  // `match x { A => ... }` as in Rust.
  for (std::size_t i = st.exprLo; i + 1 < hi; ++i)
    if (word(t[i], u"match") && (i == 0 || !sym(t[i - 1], u"|>"))) {
      d.help =
          "a Result is taken apart with the stage `value |> match(onOk, onErr)`, naming two "
          "functions "
          "(`fn onOk(value: T) -> U`, `fn onErr(reason: Text) -> U`); for other values choose "
          "between cases "
          "with `choose(condition, whenYes, whenNo, whenUnknown)`";
      return true;
    }
  return false;
}

// ---------------------------------------------------------------------------
// Declarations written as in other languages: `def`, `function`, `pub fn`,
// `fn f(x: Int): Int`, a body without `return`, imports without `./`.

bool declarationHabits(Diagnostic& d, const FileInfo& f, const std::vector<Tok>& t, std::size_t at,
                       const ProjectView& view) {
  if (at >= t.size()) return false;
  // The habits here are told by the first words of a line, so wherever in the line the place is,
  // the check starts at its head.
  auto startOfLine = [&](std::size_t i) {
    while (i > 0 && t[i - 1].line == t[i].line) --i;
    return i;
  };
  std::size_t lo = startOfLine(at);
  const Tok& head = t[lo];
  auto remove = [&](std::size_t i) {
    // Runs to the next token, so that no blank is left behind; the last token of the file has only
    // its own end.
    std::size_t end = i + 1 < t.size() ? t[i + 1].start : t[i].end;
    return TextEdit{f.path, t[i].start, end - t[i].start, ""};
  };
  // Words other languages put before a declaration.
  static const std::u16string_view MODIFIERS[] = {u"pub",    u"export",  u"async",
                                                  u"public", u"private", u"static"};
  for (auto m : MODIFIERS)
    if (word(head, m) && lo + 1 < t.size() &&
        (word(t[lo + 1], u"fn") || word(t[lo + 1], u"effect") || word(t[lo + 1], u"schema") ||
         word(t[lo + 1], u"result") || word(t[lo + 1], u"function") || word(t[lo + 1], u"def"))) {
      d.help = "declarations have no `" + u8(m) +
               "`: every fn, schema and Result of a file can be imported "
               "by name";
      d.fixes.push_back({"remove `" + u8(m) + "`", true, {remove(lo)}});
      return true;
    }
  if ((word(head, u"def") || word(head, u"function") || word(head, u"func") ||
       word(head, u"fun")) &&
      lo + 1 < t.size() && t[lo + 1].kind == Rough::Word) {
    d.help = "a function is written `fn " + u8(t[lo + 1].text) +
             "(a: Type, b: Type) -> Type { return expression }`";
    // The fix replaces the keyword alone. fixProject compiles again after each fix, so other
    // differences in the header can be dealt with in later rounds.
    d.fixes.push_back(
        {"write `fn`", true, {TextEdit{f.path, head.start, head.end - head.start, "fn"}}});
    return true;
  }
  if (word(head, u"fn") || (word(head, u"effect") && lo + 1 < t.size() && word(t[lo + 1], u"fn"))) {
    // Everything that follows is judged from the parameter list, so a header without a complete
    // one, or with nothing after it, is given up.
    std::size_t open = lo;
    while (open < t.size() && !sym(t[open], u"(")) ++open;
    if (open >= t.size()) return false;
    std::size_t close = closing(t, open, t.size());
    if (close + 1 >= t.size()) return false;
    std::size_t after = close + 1;
    // `): Type {` and `) => Type {`
    if (sym(t[after], u":") && after + 1 < t.size() && t[after + 1].kind == Rough::Word) {
      d.help = "the result type follows `->`: `) -> " + u8(t[after + 1].text) + " {`";
      // The edit replaces just the colon. `f(x: Int): Int` needs the added space and becomes `f(x:
      // Int) -> Int`; where a blank already precedes the colon, the next lines use `->` without
      // one.
      d.fixes.push_back({"write `->`", true, {TextEdit{f.path, t[after].start, 1, " ->"}}});
      if (t[after].start > 0 && f.text[t[after].start - 1] == u' ')
        d.fixes.back().edits[0].newText = "->";
      return true;
    }
    // A parameter without a type, or written `Type name`.
    for (std::size_t i = open + 1; i < close; ++i) {
      if (t[i].kind != Rough::Word) continue;
      // Only a word right after `(` or `,` can be a parameter's name; the words after a colon are
      // types.
      bool first = sym(t[i - 1], u"(") || sym(t[i - 1], u",");
      if (!first) continue;
      // Two words side by side are read as type and name: for `Int x` the help shows `x: Int`.
      if (i + 1 < close && t[i + 1].kind == Rough::Word) {
        d.help = "a parameter is written `name: Type`: `" + u8(t[i + 1].text) + ": " +
                 u8(t[i].text) + "`";
        return true;
      }
      if (i + 1 <= close && (sym(t[i + 1], u",") || sym(t[i + 1], u")"))) {
        d.help = "every parameter has a type: `fn " +
                 (lo + 1 < t.size() ? u8(t[lo + 1].text) : std::string("f")) + "(" + u8(t[i].text) +
                 ": Type, ...) -> Type { ... }`";
        return true;
      }
    }
    if (!sym(t[after], u"->") && sym(t[after], u"{")) {
      d.help = "a function names its result type: `fn " + u8(t[lo + 1].text) +
               "(...) -> Type { return expression }`";
      return true;
    }
    // A body that is an expression, without `return` (Rust).
    if (sym(t[after], u"->")) {
      // The brace must come on the line of the arrow; otherwise the body is not examined.
      std::size_t brace = after + 1;
      while (brace < t.size() && !sym(t[brace], u"{") && t[brace].line == t[after].line) ++brace;
      if (brace < t.size() && sym(t[brace], u"{")) {
        std::size_t end = closing(t, brace, t.size());
        bool hasReturn = false;
        // One `return` anywhere in the body is enough to leave it alone.
        for (std::size_t i = brace; i < end; ++i) hasReturn = hasReturn || word(t[i], u"return");
        if (!hasReturn && brace + 1 < end) {
          // The last expression: after the last `;` of the body.
          std::size_t last = brace + 1;
          // Finds the start of the final expression: after the last `;` that still has something
          // behind it. In `{ let y: Int = x; y }` that is the second `y`, and `return ` is
          // inserted there by an edit of length 0.
          for (std::size_t i = brace + 1; i < end; ++i)
            if (sym(t[i], u";") && i + 1 < end) last = i + 1;
          d.help = "a function ends with `return expression`";
          d.fixes.push_back(
              {"add `return`", true, {TextEdit{f.path, t[last].start, 0, "return "}}});
          return true;
        }
      }
    }
    return false;
  }
  // Imports: Python's `from x import y`, a path without `./` or `.kestu`.
  if (word(head, u"from") && lo + 3 < t.size() && word(t[lo + 2], u"import")) {
    d.help = "an import is written `import { name } from \"./lib/file.kestu\";`";
    return true;
  }
  if (word(head, u"import")) {
    // The path is the first quoted text on the line of the import.
    std::size_t path = lo;
    while (path < t.size() && t[path].line == head.line && t[path].kind != Rough::Text &&
           t[path].kind != Rough::Single)
      ++path;
    if (path >= t.size() || t[path].line != head.line) return false;
    std::u16string spelled = t[path].text.substr(1, t[path].text.size() - 2);
    std::u16string fixed = spelled;
    // Adds what is missing at either end: `lib/util` becomes `./lib/util.kestu`, and `../util`
    // gets just the ending. The length is tested before the subtraction, which would wrap for a
    // short path.
    if (!(fixed.rfind(u"./", 0) == 0 || fixed.rfind(u"../", 0) == 0)) fixed = u"./" + fixed;
    if (fixed.size() < 6 || fixed.substr(fixed.size() - 6) != u".kestu") fixed += u".kestu";
    std::string target;
    try {
      // Resolving may throw, for instance on a path it does not accept; help must not fail over
      // that, so the check gives up.
      target = u8(project::resolve(base::u16(f.path), fixed));
    } catch (const std::exception&) {
      return false;
    }
    // Suggested only when the completed path names a file of the project, so the fix does not
    // trade one bad path for another.
    if (fixed != spelled && view.file(target)) {
      std::string quoted = base::toJson(base::Value(fixed));
      d.help = "import paths start with `./` or `../` and end in `.kestu`: " + quoted;
      d.fixes.push_back({"write " + quoted,
                         true,
                         {TextEdit{f.path, t[path].start, t[path].end - t[path].start, quoted}}});
      return true;
    }
    // `import name from "..."` without braces.
    if (lo + 2 < t.size() && t[lo + 1].kind == Rough::Word && word(t[lo + 2], u"from")) {
      d.help = "imported names are written in braces: `import { " + u8(t[lo + 1].text) +
               " } from " + u8(t[path].text) + ";`";
      // The fix wraps just the name and leaves the rest of the line as it is.
      d.fixes.push_back({"add the braces",
                         true,
                         {TextEdit{f.path, t[lo + 1].start, t[lo + 1].end - t[lo + 1].start,
                                   "{ " + u8(t[lo + 1].text) + " }"}}});
      return true;
    }
  }
  return false;
}

}  // namespace

// The range covers the expression without the declaration's head or a closing `;`, in offsets of
// the file's text. Nothing is returned when the statement has no expression.
std::optional<SourceRange> statementExpression(const FileInfo& f, std::size_t offset) {
  const std::vector<Tok> t = roughTokens(f.text);
  auto st = statementAt(t, offset);
  if (!st) return std::nullopt;
  std::size_t lo = st->exprLo, hi = st->hi;
  while (hi > lo && sym(t[hi - 1], u";")) --hi;
  // A function body's closing brace on the return's line is not part of it.
  while (hi > lo && sym(t[hi - 1], u"}") && closing(t, lo, hi) == hi) --hi;
  if (lo >= hi) return std::nullopt;
  return SourceRange{t[lo].start, t[hi - 1].end};
}

// Scans the file anew on each call and answers as Names::typeOf does: empty text when no
// declaration is visible from `offset`.
std::u16string declaredType(const FileInfo& f, std::u16string_view name, std::size_t offset) {
  Names names{&f, roughTokens(f.text), offset};
  return names.typeOf(name);
}

// The first file that declares the result decides. Its type is read from the tokens `result NAME :
// Type`, with `[]` added for a list; empty text means it was not found.
std::u16string resultType(const ProjectView& view, std::u16string_view name) {
  for (const FileInfo& g : view.files()) {
    if (!g.result(name)) continue;
    std::vector<Tok> t = roughTokens(g.text);
    for (std::size_t i = 0; i + 3 < t.size(); ++i)
      if (word(t[i], u"result") && t[i + 1].text == name && sym(t[i + 2], u":")) {
        std::u16string type = t[i + 3].text;
        if (i + 5 < t.size() && sym(t[i + 4], u"[") && sym(t[i + 5], u"]")) type += u"[]";
        return type;
      }
  }
  return u"";
}

// The entry for this group of help lines. It returns true once it has set the help, possibly with
// a fix, and false to let the caller use other help. It works from the narrowest pattern to the
// widest: declarations, whole statements, an `if` used as a statement, and last the rewrite of an
// expression.
bool habitsHelp(Diagnostic& d, std::size_t offset, const ProjectView& view, const FileInfo* f) {
  if (!f || d.line == 0) return false;
  const std::vector<Tok> t = roughTokens(f->text);
  if (t.empty()) return false;
  Names names{f, t, offset};
  std::size_t at = 0;
  while (at + 1 < t.size() && t[at + 1].start <= offset) ++at;

  // Must come before statementAt, which returns nothing for lines headed by `fn` or `import`, the
  // very ones this looks at.
  if (declarationHabits(d, *f, t, at, view)) return true;
  auto st = statementAt(t, offset);
  if (!st) return false;
  if (statementHabits(d, *f, t, *st)) return true;

  // `if (c) { return a } else { return b }` or `if (c) { return a }` and then
  // `return b` in a function: one return of a choose.
  if (word(t[st->lo], u"if") && !st->derive && !st->let && f->functionAt(t[st->lo].start)) {
    // A return has no name to build on, so the base for hoisted names is empty.
    Rewrite r(t, f->text, names, u"");
    std::size_t hi = st->hi;
    std::optional<std::u16string> chosen = r.ifExpression(st->lo, hi);
    // Reached when the `if` has no second arm. The first token after the statement is then the
    // `return` that serves as the other outcome.
    if (!chosen && hi < t.size() && word(t[hi], u"return")) {
      // The branch, then the return after the `if`, up to its line's end.
      std::size_t end = hi + 1;
      while (end < t.size() && t[end].line == t[hi].line && !sym(t[end], u"}")) ++end;
      std::size_t brace = st->lo + 1;
      if (brace < hi && sym(t[brace], u"(")) brace = closing(t, brace, hi) + 1;
      if (brace < hi && sym(t[brace], u"{")) {
        // Builds the same result as ifExpression from three separate pieces: `if (n > 0) { return
        // 1 }` with `return 2` on the next line gives `return choose(n > 0, 1, 2, 2)`.
        std::u16string c = r.condition(st->lo + 1, brace);
        std::u16string a = r.branch(brace, std::min(closing(t, brace, hi) + 1, hi));
        std::u16string b = r.branch(hi, end);
        chosen = r.choose(c, a, b);
        // The edit below must cover the second `return` as well, or it would remain after the new
        // one.
        hi = end;
      }
    }
    if (chosen) {
      std::string fixed = "return " + u8(*chosen);
      d.help =
          "there is no `if` statement: a function returns one expression, choosing with "
          "`choose(condition, whenYes, whenNo, whenUnknown)`: `" +
          fixed + "`";
      d.fixes.push_back(
          {"write `" + fixed + "`",
           !r.guessed,
           {TextEdit{f->path, t[st->lo].start, t[hi - 1].end - t[st->lo].start, fixed}}});
      return true;
    }
  }

  // The expression of the statement, rewritten.
  std::size_t lo = st->exprLo, hi = st->hi;
  while (hi > lo && sym(t[hi - 1], u";")) --hi;
  // A declaration without a value ends here.
  if (lo >= hi) return false;
  // The name of the derive or local becomes the stem of the names given to hoisted functions.
  Rewrite r(t, f->text, names, st->name);
  r.statementType = st->type;
  // From `derive ys: Int[]` the rewrite learns that a function passed to `each` has to return an
  // Int.
  if (st->type.size() > 2 && st->type.substr(st->type.size() - 2) == u"[]")
    r.eachResult = st->type.substr(0, st->type.size() - 2);
  std::u16string expression = Rewrite::trim(r.expr(lo, hi));
  // Without a habit there is nothing to explain, even if spacing came out differently.
  if (r.habits.empty()) return false;
  // The rewrite must touch the place: a habit after it is not what stopped
  // the compiler.
  if (!(r.changeStart <= offset + 1 && offset <= r.changeEnd + 1)) return false;

  // The help line names the construct that shapes the statement most: a
  // conditional holds methods and interpolation, not the other way round.
  std::string habit = r.habits.front();
  for (const char* first : {"conditional expression", "anonymous function", "template literal",
                            "f-string", "method call"})
    if (std::find(r.habits.begin(), r.habits.end(), first) != r.habits.end()) {
      habit = first;
      break;
    }
  std::string shown = quoteCode(expression);
  // The habit's one-line reason, before the rewrite it shows.
  static const std::pair<std::string_view, std::string_view> REASONS[] = {
      {"method call",
       "lists and texts have no methods: pipe the value into a stage or pass it to a builtin, "},
      {"template literal",
       "there is no string interpolation: join Texts with `+` and turn other values into Text "
       "with `|> toText()`, "},
      {"f-string",
       "there is no string interpolation: join Texts with `+` and turn other values into Text "
       "with `|> toText()`, "},
      {"single quotes", "Text literals use double quotes: "},
      {"null", "there is no `null`: an absent value is `unknown`, tested with `|> present()`; "},
      {"a check for null",
       "an optional value is tested with `|> present()`, not compared with null: "},
      {"true and false", "the Truth values are `yes`, `no` and `unknown`: "},
      {"`!` for not", "write `not x` for negation: "},
      {"`&&` and `||`", "write `and` and `or` to combine Truth values: "},
      {"`===`", "`==` compares values of one type: "},
      {"`??`", "the fallback of an optional value is `|> orElse(fallback)`: "},
      {"`%`", "the remainder of two Ints is `n |> remainder(m)`: "},
      {"conversion function",
       "values are converted with the stages `|> toText()`, `|> parseInt()` and `|> "
       "parseFloat()`: "},
      {"index with brackets",
       "list items are read with `list |> at(index)`, record fields with a reader such as "
       "`readText(record, \"key\")`: "},
      {"field read with a dot", "a schema value's field is read with `|> field(\"key\")`: "},
  };
  // The fallback wording, for a habit that has no entry in the table above.
  std::string why = "write " + shown;
  if (habit == "conditional expression")
    why =
        "there is no `if`/`?:` expression: choose between values with `choose(condition, whenYes, "
        "whenNo, whenUnknown)`, here " +
        shown + " (the last argument is taken when the condition is unknown)";
  else if (habit == "anonymous function")
    why = "there are no anonymous functions: declare a named `fn` and pass its name";
  else
    for (const auto& [name, reason] : REASONS)
      if (habit == name) {
        // Each reason ends so that the rewritten expression can follow it directly.
        why = std::string(reason) + shown;
        break;
      }

  std::vector<TextEdit> edits;
  std::u16string original(
      std::u16string_view(f->text).substr(t[lo].start, t[hi - 1].end - t[lo].start));
  // Only the expression is replaced; the declaration's name and type before it stay as written.
  edits.push_back(TextEdit{f->path, t[lo].start, t[hi - 1].end - t[lo].start, u8(expression)});
  bool definite = !r.guessed;
  if (!r.hoists.empty()) {
    std::string decls;
    std::size_t spot = declarationSpot(t, lo, f->text);
    for (const Hoist& h : r.hoists) {
      std::u16string sig = u"fn " + h.name + u"(";
      // A signature is complete when the result and each parameter have a type. A missing one is
      // shown as `Type`, which is a placeholder and must not reach the source.
      bool complete = !h.result.empty();
      for (std::size_t i = 0; i < h.params.size(); ++i) {
        sig +=
            (i ? u", " : u"") + h.params[i] + u": " + (h.types[i].empty() ? u"Type" : h.types[i]);
        complete = complete && !h.types[i].empty();
      }
      sig += u") -> " + (h.result.empty() ? u"Type" : h.result);
      decls += u8(sig) + " {\n  return " + u8(h.body) + "\n}\n\n";
      // A guess in the types or a captured name rules out a definite fix; a few lines on the edits
      // are dropped as well.
      if (!complete || h.captures) definite = false;
      {
        // With several hoisted functions the sentence is written anew for each, so the help shows
        // the last one.
        why = "there are no anonymous functions: declare `" + u8(sig) + " { return " + u8(h.body) +
              " }` and pass its name, " + shown;
        if (h.captures)
          why +=
              "; a function sees only its parameters, so a value of the kestusky block it used "
              "must be "
              "computed before the stage";
      }
      if (!complete) why += " (with the types the stage passes: " + callbackShape(h.stage) + ")";
      // A body that reads the block's names cannot compile as a function.
      if (!complete || h.captures) edits.clear();
    }
    // Both edits use offsets of the unchanged source, and the new functions go in front of the
    // declaration that holds the expression. They belong in one fix, since the expression names
    // functions that would not exist without the second edit. If any function was unfit the list
    // is already empty, and adding declarations alone would be pointless.
    if (!edits.empty()) edits.push_back(TextEdit{f->path, spot, 0, decls});
  }
  d.help = why;
  // No fix is added when the text would stay the same: applying it could not bring the project any
  // further.
  if (!edits.empty() && u8(original) != u8(expression))
    d.fixes.push_back(
        {"rewrite as " + (expression.size() > 60 ? std::string("the supported form") : shown),
         definite, std::move(edits)});
  return true;
}

}  // namespace kestu::tools::help
