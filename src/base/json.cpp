#include "base/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "base/interrupt.h"
#include "base/safe_integer.h"
#include "base/text.h"

namespace kestu::base {

namespace {

[[noreturn]] void notJson() { throw std::invalid_argument("JSON: value is not JSON data"); }

// ---------------------------------------------------------------------------
// Number text.

// Writes the JavaScript layout of a finite, non-zero double into buf (at
// least 32 bytes); returns the length, at most MAX_NUMBER_TEXT_BYTES.
std::size_t formatNumber(char* buf, double x) {
  char* o = buf;
  if (x < 0) {
    *o++ = '-';
    x = -x;
  }
  // Safe integers are their own shortest digits.
  if (x <= MAX_SAFE_INTEGER && x == std::floor(x)) {
    auto r = std::to_chars(o, buf + 32, static_cast<std::uint64_t>(x));
    return static_cast<std::size_t>(r.ptr - buf);
  }
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  // sci is "d[.ddd]e(+|-)xx": the shortest digits s and the exponent.
  char digits[20];
  int k = 0;
  const char* q = sci;
  digits[k++] = *q++;
  if (*q == '.') {
    ++q;
    while (*q != 'e') digits[k++] = *q++;
  }
  ++q;  // 'e'
  const bool expNegative = *q == '-';
  ++q;
  int e = 0;
  while (q < r.ptr) e = e * 10 + (*q++ - '0');
  if (expNegative) e = -e;
  const int n = e + 1;
  if (k <= n && n <= 21) {
    std::memcpy(o, digits, static_cast<std::size_t>(k));
    o += k;
    for (int i = 0; i < n - k; ++i) *o++ = '0';
  } else if (0 < n && n <= 21) {
    std::memcpy(o, digits, static_cast<std::size_t>(n));
    o += n;
    *o++ = '.';
    std::memcpy(o, digits + n, static_cast<std::size_t>(k - n));
    o += k - n;
  } else if (-6 < n && n <= 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -n; ++i) *o++ = '0';
    std::memcpy(o, digits, static_cast<std::size_t>(k));
    o += k;
  } else {
    *o++ = digits[0];
    if (k > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<std::size_t>(k - 1));
      o += k - 1;
    }
    *o++ = 'e';
    *o++ = n - 1 >= 0 ? '+' : '-';
    const int a = n - 1 >= 0 ? n - 1 : 1 - n;
    auto er = std::to_chars(o, buf + 32, a);
    o = er.ptr;
  }
  return static_cast<std::size_t>(o - buf);
}

// ---------------------------------------------------------------------------
// Parser: recursive descent over the bytes, never reading past `end_`.
//
// In text-form mode the parser also refuses every text that differs from the
// JSON text form of its own value, checking each token as it reads it instead
// of writing the value back: no whitespace, numbers exactly in number text,
// only the escapes the writer produces, keys already in record key order and
// unique. The result is the same as writing the value and comparing bytes.

// The shared lists, maps and texts of a parsed tree take their control
// blocks from 64 KiB chunks: a large request holds over a million of them,
// and a malloc and a free for each dominated both parsing and teardown. Each
// block carries a pointer to its chunk; a chunk goes back to the heap once
// parsing has moved past it and its last block is released, so a value kept
// longer than the rest holds at most its chunks. The buffers inside (list
// elements, map entries, text units) stay ordinary heap allocations.
class BlockArena {
 public:
  BlockArena() = default;
  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;
  ~BlockArena() { retire(); }

  void* allocate(std::size_t bytes) {
    bytes = (bytes + HEADER + ALIGN - 1) & ~(ALIGN - 1);
    if (bytes > CHUNK - DATA) return nullptr;  // never for a control block; see BlockAllocator
    if (!current_ || current_->used + bytes > CHUNK) {
      retire();
      void* raw = ::operator new(CHUNK);
      current_ = new (raw) Chunk{0, DATA, false};
    }
    char* block = reinterpret_cast<char*>(current_) + current_->used;
    current_->used += bytes;
    ++current_->live;
    *reinterpret_cast<Chunk**>(block) = current_;
    return block + HEADER;
  }

