/*
 * Covers the UTF-8 check, the conversions to and from UTF-16 and the code point order, with
 * emphasis on surrogates: the check refuses them, yet the conversions carry a lone one through and
 * back unchanged.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace kestu::base {
namespace {

struct Utf8Case {
  const char* name;
  // A std::string, so that the NUL case keeps its length of 3.
  std::string bytes;
  bool valid;
};

TEST(StrictUtf8, Table) {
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
  // In the wrong order the halves form no pair, so they count 3 + 3 bytes and not 4.
  std::u16string reversed = {0xDC00, 0xD800};
  EXPECT_EQ(utf8Length(reversed), 6u);
}

TEST(Utf16, CodePointOrder) {
  std::u16string pair = u"\U00010000";
  std::u16string high = u"\uE000";
  EXPECT_LT(high < pair ? 1 : 0, 1);  // code units put the pair first
  // U+E000 is below U+10000 as a code point, but the pair starts with D800, which is below E000 as
  // a unit.
  EXPECT_LT(compareCodePoints(high, pair), 0);
  EXPECT_LT(compareCodePoints(u"a", u"ab"), 0);
  EXPECT_EQ(compareCodePoints(u"ab", u"ab"), 0);
}

}  // namespace
}  // namespace kestu::base
