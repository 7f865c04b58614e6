// The lexer: source text to a flat token list, enforcing the lexical limits.
//
// Offsets count UTF-16 code units. Tokens do not own text: identifiers,
// symbols and escape-free Text literals are slices of the source; decoded
// Text literals with escapes live in one shared buffer of the token list. So
// lexing allocates nothing per token beyond the token vector.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::compiler {

enum class TokenKind : std::uint8_t { Identifier, Number, Text, Symbol, Eof };

// "identifier", "number", "text", "symbol", "eof".
std::string_view tokenKindName(TokenKind kind);

struct Token {
  TokenKind kind = TokenKind::Eof;
  // Number tokens: true for a floating literal ("Float"), false for "Int".
  bool isFloat = false;
  // Text tokens: the decoded text is in TokenList::decoded instead of the source.
  bool decodedText = false;
  std::uint32_t offset = 0;
  std::uint32_t end = 0;  // the eof token's end equals its offset
  // Where the value text is (see decodedText); unused for numbers and eof.
  std::uint32_t valueStart = 0;
  std::uint32_t valueLength = 0;
  double number = 0;
};

// The tokens of one source, always ending with one eof token whose offset is
// the source length. Holds a view of the source: the source must outlive it.
struct TokenList {
  std::u16string_view source;
  std::vector<Token> tokens;
  std::u16string decoded;

  // The token's value as text: spelling of an identifier or symbol, decoded
  // Text literal, "<eof>"; numbers have no text value (empty).
  std::u16string_view text(const Token& token) const {
    if (token.kind == TokenKind::Identifier || token.kind == TokenKind::Symbol) {
      return source.substr(token.valueStart, token.valueLength);
    }
    return otherText(token);
  }
  // The value as shown in diagnostics ("received ..."), UTF-8: the text above,
  // and for numbers the number in its shortest round-trip form ("3", "1.5").
  std::string display(const Token& token) const;

 private:
  std::u16string_view otherText(const Token& token) const;
};

// The caller's reporting function; it must raise (a CompileDiagnostic).
using FailFn =
    std::function<void(std::uint32_t offset, std::string_view code, std::string message)>;

// Tokenizes `source`, reporting the first lexical error through `fail`. If
// `fail` returns, a CompileDiagnostic for `source` is raised in its place. The
// source size limit is the caller's check (checkSourceLimit) before this.
TokenList tokenize(std::u16string_view source, const FailFn& fail);
// The same, raising CompileDiagnostic for `source` itself.
TokenList tokenize(std::u16string_view source);

// Raises "SOURCE_LIMIT" at offset 0 when the UTF-8 form of `source` is longer
// than 65536 bytes (an unpaired surrogate counts three bytes).
void checkSourceLimit(std::u16string_view source);

// Reserved words; never usable as names.
inline constexpr std::array<std::u16string_view, 18> KEYWORDS{
    u"fn",     u"return", u"kestusky", u"use",     u"input", u"derive",
    u"output", u"yes",    u"no",       u"unknown", u"not",   u"and",
    u"or",     u"Int",    u"Float",    u"Text",    u"Truth", u"Record"};

// Builtin function names.
inline constexpr std::array<std::u16string_view, 24> BUILTINS{
    u"sum",        u"len",      u"choose",     u"take",      u"keepGt",     u"keepGe",
    u"keepLt",     u"keepLe",   u"keepEq",     u"keepNe",    u"mapAdd",     u"mapSub",
    u"mapMul",     u"hasField", u"readInt",    u"readFloat", u"readText",   u"readTruth",
    u"readRecord", u"readInts", u"readFloats", u"readTexts", u"readTruths", u"readRecords"};

bool isReservedWord(std::u16string_view word);
bool isBuiltinName(std::u16string_view name);

// A token as handed to the project compiler: owns its value.
struct SourceToken {
  TokenKind kind = TokenKind::Eof;
  // identifier/symbol spelling, decoded text, "<eof>"; empty for numbers.
  std::u16string value;
  // Number tokens: the value and its type ("Int" or "Float").
  double number = 0;
  bool isFloat = false;
  std::uint32_t offset = 0;
  std::optional<std::uint32_t> end;  // absent on the eof token
  // Identifier tokens only (false elsewhere).
  bool reserved = false;
  bool builtin = false;
};

// Checks the source limit, tokenizes and annotates identifiers. Raises
// CompileDiagnostic for `source`.
std::vector<SourceToken> getSourceTokens(std::u16string_view source);

// A text as a JSON string literal, as diagnostics show it (UTF-8): quote,
// backslash and the controls b t n f r escaped, other controls and unpaired
// surrogates as \u with four lower-case hex digits, the rest as itself.
std::string quoteJson(std::u16string_view text);

}  // namespace kestu::compiler
