/*
 * Reprints source text in one layout while keeping its tokens and comments. scan() lexes the text
 * and hangs the comments on neighbouring tokens; Layout reads those tokens by recursive descent
 * and, instead of a syntax tree, returns a Doc for each construct, which print() lays out.
 * Checking and building share one cursor, so the order of the calls that take tokens is the order
 * of the output. format() then lexes its own result and throws FormatterFault if the tokens or
 * comment texts differ.
 */
#include "format.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "base/text.h"
#include "compiler/diagnostic.h"
#include "compiler/lexer.h"
#include "doc.h"

namespace kestu::tools::format {

namespace {

using compiler::TokenKind;

struct Comment {
  std::u16string text;       // a line comment without its trailing whitespace
  bool breaksLine = false;   // a line comment, or a block comment holding a line feed
  bool blankBefore = false;  // an empty line between it and what comes before
};

// A token with the comments around it: those on its own line after it
// (trailing) and those on lines before it (leading).
struct Tok {
  TokenKind kind = TokenKind::Eof;
  // A view into the scanned text, which must outlive the token.
  std::u16string_view spelling;
  std::uint32_t offset = 0;
  std::vector<Comment> leading;
  std::vector<Comment> trailing;
  bool blankBefore = false;  // an empty line between it and the comment or token before
};

bool isLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// The carriage return counts, so a line comment from a file with CRLF line ends is kept without
// it.
bool isTrailingSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; }

// The tokens of `source` with every comment placed: on the line of the token
// before it, a comment trails that token; otherwise it leads the next one.
std::vector<Tok> scan(std::u16string_view source) {
  const compiler::TokenList list = compiler::tokenize(source);
  std::vector<Tok> toks;
  toks.reserve(list.tokens.size());
  std::size_t prevEnd = 0;
  for (const compiler::Token& t : list.tokens) {
    Tok tok;
    tok.kind = t.kind;
    tok.offset = t.offset;
    tok.spelling = source.substr(t.offset, t.end - t.offset);
    // Comments before the first token have nothing to trail, so the file starts as if after a line
    // feed and they lead that token.
    bool newline = toks.empty();
    std::size_t feeds = 0;
    for (std::size_t i = prevEnd; i < t.offset;) {
      const char16_t c = source[i];
      if (c == u'/' && i + 1 < t.offset && (source[i + 1] == u'/' || source[i + 1] == u'*')) {
        Comment comment;
        std::size_t end;
        if (source[i + 1] == u'/') {
          end = source.find(u'\n', i);
          if (end == std::u16string_view::npos || end > t.offset) end = t.offset;
          std::size_t keep = end;
          while (keep > i && isTrailingSpace(source[keep - 1])) --keep;
          comment.text = std::u16string(source.substr(i, keep - i));
          comment.breaksLine = true;
        } else {
          end = source.find(u"*/", i + 2) + 2;
          comment.text = std::u16string(source.substr(i, end - i));
          comment.breaksLine = comment.text.find(u'\n') != std::u16string::npos;
        }
        // Two line feeds since the last comment or token mean an empty line. The line feed ending
        // a line comment is not part of its text and is counted after it, so `// a`, an empty line
        // and `// b` give 2 at the second comment.
        comment.blankBefore = feeds >= 2;
        feeds = 0;
        if (newline)
          tok.leading.push_back(std::move(comment));
        else
          toks.back().trailing.push_back(std::move(comment));
        // What follows a comment that ends its line starts a line of its own.
        newline = newline || comment.breaksLine;
        i = end;
        continue;
      }
      if (c == u'\n') {
        ++feeds;
        newline = true;
      }
      ++i;
    }
    tok.blankBefore = feeds >= 2;
    toks.push_back(std::move(tok));
    prevEnd = t.end;
  }
  return toks;
}

bool isOperatorWord(const Tok& t, std::u16string_view word) {
  return t.kind == TokenKind::Identifier && t.spelling == word;
}

// Binary precedence of the token; 0 when it is no operator.
int precedence(const Tok& t) {
  if (t.kind == TokenKind::Identifier) {
    if (t.spelling == u"or") return 2;
    if (t.spelling == u"and") return 3;
    return 0;
  }
  if (t.kind != TokenKind::Symbol) return 0;
  const std::u16string_view s = t.spelling;
  // The pipe binds loosest: `a + b |> f()` is read as (a + b) |> f().
  if (s == u"|>") return 1;
  if (s == u"==" || s == u"!=") return 4;
  if (s == u">" || s == u">=" || s == u"<" || s == u"<=") return 5;
  if (s == u"+" || s == u"-") return 6;
  if (s == u"*" || s == u"/") return 7;
  return 0;
}

// Limits nesting, not length: the operators of one long chain are read in a loop at the same
// depth. It bounds the recursion between chain() and operand().
constexpr int MAX_DEPTH = 64;

// An expression as a chain of operands joined by operators of one
// precedence, so that a long chain breaks before each of its operators.
struct Chain {
  Doc first;
  std::vector<std::pair<Doc, Doc>> rest;  // operator, operand
  int precedence = 0;                     // 0: a single operand

