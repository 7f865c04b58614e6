#include "runtime/record_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "ops_fixture.h"

namespace kestu::runtime {
namespace {

using namespace testing;
using base::Value;

std::u16string encoded(const Value& record, std::int64_t* steps = nullptr) {
  RunContext run;
  Value text = encodeRecordJson(record, run.ctx);
  if (steps) *steps = run.steps();
  return text.asText();
}

TEST(RecordJson, EncodesAndCharges) {
  struct Case {
    const char* name;
    Value record;
    const char* json;
    std::int64_t steps;  // -1: not asserted
  };
  const Case cases[] = {
      {"empty", map({}), "{}", 3},
      {"sorted keys", map({{"b", num(1)}, {"a", txt("x")}}), R"({"a":"x","b":1})", 27},
      {"list", map({{"a", list({num(1.5), num(-0.0), Value(true), Value()})}}),
       R"({"a":[1.5e0,-0.0,true,null]})", 43},
      {"number forms", map({{"n", num(0.5)}, {"m", num(1e21)}, {"k", num(9007199254740992.0)}}),
       R"({"k":9.007199254740992e15,"m":1e21,"n":5e-1})", 79},
      {"code unit order", map({{"9", num(1)}, {"10", num(2)}, {"b", num(3)}, {"B", num(4)}}),
       R"({"10":2,"9":1,"B":4,"b":3})", -1},
      {"nested", map({{"r", map({{"z", list({})}, {"y", map({})}})}}), R"({"r":{"y":{},"z":[]}})",
       -1},
      {"escapes", map({{"q\"", txt("a\\b\x01\t\n\r\x08\x0c\x7f")}}),
       R"({"q\"":"a\\b\u0001\t\n\r\b\f)"
       "\x7f"
       R"("})",
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t steps = 0;
    EXPECT_EQ(base::toUtf8(encoded(c.record, &steps)), c.json);
    if (c.steps >= 0) {
      EXPECT_EQ(steps, c.steps);
    }
  }
}

TEST(RecordJson, Surrogates) {
  const std::u16string lone = u"a\xD800z\xDC01";
  const std::u16string pair = u"\xD83D\xDE00";
  const std::u16string highThenHigh =
      u"\xD800\xD83D\xDE00";  // the second high pairs with what follows
  EXPECT_EQ(encoded(map({{"t", Value(lone)}})), u"{\"t\":\"a\\ud800z\\udc01\"}");
  EXPECT_EQ(encoded(map({{"t", Value(pair)}})), u"{\"t\":\"" + pair + u"\"}");
  EXPECT_EQ(encoded(map({{"t", Value(highThenHigh)}})), u"{\"t\":\"\\ud800" + pair + u"\"}");
  EXPECT_EQ(encoded(map({{"t", Value(std::u16string(u"\xDBFF"))}})), u"{\"t\":\"\\udbff\"}");
}

TEST(RecordJson, QuotingChargesEachUnitReadOnce) {
  // "\xD800x": the high surrogate reads ahead (2 steps), its escape is one
  // piece of 6 units, the held x is not charged again and emits 1.
  std::int64_t withHeld = 0, plain = 0;
  encoded(map({{"t", Value(std::u16string(u"\xD800x"))}}), &withHeld);
  encoded(map({{"t", Value(std::u16string(u"yx"))}}), &plain);
  EXPECT_EQ(withHeld - plain, 5);  // the escape emits 6 units instead of 1
}

TEST(RecordJson, ByteLimit) {
  // {"a":"…"} is 8 bytes around the text.
  for (std::size_t n : {65528u, 65529u}) {
    RunContext run;
    const Value record = map({{"a", Value(std::u16string(n, u'x'))}});
    auto f = failureOf([&] { encodeRecordJson(record, run.ctx); });
    if (n == 65528)
      EXPECT_EQ(f, Failure("", ""));
    else
      EXPECT_EQ(f, Failure("JSON_TEXT_BYTES", "Полный JSON Text превышает исходный лимит Text."));
  }
  // Multi-byte pieces count their UTF-8 length: 21842 × 3 + 8 = 65534, and a
  // four-byte pair passes the limit.
  RunContext run;
  const Value record = map({{"a", Value(std::u16string(21842, u'\x4E2D') + u"\xD83D\xDE00")}});
  EXPECT_EQ(failureOf([&] { encodeRecordJson(record, run.ctx); }).first, "JSON_TEXT_BYTES");
}

TEST(RecordJson, NumberForm) {
  struct Case {
    double value;
    const char* text;
    std::int64_t steps;
  };
  const Case cases[] = {
      {0.5, "5e-1", 1},
      {1.5, "1.5e0", 2},
      {-2.5, "-2.5e0", 2},
      {0.1, "1e-1", 1},
      {123.456, "1.23456e2", 6},
      {1e21, "1e21", 1},
      {9007199254740992.0, "9.007199254740992e15", 16},
      {100, "100", 0},
      {-0.0, "-0.0", 0},
      {0, "0", 0},
      {-9007199254740991.0, "-9007199254740991", 0},
      {5e-324, "5e-324", 1},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308", 17},
      {0.30000000000000004, "3.0000000000000004e-1", 17},
      {1.25, "1.25e0",
       3},  // at 2 digits the exact tie rounds away to 1.3, which does not read back
      // 2^49 + 0.25 lies exactly between two 16-digit decimals that both read
      // back; the tie goes away from zero, not to even.
      {562949953421312.25, "5.629499534213123e14", 16},
      {-562949953421312.25, "-5.629499534213123e14", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RunContext run;
    EXPECT_EQ(base::toUtf8(jsonNumberText(c.value, run.ctx)), c.text);
    EXPECT_EQ(run.steps(), c.steps);
  }
}

// 2^-24 is exactly a tie at 16 digits; its text must not depend on what an
// earlier number with a longer exponent left behind.
TEST(RecordJson, NumberFormOfATieKeepsNoTraceOfTheNumberBefore) {
  const double tie = 5.9604644775390625e-8;
  for (double before : {0.0, 4.854872276731145e-264, 1.7976931348623157e308, 1e-300}) {
    RunContext run;
    if (before != 0) jsonNumberText(before, run.ctx);
    EXPECT_EQ(base::toUtf8(jsonNumberText(tie, run.ctx)), "5.960464477539063e-8") << before;
  }
  base::MapBuilder record;
  record.set("v", base::list({Value(4.854872276731145e-264), Value(tie)}));
  EXPECT_EQ(base::toUtf8(encoded(Value(record.build()))),
            "{\"v\":[4.854872276731145e-264,5.960464477539063e-8]}");
}

TEST(RecordJson, NumberFormRoundTripsAndIsShortest) {
  std::uint64_t seed = 0x2545F4914F6CDD1Dull;
  for (int i = 0; i < 20000; ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    const double x = std::bit_cast<double>(seed);
    if (!std::isfinite(x) || isSafeInteger(x)) continue;
    RunContext run;
    const std::string text = base::toUtf8(jsonNumberText(x, run.ctx));
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)), seed) << text;
    // One step per precision tried; the shortest round-trip digits bound it
    // from below.
    char shortest[32];
    auto r = std::to_chars(shortest, shortest + sizeof shortest, std::fabs(x),
                           std::chars_format::scientific);
    std::string_view s(shortest, static_cast<std::size_t>(r.ptr - shortest));
    const std::size_t digits =
        s.substr(0, s.find('e')).size() - (s.find('.') == std::string_view::npos ? 0 : 1);
    ASSERT_GE(run.steps(), static_cast<std::int64_t>(digits)) << text;
    ASSERT_LE(run.steps(), 17) << text;
    ASSERT_EQ(text.find("e+"), std::string::npos) << text;
  }
}

TEST(RecordJson, RecordNamesSortAndCharge) {
  RunContext run;
  Value names = jsonRecordNames(map({{"abc", num(1)}, {"abd", num(1)}}), run.ctx);
  ASSERT_EQ(names.asList().size(), 2u);
  EXPECT_EQ(names.asList()[0].asText(), u"abc");
  // Two copy steps and one comparison of three positions.
  EXPECT_EQ(run.steps(), 2 + 1 + 3);
}

}  // namespace
}  // namespace kestu::runtime
