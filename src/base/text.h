// Text inside the toolchain is UTF-16: lengths, offsets and orders count code
// units and unpaired surrogates are representable. UTF-8 exists only at the
// edges (request, response, bridge frames, digests, byte-size limits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestu::base {

// RFC 3629: no over-long forms, no surrogates, nothing above U+10FFFF, no
// truncated sequences.
bool isStrictUtf8(std::string_view bytes);
// The byte offset of the first sequence that breaks those rules, or
// bytes.size() when there is none.
std::size_t strictUtf8Prefix(std::string_view bytes);

// Decodes UTF-8 that passed isStrictUtf8. Also accepts the three-byte forms of
// surrogates (ED A0 80 .. ED BF BF) and decodes them to lone code units, so
// that toUtf8 and fromUtf8 round-trip every UTF-16 text.
std::u16string fromUtf8(std::string_view bytes);

// Encodes UTF-16; a high surrogate followed by a low surrogate is one code
// point, an unpaired surrogate is written as its own three-byte sequence.
std::string toUtf8(std::u16string_view text);
void appendUtf8(std::string& out, std::u16string_view text);

// Byte length of toUtf8(text) without building it.
std::size_t utf8Length(std::u16string_view text);

// White space and line terminators as the language and its trims know them:
// tab to carriage return, space, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000 and U+FEFF.
inline bool isWhitespace(char16_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0xA0) return false;
  return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

inline bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
inline bool isSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Widens an ASCII or UTF-8 literal; for texts written in the sources.
inline std::u16string u16(std::string_view utf8) { return fromUtf8(utf8); }

// Compares by code point (not by code unit): surrogate pairs sort above
// U+E000..U+FFFF. Returns <0, 0 or >0.
int compareCodePoints(std::u16string_view a, std::u16string_view b);

}  // namespace kestu::base
