/*
 * Admits host values into the runtime's value model and turns admitted values into canonical text,
 * sizes and hashes. `normalize` walks the type text, peeling one suffix per step, and hands Record
 * data to `jsonCopy`, whose recursion in `copyNode` charges one shared set of totals. Violations
 * are raised through `fail` at the first one met, so no partial copy is returned. Accepted forms
 * of unknown are replaced by the single shared marker, which is what lets `isUnknown` compare
 * pointers instead of contents.
 */
#include "runtime/values.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/interrupt.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "runtime/runtime.h"

namespace kestu::runtime {

namespace {

constexpr std::string_view DATA_OBJECT = "Ожидается объект данных.";
constexpr std::string_view DENSE_ARRAY = "Ожидается плотный массив в пределах лимита.";
constexpr std::string_view TEXT_LIMIT_MESSAGE =
    "Строка имеет неверный тип или превышает лимит UTF-8.";
constexpr std::string_view RECORD_DEPTH = "Превышена глубина Record.";
constexpr std::string_view RECORD_SIZE = "Превышен размер Record.";
constexpr std::string_view RECORD_ITEMS = "Record содержит слишком много элементов.";
constexpr std::string_view RECORD_FIELDS = "Record содержит слишком много полей.";
constexpr std::string_view FINITE_NUMBER = "JSON-число должно быть конечным.";
constexpr std::string_view FINITE_DATA = "Record должен содержать конечные JSON-данные без циклов.";
constexpr std::string_view TRUTH_TYPE =
    "Truth требует yes, no или unknown; числа и Boolean не преобразуются.";
constexpr std::string_view INT_TYPE = "Int требует безопасное целое число.";
constexpr std::string_view FLOAT_TYPE = "Float требует конечное число.";
constexpr std::string_view RECORD_TYPE = "Record требует JSON-объект.";

// Running totals shared by one whole jsonCopy.
struct CopyTotals {
  // List items and map entries of the whole tree; the root value itself is not counted.
  std::size_t members = 0;
  std::size_t bytes = 0;
};

// Adds before comparing, so a total of exactly the limit still passes. Only scalars and keys are
// charged: `{"a":null}` pays for the quoted key and 4 bytes for null, nothing for braces or colon.
void addBytes(CopyTotals& totals, std::size_t n) {
  totals.bytes += n;
  if (totals.bytes > RUNTIME_LIMITS.inputBytes) fail("RECORD_LIMIT", RECORD_SIZE);
}

// Values are immutable trees, so a container cannot hold itself: the path
// set of cycle detection has nothing to find and is not kept. The depth
// limit bounds the recursion.
Value copyNode(const Value& v, std::size_t depth, CopyTotals& totals) {
  base::pollInterrupt();
  // The root is at depth 0, so with the limit of 24 an empty list inside 24 others passes, while
  // an element in it would be at depth 25 and fail.
  if (depth > RUNTIME_LIMITS.recordDepth) fail("RECORD_LIMIT", RECORD_DEPTH);
  switch (v.tag()) {
    case Value::Tag::Null:
    case Value::Tag::Boolean:
      addBytes(totals, v.isNull() || v.asBoolean() ? 4 : 5);
      return v;
    case Value::Tag::Number:
      if (!std::isfinite(v.asNumber())) fail("VALUE_TYPE", FINITE_NUMBER);
      addBytes(totals, base::numberByteSize(v.asNumber()));
      return v;
    case Value::Tag::Text:
      addBytes(totals, base::quotedByteSize(boundedText(v)));
      return v;
    case Value::Tag::Object:
      // An operation is not data at all; any other host object is an object
      // of the wrong kind.
      if (v.objectAs<AdapterFunction>()) fail("VALUE_TYPE", FINITE_DATA);
      fail("VALUE_SCHEMA", DATA_OBJECT);
    case Value::Tag::List: {
      const base::List& items = dense(v);
      // Counted before the copy is reserved, so an excess is refused without allocating for it.
      totals.members += items.size();
      if (totals.members > RUNTIME_LIMITS.recordMembers) fail("RECORD_LIMIT", RECORD_ITEMS);
      base::List copy;
      copy.reserve(items.size());
      for (const Value& item : items) copy.push_back(copyNode(item, depth + 1, totals));
      return Value(std::move(copy));
    }
    case Value::Tag::Map: {
      const base::Map& map = dataKeys(v, "VALUE_SCHEMA");
      // The total spans siblings: two maps of 2500 entries under one parent fail at the second,
      // though each alone is below 4096.
      totals.members += map.size();
      if (totals.members > RUNTIME_LIMITS.recordMembers) fail("RECORD_LIMIT", RECORD_FIELDS);
      std::vector<base::Map::Entry> copy;
      copy.reserve(map.size());
      for (const auto& [key, item] : map) {
        // Keys obey the same bound as text values, but a key is a bare string and not a Value, so
        // `boundedText` cannot check it.
        if (key.size() > RUNTIME_LIMITS.textBytes ||
            base::utf8Length(key) > RUNTIME_LIMITS.textBytes)
          fail("TEXT_LIMIT", TEXT_LIMIT_MESSAGE);
        addBytes(totals, base::quotedByteSize(key));
        copy.emplace_back(key, copyNode(item, depth + 1, totals));
      }
      // The source is already in record key order with unique keys.
      return Value(std::make_shared<const base::Map>(std::move(copy)));
    }
  }
  fail("VALUE_TYPE", FINITE_DATA);
}

// The length test comes first because the unsigned subtraction would wrap for a text shorter than
// the suffix.
bool endsWith(std::u16string_view s, std::u16string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Allocated once and never deleted, so the reference stays valid even while other statics are
// destroyed at exit.
const Value& emptyRecord() {
  static const Value* empty = new Value(std::make_shared<const base::Map>());
  return *empty;
}

const Value& unknown() {
  static const Value marker = [] {
    base::MapBuilder b;
    b.set("kind", base::text(std::u16string(u"kestu-unknown")));
    return Value(b.build());
  }();
  return marker;
}

// A separately built map with the same content is not unknown here; it has to pass through
// `normalize` first.
bool isUnknown(const Value& v) { return v.isMap() && v.mapPtr() == unknown().mapPtr(); }

bool unknownMarker(const Value& v) {
  if (v.isNull() || isUnknown(v)) return true;
  if (!v.isMap()) return false;
  const base::Map& m = v.asMap();
  // Also guards `front()` below, which needs at least one entry.
  if (m.size() != 1) return false;
  const auto& [key, item] = m.entries().front();
  return key == u"kind" && item.isText() && item.asText() == u"kestu-unknown";
}

bool ownObject(const Value& v) { return v.isMap(); }

const base::Map& dataKeys(const Value& v, std::string_view code) {
  if (!ownObject(v)) fail(code, DATA_OBJECT);
  return v.asMap();
}

const base::List& dense(const Value& v, std::size_t limit) {
  if (!v.isList() || v.asList().size() > limit) fail("ARRAY_SCHEMA", DENSE_ARRAY);
  return v.asList();
}

const std::u16string& boundedText(const Value& v, std::size_t max) {
  // Each UTF-16 code unit needs at least one UTF-8 byte, so too many units already proves an
  // excess and the byte count is skipped.
  if (!v.isText() || v.asText().size() > max || base::utf8Length(v.asText()) > max)
    fail("TEXT_LIMIT", TEXT_LIMIT_MESSAGE);
  return v.asText();
}

// Totals start at zero on each call, so under `Record[]` every element gets its own limits.
Value jsonCopy(const Value& v) {
  CopyTotals totals;
  return copyNode(v, 0, totals);
}

// "Int[]?" gives "Int[]", but "Int?[]" is returned unchanged because its "?" belongs to the
// elements.
std::u16string_view baseType(std::u16string_view type) {
  return endsWith(type, u"?") ? type.substr(0, type.size() - 1) : type;
}

Value normalize(const Value& v, std::u16string_view type) {
  const bool optional = endsWith(type, u"?");
  const std::u16string_view t = baseType(type);
  // Runs before the type branches, so null is accepted for "Int?" but fails for "Int". Under plain
  // "Record" a marker-shaped map is copied as ordinary data and does not become the shared marker.
  if ((optional || t == u"Truth") && unknownMarker(v)) return unknown();
  if (t == u"Truth") {
    if (v.isText()) {
      const std::u16string& s = v.asText();
      if (s == u"unknown") return unknown();
      if (s == u"yes" || s == u"no") return v;
    }
    fail("VALUE_TYPE", TRUTH_TYPE);
  }
  if (endsWith(t, u"[]")) {
    const base::List& items = dense(v);
    // Removes one "[]" per level: "Int[][]" recurses with "Int[]", then "Int". The type text
    // therefore bounds this recursion, not the data.
    const std::u16string_view item = t.substr(0, t.size() - 2);
    base::List copy;
    copy.reserve(items.size());
    for (const Value& element : items) {
      base::pollInterrupt();
      copy.push_back(normalize(element, item));
    }
    return Value(std::move(copy));
  }
  if (t == u"Int") {
    if (!v.isNumber() || !isSafeInteger(v.asNumber())) fail("VALUE_TYPE", INT_TYPE);
    // Negative zero also equals 0 and becomes plain zero. Float keeps it, and canonical text
    // writes it as "-0", so the two zeros would hash differently.
    return v.asNumber() == 0 ? Value(0.0) : v;
  }
  if (t == u"Float") {
    if (!v.isNumber() || !std::isfinite(v.asNumber())) fail("VALUE_TYPE", FLOAT_TYPE);
    return v;
  }
  if (t == u"Text") {
    boundedText(v);
    return v;
  }
  if (t == u"Record") {
    if (!ownObject(v)) fail("VALUE_TYPE", RECORD_TYPE);
    return jsonCopy(v);
  }
  fail("VALUE_TYPE", "Неподдерживаемый тип " + base::toUtf8(type) + ".");
}

std::string canonical(const Value& v) { return base::canonicalJson(v); }

std::u16string canonicalText(const Value& v) { return base::fromUtf8(base::canonicalJson(v)); }

std::size_t byteSize(const Value& v) { return base::jsonByteSize(v); }

base::Future<std::u16string> hash(const Value& v) {
  // The canonical text goes into the digest as it is written, a few KiB at
  // a time, never held whole.
  std::string bytes = "KESTUCODE/runtime/v1";
  // Pushed separately because construction from a literal stops at the first NUL. It must be in
  // place before streaming, since the digest covers the prefix first.
  bytes.push_back('\0');
  base::Sha256 sha;
  base::streamCanonical(v, bytes, [&sha](std::string_view piece) { sha.update(piece); });
  // The digest service settles on a later turn.
  base::Future<base::Sha256Digest> digest = base::digest(std::move(sha));
  base::Promise<std::u16string> promise;
  // The callback holds its own copies of the future and the promise, as both locals are gone by
  // the time it runs. `get()` throws if the digest failed, and the catch passes that on as a
  // rejection.
  digest.onSettled([digest, promise]() mutable {
    try {
      const std::string hex = base::toHex(digest.get());
      promise.resolve(std::u16string(hex.begin(), hex.end()));
    } catch (...) {
      base::rethrowIfInterrupt(std::current_exception());
      promise.reject(std::current_exception());
    }
  });
  return promise.future();
}

// The label is stored as given; the value is not checked against it here.
Typed ev(Value value, std::u16string type) {
  return std::make_shared<const TypedValueRecord>(
      TypedValueRecord{std::move(value), std::move(type)});
}

}  // namespace kestu::runtime
