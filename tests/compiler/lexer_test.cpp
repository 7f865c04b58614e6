/*
 * Checks the lexer from source text to tokens, and the diagnostics it raises when it cannot go on.
 * Accepted sources are printed as one line of text and compared whole, so kinds, values and
 * offsets are checked together; refused ones are compared by code, message and offset. Further
 * tests cover the limits on identifiers, tokens and source bytes, the caller's reporting function,
 * and the annotated tokens of getSourceTokens. The last ones build diagnostics directly to check
 * how an offset becomes a line and column. Offsets count UTF-16 units throughout.
 */
#include "compiler/lexer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "compiler/diagnostic.h"

namespace kestu::compiler {
namespace {

// One line per token: kind, value, offset-end.
std::string printTokens(std::u16string_view source) {
  // The list is kept in a variable because a token's text is obtained through it, by list.text(t),
  // and not from the token alone.
  const TokenList list = tokenize(source);
  std::string out;
  for (const Token& t : list.tokens) {
    if (!out.empty()) out += " | ";
    out += std::string(tokenKindName(t.kind)) + " ";
    // Numbers are printed by value and not as spelled, so "007" shows as 7 and "2E-2" as 0.02. The
    // Int or Float mark is needed beside it, since "1e5" prints as 100000 and would otherwise look
    // like an Int.
    if (t.kind == TokenKind::Number) {
      out += std::string(t.isFloat ? "Float " : "Int ") + base::numberText(t.number);
    } else {
      out += base::toUtf8(list.text(t));
    }
    out += " " + std::to_string(t.offset);
    // The end-of-input token shows its start only, as it covers no source.
    if (t.kind != TokenKind::Eof) out += "-" + std::to_string(t.end);
  }
  return out;
}

struct TokenCase {
  std::u16string source;
  std::string tokens;
};

class TokenizeTest : public testing::TestWithParam<TokenCase> {};

// A readable test name: the case's position, then its source's letters and
// digits, every other run as one "_".
std::string tokenCaseName(const testing::TestParamInfo<TokenCase>& info) {
  // The index keeps names unique when the letters agree: "a//b" at position 1 becomes "1_a_b" and
  // "a/ /b" at position 2 becomes "2_a_b". It also means the name is never empty when back() is
  // called below.
  std::string name = std::to_string(info.index) + "_";
  for (char16_t c : info.param.source.substr(0, 24)) {
    // The range test has to come first, because isalnum is undefined for values that do not fit an
    // unsigned char.
    const bool word = c < 0x80 && std::isalnum(static_cast<int>(c));
    if (word || name.back() != '_') name += word ? static_cast<char>(c) : '_';
  }
  return name;
}

TEST_P(TokenizeTest, ProducesTokens) {
  EXPECT_EQ(printTokens(GetParam().source), GetParam().tokens);
}

// Symbols take the longest match, so ">=<===!=" splits into >=, <=, == and !=. A dot belongs to a
// number only if a digit follows, and only once: "1." and "1.5.2" leave a dot symbol behind. An
// exponent too small to represent gives Float 0, not an error. Text values are decoded while their
// offsets still cover the raw source, quotes and escapes included; the emoji literal spans 9-13
// because the character takes two units. A lone surrogate escape is accepted and prints as three
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Lexer, TokenizeTest,
    testing::Values(
        TokenCase{u"", "eof <eof> 0"}, TokenCase{u"a//b", "identifier a 0-1 | eof <eof> 4"},
        TokenCase{
            u"a/ /b",
            "identifier a 0-1 | symbol / 1-2 | symbol / 3-4 | identifier b 4-5 | eof <eof> 5"},
        TokenCase{u"1.5.2", "number Float 1.5 0-3 | symbol . 3-4 | number Int 2 4-5 | eof <eof> 5"},
        TokenCase{u"1.", "number Int 1 0-1 | symbol . 1-2 | eof <eof> 2"},
        TokenCase{u"12abc", "number Int 12 0-2 | identifier abc 2-5 | eof <eof> 5"},
        TokenCase{
            u"1e5 2E-2 007",
            "number Float 100000 0-3 | number Float 0.02 4-8 | number Int 7 9-12 | eof <eof> 12"},
        TokenCase{u"9007199254740991", "number Int 9007199254740991 0-16 | eof <eof> 16"},
        TokenCase{u"1e-400", "number Float 0 0-6 | eof <eof> 6"},
        TokenCase{
            u"->|>>=<===!= {}()[],:;?=.+-*/<>",
            "symbol -> 0-2 | symbol |> 2-4 | symbol >= 4-6 | symbol <= 6-8 | symbol == 8-10 | "
            "symbol != 10-12 | symbol { 13-14 | symbol } 14-15 | symbol ( 15-16 | symbol ) 16-17 | "
            "symbol [ 17-18 | symbol ] 18-19 | symbol , 19-20 | symbol : 20-21 | symbol ; 21-22 | "
            "symbol ? 22-23 | symbol = 23-24 | symbol . 24-25 | symbol + 25-26 | symbol - 26-27 | "
            "symbol * 27-28 | symbol / 28-29 | symbol < 29-30 | symbol > 30-31 | eof <eof> 31"},
        TokenCase{u"_x9 /* a */ y", "identifier _x9 0-3 | identifier y 12-13 | eof <eof> 13"},
        // Block comments do not nest: the first */ ends it.
        TokenCase{u"/* /* */ z", "identifier z 9-10 | eof <eof> 10"},
        TokenCase{u"\"a\\tb\\u00e9\\\"\\/\"", "text a\tbé\"/ 0-16 | eof <eof> 16"},
        TokenCase{u"\"\\ud83d\" \"😀\"", "text \xED\xA0\xBD 0-8 | text 😀 9-13 | eof <eof> 13"},
        // The whole whitespace set, non-breaking and ideographic spaces included.
        TokenCase{u"a\u00a0b\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\ufeff\t\v\f\r\nc",
                  "identifier a 0-1 | identifier b 2-3 | identifier c 17-18 | eof <eof> 18"}),
    tokenCaseName);

// Unlike the bare text handed to a reporting function, message here includes the line and column.
struct FailureCase {
  std::u16string source;
  std::string code;
  std::string message;
  std::size_t offset;
};

class LexerFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(LexerFailureTest, Reports) {
  const FailureCase& c = GetParam();
  try {
    tokenize(c.source);
    FAIL() << "no diagnostic";
  } catch (const CompileDiagnostic& d) {
    EXPECT_EQ(d.code(), c.code);
    EXPECT_EQ(d.message(), c.message);
    EXPECT_EQ(d.offset(), c.offset);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lexer, LexerFailureTest,
    testing::Values(
        FailureCase{u"a /* b", "COMMENT", "Unclosed block comment (line 1, column 3)", 2},
        FailureCase{u"/*/", "COMMENT", "Unclosed block comment (line 1, column 1)", 0},
        FailureCase{u"1e", "NUMBER", "Exponent requires digits (line 1, column 3)", 2},
        FailureCase{u"1e+", "NUMBER", "Exponent requires digits (line 1, column 4)", 3},
        FailureCase{u"x 9007199254740992", "NUMBER_RANGE",
                    "Int literal must be a safe integer (line 1, column 3)", 2},
        FailureCase{u"1e309", "NUMBER_RANGE", "Float literal must be finite (line 1, column 1)", 0},
        FailureCase{u"x \"abc", "TEXT", "Unclosed Text literal (line 1, column 3)", 2},
        FailureCase{u"\"abc\\", "TEXT", "Unclosed Text literal (line 1, column 1)", 0},
        FailureCase{u"\"a\tb\"", "TEXT",
                    "Text literals must use JSON double-quoted syntax (line 1, column 1)", 0},
        FailureCase{u"\"a\nb\"", "TEXT",
                    "Text literals must use JSON double-quoted syntax (line 1, column 1)", 0},
        FailureCase{u"\"\\x\"", "TEXT",
                    "Text literals must use JSON double-quoted syntax (line 1, column 1)", 0},
        FailureCase{u"\"\\u12g4\"", "TEXT",
                    "Text literals must use JSON double-quoted syntax (line 1, column 1)", 0},
        FailureCase{u"\"\\u12\"", "TEXT",
                    "Text literals must use JSON double-quoted syntax (line 1, column 1)", 0},
        FailureCase{u"a $", "UNSUPPORTED_TOKEN", "Unsupported token \"$\" (line 1, column 3)", 2},
        FailureCase{u"a\u200bb", "UNSUPPORTED_TOKEN",
                    "Unsupported token \"\u200b\" (line 1, column 2)", 1},
        FailureCase{u"a | b", "UNSUPPORTED_TOKEN", "Unsupported token \"|\" (line 1, column 3)", 2},
        // Only the leading surrogate of a character outside the BMP is shown.
        FailureCase{u"😀", "UNSUPPORTED_TOKEN", "Unsupported token \"\\ud83d\" (line 1, column 1)",
                    0},
        FailureCase{u"\\", "UNSUPPORTED_TOKEN", "Unsupported token \"\\\\\" (line 1, column 1)", 0},
        FailureCase{u"\x01", "UNSUPPORTED_TOKEN",
                    "Unsupported token \"\\u0001\" (line 1, column 1)", 0}));

TEST(LexerLimits, IdentifierOf64IsAcceptedAnd65Fails) {
  const std::u16string ok(64, u'a');
  // The two tokens are the identifier and the end of input.
  EXPECT_EQ(tokenize(ok).tokens.size(), 2u);
  try {
    // The leading "x " moves the long identifier to column 3, which shows that the report points
    // at its start and not at the start of the source or the 65th character.
    tokenize(u"x " + std::u16string(65, u'b'));
    FAIL();
  } catch (const CompileDiagnostic& d) {
    EXPECT_EQ(d.code(), "IDENTIFIER_LIMIT");
    EXPECT_EQ(d.message(), "Identifier limit is 64 characters (line 1, column 3)");
  }
}

TEST(LexerLimits, TwentyThousandTokensPlusEofAndNoMore) {
  std::u16string source;
  for (int i = 0; i < 20000; ++i) source += u"a ";
  const TokenList list = tokenize(source);
  // The end-of-input token does not count towards the limit, hence 20001 in the list. It sits at
  // 40000 because each "a " takes two units.
  EXPECT_EQ(list.tokens.size(), 20001u);
  EXPECT_EQ(list.tokens.back().kind, TokenKind::Eof);
  EXPECT_EQ(list.tokens.back().offset, 40000u);
  source += u"\n+";
  try {
    tokenize(source);
    FAIL();
  } catch (const CompileDiagnostic& d) {
    EXPECT_EQ(d.code(), "TOKEN_LIMIT");
    EXPECT_EQ(d.message(), "Token limit is 20000 (line 2, column 1)");
    EXPECT_EQ(d.offset(), 40001u);
  }
}

TEST(LexerLimits, SourceLimitCountsUtf8Bytes) {
  EXPECT_NO_THROW(checkSourceLimit(std::u16string(65536, u'a')));
  EXPECT_NO_THROW(checkSourceLimit(std::u16string(32768, u'\u00e9')));  // two bytes each
  // Each source is just over 65536 bytes: 65537, 32768 * 2 + 1 = 65537, and 65538. The last two
  // have far fewer units than that, so a limit on string length would let them pass.
  const std::u16string tooLong[] = {
      std::u16string(65537, u'a'),
      std::u16string(32768, u'\u00e9') + u"a",
      // An unpaired surrogate counts three bytes: 21846 * 3 = 65538.
      std::u16string(21846, u'\xd800'),
  };
  for (const std::u16string& source : tooLong) {
    try {
      checkSourceLimit(source);
      FAIL();
    } catch (const CompileDiagnostic& d) {
      EXPECT_EQ(d.code(), "SOURCE_LIMIT");
      EXPECT_EQ(d.message(), "Source limit is 65536 UTF-8 bytes (line 1, column 1)");
      EXPECT_EQ(d.offset(), 0u);
    }
  }
  // Spaces yield no tokens, so the token limit cannot be what throws; getSourceTokens applies the
  // source limit too.
  EXPECT_THROW(getSourceTokens(std::u16string(65537, u' ')), CompileDiagnostic);
}

TEST(Lexer, ReportsThroughTheCallersFunction) {
  std::string seen;
  // Throwing a type of its own shows that the callback's exception leaves tokenize unchanged. The
  // message it receives has no line and column, as the offset is passed separately.
  const FailFn fail = [&](std::uint32_t offset, std::string_view code, std::string message) {
    seen = std::string(code) + "@" + std::to_string(offset) + ":" + message;
    throw std::runtime_error("stop");
  };
  EXPECT_THROW(tokenize(u"ab #", fail), std::runtime_error);
  EXPECT_EQ(seen, "UNSUPPORTED_TOKEN@3:Unsupported token \"#\"");
  // A reporting function that returns still ends tokenizing with the diagnostic.
  const FailFn quiet = [](std::uint32_t, std::string_view, std::string) {};
  EXPECT_THROW(tokenize(u"#", quiet), CompileDiagnostic);
}

TEST(SourceTokens, AnnotatesIdentifiers) {
  const std::vector<SourceToken> tokens = getSourceTokens(u"fn sum x 2.5 \"t\"");
  // Five tokens and the end of input. The count is asserted because the lines below index up to 5.
  ASSERT_EQ(tokens.size(), 6u);
  EXPECT_TRUE(tokens[0].reserved);
  EXPECT_FALSE(tokens[0].builtin);
  EXPECT_FALSE(tokens[1].reserved);
  EXPECT_TRUE(tokens[1].builtin);
  EXPECT_FALSE(tokens[2].reserved || tokens[2].builtin);
  EXPECT_EQ(tokens[2].value, u"x");
  EXPECT_EQ(tokens[3].kind, TokenKind::Number);
  EXPECT_TRUE(tokens[3].isFloat);
  EXPECT_EQ(tokens[3].number, 2.5);
  EXPECT_EQ(tokens[4].value, u"t");
  // The end takes in the closing quote: the literal starts at 13 and has three units, although its
  // value is only "t".
  EXPECT_EQ(*tokens[4].end, 16u);
  EXPECT_EQ(tokens[5].kind, TokenKind::Eof);
  EXPECT_EQ(tokens[5].value, u"<eof>");
  EXPECT_EQ(tokens[5].offset, 16u);
  EXPECT_FALSE(tokens[5].end.has_value());
}

// Lines and columns count from 1, offsets from 0.
struct PlaceCase {
  std::u16string source;
  std::size_t offset;
  std::size_t line;
  std::size_t column;
};

TEST(CompileDiagnostic, PlacesOffsetsInLinesAndColumns) {
  const PlaceCase cases[] = {
      {u"", 0, 1, 1},
      {u"abc", 0, 1, 1},
      {u"ab\ncd", 3, 2, 1},
      {u"ab\ncd", 2, 1, 3},
      // CRLF: the carriage return is the last column of its line.
      {u"ab\r\ncd", 2, 1, 3},
      {u"ab\r\ncd", 4, 2, 1},
      // A character outside the BMP takes two columns.
      {u"😀x", 2, 1, 3},
      {u"a\n😀😀$", 6, 2, 5},
  };
  for (const PlaceCase& c : cases) {
    const CompileDiagnostic d(c.source, c.offset, "CODE", "Text");
    EXPECT_EQ(d.line(), c.line) << base::toUtf8(c.source);
    EXPECT_EQ(d.column(), c.column) << base::toUtf8(c.source);
    EXPECT_EQ(d.message(), "Text (line " + std::to_string(c.line) + ", column " +
                               std::to_string(c.column) + ")");
    EXPECT_EQ(d.bareMessage(), "Text");
  }
}

TEST(CompileDiagnostic, ColumnsOfALexicalErrorAfterCrlfAndAstralCharacters) {
  try {
    tokenize(u"\"😀\"\r\n\"😀\" $");
    FAIL();
  } catch (const CompileDiagnostic& d) {
    EXPECT_EQ(d.message(), "Unsupported token \"$\" (line 2, column 6)");
    EXPECT_EQ(d.offset(), 11u);
  }
}

}  // namespace
}  // namespace kestu::compiler
