/*
 * Evaluates arithmetic, comparisons and 32-bit operations on typed values, and turns decimal text
 * into Int or Float. Int results are computed exactly and refused outside the safe integer range,
 * while Float results must be finite. Unknown operands are settled before any type check in
 * arithmetic and comparison. The bit operations and both parsers charge steps on the evaluation
 * context as they go. The float parser builds an exact fraction from big integers, finds its
 * binary exponent and rounds once, so no intermediate rounding can shift the result.
 */
#include "runtime/numbers.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "compiler/types.h"

namespace kestu::runtime {

namespace {

// The texts of this component.
constexpr std::string_view VALUE_TYPE = "VALUE_TYPE";
constexpr std::string_view MSG_ARITHMETIC = "Арифметика требует числовые значения.";
constexpr std::string_view INTEGER_DIVISION = "INTEGER_DIVISION";
constexpr std::string_view MSG_INTEGER_DIVISION = "Для деления требуется Float.";
constexpr std::string_view FLOAT_OVERFLOW = "FLOAT_OVERFLOW";
constexpr std::string_view MSG_FLOAT_OVERFLOW = "Результат Float должен быть конечным.";
constexpr std::string_view INT_OVERFLOW = "INT_OVERFLOW";
constexpr std::string_view MSG_INT_OVERFLOW = "Переполнение Int.";
constexpr std::string_view MSG_TRUTH = "Логическая операция требует Truth.";
constexpr std::string_view OPERATOR = "OPERATOR";
constexpr std::string_view MSG_COMPARE = "Неизвестное сравнение.";
constexpr std::string_view MSG_BITS_TYPE = "Битовая операция требует исходный обязательный Int.";
constexpr std::string_view INT_BITS_VALUE = "INT_BITS_VALUE";
constexpr std::string_view MSG_BITS_VALUE = "Битовое значение вне диапазона unsigned32.";
constexpr std::string_view INT_BITS_SHIFT = "INT_BITS_SHIFT";
constexpr std::string_view MSG_BITS_SHIFT = "Число сдвига вне диапазона 0..31.";
constexpr std::string_view EXPRESSION_KIND = "EXPRESSION_KIND";
constexpr std::string_view MSG_BITS_KIND = "Неизвестная битовая операция.";
constexpr std::string_view INT_PARSE_SYNTAX = "INT_PARSE_SYNTAX";
constexpr std::string_view MSG_INT_SYNTAX = "Ожидается полная каноническая десятичная запись Int.";
constexpr std::string_view MSG_INT_DIGIT = "Ожидается хотя бы одна цифра Int.";
constexpr std::string_view INT_PARSE_RANGE = "INT_PARSE_RANGE";
constexpr std::string_view MSG_INT_RANGE = "Десятичная запись выходит за точный диапазон Int.";
constexpr std::string_view MSG_FLOAT_TYPE = "parseFloat требует исходный обязательный Text.";
constexpr std::string_view FLOAT_PARSE_SYNTAX = "FLOAT_PARSE_SYNTAX";
constexpr std::string_view MSG_FLOAT_SYNTAX = "Ожидается полная десятичная запись Float.";
constexpr std::string_view FLOAT_PARSE_RANGE = "FLOAT_PARSE_RANGE";
constexpr std::string_view MSG_FLOAT_RANGE = "Десятичная запись вне конечного диапазона Float.";

bool isNumberType(std::u16string_view type) {
  std::u16string_view b = baseType(type);
  return b == u"Int" || b == u"Float";
}

bool isIntType(std::u16string_view type) { return baseType(type) == u"Int"; }

// A failure here is a programming mistake in the caller, hence the standard exception and not a
// program error code.
std::int64_t exactInteger(double x) {
  if (!isSafeInteger(x)) throw std::invalid_argument("intOperation: operand is not a safe integer");
  return static_cast<std::int64_t>(x);
}

// ---------------------------------------------------------------------------
// Unsigned big integers for the float parser: little-endian 32-bit limbs,
// no leading zero limbs (zero is the empty vector).

class BigUint {
 public:
  BigUint() = default;
  // Splits from the low end: 2^32 + 5 becomes the limbs [5, 1], and 0 leaves the vector empty.
  explicit BigUint(std::uint64_t v) {
    while (v) {
      limbs_.push_back(static_cast<std::uint32_t>(v));
      v >>= 32;
    }
  }

  bool isZero() const { return limbs_.empty(); }