  static void release(void* p) {
    Chunk* chunk = *reinterpret_cast<Chunk**>(static_cast<char*>(p) - HEADER);
    if (--chunk->live == 0 && chunk->retired) ::operator delete(chunk);
  }

 private:
  struct Chunk {
    std::size_t live;
    std::size_t used;
    bool retired;
  };
  static constexpr std::size_t CHUNK = 64 * 1024;
  static constexpr std::size_t ALIGN = 8;
  static constexpr std::size_t HEADER = sizeof(Chunk*);
  static constexpr std::size_t DATA = (sizeof(Chunk) + ALIGN - 1) & ~(ALIGN - 1);

  void retire() {
    if (!current_) return;
    current_->retired = true;
    if (current_->live == 0) ::operator delete(current_);
    current_ = nullptr;
  }

  Chunk* current_ = nullptr;
};

template <class T>
struct BlockAllocator {
  using value_type = T;
  static_assert(alignof(T) <= 8, "arena blocks are 8-byte aligned");

  BlockArena* arena;
  explicit BlockAllocator(BlockArena* a) : arena(a) {}
  template <class U>
  BlockAllocator(const BlockAllocator<U>& other) : arena(other.arena) {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    void* p = arena->allocate(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { BlockArena::release(p); }
  template <class U>
  bool operator==(const BlockAllocator<U>& other) const {
    return arena == other.arena;
  }
};

// basic_string<char16_t>::operator== goes through compare(); this is the
// inlined form for the short texts compared while parsing.
bool sameText(const std::u16string& a, const std::u16string& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

bool sameShortText(const std::u16string& a, const char16_t* b, std::size_t n) {
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

bool indexKeyLess(std::u16string_view a, std::u16string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The code units of the text being read: a plain growable buffer, so that
// appending neither zero-fills nor goes through basic_string's checks.
class TextBuffer {
 public:
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char16_t* data() const { return data_.get(); }
  char16_t back() const { return data_[size_ - 1]; }
  char16_t* extend(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    char16_t* p = data_.get() + size_;
    size_ += n;
    return p;
  }
  void push_back(char16_t c) { *extend(1) = c; }

 private:
  void grow(std::size_t n) {
    const std::size_t capacity = std::max({capacity_ * 2, size_ + n, std::size_t{64}});
    std::unique_ptr<char16_t[]> data(new char16_t[capacity]);
    if (size_) std::memcpy(data.get(), data_.get(), size_ * sizeof(char16_t));
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<char16_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class Parser {
 public:
  Parser(std::string_view text, bool textForm)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        textForm_(textForm) {}

  Value parseDocument() {
    skipWhitespace();
    Value v = parseValue();
    skipWhitespace();
    if (p_ != end_) error("unexpected bytes after the JSON value");
    return v;
  }

 private:
  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  const bool textForm_;
  std::size_t depth_ = 0;
  // Blocks find their chunk through their own header, so parsed values may
  // outlive the parser and its arena object.
  BlockArena arena_;
  // Elements and members of the containers still open, so that each list and
  // map is allocated once at its exact size.
  std::vector<Value> values_;
  std::vector<Map::Entry> entries_;
  TextBuffer scratch_;  // the text being read
  // Recently seen short texts (value-tree tags, "yes", "no", record keys
  // written as texts, ...) share one instance; a large request repeats them
  // hundreds of thousands of times.
  static constexpr std::size_t SHORT_TEXT = 12;  // value-tree bits (16) are unique: not cached
  // Sized by the text at the first short text (a reply frame of a few
  // hundred bytes needs a few slots, not 1024 zeroed ones).
  std::unique_ptr<TextPtr[]> shortTexts_;
  std::size_t shortTextMask_ = 0;

  [[noreturn]] void error(const char* what) const {
    throw JsonSyntaxError(std::string("JSON: ") + what, static_cast<std::size_t>(p_ - begin_));
  }

  static bool isWhitespace(unsigned char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
  }

  void skipWhitespace() {
    // Every whitespace byte is below '!': one comparison on the common path.
    if (p_ < end_ && *p_ <= ' ') skipWhitespaceRun();
  }

  void skipWhitespaceRun() {
    if (textForm_) {
      if (isWhitespace(*p_)) error("whitespace in the text form");
      return;
    }
    while (p_ < end_ && isWhitespace(*p_)) ++p_;
  }

  void expectLiteral(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0)
      error("invalid literal");
    p_ += n;
  }

  TextPtr makeText() {
    return std::allocate_shared<const std::u16string>(BlockAllocator<std::u16string>(&arena_),
                                                      scratch_.data(), scratch_.size());
  }
  Value makeList(List items) {
    return Value(std::allocate_shared<const List>(BlockAllocator<List>(&arena_), std::move(items)));
  }
  Value makeMap(std::vector<Map::Entry> entries) {
    return Value(std::allocate_shared<const Map>(BlockAllocator<Map>(&arena_), std::move(entries)));
  }

  TextPtr textValue() {
    if (scratch_.size() > SHORT_TEXT) return makeText();
    const char16_t* units = scratch_.data();
    const std::size_t n = scratch_.size();
    std::uint32_t h = static_cast<std::uint32_t>(n);
    for (std::size_t i = 0; i < n; ++i) h = h * 31 + units[i];
    if (!shortTexts_) {
      const std::size_t slots = std::clamp<std::size_t>(
          std::bit_ceil(static_cast<std::size_t>(end_ - begin_) / 32), 16, 1024);
      shortTexts_ = std::make_unique<TextPtr[]>(slots);
      shortTextMask_ = slots - 1;
    }
    TextPtr& slot = shortTexts_[(h ^ (h >> 10) ^ (h >> 20)) & shortTextMask_];
    if (!slot || !sameShortText(*slot, units, n)) slot = makeText();
    return slot;
  }

  void enter() {
    if (++depth_ > JSON_MAX_DEPTH) error("nesting too deep");
  }

  // The parse keeps the containers still open on an explicit stack rather
  // than the call stack, so nesting costs a few words per level in every
  // build, sanitizers included.
  struct Open {
    bool isMap;
    std::size_t base;  // first element or member of this container in values_/entries_
    bool anyIndexKey = false;
    bool anyOtherKey = false;
    std::u16string key;  // the member whose value is being read
  };

  Value parseValue() {
    std::vector<Open> open;
    Value v;
    for (;;) {
      // A value starts here.
      if (p_ == end_) error("unexpected end of input");
      const unsigned char c = *p_;
      if (c == '[' || c == '{') {
        enter();
        ++p_;
        skipWhitespace();
        if (p_ < end_ && *p_ == (c == '[' ? ']' : '}')) {
          ++p_;
          --depth_;
          v = c == '[' ? makeList(List{}) : makeMap({});
        } else {
          open.push_back(
              Open{c == '{', c == '{' ? entries_.size() : values_.size(), false, false, {}});
          pollInterrupt();
          skipWhitespace();
          if (c == '{') readKey(open.back());
          continue;
        }
      } else {
        v = parseScalar();
      }
      // A value is complete: hand it to its container, closing containers
      // as far as their ends follow.
      for (;;) {
        if (open.empty()) return v;
        Open& top = open.back();
        if (top.isMap)
          entries_.emplace_back(std::move(top.key), std::move(v));
        else
          values_.push_back(std::move(v));
        skipWhitespace();
        if (p_ == end_)
          error(top.isMap ? "unexpected end of input in a record"
                          : "unexpected end of input in a list");
        if (*p_ == ',') {
          ++p_;
          pollInterrupt();
          skipWhitespace();
          if (top.isMap) readKey(top);
          break;
        }
        if (*p_ == (top.isMap ? '}' : ']')) {
          ++p_;
          --depth_;
          v = top.isMap ? closeMap(top) : closeList(top);
          open.pop_back();
          continue;
        }
        error(top.isMap ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
  }

  Value parseScalar() {
    switch (*p_) {
      case '"': {
        ++p_;
        scratch_.clear();
        parseStringBody(scratch_);
        return Value(textValue());
      }
      case 't':
        expectLiteral("true", 4);
        return Value(true);
      case 'f':
        expectLiteral("false", 5);
        return Value(false);
      case 'n':
        expectLiteral("null", 4);
        return Value();
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parseNumber();
        error("unexpected character");
    }
  }

  // Reads `"key":` of the next member of `map`, up to its value.
  void readKey(Open& map) {
    if (p_ == end_ || *p_ != '"') error("expected a quoted key");
    ++p_;
    scratch_.clear();
    parseStringBody(scratch_);
    std::u16string key(scratch_.data(), scratch_.size());
    if (!key.empty() && key[0] >= u'0' && key[0] <= u'9' && isArrayIndexKey(key)) {
      // The text form writes index keys first, ascending, each once.
      if (textForm_ && (map.anyOtherKey ||
                        (entries_.size() > map.base && !indexKeyLess(entries_.back().first, key))))
        error("record keys not in record key order");
      map.anyIndexKey = true;
    } else {
      map.anyOtherKey = true;
    }
    skipWhitespace();
    if (p_ == end_ || *p_ != ':') error("expected ':'");
    ++p_;
    skipWhitespace();
    map.key = std::move(key);
  }

  Value closeList(const Open& list) {
    const auto first = values_.begin() + static_cast<std::ptrdiff_t>(list.base);
    List items(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
    values_.erase(first, values_.end());
    return makeList(std::move(items));
  }

  Value closeMap(const Open& map) {
    const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(map.base);
    std::vector<Map::Entry> entries(std::make_move_iterator(first),
                                    std::make_move_iterator(entries_.end()));
    entries_.erase(first, entries_.end());
    if (foldDuplicates(entries) && textForm_) error("duplicate key");
    if (map.anyIndexKey && !textForm_) orderIndexKeys(entries);
    return makeMap(std::move(entries));
  }

  // A later duplicate replaces the value and keeps the first position.
  // Returns whether there was any.
  static bool foldDuplicates(std::vector<Map::Entry>& entries) {
    const std::size_t n = entries.size();
    if (n < 2) return false;
    std::vector<bool> dead;
    if (n <= 16) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (!dead.empty() && dead[j]) continue;
          if (sameText(entries[j].first, entries[i].first)) {
            if (dead.empty()) dead.assign(n, false);
            entries[j].second = std::move(entries[i].second);
            dead[i] = true;
            break;
          }
        }
      }
    } else {
      std::unordered_map<std::u16string_view, std::size_t> first;
      first.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        auto [it, inserted] = first.emplace(entries[i].first, i);
        if (!inserted) {
          if (dead.empty()) dead.assign(n, false);
          entries[it->second].second = std::move(entries[i].second);
          dead[i] = true;
        }
      }
    }
    if (dead.empty()) return false;
    std::size_t out = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (!dead[i]) {
        if (out != i) entries[out] = std::move(entries[i]);
        ++out;
      }
    entries.resize(out);
    return true;
  }

  // Record key order: array-index keys first, ascending, then the rest in
  // first-appearance order.
  static void orderIndexKeys(std::vector<Map::Entry>& entries) {
    auto mid = std::stable_partition(entries.begin(), entries.end(),
                                     [](const Map::Entry& e) { return isArrayIndexKey(e.first); });
    std::sort(entries.begin(), mid, [](const Map::Entry& a, const Map::Entry& b) {
      return indexKeyLess(a.first, b.first);
    });
  }

  int hexDigit(unsigned char c) const {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F' && !textForm_) return c - 'A' + 10;  // the writer uses lower case
    return -1;
  }

  // After the opening quotation mark; consumes the closing one.
  void parseStringBody(TextBuffer& out) {
    for (;;) {
      const unsigned char* run = p_;
      // Eight bytes at a time while none is a quotation mark, a backslash, a
      // control character or part of a multi-byte sequence. The lowest
      // flagged byte is exactly the first such byte: the borrows of the
      // tests only run upwards from a flagged byte.
      constexpr std::uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
      static_assert(std::endian::native == std::endian::little,
                    "the lowest byte of a word comes first");
      for (;;) {
        if (end_ - p_ >= 8) {
          std::uint64_t w;
          std::memcpy(&w, p_, 8);
          const std::uint64_t quote = w ^ (ONES * '"'), backslash = w ^ (ONES * '\\');
          const std::uint64_t stop =
              (w | ((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash) |
               ((w - ONES * 0x20) & ~w)) &
              HIGHS;
          if (!stop) {
            p_ += 8;
            continue;
          }
          p_ += __builtin_ctzll(stop) >> 3;
          break;
        }
        while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
        break;
      }
      if (p_ != run) {
        const std::size_t n = static_cast<std::size_t>(p_ - run);
        char16_t* d = out.extend(n);
        for (std::size_t i = 0; i < n; ++i) d[i] = run[i];
      }
      if (p_ == end_) error("unterminated text");
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return;
      }
      if (c == '\\') {
        parseEscape(out);
      } else if (c < 0x20) {
        error("control character in text");
      } else {
        parseUtf8(out);
      }
    }
  }

  void parseEscape(TextBuffer& out) {
    ++p_;
    if (p_ == end_) error("unterminated escape");
    switch (*p_++) {
      case '"':
        out.push_back(u'"');
        return;
      case '\\':
        out.push_back(u'\\');
        return;
      case '/':
        if (textForm_) error("escape not in the text form");
        out.push_back(u'/');
        return;
      case 'b':
        out.push_back(u'\b');
        return;
      case 'f':
        out.push_back(u'\f');
        return;
      case 'n':
        out.push_back(u'\n');
        return;
      case 'r':
        out.push_back(u'\r');
        return;
      case 't':
        out.push_back(u'\t');
        return;
      case 'u': {
        if (end_ - p_ < 4) error("truncated \\u escape");
        unsigned unit = 0;
        for (int i = 0; i < 4; ++i) {
          const int h = hexDigit(p_[i]);
          if (h < 0) error("invalid \\u escape");
          unit = unit * 16 + static_cast<unsigned>(h);
        }
        p_ += 4;
        const auto c = static_cast<char16_t>(unit);
        if (textForm_) {
          // The writer escapes control characters without a short form and
          // unpaired surrogates only. A raw character never yields a lone
          // high surrogate, so an escaped low one is paired exactly when it
          // follows an escaped high one.
          bool written;
          if (c < 0x20)
            written = c != u'\b' && c != u'\t' && c != u'\n' && c != u'\f' && c != u'\r';
          else if (isLowSurrogate(c))
            written = out.empty() || !isHighSurrogate(out.back());
          else
            written = isHighSurrogate(c);
          if (!written) error("escape not in the text form");
        }
        // Each escape is one code unit: a pair of escapes forms a surrogate
        // pair on its own, a lone one stays lone.
        out.push_back(c);
        return;
      }
      default:
        --p_;
        error("invalid escape");
    }
  }

  // One strict UTF-8 sequence (RFC 3629) starting at a byte >= 0x80.
  void parseUtf8(TextBuffer& out) {
    const unsigned char c = *p_;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      error("invalid UTF-8");
    }
    if (static_cast<std::size_t>(end_ - p_) <= need) error("truncated UTF-8");
    if (p_[1] < lo || p_[1] > hi) error("invalid UTF-8");
    for (std::size_t i = 1; i <= need; ++i) {
      if ((p_[i] & 0xC0) != 0x80) error("invalid UTF-8");
      cp = (cp << 6) | (p_[i] & 0x3F);
    }
    p_ += need + 1;
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
  }

  static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

  Value parseNumber() {
    const unsigned char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) error("truncated number");
    const unsigned char* intStart = p_;
    if (*p_ == '0') {
      ++p_;
    } else if (isDigit(*p_)) {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    } else {
      error("invalid number");
    }
    const std::size_t intDigits = static_cast<std::size_t>(p_ - intStart);
    bool plain = true;
    if (p_ < end_ && *p_ == '.') {
      plain = false;
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) error("digit expected after '.'");
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      plain = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) error("digit expected in exponent");
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    // Up to 15 digits an integer is exact in a double, and its digits are
    // its number text (only "-0" is written otherwise).
    if (plain && intDigits <= 15) {
      std::uint64_t n = 0;
      for (const unsigned char* q = intStart; q < p_; ++q) n = n * 10 + (*q - '0');
      if (textForm_ && negative && n == 0) error("number not in the text form");
      const double d = static_cast<double>(n);
      return Value(negative ? -d : d);
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    double d = 0;
    auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec != std::errc() || ptr != last) {
      // Out of range: strtod rounds correctly into the subnormals and to
      // zero and reports overflow as HUGE_VAL.
      std::string copy(first, last);
      d = std::strtod(copy.c_str(), nullptr);
    }
    if (!std::isfinite(d)) error("number out of range");
    if (textForm_) {
      char buf[32];
      std::size_t n = 1;
      if (d == 0)
        buf[0] = '0';
      else
        n = formatNumber(buf, d);
      if (n != static_cast<std::size_t>(last - first) || std::memcmp(buf, first, n) != 0)
        error("number not in the text form");
    }
    return Value(d);
  }
};

const char HEX[] = "0123456789abcdef";

// ---------------------------------------------------------------------------
// Writers.

enum class Form { Text, Canonical };

void spillTo(std::string& out, const TextSink& spill) {
  spill(out);
  out.clear();
}

// Recursive in the value's nesting, so it checks the stack. With `spill`,
// what is written so far goes to it between container members once it
// passes SPILL bytes, so that a large value is never held as one text.
constexpr std::size_t SPILL = 16384;

template <Form F>
void write(std::string& out, const Value& v, const TextSink* spill = nullptr) {
  switch (v.tag()) {
    case Value::Tag::Null:
      out.append("null", 4);
      return;
    case Value::Tag::Boolean:
      if (v.asBoolean())
        out.append("true", 4);
      else
        out.append("false", 5);
      return;
    case Value::Tag::Number: {
      const double d = v.asNumber();
      if constexpr (F == Form::Canonical) {
        if (d == 0 && std::signbit(d)) {
          out.append("-0", 2);
          return;
        }
      }
      appendNumber(out, d);
      return;
    }
    case Value::Tag::Text:
      appendQuoted(out, v.asText());
      return;
    case Value::Tag::List: {
      checkStack();
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.asList()) {
        if (!first) out.push_back(',');
        first = false;
        write<F>(out, item, spill);
        if (spill && out.size() >= SPILL) spillTo(out, *spill);
      }
      out.push_back(']');
      return;
    }
    case Value::Tag::Map: {
      checkStack();
      const Map& m = v.asMap();
      out.push_back('{');
      if constexpr (F == Form::Text) {
        bool first = true;
        for (const auto& [key, item] : m) {
          if (!first) out.push_back(',');
          first = false;
          appendQuoted(out, key);
          out.push_back(':');
          write<F>(out, item);
        }
      } else {
        std::vector<const Map::Entry*> sorted;
        sorted.reserve(m.size());
        for (const auto& e : m) sorted.push_back(&e);
        std::sort(sorted.begin(), sorted.end(),
                  [](const Map::Entry* a, const Map::Entry* b) { return a->first < b->first; });
        bool first = true;
        for (const Map::Entry* e : sorted) {
          if (!first) out.push_back(',');
          first = false;
          appendQuoted(out, e->first);
          out.push_back(':');
          write<F>(out, e->second, spill);
          if (spill && out.size() >= SPILL) spillTo(out, *spill);
        }
      }
      out.push_back('}');
      return;
    }
    case Value::Tag::Object:
      notJson();
  }
}

}  // namespace

Value parseJson(std::string_view utf8) { return Parser(utf8, false).parseDocument(); }

Value parseJsonTextForm(std::string_view utf8) { return Parser(utf8, true).parseDocument(); }

void appendNumber(std::string& out, double number) {
  if (!std::isfinite(number)) notJson();
  if (number == 0) {
    out.push_back('0');
    return;
  }
  char buf[32];
  out.append(buf, formatNumber(buf, number));
}

std::string numberText(double number) {
  std::string s;
  appendNumber(s, number);
  return s;
}

std::size_t numberByteSize(double number) {
  if (!std::isfinite(number)) notJson();
  if (number == 0) return 1;
  char buf[32];
  return formatNumber(buf, number);
}

namespace {

// Writes one chunk of code units into d (room for MAX_QUOTED_UNIT_BYTES per
// unit); returns
// the end. The caller never ends a chunk between the two halves of a pair.
char* writeQuotedChunk(char* d, const char16_t* t, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const char16_t c = t[i];
    if (c >= 0x20 && c < 0x80 && c != u'"' && c != u'\\') {
      *d++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      *d++ = '\\';
      switch (c) {
        case u'"':
          *d++ = '"';
          break;
        case u'\\':
          *d++ = '\\';
          break;
        case u'\b':
          *d++ = 'b';
          break;
        case u'\t':
          *d++ = 't';
          break;
        case u'\n':
          *d++ = 'n';
          break;
        case u'\f':
          *d++ = 'f';
          break;
        case u'\r':
          *d++ = 'r';
          break;
        default:  // the other control characters
          *d++ = 'u';
          *d++ = '0';
          *d++ = '0';
          *d++ = HEX[c >> 4];
          *d++ = HEX[c & 0xF];
          break;
      }
      ++i;
    } else if (c < 0x800) {
      *d++ = static_cast<char>(0xC0 | (c >> 6));
      *d++ = static_cast<char>(0x80 | (c & 0x3F));
      ++i;
    } else if (isHighSurrogate(c) && i + 1 < n && isLowSurrogate(t[i + 1])) {
      const char32_t cp =
          0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (t[i + 1] - 0xDC00);
      *d++ = static_cast<char>(0xF0 | (cp >> 18));
      *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *d++ = static_cast<char>(0x80 | (cp & 0x3F));
      i += 2;
    } else if (isSurrogate(c)) {
      // Unpaired: escaped, so the output stays well-formed UTF-8.
      *d++ = '\\';
      *d++ = 'u';
      *d++ = HEX[(c >> 12) & 0xF];
      *d++ = HEX[(c >> 8) & 0xF];
      *d++ = HEX[(c >> 4) & 0xF];
      *d++ = HEX[c & 0xF];
      ++i;
    } else {
      *d++ = static_cast<char>(0xE0 | (c >> 12));
      *d++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *d++ = static_cast<char>(0x80 | (c & 0x3F));
      ++i;
    }
  }
  return d;
}

}  // namespace