  // Uses the chain up. Flat it gives `a + b + c`; broken, `a` stays where it is and `+ b` and `+
  // c` each get an indented line, because all the Lines belong to one group. A single operand is
  // returned without group or indentation.
  Doc doc() && {
    if (rest.empty()) return std::move(first);
    Doc tail = Doc::concat({});
    for (auto& [op, operand] : rest) {
      tail.add(Doc::line());
      tail.add(std::move(op));
      tail.add(Doc::txt(u" "));
      tail.add(std::move(operand));
    }
    return Doc::group({std::move(first), Doc::indent({std::move(tail)})});
  }
};

// Reads the grammar and builds the Doc at the same time. A construct's method expects the cursor
// on its first token and leaves it on the first token after it.
class Layout {
 public:
  Layout(std::u16string_view source, std::vector<Tok> toks)
      : source_(source), toks_(std::move(toks)) {}

  Doc file() {
    Doc out = Doc::concat({});
    bool first = true;
    auto item = [&](Doc d) {
      // Only the line break is forced here; an empty line between declarations comes from
      // take(true), where the source has one.
      if (!first) out.add(Doc::hardLine());
      out.add(std::move(d));
      first = false;
    };
    while (at(u"import")) item(importDeclaration());
    while (at(u"result") || at(u"schema") || at(u"fn") || (at(u"effect") && at(u"fn", 1)))
      item(topDeclaration());
    if (peek().kind != TokenKind::Eof) {
      if (!at(u"kestusky")) fail("SYNTAX", "Expected kestusky, received " + received());
      item(moduleBlock());
      if (peek().kind != TokenKind::Eof)
        fail("UNSUPPORTED", "Only functions followed by one kestusky module are supported");
    }
    // Comments below the last token's line lead Eof, which no declaration takes, so they are added
    // here. For a file of comments alone this is the whole output.
    out.add(leading(peek(), true));
    return out;
  }

 private:
  // Looking past the end gives the last token again, so callers can look ahead without checking
  // bounds.
  const Tok& peek(std::size_t ahead = 0) const {
    const std::size_t i = pos_ + ahead;
    return toks_[i < toks_.size() ? i : toks_.size() - 1];
  }

  // As the parser matches words: an identifier for a word, else a symbol.
  bool at(std::u16string_view word, std::size_t ahead = 0) const {
    const Tok& t = peek(ahead);
    const bool wordLike = !word.empty() && (isLetter(word[0]) || word[0] == u'_');
    return t.kind == (wordLike ? TokenKind::Identifier : TokenKind::Symbol) && t.spelling == word;
  }

  std::string received() const {
    const Tok& t = peek();
    if (t.kind == TokenKind::Eof) return "<eof>";
    if (t.kind == TokenKind::Text) {
      // The decoded text, as the compiler shows it.
      compiler::TokenList one = compiler::tokenize(t.spelling);
      return base::toUtf8(one.text(one.tokens[0]));
    }
    return base::toUtf8(t.spelling);
  }

