// The cost bound's size domain: what an expression can evaluate to (a known
// value, or bounds on its number range, text length, list length, members
// and JSON size), the shapes of any value of a type within a JSON size, and
// the joins and narrowings the rules (cost_rules.cpp) combine them with.
// Internal to the cost bound (cost.h is its interface).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/limits.h"
#include "base/value.h"
#include "runtime/limits.h"
#include "runtime/plan.h"
#include "runtime/values.h"

namespace kestu::runtime::cost {

using base::Value;
using compiler::Node;
using compiler::NodeKind;

// Bounds saturate here: far above any budget, far below overflow.
inline constexpr std::int64_t CAP = std::int64_t{1} << 50;
inline constexpr double MAX_SAFE = 9007199254740991.0;
// The runtime's own limits (limits.h): a list's items, a Text's UTF-8
// bytes (so its code units), a Record tree's members and JSON size.
inline constexpr std::int64_t ITEMS = static_cast<std::int64_t>(RUNTIME_LIMITS.arrayLength);
inline constexpr std::int64_t TEXT_UNITS = static_cast<std::int64_t>(RUNTIME_LIMITS.textBytes);
inline constexpr std::int64_t MEMBERS = static_cast<std::int64_t>(RUNTIME_LIMITS.recordMembers);
inline constexpr std::int64_t VALUE_BYTES = static_cast<std::int64_t>(RUNTIME_LIMITS.inputBytes);
// The unknown marker as the receipt writer writes it: what `normalize` makes
// of a null or "unknown" where a Truth or an optional value stands.
inline const std::int64_t UNKNOWN_BYTES = static_cast<std::int64_t>(byteSize(unknown()));
// The shortest JSON text normalize turns into the marker (null).
inline constexpr std::int64_t NULL_BYTES = 4;
// The JSON writer's widest number text and widest quoted code unit.
inline constexpr std::int64_t NUMBER_BYTES = base::MAX_NUMBER_TEXT_BYTES;
inline constexpr std::int64_t UNIT_BYTES = base::MAX_QUOTED_UNIT_BYTES;
// Turns of fold and repeat worked out one by one before a growing state is
// taken at its limit; fewer once the bound has walked many nodes, so that
// working it out stays quick for any program.
inline constexpr std::int64_t WIDEN_AFTER = ITEMS;
inline constexpr std::int64_t WIDEN_SOON = 8;
inline constexpr std::int64_t MANY_NODES = 2000000;

inline std::int64_t add(std::int64_t a, std::int64_t b) { return std::min(CAP, a + b); }
inline std::int64_t mul(std::int64_t a, std::int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  if (a > CAP / b) return CAP;
  return std::min(CAP, a * b);
}
inline std::int64_t clampTo(std::int64_t v, std::int64_t hi) {
  return std::max<std::int64_t>(0, std::min(v, hi));
}
inline std::int64_t ceilLog2(std::int64_t n) {
  std::int64_t k = 0;
  while ((std::int64_t{1} << k) < n) ++k;
  return k;
}
inline std::int64_t digitsOf(double magnitude) {
  std::int64_t d = 1;
  while (magnitude >= 10 && d < 17) {
    magnitude /= 10;
    ++d;
  }
  return d;
}

// What an expression can evaluate to. `exact` holds the value when it is
// known; the other members then describe that value, and otherwise bound
// every value the expression can take.
struct Shape;
using Sh = std::shared_ptr<const Shape>;

struct Shape {
  Typed exact;
  std::u16string type;                   // the static type
  bool reply = false;                    // follows the tool reply
  bool framed = false;                   // read from the reply frame's value trees
  bool mayUnknown = false;               // may be the unknown marker (or null)
  double lo = -MAX_SAFE, hi = MAX_SAFE;  // numbers
  std::int64_t units = 0;                // text: code units
  std::int64_t minLen = 0, maxLen = 0;   // lists
  Sh element;                            // lists: any element
  std::int64_t itemUnits = -1;           // lists of texts: code units of all items, if known
  std::int64_t bytes = 0;                // JSON size
  std::int64_t members = 0;              // recordWork
  // Results: which tags, and their payloads.
  bool mayOk = false, mayErr = false;
  Sh okPayload, errPayload;
  // Records of a reply shape: the members every such record holds, by key,
  // as JSON (type "Number", "Text", "Null", "Boolean", "List" or "Record");
  // null when the members are not known.
  std::shared_ptr<const std::vector<std::pair<std::u16string, Sh>>> fields;
};

bool isList(std::u16string_view type);
// The item type of a list type.
std::u16string itemOf(std::u16string_view type);

// Every value of `type` (as the plan resolves names) with a JSON text of at
// most `budget` bytes.
Sh anyOf(const Plan& plan, std::u16string_view type, std::int64_t budget, bool reply,
         int depth = 0);
// Every value of `type` within `budget` bytes that a reply frame carries:
// as anyOf, with each list holding no more items than the frame has room
// for their least value trees (FRAME_TREE_BYTES).
Sh framedOf(const Plan& plan, std::u16string_view type, std::int64_t budget);
// The room a reply frame leaves its value tree: the frame body less the least
// "tool.result" envelope (DEFAULT_REPLY_BYTES in cost.h explains the figure).
inline constexpr std::int64_t FRAME_TREE_BYTES = static_cast<std::int64_t>(base::FRAME_LIMIT) - 116;
// The least value tree of an item of `type`: {"tag":"null"} where the item
// may be null (Truth, optional), else the least tree of its kind.
std::int64_t leastTreeBytes(std::u16string_view type);

// The shape of a known value (and of a Result's payload, from its evidence).
Sh exactShape(const Plan& plan, const Typed& t, bool reply = false);
Sh shapeOfValue(const Plan& plan, const Value& v, const std::u16string& type, bool reply);
// recordWork without its limits: the members of any value, however many.
std::int64_t membersOf(const Value& v);

// The least shape covering both (null stands for "no value": a branch that
// always fails).
Sh join(const Sh& a, const Sh& b);
bool sameExact(const Sh& a, const Sh& b);
bool sameBounds(const Sh& a, const Sh& b);

std::shared_ptr<Shape> fresh(const std::u16string& type, bool reply);
Sh numberShape(const std::u16string& type, double lo, double hi, bool reply, bool mayUnknown);
Sh truthShape(bool reply, bool mayUnknown);
Sh textShape(std::int64_t units, std::int64_t bytes, bool reply, bool mayUnknown = false,
             const std::u16string& type = u"Text");
// `limit` is the JSON size the operation making the list cannot pass (the
// result limits of the stages; none for a list literal).
Sh listShape(const std::u16string& type, std::int64_t minLen, std::int64_t maxLen, Sh element,
             bool reply, std::int64_t limit = VALUE_BYTES);
// Every JSON value of the same shape as `example` whose lists hold at most
// `scale` times as many items and whose texts at most `scale` times as many
// code units, each at most `scale` times the longest in its place and those
// of one list together at most `scale` times the example list's (numbers
// any value; a list's items all take the shape of the items joined).
Sh jsonShapeOf(const Value& example, double scale, bool reply);
// The member `key` of a record shape with known fields, or null.
Sh fieldOf(const Sh& record, std::u16string_view key);
// What a read at `type` (normalize's reader domains: Int, Float, Text,
// Truth, Record, their lists, optional forms) makes of a member of shape `m`.
Sh readAs(const Plan& plan, const Sh& m, std::u16string_view type, bool reply);

// Copies a shape under another static type (a transition that only
// relabels; an Int seen as a Float keeps its range).
Sh relabel(const Sh& s, const std::u16string& type);
// A text shape narrowed to at most `units` code units.
Sh clipUnits(const Sh& s, std::int64_t units);
// The shape narrowed to values of at most `budget` JSON bytes: every size
// follows from the bytes (a code unit takes a byte, a member two).
Sh clip(const Sh& s, std::int64_t budget);

}  // namespace kestu::runtime::cost
