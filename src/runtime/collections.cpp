/*
 * Measures runtime values against fixed limits and builds key lists and updated records once the
 * measuring has passed. The canonical-size functions run a CanonicalCounter over a value and add
 * to a byte state owned by the caller, so one count can span several elements. recordKeys counts,
 * sizes, sorts and then copies the keys. recordFields lists the result's fields as pointers,
 * passes them through FieldMeasure for structure and then size, and copies at the end. Step
 * charges and cancellation go through the EvaluationContext, and each refusal leaves by fail()
 * with a code and a message.
 */
#include "runtime/collections.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/json.h"
#include "base/text.h"
#include "compiler/types.h"
#include "runtime/limits.h"

namespace kestu::runtime {

namespace {

// The texts of this component.
constexpr std::string_view RECORD_LIMIT = "RECORD_LIMIT";
constexpr std::string_view MSG_WORK_DEPTH = "Record depth limit";
constexpr std::string_view MSG_WORK_MEMBERS = "Record member limit";
constexpr std::string_view MSG_TOO_MANY_FIELDS = "Record содержит слишком много полей.";
constexpr std::string_view MSG_DEPTH = "Превышена глубина Record.";
constexpr std::string_view MSG_TOO_MANY_ITEMS = "Record содержит слишком много элементов.";
constexpr std::string_view MSG_SIZE = "Превышен размер Record.";
constexpr std::string_view RECORD_KEYS_BYTES = "RECORD_KEYS_BYTES";
constexpr std::string_view MSG_KEYS_BYTES = "Полный массив ключей Record превышает лимит UTF-8.";
// The evaluator's refusals of operands it did not check; only a malformed
// call reaches them here.
constexpr std::string_view VALUE_TYPE = "VALUE_TYPE";
constexpr std::string_view MSG_KEYS_RECORD = "keys требует известный Record.";
constexpr std::string_view MSG_FIELD_OPERANDS =
    "Операция поля требует Record, Text и исходные данные поля.";

// Ties a byte limit to the code and message reported when it is passed, so that one counter can
// serve four operations while each refusal still names its own.
struct ByteFamily {
  std::size_t limit;
  std::string_view code;
  std::string_view message;
};

constexpr ByteFamily APPEND_BYTES{compiler::ARRAY_APPEND_LIMITS.resultUtf8Bytes,
                                  "APPEND_RESULT_BYTES",
                                  "Полный результат append превышает лимит UTF-8."};
constexpr ByteFamily CONCAT_BYTES{compiler::ARRAY_CONCAT_LIMITS.resultUtf8Bytes,
                                  "CONCAT_RESULT_BYTES",
                                  "Полный результат concat превышает лимит UTF-8."};
constexpr ByteFamily FILTER_BYTES{compiler::FUNCTION_FILTER_LIMITS.resultUtf8Bytes,
                                  "FILTER_RESULT_BYTES",
                                  "Полный результат filter превышает лимит UTF-8."};
constexpr ByteFamily SORT_BY_BYTES{FUNCTION_SORT_BY_LIMITS.resultUtf8Bytes, "SORT_RESULT_BYTES",
                                   "Полный результат sortBy превышает лимит UTF-8."};

// Adds a container's size before descending, so a list that is too wide is refused before its
// elements are visited. The root has depth 0 and the depth test also applies to scalars. [1,[2,3]]
// counts 2 for the outer list and 2 for the inner one, 4 in all.
void walkWork(const Value& v, std::size_t depth, std::size_t& total) {
  if (depth > RUNTIME_LIMITS.recordDepth) fail(RECORD_LIMIT, MSG_WORK_DEPTH);
  if (v.isList()) {
    const base::List& items = v.asList();
    total += items.size();
    if (total > RUNTIME_LIMITS.recordMembers) fail(RECORD_LIMIT, MSG_WORK_MEMBERS);
    for (const Value& item : items) walkWork(item, depth + 1, total);
  } else if (v.isMap()) {
    const base::Map& map = v.asMap();
    total += map.size();
    if (total > RUNTIME_LIMITS.recordMembers) fail(RECORD_LIMIT, MSG_WORK_MEMBERS);
    for (const auto& [key, child] : map) walkWork(child, depth + 1, total);
  }
}

// Keys of a map sorted by UTF-16 code units, as canonical writes them.
std::vector<const base::Map::Entry*> sortedEntries(const base::Map& map) {
  // Holds pointers into the map, so the map has to outlive the returned vector. The order does not
  // change the byte total, only which addition is the first to pass a limit.
  std::vector<const base::Map::Entry*> entries;
  entries.reserve(map.size());
  for (const auto& e : map) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

std::size_t scalarCanonicalBytes(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Null:
      return 4;
    case Value::Tag::Boolean:
      return v.asBoolean() ? 4 : 5;
    case Value::Tag::Number:
      // Negative zero compares equal to 0, so the sign bit is what tells it apart; it counts as
      // two bytes, the length of "-0".
      return v.asNumber() == 0 && std::signbit(v.asNumber()) ? 2
                                                             : base::numberByteSize(v.asNumber());
    case Value::Tag::Text:
      return base::quotedByteSize(v.asText());
    default:
      // Lists and maps are taken by CanonicalCounter::walk before it asks for a scalar, so what
      // gets here has no canonical text.
      throw std::invalid_argument("canonical bytes: value is not runtime data");
  }
}

// Keeps references only. The count lives in the caller's state, which lets a new counter for the
// next element go on from where the last one stopped.
class CanonicalCounter {
 public:
  CanonicalCounter(const ByteFamily& family, CanonicalByteState& state, EvaluationContext& ctx)
      : family_(family), state_(state), ctx_(ctx) {}