  // The failure points at the current token, so a check has to run before the cursor moves past
  // what it complains about.
  [[noreturn]] void fail(std::string_view code, std::string message) const {
    compiler::failAt(source_, peek().offset, code, std::move(message));
  }

  // `blankBeforeToken`: the empty line between the last comment (or what
  // precedes) and the token itself is kept too.
  Doc leading(const Tok& t, bool allowBlank, bool blankBeforeToken = true) const {
    Doc d = Doc::concat({});
    for (const Comment& c : t.leading) {
      // Each leading comment gets a line of its own. The hard breaks also force the group around
      // it to break; neighbouring ones merge in the printer, so they add no empty lines.
      d.add(allowBlank && c.blankBefore ? Doc::blank() : Doc::hardLine());
      d.add(Doc::txt(c.text));
      d.add(Doc::hardLine());
    }
    if (allowBlank && blankBeforeToken && t.blankBefore) d.add(Doc::blank());
    return d;
  }

  static Doc body(const Tok& t) {
    Doc d = Doc::concat({Doc::txt(t.spelling)});
    for (const Comment& c : t.trailing) {
      if (c.breaksLine) {
        // A line comment has to end its line, or the tokens after it would become part of the
        // comment.
        d.add(Doc::lineEnd(u" " + c.text));
      } else {
        d.add(Doc::txt(u" "));
        d.add(Doc::txt(c.text));
      }
    }
    return d;
  }

  // The current token with its comments; an empty line before it is kept
  // only where `allowBlank` says (between declarations).
  Doc take(bool allowBlank = false) {
    const Tok& t = peek();
    // Both calls read the token before the cursor moves. Eof is not stepped over, so peek() stays
    // on it.
    Doc d = Doc::concat({leading(t, allowBlank), body(t)});
    if (t.kind != TokenKind::Eof) ++pos_;
    return d;
  }

  Doc expect(std::u16string_view word, bool allowBlank = false) {
    if (!at(word)) fail("SYNTAX", "Expected " + base::toUtf8(word) + ", received " + received());
    return take(allowBlank);
  }

  Doc identifier() {
    if (peek().kind != TokenKind::Identifier)
      fail("IDENTIFIER", "Expected a non-reserved identifier");
    return take();
  }

  static Doc space() { return Doc::txt(u" "); }

  // open item { "," item } close, on one line when it fits, else one item a
  // line. `padded`: a space inside the brackets on one line.
  template <class ItemFn>
  Doc delimited(std::u16string_view open, std::u16string_view close, bool padded, ItemFn item) {
    Doc o = expect(open);
    if (at(close)) return Doc::concat({std::move(o), take()});
    Doc inner = Doc::concat({});
    inner.add(padded ? Doc::line() : Doc::soft());
    inner.add(item());
    while (at(u",")) {
      inner.add(take());
      inner.add(Doc::line());
      // An item is required after each comma, so a comma right before the closing bracket fails
      // inside item().
      inner.add(item());
    }
    if (!at(close)) fail("SYNTAX", "Expected " + base::toUtf8(close) + ", received " + received());
    // The closing token is split instead of taken whole: comments before it are indented with the
    // items, while the bracket itself goes outside the indentation.
    inner.add(leading(peek(), false));
    Doc c = body(peek());
    ++pos_;
    return Doc::group({std::move(o), Doc::indent({std::move(inner)}),
                       padded ? Doc::line() : Doc::soft(), std::move(c)});
  }

  // "{" items "}" of a function body or the kestusky block: one item a line.
  template <class ItemFn>
  Doc block(ItemFn items) {
    Doc o = expect(u"{");
    Doc inner = Doc::concat({});
    items(inner);
    if (!at(u"}")) fail("SYNTAX", "Expected }, received " + received());
    // Empty lines before comments are kept, but one directly before the closing brace is dropped.
    inner.add(leading(peek(), true, false));
    Doc c = body(peek());
    ++pos_;
    return Doc::concat(
        {std::move(o), Doc::indent({std::move(inner)}), Doc::hardLine(), std::move(c)});
  }

