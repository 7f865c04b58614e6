/*
 * Turns a Record value into JSON text, charging steps to the evaluation context as it goes. An
 * encoder walks the value depth first and appends each piece to one growing buffer, whose UTF-8
 * size is held to the text limit; the finished buffer then goes through normalize as a Text. Map
 * keys are sorted by a helper that the separate key listing also uses, so both give the same
 * order. Numbers outside the safe integers get the fewest significant digits that read back to the
 * same double, with exact ties rounded away from zero.
 */
#include "runtime/record_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "runtime/collections.h"
#include "runtime/limits.h"

namespace kestu::runtime {

namespace {

// The texts of this component.
constexpr std::string_view JSON_TEXT_BYTES = "JSON_TEXT_BYTES";
constexpr std::string_view MSG_TEXT_BYTES = "Полный JSON Text превышает исходный лимит Text.";
constexpr std::string_view VALUE_TYPE = "VALUE_TYPE";
constexpr std::string_view MSG_ROUNDTRIP = "Finite JSON number did not roundtrip.";

// The pointers refer to the keys inside `map`, so the map must stay alive and unchanged while they
// are in use. Collecting costs one step per key, before whatever the sort charges.
std::vector<const std::u16string*> sortedNames(const base::Map& map, EvaluationContext& ctx) {
  ctx.check();
  std::vector<const std::u16string*> names;
  names.reserve(map.size());
  for (const auto& [key, v] : map) {
    ctx.step();
    names.push_back(&key);
  }
  sortKeysCharged(names, ctx, true);
  ctx.check();
  return names;
}

// True when the positive double x equals D × 10^e10 exactly. x = m × 2^e2
// with m odd; both sides are compared by odd part and power of two, which
// only fits 128 bits when the equality is possible at all (m < 2^53 bounds
// the power of five on either side).
bool exactlyDecimal(double x, std::uint64_t d, int e10) {
  int e2 = 0;
  // frexp gives a fraction in [0.5, 1); scaled by 2^53 it is a whole number, since a double has at
  // most 53 significant bits. The loop below ends because x is positive, so some bit of m is set.
  const double fraction = std::frexp(x, &e2);
  auto m = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  e2 -= 53;
  while ((m & 1) == 0) {
    m >>= 1;
    ++e2;
  }
  // Returns the odd part of v and adds the removed factors of two to `twos`. Zero has no odd part,
  // so the test for it keeps the loop finite.
  auto strip = [](unsigned __int128 v, int& twos) {
    while (v != 0 && (v & 1) == 0) {
      v >>= 1;
      ++twos;
    }
    return v;
  };
  unsigned __int128 fives = 1;
  const int f = e10 >= 0 ? e10 : -e10;
  // Past this bound no equality is possible: m is below 2^53 and d has at most 18 digits, both
  // less than 5^27. Up to 5^26, which is below 2^61, the products fit 128 bits.
  if (f > 26) return false;
  for (int i = 0; i < f; ++i) fives *= 5;
  if (e10 >= 0) {
    int twos = e10;
    const unsigned __int128 odd = strip(static_cast<unsigned __int128>(d) * fives, twos);
    return odd == m && twos == e2;
  }
  // With a negative exponent, x = d / 10^f is tested as d = m × 5^f × 2^(e2 + f), which avoids
  // division. For 2.5 and d = 25, f = 1: m = 5 and e2 = -1, so 25 = 5 × 5 and 0 = -1 + 1.
  int twos = 0;
  const unsigned __int128 odd = strip(static_cast<unsigned __int128>(d), twos);
  return odd == static_cast<unsigned __int128>(m) * fives && twos == e2 + f;
}

// The positive x rounded to p significant digits, ties away from zero, as
// "d.ddde±XX" (the layout of printf's %e).
std::string roundedScientific(double x, int p) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, p - 1);
  std::string nearest(buf, r.ptr);
  // to_chars breaks exact ties to even. A tie means x is exactly a decimal
  // of p + 1 digits ending in 5; that decimal is then also what to_chars
  // gives at p + 1 digits.
  char more[40];
  auto m = std::to_chars(more, more + sizeof more, x, std::chars_format::scientific, p);
  std::string_view longer(more, static_cast<std::size_t>(m.ptr - more));
  const std::size_t e = longer.find('e');
  if (longer[e - 1] != '5') return nearest;
  std::uint64_t d = 0;
  for (char c : longer.substr(0, e))
    if (c != '.') d = d * 10 + static_cast<std::uint64_t>(c - '0');
  // The exponent ends where to_chars stopped: `more` holds no terminator, and
  // what lies past its end is whatever an earlier text left there.
  const char* sign = longer.data() + e + 1;
  // from_chars does not accept a leading plus sign, so it is skipped; a minus sign is left in
  // place.
  int exponent = 0;
  std::from_chars(sign + (*sign == '+' ? 1 : 0), longer.data() + longer.size(), exponent);
  // d holds p + 1 digits without the point, hence the exponent lowered by p. For 2.5 at p = 1, d
  // is 25 and the value tested is 25 × 10^-1; the tie holds and the result is 3e+0, where to_chars
  // gave 2e+00.
  if (!exactlyDecimal(x, d, exponent - p)) return nearest;
  std::string kept = std::to_string(d / 10 + 1);
  if (kept.size() > static_cast<std::size_t>(p)) {  // 9.95 -> 1.0e1
    kept.pop_back();
    ++exponent;
  }
  std::string out(1, kept[0]);
  if (p > 1) out += "." + kept.substr(1);
  out += exponent < 0 ? "e-" : "e+";
  // Unlike to_chars, this does not pad the exponent to two digits; jsonNumberText reads either
  // form to the same number.
  out += std::to_string(std::abs(exponent));
  return out;
}

