/*
 * Checks the numeric and logical operations of the runtime: arithmetic, Truth conversion,
 * comparison, 32-bit operations, and the parsing of text into Int and Float. Most tests walk a
 * table, label the operands through the small helpers, run one operation and compare the value,
 * the result type or the failure. Step counts are read from a context made fresh for each case, so
 * charges do not add up across rows. Where the sign of zero or the last bit matters, doubles are
 * compared by bit pattern, and strtod serves as the reference for Float parsing.
 */
#include "runtime/numbers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "ops_fixture.h"

namespace kestu::runtime {
namespace {

using namespace testing;
using base::Value;

// These helpers give plain required labels; cases that need Int?, Text? or a label at odds with
// its payload call ev directly.
Typed intV(double d) { return ev(Value(d), u"Int"); }
Typed floatV(double d) { return ev(Value(d), u"Float"); }
Typed textV(std::string_view s) { return ev(txt(s), u"Text"); }
Typed unknownV() { return ev(UNKNOWN, u"Unknown"); }

// What failureOf yields when the call succeeds, so a table can hold good and failing rows side by
// side.
const Failure OK{"", ""};

TEST(Numeric, IntAndFloatArithmetic) {
  struct Case {
    const char* op;
    Typed a, b;
    double value;
    const char* type;
  };
  // Two Ints give an Int, and one Float operand makes the result Float. That is why
  // 9007199254740991 + 1.0 is allowed here, while the same sum of Ints overflows in the next test.
  // Int 0 * -3 must give plain zero, whereas Float -1.0 * 0.0 keeps its negative zero.
  const Case cases[] = {
      {"+", intV(2), intV(3), 5, "Int"},
      {"-", intV(2), intV(3), -1, "Int"},
      {"*", intV(-4), intV(3), -12, "Int"},
      {"*", intV(0), intV(-3), 0, "Int"},
      {"+", intV(9007199254740991), floatV(1.0), 9007199254740992.0, "Float"},
      {"/", intV(7), floatV(2.0), 3.5, "Float"},
      {"*", ev(Value(2.0), u"Int?"), floatV(0.5), 1.0, "Float"},
      {"-", floatV(0.0), floatV(0.0), 0.0, "Float"},
      {"*", floatV(-1.0), floatV(0.0), -0.0, "Float"},
      {"%", intV(6), intV(7), 42, "Int"},       // any other operator multiplies
      {"%", floatV(6), floatV(3), 2, "Float"},  // ... or, on Floats, divides
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    Typed r = numeric(base::u16(c.op), c.a, c.b);
    EXPECT_EQ(r->type, base::u16(c.type));
    // Ordinary equality treats 0.0 and -0.0 as equal and would miss a wrong sign, hence the bit
    // patterns.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r->value.asNumber()),
              std::bit_cast<std::uint64_t>(c.value));
  }
  // An unknown operand decides the outcome before types are checked: unknown / Text gives unknown
  // where a known number with Text would fail.
  Typed u = numeric(u"+", intV(1), unknownV());
  EXPECT_TRUE(isUnknown(u->value));
  EXPECT_EQ(u->type, u"Unknown");
  EXPECT_TRUE(isUnknown(numeric(u"/", unknownV(), textV("x"))->value));  // unknown first
}

TEST(Numeric, Failures) {
  struct Case {
    const char* op;
    Typed a, b;
    Failure failure;
  };
  // 94906267 squared is 9007199515875289, just above the Int limit of 9007199254740991. Dividing
  // by Int 0 is a Float overflow when the other side is Float, because the quotient is not finite.
  // The Int[] row holds a plain number, so it is the label that gets it refused.
  const Case cases[] = {
      {"+", intV(9007199254740991), intV(1), {"INT_OVERFLOW", "Переполнение Int."}},
      {"-", intV(-9007199254740991), intV(1), {"INT_OVERFLOW", "Переполнение Int."}},
      {"*", intV(94906267), intV(94906267), {"INT_OVERFLOW", "Переполнение Int."}},
      {"/", intV(7), intV(2), {"INTEGER_DIVISION", "Для деления требуется Float."}},
      {"/", floatV(1.0), intV(0), {"FLOAT_OVERFLOW", "Результат Float должен быть конечным."}},
      {"/", floatV(0.0), floatV(0.0), {"FLOAT_OVERFLOW", "Результат Float должен быть конечным."}},
      {"*", floatV(1e308), floatV(10), {"FLOAT_OVERFLOW", "Результат Float должен быть конечным."}},
      {"+", textV("1"), intV(1), {"VALUE_TYPE", "Арифметика требует числовые значения."}},
      {"+",
       ev(Value(1.0), u"Int[]"),
       intV(1),
       {"VALUE_TYPE", "Арифметика требует числовые значения."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.second);
    EXPECT_EQ(failureOf([&] { numeric(base::u16(c.op), c.a, c.b); }), c.failure);
  }
  // The upper bound is inclusive: 9007199254740990 + 1 lands exactly on the largest Int and is
  // returned.
  EXPECT_EQ(intOperation(u"+", 9007199254740990, 1), 9007199254740991);
  EXPECT_EQ(intOperation(u"*", 94906265, -94906265),
            -9007199136250225.0);  // exact past 2^53 products
}

TEST(Truth, TruthValue) {
  EXPECT_TRUE(isUnknown(truthValue(UNKNOWN)));
  EXPECT_EQ(truthValue(txt("yes")).asText(), u"yes");
  EXPECT_EQ(truthValue(txt("no")).asText(), u"no");
  // truthValue is stricter than matchesFieldType: the text unknown, null, and a map whose kind is
  // kestu-unknown all pass as a Truth field there but are refused here.
  for (const Value& bad :
       {txt("unknown"), Value(true), Value(), num(1), map({{"kind", txt("kestu-unknown")}})})
    EXPECT_EQ(failureOf([&] { truthValue(bad); }),
              Failure("VALUE_TYPE", "Логическая операция требует Truth."));
}

TEST(Compare, Table) {
  struct Case {
    const char* op;
    Typed a, b;
    const char* expected;
  };
  // Text is ordered by character code, so Z (90) comes before a (97), and a prefix comes before
  // the longer text. Text and Truth compare by content, and Text against Int is simply unequal
  // rather than a failure. Both zeros count as equal.
  const Case cases[] = {
      {"==", intV(1), floatV(1.0), "yes"},
      {"!=", intV(1), floatV(1.0), "no"},
      {"==", floatV(0.0), floatV(-0.0), "yes"},
      {">=", floatV(-0.0), intV(0), "yes"},
      {"<", textV("Z"), textV("a"), "yes"},
      {"<", textV("ab"), textV("abc"), "yes"},
      {">", textV("abc"), textV("ab"), "yes"},
      {"<=", textV("b"), textV("a"), "no"},
      {"==", textV("yes"), ev(txt("yes"), u"Truth"), "yes"},
      {"!=", textV("x"), intV(1), "yes"},
      {">", intV(2), floatV(1.5), "yes"},
      {"<", intV(2), floatV(1.5), "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    Typed r = compare(base::u16(c.op), c.a, c.b);
    EXPECT_EQ(r->type, u"Truth");
    EXPECT_EQ(r->value.asText(), base::u16(c.expected));
  }
  // Here an unknown operand gives an unknown labelled Truth, where numeric labels it Unknown.
  Typed u = compare(u"==", intV(1), unknownV());
  EXPECT_TRUE(isUnknown(u->value));
  EXPECT_EQ(u->type, u"Truth");
  EXPECT_EQ(failureOf([&] { compare(u"<>", intV(1), intV(1)); }),
            Failure("OPERATOR", "Неизвестное сравнение."));
}

TEST(IntBits, Results) {
  struct Case {
    const char* op;
    double receiver;
    double argument;
    double expected;
  };
  // Values are unsigned 32-bit, so not 0 is 4294967295 and not -1. Shifting 4294967295 left by 31
  // keeps only its lowest bit, moved to 2147483648, and the right shift fills with zeros, bringing
  // 2147483648 down to 1.
  const Case cases[] = {
      {"not", 0, 0, 4294967295},
      {"shl", 4294967295, 31, 2147483648},
      {"shr", 2147483648, 31, 1},
      {"and", 12, 10, 8},
      {"or", 12, 10, 14},
      {"xor", 12, 10, 6},
      {"shl", 1, 0, 1},
      {"not", 4294967295, 0, 0},
      {"xor", 0, 4294967295, 4294967295},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    RunContext run;
    // not takes no argument, so null is passed; for the other operations null is a type failure.
    Typed arg = std::string_view(c.op) == "not" ? nullptr : intV(c.argument);
    Typed r = intBits(base::u16(c.op), intV(c.receiver), arg, run.ctx);
    EXPECT_EQ(r->type, u"Int");
    EXPECT_EQ(r->value.asNumber(), c.expected);
    // The charge is a flat 32 steps whatever the operation or the shift distance.
    EXPECT_EQ(run.steps(), 32);
  }
}

TEST(IntBits, Failures) {
  struct Case {
    const char* op;
    Typed receiver, argument;
    Failure failure;
  };
  const Failure type{"VALUE_TYPE", "Битовая операция требует исходный обязательный Int."};
  const Failure range{"INT_BITS_VALUE", "Битовое значение вне диапазона unsigned32."};
  const Failure shift{"INT_BITS_SHIFT", "Число сдвига вне диапазона 0..31."};
  // The rows also fix the order of checks: rot without an argument fails on type before its name
  // is looked at, and rot with 99 reports the unknown name, as the 0..31 limit applies to shifts
  // only. Unlike numeric, these operations refuse Int?.
  const Case cases[] = {
      {"shl", intV(1), intV(32), shift},
      {"shr", intV(1), intV(-1), shift},
      {"and", intV(-1), intV(1), range},
      {"not", intV(4294967296), nullptr, range},
      {"or", intV(1), intV(4294967296), range},
      {"not", ev(Value(1.0), u"Int?"), nullptr, type},
      {"and", intV(1), ev(Value(1.0), u"Float"), type},
      {"and", intV(1), nullptr, type},
      {"rot", intV(1), nullptr, type},  // every operation but "not" needs an argument
      {"rot", intV(1), intV(99), {"EXPRESSION_KIND", "Неизвестная битовая операция."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.second);
    RunContext run;
    EXPECT_EQ(failureOf([&] { intBits(base::u16(c.op), c.receiver, c.argument, run.ctx); }),
              c.failure);
  }
  // One step short of the flat charge of 32, so even the cheapest call must fail.
  RunContext tight(31);
  EXPECT_EQ(failureOf([&] { intBits(u"not", intV(1), nullptr, tight.ctx); }).first, "STEP_BUDGET");
}

TEST(ParseTextInt, Table) {
  struct Case {
    const char* text;
    double value;  // NaN when it fails
    Failure failure;
    std::int64_t steps;
  };
  const double X = std::nan("");
  const Failure syntax{"INT_PARSE_SYNTAX", "Ожидается полная каноническая десятичная запись Int."};
  // A step is charged for each character examined, including the one that ends the scan: 007 stops
  // at its second zero after 2 steps. The long run of nines is far out of range, yet it is read
  // through to the x and reported as syntax, so range is judged only once the whole text is well
  // formed. -0 gives plain zero.
  const Case cases[] = {
      {"0", 0, OK, 1},
      {"-0", 0, OK, 2},
      {"42", 42, OK, 2},
      {"-17", -17, OK, 3},
      {"9007199254740991", 9007199254740991, OK, 16},
      {"-9007199254740991", -9007199254740991, OK, 17},
      {"9007199254740992",
       X,
       {"INT_PARSE_RANGE", "Десятичная запись выходит за точный диапазон Int."},
       16},
      {"", X, syntax, 0},
      {"007", X, syntax, 2},
      {"+5", X, syntax, 1},
      {" 5", X, syntax, 1},
      {"5 ", X, syntax, 2},
      {"5-", X, syntax, 2},
      {"1.0", X, syntax, 2},
      {"-", X, {"INT_PARSE_SYNTAX", "Ожидается хотя бы одна цифра Int."}, 1},
      {"999999999999999999999999999999x", X, syntax, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RunContext run;
    Value result;
    EXPECT_EQ(failureOf([&] { result = parseTextInt(base::u16(c.text), run.ctx); }), c.failure);
    // The NaN in failing rows is only a filler and is not compared; the step count, however, is
    // checked for failures too.
    if (c.failure.first.empty()) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(result.asNumber()),
                std::bit_cast<std::uint64_t>(c.value));
    }
    EXPECT_EQ(run.steps(), c.steps);
  }
}

// For literals expected to parse. Its own context makes the reported steps the cost of this single
// parse.
double parsed(std::string_view text, std::int64_t* steps = nullptr) {
  RunContext run;
  Typed r = textParseFloat(textV(text), run.ctx);
  EXPECT_EQ(r->type, u"Float");
  if (steps) *steps = run.steps();
  return r->value.asNumber();
}

std::uint64_t bitsOf(double d) { return std::bit_cast<std::uint64_t>(d); }

TEST(TextParseFloat, ValuesAndStepCharges) {
  struct Case {
    const char* text;
    double value;
    std::int64_t steps;  // -1: not asserted
  };
  // The three zero results with a count cost 19 steps plus the text length: 20, 21 and 25. A
  // result too small for Float becomes a zero of the same sign, not a failure. Half the smallest
  // subnormal lies between 2.4703282292062327e-324 and 2.4703282292062328e-324, so the first
  // rounds to zero and the second up. 9007199254740995 lies midway between ...994 and ...996 and
  // goes to the one with the even significand.
  const Case cases[] = {
      {"0", 0.0, 20},
      {"-0", -0.0, 21},
      {"1e-400", 0.0, 25},
      {"-1e-400", -0.0, -1},
      {"1.5", 1.5, 165},
      {"0.1", 0.1, 159},
      {"4.9e-324", std::numeric_limits<double>::denorm_min(), 5252},
      {"2.4703282292062327e-324", 0.0, -1},
      {"2.4703282292062328e-324", std::numeric_limits<double>::denorm_min(), -1},
      {"1.7976931348623157e308", std::numeric_limits<double>::max(), -1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308, -1},  // largest subnormal region edge
      {"2.2250738585072014e-308", std::numeric_limits<double>::min(), -1},
      {"9007199254740993", 9007199254740992.0, -1},  // tie to even
      {"9007199254740995", 9007199254740996.0, -1},
      {"123.456E+2", 12345.6, -1},
      {"0.000e5", 0.0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::int64_t steps = 0;
    EXPECT_EQ(bitsOf(parsed(c.text, &steps)), bitsOf(c.value));
    if (c.steps >= 0) {
      EXPECT_EQ(steps, c.steps);
    }
  }
}

TEST(TextParseFloat, AgreesWithCorrectlyRoundedStrtod) {
  // Picked for hard rounding: more digits than a double holds, subnormals, values beside the
  // normal boundary, and an exact tie just above 1. Bits are compared so that an error in the last
  // place shows.
  const char* texts[] = {"3.141592653589793238462643383279",
                         "1e23",
                         "8.98846567431158e307",
                         "4.35679e-310",
                         "6.02214076e23",
                         "-2.5e-5",
                         "1234567890123456789012345678901234567890",
                         "0.30000000000000004",
                         "5e-324",
                         "1.00000000000000011102230246251565404236316680908203125",
                         "7.2057594037927933e16",
                         "2.225073858507201136057409796709131975934819546351645648e-308",
                         "0.0000001",
                         "100"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(bitsOf(parsed(t)), bitsOf(std::strtod(t, nullptr)));
  }
}

TEST(TextParseFloat, RandomLiteralsAgreeWithStrtod) {
  // Deterministic literals of every shape the grammar allows: long
  // mantissas, leading and trailing zeros, extreme exponents, near the
  // subnormal and overflow edges.
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  // A xorshift generator: the state must not be zero, or it would stay zero, and it is captured by
  // reference so that each draw moves it on. The fixed seed gives the same literals in every run.
  auto next = [&seed](std::uint64_t n) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed % n;
  };
  int checked = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string t = next(4) == 0 ? "-" : "";
    // About one literal in three may have up to 900 integer digits, the others up to 20.
    const std::size_t intDigits = 1 + next(next(3) == 0 ? 900 : 20);
    // The first digit is 1 to 9 because the grammar refuses a leading zero, as 01 in the Failures
    // test shows.
    t += static_cast<char>('1' + next(9));
    for (std::size_t d = 1; d < intDigits; ++d) t += static_cast<char>('0' + next(10));
    if (next(2)) {
      t += '.';
      const std::size_t frac = 1 + next(next(3) == 0 ? 400 : 20);
      for (std::size_t d = 0; d < frac; ++d)
        t += static_cast<char>('0' + (next(3) == 0 ? 0 : next(10)));
    }
    // Subtracting the digit count keeps the magnitude independent of the mantissa length. With 20
    // digits and a draw of 380 the exponent is -20, giving a value from 0.1 up to 1. The draws
    // reach from about 1e-381 to 1e379, past both ends of the Float range.
    const long exponent = static_cast<long>(next(760)) - 380 - static_cast<long>(intDigits);
    t += "e" + std::to_string(exponent);
    errno = 0;
    const double expected = std::strtod(t.c_str(), nullptr);
    RunContext run;
    Typed r;
    Failure f = failureOf([&] { r = textParseFloat(textV(t), run.ctx); });
    // Only overflow is a failure. A literal that strtod rounds to zero or a subnormal goes on to
    // the bit comparison below.
    if (!std::isfinite(expected)) {
      EXPECT_EQ(f.first, "FLOAT_PARSE_RANGE") << t;
      continue;
    }
    ASSERT_EQ(f.first, "") << t;
    ASSERT_EQ(bitsOf(r->value.asNumber()), bitsOf(expected)) << t;
    ++checked;
  }
  // Guards against a run that proves little: roughly 70 of the 760 exponent draws overflow and
  // skip the comparison, so well over 1000 of the 1500 literals should reach it.
  EXPECT_GT(checked, 1000);
}

TEST(TextParseFloat, StickyDigitDecidesALongHalfway) {
  // 1 + 2^-53 exactly lies halfway between 1 and the next double.
  std::string halfway = "1.00000000000000011102230246251565404236316680908203125";
  // Padding with zeros to 1000 characters leaves the value an exact tie, even though the text is
  // longer than the digits kept.
  std::string longer = halfway + std::string(1000 - halfway.size(), '0');
  EXPECT_EQ(parsed(longer), 1.0);  // tie to even
  longer.back() = '1';             // beyond the 800 retained digits
  // The final 1 lifts the value just above the tie, so it must round up. A parser that simply
  // dropped the digits it does not keep would still see a tie and return 1.0.
  EXPECT_EQ(parsed(longer), std::nextafter(1.0, 2.0));
  EXPECT_EQ(bitsOf(parsed(longer)), bitsOf(std::strtod(longer.c_str(), nullptr)));
}

TEST(TextParseFloat, Failures) {
  const Failure syntax{"FLOAT_PARSE_SYNTAX", "Ожидается полная десятичная запись Float."};
  const Failure range{"FLOAT_PARSE_RANGE", "Десятичная запись вне конечного диапазона Float."};
  // Several of these, such as 0x10, inf, +1 and a leading space, are accepted by strtod, so it
  // cannot serve as the reference here. 1.7976931348623159e308 lies too far above the largest
  // double to round back to it, and an enormous exponent is still a range failure, not a syntax
  // one.
  const std::pair<const char*, Failure> cases[] = {
      {"1.", syntax},
      {".5", syntax},
      {"1e", syntax},
      {"1e+", syntax},
      {"01", syntax},
      {"+1", syntax},
      {"", syntax},
      {"-", syntax},
      {"1.5.2", syntax},
      {"1e5e", syntax},
      {"1e+-5", syntax},
      {" 1", syntax},
      {"00e0", syntax},
      {"0x10", syntax},
      {"inf", syntax},
      {"1e309", range},
      {"1.7976931348623159e308", range},
      {"1e99999999", range},
  };
  for (const auto& c : cases) {
    const char* text = c.first;
    const Failure& failure = c.second;
    SCOPED_TRACE(text);
    RunContext run;
    EXPECT_EQ(failureOf([&] { textParseFloat(textV(text), run.ctx); }), failure);
  }
  RunContext run;
  // A null operand, an optional label and an unknown payload under a Text label all give the same
  // type failure, so both label and payload are checked.
  const Failure type{"VALUE_TYPE", "parseFloat требует исходный обязательный Text."};
  EXPECT_EQ(failureOf([&] { textParseFloat(nullptr, run.ctx); }), type);
  EXPECT_EQ(failureOf([&] { textParseFloat(ev(txt("1"), u"Text?"), run.ctx); }), type);
  EXPECT_EQ(failureOf([&] { textParseFloat(ev(UNKNOWN, u"Text"), run.ctx); }), type);
}

TEST(TextParseFloat, StepBudgetStopsTheWork) {
  // The table above puts the cost of 1.5 at 165 steps, so 164 must fail and 165 must just suffice:
  // a budget may be used up completely.
  RunContext run(164);
  EXPECT_EQ(failureOf([&] { textParseFloat(textV("1.5"), run.ctx); }).first, "STEP_BUDGET");
  RunContext exact(165);
  EXPECT_EQ(textParseFloat(textV("1.5"), exact.ctx)->value.asNumber(), 1.5);
}

}  // namespace
}  // namespace kestu::runtime