  // A word absent from the source stays absent: an added semicolon would change the tokens and
  // fail the comparison in format().
  Doc optional(std::u16string_view word) { return at(word) ? take() : Doc::concat({}); }

  Doc type() {
    Doc d = Doc::concat({identifier()});
    if (at(u"[")) {
      d.add(take());
      d.add(expect(u"]"));
    }
    if (at(u"?")) d.add(take());
    return d;
  }

  Doc importDeclaration() {
    // A braced list is evaluated left to right, so the calls in it take tokens in source order. As
    // plain function arguments their order would not be guaranteed. The same holds for the other
    // lists of this kind below.
    Doc d = Doc::concat({take(true), space()});
    d.add(delimited(u"{", u"}", true, [&] { return identifier(); }));
    d.add(space());
    d.add(expect(u"from"));
    d.add(space());
    if (peek().kind != TokenKind::Text)
      fail("SYNTAX", "Expected a path text, received " + received());
    d.add(take());
    d.add(optional(u";"));
    return d;
  }

  Doc topDeclaration() {
    // Tested before take() moves the cursor, since at() looks at the current token.
    const bool result = at(u"result"), schema = at(u"schema"), effect = at(u"effect");
    Doc d = Doc::concat({take(true)});
    if (effect) {
      d.add(space());
      // This is `fn`: file() comes here for `effect` only when `fn` follows.
      d.add(take());
    }
    d.add(space());
    d.add(identifier());
    if (result) {  // result NAME: domain
      d.add(take());
      d.add(space());
      d.add(type());
    } else if (schema) {  // schema NAME { key: domain, ... }
      d.add(space());
      d.add(delimited(u"{", u"}", true, [&] {
        if (peek().kind != TokenKind::Identifier && peek().kind != TokenKind::Text)
          fail("SCHEMA_FIELD", "Schema keys require a bounded identifier or literal Text");
        Doc field = Doc::concat({take()});
        field.add(expect(u":"));
        field.add(space());
        field.add(type());
        return field;
      }));
    } else {
      d.add(delimited(u"(", u")", false, [&] {
        Doc param = Doc::concat({identifier()});
        param.add(expect(u":"));
        param.add(space());
        param.add(type());
        return param;
      }));
      d.add(space());
      d.add(expect(u"->"));
      d.add(space());
      d.add(type());
      d.add(space());
      d.add(block([&](Doc& inner) {
        bool first = true;
        while (at(u"let")) {
          inner.add(Doc::hardLine());
          // An empty line is kept between statements but not after the opening brace, so the first
          // statement, be it let or return, passes false.
          Doc local = Doc::concat({take(!first), space(), identifier()});
          local.add(expect(u":"));
          local.add(space());
          local.add(type());
          local.add(space());
          local.add(expect(u"="));
          local.add(space());
          local.add(expression());
          local.add(expect(u";"));
          inner.add(std::move(local));
          first = false;
        }
        inner.add(Doc::hardLine());
        Doc ret = Doc::concat({expect(u"return", !first), space(), expression()});
        ret.add(optional(u";"));
        inner.add(std::move(ret));
      }));
    }
    d.add(optional(u";"));
    return d;
  }

  Doc moduleBlock() {
    Doc d = Doc::concat({take(true), space(), identifier(), space()});
    d.add(block([&](Doc& inner) {
      bool first = true;
      // An unclosed block does not loop for ever: at Eof member() finds none of its four words and
      // fails.
      while (!at(u"}")) {
        inner.add(Doc::hardLine());
        inner.add(member(!first));
        first = false;
      }
    }));
    d.add(optional(u";"));
    return d;
  }