void appendQuoted(std::string& out, std::u16string_view t) {
  // Chunks bound the temporary worst-case room (MAX_QUOTED_UNIT_BYTES per unit) while
  // letting the inner loop write through a plain pointer.
  constexpr std::size_t CHUNK = 4096;
  out.push_back('"');
  std::size_t i = 0;
  const std::size_t n = t.size();
  while (i < n) {
    std::size_t len = std::min(CHUNK, n - i);
    if (i + len < n && isHighSurrogate(t[i + len - 1])) ++len;  // keep a pair together
    const std::size_t old = out.size();
    const std::size_t room = MAX_QUOTED_UNIT_BYTES * len;
    if (out.capacity() - old < room) out.reserve(std::max(out.capacity() * 2, old + room));
    out.resize(old + room);
    char* end = writeQuotedChunk(out.data() + old, t.data() + i, len);
    out.resize(static_cast<std::size_t>(end - out.data()));
    i += len;
  }
  out.push_back('"');
}

std::string quotedText(std::u16string_view text) {
  std::string s;
  s.reserve(text.size() + 2);
  appendQuoted(s, text);
  return s;
}

std::size_t quotedByteSize(std::u16string_view t) {
  // As utf8Length: blocks of ASCII are counted without a branch per code
  // unit, escapes included; other blocks one code unit at a time.
  constexpr std::size_t BLOCK = 32;
  std::size_t bytes = 2;
  const std::size_t n = t.size();
  const char16_t* p = t.data();
  std::size_t i = 0;
  while (i < n) {
    if (i + BLOCK <= n) {
      char16_t any = 0;
      std::size_t extra = 0;
      for (std::size_t k = 0; k < BLOCK; ++k) {
        const char16_t c = p[i + k];
        any |= c;
        const bool shortEscape = c == u'"' || c == u'\\' || c == u'\b' || c == u'\t' ||
                                 c == u'\n' || c == u'\f' || c == u'\r';
        extra += shortEscape ? 1 : (c < 0x20 ? 5 : 0);
      }
      if (any < 0x80) {
        bytes += BLOCK + extra;
        i += BLOCK;
        continue;
      }
    }
    const std::size_t end = i + BLOCK < n ? i + BLOCK : n;
    for (; i < end; ++i) {
      const char16_t c = p[i];
      if (c < 0x80) {
        if (c >= 0x20)
          bytes += (c == u'"' || c == u'\\') ? 2 : 1;
        else
          bytes += (c == u'\b' || c == u'\t' || c == u'\n' || c == u'\f' || c == u'\r') ? 2 : 6;
      } else if (c < 0x800) {
        bytes += 2;
      } else if (isHighSurrogate(c) && i + 1 < n && isLowSurrogate(p[i + 1])) {
        bytes += 4;
        ++i;
      } else if (isSurrogate(c)) {
        bytes += 6;
      } else {
        bytes += 3;
      }
    }
  }
  return bytes;
}