// Holds the text of one record while it is built. Every piece reaches out_ through emit, which
// keeps bytes_ equal to the UTF-8 size counted so far.
class Encoder {
 public:
  explicit Encoder(EvaluationContext& ctx) : ctx_(ctx) {}

  void visit(const Value& v) {
    ctx_.step();
    switch (v.tag()) {
      case Value::Tag::Null:
        emitAscii("null");
        break;
      case Value::Tag::Boolean:
        emitAscii(v.asBoolean() ? "true" : "false");
        break;
      case Value::Tag::Number:
        emit(jsonNumberText(v.asNumber(), ctx_));
        break;
      case Value::Tag::Text:
        quote(v.asText());
        break;
      case Value::Tag::List: {
        ctx_.check();
        emitAscii("[");
        bool first = true;
        for (const Value& item : v.asList()) {
          if (!first) emitAscii(",");
          first = false;
          ctx_.step();
          visit(item);
        }
        emitAscii("]");
        break;
      }
      case Value::Tag::Map: {
        const base::Map& map = v.asMap();
        std::vector<const std::u16string*> names = sortedNames(map, ctx_);
        emitAscii("{");
        bool first = true;
        for (const std::u16string* name : names) {
          if (!first) emitAscii(",");
          first = false;
          quote(*name);
          emitAscii(":");
          ctx_.step();
          visit(*map.find(*name));
        }
        emitAscii("}");
        break;
      }
      case Value::Tag::Object:
        throw std::invalid_argument("encodeRecordJson: value is not Record data");
    }
  }

  // Moves the buffer out but leaves bytes_ as it was, so an Encoder serves for one record.
  std::u16string take() { return std::move(out_); }

 private:
  void emit(std::u16string_view piece) {
    // Steps are charged per UTF-16 unit, while the limit counts UTF-8 bytes. The limit is tested
    // before appending, so out_ never grows past it.
    ctx_.step(static_cast<std::int64_t>(piece.size()));
    const std::size_t n = base::utf8Length(piece);
    if (bytes_ + n > RECORD_JSON_LIMITS.textUtf8Bytes) fail(JSON_TEXT_BYTES, MSG_TEXT_BYTES);
    bytes_ += n;
    out_ += piece;
  }

  // For ASCII pieces of at most 8 characters, the size of buf.
  void emitAscii(std::string_view piece) {
    char16_t buf[8];
    for (std::size_t i = 0; i < piece.size(); ++i) buf[i] = static_cast<char16_t>(piece[i]);
    emit(std::u16string_view(buf, piece.size()));
  }

  void emitEscape(char16_t u) {
    static constexpr char HEX[] = "0123456789abcdef";
    char16_t buf[6] = {u'\\',
                       u'u',
                       static_cast<char16_t>(HEX[(u >> 12) & 15]),
                       static_cast<char16_t>(HEX[(u >> 8) & 15]),
                       static_cast<char16_t>(HEX[(u >> 4) & 15]),
                       static_cast<char16_t>(HEX[u & 15])};
    emit(std::u16string_view(buf, 6));
  }

