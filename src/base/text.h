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

inline bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
inline bool isSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Widens an ASCII or UTF-8 literal; for texts written in the sources.
inline std::u16string u16(std::string_view utf8) { return fromUtf8(utf8); }

// Compares by code point (not by code unit): surrogate pairs sort above
// U+E000..U+FFFF. Returns <0, 0 or >0.
int compareCodePoints(std::u16string_view a, std::u16string_view b);

}  // namespace kestu::base