  Doc member(bool allowBlank) {
    const bool use = at(u"use"), input = at(u"input"), derive = at(u"derive"),
               output = at(u"output");
    if (!use && !input && !derive && !output)
      fail("UNSUPPORTED", "Expected use, input, derive, or output; received " + received());
    Doc d = Doc::concat({take(allowBlank), space(), identifier()});
    if (input || derive) {
      d.add(expect(u":"));
      d.add(space());
      d.add(type());
      // derive must have a value, while input has one only if `=` follows its type.
      if (derive || at(u"=")) {
        d.add(space());
        d.add(expect(u"="));
        d.add(space());
        d.add(expression());
      }
    }
    d.add(optional(u";"));
    return d;
  }

  Doc expression() { return chain(1, 1).doc(); }

  // Precedence climbing: `minimum` is the loosest operator this call may take. The right operand
  // is read with p + 1, so operators of equal precedence join to the left. In `a - b + c` the
  // operand after `-` stops at `+` (6 < 7), and both pairs land in one chain of precedence 6.
  Chain chain(int minimum, int depth) {
    if (depth > MAX_DEPTH) fail("DEPTH_LIMIT", "Expression depth limit is 64");
    Chain left{operand(depth), {}, 0};
    while (true) {
      const int p = precedence(peek());
      if (p == 0 || p < minimum) break;
      Doc op = take();
      // What follows a pipe is a named stage with argument forms of its own, not a general
      // expression.
      Doc right = p == 1 ? stage(depth) : chain(p + 1, depth + 1).doc();
      // Another precedence closes the chain so far into the first operand of a new one. In `a * b
      // + c`, `a * b` (7) becomes a group of its own, which can stay on one line when the `+`
      // chain (6) breaks.
      if (left.precedence != p) left = Chain{std::move(left).doc(), {}, p};
      left.rest.emplace_back(std::move(op), std::move(right));
    }
    return left;
  }

  Doc operand(int depth) {
    const Tok& t = peek();
    // No binary operator reaches 8, so a unary form takes just one operand: `not a == b` is read
    // as (not a) == b.
    if (isOperatorWord(t, u"not")) return Doc::concat({take(), space(), chain(8, depth + 1).doc()});
    if (at(u"-")) return Doc::concat({take(), chain(8, depth + 1).doc()});
    if (at(u"(")) {
      Doc d = Doc::concat({take()});
      d.add(chain(1, depth + 1).doc());
      d.add(expect(u")"));
      return d;
    }
    if (at(u"{")) {
      return delimited(u"{", u"}", false, [&] {
        if (peek().kind != TokenKind::Identifier && peek().kind != TokenKind::Text)
          fail("RECORD_KEY", "Record keys require an identifier or Text literal");
        Doc field = Doc::concat({take()});
        field.add(expect(u":"));
        field.add(space());
        field.add(chain(1, depth + 1).doc());
        return field;
      });
    }
    if (at(u"[")) return delimited(u"[", u"]", false, [&] { return chain(1, depth + 1).doc(); });
    if (t.kind == TokenKind::Number || t.kind == TokenKind::Text) return take();
    if (t.kind == TokenKind::Identifier) {
      // Tested ahead of the reserved words, so these three are accepted as values whatever
      // isReservedWord() says of them.
      if (t.spelling == u"yes" || t.spelling == u"no" || t.spelling == u"unknown") return take();
      if (compiler::isReservedWord(t.spelling))
        fail("EXPRESSION", "Expected expression, received " + received());
      // Kept because the cursor is already past the member when a missing call is noticed, and the
      // failure should point at the start of the name.
      const std::uint32_t start = t.offset;
      Doc d = Doc::concat({take()});
      const bool member = at(u".");
      if (member) {
        d.add(take());
        d.add(identifier());
      }
      if (at(u"("))
        d.add(arguments(depth));
      else if (member)
        compiler::failAt(source_, start, "UNSUPPORTED", "Module members must be called");
      return d;
    }
    fail("EXPRESSION", "Expected expression, received " + received());
  }

  Doc arguments(int depth) {
    return delimited(u"(", u")", false, [&] { return chain(1, depth + 1).doc(); });
  }

