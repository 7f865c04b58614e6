/*
 * Builds Shapes from a known value, from a type with a byte budget, or from an example JSON value
 * scaled up, and then joins, compares, reads, relabels or narrows them. An operation that changes
 * a Shape copies it first and returns the copy, so one element or payload can be shared by several
 * parents. The recursion follows element, okPayload, errPayload and fields, and a container's
 * bytes and members are derived from those of its parts. Sizes go through add and mul, which
 * saturate at CAP instead of overflowing. The join and the narrowing functions accept a null Sh,
 * and exact values are left as they are by clip and clipUnits.
 */
#include "runtime/cost_domain.h"

#include <cfloat>
#include <cmath>

#include "base/json.h"
#include "runtime/collections.h"
#include "runtime/evaluator.h"
#include "runtime/named_records.h"

namespace kestu::runtime::cost {

using base::Value;
using compiler::Node;
using compiler::NodeKind;

// The size must exceed two, so a bare "[]" with no item type is not a list. EmptyArray counts as
// one although it has no suffix.
bool isList(std::u16string_view type) {
  std::u16string_view b = baseType(type);
  return (b.size() > 2 && b.substr(b.size() - 2) == u"[]") || b == u"EmptyArray";
}
// Removes one suffix only, so Text[][] gives Text[]. A type without the suffix comes back
// unchanged, EmptyArray included, and recursion over item types has to allow for that.
std::u16string itemOf(std::u16string_view type) {
  std::u16string_view b = baseType(type);
  if (b.size() > 2 && b.substr(b.size() - 2) == u"[]") b.remove_suffix(2);
  return std::u16string(b);
}

// Counts each nested value once plus everything below it: [1,[2,3]] gives 1 for the number, 1 for
// the inner list and 2 for its items, 4 in all. A scalar or an empty container gives 0.
std::int64_t membersOf(const Value& v) {
  std::int64_t n = 0;
  if (v.isList()) {
    for (const Value& e : v.asList()) n = add(n, add(1, membersOf(e)));
  } else if (v.isMap()) {
    for (const auto& [k, e] : v.asMap()) n = add(n, add(1, membersOf(e)));
  }
  return n;
}

Sh shapeOfValue(const Plan& plan, const Value& v, const std::u16string& type, bool reply) {
  auto s = std::make_shared<Shape>();
  s->type = type;
  s->reply = reply;
  // Set before the marker test below, so that the early return also carries the right size.
  s->bytes = static_cast<std::int64_t>(canonicalByteSize(v));
  if (unknownMarker(v)) {
    s->mayUnknown = true;
    s->lo = s->hi = 0;  // as fresh: the marker widens no range
    return s;
  }
  switch (v.tag()) {
    case Value::Tag::Number:
      s->lo = s->hi = v.asNumber();
      break;
    case Value::Tag::Text:
      s->units = static_cast<std::int64_t>(v.asText().size());
      break;
    case Value::Tag::List: {
      const base::List& items = v.asList();
      s->minLen = s->maxLen = static_cast<std::int64_t>(items.size());
      s->members = membersOf(v);
      const std::u16string item = itemOf(type);
      Sh element;
      for (const Value& e : items) {
        Sh one = shapeOfValue(plan, e, item, reply);
        if (!element) {
          element = one;
          continue;
        }
        // Type and reply need no merging because each item was shaped with the same two arguments.
        // Lengths and sizes take the widest of both, so [3,"abcd"] would keep the units of the
        // text and the range of both items.
        auto j = std::make_shared<Shape>(*element);
        j->mayUnknown |= one->mayUnknown;
        j->lo = std::min(j->lo, one->lo);
        j->hi = std::max(j->hi, one->hi);
        j->units = std::max(j->units, one->units);
        j->bytes = std::max(j->bytes, one->bytes);
        j->members = std::max(j->members, one->members);
        j->maxLen = std::max(j->maxLen, one->maxLen);
        j->minLen = std::min(j->minLen, one->minLen);
        if (one->element) j->element = one->element;  // nested lists: widened below
        element = j;
      }
      // The merge above keeps only the last inner element it saw, which need not cover the others.
      // For nested lists the element is therefore replaced by any value of the item type that fits
      // the largest item's bytes.
      if (element && element->element) element = anyOf(plan, item, element->bytes, reply);
      // An empty list still gets an element shape, built with a budget of 0, so later steps need
      // not test for null.
      s->element = element ? element : anyOf(plan, item, 0, reply);
      break;
    }
    case Value::Tag::Map:
      s->members = membersOf(v);
      break;
    default:
      break;
  }
  return s;
}

Sh exactShape(const Plan& plan, const Typed& t, bool reply) {
  // shapeOfValue returns a shared const shape, so it is copied before exact and the Result flags
  // are set.
  auto s = std::make_shared<Shape>(*shapeOfValue(plan, t->value, t->type, reply));
  s->exact = t;
  if (const ResultEvidence* e = plan.resultEvidence.find(t)) {
    const ResultEntry* entry = plan.findResult(t->type);
    // The evidence decides the tag, so exactly one of mayOk and mayErr is set. Without evidence
    // both stay false and no payload is attached.
    s->mayOk = e->tag == u"ok";
    s->mayErr = !s->mayOk;
    if (entry) {
      const std::u16string payloadType = s->mayOk ? entry->definition->successType : u"Text";
      Sh payload = shapeOfValue(plan, e->payload, payloadType, reply);
      (s->mayOk ? s->okPayload : s->errPayload) = payload;
    }
  }
  return s;
}

Sh anyOf(const Plan& plan, std::u16string_view type, std::int64_t budget, bool reply, int depth) {
  auto s = std::make_shared<Shape>();
  s->type = std::u16string(type);
  s->reply = reply;
  // Negative budgets become 0 here. The subtractions below can still go under zero, which is why
  // the lengths derived from them are clamped again.
  budget = clampTo(budget, VALUE_BYTES);
  const bool optional = !type.empty() && type.back() == u'?';
  std::u16string_view b = baseType(type);
  s->mayUnknown = optional || b == u"Truth" || b == u"Unknown";
  if (b == u"Unknown") s->lo = s->hi = 0;  // as fresh: the marker widens no range
  if (b == u"Int") {
    // A number of d digits needs d bytes (and one more for a sign).
    double m = MAX_SAFE;
    // A budget of 3 gives -999 to 999; the sign's byte is ignored, which only makes the range
    // wider. From 16 digits on, the power of ten would pass MAX_SAFE, so that limit is used
    // instead. A budget of 0 is treated as one digit.
    if (budget < 16) m = std::pow(10.0, static_cast<double>(std::max<std::int64_t>(budget, 1))) - 1;
    s->lo = -m;
    s->hi = m;
    s->bytes = std::min(budget, std::int64_t{17});
  } else if (b == u"Float") {
    s->lo = -DBL_MAX;
    s->hi = DBL_MAX;
    s->bytes = std::min(budget, NUMBER_BYTES);
  } else if (b == u"Text") {
    // Two bytes go to the quotes, and each code unit needs at least one of the rest.
    s->units = clampTo(budget - 2, TEXT_UNITS);
    s->bytes = budget;
  } else if (b == u"Truth") {
    s->bytes = std::min<std::int64_t>(budget, 5);
  } else if (isList(b)) {
    const std::u16string item = itemOf(b);
    // [x,y]: each element takes its shortest JSON text and a separator.
    std::u16string_view ib = baseType(item);
    const std::int64_t shortest = ib == u"Int" || ib == u"Float" ? 1 : ib == u"Truth" ? 4 : 2;
    // A list of n items takes n shortest texts, n - 1 commas and two brackets. For Int and 9 bytes
    // this gives 8 / 2 = 4, as in [1,2,3,4].
    s->maxLen = clampTo((budget - 1) / (shortest + 1), ITEMS);
    // itemOf returns EmptyArray unchanged, so this call would recur on the same type without end.
    // The depth limit stops it with a default Shape.
    s->element =
        depth > 24 ? std::make_shared<Shape>() : anyOf(plan, item, budget - 2, reply, depth + 1);
    s->bytes = budget;
    // normalize turns each null (or "unknown") item into the unknown marker.
    if (s->element->mayUnknown)
      s->bytes = add(budget, mul((budget - 1) / (NULL_BYTES + 1), UNKNOWN_BYTES - NULL_BYTES));
    // Each member takes at least one byte and a separator, so 11 bytes hold at most 5. This counts
    // nested members too, not just the items of this list.
    s->members = std::max<std::int64_t>(0, (budget - 1) / 2);
  } else {
    // Record, schema and Result values, and anything else: a JSON tree.
    s->bytes = budget;
    s->members = clampTo((budget - 1) / 2, MEMBERS);
    if (const ResultEntry* r = plan.findResult(b)) {
      s->mayOk = s->mayErr = true;
      // Either payload may use the whole budget, because only the total size of the Result is
      // known here.
      s->okPayload = anyOf(plan, r->definition->successType, budget, reply, depth + 1);
      s->errPayload = anyOf(plan, u"Text", budget, reply, depth + 1);
    }
  }
  // Comes last so that it covers all branches: a small budget limits the JSON that is read, but
  // the marker replacing a null can be longer than that.
  if (s->mayUnknown) s->bytes = std::max<std::int64_t>(s->bytes, UNKNOWN_BYTES);
  return s;
}

// A base type that differs from the type means an optional one, whose shortest tree is the null
// tree.
std::int64_t leastTreeBytes(std::u16string_view type) {
  // The wire codec's trees in the text form, each at its shortest.
  const std::u16string_view b = baseType(type);
  if (b != type || b == u"Truth") return 14;    // {"tag":"null"}
  if (b == u"Int" || b == u"Float") return 42;  // {"tag":"number","bits":"<16 hex>"}
  if (b == u"Text") return 25;                  // {"tag":"text","value":""}
  if (isList(b)) return 26;                     // {"tag":"array","items":[]}
  return 14;                                    // a record member may be anything, null at least
}

// Starts from anyOf and then tightens it, since a value tree in the frame is longer than the plain
// JSON text the budget measures. The result is never looser in items or members than anyOf's.
Sh framedOf(const Plan& plan, std::u16string_view type, std::int64_t budget) {
  auto s = std::make_shared<Shape>(*anyOf(plan, type, budget, true));
  s->framed = true;
  const std::u16string_view b = baseType(type);
  // EmptyArray is its own item type, and the recursion below has no depth limit, so it must not
  // enter this branch.
  if (isList(b) && b != u"EmptyArray") {
    const std::u16string item = itemOf(b);
    // Each item takes its tree and a comma in the frame.
    const std::int64_t most = FRAME_TREE_BYTES / (leastTreeBytes(item) + 1);
    if (s->maxLen > most) {
      s->maxLen = most;
      // Fewer items also mean fewer members: each remaining item counts as itself plus its own
      // members.
      s->members = std::min(s->members, mul(most, add(s->element->members, 1)));
    }
    if (s->element->mayUnknown)
      s->bytes = add(
          std::max<std::int64_t>(budget, 0),
          mul(std::min((budget - 1) / (NULL_BYTES + 1), s->maxLen), UNKNOWN_BYTES - NULL_BYTES));
    // Replaced last, because the steps above read the members and mayUnknown of the element that
    // anyOf made.
    s->element = framedOf(plan, item, std::max<std::int64_t>(0, budget - 2));
  } else if (!s->okPayload && !s->errPayload && b != u"Int" && b != u"Float" && b != u"Text" &&
             b != u"Truth") {
    // A record member takes 15 bytes of the frame at least (a list item of
    // {"tag":"null"} and its comma; an entry ["",{"tag":"null"}] takes more).
    s->members = std::min(s->members, FRAME_TREE_BYTES / 15);
  }
  return s;
}

// Compares the pointers first, then the type and the canonical text, so values held in separate
// objects can still match. If either shape is not exact the answer is false.
bool sameExact(const Sh& a, const Sh& b) {
  if (!a->exact || !b->exact) return false;
  if (a->exact == b->exact) return true;
  return a->exact->type == b->exact->type &&
         canonical(a->exact->value) == canonical(b->exact->value);
}

// Equal exact values stay exact; otherwise exact is dropped and each bound is widened to cover
// both sides. For example, ranges 1 to 5 and 3 to 9 give 1 to 9.
Sh join(const Sh& a, const Sh& b) {
  if (!a) return b;
  if (!b) return a;
  if (sameExact(a, b)) return a;
  auto s = std::make_shared<Shape>(*a);
  s->exact = nullptr;
  s->reply = a->reply || b->reply;
  // A joined value is framed only if both sides are, whereas following the reply on one side is
  // enough for reply.
  s->framed = a->framed && b->framed;
  s->mayUnknown = a->mayUnknown || b->mayUnknown;
  s->lo = std::min(a->lo, b->lo);
  s->hi = std::max(a->hi, b->hi);
  s->units = std::max(a->units, b->units);
  s->minLen = std::min(a->minLen, b->minLen);
  s->maxLen = std::max(a->maxLen, b->maxLen);
  // -1 means the total is not known, and one unknown side makes the joined total unknown as well.
  s->itemUnits = a->itemUnits >= 0 && b->itemUnits >= 0 ? std::max(a->itemUnits, b->itemUnits) : -1;
  s->element = (a->element && b->element) ? join(a->element, b->element)
                                          : (a->element ? a->element : b->element);
  s->bytes = std::max(a->bytes, b->bytes);
  s->members = std::max(a->members, b->members);
  s->mayOk = a->mayOk || b->mayOk;
  s->mayErr = a->mayErr || b->mayErr;
  s->okPayload = join(a->okPayload, b->okPayload);
  s->errPayload = join(a->errPayload, b->errPayload);
  // Null gives way to the other side's type, so joining Null with Number gives Number in either
  // order.
  if (a->type != b->type && !a->fields) s->type = a->type == u"Null" ? b->type : a->type;
  s->fields = nullptr;
  // Fields survive only if both records have the same number of members and each key of the first
  // is found in the second. The order may differ; one missing key drops the whole list of fields.
  if (a->fields && b->fields && a->fields->size() == b->fields->size()) {
    auto joined = std::make_shared<std::vector<std::pair<std::u16string, Sh>>>();
    for (std::size_t i = 0; i < a->fields->size(); ++i) {
      const auto& [key, m] = (*a->fields)[i];
      const Sh other = fieldOf(b, key);
      if (!other) {
        joined = nullptr;
        break;
      }
      joined->emplace_back(key, join(m, other));
    }
    s->fields = joined;
  }
  return s;
}

namespace {

// Compares position by position, so the same keys in another order count as different. It recurs
// through sameBounds for each member.
bool sameFields(const Sh& a, const Sh& b) {
  if (a->fields == b->fields) return true;
  if (!a->fields || !b->fields || a->fields->size() != b->fields->size()) return false;
  for (std::size_t i = 0; i < a->fields->size(); ++i)
    if ((*a->fields)[i].first != (*b->fields)[i].first ||
        !sameBounds((*a->fields)[i].second, (*b->fields)[i].second))
      return false;
  return true;
}

}  // namespace

// Null means either that the fields are not known or that the key is absent, and callers cannot
// tell the two apart.
Sh fieldOf(const Sh& record, std::u16string_view key) {
  if (!record || !record->fields) return nullptr;
  for (const auto& [k, m] : *record->fields)
    if (k == key) return m;
  return nullptr;
}

Sh jsonShapeOf(const Value& v, double scale, bool reply) {
  auto s = std::make_shared<Shape>();
  s->reply = reply;
  // Rounds up, so 3 items at a scale of 1.5 allow 5, and then clamps to the cap.
  auto scaled = [&](std::size_t n, std::int64_t cap) {
    return clampTo(static_cast<std::int64_t>(std::ceil(static_cast<double>(n) * scale)), cap);
  };
  switch (v.tag()) {
    case Value::Tag::Number:
      s->type = u"Number";
      s->lo = -DBL_MAX;
      s->hi = DBL_MAX;
      s->bytes = NUMBER_BYTES;
      break;
    case Value::Tag::Text:
      s->type = u"Text";
      s->units = scaled(v.asText().size(), TEXT_UNITS);
      s->bytes = add(2, mul(UNIT_BYTES, s->units));
      break;
    case Value::Tag::Null:
      s->type = u"Null";
      s->mayUnknown = true;
      s->bytes = NULL_BYTES;
      break;
    case Value::Tag::Boolean:
      s->type = u"Boolean";
      s->bytes = 5;
      break;
    case Value::Tag::List: {
      s->type = u"List";
      Sh element;
      std::size_t units = 0;
      bool texts = true;
      for (const Value& e : v.asList()) {
        element = join(element, jsonShapeOf(e, scale, reply));
        texts = texts && e.isText();
        if (e.isText()) units += e.asText().size();
      }
      s->maxLen = scaled(v.asList().size(), ITEMS);
      // The total can be much tighter than length times longest item. For ["ab","cde"] at scale 2
      // the element has 6 units and the list 4 items, which alone would allow 24, while the total
      // is 10.
      if (texts) s->itemUnits = scaled(units, mul(ITEMS, TEXT_UNITS));
      s->element = element ? element : fresh(u"Null", reply);
      s->bytes = add(2, mul(s->maxLen, add(s->element->bytes, 1)));
      s->members = mul(s->maxLen, add(s->element->members, 1));
      break;
    }
    case Value::Tag::Map: {
      s->type = u"Record";
      auto fields = std::make_shared<std::vector<std::pair<std::u16string, Sh>>>();
      // Two bytes for the braces; each member then adds its quoted key, a colon, a comma and its
      // value.
      s->bytes = 2;
      for (const auto& [key, e] : v.asMap()) {
        Sh m = jsonShapeOf(e, scale, reply);
        s->bytes =
            add(s->bytes, add(static_cast<std::int64_t>(base::quotedByteSize(key)) + 2, m->bytes));
        s->members = add(s->members, add(1, m->members));
        fields->emplace_back(key, m);
      }
      s->fields = fields;
      break;
    }
    default:
      break;
  }
  return s;
}

// Works out the shape for the base type first and adds the optional form at the end. A list
// without a known element, and other types, fall back to anyOf within the member's bytes.
Sh readAs(const Plan& plan, const Sh& m, std::u16string_view type, bool reply) {
  const bool optional = !type.empty() && type.back() == u'?';
  const std::u16string_view b = baseType(type);
  Sh out;
  if (b == u"Int") {
    out = numberShape(u"Int", std::max(m->lo, -MAX_SAFE), std::min(m->hi, MAX_SAFE), reply, false);
  } else if (b == u"Float") {
    out = numberShape(u"Float", m->lo, m->hi, reply, false);
  } else if (b == u"Text") {
    out = textShape(m->units, m->bytes, reply);
  } else if (b == u"Truth") {
    // "yes", "no", or the marker for null and "unknown".
    out = truthShape(reply, true);
  } else if (b == u"Record") {
    auto r = std::make_shared<Shape>(*m);
    r->type = u"Record";
    r->reply = reply;
    out = r;
  } else if (isList(b) && m->element) {
    Sh element = readAs(plan, m->element, itemOf(b), reply);
    auto list = std::make_shared<Shape>(
        *listShape(std::u16string(b), m->minLen, m->maxLen, element, reply));
    // Kept only for plain Text items, since the total counts code units of texts. listShape leaves
    // it at -1 otherwise.
    if (itemOf(b) == u"Text") list->itemUnits = m->itemUnits;
    out = list;
  } else {
    out = anyOf(plan, type, m->bytes, reply);
  }
  if (optional) {
    auto o = std::make_shared<Shape>(*out);
    o->type = std::u16string(type);
    o->mayUnknown = true;
    o->bytes = std::max(o->bytes, UNKNOWN_BYTES);
    out = o;
  }
  return out;
}

// An exact shape equals only another exact one with the same value, even if all bounds agree.
// Otherwise each bound must match, down through elements, payloads and fields.
bool sameBounds(const Sh& a, const Sh& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (a->exact || b->exact) return sameExact(a, b);
  return a->type == b->type && a->reply == b->reply && a->mayUnknown == b->mayUnknown &&
         a->lo == b->lo && a->hi == b->hi && a->units == b->units && a->minLen == b->minLen &&
         a->maxLen == b->maxLen && a->bytes == b->bytes && a->members == b->members &&
         a->itemUnits == b->itemUnits && a->framed == b->framed && a->mayOk == b->mayOk &&
         a->mayErr == b->mayErr && sameBounds(a->element, b->element) &&
         sameBounds(a->okPayload, b->okPayload) && sameBounds(a->errPayload, b->errPayload) &&
         sameFields(a, b);
}

// Returns a shape that can still be changed, for the builders here to fill in. Sizes start at 0,
// so for types other than Unknown the caller must set bytes.
std::shared_ptr<Shape> fresh(const std::u16string& type, bool reply) {
  auto s = std::make_shared<Shape>();
  s->type = type;
  s->reply = reply;
  if (type == u"Unknown") {
    // The marker alone: no number, so it widens no range it is joined with.
    s->mayUnknown = true;
    s->lo = s->hi = 0;
    s->bytes = UNKNOWN_BYTES;
  }
  return s;
}

Sh numberShape(const std::u16string& type, double lo, double hi, bool reply, bool mayUnknown) {
  auto s = std::make_shared<Shape>();
  s->type = type;
  s->reply = reply;
  s->mayUnknown = mayUnknown;
  const bool isInt = baseType(type) == u"Int";
  const double bound = isInt ? MAX_SAFE : DBL_MAX;
  // NaN is replaced before the comparison, as comparing with it is always false; an unknown end
  // becomes the full bound.
  s->lo = std::max(-bound, std::isnan(lo) ? -bound : lo);
  s->hi = std::min(bound, std::isnan(hi) ? bound : hi);
  if (s->lo > s->hi) std::swap(s->lo, s->hi);
  if (isInt) {
    const double m = std::max(std::fabs(s->lo), std::fabs(s->hi));
    // The longer magnitude sets the digits and a negative low end adds the sign: -12 to 345 gives
    // 3 + 1 = 4 bytes.
    s->bytes = digitsOf(m) + (s->lo < 0 ? 1 : 0);
  } else {
    s->bytes = NUMBER_BYTES;
  }
  if (mayUnknown) s->bytes = std::max(s->bytes, UNKNOWN_BYTES);
  return s;
}

Sh truthShape(bool reply, bool mayUnknown) {
  auto s = fresh(u"Truth", reply);
  s->mayUnknown = mayUnknown;
  // Without the marker the longest text is "yes", which takes 5 bytes with its quotes.
  s->bytes = mayUnknown ? UNKNOWN_BYTES : 5;
  return s;
}

Sh textShape(std::int64_t units, std::int64_t bytes, bool reply, bool mayUnknown,
             const std::u16string& type) {
  auto s = fresh(type, reply);
  s->units = clampTo(units, TEXT_UNITS);
  // Each code unit writes at most UNIT_BYTES in quoted form (\u escapes).
  s->bytes = std::min(add(bytes, 0), add(2, mul(UNIT_BYTES, s->units)));
  s->mayUnknown = mayUnknown;
  if (mayUnknown) s->bytes = std::max(s->bytes, UNKNOWN_BYTES);
  return s;
}

Sh listShape(const std::u16string& type, std::int64_t minLen, std::int64_t maxLen, Sh element,
             bool reply, std::int64_t limit) {
  auto s = fresh(type, reply);
  s->minLen = clampTo(minLen, ITEMS);
  s->maxLen = clampTo(maxLen, ITEMS);
  if (s->minLen > s->maxLen) s->minLen = s->maxLen;
  s->element = element;
  const std::int64_t eb = element ? element->bytes : 0;
  const std::int64_t em = element ? element->members : 0;
  // Brackets plus, for each item, its bytes and a comma: 3 items of 4 bytes give 2 + 3 * 5 = 17.
  // The limit cuts the bytes but not maxLen.
  s->bytes = std::min(limit, add(2, mul(s->maxLen, add(eb, 1))));
  // A member takes at least two bytes (a value and a separator).
  s->members = std::min(mul(s->maxLen, add(em, 1)), s->bytes / 2 + 1);
  return s;
}

Sh relabel(const Sh& s, const std::u16string& type) {
  if (!s || s->type == type) return s;
  auto r = std::make_shared<Shape>(*s);
  r->type = type;
  // The exact value carries its own type, which would contradict the new label. The bounds copied
  // with it still hold.
  if (r->exact) r->exact = nullptr;
  if (baseType(type) == u"Float" && baseType(s->type) == u"Int") r->bytes = NUMBER_BYTES;
  return r;
}

// Exact shapes and texts already short enough come back unchanged. The marker is not subject to
// the text limit, so its size remains the least bound where it is possible.
Sh clipUnits(const Sh& s, std::int64_t units) {
  if (!s || s->exact || s->units <= units) return s;
  auto c = std::make_shared<Shape>(*s);
  c->units = std::max<std::int64_t>(units, 0);
  c->bytes = std::min(c->bytes, add(2, mul(UNIT_BYTES, c->units)));
  if (c->mayUnknown) c->bytes = std::max(c->bytes, UNKNOWN_BYTES);
  return c;
}

// A budget of 11 leaves at most 9 code units, 5 members and 5 items, and gives the element 9
// bytes. The number range, itemUnits and fields are not narrowed, so they may be looser than the
// new size allows.
Sh clip(const Sh& s, std::int64_t budget) {
  if (!s || s->exact || s->bytes <= budget) return s;
  budget = std::max<std::int64_t>(budget, 0);
  auto c = std::make_shared<Shape>(*s);
  c->bytes = budget;
  c->units = std::min(c->units, std::max<std::int64_t>(0, budget - 2));
  c->members = std::min(c->members, std::max<std::int64_t>(0, (budget - 1) / 2));
  c->maxLen = std::min(c->maxLen, std::max<std::int64_t>(0, (budget - 1) / 2));
  // Follows the cut of maxLen, so that the shortest length never passes the longest.
  c->minLen = std::min(c->minLen, c->maxLen);
  c->element = clip(c->element, budget - 2);
  c->okPayload = clip(c->okPayload, budget);
  c->errPayload = clip(c->errPayload, budget);
  return c;
}

}  // namespace kestu::runtime::cost
