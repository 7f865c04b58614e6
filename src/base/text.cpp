#include "base/text.h"

#include <cstdint>
#include <cstring>

namespace kestu::base {

std::size_t strictUtf8Prefix(std::string_view bytes) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* p = begin;
  const auto* end = p + bytes.size();
  while (p < end) {
    // Fast path over ASCII, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      // Copied, not read through a cast pointer, because p need not be aligned to eight bytes.
      __builtin_memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t need;
    // These bounds apply to the second byte only, where the remaining bad forms show: E0 9F would
    // be over-long, ED A0 starts U+D800 and F4 90 starts U+110000. The leads C0 and C1 could only
    // encode values below 0x80, so they fall through to the refusal.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return static_cast<std::size_t>(p - begin);
    }
    // need counts the bytes after the lead, so need + 1 must remain. E2 82 at the end leaves 2
    // with need 2, and the offset of E2 is returned before p[2] could be read.
    if (static_cast<std::size_t>(end - p) <= need) return static_cast<std::size_t>(p - begin);
    if (p[1] < lo || p[1] > hi) return static_cast<std::size_t>(p - begin);
    for (std::size_t i = 2; i <= need; ++i)
      if ((p[i] & 0xC0) != 0x80) return static_cast<std::size_t>(p - begin);
    p += need + 1;
  }
  return bytes.size();
}

bool isStrictUtf8(std::string_view bytes) { return strictUtf8Prefix(bytes) == bytes.size(); }

std::u16string fromUtf8(std::string_view bytes) {
  // Never more code units than bytes: the text is written through a plain
  // pointer into room for that many, runs of ASCII eight bytes at a time,
  // and cut to its length at the end.
  std::u16string out(bytes.size(), u'\0');
  char16_t* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ULL) break;
      for (int k = 0; k < 8; ++k) o[k] = p[k];
      o += 8;
      p += 8;
    }
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      *o++ = c;
      ++p;
    } else if (c < 0xE0 && end - p >= 2) {
      *o++ = static_cast<char16_t>(((c & 0x1F) << 6) | (p[1] & 0x3F));
      p += 2;
    } else if (c < 0xF0 && end - p >= 3) {
      *o++ = static_cast<char16_t>(((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
      p += 3;
    } else if (end - p >= 4) {
      char32_t cp =
          ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      cp -= 0x10000;
      *o++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *o++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      p += 4;
    } else {
      *o++ = 0xFFFD;  // truncated input: only reachable without validation
      break;
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

void appendUtf8(std::string& out, std::u16string_view text) {
  // Sized exactly first (a fast count), then written through a plain pointer.
  const std::size_t n = text.size();
  const std::size_t old = out.size();
  out.resize(old + utf8Length(text));
  char* o = out.data() + old;
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = text[i];
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
      continue;
    }
    if (c < 0x800) {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
      continue;
    }
    if (isHighSurrogate(text[i]) && i + 1 < n && isLowSurrogate(text[i + 1])) {
      char32_t cp = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
      *o++ = static_cast<char>(0xF0 | (cp >> 18));
      *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
      continue;
    }
    *o++ = static_cast<char>(0xE0 | (c >> 12));
    *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string toUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  appendUtf8(out, text);
  return out;
}

std::size_t utf8Length(std::u16string_view text) {
  // Texts are mostly ASCII: whole blocks of it are counted without a branch
  // per code unit (the block loop vectorises), the rest one by one.
  constexpr std::size_t BLOCK = 32;
  std::size_t bytes = 0;
  const std::size_t n = text.size();
  const char16_t* p = text.data();
  std::size_t i = 0;
  while (i < n) {
    if (i + BLOCK <= n) {
      char16_t any = 0;
      for (std::size_t k = 0; k < BLOCK; ++k) any |= p[i + k];
      if (any < 0x80) {
        bytes += BLOCK;
        i += BLOCK;
        continue;
      }
    }
    const std::size_t end = i + BLOCK < n ? i + BLOCK : n;
    for (; i < end; ++i) {
      char16_t c = p[i];
      if (c < 0x80) {
        bytes += 1;
      } else if (c < 0x800) {
        bytes += 2;
      } else if (isHighSurrogate(c) && i + 1 < n && isLowSurrogate(p[i + 1])) {
        bytes += 4;
        // A pair may straddle the block's end and leave i one past it. The next block starts from
        // there, so the low half is not counted twice.
        ++i;
      } else {
        bytes += 3;
      }
    }
  }
  return bytes;
}

int compareCodePoints(std::u16string_view a, std::u16string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    char16_t x = a[i], y = b[i];
    if (x == y) continue;
    // Lift surrogates above the rest of the BMP so that the order is by code point.
    auto rank = [](char16_t c) -> std::uint32_t {
      // Surrogates move to F800..FFFF and E000..FFFF moves down to D800..F7FF, so no two units
      // share a rank. U+FFFD ranks F7FD, below the F83D of the high surrogate D83D.
      return isSurrogate(c) ? c + 0x2000u : (c >= 0xE000 ? c - 0x800u : c);
    };
    return rank(x) < rank(y) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace kestu::base