  // Counts the two brackets on entry and a comma before every element but the first: [1,2] gives 2
  // + 1 + 1 + 1 = 5. A map entry adds its quoted key and one colon before its value, so {"a":1}
  // gives 2 + 4 + 1 = 7.
  void walk(const Value& v) {
    ctx_.check();
    if (v.isList()) {
      add(2);
      bool first = true;
      for (const Value& item : v.asList()) {
        if (!first) add(1);
        first = false;
        walk(item);
      }
    } else if (v.isMap()) {
      add(2);
      bool first = true;
      for (const auto* entry : sortedEntries(v.asMap())) {
        if (!first) add(1);
        first = false;
        add(base::quotedByteSize(entry->first) + 1);
        walk(entry->second);
      }
    } else {
      add(scalarCanonicalBytes(v));
    }
  }

 private:
  // Cancellation is looked at before the size, so an aborted run reports its abort reason rather
  // than a limit. A count equal to the limit still passes.
  void add(std::size_t n) {
    ctx_.check();
    state_.bytes += n;
    if (state_.bytes > family_.limit) fail(family_.code, family_.message);
  }

  const ByteFamily& family_;
  CanonicalByteState& state_;
  EvaluationContext& ctx_;
};

// <0, 0, >0, charging one step and then one per position examined.
int compareCharged(const std::u16string& a, const std::u16string& b, EvaluationContext& ctx) {
  // Comparing "ab" with "ac" charges three steps: this one and one for each of the two positions
  // read.
  ctx.step();
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    ctx.step();
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  // With no difference in the shared part the shorter text sorts first, and equal lengths mean
  // equal texts.
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The three passes of recordFields over the result's fields.
class FieldMeasure {
 public:
  // `members` starts at the number of fields of the result itself, so structure() adds only what
  // is nested inside the field values.
  explicit FieldMeasure(EvaluationContext& ctx, std::size_t members)
      : ctx_(ctx), members_(members) {}

  // Field values enter at depth 1, since the record that holds them is depth 0. Sizes are added
  // before the descent, as in walkWork.
  void structure(const Value& v, std::size_t depth) {
    ctx_.check();
    if (depth > RUNTIME_LIMITS.recordDepth) fail(RECORD_LIMIT, MSG_DEPTH);
    if (v.isList()) {
      addMembers(v.asList().size());
      for (const Value& item : v.asList()) structure(item, depth + 1);
    } else if (v.isMap()) {
      addMembers(v.asMap().size());
      for (const auto& [key, child] : v.asMap()) structure(child, depth + 1);
    }
  }

  // Sums quoted keys and scalar texts; brackets, commas and colons add nothing here. A value that
  // is no list, map or scalar is refused as a bad operand.
  void size(const Value& v) {
    if (v.isList()) {
      for (const Value& item : v.asList()) size(item);
    } else if (v.isMap()) {
      for (const auto& [key, child] : v.asMap()) {
        addBytes(base::quotedByteSize(key));
        size(child);
      }
    } else if (v.isNumber()) {
      addBytes(base::numberByteSize(v.asNumber()));
    } else if (v.isText()) {
      addBytes(base::quotedByteSize(v.asText()));
    } else if (v.isNull() || v.isBoolean()) {
      addBytes(v.isNull() || v.asBoolean() ? 4 : 5);
    } else {
      fail(VALUE_TYPE, MSG_FIELD_OPERANDS);
    }
  }

  void addBytes(std::size_t n) {
    ctx_.check();
    bytes_ += n;
    ctx_.check();
    if (bytes_ > RUNTIME_LIMITS.inputBytes) fail(RECORD_LIMIT, MSG_SIZE);
  }

  std::size_t members() const { return members_; }

 private:
  void addMembers(std::size_t n) {
    members_ += n;
    if (members_ > RUNTIME_LIMITS.recordMembers) fail(RECORD_LIMIT, MSG_TOO_MANY_ITEMS);
  }

  EvaluationContext& ctx_;
  std::size_t members_;
  std::size_t bytes_ = 0;
};

}  // namespace

std::size_t recordWork(const Value& value) {
  std::size_t total = 0;
  walkWork(value, 0, total);
  return total;
}

void appendCanonicalBytes(const Value& value, CanonicalByteState& state, EvaluationContext& ctx) {
  CanonicalCounter(APPEND_BYTES, state, ctx).walk(value);
}
void concatCanonicalBytes(const Value& value, CanonicalByteState& state, EvaluationContext& ctx) {
  CanonicalCounter(CONCAT_BYTES, state, ctx).walk(value);
}
void filterCanonicalBytes(const Value& value, CanonicalByteState& state, EvaluationContext& ctx) {
  CanonicalCounter(FILTER_BYTES, state, ctx).walk(value);
}
void sortByCanonicalBytes(const Value& value, CanonicalByteState& state, EvaluationContext& ctx) {
  CanonicalCounter(SORT_BY_BYTES, state, ctx).walk(value);
}

void listResultBytes(ListResult kind, std::size_t count,
                     const Value& (*element)(const void* source, std::size_t i), const void* source,
                     EvaluationContext& ctx) {
  const ByteFamily& family = kind == ListResult::Append   ? APPEND_BYTES
                             : kind == ListResult::Concat ? CONCAT_BYTES
                             : kind == ListResult::Filter ? FILTER_BYTES
                                                          : SORT_BY_BYTES;
  CanonicalByteState state;
  // Starts with the list's own brackets. The state then runs on through the elements, so the limit
  // applies to the whole list and not to one element: elements 1 and 2 reach 2 + 1 + 1 + 1 = 5.
  state.bytes = 2;
  for (std::size_t i = 0; i < count; ++i) {
    ctx.check();
    if (i > 0) {
      state.bytes += 1;
      if (state.bytes > family.limit) fail(family.code, family.message);
    }
    CanonicalCounter(family, state, ctx).walk(element(source, i));
  }
}

void sortKeysCharged(std::vector<const std::u16string*>& keys, EvaluationContext& ctx,
                     bool checkAfterCompare) {
  const std::size_t n = keys.size();
  std::vector<const std::u16string*> buffer(n);
  // The width of the sorted runs doubles on each pass, so five keys take three passes (1, 2, 4).
  // With no key or a single key there is no pass and nothing is charged.
  for (std::size_t width = 1; width < n; width *= 2) {
    ctx.check();
    for (std::size_t begin = 0; begin < n; begin += 2 * width) {
      // Both ends are cut at n. When the last run has no partner, mid equals n and the copy loop
      // below moves it over unchanged.
      const std::size_t mid = std::min(begin + width, n), end = std::min(begin + 2 * width, n);
      std::size_t i = begin, j = mid, out = begin;
      while (i < mid && j < end) {
        const int c = compareCharged(*keys[i], *keys[j], ctx);
        if (checkAfterCompare) ctx.check();
        // Taking the left key on a tie is what keeps the sort stable.
        buffer[out++] = c <= 0 ? keys[i++] : keys[j++];
      }
      while (i < mid) {
        ctx.check();
        buffer[out++] = keys[i++];
      }
      while (j < end) {
        ctx.check();
        buffer[out++] = keys[j++];
      }
    }
    // The merged pass is in the buffer; the swap makes it the input of the next pass and, after
    // the last one, the caller's result.
    keys.swap(buffer);
  }
}

Value recordKeys(const Value& record, EvaluationContext& ctx) {
  if (!record.isMap()) fail(VALUE_TYPE, MSG_KEYS_RECORD);
  const base::Map& map = record.asMap();
  if (map.size() > compiler::RECORD_KEYS_LIMITS.fields) fail(RECORD_LIMIT, MSG_TOO_MANY_FIELDS);
  std::vector<const std::u16string*> keys;
  keys.reserve(map.size());
  for (const auto& [key, v] : map) {
    ctx.step();
    keys.push_back(&key);
  }
  // The size of the finished list is settled before the sort, so an oversized one is refused
  // without paying for comparisons. Keys a and b give 2 + 3 + 1 + 3 = 9 bytes for ["a","b"].
  std::size_t bytes = 2;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ctx.check();
    const std::size_t n = base::quotedByteSize(*keys[i]);
    ctx.check();
    bytes += n + (i > 0 ? 1 : 0);
    if (bytes > compiler::RECORD_KEYS_LIMITS.resultUtf8Bytes)
      fail(RECORD_KEYS_BYTES, MSG_KEYS_BYTES);
  }
  sortKeysCharged(keys, ctx, false);
  ctx.check();
  base::List out;
  out.reserve(keys.size());
  for (const std::u16string* key : keys) out.emplace_back(*key);
  return Value(std::move(out));
}

Typed recordFields(const Value& record, const std::u16string& key, const Value* value, bool remove,
                   EvaluationContext& ctx) {
  if (!record.isMap() || (!remove && !value)) fail(VALUE_TYPE, MSG_FIELD_OPERANDS);
  const base::Map& map = record.asMap();
  const bool exists = map.contains(key);
  // Replacing a field or removing an absent one keeps the count. From a record of two fields, a
  // new key gives 3 and removing a present key gives 1.
  std::size_t count = map.size();
  if (remove && exists) --count;
  if (!remove && !exists) ++count;
  if (count > RUNTIME_LIMITS.recordMembers) fail(RECORD_LIMIT, MSG_TOO_MANY_FIELDS);

  // The result's fields in order: the old entries (one replaced or left
  // out), then a new key at the end.
  std::vector<std::pair<const std::u16string*, const Value*>> fields;
  fields.reserve(count);
  for (const auto& [k, v] : map) {
    ctx.check();
    // A replaced field keeps its place in the order because the new value is put where the old
    // entry stood.
    if (k == key) {
      if (!remove) fields.emplace_back(&k, value);
    } else {
      fields.emplace_back(&k, &v);
    }
  }
  if (!remove && !exists) {
    ctx.check();
    fields.emplace_back(&key, value);
  }

  // The order matters for which failure is seen: depth and member limits come first, then the step
  // charge, then the byte limit. The charge needs structure() to have run over the fields, because
  // members() holds the nested count only after that.
  FieldMeasure measure(ctx, count);
  for (const auto& [k, v] : fields) measure.structure(*v, 1);
  ctx.step(static_cast<std::int64_t>(measure.members()));
  for (const auto& [k, v] : fields) {
    measure.addBytes(base::quotedByteSize(*k));
    measure.size(*v);
  }

  ctx.check();
  base::MapBuilder builder;
  builder.reserve(fields.size());
  for (const auto& [k, v] : fields) builder.set(*k, *v);
  Value copy = normalize(Value(builder.build()), u"Record");
  ctx.check();
  return ev(std::move(copy), u"Record");
}

}  // namespace kestu::runtime
