/*
 * Checks the conversions between UTF-16 code units and UTF-8 bytes against known byte sequences.
 * One table drives the strict validator over well-formed and malformed input; the other tests send
 * strings through encoding and back, compare the computed length with the bytes written, and order
 * strings by code point. The two halves treat a lone surrogate differently: the validator refuses
 * its three bytes, while the converters carry it both ways unchanged.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace kestu::base {
namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};

TEST(StrictUtf8, Table) {
  // A literal becomes a std::string up to its first NUL, so the last row passes its length, 3, to
  // keep the zero byte and the b after it.
  const Utf8Case cases[] = {
      {"ascii", "hello", true},
      {"two byte", "\xC3\xA9", true},
      {"three byte", "\xE2\x82\xAC", true},
      {"four byte", "\xF0\x9F\x98\x80", true},
      {"max code point", "\xF4\x8F\xBF\xBF", true},
      {"over long C0", "\xC0\x80", false},
      {"over long C1", "\xC1\xBF", false},
      {"over long E0", "\xE0\x80\x80", false},
      {"over long F0", "\xF0\x80\x80\x80", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"truncated two", "\xC3", false},
      {"truncated four", "\xF0\x9F\x98", false},
      {"lone continuation", "\x80", false},
      {"bad continuation", "\xE2\x28\xA1", false},
      {"nul is fine", std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(isStrictUtf8(c.bytes), c.valid) << c.name;
}

TEST(Utf16, RoundTripAndLoneSurrogates) {
  std::u16string s = u"a\u00e9\u20ac\U0001F600";
  EXPECT_EQ(fromUtf8(toUtf8(s)), s);
  EXPECT_EQ(utf8Length(s), 1u + 2 + 3 + 4);
  std::u16string lone = {0xD800};
  EXPECT_EQ(toUtf8(lone), "\xED\xA0\x80");
  EXPECT_EQ(utf8Length(lone), 3u);
  EXPECT_EQ(fromUtf8(toUtf8(lone)), lone);
  std::u16string reversed = {0xDC00, 0xD800};
  // A low surrogate before a high one is no pair, so each takes three bytes, 6 in all; in the
  // right order they would take 4.
  EXPECT_EQ(utf8Length(reversed), 6u);
}

// ASCII runs of every length around the eight-byte steps, with a two-,
// three- and four-byte character before, between and after them: each
// converts to its known bytes and back, appended after other text too.
TEST(Utf16, AsciiRunsBesideOtherCharacters) {
  struct Piece {
    std::u16string units;
    std::string bytes;
  };
  const Piece others[] = {
      {u"\u00e9", "\xC3\xA9"}, {u"\u20ac", "\xE2\x82\xAC"}, {u"\U0001F600", "\xF0\x9F\x98\x80"}};
  for (std::size_t run = 0; run <= 17; ++run) {
    for (const Piece& other : others) {
      const std::string ascii(run, 'k');
      const std::u16string asciiUnits(run, u'k');
      const std::u16string units = asciiUnits + other.units + asciiUnits + other.units;
      const std::string bytes = ascii + other.bytes + ascii + other.bytes;
      EXPECT_EQ(toUtf8(units), bytes) << run;
      EXPECT_EQ(fromUtf8(bytes), units) << run;
      EXPECT_EQ(fromUtf8(ascii), asciiUnits) << run;
      std::string appended = "head";
      appendUtf8(appended, units);
      EXPECT_EQ(appended, "head" + bytes) << run;
    }
  }
}

TEST(Utf16, CodePointOrder) {
  std::u16string pair = u"\U00010000";
  std::u16string high = u"\uE000";
  // 0xE000 is above the pair's first unit, 0xD800, so comparing units puts U+E000 last although
  // U+10000 is the larger code point.
  EXPECT_LT(high < pair ? 1 : 0, 1);  // code units put the pair first
  EXPECT_LT(compareCodePoints(high, pair), 0);
  EXPECT_LT(compareCodePoints(u"a", u"ab"), 0);
  EXPECT_EQ(compareCodePoints(u"ab", u"ab"), 0);
}

}  // namespace
}  // namespace kestu::base