  // Replaces this with this * m + add. One limb product plus a carry fits 64 bits, so no step
  // overflows. m must not be 0, or zero limbs would remain at the top; zero itself with add 0
  // stays empty.
  void mulAdd(std::uint32_t m, std::uint32_t add) {
    std::uint64_t carry = add;
    for (auto& limb : limbs_) {
      std::uint64_t t = static_cast<std::uint64_t>(limb) * m + carry;
      limb = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    if (carry) limbs_.push_back(static_cast<std::uint32_t>(carry));
  }

  BigUint operator*(const BigUint& o) const {
    if (isZero() || o.isZero()) return {};
    BigUint r;
    r.limbs_.assign(limbs_.size() + o.limbs_.size(), 0);
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      std::uint64_t carry = 0;
      for (std::size_t j = 0; j < o.limbs_.size(); ++j) {
        // The largest limb product plus two full limbs is exactly 2^64 - 1, so the sum still fits.
        std::uint64_t t =
            static_cast<std::uint64_t>(limbs_[i]) * o.limbs_[j] + r.limbs_[i + j] + carry;
        r.limbs_[i + j] = static_cast<std::uint32_t>(t);
        carry = t >> 32;
      }
      // Plain assignment is enough: earlier rows end one limb lower, so this position is still
      // zero.
      r.limbs_[i + o.limbs_.size()] = static_cast<std::uint32_t>(carry);
    }
    // A product can need one limb less than the space reserved for it.
    r.trim();
    return r;
  }

  BigUint shl(std::size_t bits) const {
    if (isZero()) return {};
    BigUint r;
    // Whole limbs become zero limbs at the low end and the rest is shifted bitwise: 35 bits is one
    // limb and 3 bits.
    const std::size_t whole = bits / 32, part = bits % 32;
    r.limbs_.assign(whole, 0);
    std::uint32_t carry = 0;
    for (std::uint32_t limb : limbs_) {
      // A remainder of 0 needs its own branch, because shifting a 32-bit limb by 32 is undefined.
      r.limbs_.push_back(part ? (limb << part) | carry : limb);
      carry = part ? limb >> (32 - part) : 0;
    }
    if (carry) r.limbs_.push_back(carry);
    return r;
  }

  static int compare(const BigUint& a, const BigUint& b) {
    // With no leading zero limbs, the longer number is the larger one; equal lengths are decided
    // from the top limb down.
    if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() < b.limbs_.size() ? -1 : 1;
    for (std::size_t i = a.limbs_.size(); i-- > 0;)
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
    return 0;
  }

  // this -= o, with o <= this.
  void subtract(const BigUint& o) {
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      std::int64_t t =
          static_cast<std::int64_t>(limbs_[i]) - borrow - (i < o.limbs_.size() ? o.limbs_[i] : 0);
      // A negative difference takes 2^32 from the next limb: [0, 1] minus [1] gives 4294967295
      // with a borrow, and the upper limb then falls to 0 and is trimmed.
      borrow = t < 0;
      limbs_[i] = static_cast<std::uint32_t>(t + (borrow << 32));
    }
    trim();
  }

  std::size_t bitLength() const {
    if (isZero()) return 0;
    return (limbs_.size() - 1) * 32 +
           (32 - static_cast<std::size_t>(std::countl_zero(limbs_.back())));
  }

  // Quotient (which must fit 64 bits) and remainder of this / d.
  std::uint64_t divide(const BigUint& d, BigUint& remainder) const {
    // Binary long division, from the highest possible quotient bit down; d must not be zero. For
    // 13 / 3 the first trial subtracts 12 and sets bit 2, the next two fail, and the result is 4
    // with remainder 1.
    remainder = *this;
    std::uint64_t q = 0;
    const std::size_t n = bitLength(), m = d.bitLength();
    if (n < m) return 0;
    for (std::size_t bit = n - m + 1; bit-- > 0;) {
      BigUint shifted = d.shl(bit);
      if (compare(remainder, shifted) >= 0) {
        remainder.subtract(shifted);
        if (bit >= 64) throw std::logic_error("textParseFloat: quotient out of range");
        q |= std::uint64_t{1} << bit;
      }
    }
    return q;
  }

 private:
  void trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }
  std::vector<std::uint32_t> limbs_;
};

// Converts a width in bits to 64-bit words, rounded up, as the unit of step charges: 64 gives 1
// and 65 gives 2. It has no part in the numeric result.
std::int64_t words(std::int64_t w) {
  if (w < 1 || w > 8192) throw std::logic_error("textParseFloat: operand width out of range");
  return std::max<std::int64_t>(1, (w + 63) / 64);
}