void appendJson(std::string& out, const Value& value) { write<Form::Text>(out, value); }

std::string toJson(const Value& value) {
  std::string s;
  appendJson(s, value);
  return s;
}

void appendCanonical(std::string& out, const Value& value) { write<Form::Canonical>(out, value); }

void streamCanonical(const Value& value, std::string& buffer, const TextSink& sink) {
  write<Form::Canonical>(buffer, value, &sink);
  spillTo(buffer, sink);
}

std::string canonicalJson(const Value& value) {
  std::string s;
  appendCanonical(s, value);
  return s;
}

std::size_t jsonByteSize(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Null:
      return 4;
    case Value::Tag::Boolean:
      return v.asBoolean() ? 4 : 5;
    case Value::Tag::Number:
      return numberByteSize(v.asNumber());
    case Value::Tag::Text:
      return quotedByteSize(v.asText());
    case Value::Tag::List: {
      const List& items = v.asList();
      std::size_t bytes = items.empty() ? 2 : 1 + items.size();  // brackets and commas
      for (const Value& item : items) bytes += jsonByteSize(item);
      return bytes;
    }
    case Value::Tag::Map: {
      const Map& m = v.asMap();
      std::size_t bytes = m.empty() ? 2 : 1 + m.size();  // braces and commas
      for (const auto& [key, item] : m) bytes += quotedByteSize(key) + 1 + jsonByteSize(item);
      return bytes;
    }
    case Value::Tag::Object:
      notJson();
  }
  return 0;
}

}  // namespace kestu::base
