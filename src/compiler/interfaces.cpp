/*
 * Turns the caller's interface value into a checked, sorted table that owns its data, and looks
 * names up in it. copyInterfaces first fixes the order of the entries with inKeyOrder, then checks
 * and copies them one at a time, so the first bad entry in that order is the one reported. Faults
 * leave through report, which does not return, so a partly filled table never reaches the caller.
 * Entries are appended in sorted order, and findInterface depends on that for its binary search.
 */
#include "compiler/interfaces.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/interrupt.h"
#include "base/text.h"
#include "compiler/nfc.h"
#include "compiler/types.h"

namespace kestu::compiler {
namespace {

// Callers rely on this not returning: they go on to use the value they have just checked. The
// throw keeps that promise when `fail` returns.
[[noreturn]] void report(const FailFn& fail, std::string_view code, std::string message) {
  fail(0, code, std::move(message));
  // The reporting function must raise; never carry on with a bad table.
  throw std::logic_error("interface failure was not raised");
}

bool asciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool asciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// [A-Za-z_][A-Za-z0-9_]{0,63}
bool identifierPart(std::u16string_view s) {
  // The empty test has to come first, since s[0] and begin() + 1 below need at least one
  // character.
  if (s.empty() || s.size() > 64) return false;
  if (!asciiLetter(s[0]) && s[0] != u'_') return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char16_t c) { return asciiLetter(c) || asciiDigit(c) || c == u'_'; });
}

// Splits at the first dot. A second dot falls into the right part, where identifierPart refuses
// it: "a.b.c" gives "a" and "b.c".
bool interfaceName(std::u16string_view name) {
  const std::size_t dot = name.find(u'.');
  if (dot == std::u16string_view::npos) return false;
  return identifierPart(name.substr(0, dot)) && identifierPart(name.substr(dot + 1));
}

// [A-Za-z][A-Za-z0-9_.:-]{0,63}
bool effectLabel(std::u16string_view s) {
  if (s.empty() || s.size() > 64 || !asciiLetter(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char16_t c) {
    return asciiLetter(c) || asciiDigit(c) || c == u'_' || c == u'.' || c == u':' || c == u'-';
  });
}

constexpr std::size_t MAX_EFFECTS = 16;

bool validTypeText(const base::Value& v) { return v.isText() && validType(v.asText()); }

bool ascii(std::u16string_view s) {
  return std::all_of(s.begin(), s.end(), [](char16_t c) { return c < 0x80; });
}

// The entries in ascending code-point order of the NFC forms of their keys
// (the keys themselves break a tie). An all-ASCII table, the runner's own
// among them, is its own NFC form and is sorted without normalising.
std::vector<const base::Map::Entry*> inKeyOrder(const base::Map& table) {
  std::vector<const base::Map::Entry*> order;
  order.reserve(table.size());
  for (const auto& entry : table) order.push_back(&entry);
  auto byKey = [](const base::Map::Entry* a, const base::Map::Entry* b) {
    return base::compareCodePoints(a->first, b->first) < 0;
  };
  if (std::all_of(order.begin(), order.end(),
                  [](const base::Map::Entry* e) { return ascii(e->first); })) {
    std::sort(order.begin(), order.end(), byKey);
    return order;
  }
  std::vector<std::pair<std::string, const base::Map::Entry*>> keyed;
  keyed.reserve(order.size());
  for (const base::Map::Entry* e : order) keyed.emplace_back(nfcUtf8(e->first), e);
  // Comparing the UTF-8 bytes gives code-point order. Two different keys can share one NFC form,
  // as U+00E9 and "e" plus U+0301 do; byKey then puts the second first, because U+0065 is below
  // U+00E9.
  std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return byKey(a.second, b.second);
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
  return order;
}

}  // namespace

InterfaceTable copyInterfaces(const base::Value& value, const FailFn& fail) {
  if (!value.isMap()) report(fail, "INTERFACES", "interfaces must be a plain object");
  const base::Map& table = value.asMap();
  // Checked before inKeyOrder, so an oversized table is refused without being normalised or
  // sorted.
  if (table.size() > limit::INTERFACES.value)
    report(fail, limit::INTERFACES.code, limit::INTERFACES.message());

  // Keys are checked in ascending code-point order of their NFC forms. Every
  // key of a table that passes is ASCII; the order of other keys decides
  // which fault is reported first.
  const std::vector<const base::Map::Entry*> order = inKeyOrder(table);

  InterfaceTable out;
  out.reserve(order.size());
  for (const base::Map::Entry* keyed : order) {
    base::pollInterrupt();
    const std::u16string& key = keyed->first;
    const base::Value& entryValue = keyed->second;
    if (!interfaceName(key)) {
      report(fail, "INTERFACES", "Interface names must be module.function identifiers");
    }
    // Names are ASCII from here on.
    auto name = [&key] { return base::toUtf8(key); };
    if (!entryValue.isMap()) report(fail, "INTERFACES", "Invalid interface " + name());
    const base::Map& entry = entryValue.asMap();
    const base::Value* params = entry.find(u"params");
    const base::Value* result = entry.find(u"result");
    const base::Value* effects = entry.find(u"effects");
    // With all three keys found, a size of 3 leaves no room for an unknown fourth.
    if (entry.size() != 3 || !params || !result || !effects) {
      report(fail, "INTERFACES",
             "Interface " + name() + " requires exactly params, result, effects");
    }

    auto invalid = [&] {
      report(fail, "INTERFACES", "Invalid types or effects for interface " + name());
    };
    Interface copy;
    // invalid() ends in report, so asList() on the right of || and in the lines below is reached
    // only for a list.
    if (!params->isList() || params->asList().size() > LIMITS.params) invalid();
    copy.params.reserve(params->asList().size());
    for (const base::Value& p : params->asList()) {
      if (!validTypeText(p)) invalid();
      copy.params.push_back(p.asText());
    }
    if (!validTypeText(*result)) invalid();
    copy.result = result->asText();
    if (!effects->isList() || effects->asList().size() > MAX_EFFECTS) invalid();
    copy.effects.reserve(effects->asList().size());
    for (const base::Value& e : effects->asList()) {
      if (!e.isText() || !effectLabel(e.asText())) invalid();
      // A repeated label is a fault and is not merged: "a", "b", "a" fails at the third. With at
      // most 16 labels a linear scan is enough.
      if (std::find(copy.effects.begin(), copy.effects.end(), e.asText()) != copy.effects.end())
        invalid();
      copy.effects.push_back(e.asText());
    }
    // Only ASCII keys get this far, and NFC leaves those unchanged, so `out` ends up in plain
    // code-point order.
    out.emplace_back(key, std::move(copy));
  }
  return out;
}

const Interface* findInterface(const InterfaceTable& table, std::u16string_view name) {
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const auto& entry, std::u16string_view n) {
                               return base::compareCodePoints(entry.first, n) < 0;
                             });
  // lower_bound may stop at a greater name, hence the equality test. The pointer refers into
  // `table` and lasts only while that table is unchanged.
  return it != table.end() && it->first == name ? &it->second : nullptr;
}

}  // namespace kestu::compiler