// Rounds towards minus infinity, where plain division would round towards zero: -3 gives -2.
std::int64_t floorHalf(std::int64_t x) { return x >= 0 ? x / 2 : -((-x + 1) / 2); }

[[noreturn]] void floatRange(EvaluationContext& ctx) {
  // The check runs first, so a failure it raises takes precedence over the range error.
  ctx.check();
  fail(FLOAT_PARSE_RANGE, MSG_FLOAT_RANGE);
}

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

}  // namespace

// Built on the first call and shared afterwards, so callers get a reference that stays valid
// between calls.
const Value& yesValue() {
  static const Value v = base::text("yes");
  return v;
}

const Value& noValue() {
  static const Value v = base::text("no");
  return v;
}

// The 128-bit intermediate is needed for products, since two safe integers can multiply to far
// more than 64 bits. Any operator other than "+" and "-" multiplies, so the caller must have dealt
// with "/" beforehand.
double intOperation(std::u16string_view op, double a, double b) {
  const std::int64_t x = exactInteger(a), y = exactInteger(b);
  __int128 r;
  if (op == u"+")
    r = static_cast<__int128>(x) + y;
  else if (op == u"-")
    r = static_cast<__int128>(x) - y;
  else
    r = static_cast<__int128>(x) * y;
  if (r > MAX_SAFE_INT64 || r < -MAX_SAFE_INT64) fail(INT_OVERFLOW, MSG_INT_OVERFLOW);
  return static_cast<double>(static_cast<std::int64_t>(r));  // never negative zero
}

Typed numeric(std::u16string_view op, const Typed& a, const Typed& b) {
  // Tested before the types, so an unknown value combined with a text gives Unknown and not a type
  // error.
  if (isUnknown(a->value) || isUnknown(b->value)) return ev(UNKNOWN, u"Unknown");
  if (!isNumberType(a->type) || !isNumberType(b->type) || !a->value.isNumber() ||
      !b->value.isNumber())
    fail(VALUE_TYPE, MSG_ARITHMETIC);
  const double x = a->value.asNumber(), y = b->value.asNumber();
  // Only two Ints stay in Int; Int 1 plus Float 0.5 takes the path below and gives Float 1.5.
  if (isIntType(a->type) && isIntType(b->type)) {
    if (op == u"/") fail(INTEGER_DIVISION, MSG_INTEGER_DIVISION);
    return ev(Value(intOperation(op, x, y)), u"Int");
  }
  double r;
  if (op == u"+")
    r = x + y;
  else if (op == u"-")
    r = x - y;
  else if (op == u"*")
    r = x * y;
  else
    r = x / y;
  // Also catches division by zero, which yields an infinity or a NaN and not a trap.
  if (!std::isfinite(r)) fail(FLOAT_OVERFLOW, MSG_FLOAT_OVERFLOW);
  return ev(Value(r), u"Float");
}

// Hands back a reference to its own argument, so the result must not be kept longer than v.
const Value& truthValue(const Value& v) {
  if (isUnknown(v)) return v;
  if (v.isText() && (v.asText() == u"yes" || v.asText() == u"no")) return v;
  fail(VALUE_TYPE, MSG_TRUTH);
}

