// The evaluator's synchronous walk and the rules of the kinds whose operands
// are all evaluated before the rule runs. The coroutine walk
// (evaluator_async.cpp) evaluates the same operands, awaiting those that can
// reach an adapter, and then hands over to the same rules, so both walks
// charge the same steps in the same order.
#include "runtime/evaluator.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "base/json.h"
#include "base/text.h"
#include "compiler/registry.h"
#include "runtime/budget.h"
#include "runtime/collections.h"
#include "runtime/diagnostic.h"
#include "runtime/evaluator_internal.h"
#include "runtime/named_records.h"
#include "runtime/numbers.h"
#include "runtime/record_json.h"
#include "runtime/text_ops.h"

namespace kestu::runtime {

using compiler::Node;
using compiler::NodeKind;

// ---------------------------------------------------------------------------
// Environment

void Environment::bind(const std::u16string& name, Typed value) {
  // Rebinding a name replaces the value in its existing slot, so slot numbers already stored in
  // the index stay right and size_ counts distinct names only.
  if (index_) {
    auto it = index_->find(name);
    if (it != index_->end()) {
      slot(it->second).value = std::move(value);
      return;
    }
  } else {
    for (std::size_t i = 0; i < size_; ++i) {
      Entry& e = slot(i);
      if (*e.name == name) {
        e.value = std::move(value);
        return;
      }
    }
  }
  // The entry keeps the address of the caller's string, not a copy, so the name must outlive the
  // environment. invokeNow meets this by passing names owned by the function declaration.
  if (size_ < INLINE)
    new (&inlineEntry(size_)) Entry{&name, std::move(value)};
  else
    overflow_.push_back(Entry{&name, std::move(value)});
  ++size_;
  if (index_) {
    index_->emplace(name, size_ - 1);
  } else if (size_ > 12) {
    // The thirteenth distinct name triggers the index, built once over all slots so far; up to
    // twelve names are found by scanning. Its keys are views of the same caller-owned names, so
    // they share that lifetime rule.
    index_ = std::make_unique<std::unordered_map<std::u16string_view, std::size_t>>();
    for (std::size_t i = 0; i < size_; ++i) index_->emplace(*at(i).name, i);
  }
}

// Null means the name is unbound, which the walk turns into MISSING_REFERENCE. The pointer leads
// into the environment itself, so a later bind of the same name changes what it shows.
const Typed* Environment::find(std::u16string_view name) const {
  if (index_) {
    auto it = index_->find(name);
    return it == index_->end() ? nullptr : &at(it->second).value;
  }
  // Slots past the inline storage are not constructed there, so the scan stops at the smaller of
  // size_ and INLINE and goes on in overflow_.
  const std::size_t inlined = size_ < INLINE ? size_ : INLINE;
  for (std::size_t i = 0; i < inlined; ++i) {
    const Entry& e = inlineEntry(i);
    if (detail::sameText(*e.name, name)) return &e.value;
  }
  for (const Entry& e : overflow_)
    if (detail::sameText(*e.name, name)) return &e.value;
  return nullptr;
}

// Common numbers are settled here without the general walk of normalize. For an integer label
// negative zero becomes plain zero, while a Float keeps its sign. Unsafe integers, non-finite
// numbers, other labels and non-number values fall through to normalize.
base::Value admit(const base::Value& v, const std::u16string& type) {
  if (v.isNumber()) {
    const double x = v.asNumber();
    if (detail::isIntLabel(type)) {
      if (isSafeInteger(x)) return x == 0 ? base::Value(0.0) : v;
    } else if (type == detail::TYPE_FLOAT) {
      if (std::isfinite(x)) return v;
    }
  }
  return normalize(v, type);
}

// ---------------------------------------------------------------------------
// Recycled blocks for typed values

namespace {
// The link is written into the freed block's own memory, so the list costs no extra storage, but a
// block must be at least the size of one pointer.
struct FreeBlock {
  FreeBlock* next;
};
// One list for the one block size in use; other sizes go to the heap.
FreeBlock* freeBlocks = nullptr;
// Zero until the first large enough request fixes it; it never changes afterwards, so every block
// on the list has this one size.
std::size_t blockSize = 0;
std::size_t freeCount = 0;
// At most 65536 free blocks are retained; beyond that they go back to the heap. The list and its
// counters are plain globals without a lock, so take and give must not run concurrently.
constexpr std::size_t KEPT_BLOCKS = 1 << 16;
}  // namespace

void* TypedBlocks::take(std::size_t bytes) {
  if (bytes == blockSize && freeBlocks) {
    FreeBlock* b = freeBlocks;
    freeBlocks = b->next;
    --freeCount;
    return b;
  }
  // Choosing the size before allocating means the very first block can already be recycled when it
  // is given back.
  if (blockSize == 0 && bytes >= sizeof(FreeBlock)) blockSize = bytes;
  return ::operator new(bytes);
}

// The byte count must be the one passed to take: it alone decides whether the block joins the
// list, and a wrong one would later hand out a block of the wrong size.
void TypedBlocks::give(void* block, std::size_t bytes) noexcept {
  if (bytes == blockSize && freeCount < KEPT_BLOCKS) {
    auto* b = static_cast<FreeBlock*>(block);
    b->next = freeBlocks;
    freeBlocks = b;
    ++freeCount;
    return;
  }
  ::operator delete(block);
}

// ---------------------------------------------------------------------------
// Helpers shared by the walks

const std::u16string& staticType(const compiler::Program&, const Node* node) {
  // The checker types every node of an issued program; an untyped node is not
  // one of its nodes.
  if (node->inferredType.empty())
    throw std::invalid_argument(
        "Expression type requires an AST node belonging to the compiler-issued Program");
  // The reference is to the node's own string, so it lives only as long as the node.
  return node->inferredType;
}

// Adds up the length of the canonical text without building it. For {"a":[1,true]} the list gives
// 2 + 1 + 1 + 4 = 8, and the map gives 2 + 3 + 1 + 8 = 14.
std::size_t canonicalByteSize(const base::Value& v) {
  switch (v.tag()) {
    case base::Value::Tag::Null:
      return 4;
    case base::Value::Tag::Boolean:
      return v.asBoolean() ? 4 : 5;
    case base::Value::Tag::Number: {
      double x = v.asNumber();
      // Zero is handled apart because its sign counts: negative zero is measured as two bytes,
      // plain zero as one.
      if (x == 0) return std::signbit(x) ? 2 : 1;
      return base::numberByteSize(x);
    }
    case base::Value::Tag::Text:
      return base::quotedByteSize(v.asText());
    case base::Value::Tag::List: {
      const base::List& items = v.asList();
      // Two brackets plus one comma between neighbours. The empty case is split off because size()
      // - 1 would wrap around in unsigned arithmetic.
      std::size_t n = 2 + (items.empty() ? 0 : items.size() - 1);
      for (const base::Value& item : items) n += canonicalByteSize(item);
      return n;
    }
    case base::Value::Tag::Map: {
      const base::Map& map = v.asMap();
      std::size_t n = 2 + (map.empty() ? 0 : map.size() - 1);
      for (const auto& [key, value] : map)
        n += base::quotedByteSize(key) + 1 + canonicalByteSize(value);
      return n;
    }
    case base::Value::Tag::Object:
      return 0;
  }
  return 0;
}

namespace detail {

const std::u16string TYPE_INT = u"Int";
const std::u16string TYPE_FLOAT = u"Float";
const std::u16string TYPE_TEXT = u"Text";
const std::u16string TYPE_TRUTH = u"Truth";
const std::u16string TYPE_RECORD = u"Record";
const std::u16string TYPE_UNKNOWN = u"Unknown";
const std::u16string TYPE_EMPTY_ARRAY = u"EmptyArray";
const std::u16string TYPE_TEXT_LIST = u"Text[]";
const std::u16string TYPE_INT_LIST = u"Int[]";
const std::u16string TYPE_FLOAT_LIST = u"Float[]";
const std::u16string TYPE_TRUTH_LIST = u"Truth[]";

// Allocated once on first use and never freed, so the reference stays valid even while other
// static objects are being destroyed.
const base::Value& yes() {
  static const base::Value* v = new base::Value(std::u16string(u"yes"));
  return *v;
}
const base::Value& no() {
  static const base::Value* v = new base::Value(std::u16string(u"no"));
  return *v;
}

// Only these five exact labels match; EmptyArray and lists of other types give false.
bool isTypedListLabel(std::u16string_view label) {
  return label == u"Int[]" || label == u"Float[]" || label == u"Text[]" || label == u"Truth[]" ||
         label == u"Record[]";
}

// One trailing pair of brackets is cut from the base label, so "Int[]" gives "Int"; a label
// without brackets comes back as its base.
std::u16string itemType(std::u16string_view label) {
  std::u16string_view b = baseType(label);
  if (b.size() >= 2 && b.substr(b.size() - 2) == u"[]") b.remove_suffix(2);
  return std::u16string(b);
}

// The value must already be a number within the 64-bit range: the cast drops any fraction and is
// undefined outside that range.
std::int64_t intOf(const base::Value& v) { return static_cast<std::int64_t>(v.asNumber()); }

}  // namespace detail

using namespace detail;

// Capabilities that are not text are skipped and repeats dropped. The set answers membership,
// while the list keeps the order of first appearance.
Evaluator::Evaluator(EvaluationContext& ctx, const Plan& plan, AdapterTablePtr adapters,
                     const base::List& capabilities, std::vector<base::Value>& trace)
    : ctx_(ctx), plan_(plan), adapters_(std::move(adapters)), trace_(trace) {
  base::List names;
  for (const base::Value& c : capabilities) {
    if (!c.isText()) continue;
    if (capabilitySet_.insert(c.asText()).second) names.push_back(c);
  }
  capabilityList_ = std::make_shared<const base::List>(std::move(names));
  // Fixed for the whole run, since it decides whether transition may take its shortcut.
  namedTypes_ = !plan_.schemas.empty() || !plan_.results.empty();
}

// Arguments, locals and function results pass through here on their way to a declared type, so a
// value is checked at each such boundary and not only where it was made.
Typed Evaluator::transition(Typed item, const std::u16string& type) {
  // Without declared schemas or Results every transition is a re-admission.
  // A scalar already admitted at the very type comes out unchanged, and no
  // side table can tell a fresh pair from the old one, so it is handed on.
  if (!namedTypes_) {
    if (sameText(item->type, type) && admittedScalar(item->value, type)) return item;
    return makeTyped(admit(item->value, type), type);
  }
  return typedTransition(item, type, ctx_);
}

// Work that cannot suspend runs to its end inside this call, and the future returned is already
// settled; only suspending nodes go to the coroutine walk.
base::Future<Typed> Evaluator::evaluate(const Node* node, const Environment& env) {
  if (suspends(node)) return evaluateAsync(node, env);
  // A synchronous failure still arrives through the future.
  try {
    return base::Future<Typed>::resolved(evaluateNow(node, env));
  } catch (...) {
    // This gets the first look at the exception: whatever it rethrows leaves as a direct throw,
    // and everything else becomes a rejected future. It has to stay inside the handler, where the
    // exception is still current.
    base::detail::rethrowInterrupt();
    return base::Future<Typed>::rejectedWith(std::current_exception());
  }
}

base::Future<Typed> Evaluator::invokeFunction(const compiler::Function& fn,
                                              std::vector<Typed> args) {
  // The name finds the planned function, and the address comparison then rejects a function of
  // another program that merely shares the name. That refusal also arrives through the future.
  const PlanFunction* planned = functionFor(fn.name);
  if (!planned || planned->declaration != &fn)
    return base::Future<Typed>::rejectedWith(std::make_exception_ptr(
        std::invalid_argument("invokeFunction requires a function of the running program")));
  if (planned->reachesAdapter) return invokeAsync(planned, std::move(args));
  try {
    return base::Future<Typed>::resolved(invokeNow(*planned, args));
  } catch (...) {
    base::detail::rethrowInterrupt();
    return base::Future<Typed>::rejectedWith(std::current_exception());
  }
}

// The arguments are moved out of the caller's array, so the caller must not use them afterwards.
// The count is checked before any element is read.
Typed Evaluator::invokeNow(const PlanFunction& planned, Typed* args, std::size_t count) {
  const compiler::Function& fn = *planned.declaration;
  if (count != fn.params.size()) fail("FUNCTION_ARGUMENTS", "Неверное число параметров функции.");
  Environment env;
  env.reserve(fn.params.size() + fn.locals.size());
  for (std::size_t i = 0; i < fn.params.size(); ++i)
    env.bind(fn.params[i].name, transition(std::move(args[i]), fn.params[i].type));
  // The scheduler yield of an invocation only lets other work of the loop
  // run; a function that cannot reach an adapter has none to wait for.
  ctx_.check();
  // Locals run in declaration order, so each can see the parameters and the locals before it.
  // Reordering them would change both the lookups and the order of charges.
  for (const compiler::Local& local : fn.locals)
    env.bind(local.name, transition(evaluateNow(local.expression, env), local.type));
  return transition(evaluateNow(fn.expression, env), fn.returnType);
}

// ---------------------------------------------------------------------------
// The synchronous walk

Typed Evaluator::evaluateNow(const Node* node, const Environment& env) {
  // Charged before the kind is examined, so a node pays before its operands do. The coroutine walk
  // must keep this order for the two step counts to agree.
  ctx_.step(charges::NODE);
  switch (node->kind) {
    case NodeKind::Literal:
      // The unknown marker is made directly; the literal's stored value is not read.
      if (node->type == TYPE_UNKNOWN) return ev(unknown(), TYPE_UNKNOWN);
      return makeTyped(admit(node->value, node->type), node->type);
    case NodeKind::Ref: {
      if (const Typed* found = env.find(node->name)) return *found;
      fail("MISSING_REFERENCE", "Нет значения " + base::toUtf8(node->name) + ".");
    }
    case NodeKind::Binary: {
      // References are read in place: their pair is the environment's own.
      Typed leftHeld, rightHeld;
      // The left operand is evaluated first, which fixes the order of charges and which failure
      // wins. Both holders must live until binaryRule returns, because the references may point
      // into them.
      const Typed& left = operandNow(node->first, env, leftHeld);
      const Typed& right = operandNow(node->second, env, rightHeld);
      return binaryRule(ctx_, node, left, right);
    }
    case NodeKind::Call:
      return callNow(node, env);
    case NodeKind::OrElse: {
      Typed value = evaluateNow(node->first, env);
      // This extra step is paid whether or not the fallback is needed. The fallback is evaluated,
      // and charged, only when the first value is the unknown marker; either way the result
      // carries the node's static type, not the branch's own label.
      ctx_.step();
      if (!unknownMarker(value->value)) return ev(value->value, staticType(*ctx_.program, node));
      Typed fallback = evaluateNow(node->second, env);
      return ev(fallback->value, staticType(*ctx_.program, node));
    }
    case NodeKind::At: {
      Typed array = evaluateNow(node->first, env);
      // Checking before the index is evaluated means a bad array fails with ARRAY_SCHEMA before
      // the index charges a step or raises an error of its own.
      atCheckArray(*array);
      Typed index = evaluateNow(node->second, env);
      return atFinish(ctx_, node, *array, *index);
    }
    case NodeKind::Each:
    case NodeKind::Filter:
    case NodeKind::SortBy:
    case NodeKind::Fold:
    case NodeKind::Repeat:
      return listStageNow(node, env);
    case NodeKind::ResultMatch:
      return resultMatchNow(node, env);
    case NodeKind::Array: {
      std::vector<Typed> items;
      items.reserve(node->items.size());
      for (const Node* item : node->items) items.push_back(evaluateNow(item, env));
      return arrayLiteral(items);
    }
    case NodeKind::Record: {
      std::vector<Typed> fields;
      fields.reserve(node->fields.size());
      for (const compiler::RecordField& field : node->fields)
        fields.push_back(evaluateNow(field.expression, env));
      return recordLiteral(ctx_, node, fields);
    }
    default: {
      // Operands are evaluated in slot order. An absent child leaves its slot empty instead of
      // shifting the later ones, so positions still match the node's children.
      Typed operands[3];
      const Node* children[3] = {node->first, node->second, node->third};
      for (int i = 0; i < 3; ++i)
        if (children[i]) operands[i] = evaluateNow(children[i], env);
      return finishSimple(node, operands);
    }
  }
}

// The result refers either to the environment's pair or to held, so both must outlive its use. A
// reference is charged one NODE here, the same as evaluateNow would charge, so skipping that call
// leaves the step count unchanged.
const Typed& Evaluator::operandNow(const Node* node, const Environment& env, Typed& held) {
  if (node->kind != NodeKind::Ref) return held = evaluateNow(node, env);
  ctx_.step(charges::NODE);
  if (const Typed* found = env.find(node->name)) return *found;
  fail("MISSING_REFERENCE", "Нет значения " + base::toUtf8(node->name) + ".");
}

// ---------------------------------------------------------------------------
// Rules of the literal kinds

Typed arrayLiteral(const std::vector<Typed>& items) {
  // With no items there is no element type to derive, so the list gets its own label.
  if (items.empty()) return ev(base::Value(base::List{}), TYPE_EMPTY_ARRAY);
  std::vector<std::u16string_view> labels;
  base::List values;
  values.reserve(items.size());
  for (const Typed& item : items) {
    // Labels are compared by base type and kept once each, as views; the items must therefore stay
    // alive until the final label is built.
    std::u16string_view b = baseType(item->type);
    bool seen = false;
    for (std::u16string_view l : labels)
      if (l == b) seen = true;
    if (!seen) labels.push_back(b);
    values.push_back(item->value);
  }
  std::u16string label;
  if (labels.size() == 1) {
    label = std::u16string(labels[0]) + u"[]";
  } else {
    bool numeric = true;
    for (std::u16string_view l : labels)
      if (l != u"Int" && l != u"Float") numeric = false;
    // Int mixed with Float gives Float[], with the values themselves left as they are; any other
    // mixture gives Truth[]. A single shared base never gets here: two Int items give Int[].
    label = numeric ? TYPE_FLOAT_LIST : TYPE_TRUTH_LIST;
  }
  return ev(base::Value(std::move(values)), std::move(label));
}

Typed recordLiteral(EvaluationContext& ctx, const Node* node, const std::vector<Typed>& fields) {
  base::MapBuilder record;
  record.reserve(fields.size());
  // Values are paired with keys by position, so fields must hold one result per field of the node,
  // in the node's order.
  for (std::size_t i = 0; i < fields.size(); ++i) record.set(node->fields[i].key, fields[i]->value);
  base::Value built(record.build());
  // The charge depends on the finished record, so it comes after the build but before normalize
  // walks it.
  ctx.step(static_cast<std::int64_t>(recordWork(built)));
  return ev(normalize(built, TYPE_RECORD), TYPE_RECORD);
}

// ---------------------------------------------------------------------------
// `at`, split around the evaluation of its index

void atCheckArray(const TypedValueRecord& array) {
  // A list of exactly the limit still passes; a longer one fails with the same code as a value
  // that is no list.
  if (!array.value.isList() || array.value.asList().size() > compiler::ARRAY_AT_LIMITS.items)
    fail("ARRAY_SCHEMA", "Ожидается проверенный массив.");
}

Typed atFinish(EvaluationContext& ctx, const Node* node, const TypedValueRecord& array,
               const TypedValueRecord& index) {
  // atCheckArray must have passed already, since the value is read as a list without another test.
  const base::List& items = array.value.asList();
  // Admission as Int comes first, so the bounds test sees a whole number and the later cast is
  // exact. For three items 0 to 2 pass, while -1 and 3 fail with ARRAY_INDEX.
  const double i = admit(index.value, TYPE_INT).asNumber();
  if (i < 0 || i >= static_cast<double>(items.size()))
    fail("ARRAY_INDEX", "Индекс выходит за границы массива.");
  // Charged only once the index is known to be in range, so a failed lookup does not pay it.
  ctx.step();
  const base::Value& element = items[static_cast<std::size_t>(i)];
  const std::u16string& type = staticType(*ctx.program, node);
  // A record element costs more according to its content, paid before normalize processes it;
  // other element types pay just the single step.
  if (type == TYPE_RECORD) ctx.step(static_cast<std::int64_t>(recordWork(element)));
  return ev(normalize(element, type), type);
}

}  // namespace kestu::runtime
