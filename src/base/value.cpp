/*
 * Implements equality of dynamic values, the key-order rule of maps, and the builder that
 * establishes that order. MapBuilder keeps its entries sorted into array-index keys and then the
 * others while they are set, and build() hands the finished vector to an immutable Map. Both scan
 * short entry lists and hash longer ones; the builder has to drop its hash table whenever
 * positions shift.
 */
#include "base/value.h"

#include <algorithm>

#include "base/text.h"

namespace kestu::base {

namespace {

constexpr std::size_t kIndexThreshold = 12;

// Numeric value of an array-index key; only called on keys that are one.
std::uint64_t indexValue(std::u16string_view key) {
  std::uint64_t n = 0;
  for (char16_t c : key) n = n * 10 + (c - u'0');
  return n;
}

// Canonical keys have no leading zeros, so the shorter one is the smaller number: "9" sorts before
// "10" although its first digit is larger.
bool indexLess(std::u16string_view a, std::u16string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

bool Value::identical(const Value& other) const {
  if (v_.index() != other.v_.index()) return false;
  switch (tag()) {
    case Tag::Null:
      return true;
    case Tag::Boolean:
      return asBoolean() == other.asBoolean();
    case Tag::Number:
      // Plain floating-point equality: 0 and -0 are identical, while NaN is not identical even to
      // itself.
      return asNumber() == other.asNumber();
    case Tag::Text:
      return textPtr() == other.textPtr() || asText() == other.asText();
    case Tag::List:
      return listPtr() == other.listPtr();
    case Tag::Map:
      return mapPtr() == other.mapPtr();
    case Tag::Object:
      return objectPtr() == other.objectPtr();
  }
  return false;
}

bool isArrayIndexKey(std::u16string_view key) {
  if (key.empty() || key.size() > 10) return false;
  if (key[0] == u'0') return key.size() == 1;
  for (char16_t c : key)
    if (c < u'0' || c > u'9') return false;
  // Nine digits always fit. Ten digits need the numeric test, which accepts 4294967294 and refuses
  // 4294967295; the 64-bit sum cannot overflow at this length.
  return key.size() < 10 || indexValue(key) <= 4294967294ull;
}

Map::Map(std::vector<Entry> entries) : entries_(std::move(entries)) {
  if (entries_.size() > kIndexThreshold) {
    index_ = std::make_unique<std::unordered_map<std::u16string_view, std::size_t>>();
    index_->reserve(entries_.size());
    // The index keys are views into the strings of entries_, so the entries must not be changed or
    // reallocated after this point.
    for (std::size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].first, i);
  }
}

const Value* Map::find(std::u16string_view key) const {
  if (index_) {
    auto it = index_->find(key);
    return it == index_->end() ? nullptr : &entries_[it->second].second;
  }
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

// Relies on the source map being in record key order: the leading run of array-index keys is then
// all of them, and its length is the insertion boundary.
MapBuilder::MapBuilder(const Map& from) {
  entries_ = from.entries();
  while (indexKeys_ < entries_.size() && isArrayIndexKey(entries_[indexKeys_].first)) ++indexKeys_;
}

const Value* MapBuilder::find(std::u16string_view key) const {
  if (lookup_) {
    auto it = lookup_->find(std::u16string(key));
    return it == lookup_->end() ? nullptr : &entries_[it->second].second;
  }
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

void MapBuilder::set(std::u16string key, Value value) {
  if (const Value* existing = find(key)) {
    const_cast<Value&>(*existing) = std::move(value);
    return;
  }
  if (isArrayIndexKey(key)) {
    // Searches only the index-key prefix. With "2", "10", "a" present, "7" goes between "2" and
    // "10".
    auto pos = std::upper_bound(
        entries_.begin(), entries_.begin() + indexKeys_, key,
        [](const std::u16string& k, const Map::Entry& e) { return indexLess(k, e.first); });
    entries_.emplace(pos, std::move(key), std::move(value));
    ++indexKeys_;
    lookup_.reset();  // positions moved
  } else {
    entries_.emplace_back(std::move(key), std::move(value));
    if (lookup_) lookup_->emplace(entries_.back().first, entries_.size() - 1);
  }
  // Also rebuilds the table just dropped by an index-key insertion. Its keys are copies, unlike
  // those of Map, because entries_ can still move its strings.
  if (!lookup_ && entries_.size() > kIndexThreshold) {
    lookup_ = std::make_unique<std::unordered_map<std::u16string, std::size_t>>();
    for (std::size_t i = 0; i < entries_.size(); ++i) lookup_->emplace(entries_[i].first, i);
  }
}

void MapBuilder::set(std::string_view asciiKey, Value value) {
  set(u16(asciiKey), std::move(value));
}

bool MapBuilder::remove(std::u16string_view key) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == key) {
      if (i < indexKeys_) --indexKeys_;
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      // Later positions have shifted down by one. find() scans until the next set() of a new key
      // rebuilds the table.
      lookup_.reset();
      return true;
    }
  }
  return false;
}

// Moves the entries out and leaves the builder empty for reuse. A lookup or boundary left over
// would refer to entries that are gone.
MapPtr MapBuilder::build() {
  lookup_.reset();
  indexKeys_ = 0;
  return std::make_shared<const Map>(std::move(entries_));
}

Value text(std::string_view utf8) { return Value(fromUtf8(utf8)); }

}  // namespace kestu::base