Typed compare(std::u16string_view op, const Typed& a, const Typed& b) {
  const Value& x = a->value;
  const Value& y = b->value;
  if (isUnknown(x) || isUnknown(y)) return ev(UNKNOWN, u"Truth");
  const bool numbers = x.isNumber() && y.isNumber();
  const bool texts = x.isText() && y.isText();
  // <0, 0, >0; `ordered` is false for values of different kinds, which the
  // typing rules keep from ever meeting here.
  int order = 0;
  bool ordered = numbers || texts;
  if (numbers) {
    order = x.asNumber() < y.asNumber() ? -1 : x.asNumber() > y.asNumber() ? 1 : 0;
  } else if (texts) {
    // Texts are ordered by UTF-16 code unit, without locale or case rules, so "Z" (90) comes
    // before "a" (97).
    int c = x.asText().compare(y.asText());
    order = c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  bool result;
  if (op == u"==")
    result = ordered && order == 0;
  else if (op == u"!=")
    result = !(ordered && order == 0);
  else if (op == u">")
    result = ordered && order > 0;
  else if (op == u">=")
    result = ordered && order >= 0;
  else if (op == u"<")
    result = ordered && order < 0;
  else if (op == u"<=")
    result = ordered && order <= 0;
  else
    fail(OPERATOR, MSG_COMPARE);
  return ev(result ? yesValue() : noValue(), u"Truth");
}

Typed intBits(std::u16string_view op, const Typed& receiver, const Typed& argument,
              EvaluationContext& ctx) {
  constexpr auto& L = compiler::INT_BITS_LIMITS;
  ctx.check();
  auto requiredInt = [](const Typed& t) {
    return t && t->type == u"Int" && t->value.isNumber() && isSafeInteger(t->value.asNumber());
  };
  // "not" has one operand: its argument is neither checked nor read and may be null.
  const bool isNot = op == u"not";
  if (!requiredInt(receiver) || (!isNot && !requiredInt(argument))) fail(VALUE_TYPE, MSG_BITS_TYPE);
  const double r = receiver->value.asNumber();
  if (r < L.valueMin || r > L.valueMax) fail(INT_BITS_VALUE, MSG_BITS_VALUE);
  double arg = 0;
  if (!isNot) {
    arg = argument->value.asNumber();
    // The amount is limited before use because shifting a 32-bit value by 32 or more is undefined.
    if (op == u"shl" || op == u"shr") {
      if (arg < L.shiftMin || arg > L.shiftMax) fail(INT_BITS_SHIFT, MSG_BITS_SHIFT);
    } else if (op == u"and" || op == u"or" || op == u"xor") {
      if (arg < 0 || arg > 4294967295.0) fail(INT_BITS_VALUE, MSG_BITS_VALUE);
    }
  }
  ctx.step(L.logicalSteps);
  // The work is done unsigned so that results come out non-negative: "not" of 0 is 4294967295, and
  // 1 shifted left by 31 is 2147483648.
  const auto x = static_cast<std::uint32_t>(r);
  const auto y = static_cast<std::uint32_t>(arg);
  std::uint32_t result;
  if (op == u"and")
    result = x & y;
  else if (op == u"or")
    result = x | y;
  else if (op == u"xor")
    result = x ^ y;
  else if (isNot)
    result = ~x;
  else if (op == u"shl")
    result = x << y;
  else if (op == u"shr")
    result = x >> y;
  else
    fail(EXPRESSION_KIND, MSG_BITS_KIND);
  ctx.check();
  return ev(Value(static_cast<double>(result)), u"Int");
}

Value parseTextInt(const std::u16string& text, EvaluationContext& ctx) {
  constexpr auto MAX_MAGNITUDE = static_cast<std::int64_t>(TEXT_PARSE_INT_LIMITS.maxMagnitude);
  ctx.check();
  if (text.empty()) fail(INT_PARSE_SYNTAX, MSG_INT_SYNTAX);
  bool negative = false, overflow = false, leadingZero = false;
  std::size_t digits = 0;
  std::int64_t magnitude = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    ctx.step();
    const char16_t c = text[i];
    if (i == 0 && c == u'-') {
      negative = true;
      continue;
    }
    // A leading zero must be the only digit: "0" passes and "01" fails at its second character.
    if (!isDigit(c) || leadingZero) fail(INT_PARSE_SYNTAX, MSG_INT_SYNTAX);
    const int d = c - u'0';
    if (digits == 0 && d == 0) leadingZero = true;
    ++digits;
    // After an overflow the scan goes on without accumulating, so a long number with a stray
    // letter at its end is still reported as a syntax error.
    if (!overflow) {
      // Tests before multiplying. With the maximum 9007199254740991 the prefix 900719925474099 may
      // be followed by 0 or 1, and a 2 overflows.
      if (magnitude > MAX_MAGNITUDE / 10 ||
          (magnitude == MAX_MAGNITUDE / 10 && d > MAX_MAGNITUDE % 10))
        overflow = true;
      else
        magnitude = magnitude * 10 + d;
    }
  }
  if (digits == 0) fail(INT_PARSE_SYNTAX, MSG_INT_DIGIT);
  ctx.check();
  if (overflow) fail(INT_PARSE_RANGE, MSG_INT_RANGE);
  // "-0" ends here as well and gives positive zero.
  if (magnitude == 0) return Value(0.0);
  return normalize(Value(static_cast<double>(negative ? -magnitude : magnitude)), u"Int");
}

