/*
 * Cuts UTF-16 source text into tokens in one left-to-right pass and answers questions about tokens
 * and names. Lexer::run looks up the class of the code unit at the current index, and the rule for
 * that class reads ahead and yields the index just past what it consumed. A token records its
 * value as a start and length, either in the source or in the shared buffer of decoded texts, and
 * TokenList resolves the pair later. Errors go through one method that does not return, so the
 * first error ends the pass. getSourceTokens runs the whole route, size check first, and copies
 * the values out so that they no longer depend on the list.
 */
#include "compiler/lexer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>

#include "base/interrupt.h"
#include "base/json.h"
#include "base/safe_integer.h"
#include "base/text.h"
#include "compiler/diagnostic.h"
#include "compiler/types.h"

namespace kestu::compiler {

namespace {

using base::MAX_SAFE_INTEGER;

using base::isWhitespace;

// ASCII only, so a letter such as é can neither start nor continue an identifier; it gets
// CharClass::Other and is reported as unsupported.
constexpr bool isAsciiLetter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}
constexpr bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool isIdentifierPart(char16_t c) { return isAsciiLetter(c) || isDigit(c) || c == u'_'; }

// First-character classes, so that one table lookup picks the rule.
enum class CharClass : std::uint8_t { Other, Space, Slash, Letter, Digit, Quote, Symbol };

constexpr std::array<CharClass, 128> ASCII_CLASSES = [] {
  // Value initialization gives every entry 0, which is CharClass::Other, so a character not named
  // below is unsupported by default.
  std::array<CharClass, 128> table{};
  for (char16_t c = 0; c < 128; ++c) {
    if ((c >= 0x09 && c <= 0x0D) || c == u' ') {
      table[c] = CharClass::Space;
    } else if (isAsciiLetter(c) || c == u'_') {
      table[c] = CharClass::Letter;
    } else if (isDigit(c)) {
      table[c] = CharClass::Digit;
    }
  }
  table[u'/'] = CharClass::Slash;
  table[u'"'] = CharClass::Quote;
  // Includes `|` and `!`, which are symbols only as the start of `|>` and `!=`; run reports them
  // when they stand alone. A new symbol has to be added here as well as to the matching symbol
  // test below, or its first unit never reaches that test.
  for (char16_t c : std::u16string_view(u"{}()[],:;?=.+-*<>|!")) table[c] = CharClass::Symbol;
  return table;
}();

inline CharClass classOf(char16_t c) {
  // The bound check keeps the index inside the 128-entry table; wider units can only be white
  // space or unsupported.
  if (c < 128) return ASCII_CLASSES[c];
  return isWhitespace(c) ? CharClass::Space : CharClass::Other;
}

bool isTwoUnitSymbol(char16_t a, char16_t b) {
  switch (a) {
    case u'-':
      return b == u'>';
    case u'|':
      return b == u'>';
    case u'>':
    case u'<':
    case u'=':
    case u'!':
      return b == u'=';
    default:
      return false;
  }
}

bool isOneUnitSymbol(char16_t c) {
  switch (c) {
    case u'{':
    case u'}':
    case u'(':
    case u')':
    case u'[':
    case u']':
    case u',':
    case u':':
    case u';':
    case u'?':
    case u'=':
    case u'.':
    case u'+':
    case u'-':
    case u'*':
    case u'/':
    case u'<':
    case u'>':
      return true;
    default:
      return false;
  }
}

// Yields -1 for a non-digit because 0 is itself a valid digit value.
int hexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Decodes the JSON string body [begin, end) (between the quotes) onto `out`.
// False when it is not valid JSON.
bool decodeJsonBody(std::u16string_view body, std::u16string& out) {
  const std::size_t n = body.size();
  for (std::size_t i = 0; i < n; ++i) {
    char16_t c = body[i];
    // JSON allows control characters in a string only as escapes, so a raw line break or tab is
    // rejected.
    if (c < 0x20) return false;
    if (c != u'\\') {
      out.push_back(c);
      continue;
    }
    // Steps onto the character after the backslash; a body that ends in a lone backslash has none.
    if (++i >= n) return false;
    switch (body[i]) {
      case u'"':
        out.push_back(u'"');
        break;
      case u'\\':
        out.push_back(u'\\');
        break;
      case u'/':
        out.push_back(u'/');
        break;
      case u'b':
        out.push_back(u'\b');
        break;
      case u'f':
        out.push_back(u'\f');
        break;
      case u'n':
        out.push_back(u'\n');
        break;
      case u'r':
        out.push_back(u'\r');
        break;
      case u't':
        out.push_back(u'\t');
        break;
      case u'u': {
        // With `i` on the `u`, the last hex digit is at i + 4 and must still lie inside the body.
        if (i + 4 >= n) return false;
        unsigned unit = 0;
        for (std::size_t k = 1; k <= 4; ++k) {
          const int h = hexValue(body[i + k]);
          if (h < 0) return false;
          unit = unit * 16 + static_cast<unsigned>(h);
        }
        // Each escape yields one code unit, so a character beyond the 16-bit range takes two
        // escapes in a row. Surrogates are not checked for pairing here.
        out.push_back(static_cast<char16_t>(unit));
        i += 4;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Nearest double of a decimal spelling (ASCII digits, ".", "e", sign).
double decimalValue(std::u16string_view spelling) {
  char small[128];
  std::string large;
  char* text = small;
  // from_chars takes an explicit end and needs no terminator, so a spelling of exactly 128 units
  // still fits the stack buffer.
  if (spelling.size() > sizeof small) {
    large.resize(spelling.size());
    text = large.data();
  }
  for (std::size_t k = 0; k < spelling.size(); ++k) text[k] = static_cast<char>(spelling[k]);
  double value = 0;
  const auto result = std::from_chars(text, text + spelling.size(), value);
  // from_chars leaves `value` unmodified when the result is out of range, so the 0 set above
  // cannot tell a huge number from a tiny one.
  if (result.ec != std::errc::result_out_of_range) return value;
  // Out of range: overflow or underflow, told apart by the decimal exponent
  // of the first significant digit (far from zero in either case).
  long long integerDigits = 0;
  long long fractionZeros = 0;
  bool significant = false;
  bool inFraction = false;
  std::size_t k = 0;
  for (; k < spelling.size() && (isDigit(spelling[k]) || spelling[k] == u'.'); ++k) {
    const char16_t c = spelling[k];
    if (c == u'.') {
      inFraction = true;
    } else if (!inFraction) {
      // Leading zeros do not count: "007" has one integer digit for this purpose.
      if (significant || c != u'0') ++integerDigits;
      significant = significant || c != u'0';
    } else if (!significant) {
      if (c == u'0') {
        ++fractionZeros;
      } else {
        significant = true;
      }
    }
  }
  // Zeros alone make zero, whatever exponent follows.
  if (!significant) return 0;
  long long exponent = 0;
  if (k < spelling.size()) {
    ++k;  // "e" or "E"
    bool negative = false;
    if (k < spelling.size() && (spelling[k] == u'+' || spelling[k] == u'-'))
      negative = spelling[k++] == u'-';
    for (; k < spelling.size(); ++k) {
      // The cap keeps a very long exponent from overflowing the integer while leaving it far
      // outside the range of a double.
      exponent = std::min<long long>(exponent * 10 + (spelling[k] - u'0'), 1000000000LL);
    }
    if (negative) exponent = -exponent;
  }
  // Power of ten of the first significant digit. "1e400" has one integer digit, so 0 + 400 is
  // positive and the result is HUGE_VAL; "0.002e-400" has two fraction zeros, so -3 - 400 is
  // negative and the result is 0.
  const long long leading = integerDigits > 0 ? integerDigits - 1 : -(fractionZeros + 1);
  return leading + exponent > 0 ? HUGE_VAL : 0.0;
}

// Serves one run, because run moves the token list out. It keeps a reference to the reporting
// function, which must therefore outlive it. Offsets are narrowed to 32 bits, which relies on the
// source limit having been checked beforehand.
class Lexer {
 public:
  Lexer(std::u16string_view source, const FailFn& fail) : source_(source), fail_(fail) {
    list_.source = source;
    // Every token takes at least one code unit, so this is the one allocation.
    list_.tokens.reserve(std::min<std::size_t>(source.size(), LIMITS.tokens) + 1);
  }

  TokenList run() {
    // A local copy of the view: the token writes cannot then force reloads.
    const std::u16string_view source_ = this->source_;
    const std::size_t n = source_.size();
    std::size_t i = 0;
    while (i < n) {
      // Polled once per token, comment or stretch of white space, so a long source stays
      // interruptible without a poll for each character.
      base::pollInterrupt();
      const char16_t c = source_[i];
      const std::size_t start = i;
      switch (classOf(c)) {
        case CharClass::Space:
          ++i;
          while (i < n && isWhitespace(source_[i])) ++i;
          break;
        case CharClass::Slash:
          if (i + 1 < n && source_[i + 1] == u'/') {
            // The line feed is left for the white space rule, and a comment that runs to the end
            // of the source is accepted.
            i += 2;
            while (i < n && source_[i] != u'\n') ++i;
          } else if (i + 1 < n && source_[i + 1] == u'*') {
            const std::size_t close = source_.find(u"*/", start + 2);
            if (close == std::u16string_view::npos)
              fail(start, "COMMENT", "Unclosed block comment");
            i = close + 2;
          } else {
            i = symbol(start, 1);
          }
          break;
        case CharClass::Letter: {
          ++i;
          while (i < n && isIdentifierPart(source_[i])) ++i;
          // Checked before the token is added, so an overlong name is reported ahead of the token
          // limit when both apply.
          if (i - start > limit::IDENTIFIER.value) {
            fail(start, limit::IDENTIFIER.code, limit::IDENTIFIER.message());
          }
          Token& t = add(TokenKind::Identifier, start, i);
          t.valueStart = static_cast<std::uint32_t>(start);
          t.valueLength = static_cast<std::uint32_t>(i - start);
          break;
        }
        case CharClass::Digit:
          i = number(start);
          break;
        case CharClass::Quote:
          i = text(start);
          break;
        case CharClass::Symbol:
          // The longer symbol is tried first; otherwise `>=` would come out as `>` and `=`.
          if (i + 1 < n && isTwoUnitSymbol(c, source_[i + 1])) {
            i = symbol(start, 2);
          } else if (isOneUnitSymbol(c)) {
            i = symbol(start, 1);
          } else {
            unsupported(start);
          }
          break;
        case CharClass::Other:
          unsupported(start);
      }
    }
    // The eof token is not subject to the token limit.
    Token eof;
    // Built directly instead of through add, which would refuse it in a source that has exactly
    // the permitted number of tokens.
    eof.kind = TokenKind::Eof;
    eof.offset = eof.end = static_cast<std::uint32_t>(n);
    list_.tokens.push_back(eof);
    return std::move(list_);
  }

 private:
  [[noreturn]] void fail(std::size_t offset, std::string_view code, std::string message) {
    // Passes a copy of the message, because the throw below still needs it if the function
    // returns.
    fail_(static_cast<std::uint32_t>(offset), code, message);
    // A reporting function that returns still ends tokenizing.
    throw CompileDiagnostic(source_, offset, std::string(code), std::move(message));
  }

  std::size_t symbol(std::size_t start, std::size_t length) {
    Token& t = add(TokenKind::Symbol, start, start + length);
    t.valueStart = static_cast<std::uint32_t>(start);
    t.valueLength = static_cast<std::uint32_t>(length);
    return start + length;
  }

  [[noreturn]] void unsupported(std::size_t at) {
    fail(at, "UNSUPPORTED_TOKEN", "Unsupported token " + quoteJson(source_.substr(at, 1)));
  }

  // The reference is into the token vector, so callers finish filling the token before anything
  // else is added.
  Token& add(TokenKind kind, std::size_t start, std::size_t end) {
    // Tested before insertion, so the error points at the first token beyond the limit.
    if (list_.tokens.size() >= limit::TOKENS.value) {
      fail(start, limit::TOKENS.code, limit::TOKENS.message());
    }
    Token& t = list_.tokens.emplace_back();
    t.kind = kind;
    t.offset = static_cast<std::uint32_t>(start);
    t.end = static_cast<std::uint32_t>(end);
    return t;
  }

  // Reads digits, an optional fraction and an optional exponent; either of the latter makes the
  // literal a Float, so `1e3` is a Float although its value is whole. A sign in front is not part
  // of the literal but a separate symbol.
  std::size_t number(std::size_t start) {
    const std::u16string_view source_ = this->source_;
    const std::size_t n = source_.size();
    std::size_t i = start;
    bool floating = false;
    while (i < n && isDigit(source_[i])) ++i;
    // A dot belongs to the number only when a digit follows. In `1.x` the number ends at `1`, and
    // the dot becomes a symbol.
    if (i + 1 < n && source_[i] == u'.' && isDigit(source_[i + 1])) {
      floating = true;
      ++i;
      while (i < n && isDigit(source_[i])) ++i;
    }
    if (i < n && (source_[i] == u'e' || source_[i] == u'E')) {
      floating = true;
      ++i;
      if (i < n && (source_[i] == u'+' || source_[i] == u'-')) ++i;
      // Reported where the digit was expected, not at the start of the number: for `2e+` at offset
      // 0 the error is at offset 3.
      if (i >= n || !isDigit(source_[i])) fail(i, "NUMBER", "Exponent requires digits");
      while (i < n && isDigit(source_[i])) ++i;
    }
    const double value = decimalValue(source_.substr(start, i - start));
    // Only overflow is an error; a literal too small for a double has become 0 and passes.
    if (floating && !std::isfinite(value)) {
      fail(start, "NUMBER_RANGE", "Float literal must be finite");
    }
    // An Int that overflows the double range arrives as infinity and fails this comparison too.
    if (!floating && !(value <= MAX_SAFE_INTEGER)) {
      fail(start, "NUMBER_RANGE", "Int literal must be a safe integer");
    }
    Token& t = add(TokenKind::Number, start, i);
    t.isFloat = floating;
    t.number = value;
    return i;
  }

  // Finds the closing quote first and decodes afterwards. Only a text with a backslash is written
  // to the shared buffer; others stay slices of the source.
  std::size_t text(std::size_t start) {
    const std::u16string_view source_ = this->source_;
    const std::size_t n = source_.size();
    std::size_t i = start + 1;
    bool escaped = false;
    for (;;) {
      if (i >= n) fail(start, "TEXT", "Unclosed Text literal");
      const char16_t c = source_[i];
      if (c == u'\\') {
        escaped = true;
        // Skips the escaped character too, so `\"` does not close the literal. This may step past
        // the end, which the check at the top of the loop reports as unclosed.
        i += 2;
      } else if (c == u'"') {
        ++i;
        break;
      } else {
        ++i;
      }
    }
    // Leaves out both quotes: for `"ab"` at offset 10, `i` is 14 and the body is the 2 units from
    // offset 11.
    const std::u16string_view body = source_.substr(start + 1, i - start - 2);
    std::uint32_t valueStart = static_cast<std::uint32_t>(start + 1);
    std::uint32_t valueLength = static_cast<std::uint32_t>(body.size());
    if (escaped) {
      // Taken before decoding, as this text begins where the previous one ended. With 5 units
      // already stored, `"a\nb"` gets start 5 and length 3. Positions are stored rather than
      // pointers because the buffer may move as it grows.
      valueStart = static_cast<std::uint32_t>(list_.decoded.size());
      if (!decodeJsonBody(body, list_.decoded)) {
        fail(start, "TEXT", "Text literals must use JSON double-quoted syntax");
      }
      // Measured from the buffer, since an escape is longer in the source than the unit it stands
      // for.
      valueLength = static_cast<std::uint32_t>(list_.decoded.size() - valueStart);
    } else if (std::any_of(body.begin(), body.end(), [](char16_t c) { return c < 0x20; })) {
      fail(start, "TEXT", "Text literals must use JSON double-quoted syntax");
    }
    Token& t = add(TokenKind::Text, start, i);
    t.decodedText = escaped;
    t.valueStart = valueStart;
    t.valueLength = valueLength;
    return i;
  }

  std::u16string_view source_;
  const FailFn& fail_;
  TokenList list_;
};

template <std::size_t N>
bool contains(const std::array<std::u16string_view, N>& words, std::u16string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

std::string_view tokenKindName(TokenKind kind) {
  switch (kind) {
    case TokenKind::Identifier:
      return "identifier";
    case TokenKind::Number:
      return "number";
    case TokenKind::Text:
      return "text";
    case TokenKind::Symbol:
      return "symbol";
    case TokenKind::Eof:
      return "eof";
  }
  return "eof";
}

// The less frequent kinds behind the inline text(). The result can be a view into `decoded`, so it
// must not be used after this list is gone.
std::u16string_view TokenList::otherText(const Token& token) const {
  switch (token.kind) {
    case TokenKind::Identifier:
    case TokenKind::Symbol:
      return source.substr(token.valueStart, token.valueLength);
    case TokenKind::Text:
      return token.decodedText
                 ? std::u16string_view(decoded).substr(token.valueStart, token.valueLength)
                 : source.substr(token.valueStart, token.valueLength);
    case TokenKind::Eof:
      return u"<eof>";
    case TokenKind::Number:
      return {};
  }
  return {};
}

std::string TokenList::display(const Token& token) const {
  if (token.kind == TokenKind::Number) return base::numberText(token.number);
  return base::toUtf8(text(token));
}

// The lexer lives only for this call, so a reference to `fail` is enough. The returned list still
// views the caller's source.
TokenList tokenize(std::u16string_view source, const FailFn& fail) {
  return Lexer(source, fail).run();
}

TokenList tokenize(std::u16string_view source) {
  const FailFn fail = [source](std::uint32_t offset, std::string_view code, std::string message) {
    failAt(source, offset, code, std::move(message));
  };
  return Lexer(source, fail).run();
}

void checkSourceLimit(std::u16string_view source) {
  // UTF-8 never takes fewer bytes than UTF-16 takes units, so the unit count alone settles the
  // larger sources without measuring them. The byte count catches the rest: 30000 characters of
  // three bytes pass the first test but make 90000 bytes.
  if (source.size() > limit::SOURCE.value || base::utf8Length(source) > limit::SOURCE.value) {
    failAt(source, 0, limit::SOURCE.code, limit::SOURCE.message());
  }
}

// Holds the words of KEYWORDS a second time, so the two must change together. A word longer than 8
// units also needs a wider length test, or it is turned away before the switch.
bool isReservedWord(std::u16string_view word) {
  // Called for every identifier the parsers read: most names fail on their
  // length or first letter.
  if (word.size() < 2 || word.size() > 8) return false;
  switch (word[0]) {
    case u'f':
      return word == u"fn";
    case u'r':
      return word == u"return";
    case u'k':
      return word == u"kestusky";
    case u'u':
      return word == u"use" || word == u"unknown";
    case u'i':
      return word == u"input";
    case u'd':
      return word == u"derive";
    case u'o':
      return word == u"output" || word == u"or";
    case u'y':
      return word == u"yes";
    case u'n':
      return word == u"no" || word == u"not";
    case u'a':
      return word == u"and";
    case u'I':
      return word == u"Int";
    case u'F':
      return word == u"Float";
    case u'T':
      return word == u"Text" || word == u"Truth";
    case u'R':
      return word == u"Record";
    default:
      return false;
  }
}
bool isBuiltinName(std::u16string_view name) { return contains(BUILTINS, name); }

std::vector<SourceToken> getSourceTokens(std::u16string_view source) {
  checkSourceLimit(source);
  const TokenList list = tokenize(source);
  std::vector<SourceToken> out;
  out.reserve(list.tokens.size());
  for (const Token& t : list.tokens) {
    SourceToken& s = out.emplace_back();
    s.kind = t.kind;
    // Copied because `list`, which owns the decoded texts, ends with this function.
    s.value = std::u16string(list.text(t));
    s.number = t.number;
    s.isFloat = t.isFloat;
    s.offset = t.offset;
    if (t.kind != TokenKind::Eof) s.end = t.end;
    // Only identifiers are looked up, so a Text literal that spells "fn" is not marked as
    // reserved.
    if (t.kind == TokenKind::Identifier) {
      s.reserved = isReservedWord(s.value);
      s.builtin = isBuiltinName(s.value);
    }
  }
  return out;
}

std::string quoteJson(std::u16string_view text) { return base::quotedText(text); }

}  // namespace kestu::compiler
