/*
 * Checks JSON parsing, the plain and canonical writers and the byte counters, largely by playing
 * them against each other: a count must equal the size of the text written, and a written text
 * must parse back to the same value. Outside anchors are a table of number texts and a directory
 * of parsing samples, both read from under KESTU_SOURCE_DIR, so the source tree must be present at
 * run time. Other tests compare hand-written texts with expected results. The tests share no
 * mutable state, and the random mutations start from a fixed seed, so a failure comes back on the
 * next run.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"

namespace kestu::base {
namespace {

// Binary mode keeps the bytes free of newline translation. A file that cannot be opened yields an
// empty string, not an error, so a caller that needs the content must check for that.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the map's iteration order, so comparisons against the result check key order as well as
// membership.
std::vector<std::u16string> keysOf(const Value& v) {
  std::vector<std::u16string> keys;
  for (const auto& [k, item] : v.asMap()) keys.push_back(k);
  return keys;
}

// The number text of every pair in the committed table (JavaScript's
// String(x) as the oracle), and parsing the text back gives the same bits.
TEST(JsonNumberText, AgreesWithTheOracleTable) {
  const std::string data =
      readFile(std::filesystem::path(KESTU_SOURCE_DIR) / "tests/data/number-text.txt");
  ASSERT_FALSE(data.empty()) << "tests/data/number-text.txt is missing";
  std::istringstream lines(data);
  std::string hex, expected;
  std::size_t pairs = 0, mismatches = 0;
  // Extraction splits on any whitespace and stops at the first incomplete pair, so a cut-off table
  // ends the loop quietly; the count after the loop catches that.
  while (lines >> hex >> expected) {
    ++pairs;
    // The hex is the bit pattern, not the value: 3ff0000000000000 becomes 1.0.
    const double x = std::bit_cast<double>(std::stoull(hex, nullptr, 16));
    const std::string written = numberText(x);
    if (written != expected || numberByteSize(x) != expected.size()) {
      // Only the first ten mismatches are printed, but the count goes on for the final
      // expectation.
      if (++mismatches <= 10)
        ADD_FAILURE() << hex << ": wrote " << written << ", expected " << expected;
      // Skipping the parse-back keeps a bad pair from being counted twice.
      continue;
    }
    const Value parsed = parseJson(expected);
    // "0" stands for both zeros; every other text must come back bit for bit.
    const double back = parsed.asNumber();
    // x == 0 holds for -0.0 too, so the pattern 8000000000000000 takes this branch and must come
    // back as positive zero.
    if (x == 0 ? back != 0 || std::signbit(back)
               : std::bit_cast<std::uint64_t>(back) != std::bit_cast<std::uint64_t>(x)) {
      if (++mismatches <= 10)
        ADD_FAILURE() << hex << ": " << expected << " parsed back to other bits";
    }
  }
  EXPECT_GE(pairs, 20000u);
  EXPECT_EQ(mismatches, 0u);
}

TEST(JsonNumberText, Layouts) {
  // The cases sit on both sides of each change of form: 21 integer digits are still written
  // plainly while 1e21 takes an exponent, and 0.000001 is plain while 1e-7 is not.
  // 9007199254740993 is 2^53 + 1, which no double holds; the literal has already rounded to ...992
  // before numberText sees it.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "0"},
      {100, "100"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {9007199254740991.0, "9007199254740991"},
      {9007199254740993.0, "9007199254740992"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(numberText(x), text) << text;
  // JSON has no spelling for NaN or the infinities, so they are refused with an exception.
  EXPECT_THROW(numberText(NAN), std::invalid_argument);
  EXPECT_THROW(numberText(INFINITY), std::invalid_argument);
}

// The widths the cost bound relies on: no number text, at any magnitude or
// sign and in either form, is longer than MAX_NUMBER_TEXT_BYTES, and some
// reach it; no code unit, alone or beside others, quotes to more than
// MAX_QUOTED_UNIT_BYTES.
TEST(JsonNumberText, NoTextIsWiderThanTheWidestAndOneIsThatWide) {
  std::size_t widest = 0;
  // The range overshoots at both ends: at -325 the power underflows to zero, and at 308 a mantissa
  // such as 9.999999999999998 overflows to infinity, which the isfinite check skips.
  for (int e = -325; e <= 308; ++e)
    for (double mantissa : {1.0, 1.2345678901234567, 9.999999999999998, 5.0000000000000001})
      for (double sign : {1.0, -1.0}) {
        double x = sign * mantissa * std::pow(10.0, e);
        if (!std::isfinite(x)) continue;
        // Tries x and its next two neighbours towards zero, since a product may happen to have a
        // short text while the adjacent double needs all 17 digits. Stepping towards zero cannot
        // overflow, and a zero stays zero.
        for (int step = 0; step < 3; ++step, x = std::nextafter(x, 0.0)) {
          const std::size_t n = numberByteSize(x);
          widest = std::max(widest, n);
          EXPECT_LE(n, MAX_NUMBER_TEXT_BYTES) << numberText(x);
          // Checked apart from numberByteSize because the canonical form keeps the sign of
          // negative zero and so differs from numberText there.
          EXPECT_LE(canonicalJson(Value(x)).size(), MAX_NUMBER_TEXT_BYTES) << numberText(x);
        }
      }
  EXPECT_EQ(widest, MAX_NUMBER_TEXT_BYTES);
  // A sign, "0.", five zeros and 17 digits make 25 bytes, one more than an exponent form such as
  // -1.2345678901234567e-300 takes.
  EXPECT_EQ(numberText(-0.0000012345678901234567), "-0.0000012345678901234567");
  EXPECT_EQ(canonicalJson(Value(-0.0)), "-0");
}

TEST(JsonWrite, NoCodeUnitQuotesWiderThanTheWidest) {
  std::size_t widest = 0;
  // The counter is wider than 16 bits because a char16_t would wrap after 0xFFFF and the loop
  // would not end.
  for (std::uint32_t u = 0; u <= 0xFFFF; ++u) {
    const std::u16string alone(1, static_cast<char16_t>(u));
    // The two bytes taken off are the surrounding quotes.
    const std::size_t n = quotedByteSize(alone) - 2;
    widest = std::max(widest, n);
    ASSERT_LE(n, MAX_QUOTED_UNIT_BYTES) << u;
    // Beside ASCII and inside a block of 32, the same width.
    const std::u16string among = std::u16string(40, u'a') + alone + std::u16string(40, u'a');
    // 82 is the 80 letters plus two quotes. U+0001, written as a six-byte escape, must therefore
    // give 88.
    ASSERT_EQ(quotedByteSize(among), 82 + n) << u;
    ASSERT_EQ(quotedText(among).size(), 82 + n) << u;
  }
  EXPECT_EQ(widest, MAX_QUOTED_UNIT_BYTES);
}

TEST(JsonParse, ValuesAndStructure) {
  const Value v = parseJson(R"( {"b":[1,-0,2.5e3,true,false,null],"a":"x\u00e9\/\n","c":{}} )");
  EXPECT_EQ(keysOf(v), (std::vector<std::u16string>{u"b", u"a", u"c"}));
  const List& list = v.asMap().find(u"b")->asList();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].asNumber(), 1.0);
  // -0 compares equal to 0, so only signbit shows that the sign survived parsing.
  EXPECT_TRUE(list[1].asNumber() == 0 && std::signbit(list[1].asNumber()));
  EXPECT_EQ(list[2].asNumber(), 2500.0);
  EXPECT_TRUE(list[3].asBoolean());
  EXPECT_FALSE(list[4].asBoolean());
  EXPECT_TRUE(list[5].isNull());
  EXPECT_EQ(v.asMap().find(u"a")->asText(), u"x\u00e9/\n");
  EXPECT_TRUE(v.asMap().find(u"c")->asMap().empty());
}

TEST(JsonParse, EscapesAndSurrogates) {
  EXPECT_EQ(parseJson(R"("\ud83d\ude00")").asText(), u"\U0001F600");
  // Raw UTF-8 must give the same two code units as the escaped pair above.
  EXPECT_EQ(parseJson("\"\xF0\x9F\x98\x80\"").asText(), u"\U0001F600");
  // Unpaired halves are kept as single units: a low one with no high before it, and a high one
  // followed by the closing quote. Upper-case hex digits are accepted.
  const std::u16string lone = parseJson(R"("a\udc00b\uD800")").asText();
  EXPECT_EQ(lone, (std::u16string{u'a', char16_t(0xDC00), u'b', char16_t(0xD800)}));
  // An escaped NUL is an ordinary unit of the text. The expected value is built from a list
  // because a literal would end at the zero.
  EXPECT_EQ(parseJson(R"("\b\f\r\t\"\\\u0000")").asText(),
            (std::u16string{u'\b', u'\f', u'\r', u'\t', u'"', u'\\', 0}));
}

// Plain runs are scanned several bytes at a time: a special byte at any
// position of a run must still be seen.
TEST(JsonParse, SpecialBytesAtEveryPosition) {
  // With 19 letters in all, the special byte visits offsets 0 to 18 and so meets every position
  // within a step of 8 or 16 bytes.
  for (std::size_t at = 0; at < 19; ++at) {
    const std::string before(at, 'x'), after(19 - at, 'y');
    const std::u16string b16(at, u'x'), a16(19 - at, u'y');
    EXPECT_EQ(parseJson("\"" + before + "\\\"" + after + "\"").asText(), b16 + u"\"" + a16);
    EXPECT_EQ(parseJson("\"" + before + "\xC3\xA9" + after + "\"").asText(), b16 + u"\u00e9" + a16);
    // 0x7f is the highest one-byte character and may stand raw, whereas 0x1f, the last control
    // character below the space, must be refused.
    EXPECT_EQ(parseJson("\"" + before + "\x7f" + after + "\"").asText(), b16 + u"\u007f" + a16);
    EXPECT_EQ(parseJson("\"" + before + "\"").asText(), b16);
    EXPECT_THROW(parseJson("\"" + before + "\x1f" + after + "\""), JsonSyntaxError);
    EXPECT_THROW(parseJson("\"" + before + "\xFF" + after + "\""), JsonSyntaxError);
    // With no closing quote, the scan has to stop at the end of the input and report an error.
    EXPECT_THROW(parseJson("\"" + before), JsonSyntaxError);
  }
}

TEST(JsonParse, DuplicateKeysAndIndexKeys) {
  // A later duplicate replaces the value and keeps the first position.
  const Value v = parseJson(R"({"b":1,"a":2,"b":3})");
  EXPECT_EQ(keysOf(v), (std::vector<std::u16string>{u"b", u"a"}));
  EXPECT_EQ(v.asMap().find(u"b")->asNumber(), 3.0);
  // Array-index keys first, ascending; "01" and "4294967295" are not indices.
  const Value w =
      parseJson(R"({"b":0,"10":0,"a":0,"9":0,"01":0,"4294967295":0,"4294967294":0,"0":0})");
  // Indices compare as numbers, so 9 precedes 10 although text order would reverse them; the other
  // keys keep their order in the source.
  EXPECT_EQ(keysOf(w), (std::vector<std::u16string>{u"0", u"9", u"10", u"4294967294", u"b", u"a",
                                                    u"01", u"4294967295"}));
  // Many keys take the hashed path of duplicate folding.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k7\":-1,\"5\":5}";
  const Value m = parseJson(big);
  // 40 different k-keys plus "5"; the second k7 adds no entry.
  EXPECT_EQ(m.asMap().size(), 41u);
  EXPECT_EQ(m.asMap().entries()[0].first, u"5");
  // The index key "5" moves to slot 0 and shifts k0 to k39 up by one, so k7 lands in slot 8.
  EXPECT_EQ(m.asMap().entries()[8].first, u"k7");
  EXPECT_EQ(m.asMap().find(u"k7")->asNumber(), -1.0);
}

// Parsed values are shared and may outlive each other and the parser: parts
// kept after the rest is dropped stay intact, and a failed parse leaves
// nothing behind (the sanitizer build checks both).
TEST(JsonParse, PartsOutliveTheDocument) {
  std::string text = "[";
  for (int i = 0; i < 20000; ++i)
    text += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) +
            R"(,"name":"item number )" + std::to_string(i) + R"(","tags":["a","b"]})";
  text += "]";
  // One part from each of three depths, an element, a string and a list, all declared outside the
  // block so that they live on after doc is destroyed.
  Value kept, keptText, keptList;
  {
    const Value doc = parseJson(text);
    kept = doc.asList()[12345];
    keptText = *doc.asList()[7].asMap().find(u"name");
    keptList = *doc.asList()[19999].asMap().find(u"tags");
  }
  EXPECT_EQ(toJson(kept), R"({"id":12345,"name":"item number 12345","tags":["a","b"]})");
  EXPECT_EQ(keptText.asText(), u"item number 7");
  EXPECT_EQ(toJson(keptList), R"(["a","b"])");
  text.back() = ',';  // now truncated: the parse fails after building every element
  EXPECT_THROW(parseJson(text), JsonSyntaxError);
}

TEST(JsonParse, NumberRange) {
  // Underflow is accepted and gives a zero with its sign kept; overflow, further down, is an
  // error.
  EXPECT_EQ(parseJson("1e-400").asNumber(), 0.0);
  EXPECT_TRUE(std::signbit(parseJson("-1e-400").asNumber()));
  // Just over half of the smallest subnormal, so it must round up to 5e-324 and not down to zero.
  EXPECT_EQ(parseJson("2.4703282292062328e-324").asNumber(), 5e-324);
  EXPECT_EQ(parseJson("123456789012345678901234567890").asNumber(), 1.2345678901234568e29);
  EXPECT_THROW(parseJson("1e400"), JsonSyntaxError);
  // Barely past the largest finite double, about 1.7977e308.
  EXPECT_THROW(parseJson("-1.8e308"), JsonSyntaxError);
}

TEST(JsonParse, Depth) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_NO_THROW(parseJson(nested(JSON_MAX_DEPTH)));
  EXPECT_THROW(parseJson(nested(JSON_MAX_DEPTH + 1)), JsonSyntaxError);
  // A parser that recursed for each bracket without a limit could run out of stack here before it
  // had any error to report.
  EXPECT_THROW(parseJson(std::string(100000, '[')), JsonSyntaxError);
  // Objects count towards the same limit as arrays. The braces are balanced, so depth is the only
  // reason to refuse this text.
  std::string objects;
  for (std::size_t i = 0; i < JSON_MAX_DEPTH + 1; ++i) objects += "{\"a\":";
  objects += "1" + std::string(JSON_MAX_DEPTH + 1, '}');
  EXPECT_THROW(parseJson(objects), JsonSyntaxError);
}

TEST(JsonParse, RefusesMalformedText) {
  // Near misses of valid JSON. A byte order mark before the value is refused, not skipped. The
  // string entries with high bytes break UTF-8: C0 AF is an overlong slash, ED A0 80 an encoded
  // surrogate, F4 90 80 80 lies past U+10FFFF, E2 82 is cut short and 80 has no lead byte. A lone
  // surrogate is thus allowed as an escape but not as raw bytes.
  const std::vector<std::string> bad = {
      "",
      " ",
      "[",
      "[1,",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\"}",
      "{\"a\":}",
      "{1:2}",
      "\"abc",
      "\"\\",
      "\"\\u12\"",
      "\"\\x\"",
      "\"\\U0041\"",
      "01",
      "1.",
      ".5",
      "+1",
      "1e",
      "1e+",
      "-",
      "--1",
      "0x10",
      "NaN",
      "Infinity",
      "tru",
      "nul",
      "[1 2]",
      "1 2",
      "\"a\"x",
      "[1]]",
      "\"\t\"",
      "\"\x01\"",
      "\xEF\xBB\xBF{}",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xE2\x82\"",
      "\"\x80\"",
      "'a'",
      "[\"a\"\x00]",
  };
  for (const std::string& text : bad) EXPECT_THROW(parseJson(text), JsonSyntaxError) << text;
  // The error reports where parsing stopped.
  try {
    parseJson("[1,2,x]");
    FAIL();
  } catch (const JsonSyntaxError& e) {
    // Offsets count from zero, so the x after "[1,2," is at 5.
    EXPECT_EQ(e.offset(), 5u);
  }
}

// Every y_ file parses, every n_ file is refused, no i_ file crashes.
TEST(JsonParse, TestSuite) {
  const auto dir =
      std::filesystem::path(KESTU_SOURCE_DIR) / "tests/data/json-test-suite/test_parsing";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "the JSON test suite is missing at " << dir;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = readFile(entry.path());
    ++files;
    bool accepted = true;
    // Only JsonSyntaxError counts as a refusal; an exception of another type leaves the loop and
    // fails the test, even for an i_ file.
    try {
      parseJson(text);
    } catch (const JsonSyntaxError&) {
      accepted = false;
    }
    if (name.starts_with("y_")) {
      EXPECT_TRUE(accepted) << name;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(accepted) << name;
    }
  }
  // An exact count, so an incomplete directory cannot pass unnoticed; adding or removing samples
  // means changing it.
  EXPECT_EQ(files, 318u);
}

// The text-form parser must accept exactly the texts that equal the writing
// of their own value. The oracle parses leniently, writes and compares.
bool oracleAccepts(const std::string& text) {
  try {
    // "1.0" parses but is written back as "1", so it is not accepted, and "[1, 2]" fails on its
    // space.
    return toJson(parseJson(text)) == text;
  } catch (const JsonSyntaxError&) {
    return false;
  }
}

TEST(JsonTextForm, AgreesWithWriteAndCompare) {
  // Each text is already in written form, which the loop below asserts: index keys first, no
  // spaces, short escapes where they exist and lower-case hex elsewhere.
  const std::vector<std::string> corpus = {
      R"({"0":1,"2":[true,false,null],"b":"x","a":{"10":-1.5,"z":1e+21}})",
      R"(["\u0000\u001f\b\t\n\f\r\"\\","\ud800","a\udc00","\ud800\ud800","\udc00\ud800","é€😀"])",
      R"([0,1,-1,0.5,1e-7,1.5e-7,0.000001,123456789012345680000,9007199254740992,5e-324])",
      R"({"4294967294":{},"":[],"4294967295":"","01":0})",
  };
  const std::vector<std::string> inserts = {
      " ",       "\n",      "0",       "-",       ".0",       "e0",           "E",       "\\/",
      "\\u00e9", "\\u001F", "\\u001f", "\\ud800", "\\udc00",  "\\b",          "\\u0008", ",",
      "\"",      "}",       "]",       "\x7f",    "\xc3\xa9", "\xed\xa0\x80", "1",       "+",
      "\\"};
  const std::string_view alphabet = "0123456789abcdefABCDEF\"\\,:[]{}eE.-+u ";
  std::uint64_t seed = 12345;
  auto next = [&seed](std::size_t n) {
    // A linear congruential step that relies on unsigned wraparound. The high bits are used
    // because the low bits of such a generator repeat after short periods. n must not be zero.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>((seed >> 33) % n);
  };
  std::size_t accepted = 0, total = 0;
  for (const std::string& base : corpus) {
    ASSERT_TRUE(oracleAccepts(base)) << base;
    for (int i = 0; i < 6000; ++i) {
      std::string text = base;
      // The position may equal the size, which lets an insertion append; the other mutations then
      // leave the text unchanged, and it must be accepted.
      const std::size_t pos = next(text.size() + 1);
      switch (next(4)) {
        case 0:
          text.insert(pos, inserts[next(inserts.size())]);
          break;
        case 1:
          if (pos < text.size()) text.erase(pos, 1 + next(3));
          break;
        case 2:
          if (pos + 1 < text.size()) std::swap(text[pos], text[pos + 1]);
          break;
        default:
          if (pos < text.size()) text[pos] = alphabet[next(alphabet.size())];
          break;
      }
      ++total;
      const bool expected = oracleAccepts(text);
      bool actual = true;
      try {
        const Value v = parseJsonTextForm(text);
        EXPECT_EQ(toJson(v), text);
      } catch (const JsonSyntaxError&) {
        actual = false;
      }
      if (actual) ++accepted;
      EXPECT_EQ(actual, expected) << text;
    }
  }
  // 4 texts with 6000 mutants each make 24000, so more than 1200 must be accepted; otherwise the
  // comparison would mostly exercise refusals.
  EXPECT_GT(accepted, total / 20);  // the mutants cover both outcomes
}

TEST(JsonWrite, QuotedText) {
  // Quotes, backslashes, control characters and lone surrogates are escaped; the slash, U+007F,
  // U+2028 and U+2029 go out raw. A pair in the wrong order counts as two lone halves.
  const std::vector<std::pair<std::u16string, std::string>> cases = {
      {u"", "\"\""},
      {u"plain", "\"plain\""},
      {u"\"\\", "\"\\\"\\\\\""},
      {u"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::u16string{0, 1, 0x1F}, "\"\\u0000\\u0001\\u001f\""},
      {u"/\u007f\u2028\u2029", "\"/\x7f\xE2\x80\xA8\xE2\x80\xA9\""},
      {u"\u00e9\u0800\uffff", "\"\xC3\xA9\xE0\xA0\x80\xEF\xBF\xBF\""},
      {u"\U0001F600", "\"\xF0\x9F\x98\x80\""},
      {std::u16string{char16_t(0xD83D)}, "\"\\ud83d\""},
      {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\"\\ude00\\ud83d\""},
      {std::u16string{u'a', char16_t(0xDBFF), u'b'}, "\"a\\udbffb\""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(quotedText(text), expected);
    EXPECT_EQ(quotedByteSize(text), expected.size());
  }
  // Long texts are written in pieces; a pair or an escape across a piece
  // boundary must come out whole.
  for (std::size_t at : {4094u, 4095u, 4096u, 8191u}) {
    std::u16string text(9000, u'a');
    text[at] = 0xD83D;
    text[at + 1] = 0xDE00;
    text[at + 3] = 0xD800;
    // The four units from the pair to the lone half become 4 + 1 + 6 bytes, and the remaining 9000
    // - at - 4 letters follow.
    std::string expected = "\"" + std::string(at, 'a') +
                           "\xF0\x9F\x98\x80"
                           "a\\ud800" +
                           std::string(9000 - at - 4, 'a') + "\"";
    EXPECT_EQ(quotedText(text), expected) << at;
    EXPECT_EQ(quotedByteSize(text), expected.size()) << at;
  }
}

TEST(JsonWrite, TextFormCanonicalAndByteSize) {
  const Value v = parseJson(R"({"b":[-0,1e21,"é",{"z":null,"10":true,"9":false}],"a":-0.5,"":{}})");
  EXPECT_EQ(toJson(v), R"({"b":[0,1e+21,"é",{"9":false,"10":true,"z":null}],"a":-0.5,"":{}})");
  // Keys sorted by code units: "10" < "9" < "z"; negative zero kept.
  EXPECT_EQ(canonicalJson(v),
            R"({"":{},"a":-0.5,"b":[-0,1e+21,"é",{"10":true,"9":false,"z":null}]})");
  // The count is that of the plain form; the canonical text is one byte longer here because it
  // keeps "-0".
  EXPECT_EQ(jsonByteSize(v), toJson(v).size());
  // By code units a surrogate pair (D83D DE00) sorts below U+E000, a prefix
  // below its extensions.
  MapBuilder b;
  // Keys go in from highest to lowest, so the expected order can only come from sorting. Comparing
  // UTF-8 bytes would be wrong too: it puts EE 80 80 before F0 9F 98 80.
  b.set(std::u16string(u"\ue000"), Value(1.0));
  b.set(std::u16string(u"\U0001F600"), Value(2.0));
  b.set(std::u16string(u"ab"), Value(3.0));
  b.set(std::u16string(u"a"), Value(4.0));
  EXPECT_EQ(canonicalJson(Value(b.build())),
            "{\"a\":4,\"ab\":3,\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}");
  for (const char* text :
       {"[]", "{}", "[[],{}]", "\"\\u0001\"", "[1,2,3]", "{\"a\":[{\"b\":\"\\ud800\"}]}"}) {
    const Value p = parseJson(text);
    EXPECT_EQ(toJson(p), text);
    EXPECT_EQ(jsonByteSize(p), std::string(text).size()) << text;
  }
}

TEST(JsonWrite, RefusesNonData) {
  struct Opaque : HostObject {};
  const Value object(std::make_shared<Opaque>());
  // The object sits one level down, so the writers must look inside the list to refuse it.
  const Value inList(List{object});
  EXPECT_THROW(toJson(object), std::invalid_argument);
  EXPECT_THROW(canonicalJson(inList), std::invalid_argument);
  EXPECT_THROW(jsonByteSize(inList), std::invalid_argument);
  EXPECT_THROW(toJson(Value(NAN)), std::invalid_argument);
  // EXPECT_THROW does not show the message, so the call is repeated; that it throws has been
  // checked above.
  try {
    toJson(object);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "JSON: value is not JSON data");
  }
}

// The byte counts agree with the texts actually written, at every position
// of a non-ASCII unit, an escape or a surrogate against the counting blocks.
TEST(JsonSizes, QuotedAndUtf8SizesMatchTheWrittenText) {
  const std::u16string specials[] = {u"\u00e9",
                                     u"\u20ac",
                                     u"\U0001F600",
                                     u"\"",
                                     u"\\",
                                     u"\n",
                                     u"\u0001",
                                     std::u16string(1, char16_t(0xD800)),
                                     std::u16string(1, char16_t(0xDC00))};
  // Lengths just below, at and above multiples of 32, besides the empty text and a longer one.
  for (std::size_t length : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 65u, 100u}) {
    for (const std::u16string& special : specials) {
      // Beyond 40 units only every seventh position is tried, to limit the work.
      for (std::size_t at = 0; at <= length; at += (length > 40 ? 7 : 1)) {
        std::u16string text(length, u'a');
        text.insert(at, special);
        SCOPED_TRACE(std::to_string(length) + "/" + std::to_string(at));
        std::string quoted;
        appendJson(quoted, Value(text));
        EXPECT_EQ(quotedByteSize(text), quoted.size());
        bool lone = false;
        for (std::size_t i = 0; i < text.size(); ++i) {
          // Stepping over both halves of a pair keeps its low half from being taken for a lone one
          // on the next round.
          if (isHighSurrogate(text[i]) && i + 1 < text.size() && isLowSurrogate(text[i + 1]))
            ++i;
          else if (isSurrogate(text[i]))
            lone = true;
        }
        // A lone half has no valid UTF-8 form, so this comparison is kept to well-formed text.
        if (!lone) {
          EXPECT_EQ(utf8Length(text), toUtf8(text).size());
        }
      }
    }
  }
}

// The canonical text in pieces is the canonical text: pieces stay a few KiB
// for a large value (never the whole text at once), and the buffer's own
// bytes come first.
TEST(Json, StreamedCanonicalIsTheCanonicalText) {
  List items;
  for (int i = 0; i < 3000; ++i) {
    MapBuilder record;
    // "z" is set before "a", so the streamed text has to reorder the keys as well.
    record.set("z", number(i));
    record.set("a", text("item \u00e9 " + std::to_string(i)));
    items.push_back(Value(record.build()));
  }
  const Value big(std::move(items));
  for (const Value& v : {big, Value(-0.0), text("x")}) {
    std::string buffer = "prefix";
    std::string joined;
    std::size_t largest = 0;
    streamCanonical(v, buffer, [&](std::string_view piece) {
      joined.append(piece);
      largest = std::max(largest, piece.size());
    });
    // Everything held in the buffer has been handed out by the end, so the caller has nothing left
    // to flush.
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(joined, "prefix" + canonicalJson(v));
    // The records take at least 23 bytes each, 69000 in all, so handing over the whole text at
    // once would break this bound.
    EXPECT_LT(largest, std::size_t{20000});
  }
}

}  // namespace
}  // namespace kestu::base