// Scans the text, forms the exact fraction a/b, finds the binary exponent, divides, and rounds to
// a double. For "12.5" the fraction is 125/10, the exponent 3 and the shift 49; the division
// leaves no remainder.
Typed textParseFloat(const Typed& receiver, EvaluationContext& ctx) {
  ctx.check();
  if (!receiver || receiver->type != u"Text" || !receiver->value.isText())
    fail(VALUE_TYPE, MSG_FLOAT_TYPE);
  const std::u16string& s = receiver->value.asText();

  // Scanning.
  int state = 0;
  bool negative = false, exponentNegative = false, sticky = false;
  std::int64_t explicitExponent = 0, fractionDigits = 0, significant = 0;
  std::size_t first = 0, last = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    ctx.step();
    const char16_t c = s[i];
    if (i == 0 && c == u'-') {
      negative = true;
      continue;
    }
    const bool digit = isDigit(c);
    bool mantissa = false;
    const int before = state;
    // States: 0 nothing read but a sign, 1 a lone zero, 2 integer digits, 3 just after the point,
    // 4 fraction digits, 5 just after E, 6 after the exponent's sign, 7 exponent digits.
    switch (state) {
      case 0:
        if (!digit) fail(FLOAT_PARSE_SYNTAX, MSG_FLOAT_SYNTAX);
        state = c == u'0' ? 1 : 2;
        mantissa = true;
        break;
      case 1:
      case 2:
        if (digit && state == 2)
          mantissa = true;
        else if (c == u'.')
          state = 3;
        else if (c == u'E' || c == u'e')
          state = 5;
        else
          fail(FLOAT_PARSE_SYNTAX, MSG_FLOAT_SYNTAX);
        break;
      case 3:
      case 4:
        if (digit) {
          state = 4;
          mantissa = true;
        } else if ((c == u'E' || c == u'e') && state == 4) {
          state = 5;
        } else {
          fail(FLOAT_PARSE_SYNTAX, MSG_FLOAT_SYNTAX);
        }
        break;
      default:
        if (state == 5 && (c == u'+' || c == u'-')) {
          state = 6;
          exponentNegative = c == u'-';
        } else if (digit) {
          // Saturates so that a long exponent cannot overflow the counter; "1e999999999" is still
          // far out of range at 100000.
          explicitExponent = std::min<std::int64_t>(100000, explicitExponent * 10 + (c - u'0'));
          state = 7;
        } else {
          fail(FLOAT_PARSE_SYNTAX, MSG_FLOAT_SYNTAX);
        }
        break;
    }
    if (mantissa) {
      // Uses the state from before this character, as the switch has already moved on. Zeros ahead
      // of the first significant digit count here too: "0.001" has 3 fraction digits and 1
      // significant digit.
      if (before == 3 || before == 4) ++fractionDigits;
      if (significant > 0 || c != u'0') {
        ++significant;
        if (significant == 1) first = i;
        // Digits past the 800th are not stored. A point halfway between two doubles has fewer
        // digits than that, so it matters only whether the tail is non-zero.
        if (significant <= 800)
          last = i;
        else if (c != u'0')
          sticky = true;
      }
    }
  }
  // Only states that end in a digit are complete, which rejects an empty text, "-", "1." and "1e".
  if (state != 1 && state != 2 && state != 4 && state != 7)
    fail(FLOAT_PARSE_SYNTAX, MSG_FLOAT_SYNTAX);
  ctx.check();
  ctx.step();

  std::uint64_t bits = 0;
  // The decimal exponent of the leading digit: "12.5" has 3 significant digits and 1 fraction
  // digit, so 2 + 0 - 1 = 1.
  const std::int64_t order = (significant - 1) +
                             (exponentNegative ? -explicitExponent : explicitExponent) -
                             fractionDigits;
  // Zero and values below 10^-324, less than half the smallest subnormal, keep the zero bits
  // without any big-integer work.
  if (significant != 0 && order >= -324) {
    if (order > 308) floatRange(ctx);

    BigUint coefficient;
    std::int64_t retained = 0;
    for (std::size_t i = first; i <= last; ++i) {
      ctx.step();
      if (s[i] == u'.') continue;
      ++retained;
      ctx.step(2 * (1 + words(4 * retained)));
      coefficient.mulAdd(10, static_cast<std::uint32_t>(s[i] - u'0'));
    }
    // An extra digit 1 stands for the dropped non-zero tail. It keeps the value strictly above the
    // stored digits, so it cannot pass for an exact tie.
    if (sticky) {
      ctx.step(2 * (1 + words(4 * (retained + 1))));
      coefficient.mulAdd(10, 1);
      ++retained;
    }

    // Makes the value equal to coefficient * 10^q: for 125 with order 1 and 3 digits, q is -1.
    const std::int64_t q = order - retained + 1;
    const std::int64_t absQ = q < 0 ? -q : q;
    BigUint power(1);
    for (std::int64_t j = 1; j <= absQ; ++j) {
      ctx.step(1 + words(4 * j));
      power.mulAdd(10, 0);
    }

    BigUint a = coefficient, b(1);
    // Upper bounds on bit widths at 4 bits per decimal digit, used for charges alone, so the cost
    // follows from the text and not from the limbs in memory.
    std::int64_t aBound = 4 * retained, bBound = 1;
    if (q > 0) {
      ctx.step(1 + words(4 * retained) * words(4 * q));
      a = coefficient * power;
      aBound = 4 * (order + 1);
    } else if (q < 0) {
      b = power;
      bBound = -4 * q;
    }

    // Keeps 2^lo <= a/b < 2^hi. Twelve halvings shrink the width of 4096 to 1, which leaves lo as
    // the binary exponent.
    std::int64_t lo = -2048, hi = 2048;
    for (int round = 0; round < 12; ++round) {
      const std::int64_t mid = floorHalf(lo + hi);
      const std::int64_t bound =
          mid >= 0 ? std::max(aBound, bBound + mid) : std::max(aBound - mid, bBound);
      ctx.step(2 * (1 + words(bound)));
      // A negative mid shifts a instead of b, so both sides stay whole numbers.
      const bool atLeast = mid >= 0
                               ? BigUint::compare(a, b.shl(static_cast<std::size_t>(mid))) >= 0
                               : BigUint::compare(a.shl(static_cast<std::size_t>(-mid)), b) >= 0;
      if (atLeast)
        lo = mid;
      else
        hi = mid;
    }
    std::int64_t exponent = lo;
    if (exponent >= 1024) floatRange(ctx);

    const bool normal = exponent >= -1022;
    // Scales a normal value to a 53-bit quotient, and a subnormal one to units of 2^-1074.
    const std::int64_t shift = normal ? 52 - exponent : 1074;
    BigUint numerator, denominator;
    std::int64_t numeratorBound, denominatorBound;
    if (shift >= 0) {
      ctx.step(1 + words(aBound + shift));
      numerator = a.shl(static_cast<std::size_t>(shift));
      numeratorBound = aBound + shift;
      denominator = b;
      denominatorBound = bBound;
    } else {
      ctx.step(1 + words(bBound - shift));
      denominator = b.shl(static_cast<std::size_t>(-shift));
      denominatorBound = bBound - shift;
      numerator = a;
      numeratorBound = aBound;
    }

    ctx.step(2 * (1 + words(numeratorBound) * words(denominatorBound)));
    BigUint remainder;
    std::uint64_t rounded = numerator.divide(denominator, remainder);
    ctx.step(7 * (1 + words(std::max<std::int64_t>(denominatorBound + 1, 54))));

    // Rounds half to even by comparing twice the remainder with the divisor: 9007199254740993 is a
    // tie with an even quotient and becomes 9007199254740992.
    const int half = BigUint::compare(remainder.shl(1), denominator);
    if (half > 0 || (half == 0 && (rounded & 1))) ++rounded;
    // Rounding up can carry into a 54th bit; the significand is then halved and the exponent
    // raised.
    if (normal && rounded == (std::uint64_t{1} << 53)) {
      rounded = std::uint64_t{1} << 52;
      ++exponent;
    }
    // Repeated because that carry can reach the limit: 1.7976931348623159e308 passes the first
    // test and fails here.
    if (exponent >= 1024) floatRange(ctx);

    ctx.step(10);
    // A normal value stores its exponent plus 1023 and drops the implied top bit. A subnormal
    // needs no exponent field, and one rounded up to 2^52 already has the bits of the smallest
    // normal.
    bits = normal ? (static_cast<std::uint64_t>(exponent + 1023) << 52) |
                        (rounded - (std::uint64_t{1} << 52))
                  : rounded;
  } else {
    ctx.step(10);
  }
  // Set last and for zero too, so "-0" and a negative underflow give negative zero, unlike
  // parseTextInt.
  if (negative) bits |= std::uint64_t{1} << 63;
  ctx.step(8);

  const double value = std::bit_cast<double>(bits);
  ctx.check();
  return ev(Value(value), u"Float");
}

}  // namespace kestu::runtime