  Doc numericLiteral() {
    Doc d = Doc::concat({});
    if (at(u"-") || at(u"+")) d.add(take());
    if (peek().kind != TokenKind::Number) fail("SYNTAX", "Expected numeric literal");
    d.add(take());
    return d;
  }

  // A pipe stage: its name and arguments. keep and map take an operator and
  // a number (`keep(> 2)`, `map(- 1)`); take a signed number.
  Doc stage(int depth) {
    // Read before identifier() moves the cursor; the view points into the source, so it stays
    // valid.
    const std::u16string_view name = peek().spelling;
    Doc d = Doc::concat({identifier()});
    static constexpr std::u16string_view OPERATORS[] = {u">",  u">=", u"<", u"<=", u"==",
                                                        u"!=", u"+",  u"-", u"*"};
    bool operatorForm = false;
    if ((name == u"keep" || name == u"map") && at(u"(")) {
      // The operator is looked for one token ahead, right after the bracket. Without one, keep and
      // map fall through to an ordinary argument list.
      for (std::u16string_view op : OPERATORS) operatorForm = operatorForm || at(op, 1);
    }
    if (operatorForm) {
      d.add(take());
      d.add(take());
      // The space is written whatever the source had, so `keep(>2)` comes out as `keep(> 2)`.
      d.add(space());
      d.add(numericLiteral());
      d.add(expect(u")"));
      return d;
    }
    // operand() knows no unary plus, so `take(+3)` can be read only here. A sign before anything
    // but a number goes to the ordinary arguments.
    if (name == u"take" && at(u"(") && (at(u"-", 1) || at(u"+", 1)) &&
        peek(2).kind == TokenKind::Number) {
      d.add(take());
      d.add(numericLiteral());
      d.add(expect(u")"));
      return d;
    }
    if (!at(u"(")) fail("SYNTAX", "Expected (, received " + received());
    // The stage itself counts as one level of nesting, as the right operand of any other operator
    // does.
    d.add(arguments(depth + 1));
    return d;
  }

  std::u16string_view source_;
  std::vector<Tok> toks_;
  std::size_t pos_ = 0;
};

// Gives source order: the comments trailing one token come right before those leading the next.
std::vector<Comment> commentsOf(const std::vector<Tok>& toks) {
  std::vector<Comment> out;
  for (const Tok& t : toks) {
    out.insert(out.end(), t.leading.begin(), t.leading.end());
    out.insert(out.end(), t.trailing.begin(), t.trailing.end());
  }
  return out;
}

// Compares comments by text and order only. Which token a comment hangs on and the empty lines
// around it are left out, as they belong to the layout.
bool same(const std::vector<Tok>& a, const std::vector<Tok>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].kind != b[i].kind || a[i].spelling != b[i].spelling) return false;
  const std::vector<Comment> ca = commentsOf(a), cb = commentsOf(b);
  if (ca.size() != cb.size()) return false;
  for (std::size_t i = 0; i < ca.size(); ++i)
    if (ca[i].text != cb[i].text) return false;
  return true;
}

}  // namespace

bool sameTokensAndComments(std::u16string_view a, std::u16string_view b) {
  return same(scan(a), scan(b));
}

std::u16string format(std::u16string_view source) {
  std::vector<Tok> toks = scan(source);
  // Layout gets a copy of the tokens, because the originals are still needed for the comparison
  // with the output.
  std::u16string out = print(Layout(source, toks).file(), WIDTH);
  std::vector<Tok> after;
  try {
    after = scan(out);
  } catch (const compiler::CompileDiagnostic& e) {
    // Only an output that does not lex becomes a FormatterFault. A diagnostic about the source
    // itself arises outside this try and reaches the caller unchanged, so the two cases stay
    // distinct.
    throw FormatterFault(std::string("the formatted text does not lex: ") + e.message());
  }
  if (!same(toks, after))
    throw FormatterFault("the formatted text would change the file's tokens or comments");
  return out;
}

std::string formatUtf8(std::string_view source) {
  return base::toUtf8(format(base::fromUtf8(source)));
}

}  // namespace kestu::tools::format