  void emitUnit(char16_t u) {
    switch (u) {
      case u'"':
        emitAscii("\\\"");
        return;
      case u'\\':
        emitAscii("\\\\");
        return;
      case 0x08:
        emitAscii("\\b");
        return;
      case 0x0C:
        emitAscii("\\f");
        return;
      case 0x0A:
        emitAscii("\\n");
        return;
      case 0x0D:
        emitAscii("\\r");
        return;
      case 0x09:
        emitAscii("\\t");
        return;
      default:
        break;
    }
    if (u < 0x20 || base::isSurrogate(u))
      emitEscape(u);
    else
      emit(std::u16string_view(&u, 1));
  }

  // Every unit read costs one step; a unit read ahead after a high surrogate
  // that it does not pair with is held and handled next without charging
  // it again.
  void quote(const std::u16string& text) {
    emitAscii("\"");
    std::size_t i = 0;
    bool held = false;
    char16_t heldUnit = 0;
    for (;;) {
      char16_t u;
      // The held unit is taken before the end test, since it may be the last one of the text. It
      // goes through the pairing test again: in D800 D83D DE00 the first unit is escaped, and the
      // held D83D then pairs with DE00.
      if (held) {
        u = heldUnit;
        held = false;
      } else {
        if (i >= text.size()) break;
        u = text[i++];
        ctx_.step();
      }
      if (base::isHighSurrogate(u) && i < text.size()) {
        const char16_t next = text[i++];
        ctx_.step();
        if (base::isLowSurrogate(next)) {
          const char16_t pair[2] = {u, next};
          // Both halves go out in one piece so that they are measured as a single character.
          emit(std::u16string_view(pair, 2));
          continue;
        }
        held = true;
        heldUnit = next;
      }
      emitUnit(u);
    }
    emitAscii("\"");
  }

  EvaluationContext& ctx_;
  std::u16string out_;
  std::size_t bytes_ = 0;
};

}  // namespace

std::u16string jsonNumberText(double value, EvaluationContext& ctx) {
  // Handled first because the integer cast below would lose the sign of negative zero.
  if (value == 0 && std::signbit(value)) return u"-0.0";
  if (isSafeInteger(value)) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value));
    return base::u16(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  }
  const double magnitude = std::fabs(value);
  // Seventeen significant digits are enough to identify any finite double, and the first count
  // that reads back wins. So 0.1 gives 1e-1 at one digit, and 2.5 fails as 3 and gives 2.5e0 at
  // two.
  for (int p = 1; p <= 17; ++p) {
    ctx.step();
    std::string candidate = roundedScientific(magnitude, p);
    double back = 0;
    std::from_chars(candidate.data(), candidate.data() + candidate.size(), back,
                    std::chars_format::scientific);
    if (back != magnitude) continue;
    const std::size_t e = candidate.find('e');
    std::string significand = candidate.substr(0, e);
    if (significand.find('.') != std::string::npos) {
      while (significand.back() == '0') significand.pop_back();
      if (significand.back() == '.') significand.pop_back();
    }
    // atoi accepts the plus sign and leading zeros, so "+00" becomes 0 and "-01" becomes -1.
    const int exponent = std::atoi(candidate.c_str() + e + 1);
    std::string out = (value < 0 ? "-" : "") + significand + "e" + std::to_string(exponent);
    return base::u16(out);
  }
  fail(VALUE_TYPE, MSG_ROUNDTRIP);
}

// The names are copied into the list, so the result does not depend on `map` staying alive. A
// value that is not a map is misuse by the caller and throws std::invalid_argument.
Value jsonRecordNames(const Value& map, EvaluationContext& ctx) {
  if (!map.isMap()) throw std::invalid_argument("jsonRecordNames: not a map");
  base::List out;
  for (const std::u16string* name : sortedNames(map.asMap(), ctx)) out.emplace_back(*name);
  return Value(std::move(out));
}

Value encodeRecordJson(const Value& record, EvaluationContext& ctx) {
  Encoder encoder(ctx);
  encoder.visit(record);
  ctx.check();
  Value text = normalize(Value(encoder.take()), u"Text");
  ctx.check();
  return text;
}

}  // namespace kestu::runtime
