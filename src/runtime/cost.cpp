/*
 * Works out how many steps and receipt bytes a program could cost with given inputs, without
 * making a tool call. costBound walks the derives in order with one Bounder, adding each result to
 * an environment that later derives read. A subtree whose names are known exactly runs on the real
 * evaluator with its own ledger; other nodes go through rules over Shapes, which hold ranges and
 * sizes instead of values. Charges collect in a total and in a part that may follow the call, and
 * SurelyFails ends the walk. The receipt is then sized from the derives' byte bounds, and
 * costBoundValue renders the outcome as a map.
 */
#include "runtime/cost.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "compiler/types.h"
#include "runtime/charges.h"
#include "runtime/collections.h"
#include "runtime/context.h"
#include "runtime/diagnostic.h"
#include "runtime/evaluator.h"
#include "runtime/ledger.h"
#include "runtime/limits.h"
#include "runtime/named_records.h"
#include "runtime/options.h"
#include "runtime/plan.h"
#include "runtime/values.h"

namespace kestu::runtime {

using base::Value;
using compiler::Node;
using compiler::NodeKind;

namespace {

// Bounds saturate here: far above any budget, far below overflow.
constexpr std::int64_t CAP = std::int64_t{1} << 50;
// 2^53 - 1, the end of the range in which a double holds each integer exactly.
constexpr double MAX_SAFE = 9007199254740991.0;
constexpr std::int64_t ITEMS = 4096;
constexpr std::int64_t TEXT_UNITS = 65536;  // a Text holds at most 65536 UTF-8 bytes
constexpr std::int64_t MEMBERS = 4096;
constexpr std::int64_t VALUE_BYTES = 1048576;
constexpr std::int64_t UNKNOWN_BYTES = 24;  // {"kind":"kestu-unknown"}
constexpr std::int64_t NUMBER_BYTES = 24;   // the longest canonical number text
// Turns of fold and repeat worked out one by one before a growing state is
// taken at its limit; fewer once the bound has walked many nodes, so that
// working it out stays quick for any program.
constexpr std::int64_t WIDEN_AFTER = ITEMS;
constexpr std::int64_t WIDEN_SOON = 8;
constexpr std::int64_t MANY_NODES = 2000000;

// Two operands no larger than CAP sum to at most 2^51, so the sum fits before it is cut back.
std::int64_t add(std::int64_t a, std::int64_t b) { return std::min(CAP, a + b); }
// The division tests the size before multiplying, so the product cannot overflow. For 2^30 times
// 2^30, CAP / b is 2^20, the first factor is larger, and CAP is returned. A factor of zero or less
// gives 0.
std::int64_t mul(std::int64_t a, std::int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  if (a > CAP / b) return CAP;
  return std::min(CAP, a * b);
}
std::int64_t clampTo(std::int64_t v, std::int64_t hi) {
  return std::max<std::int64_t>(0, std::min(v, hi));
}
// The number of merge passes needed for n items: 5 gives 3 because 8 is the first power of two not
// below it, and 0 or 1 gives 0.
std::int64_t ceilLog2(std::int64_t n) {
  std::int64_t k = 0;
  while ((std::int64_t{1} << k) < n) ++k;
  return k;
}
// Counts the digits before the decimal point by dividing: 1234 becomes 123.4, 12.34, 1.234 and
// gives 4. Magnitudes under 10 count one digit, and the count stops at 17.
std::int64_t digitsOf(double magnitude) {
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

// Handed around through pointers to const, so one shape can sit in several environments at once;
// code that needs a change copies the shape first. The sizes default to 0, so whoever makes a
// shape has to fill in `bytes` for the later charges to be covered.
struct Shape {
  Typed exact;
  std::u16string type;                   // the static type
  bool reply = false;                    // follows the tool reply
  bool mayUnknown = false;               // may be the unknown marker (or null)
  double lo = -MAX_SAFE, hi = MAX_SAFE;  // numbers
  std::int64_t units = 0;                // text: code units
  std::int64_t minLen = 0, maxLen = 0;   // lists
  Sh element;                            // lists: any element
  std::int64_t bytes = 0;                // JSON size
  std::int64_t members = 0;              // recordWork
  // Results: which tags, and their payloads.
  bool mayOk = false, mayErr = false;
  Sh okPayload, errPayload;
};

bool isList(std::u16string_view type) {
  std::u16string_view b = baseType(type);
  return (b.size() > 2 && b.substr(b.size() - 2) == u"[]") || b == u"EmptyArray";
}
// Removes one pair of brackets, so Int[][] gives Int[]. EmptyArray carries no element type and
// comes back as its own name, which is why stage() asks the callback's parameter for the type in
// that case.
std::u16string itemOf(std::u16string_view type) {
  std::u16string_view b = baseType(type);
  if (b.size() > 2 && b.substr(b.size() - 2) == u"[]") b.remove_suffix(2);
  return std::u16string(b);
}

// Every value of `type` (as the plan resolves names) with a JSON text of at
// most `budget` bytes.
Sh anyOf(const Plan& plan, std::u16string_view type, std::int64_t budget, bool reply,
         int depth = 0);

Sh exactShape(const Plan& plan, const Typed& t, bool reply = false);

// recordWork without its limits: the members of any value, however many.
std::int64_t membersOf(const Value& v) {
  // An element or entry counts one for itself plus its own members: [1,[2]] gives (1 + 0) + (1 +
  // 1) = 3.
  std::int64_t n = 0;
  if (v.isList()) {
    for (const Value& e : v.asList()) n = add(n, add(1, membersOf(e)));
  } else if (v.isMap()) {
    for (const auto& [k, e] : v.asMap()) n = add(n, add(1, membersOf(e)));
  }
  return n;
}

// Describes one known value with bounds that meet: a number has lo equal to hi, and a list has
// minLen equal to maxLen. `exact` stays unset; exactShape adds it.
Sh shapeOfValue(const Plan& plan, const Value& v, const std::u16string& type, bool reply) {
  auto s = std::make_shared<Shape>();
  s->type = type;
  s->reply = reply;
  s->bytes = static_cast<std::int64_t>(canonicalByteSize(v));
  // The marker has no number, text or list bounds of its own, so its size and the mayUnknown flag
  // are all that is recorded.
  if (unknownMarker(v)) {
    s->mayUnknown = true;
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
      // Folds the elements into one shape that covers them: for [3,-1,7] the element range becomes
      // -1 to 7. The running shape is copied before it is widened, as the first one is shared.
      for (const Value& e : items) {
        Sh one = shapeOfValue(plan, e, item, reply);
        if (!element) {
          element = one;
          continue;
        }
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
      // Joining the inner element shapes one by one is avoided: for nested lists the element
      // becomes whatever fits in the bytes of the largest one. An empty list gets an element shape
      // with a budget of 0.
      if (element && element->element) element = anyOf(plan, item, element->bytes, reply);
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

// Adds the value itself to its bounds. For a Result the plan's evidence gives the tag, so just one
// of mayOk and mayErr is set, and the payload is described with the success type or with Text to
// match.
Sh exactShape(const Plan& plan, const Typed& t, bool reply) {
  auto s = std::make_shared<Shape>(*shapeOfValue(plan, t->value, t->type, reply));
  s->exact = t;
  if (const ResultEvidence* e = plan.resultEvidence.find(t)) {
    const ResultEntry* entry = plan.findResult(t->type);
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

// Turns a byte budget into bounds for everything else about the value. The budget is first cut to
// VALUE_BYTES, and a negative one becomes 0.
Sh anyOf(const Plan& plan, std::u16string_view type, std::int64_t budget, bool reply, int depth) {
  auto s = std::make_shared<Shape>();
  s->type = std::u16string(type);
  s->reply = reply;
  budget = clampTo(budget, VALUE_BYTES);
  const bool optional = !type.empty() && type.back() == u'?';
  std::u16string_view b = baseType(type);
  s->mayUnknown = optional || b == u"Truth" || b == u"Unknown";
  if (b == u"Int") {
    // A number of d digits needs d bytes (and one more for a sign).
    double m = MAX_SAFE;
    // A budget of 3 bytes gives 10^3 - 1 = 999. From 16 bytes up the safe integer range is the
    // tighter limit, since its largest value has 16 digits.
    if (budget < 16) m = std::pow(10.0, static_cast<double>(std::max<std::int64_t>(budget, 1))) - 1;
    s->lo = -m;
    s->hi = m;
    s->bytes = std::min(budget, std::int64_t{17});
  } else if (b == u"Float") {
    s->lo = -DBL_MAX;
    s->hi = DBL_MAX;
    s->bytes = std::min(budget, NUMBER_BYTES);
  } else if (b == u"Text") {
    s->units = clampTo(budget - 2, TEXT_UNITS);
    s->bytes = budget;
  } else if (b == u"Truth") {
    s->bytes = std::min<std::int64_t>(budget, 5);
  } else if (isList(b)) {
    const std::u16string item = itemOf(b);
    // [x,y]: each element takes its shortest JSON text and a separator.
    std::u16string_view ib = baseType(item);
    // For Int in 9 bytes the length is (9 - 1) / (1 + 1) = 4, which [1,2,3,4] fills exactly. Types
    // other than numbers and Truth need at least two bytes, as in "", [] or {}.
    const std::int64_t shortest = ib == u"Int" || ib == u"Float" ? 1 : ib == u"Truth" ? 4 : 2;
    s->maxLen = clampTo((budget - 1) / (shortest + 1), ITEMS);
    s->element =
        depth > 24 ? std::make_shared<Shape>() : anyOf(plan, item, budget - 2, reply, depth + 1);
    s->bytes = budget;
    s->members = std::max<std::int64_t>(0, (budget - 1) / 2);
  } else {
    // Record, schema and Result values, and anything else: a JSON tree.
    s->bytes = budget;
    s->members = clampTo((budget - 1) / 2, MEMBERS);
    if (const ResultEntry* r = plan.findResult(b)) {
      s->mayOk = s->mayErr = true;
      s->okPayload = anyOf(plan, r->definition->successType, budget, reply, depth + 1);
      s->errPayload = anyOf(plan, u"Text", budget, reply, depth + 1);
    }
  }
  // The marker can take the place of a value whose own text is shorter, so the size is raised to
  // fit it even above the given budget.
  if (s->mayUnknown) s->bytes = std::max<std::int64_t>(s->bytes, UNKNOWN_BYTES);
  return s;
}

// Pointer equality settles the common case; canonical texts are written out only when the pointers
// differ and the types agree.
bool sameExact(const Sh& a, const Sh& b) {
  if (!a->exact || !b->exact) return false;
  if (a->exact == b->exact) return true;
  return a->exact->type == b->exact->type &&
         canonical(a->exact->value) == canonical(b->exact->value);
}

// The least shape covering both (null stands for "no value": a branch that
// always fails).
Sh join(const Sh& a, const Sh& b) {
  // The result covers both sides but may cover more: the ranges 1 to 3 and 5 to 9 join to 1 to 9,
  // gap included. The static type is taken from the first shape.
  if (!a) return b;
  if (!b) return a;
  // Exactness survives only when both sides are the same value. Past this point the result is a
  // range, even if each side was known.
  if (sameExact(a, b)) return a;
  auto s = std::make_shared<Shape>(*a);
  s->exact = nullptr;
  s->reply = a->reply || b->reply;
  s->mayUnknown = a->mayUnknown || b->mayUnknown;
  s->lo = std::min(a->lo, b->lo);
  s->hi = std::max(a->hi, b->hi);
  s->units = std::max(a->units, b->units);
  s->minLen = std::min(a->minLen, b->minLen);
  s->maxLen = std::max(a->maxLen, b->maxLen);
  // A side with no element shape adds nothing, so the other side's is used as it is; the payloads
  // rely on the null handling above in the same way.
  s->element = (a->element && b->element) ? join(a->element, b->element)
                                          : (a->element ? a->element : b->element);
  s->bytes = std::max(a->bytes, b->bytes);
  s->members = std::max(a->members, b->members);
  s->mayOk = a->mayOk || b->mayOk;
  s->mayErr = a->mayErr || b->mayErr;
  s->okPayload = join(a->okPayload, b->okPayload);
  s->errPayload = join(a->errPayload, b->errPayload);
  return s;
}

// Tells fold and repeat that another turn no longer changes the state. An exact shape equals only
// an exact shape with the same value, so a move from a known value to a range counts as a change.
bool sameBounds(const Sh& a, const Sh& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (a->exact || b->exact) return sameExact(a, b);
  return a->type == b->type && a->reply == b->reply && a->mayUnknown == b->mayUnknown &&
         a->lo == b->lo && a->hi == b->hi && a->units == b->units && a->minLen == b->minLen &&
         a->maxLen == b->maxLen && a->bytes == b->bytes && a->members == b->members &&
         a->mayOk == b->mayOk && a->mayErr == b->mayErr && sameBounds(a->element, b->element) &&
         sameBounds(a->okPayload, b->okPayload) && sameBounds(a->errPayload, b->errPayload);
}

std::shared_ptr<Shape> fresh(const std::u16string& type, bool reply) {
  auto s = std::make_shared<Shape>();
  s->type = type;
  s->reply = reply;
  return s;
}

// Cuts a computed range to what the type can hold. A NaN end, which infinities can produce, is
// taken as the type's own limit.
Sh numberShape(const std::u16string& type, double lo, double hi, bool reply, bool mayUnknown) {
  auto s = std::make_shared<Shape>();
  s->type = type;
  s->reply = reply;
  s->mayUnknown = mayUnknown;
  const bool isInt = baseType(type) == u"Int";
  const double bound = isInt ? MAX_SAFE : DBL_MAX;
  s->lo = std::max(-bound, std::isnan(lo) ? -bound : lo);
  s->hi = std::min(bound, std::isnan(hi) ? bound : hi);
  // A range lying wholly beyond the limit has one end cut below the other; swapping restores the
  // order that later arithmetic relies on.
  if (s->lo > s->hi) std::swap(s->lo, s->hi);
  if (isInt) {
    // The longer end decides the digits and a possible minus sign adds one: -120 to 45 takes 3 + 1
    // = 4 bytes.
    const double m = std::max(std::fabs(s->lo), std::fabs(s->hi));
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
  s->bytes = mayUnknown ? UNKNOWN_BYTES : 5;
  return s;
}

Sh textShape(std::int64_t units, std::int64_t bytes, bool reply, bool mayUnknown = false,
             const std::u16string& type = u"Text") {
  // The caller's byte figure and the escape bound are both upper limits, so the smaller one
  // counts. Three units with a claimed 100 bytes come out at 2 + 6 * 3 = 20.
  auto s = fresh(type, reply);
  s->units = clampTo(units, TEXT_UNITS);
  // Each code unit writes at most 6 bytes in quoted form (\u escapes).
  s->bytes = std::min(add(bytes, 0), add(2, mul(6, s->units)));
  s->mayUnknown = mayUnknown;
  if (mayUnknown) s->bytes = std::max(s->bytes, UNKNOWN_BYTES);
  return s;
}

// `limit` is the JSON size the operation making the list cannot pass (the
// result limits of the stages; none for a list literal).
Sh listShape(const std::u16string& type, std::int64_t minLen, std::int64_t maxLen, Sh element,
             bool reply, std::int64_t limit = VALUE_BYTES) {
  auto s = fresh(type, reply);
  s->minLen = clampTo(minLen, ITEMS);
  s->maxLen = clampTo(maxLen, ITEMS);
  if (s->minLen > s->maxLen) s->minLen = s->maxLen;
  s->element = element;
  const std::int64_t eb = element ? element->bytes : 0;
  const std::int64_t em = element ? element->members : 0;
  // One separator is counted per element, one more than a list needs: three elements of at most 4
  // bytes give 2 + 3 * 5 = 17, while the longest real text has 16.
  s->bytes = std::min(limit, add(2, mul(s->maxLen, add(eb, 1))));
  // A member takes at least two bytes (a value and a separator).
  s->members = std::min(mul(s->maxLen, add(em, 1)), s->bytes / 2 + 1);
  return s;
}

// Copies a shape under another static type (a transition that only
// relabels; an Int seen as a Float keeps its range).
Sh relabel(const Sh& s, const std::u16string& type) {
  if (!s || s->type == type) return s;
  auto r = std::make_shared<Shape>(*s);
  r->type = type;
  // The exact value carries its old type, so it cannot stand under the new one; the bounds that
  // described it remain in force. A caller that wants the converted value itself has to use
  // transition().
  if (r->exact) r->exact = nullptr;
  if (baseType(type) == u"Float" && baseType(s->type) == u"Int") r->bytes = NUMBER_BYTES;
  return r;
}

// The shape narrowed to values of at most `budget` JSON bytes: every size
// follows from the bytes (a code unit takes a byte, a member two).
Sh clip(const Sh& s, std::int64_t budget) {
  // Shapes that already fit, and exact ones, are shared without a copy. This is also what ends the
  // recursion into elements and payloads, where a null comes back unchanged.
  if (!s || s->exact || s->bytes <= budget) return s;
  budget = std::max<std::int64_t>(budget, 0);
  auto c = std::make_shared<Shape>(*s);
  c->bytes = budget;
  // The two quotes are taken off first. With a budget of 11 a text keeps at most 9 units and a
  // tree at most (11 - 1) / 2 = 5 members.
  c->units = std::min(c->units, std::max<std::int64_t>(0, budget - 2));
  c->members = std::min(c->members, std::max<std::int64_t>(0, (budget - 1) / 2));
  c->maxLen = std::min(c->maxLen, std::max<std::int64_t>(0, (budget - 1) / 2));
  c->minLen = std::min(c->minLen, c->maxLen);
  c->element = clip(c->element, budget - 2);
  c->okPayload = clip(c->okPayload, budget);
  c->errPayload = clip(c->errPayload, budget);
  return c;
}

// Scans from the start of the source, so the time grows with the offset. Line and column start at
// 1 and the column counts UTF-16 code units; an offset past the end gives the position of the end.
CostPlace placeOf(const compiler::Program& program, std::uint32_t offset) {
  CostPlace p;
  p.offset = offset;
  p.line = 1;
  p.column = 1;
  const std::u16string& src = program.source;
  for (std::uint32_t i = 0; i < offset && i < src.size(); ++i) {
    if (src[i] == u'\n') {
      ++p.line;
      p.column = 1;
    } else {
      ++p.column;
    }
  }
  return p;
}

// A definite failure of the run at this point: nothing after it is charged.
struct SurelyFails {};

// Whether the tool call has been made by this point of the walk. Maybe arises when branches
// disagree or when a call sits in turns that may not run.
enum class Called { No, Maybe, Yes };

// `after` is the part of `total` that may be charged once a call may have been made, so it rises
// together with it.
struct Charges {
  std::int64_t total = 0;
  std::int64_t after = 0;
};

using ShapeEnv = std::vector<std::pair<const std::u16string*, Sh>>;

// Searches from the back so that the latest binding of a name wins. The result points into the
// environment and is void once that vector grows.
const Sh* lookup(const ShapeEnv& env, std::u16string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (*it->first == name) return &it->second;
  return nullptr;
}

// A kind missing from this list counts as a stage, so its steps get their own entry in the cost
// table.
bool isStageKind(NodeKind k) {
  switch (k) {
    case NodeKind::Literal:
    case NodeKind::Ref:
    case NodeKind::Unary:
    case NodeKind::Binary:
    case NodeKind::Array:
    case NodeKind::Record:
    case NodeKind::Present:
    case NodeKind::Require:
    case NodeKind::OrElse:
    case NodeKind::Quotient:
    case NodeKind::Remainder:
      return false;
    default:
      return true;
  }
}

// Walks nodes in evaluation order, because `charges` and `called` describe the run up to the
// current point. Code that tries a branch or repeats a turn has to set these two aside and put
// them back; alternative() does that.
class Bounder {
 public:
  // The evaluator gets an empty adapter table, which is enough because closed() and invoke() keep
  // work that reaches an adapter away from it. The infinite deadline means that measuring does not
  // expire.
  Bounder(const compiler::ProgramPtr& program, const Plan& plan, const CostOptions& options,
          std::int64_t replyBytes)
      : program_(program),
        plan_(plan),
        options_(options),
        replyBytes_(replyBytes),
        signal_(std::make_shared<base::AbortSignal>()),
        ledger_(measureBudget()),
        ctx_(program.get(), &ledger_, signal_, INFINITY),
        evaluator_(ctx_, plan, std::make_shared<const AdapterTable>(std::vector<Adapter>{}),
                   base::List{}, trace_) {
    ctx_.plan = &plan;
    ctx_.functions = &plan.functions;
    ctx_.programSourceHash = std::u16string(64, u'0');
  }

  Charges charges;
  Called called = Called::No;
  // Set when a charge or a choice follows a value that comes from the reply. costBound clears it
  // for each derive and merges it back afterwards.
  bool replyDependent = false;
  bool multipleCalls = false;  // more than one tool call can be reached
  std::u16string currentDerive;
  // Keyed by node, so a stage inside a function that runs many times gathers its steps in a single
  // entry.
  std::map<const Node*, StageCost> stages;

  // Once a call is possible, not just certain, the charge also counts as coming after it.
  void charge(std::int64_t n) {
    charges.total = add(charges.total, n);
    if (called != Called::No) charges.after = add(charges.after, n);
  }
  // A charge whose amount follows a shape.
  void chargeBy(std::int64_t n, const Sh& s) {
    if (s && !s->exact && s->reply) replyDependent = true;
    charge(n);
  }

  Sh evalNode(const Node* node, const ShapeEnv& env) {
    ++walked_;
    const bool stage = isStageKind(node->kind);
    const std::int64_t before = charges.total;
    // Opens a slot in which the stages nested inside report their steps. closeStage takes it off
    // again on both the normal path and the failing one; an unbalanced stack would give later
    // stages wrong figures.
    if (stage) nested_.push_back(0);
    Sh out;
    try {
      // A subtree with nothing unknown in it is run and gives exact steps and an exact value;
      // otherwise the rules estimate it.
      out = closed(node, env) ? concrete(node, env) : rule(node, env);
    } catch (SurelyFails&) {
      if (stage) closeStage(node, before);
      throw;
    }
    if (stage) closeStage(node, before);
    return out;
  }

  // Invokes a program function with argument shapes.
  Sh invoke(const PlanFunction& planned, std::vector<Sh> args) {
    const compiler::Function& fn = *planned.declaration;
    if (args.size() != fn.params.size()) throw SurelyFails{};
    // With known arguments and no way to an adapter the function is run for real, so its cost and
    // its result are exact.
    bool allExact = !planned.reachesAdapter;
    for (const Sh& a : args) allExact = allExact && a->exact;
    if (allExact) {
      std::vector<Typed> values;
      for (const Sh& a : args) values.push_back(a->exact);
      return measured([&] { return evaluator_.invokeNow(planned, values); });
    }
    // The callee's work belongs to the stage that calls it: what its own
    // stages take is not taken off the caller's figure.
    nested_.push_back(0);
    try {
      // The environment is new, so the body sees its parameters and locals but not the caller's
      // names. Locals are added in order and can read the ones before them.
      ShapeEnv local;
      for (std::size_t i = 0; i < fn.params.size(); ++i)
        local.emplace_back(&fn.params[i].name, transition(args[i], fn.params[i].type));
      for (const compiler::Local& l : fn.locals)
        local.emplace_back(&l.name, transition(evalNode(l.expression, local), l.type));
      Sh out = transition(evalNode(fn.expression, local), fn.returnType);
      nested_.pop_back();
      return out;
    } catch (...) {
      // Taken off on failure too, since evalNode catches SurelyFails further up and closes its own
      // slot next.
      nested_.pop_back();
      throw;
    }
  }

  Sh transition(const Sh& s, const std::u16string& type) {
    // An exact value of the right type passes through with no charge. One of another type goes
    // through the real conversion, whose steps are measured; a range is only given the new type.
    if (s->exact) {
      if (s->exact->type == type) return s;
      return measured([&] { return typedTransitionNow(s->exact, type); });
    }
    return relabel(s, type);
  }

  Typed typedTransitionNow(const Typed& item, const std::u16string& type) {
    if (plan_.schemas.empty() && plan_.results.empty())
      return ev(normalize(item->value, type), type);
    return typedTransition(item, type, ctx_);
  }

  const Plan& plan() const { return plan_; }
  const compiler::Program& program() const { return *program_; }

 private:
  // The limit sits one step above the run's budget: with a budget of 1000 a measured piece stops
  // at 1001, which is enough to show that the budget is exceeded. Cutting at CAP - 1 first keeps
  // the sum within CAP.
  Budget measureBudget() const {
    Budget b;
    // One measured piece above the whole budget fails the run wherever it
    // stands; it need not be measured further.
    b.maxSteps = std::min<std::int64_t>(options_.budget.maxSteps, CAP - 1) + 1;
    b.maxAdapterCalls = 0;
    return b;
  }

  // A stage's own steps: all it charged but what the stages among its
  // operands charged (its callbacks' work is its own).
  void closeStage(const Node* node, std::int64_t before) {
    // A stage that charged 100 steps, 30 of them in stages among its operands, records 70 as its
    // own and reports the full 100 to the stage around it.
    const std::int64_t inclusive = charges.total - before;
    const std::int64_t inner = nested_.back();
    nested_.pop_back();
    if (!nested_.empty()) nested_.back() = add(nested_.back(), inclusive);
    record(node, std::max<std::int64_t>(0, inclusive - inner));
  }

  // Does nothing while a fixed point is being worked out, as those turns are trial runs. Kind,
  // name, derive and place come from the first visit; later visits add steps only, so a shared
  // function's stage stays under the derive that reached it first.
  void record(const Node* node, std::int64_t own) {
    if (scratch_) return;
    StageCost& s = stages[node];
    if (s.kind.empty()) {
      s.kind = std::string(compiler::nodeKindName(node->kind));
      s.name = node->name;
      s.derive = currentDerive;
      s.place = placeOf(*program_, node->offset);
    }
    s.steps = add(s.steps, own);
  }

  // The node can be evaluated now: it cannot reach an adapter and every
  // name it reads is known exactly.
  bool closed(const Node* node, const ShapeEnv& env) {
    if (plan_.reachesAdapter(node)) return false;
    const std::vector<const std::u16string*>& names = refsOf(node);
    // A name that is not in the environment does not hold the node back; one bound to a range
    // does.
    for (const std::u16string* name : names) {
      const Sh* found = lookup(env, *name);
      if (found && !(*found)->exact) return false;
    }
    return true;
  }

  // Kept per node, because loops ask for the same subtree on every turn. The returned reference
  // stays good while more nodes are added, since unordered_map does not move its elements. A name
  // read twice is listed twice.
  const std::vector<const std::u16string*>& refsOf(const Node* node) {
    auto it = refs_.find(node);
    if (it != refs_.end()) return it->second;
    std::vector<const std::u16string*> names;
    std::function<void(const Node*)> walk = [&](const Node* n) {
      if (n->kind == NodeKind::Ref) names.push_back(&n->name);
      forEachChild(n, walk);
    };
    walk(node);
    return refs_.emplace(node, std::move(names)).first->second;
  }

  // Runs `work` on the evaluator with a fresh ledger and charges exactly what
  // it charged; a failure there is a failure of the run.
  template <class F>
  Sh measured(F&& work) {
    // The context points at this local ledger while `work` runs, so each way out has to restore
    // the main ledger before it is destroyed. A host interrupt is passed on as it is, because it
    // says nothing about the program.
    Ledger fresh(measureBudget());
    ctx_.ledger = &fresh;
    Typed result;
    bool failed = false, overBudget = false;
    try {
      result = work();
    } catch (const base::HostInterrupt&) {
      ctx_.ledger = &ledger_;
      throw;
    } catch (const RuntimeDiagnostic& d) {
      failed = true;
      overBudget = d.code() == "STEP_BUDGET";
    } catch (...) {
      failed = true;
    }
    ctx_.ledger = &ledger_;
    // Past the budget the run stops there, having used at most the budget.
    charge(overBudget ? fresh.limits().maxSteps : fresh.steps());
    if (failed) throw SurelyFails{};
    return exactShape(plan_, result, false);
  }

  Sh concrete(const Node* node, const ShapeEnv& env) {
    Environment concreteEnv;
    concreteEnv.reserve(env.size());
    // Binds just the names the subtree reads. The list may repeat a name, so one already bound is
    // skipped.
    for (const std::u16string* name : refsOf(node)) {
      const Sh* found = lookup(env, *name);
      if (found && !concreteEnv.find(*name)) concreteEnv.bind(*name, (*found)->exact);
    }
    Sh out = measured([&] { return evaluator_.evaluateNow(node, concreteEnv); });
    // The whole subtree has been charged above; this pass only finds out which stages took the
    // steps. Reporting them to the open slot keeps them out of the surrounding stage's own figure.
    const std::int64_t inner = attributeWithin(node, concreteEnv);
    if (!nested_.empty()) nested_.back() = add(nested_.back(), inner);
    return out;
  }

  // The stages inside a subtree evaluated as a whole, measured again on
  // their own so that the dominant one can be named (nothing is charged).
  // Returns what the outermost of them took together.
  std::int64_t attributeWithin(const Node* node, const Environment& env) {
    if (scratch_) return 0;
    std::int64_t total = 0;
    // Stops at the outermost stages and lets attributeWithin handle what lies inside them. A stage
    // that took 50 steps with 20 of them in inner stages is recorded with 30, while the full 50
    // goes into the total.
    std::function<void(const Node*)> walk = [&](const Node* n) {
      if (isStageKind(n->kind)) {
        Ledger scratch(measureBudget());
        ctx_.ledger = &scratch;
        bool ok = true;
        try {
          evaluator_.evaluateNow(n, env);
        } catch (const base::HostInterrupt&) {
          ctx_.ledger = &ledger_;
          throw;
        } catch (...) {
          ok = false;  // a branch the run does not take, perhaps
        }
        ctx_.ledger = &ledger_;
        // A stage that fails by itself is left out together with the stages inside it.
        if (!ok) return;
        const std::int64_t inclusive = scratch.steps();
        record(n, std::max<std::int64_t>(0, inclusive - attributeWithin(n, env)));
        total = add(total, inclusive);
        return;
      }
      // Of orElse only what every run evaluates (a call, choose among them,
      // is a stage, measured whole above).
      if (n->kind == NodeKind::OrElse) {
        walk(n->first);
        return;
      }
      forEachChild(n, walk);
    };
    forEachChild(node, walk);
    return total;
  }

  const std::u16string& typeOf(const Node* node) const { return staticType(*program_, node); }

  // An operation on a value that follows the reply may charge or fail by
  // it: from there on the work may depend on the reply.
  Sh operand(const Node* node, const ShapeEnv& env) {
    Sh s = evalNode(node, env);
    if (!s->exact && s->reply) replyDependent = true;
    return s;
  }

  const PlanFunction* function(const std::u16string& name) const {
    return plan_.findFunction(name);
  }

  // Evaluates `f` as one alternative: its charges are kept apart so that the
  // caller can take the largest of several.
  template <class F>
  std::pair<Sh, Charges> alternative(F&& f, Called& calledAfter) {
    // Charges start from zero for the alternative, but `called` is kept, so work that follows an
    // earlier call still counts as after it. A failing alternative gives a null shape and still
    // reports what it spent.
    const Charges saved = charges;
    const Called savedCalled = called;
    charges = Charges{};
    Sh out;
    try {
      out = f();
    } catch (SurelyFails&) {
      out = nullptr;
    }
    Charges spent = charges;
    calledAfter = called;
    charges = saved;
    called = savedCalled;
    return {out, spent};
  }

  static Called joinCalled(Called a, Called b) {
    if (a == b) return a;
    return Called::Maybe;
  }

  // Several alternatives, of which the run takes one.
  Sh choice(std::vector<std::function<Sh()>> alternatives) {
    Sh out;
    Charges most;
    std::optional<Called> calledOut;
    bool any = false;
    for (auto& alt : alternatives) {
      Called c;
      auto [shape, spent] = alternative(alt, c);
      // The two maxima are taken apart and may come from different branches. Branches of 40 and 70
      // steps charge 70.
      most.total = std::max(most.total, spent.total);
      // A branch that may call leaves all its charges possibly after the call.
      most.after = std::max(most.after, c != called ? spent.total : spent.after);
      // A failing branch counts towards the cost but has no value to join, and no say in whether a
      // call was made afterwards: the run does not go on from there.
      if (!shape) continue;
      any = true;
      out = join(out, shape);
      calledOut = calledOut ? joinCalled(*calledOut, c) : c;
    }
    charges.total = add(charges.total, most.total);
    charges.after = add(charges.after, called != Called::No ? most.total : most.after);
    if (!any) throw SurelyFails{};
    called = *calledOut;
    return out;
  }

  // `times` turns of `body`, each charged like the one measured; the turns
  // may be fewer (down to `atLeast`), and a failing turn ends them.
  Sh turns(std::int64_t atLeast, std::int64_t times, const std::function<Sh()>& body) {
    // No turns means no charge and no shape, so the caller has to supply the result for that case.
    if (times <= 0) return nullptr;
    Called c;
    auto [shape, spent] = alternative(body, c);
    charges.total = add(charges.total, mul(times, spent.total));
    const bool mayCall = c != called || called != Called::No;
    charges.after = add(charges.after, mayCall ? mul(times, spent.total) : mul(times, spent.after));
    // One call in the body becomes several when the body repeats. The state is then Maybe rather
    // than Yes, since fewer turns than `times` may run.
    if (c != called && times > 1) multipleCalls = true;
    if (c != called) called = Called::Maybe;
    // When the body fails for its whole shape, the first required turn ends the run. Without a
    // required turn the null shape tells the caller that no turn gives a value.
    if (!shape && atLeast > 0) throw SurelyFails{};
    return shape;
  }

  // One turn per element of a list of n elements holding at most `total`
  // JSON bytes in all. The i-th largest element holds at most total / i
  // bytes, so the elements ranked 2^j to 2^(j+1) - 1 are each charged as a
  // turn over an element of total / 2^j bytes: a turn whose cost follows the
  // element's size is paid for the sizes the list can hold together, not n
  // times the largest.
  // `resultBytes` and `resultMembers`, when given, receive the same sum
  // over the turns' results: what a list of them holds in all.
  Sh ranked(std::int64_t atLeast, std::int64_t n, std::int64_t total, const Sh& element,
            const std::function<Sh(const Sh&)>& body, std::int64_t* resultBytes = nullptr,
            std::int64_t* resultMembers = nullptr) {
    if (resultBytes) *resultBytes = 0;
    if (resultMembers) *resultMembers = 0;
    if (n <= 0) return nullptr;
    // Identical known elements cost the same on every turn, so the ranking by size has nothing to
    // gain.
    if (element->exact) {
      Sh r = turns(atLeast, n, [&] { return body(element); });
      if (r && resultBytes) *resultBytes = mul(n, r->bytes);
      if (r && resultMembers) *resultMembers = mul(n, r->members);
      return r;
    }
    Sh first;
    Sh lastShape;
    std::optional<std::pair<Sh, Charges>> last;
    Called lastCalled = called;
    // For 10 elements in 100 bytes the groups are rank 1, ranks 2 to 3, 4 to 7 and 8 to 10,
    // holding 1, 2, 4 and 3 elements of at most 100, 50, 25 and 12 bytes.
    for (std::int64_t lo = 1; lo <= n; lo *= 2) {
      const std::int64_t count = std::min(n, 2 * lo - 1) - lo + 1;
      Sh e = clip(element, total / lo);
      // Once the groups' byte limits no longer cut anything off the element shape, the last
      // measurement is used again, which saves walking the body for the same bounds.
      if (!last || !sameBounds(e, lastShape)) {
        Called c;
        last = alternative([&] { return body(e); }, c);
        lastCalled = c;
        lastShape = e;
      }
      const Charges& spent = last->second;
      // Elements this small always fail their turn: the run stops at the
      // first of them, so one such turn is all there can be.
      const std::int64_t turnsHere = last->first ? count : 1;
      charges.total = add(charges.total, mul(turnsHere, spent.total));
      const bool mayCall = lastCalled != called || called != Called::No;
      charges.after =
          add(charges.after, mayCall ? mul(turnsHere, spent.total) : mul(turnsHere, spent.after));
      if (lo == 1) {
        // The first group uses the widest element shape, so a failure there holds for smaller
        // elements as well. For the same reason its result is the one returned.
        if (!last->first && atLeast > 0) throw SurelyFails{};
        first = last->first;
      }
      if (last->first && resultBytes)
        *resultBytes = add(*resultBytes, mul(count, last->first->bytes));
      if (last->first && resultMembers)
        *resultMembers = add(*resultMembers, mul(count, last->first->members));
      if (lastCalled != called && (n > 1 || count > 1)) multipleCalls = true;
      if (lastCalled != called) called = Called::Maybe;
      // Later groups hold narrower versions of the same element, which would fail too.
      if (!last->first) break;
    }
    return first;
  }

  Sh rule(const Node* node, const ShapeEnv& env);
  Sh call(const Node* node, const ShapeEnv& env);
  Sh builtin(const Node* node, const std::vector<Sh>& args);
  Sh stage(const Node* node, const ShapeEnv& env);
  Sh replyShape(const compiler::Interface& signature);

  compiler::ProgramPtr program_;
  // Plan and options are held by reference and must outlive the Bounder. Members are constructed
  // in the order they are declared: options_ has to precede ledger_, whose budget reads it, and
  // trace_ has to precede evaluator_, which takes it.
  const Plan& plan_;
  const CostOptions& options_;
  std::int64_t replyBytes_;
  std::shared_ptr<base::AbortSignal> signal_;
  Ledger ledger_;
  EvaluationContext ctx_;
  std::vector<Value> trace_;
  Evaluator evaluator_;
  std::unordered_map<const Node*, std::vector<const std::u16string*>> refs_;
  bool scratch_ = false;              // working out a fixed point: nothing is attributed
  std::int64_t walked_ = 0;           // nodes walked so far
  std::vector<std::int64_t> nested_;  // per open stage: what the stages inside it took

 public:
  // Past two million walked nodes a growing repeat state is widened after 8 turns instead of 4096,
  // trading a tighter bound for time.
  std::int64_t widenAfter() const { return walked_ > MANY_NODES ? WIDEN_SOON : WIDEN_AFTER; }
};

// recordKeys / jsonRecordNames over n keys holding `keyUnits` code units in
// all: one step per key, and per merge pass at most one comparison per key
// taken, each charging one step and the positions examined (at most the
// taken key's length).
std::int64_t keySortSteps(std::int64_t n, std::int64_t keyUnits) {
  // Five keys with 20 units in all give 5 + 3 * (5 + 20) = 80.
  return add(n, mul(ceilLog2(n), add(n, keyUnits)));
}

// Steps of textParseFloat for any text of at most `units` code units.
std::int64_t parseFloatSteps(std::int64_t units) {
  // 64-bit words needed for w bits, at least one: 130 bits take 3.
  auto words = [](std::int64_t w) { return std::max<std::int64_t>(1, (w + 63) / 64); };
  std::int64_t s = units + 1;  // scanning, then the check step
  const std::int64_t r = std::min<std::int64_t>(800, units);
  // Four bits per digit cover a decimal digit, so after i digits the number fits in 4 * i bits and
  // the cost of a digit grows with the words reached so far.
  for (std::int64_t i = 1; i <= r; ++i) s += 1 + 2 * (1 + words(4 * i));
  s += units;                         // points skipped in the digit loop
  s += 2 * (1 + words(4 * (r + 1)));  // sticky
  const std::int64_t q = std::min<std::int64_t>(1125, units + 326);
  for (std::int64_t j = 1; j <= q; ++j) s += 1 + words(4 * j);
  s += 1 + words(4 * (r + 1)) * words(4 * q);
  const std::int64_t aBound = 4 * std::max<std::int64_t>(r + 1, 310);
  const std::int64_t bBound = 4 * q;
  s += 12 * 2 * (1 + words(std::max(aBound, bBound) + 2048));
  const std::int64_t shift = 1074 + 2048;
  s += 1 + words(std::max(aBound, bBound) + shift);
  s += 2 * (1 + words(aBound + shift) * words(bBound + shift));
  s += 7 * (1 + words(std::max<std::int64_t>(bBound + shift + 1, 54)));
  s += 10 + 8 + 10;
  return s;
}

// Nothing is known of the reply but its declared type and the bytes it may have. Marking it as
// following the reply carries that fact on to whatever is computed from it.
Sh Bounder::replyShape(const compiler::Interface& signature) {
  return anyOf(plan_, signature.result, replyBytes_, true);
}

// Gives the charge and the result shape of a node that could not be evaluated outright. The node's
// own charge comes before its operands, so it is counted even if one of them is sure to fail.
Sh Bounder::rule(const Node* node, const ShapeEnv& env) {
  charge(charges::NODE);
  const std::u16string& type = typeOf(node);
  switch (node->kind) {
    case NodeKind::Literal:
      return anyOf(plan_, type, NUMBER_BYTES, false);  // literals are always closed
    case NodeKind::Ref: {
      const Sh* found = lookup(env, node->name);
      if (!found) throw SurelyFails{};
      return *found;
    }
    case NodeKind::Array: {
      Sh element;
      // One shape has to cover the whole literal, so the items are joined. An empty literal leaves
      // it null and gets an element shape with a budget of 0 below.
      for (const Node* item : node->items) element = join(element, operand(item, env));
      const auto n = static_cast<std::int64_t>(node->items.size());
      bool reply = element && element->reply;
      return listShape(type, n, n, element ? element : anyOf(plan_, itemOf(type), 0, false), reply,
                       CAP);
    }
    case NodeKind::Record: {
      // Two bytes for the braces, then per field the quoted key, the value and two more for colon
      // and comma: {"a":1} is counted as 2 + 3 + 2 + 1 = 8, one above its 7 bytes.
      std::int64_t members = 0, bytes = 2;
      bool reply = false;
      for (const compiler::RecordField& f : node->fields) {
        Sh v = operand(f.expression, env);
        reply = reply || v->reply;
        members = add(members, add(1, v->members));
        bytes = add(bytes,
                    add(add(static_cast<std::int64_t>(base::quotedByteSize(f.key)), 2), v->bytes));
      }
      members = std::min(members, MEMBERS);
      chargeBy(members, reply ? fresh(type, true) : nullptr);
      auto s = fresh(type, reply);
      s->members = members;
      s->bytes = std::min(bytes, VALUE_BYTES);
      return s;
    }
    case NodeKind::Unary: {
      Sh v = operand(node->first, env);
      if (node->op == u"not") return truthShape(v->reply, v->mayUnknown);
      // Negation swaps the ends of the range: 2 to 5 becomes -5 to -2.
      if (node->op == u"-")
        return numberShape(baseType(v->type) == u"Float" ? u"Float" : u"Int", -v->hi, -v->lo,
                           v->reply, v->mayUnknown);
      return v;
    }
    case NodeKind::Binary: {
      Sh l = operand(node->first, env);
      Sh r = operand(node->second, env);
      const bool reply = l->reply || r->reply;
      const bool unk = l->mayUnknown || r->mayUnknown;
      const std::u16string& op = node->op;
      // Joining marked as textConcat charges the units of both operands; a plain + on Text adds no
      // steps beyond the node's own.
      if (node->textConcat || (op == u"+" && baseType(l->type) == u"Text")) {
        if (node->textConcat) {
          chargeBy(add(l->units, 0), l);
          chargeBy(add(r->units, 0), r);
        }
        // Two quoted texts become one, so one pair of quotes is dropped: "ab" and "c" take 4 + 3 -
        // 2 = 5 bytes.
        return textShape(l->units + r->units, l->bytes + r->bytes - 2, reply, unk, type);
      }
      if (op == u"and" || op == u"or" || op == u"==" || op == u"!=" || op == u"<" || op == u"<=" ||
          op == u">" || op == u">=")
        return truthShape(reply, unk);
      // Interval arithmetic; a result outside the type's range fails.
      double lo = -INFINITY, hi = INFINITY;
      // With 1 to 3 on the left and 10 to 20 on the right, the sum is 11 to 23 and the difference
      // runs from 1 - 20 = -19 to 3 - 10 = -7.
      if (op == u"+") {
        lo = l->lo + r->lo;
        hi = l->hi + r->hi;
      } else if (op == u"-") {
        lo = l->lo - r->hi;
        hi = l->hi - r->lo;
      } else if (op == u"*") {
        // A product's extremes lie at the corners of the two ranges: -2 to 3 times 4 to 5 gives
        // -8, -10, 12 and 15, so the range is -10 to 15.
        const double c[] = {l->lo * r->lo, l->lo * r->hi, l->hi * r->lo, l->hi * r->hi};
        lo = *std::min_element(c, c + 4);
        hi = *std::max_element(c, c + 4);
      }
      const bool isFloat = baseType(l->type) == u"Float" || baseType(r->type) == u"Float" ||
                           baseType(type) == u"Float";
      return numberShape(isFloat ? u"Float" : u"Int", lo, hi, reply, unk);
    }
    case NodeKind::Present:
    case NodeKind::Require:
    case NodeKind::OrElse: {
      Sh v = operand(node->first, env);
      charge(charges::OPTIONAL_TEST);
      if (node->kind == NodeKind::Present) return truthShape(v->reply, false);
      // True only when the operand is known to be the marker; a value that may or may not be
      // absent is told by mayUnknown instead.
      const bool absent = v->exact && unknownMarker(v->exact->value);
      auto present = std::make_shared<Shape>(*relabel(v, type));
      present->mayUnknown = false;
      if (node->kind == NodeKind::Require) {
        if (absent) throw SurelyFails{};
        return present;
      }
      // A value that cannot be absent means the fallback does not run, so it is not walked and
      // costs nothing.
      if (!v->mayUnknown) return relabel(v, type);
      if (absent) return relabel(operand(node->second, env), type);
      // The fallback runs only for an absent value: a failure there ends
      // that path alone.
      const Node* fallbackNode = node->second;
      return choice(
          {[&]() -> Sh { return present; },
           [&, fallbackNode]() -> Sh { return relabel(operand(fallbackNode, env), type); }});
    }
    case NodeKind::Quotient:
    case NodeKind::Remainder: {
      Sh l = operand(node->first, env);
      Sh r = operand(node->second, env);
      // A nonzero Int divisor has a magnitude of at least 1, so the quotient is no larger in
      // magnitude than the dividend.
      const double m = std::max(std::fabs(l->lo), std::fabs(l->hi));
      if (node->kind == NodeKind::Quotient)
        return numberShape(u"Int", -m, m, l->reply || r->reply, false);
      // The remainder is bounded by the smaller of the two magnitudes and takes its sign from the
      // dividend. For -7 to 20 by 5 the bound is 5 and the range -5 to 5.
      const double d = std::max(std::fabs(r->lo), std::fabs(r->hi));
      const double bound = std::min(m, d);
      return numberShape(u"Int", l->lo < 0 ? -bound : 0, l->hi > 0 ? bound : 0,
                         l->reply || r->reply, false);
    }
    case NodeKind::Call:
      return call(node, env);
    case NodeKind::ToText: {
      Sh v = operand(node->first, env);
      std::int64_t units = 7;  // "unknown"
      if (baseType(v->type) == u"Int") units = v->bytes;
      if (baseType(v->type) == u"Float") units = NUMBER_BYTES;
      return textShape(units, units + 2, v->reply);
    }
    case NodeKind::Slice: {
      Sh text = operand(node->first, env);
      Sh start = operand(node->second, env);
      Sh count = operand(node->third, env);
      // Nothing is scanned for a count of zero or less; the two bytes are the quotes of the empty
      // text.
      if (count->hi <= 0) return textShape(0, 2, false);
      // One step per code point scanned and one more per pair: the units
      // scanned, and the scan stops after start + count code points.
      std::int64_t scanned = text->units;
      // A code point takes up to two UTF-16 units, hence the factor: start 3 and count 4 scan at
      // most 14 units. The comparison in doubles comes first so that the cast sees only small
      // numbers.
      if (start->hi + count->hi < static_cast<double>(TEXT_UNITS))
        scanned = std::min(scanned, static_cast<std::int64_t>(2 * (start->hi + count->hi)));
      chargeBy(scanned, text);
      const std::int64_t units =
          std::min(text->units, static_cast<std::int64_t>(std::min(2 * count->hi, 1e9)));
      return textShape(units, text->bytes, text->reply || start->reply || count->reply);
    }
    case NodeKind::Keys: {
      Sh r = operand(node->first, env);
      // `members` includes nested entries, so it is at least the number of keys at the top. The
      // record's bytes likewise stand for the total length of its keys.
      const std::int64_t n = std::min(r->members, MEMBERS);
      chargeBy(keySortSteps(n, r->bytes), r);
      // The keys are written in the list as they are in the record.
      auto keys = std::make_shared<Shape>(
          *listShape(u"Text[]", 0, n, textShape(r->bytes, r->bytes, r->reply), r->reply));
      // Each key was already quoted in the record, with a colon and a value besides. ["a"] has 5
      // bytes where {"a":0} has 7, and the floor of 2 is the empty list.
      keys->bytes = std::min(keys->bytes, std::max<std::int64_t>(r->bytes, 2));
      return keys;
    }
    case NodeKind::TextOp: {
      Sh v = operand(node->first, env);
      Sh a = operand(node->second, env);
      const bool reply = v->reply || a->reply;
      const std::u16string& op = node->op;
      if (op == u"join") {
        // Three elements of at most 4 units with a separator of 2 give 12 + 2 * 2 = 16 units and a
        // charge of 3 + 16 = 19. The units of the elements together also cannot pass the list's
        // own bytes.
        const std::int64_t n = v->maxLen;
        const std::int64_t elementUnits =
            std::min(mul(n, v->element ? v->element->units : 0), v->bytes);
        const std::int64_t units =
            add(elementUnits, mul(std::max<std::int64_t>(n - 1, 0), a->units));
        chargeBy(add(n, units), v);
        return textShape(units, add(units, 2) * 3, reply);
      }
      if (op == u"split") {
        // A known separator of 2 units cuts 10 units into at most 6 pieces. For an unknown one
        // each unit might be a separator, so the bound is one piece more than there are units.
        const std::int64_t pieces = std::min<std::int64_t>(
            ITEMS, a->exact && a->units > 0 ? v->units / a->units + 1 : v->units + 1);
        chargeBy(add(add(v->units, a->units), pieces), v);
        auto list = std::make_shared<Shape>(
            *listShape(u"Text[]", 1, pieces, textShape(v->units, v->bytes, reply), reply));
        // The pieces hold the text's units, each quoted and separated.
        list->bytes = std::min(list->bytes, add(add(2, v->bytes), mul(3, pieces)));
        return list;
      }
      chargeBy(add(v->units, a->units), v);
      return truthShape(reply, false);
    }
    case NodeKind::WithField:
    case NodeKind::WithoutField: {
      Sh r = operand(node->first, env);
      Sh k = operand(node->second, env);
      // The third operand is missing for WithoutField. The record's members are then kept as they
      // are, since the field to remove may be absent.
      Sh v = node->third ? operand(node->third, env) : nullptr;
      std::int64_t members = add(r->members, v ? add(1, v->members) : 0);
      members = std::min(members, MEMBERS);
      chargeBy(members, r);
      auto s = fresh(u"Record", r->reply || k->reply || (v && v->reply));
      s->members = members;
      s->bytes = std::min(VALUE_BYTES, add(r->bytes, v ? add(add(k->bytes, 2), v->bytes) : 0));
      return s;
    }
    case NodeKind::At: {
      Sh a = operand(node->first, env);
      Sh i = operand(node->second, env);
      charge(charges::ELEMENT_READ);
      Sh e = a->element ? a->element : anyOf(plan_, type, a->bytes, a->reply);
      if (baseType(type) == u"Record") chargeBy(std::min(e->members, a->members), a);
      // Reading from a list that must be empty fails, but only after the read has been charged.
      if (a->maxLen == 0) throw SurelyFails{};
      return relabel(e, type);
    }
    case NodeKind::Append:
    case NodeKind::Concat: {
      Sh l = operand(node->first, env);
      Sh r = operand(node->second, env);
      const bool reply = l->reply || r->reply;
      std::int64_t maxLen, minLen;
      Sh element;
      if (node->kind == NodeKind::Append) {
        maxLen = l->maxLen + 1;
        minLen = l->minLen + 1;
        element = join(l->element, relabel(r, itemOf(type)));
      } else {
        maxLen = l->maxLen + r->maxLen;
        minLen = l->minLen + r->minLen;
        element = join(l->element, r->element);
      }
      maxLen = std::min(maxLen, ITEMS);
      // One step per element of the result. Passing whichever operand follows the reply makes sure
      // that the dependence is noted for either side.
      chargeBy(maxLen, l->reply ? l : r);
      if (itemOf(type) == u"Record") {
        // A side's record work is limited both by its length times the largest element and by what
        // the list holds altogether: 10 elements of at most 6 members in a list of 40 count 40,
        // not 60.
        const std::int64_t lw =
            std::min(mul(l->maxLen, l->element ? l->element->members : 0), l->members);
        const std::int64_t rw =
            node->kind == NodeKind::Append
                ? r->members
                : std::min(mul(r->maxLen, r->element ? r->element->members : 0), r->members);
        chargeBy(add(lw, rw), l->reply ? l : r);
      }
      if (!element) element = anyOf(plan_, itemOf(type), 0, reply);
      auto s = std::make_shared<Shape>(*listShape(type, minLen, maxLen, element, reply));
      s->bytes = std::min(s->bytes, add(l->bytes, r->bytes));
      // The extra one is the appended element itself; its nested members are already in r.
      s->members = std::min(s->members, add(add(l->members, r->members), 1));
      return s;
    }
    case NodeKind::Each:
    case NodeKind::Filter:
    case NodeKind::SortBy:
    case NodeKind::Fold:
    case NodeKind::Repeat:
      return stage(node, env);
    case NodeKind::ParseInt: {
      Sh v = operand(node->first, env);
      chargeBy(v->units, v);
      // Three units can spell at most 999. From 16 units on the safe integer range is the limit.
      const double m = v->units < 16 ? std::pow(10.0, static_cast<double>(v->units)) - 1 : MAX_SAFE;
      return numberShape(u"Int", -m, m, v->reply, false);
    }
    case NodeKind::ParseFloat: {
      Sh v = operand(node->first, env);
      chargeBy(parseFloatSteps(v->units), v);
      return numberShape(u"Float", -DBL_MAX, DBL_MAX, v->reply, false);
    }
    case NodeKind::IntBits: {
      Sh v = operand(node->first, env);
      Sh a = node->second ? operand(node->second, env) : nullptr;
      charge(compiler::INT_BITS_LIMITS.logicalSteps);
      return numberShape(u"Int", 0, 4294967295.0, v->reply || (a && a->reply), false);
    }
    case NodeKind::ToJson: {
      Sh r = operand(node->first, env);
      // Record JSON differs from the canonical text only in number forms (at
      // most 4 more characters each, a scalar per member at most).
      const std::int64_t scalars = add(r->members, 1);
      // For {"a":1,"b":2}, with 13 bytes and 2 members, there are 3 scalars and 13 + 12 = 25
      // units. The steps come to 25 + 13 + 6 + 51 = 95, and sorting the keys adds 2 + 1 * (2 + 13)
      // = 17, which makes 112.
      const std::int64_t units =
          std::min(add(r->bytes, mul(4, scalars)), TEXT_UNITS + NUMBER_BYTES);
      std::int64_t steps = units;            // emitted pieces
      steps = add(steps, r->bytes);          // quoting reads each unit once
      steps = add(steps, mul(2, scalars));   // visits, and one per element or entry
      steps = add(steps, mul(17, scalars));  // number precisions tried
      steps = add(steps, keySortSteps(r->members, r->bytes));
      chargeBy(steps, r);
      return textShape(units, add(units, 2) * 3, r->reply);
    }
    case NodeKind::CheckFields:
    case NodeKind::AsSchema: {
      Sh r = operand(node->first, env);
      std::int64_t steps = 0;
      // One step for the field and, for a list type, one per element. The number of elements is
      // not known, so the record's members stand in for it: Text[] against a record of 10 members
      // costs 1 + 10 = 11. Truth adds its own test to each value looked at.
      auto fieldSteps = [&](const std::u16string& fieldType) {
        std::int64_t s = 1;
        const bool list = fieldType.size() > 2 && fieldType.ends_with(u"[]");
        const std::u16string scalar = list ? fieldType.substr(0, fieldType.size() - 2) : fieldType;
        const std::int64_t truth = scalar == u"Truth" ? charges::TRUTH_MAP_TEST : 0;
        if (list)
          s = add(s, mul(std::min(r->members, ITEMS), 1 + truth));
        else
          s = add(s, truth);
        return s;
      };
      if (node->kind == NodeKind::CheckFields) {
        for (const compiler::FieldType& f : node->checks) steps = add(steps, fieldSteps(f.type));
        steps = add(steps, charges::FIELD_REPORT);
        chargeBy(steps, r);
        auto s = fresh(u"Record", r->reply);
        s->members = 5;
        s->bytes = 128 + 2 * r->bytes;
        return s;
      }
      if (const SchemaEntry* schema = plan_.findSchema(node->schema))
        for (const compiler::SchemaFieldDecl& f : schema->definition->fields)
          steps = add(steps, fieldSteps(f.type));
      chargeBy(steps, r);
      return relabel(r, type);
    }
    case NodeKind::SchemaField: {
      Sh v = operand(node->first, env);
      charge(charges::ELEMENT_READ);
      // The member lies inside the value and its own entry is not part of its members, hence one
      // less. The same limit is put on the shape returned.
      chargeBy(std::max<std::int64_t>(0, v->members - 1), v);
      auto member = std::make_shared<Shape>(*anyOf(plan_, type, v->bytes, v->reply));
      member->members = std::min(member->members, std::max<std::int64_t>(0, v->members - 1));
      return member;
    }
    case NodeKind::ToRecord: {
      Sh v = operand(node->first, env);
      return relabel(v, u"Record");
    }
    case NodeKind::ResultValue: {
      Sh v = operand(node->first, env);
      const ResultEntry* entry = plan_.findResult(node->name);
      const bool ok = node->op == u"ok";
      const std::u16string payloadType = ok && entry ? entry->definition->successType : u"Text";
      // Lists cost their length plus their members and records their members; for other payload
      // types the work is put back to 0 and only the wrapping is charged.
      std::int64_t work = isList(payloadType) ? add(v->maxLen, v->members) : v->members;
      if (!isList(payloadType) && payloadType != u"Record") work = 0;
      chargeBy(add(work, charges::RESULT_WRAP), v);
      auto s = fresh(type, v->reply);
      // Just one tag is possible for a value built here, so a ResultMatch on this shape walks a
      // single handler.
      s->mayOk = ok;
      s->mayErr = !ok;
      (ok ? s->okPayload : s->errPayload) = relabel(v, payloadType);
      s->bytes = add(v->bytes, 24);
      s->members = add(v->members, 2);
      return s;
    }
    case NodeKind::ResultMatch: {
      Sh v = operand(node->first, env);
      charge(charges::RESULT_UNWRAP);
      const ResultEntry* entry = plan_.findResult(typeOf(node->first));
      std::vector<std::function<Sh()>> handlers;
      // Returns a closure that choice() runs later. Name, payload and type are captured by value,
      // because the parameters of this lambda are gone by then.
      auto handler = [&](const std::u16string& fnName, Sh payload, const std::u16string& ptype) {
        return [this, fnName, payload, ptype]() -> Sh {
          Sh p = payload ? payload : anyOf(plan_, ptype, 0, false);
          std::int64_t work = isList(ptype) ? add(p->maxLen, p->members) : p->members;
          if (!isList(ptype) && ptype != u"Record") work = 0;
          chargeBy(work, p);
          const PlanFunction* fn = function(fnName);
          if (!fn) throw SurelyFails{};
          return invoke(*fn, {relabel(p, ptype)});
        };
      };
      const std::u16string successType = entry ? entry->definition->successType : u"Record";
      // When neither tag is recorded both handlers are taken as possible, and choice() charges the
      // dearer one.
      if (v->mayOk || (!v->mayOk && !v->mayErr))
        handlers.push_back(handler(node->ok, v->okPayload, successType));
      if (v->mayErr || (!v->mayOk && !v->mayErr))
        handlers.push_back(handler(node->err, v->errPayload, u"Text"));
      return choice(std::move(handlers));
    }
  }
  throw SurelyFails{};
}

Sh Bounder::call(const Node* node, const ShapeEnv& env) {
  const std::u16string& name = node->name;
  const std::u16string& type = typeOf(node);
  if (name == u"choose") {
    Sh cond = operand(node->items.at(0), env);
    std::vector<std::function<Sh()>> branches;
    auto branch = [&](std::size_t i) {
      return [this, node, &env, i, type]() -> Sh {
        return relabel(operand(node->items.at(i), env), type);
      };
    };
    // A known condition settles the branch, so the others are neither walked nor charged. Item 0
    // is the condition itself; 1 is taken for yes, 3 for unknown and 2 otherwise.
    if (cond->exact) {
      const Value& c = cond->exact->value;
      const std::size_t pick = isUnknown(c) ? 3 : (c.isText() && c.asText() == u"yes") ? 1 : 2;
      return relabel(operand(node->items.at(pick), env), type);
    }
    if (cond->reply) replyDependent = true;
    branches.push_back(branch(1));
    branches.push_back(branch(2));
    // The third branch is walked only when the condition can be unknown, which keeps its cost out
    // of the maximum otherwise.
    if (cond->mayUnknown) branches.push_back(branch(3));
    return choice(std::move(branches));
  }
  std::vector<Sh> args;
  args.reserve(node->items.size());
  for (const Node* a : node->items) args.push_back(operand(a, env));
  // Names are tried as a program function, then as an interface, then as a builtin, with the
  // arguments evaluated once beforehand.
  if (const PlanFunction* fn = function(name)) return invoke(*fn, std::move(args));
  if (const compiler::Interface* signature = program_->findInterface(name)) {
    // The one call the budget allows; a second one fails before it is made.
    if (called != Called::No) multipleCalls = true;
    // Fails only if a call has certainly been made. After a Maybe the run may still have its call
    // left, so the walk goes on.
    if (called == Called::Yes && options_.budget.maxAdapterCalls <= 1) throw SurelyFails{};
    if (options_.budget.maxAdapterCalls < 1) throw SurelyFails{};
    // Set after the arguments were walked, so their work is not counted as coming after the call.
    called = Called::Yes;
    return replyShape(*signature);
  }
  return builtin(node, args);
}

Sh Bounder::builtin(const Node* node, const std::vector<Sh>& args) {
  const std::u16string& name = node->name;
  const std::u16string& type = typeOf(node);
  bool reply = false, unk = false;
  for (const Sh& a : args) {
    reply = reply || a->reply;
    unk = unk || a->mayUnknown;
    // A known unknown argument settles the result before any of the charges or failures below can
    // apply.
    if (a->exact && isUnknown(a->exact->value)) return fresh(u"Unknown", reply);
  }
  // Adds the possibility of an unknown result when some argument may be unknown, raising the size
  // to fit the marker. It works on a copy because the shape passed in may be shared.
  auto orUnknown = [&](Sh s) {
    if (!unk) return s;
    auto u = std::make_shared<Shape>(*s);
    u->exact = nullptr;
    u->mayUnknown = true;
    u->bytes = std::max(u->bytes, UNKNOWN_BYTES);
    return Sh(u);
  };
  const Sh first = args.empty() ? fresh(u"Unknown", false) : args[0];
  if (name == u"hasField") return orUnknown(truthShape(reply, false));
  if (name.starts_with(u"read")) {
    // The member's record work is charged before it is admitted.
    chargeBy(std::max<std::int64_t>(0, first->members - 1), first);
    // A record too short to hold the key ("key":0 and its braces) has no
    // such member.
    const Sh& key = args.at(1);
    // For the key abc the smallest record is {"abc":0} with 5 + 4 = 9 bytes, so a record bounded
    // at 8 cannot have it. The test is skipped when either operand may be unknown, as the result
    // is then unknown and not a failure.
    if (!first->mayUnknown && !key->mayUnknown && key->exact && key->exact->value.isText() &&
        first->bytes <
            static_cast<std::int64_t>(base::quotedByteSize(key->exact->value.asText())) + 4)
      throw SurelyFails{};
    // The member is part of the record: fewer bytes, fewer members.
    auto member = std::make_shared<Shape>(
        *anyOf(plan_, type, std::max<std::int64_t>(0, first->bytes - 4), reply));
    member->members = std::min(member->members, std::max<std::int64_t>(0, first->members - 1));
    return orUnknown(member);
  }
  if (name == u"len") {
    // A list's length lies between its two length bounds. A text has no lower bound recorded, so
    // its range starts at 0.
    const std::int64_t hi = isList(first->type) ? first->maxLen : first->units;
    const std::int64_t lo = isList(first->type) ? first->minLen : 0;
    return orUnknown(
        numberShape(u"Int", static_cast<double>(lo), static_cast<double>(hi), reply, false));
  }
  if (name == u"take") {
    const Sh& count = args.at(1);
    // The large case is settled in doubles before the cast, and a negative count becomes 0.
    const std::int64_t c = count->hi >= static_cast<double>(ITEMS)
                               ? ITEMS
                               : static_cast<std::int64_t>(std::max(0.0, count->hi));
    const std::int64_t n = std::min(first->maxLen, c);
    chargeBy(n, first->reply ? first : count);
    auto s = std::make_shared<Shape>(*first);
    s->exact = nullptr;
    s->reply = reply;
    s->maxLen = n;
    // Fewer elements come back if either the list or the count is short: 5 to 10 elements with a
    // count of 3 give exactly 3.
    s->minLen = std::min(first->minLen, static_cast<std::int64_t>(std::max(0.0, count->lo)));
    return orUnknown(s);
  }
  // The numeric list operations: one step per element.
  chargeBy(first->maxLen, first);
  const Sh e = first->element ? first->element : numberShape(u"Int", 0, 0, false, false);
  if (name == u"sum") {
    // Up to 4 elements of -2 to 5 sum to between -8 and 20. Including 0 covers a list that turns
    // out shorter or empty.
    const double n = static_cast<double>(first->maxLen);
    return orUnknown(numberShape(baseType(e->type) == u"Float" ? u"Float" : u"Int",
                                 std::min(0.0, e->lo * n), std::max(0.0, e->hi * n), reply, false));
  }
  if (name.starts_with(u"keep")) {
    auto s = std::make_shared<Shape>(*first);
    s->exact = nullptr;
    s->reply = reply;
    // The filter may drop everything; the upper bounds of the original list still hold.
    s->minLen = 0;
    return orUnknown(s);
  }
  if (name.starts_with(u"map")) {
    const Sh& b = args.at(1);
    double lo = -INFINITY, hi = INFINITY;
    if (name == u"mapAdd") {
      lo = e->lo + b->lo;
      hi = e->hi + b->hi;
    } else if (name == u"mapSub") {
      lo = e->lo - b->hi;
      hi = e->hi - b->lo;
    } else {
      const double c[] = {e->lo * b->lo, e->lo * b->hi, e->hi * b->lo, e->hi * b->hi};
      lo = *std::min_element(c, c + 4);
      hi = *std::max_element(c, c + 4);
    }
    // A missing or Unknown static type falls back to Float[], whose number bounds are the wider
    // ones.
    const std::u16string listType = type.empty() || type == u"Unknown" ? u"Float[]" : type;
    Sh element = numberShape(itemOf(listType), lo, hi, reply, false);
    return orUnknown(listShape(listType, first->minLen, first->maxLen, element, reply));
  }
  throw SurelyFails{};
}

Sh Bounder::stage(const Node* node, const ShapeEnv& env) {
  const std::u16string& type = typeOf(node);
  const PlanFunction* fn = function(node->name);
  if (node->kind == NodeKind::Repeat) {
    Sh count = operand(node->first, env);
    // Fails for a count range that lies wholly outside 0 to 4096; a range that overlaps it goes on
    // with the part inside.
    if (count->lo > static_cast<double>(ITEMS) || count->hi < 0) throw SurelyFails{};
    if (!fn) throw SurelyFails{};
    Sh state = operand(node->second, env);
    state = transition(state, fn->declaration->params.at(0).type);
    const std::int64_t lo = static_cast<std::int64_t>(std::max(0.0, count->lo));
    const std::int64_t hi = static_cast<std::int64_t>(std::min<double>(ITEMS, count->hi));
    if (count->reply) replyDependent = true;
    // With no turn required the starting state can itself be the result.
    Sh out = lo == 0 ? state : nullptr;
    // One index range serves all turns, from 0 to the last index possible, so the bounds passed to
    // the body do not change from turn to turn.
    Sh index = numberShape(u"Int", 0, static_cast<double>(std::max<std::int64_t>(hi - 1, 0)),
                           count->reply, false);
    std::int64_t done = 0;
    while (done < hi) {
      Sh before = state;
      // While fewer turns than the lower count are done this one is required, so its failure is a
      // failure of the run. Later on it only ends the loop.
      Sh next = turns(lo > done ? 1 : 0, 1, [&]() -> Sh {
        charge(charges::PER_ELEMENT);
        return invoke(*fn, {state, index});
      });
      ++done;
      if (!next) break;
      // Joined with the old state, so the bounds can only widen and comparing them shows when they
      // have settled. `out` takes in the results from the lower count on, as the run may stop at
      // any of those turns.
      state = join(state, transition(next, fn->declaration->params.at(0).type));
      if (done >= lo) out = join(out, next);
      // A state still changing by now is widened to whatever its type can hold, and another turn
      // is walked with it.
      if (done >= widenAfter() && !sameBounds(before, state)) {
        state = join(state, anyOf(plan_, fn->declaration->params.at(0).type, VALUE_BYTES, true));
        continue;
      }
      // Waiting for the lower count keeps the loop from leaving before `out` has received a
      // result.
      if (sameBounds(before, state) && done >= lo) {
        // The state no longer grows: the remaining turns cost the same.
        turns(0, hi - done, [&]() -> Sh {
          charge(charges::PER_ELEMENT);
          return invoke(*fn, {state, index});
        });
        break;
      }
    }
    if (!out) throw SurelyFails{};
    return out;
  }

  Sh array = operand(node->first, env);
  if (!fn) throw SurelyFails{};
  if (array->reply) replyDependent = true;
  const std::int64_t n = array->maxLen;
  const std::int64_t atLeast = array->minLen;
  // An empty array tells nothing of its element type, so the callback's parameter does. For a fold
  // that is the second parameter, as the first is the state.
  const std::u16string elementType =
      baseType(array->type) == u"EmptyArray" || !array->element
          ? fn->declaration->params.at(node->kind == NodeKind::Fold ? 1 : 0).type
          : itemOf(array->type);
  Sh element =
      array->element ? relabel(array->element, elementType) : anyOf(plan_, elementType, 0, false);

  if (node->kind == NodeKind::Fold) {
    const std::u16string& stateType = fn->declaration->params.at(0).type;
    Sh state = transition(operand(node->second, env), stateType);
    // Kept because a fold over a list that may be empty can return its starting state untouched.
    Sh initial = state;
    // First the largest state the turns can reach (not charged), then every
    // turn charged with that state; its result covers every turn's.
    {
      const Charges saved = charges;
      const Called savedCalled = called;
      const bool savedScratch = scratch_;
      // Keeps these trial turns out of the stage table. Charges and the call state are put back
      // afterwards, so the only thing this block leaves in the state is wider bounds.
      scratch_ = true;
      for (std::int64_t done = 0; done < n; ++done) {
        Sh next;
        try {
          next = invoke(*fn, {state, element});
        } catch (SurelyFails&) {
          break;
        }
        // The join keeps earlier states covered, so the loop can stop as soon as a turn adds
        // nothing. A turn that fails ends it with the state reached so far.
        Sh grown = join(state, transition(next, stateType));
        if (sameBounds(grown, state)) break;
        state = grown;
        // A state still growing after many turns is taken at its limit.
        if (done + 1 == WIDEN_AFTER)
          state = join(state, anyOf(plan_, stateType, VALUE_BYTES, true));
      }
      scratch_ = savedScratch;
      charges = saved;
      called = savedCalled;
    }
    Sh last = ranked(atLeast, n, array->bytes, element, [&](const Sh& e) -> Sh {
      charge(charges::PER_ELEMENT);
      return invoke(*fn, {state, e});
    });
    Sh out = join(atLeast == 0 ? initial : nullptr, last);
    if (!out) throw SurelyFails{};
    return out;
  }

  std::int64_t resultBytes = 0, resultMembers = 0;
  // One callback per element, paid for by element size. The sums of the results' bytes and members
  // are used by Each; Filter and SortBy return the array's own elements.
  Sh result = ranked(
      atLeast, n, array->bytes, element,
      [&](const Sh& e) -> Sh {
        charge(charges::PER_ELEMENT);
        return invoke(*fn, {e});
      },
      &resultBytes, &resultMembers);
  if (!result && atLeast > 0) throw SurelyFails{};
  const bool reply = array->reply || (result && result->reply);
  // Record elements are charged by their members as well, but for no more than the array holds in
  // all.
  const std::int64_t elementWork =
      itemOf(type) == u"Record" ? std::min(mul(n, element->members), array->members) : 0;
  switch (node->kind) {
    case NodeKind::Each: {
      auto s = std::make_shared<Shape>(
          *listShape(type, atLeast, result ? n : 0,
                     result ? result : anyOf(plan_, itemOf(type), 0, false), reply));
      // What the results hold together, not n times the largest.
      s->bytes = std::min(s->bytes, add(add(2, n), resultBytes));
      s->members = std::min(s->members, add(n, resultMembers));
      return s;
    }
    case NodeKind::Filter: {
      // The selected elements, and their record work.
      chargeBy(add(n, elementWork), array);
      // Elements are not changed, so the array's bounds still hold; only the lower length falls to
      // 0, as nothing may be selected.
      auto s = std::make_shared<Shape>(*array);
      s->exact = nullptr;
      s->reply = reply;
      s->minLen = 0;
      s->type = type;
      return s;
    }
    case NodeKind::SortBy: {
      chargeBy(add(n, elementWork), array);
      // Merge passes: at most one comparison per element taken, each one
      // step plus, for Text keys, the positions examined.
      const std::int64_t keyUnits = result && baseType(result->type) == u"Text" ? result->units : 0;
      // Eight elements with keys of at most 5 units cost 3 passes * 8 * (1 + 5) = 144 steps. Keys
      // that are not Text count only the comparison.
      chargeBy(mul(ceilLog2(n), mul(n, add(1, keyUnits))), array);
      auto s = std::make_shared<Shape>(*array);
      s->exact = nullptr;
      s->reply = reply;
      s->type = type;
      return s;
    }
    default:
      break;
  }
  throw SurelyFails{};
}

// The length of an integer as the receipt writes it: 1000 gives 4.
std::int64_t numberText(std::int64_t n) {
  return static_cast<std::int64_t>(base::numberByteSize(static_cast<double>(n)));
}

}  // namespace

// Runs in two parts: the derives are walked for steps and value sizes, then a receipt is put
// together and measured for the output bytes. The second part is skipped when the run is sure to
// fail, which leaves the output figures at their defaults.
CostBound costBound(const compiler::ProgramPtr& program, const Value& inputs,
                    const CostOptions& options) {
  ensureProgram(program);
  base::MapPtr admitted = inputCopy(program, inputs);
  const Plan& plan = planFor(program);

  CostBound out;
  out.budget = options.budget;
  // The smaller of the frame limit and the caller's own limit counts, and a negative limit is
  // taken as 0.
  std::int64_t replyBytes = REPLY_FRAME_BYTES;
  if (options.maxReplyBytes)
    replyBytes = std::min(replyBytes, std::max<std::int64_t>(0, *options.maxReplyBytes));
  out.replyBytes = replyBytes;

  Bounder b(program, plan, options, replyBytes);
  // Inputs enter as exact values, so derives that depend on them alone are evaluated and not
  // estimated. The environment points at names owned by the program.
  ShapeEnv env;
  for (const compiler::Input& input : program->inputs)
    env.emplace_back(&input.name, exactShape(plan, ev(*admitted->find(input.name), input.type)));

  bool failed = false;
  std::vector<bool> exactUnknown;  // the trace's `unknown`: true only when known to be
  for (const PlanDerive& planned : plan.derives) {
    const compiler::Derive& derive = *planned.derive;
    DeriveCost dc;
    dc.name = derive.name;
    // The expression's start is only a fallback; a range recorded for the derive's name replaces
    // it.
    std::uint32_t offset = derive.expression ? derive.expression->start : 0;
    for (const auto& [name, range] : program->deriveRanges)
      if (name == derive.name) offset = range.start;
    dc.place = placeOf(*program, offset);
    // Derives after a sure failure are still listed, marked as not reached. exactUnknown grows
    // with them, because the trace below reads it by the same index.
    if (failed) {
      dc.reached = false;
      out.derives.push_back(dc);
      exactUnknown.push_back(false);
      continue;
    }
    b.currentDerive = derive.name;
    const std::int64_t before = b.charges.total;
    const bool replyBefore = b.replyDependent;
    // Cleared so that the flag tells about this derive alone when `exact` is set; the earlier
    // state is merged back after the walk.
    b.replyDependent = false;
    dc.afterCall = b.called != Called::No;
    try {
      b.charge(charges::DERIVE);
      Sh value = b.transition(b.evalNode(derive.expression, env), derive.type);
      dc.valueBytes = value->bytes;
      dc.exact = value->exact != nullptr && !b.replyDependent;
      exactUnknown.push_back(value->exact && isUnknown(value->exact->value));
      env.emplace_back(&derive.name, value);
    } catch (SurelyFails&) {
      failed = true;
      exactUnknown.push_back(false);
    }
    dc.steps = b.charges.total - before;
    if (b.called != Called::No) dc.afterCall = true;
    b.replyDependent = b.replyDependent || replyBefore;
    out.derives.push_back(dc);
  }

  out.total.steps = b.charges.total;
  out.afterCall.steps = b.charges.after;
  // A call in a branch that then fails leaves `called` as it was, but charges made after that call
  // still show in `after`.
  out.callPossible = b.called != Called::No || b.charges.after > 0;
  out.stepsDependOnReply = b.replyDependent;
  out.dependsOnReply = b.replyDependent;
  for (std::size_t i = 0; i < out.derives.size(); ++i)
    if (out.derives[i].reached && !out.derives[i].exact) out.dependsOnReply = true;
  out.surelyFails = failed;

  // The receipt, when the run can succeed: measured on a stand-in with every
  // derive value null, plus each value's largest size wherever it appears.
  if (!failed) {
    base::MapBuilder values;
    for (const compiler::Input& input : program->inputs)
      values.set(input.name, *admitted->find(input.name));
    std::int64_t extra = 0;
    for (std::size_t i = 0; i < plan.derives.size(); ++i) {
      const compiler::Derive& d = *plan.derives[i].derive;
      // Values are put in as null, whose 4 bytes are taken off again below. With a value of at
      // most 30 bytes that is also an output, the addition is 2 * (30 - 4) = 52.
      values.set(d.name, Value());
      std::int64_t occurrences = 1;
      for (const std::u16string& o : program->outputs)
        if (o == d.name) ++occurrences;
      extra += occurrences * (std::min(out.derives[i].valueBytes, CAP) - 4);  // null stands in
    }
    base::MapPtr valuesMap = values.build();
    base::MapBuilder outputs;
    for (const std::u16string& o : program->outputs) {
      const Value* v = valuesMap->find(o);
      outputs.set(o, v ? *v : Value());
    }
    const std::u16string version = options.adapterVersion.empty()
                                       ? u"agent-scope-v1:" + std::u16string(64, u'0')
                                       : options.adapterVersion;
    base::MapBuilder adapterVersions;
    // Which adapter would answer is not known, so the trace entry takes the longest name.
    std::u16string longest;
    for (const std::u16string& name : options.adapters) {
      adapterVersions.set(name, Value(version));
      if (name.size() > longest.size()) longest = name;
    }
    base::List trace;
    auto boolean = [](bool v) { return Value(v); };
    if (out.callPossible) {
      base::MapBuilder e;
      e.set("adapter", Value(longest));
      e.set("version", Value(version));
      e.set("status", base::text("type-checked"));
      e.set("usageReported", boolean(false));  // the longer of the two
      trace.push_back(Value(e.build()));
    }
    for (std::size_t i = 0; i < plan.derives.size(); ++i) {
      const compiler::Derive& d = *plan.derives[i].derive;
      base::MapBuilder e;
      e.set("derive", Value(d.name));
      e.set("status", base::text("computed"));
      base::List deps;
      for (const std::u16string& dep : d.dependencies) deps.push_back(Value(dep));
      e.set("dependencies", Value(std::move(deps)));
      e.set("cacheable", boolean(plan.derives[i].cacheable));
      // "false" is the longer of the two.
      e.set("unknown", boolean(exactUnknown[i]));
      trace.push_back(Value(e.build()));
    }
    base::MapBuilder inputVersions;
    for (const compiler::Input& input : program->inputs)
      inputVersions.set(input.name, Value(std::u16string(64, u'0')));
    base::MapBuilder versions;
    versions.set("programSourceHash", Value(std::u16string(64, u'0')));
    versions.set("adapters", Value(adapterVersions.build()));
    versions.set("inputs", Value(inputVersions.build()));
    base::MapBuilder programRecord;
    programRecord.set("name", Value(program->name));
    programRecord.set("version", Value(static_cast<double>(program->version)));
    programRecord.set("sourceHash", Value(std::u16string(64, u'0')));
    base::MapBuilder validation;
    validation.set("scope", base::text("types-and-execution"));
    validation.set("types", boolean(true));
    validation.set("checks", Value(base::List{}));
    validation.set("externalTruthVerified", boolean(false));

    // The run's own figures, each at its largest: a private cache (no hits,
    // nothing reused), one adapter call at most, reported tokens within the
    // given bound.
    std::int64_t evaluated = 0, cacheable = 0;
    for (std::size_t i = 0; i < plan.derives.size(); ++i) {
      if (out.derives[i].reached) ++evaluated;
      if (plan.derives[i].cacheable) ++cacheable;
    }
    const auto inputsCount = static_cast<std::int64_t>(program->inputs.size());
    const std::int64_t tokens = numberText(options.maxReportedTokens);
    auto metricsBytes = [&](std::int64_t size) {
      std::int64_t m = 2;
      auto member = [&](std::string_view key, std::int64_t valueBytes) {
        // Key, two quotes, colon, value and comma: "steps":120, is counted as 5 + 3 + 3 + 1 = 12
        // bytes. The closing step takes off the one comma too many.
        m += static_cast<std::int64_t>(key.size()) + 3 + valueBytes + 1;
      };
      // Without a call the usage figures are the ledger's starting ones.
      const bool call = out.callPossible;
      // With at most one call the figure is 0 or 1, a single digit either way.
      const std::int64_t calls = b.multipleCalls ? numberText(options.budget.maxAdapterCalls) : 1;
      member("steps", numberText(out.total.steps));
      member("adapterCalls", calls);
      member("inputTokens", call ? tokens : 1);
      member("outputTokens", call ? tokens : 1);
      member("reasoningTokens", call ? std::max<std::int64_t>(4, tokens) : 1);  // null or a number
      member("usageComplete", call ? 5 : 4);
      member("runSteps", numberText(out.total.steps));
      member("runAdapterCalls", calls);
      member("cacheHits", 1);
      member("computedDerives", numberText(evaluated));
      member("poolHighWater", 1);  // evaluation is sequential
      member("reusedInputs", 1);
      member("inputHashes", numberText(inputsCount));
      member("sourceHashReused", 5);
      member("dependencyHashes", numberText(evaluated));
      member("adapterHashes", 1);
      member("cacheKeysBuilt", numberText(cacheable));
      member("cacheKeysReused", 1);
      member("outputBytes", numberText(size));
      member("runOutputBytes", numberText(size));
      return m - 1;  // no comma after the last member
    };
    base::MapBuilder receipt;
    receipt.set("kind", base::text("kestu-run-receipt"));
    receipt.set("version", Value(1.0));
    receipt.set("status", base::text("success"));
    receipt.set("program", Value(programRecord.build()));
    receipt.set("programSource", Value(program->source));
    receipt.set("values", Value(valuesMap));
    receipt.set("outputs", Value(outputs.build()));
    // Left empty because the metrics include the receipt's own size. The 2 bytes of the empty map
    // are subtracted below, as metricsBytes counts the braces itself.
    receipt.set("metrics", Value(std::make_shared<const base::Map>()));
    receipt.set("trace", Value(std::move(trace)));
    receipt.set("versions", Value(versions.build()));
    receipt.set("validation", Value(validation.build()));
    const std::int64_t rest =
        add(static_cast<std::int64_t>(byteSize(Value(receipt.build()))) - 2, extra);
    // The run looks for the fixed point of its receipt size from 0; so does
    // the bound, with the largest figures. Near a new digit the run's own
    // passes can settle a little higher, hence the margin there.
    std::int64_t size = 0;
    // The size appears twice in the metrics, so more digits make it larger again. If everything
    // else came to 995 bytes, the passes would give 997, 1001 and 1003, and the next one settles.
    // The size only moves upwards here.
    for (int pass = 0; pass < 8; ++pass) {
      const std::int64_t measured = add(rest, metricsBytes(size));
      if (measured == size) break;
      size = std::max(size, measured);
    }
    if (numberText(size + 4) > numberText(size)) size = add(size, 4);
    out.total.outputBytes = size;
    // The receipt is written at the end of a run, so when a call is possible its whole size counts
    // as coming after it.
    out.afterCall.outputBytes = out.callPossible ? size : 0;
  }

  out.canExceedBudget = out.total.steps > options.budget.maxSteps ||
                        out.total.outputBytes > options.budget.maxOutputBytes;
  // Starting below zero lets a derive of 0 steps qualify, and the strict comparison keeps the
  // earlier one on a tie.
  std::int64_t most = -1;
  for (std::size_t i = 0; i < out.derives.size(); ++i)
    if (out.derives[i].reached && out.derives[i].steps > most) {
      most = out.derives[i].steps;
      out.dominantDerive = i;
    }
  // The map is ordered by node address, which can differ between runs. Breaking ties by source
  // offset keeps the reported stage the same.
  for (const auto& [node, stage] : b.stages)
    if (!out.dominantStage || stage.steps > out.dominantStage->steps ||
        (stage.steps == out.dominantStage->steps &&
         stage.place.offset < out.dominantStage->place.offset))
      out.dominantStage = stage;
  return out;
}

// Renders the bound as a plain value. Integers become doubles without loss here for the step
// total, which stops at 2^50.
Value costBoundValue(const CostBound& bound) {
  auto figures = [](const CostFigures& f) {
    base::MapBuilder m;
    m.set("steps", Value(static_cast<double>(f.steps)));
    m.set("outputBytes", Value(static_cast<double>(f.outputBytes)));
    return Value(m.build());
  };
  // Writes the position straight into the map being built, so offset, line and column sit beside
  // the entry's other members.
  auto place = [](base::MapBuilder& m, const CostPlace& p) {
    m.set("offset", Value(static_cast<double>(p.offset)));
    m.set("line", Value(static_cast<double>(p.line)));
    m.set("column", Value(static_cast<double>(p.column)));
  };
  base::MapBuilder m;
  m.set("total", figures(bound.total));
  m.set("afterCall", figures(bound.afterCall));
  m.set("callPossible", Value(bound.callPossible));
  m.set("dependsOnReply", Value(bound.dependsOnReply));
  m.set("stepsDependOnReply", Value(bound.stepsDependOnReply));
  m.set("surelyFails", Value(bound.surelyFails));
  m.set("replyBytes", Value(static_cast<double>(bound.replyBytes)));
  base::MapBuilder budget;
  budget.set("maxSteps", Value(static_cast<double>(bound.budget.maxSteps)));
  budget.set("maxOutputBytes", Value(static_cast<double>(bound.budget.maxOutputBytes)));
  m.set("budget", Value(budget.build()));
  m.set("canExceedBudget", Value(bound.canExceedBudget));
  base::List derives;
  for (const DeriveCost& d : bound.derives) {
    base::MapBuilder e;
    e.set("name", Value(d.name));
    place(e, d.place);
    e.set("steps", Value(static_cast<double>(d.steps)));
    e.set("valueBytes", Value(static_cast<double>(d.valueBytes)));
    e.set("exact", Value(d.exact));
    e.set("afterCall", Value(d.afterCall));
    e.set("reached", Value(d.reached));
    derives.push_back(Value(e.build()));
  }
  m.set("derives", Value(std::move(derives)));
  // The index is turned into the derive's name. With no derive reached, or no stage recorded, the
  // member is present and null.
  m.set("dominantDerive",
        bound.dominantDerive ? Value(bound.derives[*bound.dominantDerive].name) : Value());
  if (bound.dominantStage) {
    base::MapBuilder s;
    s.set("kind", base::text(bound.dominantStage->kind));
    s.set("name", Value(bound.dominantStage->name));
    s.set("derive", Value(bound.dominantStage->derive));
    place(s, bound.dominantStage->place);
    s.set("steps", Value(static_cast<double>(bound.dominantStage->steps)));
    m.set("dominantStage", Value(s.build()));
  } else {
    m.set("dominantStage", Value());
  }
  return Value(m.build());
}

}  // namespace kestu::runtime
