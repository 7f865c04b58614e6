// The one JSON module of the toolchain: the parser (RFC 8259 onto Value), the
// writer of the JSON text form, the canonical writer and byte counting.
//
// JSON text form: no whitespace; numbers in the shortest round-trip text laid
// out as JavaScript writes them (negative zero as "0"); texts quoted with the
// minimal escapes (quotation mark, backslash, code units below U+0020 and
// unpaired surrogates); maps in record key order. The canonical form differs
// in two points only: map keys sorted by UTF-16 code units, negative zero as
// "-0". Every other module goes through these functions; nobody formats JSON
// by hand.
//
// The writers accept JSON data only: a host object or a non-finite number
// throws std::invalid_argument("JSON: value is not JSON data").
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/value.h"

namespace kestu::base {

// Deepest container nesting the parser accepts (the outermost list or map is
// level 1). Far above every depth the system itself allows (value trees 64
// levels, each up to three JSON levels; 24 inside records), so an over-deep
// tree still parses and is refused by its own check. The parse itself keeps
// open containers on the heap; the bound keeps the recursive teardown of a
// parsed value, and the writers, well within the stack.
inline constexpr std::size_t JSON_MAX_DEPTH = 2048;

// A malformed JSON text. `offset` is the byte offset where parsing stopped.
class JsonSyntaxError : public std::runtime_error {
 public:
  JsonSyntaxError(const std::string& what, std::size_t offset)
      : std::runtime_error(what), offset_(offset) {}
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_;
};

// Parses one JSON text (UTF-8 bytes, no BOM; whitespace around tokens as the
// RFC allows) onto a Value. Texts become UTF-16 with \u escapes decoded
// exactly (lone surrogates kept); raw bytes inside texts must be strict UTF-8.
// Numbers become the nearest double; a number too large for a finite double
// is refused, one too small becomes zero of its sign. A later duplicate key
// replaces the value and keeps the first position. Throws JsonSyntaxError.
// The containers and texts of one parse share 64 KiB blocks for their
// control data; a part kept after the rest is dropped holds its blocks.
Value parseJson(std::string_view utf8);

// Parses a text that must be byte for byte the JSON text form of its own
// value (what appendJson writes for it): no whitespace, numbers in number
// text, only the mandatory escapes, keys in record key order and unique.
// Checked while parsing, without writing the value back. Throws
// JsonSyntaxError for any other text.
Value parseJsonTextForm(std::string_view utf8);

// JSON text form, appended as UTF-8.
void appendJson(std::string& out, const Value& value);
std::string toJson(const Value& value);

// Canonical form, appended as UTF-8.
void appendCanonical(std::string& out, const Value& value);
std::string canonicalJson(const Value& value);

// The canonical form in pieces: `buffer`'s bytes, then the value's text,
// handed to `sink` a few KiB at a time as they are written (a digest takes
// them in without the whole text ever being held); `buffer` ends empty.
using TextSink = std::function<void(std::string_view)>;
void streamCanonical(const Value& value, std::string& buffer, const TextSink& sink);

// UTF-8 length of toJson(value), counted without building the text.
std::size_t jsonByteSize(const Value& value);

// The longest number text of a finite double, sign included: 17 shortest
// digits after "-0." and five zeros ("-0.0000012345678901234567"); every
// other layout is shorter (an exponent form takes at most 24). The canonical
// form's "-0" is shorter too.
inline constexpr std::size_t MAX_NUMBER_TEXT_BYTES = 25;
// The most UTF-8 bytes one UTF-16 code unit takes in quoted text: a control
// character without a short escape or an unpaired surrogate, as \uXXXX.
inline constexpr std::size_t MAX_QUOTED_UNIT_BYTES = 6;

// Number text of a finite double ("0" for both zeros); throws
// std::invalid_argument for NaN and infinities.
void appendNumber(std::string& out, double number);
std::string numberText(double number);
std::size_t numberByteSize(double number);

// Quoted text of a UTF-16 text (with its quotation marks), as UTF-8.
void appendQuoted(std::string& out, std::u16string_view text);
std::string quotedText(std::u16string_view text);
std::size_t quotedByteSize(std::u16string_view text);

// Streams the JSON text form of a structure the caller does not hold as a
// Value, member by member; the comma between members and items is the
// writer's business, not each caller's. Keys and asciiText take texts that
// need no escape.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void open() { opening('{'); }
  void close() { closing('}'); }
  void openList() { opening('['); }
  void closeList() { closing(']'); }
  // Before each item of a list.
  void item() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  void key(std::string_view k) {
    item();
    out_.push_back('"');
    out_.append(k);
    out_.append("\":", 2);
  }
  void text(std::u16string_view t) {
    appendQuoted(out_, t);
    first_ = false;
  }
  void asciiText(std::string_view t) {
    out_.push_back('"');
    out_.append(t);
    out_.push_back('"');
    first_ = false;
  }
  void value(const Value& v) {
    appendJson(out_, v);
    first_ = false;
  }
  void raw(std::string_view s) {
    out_.append(s);
    first_ = false;
  }

 private:
  void opening(char c) {
    out_.push_back(c);
    first_ = true;
  }
  void closing(char c) {
    out_.push_back(c);
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace kestu::base
