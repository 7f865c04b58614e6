// The one dynamic value of the toolchain: what the JSON parser produces, what
// callers hand to the runtime, and what the runtime computes with.
//
// Lists and maps are immutable once built and shared; their identity is the
// identity of the shared instance. Maps keep record key order: keys that are
// array indices (canonical decimal 0..4294967294) first, ascending, then the
// other keys in first-insertion order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace kestu::base {

class Value;
class Map;
using List = std::vector<Value>;
using ListPtr = std::shared_ptr<const List>;
using MapPtr = std::shared_ptr<const Map>;
using TextPtr = std::shared_ptr<const std::u16string>;

// Any other object a caller can hand over: a callable adapter, an abort signal,
// a cache token. Subclasses are identified with dynamic_cast.
class HostObject {
 public:
  virtual ~HostObject() = default;
};
using ObjectPtr = std::shared_ptr<HostObject>;

class Value {
 public:
  enum class Tag : std::uint8_t { Null, Boolean, Number, Text, List, Map, Object };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  explicit Value(bool b) : v_(b) {}
  explicit Value(double d) : v_(d) {}
  explicit Value(std::u16string text)
      : v_(std::make_shared<const std::u16string>(std::move(text))) {}
  explicit Value(TextPtr text) : v_(std::move(text)) {}
  explicit Value(ListPtr list) : v_(std::move(list)) {}
  explicit Value(MapPtr map) : v_(std::move(map)) {}
  explicit Value(ObjectPtr object) : v_(std::move(object)) {}
  explicit Value(List list) : v_(std::make_shared<const List>(std::move(list))) {}

  Tag tag() const { return static_cast<Tag>(v_.index()); }
  bool isNull() const { return tag() == Tag::Null; }
  bool isBoolean() const { return tag() == Tag::Boolean; }
  bool isNumber() const { return tag() == Tag::Number; }
  bool isText() const { return tag() == Tag::Text; }
  bool isList() const { return tag() == Tag::List; }
  bool isMap() const { return tag() == Tag::Map; }
  bool isObject() const { return tag() == Tag::Object; }

  bool asBoolean() const { return std::get<bool>(v_); }
  double asNumber() const { return std::get<double>(v_); }
  const std::u16string& asText() const { return *std::get<TextPtr>(v_); }
  const List& asList() const { return *std::get<ListPtr>(v_); }
  const Map& asMap() const { return *std::get<MapPtr>(v_); }

  const TextPtr& textPtr() const { return std::get<TextPtr>(v_); }
  const ListPtr& listPtr() const { return std::get<ListPtr>(v_); }
  const MapPtr& mapPtr() const { return std::get<MapPtr>(v_); }
  const ObjectPtr& objectPtr() const { return std::get<ObjectPtr>(v_); }

  // The host object as T, or null when this is not such an object.
  template <class T>
  T* objectAs() const {
    return isObject() ? dynamic_cast<T*>(std::get<ObjectPtr>(v_).get()) : nullptr;
  }

  // Same instance for lists, maps and objects; equal content for scalars.
  bool identical(const Value& other) const;

 private:
  std::variant<std::monostate, bool, double, TextPtr, ListPtr, MapPtr, ObjectPtr> v_;
};

// True for the canonical decimal form of an integer 0..4294967294.
bool isArrayIndexKey(std::u16string_view key);

class Map {
 public:
  using Entry = std::pair<std::u16string, Value>;

  Map() = default;
  // Entries must already be in record key order with unique keys; use
  // MapBuilder when they are not.
  explicit Map(std::vector<Entry> entries);

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Value* find(std::u16string_view key) const;
  bool contains(std::u16string_view key) const { return find(key) != nullptr; }

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  // Built for larger maps only; small maps are scanned.
  std::unique_ptr<std::unordered_map<std::u16string_view, std::size_t>> index_;
};

// Builds a map in record key order. Setting a key again replaces its value
// and keeps its position.
class MapBuilder {
 public:
  MapBuilder() = default;
  explicit MapBuilder(const Map& from);
  void reserve(std::size_t n) { entries_.reserve(n); }
  void set(std::u16string key, Value value);
  void set(std::string_view asciiKey, Value value);
  bool remove(std::u16string_view key);
  const Value* find(std::u16string_view key) const;
  std::size_t size() const { return entries_.size(); }
  MapPtr build();

 private:
  std::vector<Map::Entry> entries_;
  std::size_t indexKeys_ = 0;  // entries_[0, indexKeys_) are the array-index keys, ascending
  std::unique_ptr<std::unordered_map<std::u16string, std::size_t>> lookup_;
};

// Convenience constructors.
inline Value text(std::u16string t) { return Value(std::move(t)); }
Value text(std::string_view utf8);
inline Value number(double d) { return Value(d); }
inline Value boolean(bool b) { return Value(b); }
inline Value list(List items) { return Value(std::move(items)); }

}  // namespace kestu::base
