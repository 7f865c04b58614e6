/*
 * Turns JSON frames into runtime values and runtime values into tagged trees, and checks the
 * budget and metrics records of a run. An incoming reply goes through decodeReply, which parses
 * the text, matches format and sequence, fixes the exact key list for its kind and then hands the
 * value tree to decode. Outgoing values go through encode, which follows the declared type and
 * leaves untyped data to encodeJSON. Failed checks end in refuse, which throws, so code after a
 * check may rely on what it established. The only state kept between calls is a few immutable
 * values built on first use.
 */
#include "wire/wire.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/interrupt.h"
#include "base/json.h"
#include "base/safe_integer.h"
#include "base/text.h"

namespace kestu::wire {

namespace {

// Depth counts from 0 at the root, so a node at depth 64 still passes and one at depth 65 is
// refused. encodeJSON and decode share the bound, which also limits their recursion.
constexpr int MAX_TREE_DEPTH = 64;

// Builds a map whose keys are known not to be array indices and unique, so
// the given order is already record key order.
Value record(std::initializer_list<std::pair<std::u16string_view, Value>> members) {
  std::vector<base::Map::Entry> entries;
  entries.reserve(members.size());
  for (const auto& [key, value] : members) entries.emplace_back(std::u16string(key), value);
  return Value(std::make_shared<const base::Map>(std::move(entries)));
}

Value u16Text(std::u16string_view s) { return Value(std::u16string(s)); }

Value number(std::size_t n) { return Value(static_cast<double>(n)); }

// Tags are shared: a large tree repeats them many times.
const Value& tagText(std::u16string_view tag) {
  static const Value number = u16Text(u"number"), textTag = u16Text(u"text"),
                     truth = u16Text(u"truth"), boolean = u16Text(u"boolean"),
                     null = u16Text(u"null"), array = u16Text(u"array"), rec = u16Text(u"record");
  if (tag == u"number") return number;
  if (tag == u"text") return textTag;
  if (tag == u"truth") return truth;
  if (tag == u"boolean") return boolean;
  if (tag == u"null") return null;
  if (tag == u"array") return array;
  return rec;
}

bool endsWith(std::u16string_view s, std::u16string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Scans code units and accepts a surrogate only as a high one directly followed by a low one. D83D
// DE00 passes and is skipped as a pair; DE00 alone, or D83D at the end of the text, fails.
bool wellFormed(std::u16string_view s) {
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t c = s[i];
    if (c < 0xD800 || c > 0xDFFF) continue;
    if (base::isHighSurrogate(c) && i + 1 < n && base::isLowSurrogate(s[i + 1])) {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

// The tag of a tree, or null when it has none.
const std::u16string* treeTag(const Value& tree) {
  if (!tree.isMap()) return nullptr;
  const Value* tag = tree.asMap().find(u"tag");
  return tag && tag->isText() ? &tag->asText() : nullptr;
}

Value truthTree(std::u16string_view value) {
  return record({{u"tag", tagText(u"truth")}, {u"value", u16Text(value)}});
}

// Returns -1 for anything but 0-9 and a-f. Uppercase digits are left out on purpose of the format:
// encodeNumber writes lowercase, so each number has a single spelling.
int hexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

void checkSafeNatural(const Value& v) {
  if (!safeInteger(v) || v.asNumber() < 0) refuse();
}

}  // namespace

// A function-local static is built on the first call, so the namespace-level reference in the
// header can be bound during start-up without depending on the initialization order of other
// files.
const Value& nativeToolsLimits() {
  static const Value limits = record({
      {u"transport", number(TRANSPORT_LIMIT)},
      {u"frame", number(FRAME_LIMIT)},
      {u"stderr", number(STDERR_LIMIT)},
      {u"steps", number(STEPS_LIMIT)},
      {u"output", number(OUTPUT_LIMIT)},
      {u"deadline", number(DEADLINE_MS)},
      {u"hostTimeout", number(HOST_TIMEOUT_MS)},
  });
  return limits;
}

// It never returns, which is why value-returning functions here may end in a call to it and why
// callers can use a pointer or member right after the check that guards it.
void refuse(std::string_view code, std::string_view phase) {
  throw NativeToolsDiagnostic(std::string(code), std::string(phase));
}

bool isHostErrorCode(std::u16string_view code) {
  // The sizes are compared first, since std::equal is given only the end of `c` and would
  // otherwise read past a shorter `code`. The listed codes are ASCII, so comparing char with
  // char16_t unit by unit is exact.
  for (std::string_view c : HOST_ERROR_CODES)
    if (code.size() == c.size() && std::equal(c.begin(), c.end(), code.begin())) return true;
  return false;
}

const base::Map& requireObject(const Value& value, std::string_view code, std::string_view phase) {
  if (!value.isMap()) refuse(code, phase);
  return value.asMap();
}

const base::Map& requireClosedObject(const Value& value,
                                     std::initializer_list<std::u16string_view> keys,
                                     std::string_view code) {
  if (!value.isMap()) refuse(code);
  const base::Map& m = value.asMap();
  // Equal sizes must be settled before the loop: they keep `key` from running past the end of
  // `keys`. The loop then compares position by position, so {"value","tag"} is refused where
  // {"tag","value"} is expected.
  if (m.size() != keys.size()) refuse(code);
  auto key = keys.begin();
  for (const auto& entry : m) {
    if (entry.first != *key) refuse(code);
    ++key;
  }
  return m;
}

const std::u16string& requireWellFormedText(const Value& value) {
  if (!value.isText() || !wellFormed(value.asText())) refuse();
  return value.asText();
}

std::string canonical(const Value& value) {
  try {
    return base::canonicalJson(value);
  } catch (const std::invalid_argument&) {
    refuse();  // a host object has no text
  }
}

Value parseFrame(std::string_view raw) {
  // The text-form parser refuses exactly the texts that differ from the
  // writing of their own value, without writing it back.
  try {
    return base::parseJsonTextForm(raw);
  } catch (const base::JsonSyntaxError&) {
    refuse();
  }
}

ToolReply decodeReply(std::string_view text, int sequence, const Value& unknown) {
  // Text that does not parse is refused here with parseFrame's code, NATIVE_BRIDGE_FRAME. Only a
  // frame that parsed can reach the NATIVE_BRIDGE_SEQUENCE checks below.
  const Value reply = parseFrame(text);
  const base::Map& r = requireObject(reply, "NATIVE_BRIDGE_SEQUENCE");
  // An absent member reads as null, which fails the text and number tests below, so missing keys
  // need no separate handling before the closed key check.
  const auto member = [](const base::Map& map, std::u16string_view key) {
    const Value* v = map.find(key);
    return v ? *v : Value();
  };
  const auto isText = [](const Value& v, std::u16string_view expected) {
    return v.isText() && v.asText() == expected;
  };
  const Value seq = member(r, u"sequence");
  if (!isText(member(r, u"format"), base::u16(NATIVE_TOOLS_IPC)) || !seq.isNumber() ||
      seq.asNumber() != static_cast<double>(sequence))
    refuse("NATIVE_BRIDGE_SEQUENCE");

  // The key list depends on the kind, and for results on the return form as well, so these are
  // read first and the closed check follows in each branch.
  const Value kind = member(r, u"kind");
  if (isText(kind, u"tool.error")) {
    requireClosedObject(reply, {u"format", u"sequence", u"kind", u"error"});
    const base::Map& error = requireClosedObject(member(r, u"error"), {u"code"});
    const Value code = member(error, u"code");
    if (!code.isText() || !isHostErrorCode(code.asText())) refuse();
    return ToolReply{ToolReply::Kind::HostError, Value(), Value(), base::toUtf8(code.asText())};
  }
  if (!isText(kind, u"tool.result")) refuse();

  const Value form = member(r, u"returnForm");
  // Looks at the tag only, to make sure the tool returned a record; decode checks the rest of the
  // tree.
  const auto recordTree = [&](const Value& v) {
    if (!isText(member(requireObject(v), u"tag"), u"record")) refuse();
    return v;
  };
  if (isText(form, u"plain-value")) {
    requireClosedObject(reply, {u"format", u"sequence", u"kind", u"returnForm", u"value"});
    return ToolReply{
        ToolReply::Kind::Plain, decode(recordTree(member(r, u"value")), unknown), Value(), {}};
  }
  if (isText(form, u"reported-envelope")) {
    requireClosedObject(reply,
                        {u"format", u"sequence", u"kind", u"returnForm", u"value", u"usage"});
    const Value usage = member(r, u"usage");
    const base::Map& u =
        requireClosedObject(usage, {u"inputTokens", u"outputTokens", u"reasoningTokens"});
    // The record tag and the zero counts are both checked before decode runs, so an envelope with
    // nonzero usage is refused without walking its tree.
    const Value tree = recordTree(member(r, u"value"));
    for (const auto& [key, v] : u)
      if (!v.isNumber() || v.asNumber() != 0) refuse();
    return ToolReply{ToolReply::Kind::Envelope, decode(tree, unknown), usage, {}};
  }
  refuse();
}

Value encodeNumber(double value) {
  if (!std::isfinite(value)) refuse();
  static constexpr char HEX[] = "0123456789abcdef";
  // Writing the bits instead of a decimal keeps the exact double, including the sign of zero. The
  // shift starts at 60, so the highest four bits come first: 1.0 gives "3ff0000000000000" and -0.0
  // gives "8000000000000000".
  const auto bits = std::bit_cast<std::uint64_t>(value);
  std::u16string digits(16, u'0');
  for (int i = 0; i < 16; ++i)
    digits[static_cast<std::size_t>(i)] = HEX[(bits >> (60 - 4 * i)) & 0xF];
  return record({{u"tag", tagText(u"number")}, {u"bits", Value(std::move(digits))}});
}

Value encodeNumber(const Value& value) {
  if (!value.isNumber()) refuse();
  return encodeNumber(value.asNumber());
}

// Chooses the tag from the runtime value alone. A truth held as the text "yes" therefore becomes a
// text tree here; truth trees are made only by encode, which knows the declared type.
Value encodeJSON(const Value& value, int depth) {
  if (depth > MAX_TREE_DEPTH) refuse("NATIVE_BRIDGE_LIMIT");
  base::pollInterrupt();
  switch (value.tag()) {
    case Value::Tag::Null:
      return record({{u"tag", tagText(u"null")}});
    case Value::Tag::Number:
      return encodeNumber(value.asNumber());
    case Value::Tag::Text:
      requireWellFormedText(value);
      return record({{u"tag", tagText(u"text")}, {u"value", value}});
    case Value::Tag::Boolean:
      return record({{u"tag", tagText(u"boolean")}, {u"value", value}});
    case Value::Tag::List: {
      base::List items;
      items.reserve(value.asList().size());
      for (const Value& item : value.asList()) items.push_back(encodeJSON(item, depth + 1));
      return record({{u"tag", tagText(u"array")}, {u"items", Value(std::move(items))}});
    }
    case Value::Tag::Map: {
      base::List entries;
      entries.reserve(value.asMap().size());
      // Each member becomes a two-item list [key, tree]. The pair itself adds no depth; only the
      // member's tree counts as one level deeper.
      for (const auto& [key, item] : value.asMap())
        entries.push_back(Value(base::List{Value(key), encodeJSON(item, depth + 1)}));
      return record({{u"tag", tagText(u"record")}, {u"entries", Value(std::move(entries))}});
    }
    case Value::Tag::Object:
      break;
  }
  refuse();
}

// Recurses by tag. Each branch first demands the exact keys of its tag, which is what makes the
// unchecked dereference of m.find(...) valid. `inRecord` becomes true below a record and is handed
// on through arrays, so a truth in an array in a record is refused too.
Value decode(const Value& tree, const Value& unknown, int depth, bool inRecord) {
  if (depth > MAX_TREE_DEPTH) refuse("NATIVE_BRIDGE_LIMIT");
  requireObject(tree);
  base::pollInterrupt();
  const std::u16string* tag = treeTag(tree);
  if (!tag) refuse();
  const base::Map& m = tree.asMap();
  if (*tag == u"number") {
    requireClosedObject(tree, {u"tag", u"bits"});
    const Value& bits = *m.find(u"bits");
    if (!bits.isText() || bits.asText().size() != 16) refuse();
    std::uint64_t n = 0;
    for (char16_t c : bits.asText()) {
      const int h = hexValue(c);
      if (h < 0) refuse();
      // Each digit shifts the earlier ones up by four bits; exactly 16 digits fill the 64 bits
      // without losing any. "3ff0000000000000" yields 1.0.
      n = (n << 4) | static_cast<std::uint64_t>(h);
    }
    const double d = std::bit_cast<double>(n);
    // Some bit patterns are no finite number, such as "7ff0000000000000", which is infinity.
    // Refusing them mirrors encodeNumber.
    if (!std::isfinite(d)) refuse();
    return Value(d);
  }
  if (*tag == u"text") {
    requireClosedObject(tree, {u"tag", u"value"});
    const Value& v = *m.find(u"value");
    requireWellFormedText(v);
    return v;
  }
  if (*tag == u"truth") {
    requireClosedObject(tree, {u"tag", u"value"});
    if (inRecord) refuse();
    const Value& v = *m.find(u"value");
    if (!v.isText()) refuse();
    if (v.asText() == u"unknown") return unknown;
    if (v.asText() == u"yes" || v.asText() == u"no") return v;
    refuse();
  }
  if (*tag == u"boolean") {
    requireClosedObject(tree, {u"tag", u"value"});
    const Value& v = *m.find(u"value");
    if (!v.isBoolean()) refuse();
    return v;
  }
  if (*tag == u"null") {
    requireClosedObject(tree, {u"tag"});
    return Value();
  }
  if (*tag == u"array") {
    requireClosedObject(tree, {u"tag", u"items"});
    const Value& items = *m.find(u"items");
    if (!items.isList()) refuse();
    base::List out;
    out.reserve(items.asList().size());
    for (const Value& item : items.asList())
      out.push_back(decode(item, unknown, depth + 1, inRecord));
    return Value(std::move(out));
  }
  if (*tag == u"record") {
    requireClosedObject(tree, {u"tag", u"entries"});
    const Value& entries = *m.find(u"entries");
    if (!entries.isList()) refuse();
    base::MapBuilder out;
    out.reserve(entries.asList().size());
    for (const Value& entry : entries.asList()) {
      if (!entry.isList() || entry.asList().size() != 2) refuse();
      const std::u16string& key = requireWellFormedText(entry.asList()[0]);
      // A repeated key has to be caught before `set`, because the builder would let the later
      // entry replace the earlier one.
      if (out.find(key)) refuse();
      out.set(key, decode(entry.asList()[1], unknown, depth + 1, true));
    }
    return Value(out.build());
  }
  refuse();
}

// Walks the tree and its decoded value side by side. The tree is needed because decoding loses a
// distinction: a text "yes" and a truth "yes" are the same runtime value, and only the tag tells
// them apart.
void checkType(const Value& tree, const Value& value, std::u16string_view type,
               const UnknownTest& isUnknown) {
  const bool optional = endsWith(type, u"?");
  const std::u16string_view base = optional ? type.substr(0, type.size() - 1) : type;
  // Runs before the tag is looked at, so "Int?" accepts a null or unknown value although its tree
  // is not tagged "number".
  if (optional && (value.isNull() || isUnknown(value))) return;
  const std::u16string* tag = treeTag(tree);
  if (!tag) refuse();
  if (endsWith(base, u"[]")) {
    if (*tag != u"array" || !value.isList()) refuse();
    const Value* items = tree.asMap().find(u"items");
    // The sizes must match before the loop, which uses one index for both lists.
    if (!items || !items->isList() || items->asList().size() != value.asList().size()) refuse();
    // Removes one "[]" per level: "Int[][]" checks its items as "Int[]", and those check theirs as
    // "Int".
    const std::u16string_view element = base.substr(0, base.size() - 2);
    for (std::size_t i = 0; i < value.asList().size(); ++i)
      checkType(items->asList()[i], value.asList()[i], element, isUnknown);
    return;
  }
  std::u16string_view expected;
  if (base == u"Int" || base == u"Float")
    expected = u"number";
  else if (base == u"Text")
    expected = u"text";
  else if (base == u"Truth")
    expected = u"truth";
  else if (base == u"Record")
    expected = u"record";
  else
    refuse();
  if (*tag != expected) refuse();
  // The number tag alone is enough for Float. Int also needs a safe integer, so 1.5 passes as
  // Float and is refused as Int.
  if (base == u"Int" && !safeInteger(value)) refuse();
}

Value encode(const Value& value, std::u16string_view type, const UnknownTest& isUnknown) {
  const bool optional = endsWith(type, u"?");
  const std::u16string_view base = optional ? type.substr(0, type.size() - 1) : type;
  // The unknown test comes first because the unknown value need not be the text that the Truth
  // branch requires. It applies to Truth and to any optional type, so an unknown "Text?" is also
  // written as a truth tree.
  if ((optional || base == u"Truth") && isUnknown(value)) return truthTree(u"unknown");
  if (base == u"Truth") {
    if (!value.isText() || (value.asText() != u"yes" && value.asText() != u"no")) refuse();
    return record({{u"tag", tagText(u"truth")}, {u"value", value}});
  }
  if (endsWith(base, u"[]")) {
    if (!value.isList()) refuse();
    const std::u16string_view element = base.substr(0, base.size() - 2);
    base::List items;
    items.reserve(value.asList().size());
    for (const Value& item : value.asList()) items.push_back(encode(item, element, isUnknown));
    return record({{u"tag", tagText(u"array")}, {u"items", Value(std::move(items))}});
  }
  // Whatever is neither a truth nor a list is written by its runtime kind. A null in a "Text?"
  // output thus becomes a null tree.
  return encodeJSON(value);
}

// An empty record overrides nothing, so the result is the defaults: 100000 steps, 1 adapter call,
// 131072 output bytes and 15000 ms.
Value selectBudget() { return selectBudget(Value(std::make_shared<const base::Map>())); }

Value selectBudget(const Value& value) {
  auto bind = [] { refuse("NATIVE_TARGET_BINDING", "binding"); };
  requireObject(value, "NATIVE_TARGET_BINDING", "binding");
  Value maxSteps = number(STEPS_LIMIT), maxAdapterCalls(1.0), maxOutputBytes = number(OUTPUT_LIMIT),
        deadlineMs = number(DEADLINE_MS);
  // Only collects the overrides; their values are checked after the loop. A key outside the four
  // is refused rather than ignored.
  for (const auto& [key, item] : value.asMap()) {
    if (key == u"maxSteps")
      maxSteps = item;
    else if (key == u"maxAdapterCalls")
      maxAdapterCalls = item;
    else if (key == u"maxOutputBytes")
      maxOutputBytes = item;
    else if (key == u"deadlineMs")
      deadlineMs = item;
    else
      bind();
  }
  // Both ends of the range are allowed: maxSteps may be 1 or 100000, while 0, 100001 and 1.5 are
  // refused. The kind is tested first, so asNumber is only reached for numbers.
  for (const auto& [limit, max] : {std::pair<const Value*, std::size_t>{&maxSteps, STEPS_LIMIT},
                                   {&maxOutputBytes, OUTPUT_LIMIT},
                                   {&deadlineMs, DEADLINE_MS}}) {
    if (!safeInteger(*limit) || limit->asNumber() < 1 ||
        limit->asNumber() > static_cast<double>(max))
      bind();
  }
  if (!maxAdapterCalls.isNumber() || maxAdapterCalls.asNumber() != 1) bind();
  // The members are written in this fixed order, whatever order the request gave them in.
  return record({{u"maxSteps", maxSteps},
                 {u"maxAdapterCalls", maxAdapterCalls},
                 {u"maxOutputBytes", maxOutputBytes},
                 {u"deadlineMs", deadlineMs}});
}

// Returns the reference it was given, so the result lives only as long as the argument.
// reasoningTokens is the one count that may be null.
const Value& validateMetrics(const Value& value) {
  const base::Map& m = requireClosedObject(
      value,
      {u"inputTokens", u"outputTokens", u"reasoningTokens", u"usageComplete", u"runAdapterCalls"});
  checkSafeNatural(*m.find(u"inputTokens"));
  checkSafeNatural(*m.find(u"outputTokens"));
  checkSafeNatural(*m.find(u"runAdapterCalls"));
  const Value& reasoning = *m.find(u"reasoningTokens");
  if (!reasoning.isNull()) checkSafeNatural(reasoning);
  if (!m.find(u"usageComplete")->isBoolean()) refuse();
  // checkSafeNatural has already shown this to be a non-negative integer, so only 0 and 1 get
  // through, matching the budget's single adapter call.
  if (m.find(u"runAdapterCalls")->asNumber() > 1) refuse();
  return value;
}

bool safeInteger(const Value& value) {
  if (!value.isNumber()) return false;
  return base::isSafeInteger(value.asNumber());
}

}  // namespace kestu::wire
