// Typing of literals, names, record and list literals, prefix and infix
// operators and calls (builtins, adapters, user functions). The typing is
// strict: most operations take only known nonoptional operands; optional and
// unknown values are resolved with the optional-data stages first.
#include "compiler/checker.h"

#include <array>
#include <stdexcept>

#include "base/interrupt.h"
#include "base/text.h"
#include "compiler/diagnostic.h"
#include "compiler/lexer.h"
#include "compiler/types.h"

namespace kestu::compiler {
namespace {

// Conditions and logical operands may be optional, so "Truth?" is admitted by name beside whatever
// is assignable to Truth.
bool isTruthLike(std::u16string_view t) { return assignable(t, u"Truth") || t == u"Truth?"; }

// A nonoptional list whose base is "Int" or "Float".
bool numericList(std::u16string_view t) {
  const TypeParts p = parts(t);
  return p.array && !p.optional && (p.base == u"Int" || p.base == u"Float");
}

// Stricter than numeric() alone: the unknown type and optional numbers are ruled out explicitly,
// because the list builtins need an operand that is surely present.
bool knownNumber(std::u16string_view t) {
  return numeric(t) && t != UNKNOWN_TYPE && !parts(t).optional;
}

}  // namespace

// An empty index_ means the scope is still small enough to scan. Once filled, the index must cover
// every entry, since a miss there is final and no scan follows.
std::size_t Scope::indexOf(std::u16string_view name) const {
  if (!index_.empty()) {
    auto it = index_.find(name);
    return it == index_.end() ? NONE : it->second;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == name) return i;
  return NONE;
}

void Scope::add(std::u16string_view name, std::u16string_view type, std::int32_t order) {
  if (const std::size_t i = indexOf(name); i != NONE) {
    // Adding a name again replaces its type and order in place. The position stays the same, so an
    // existing index needs no update.
    entries_[i].second = Entry{type, order};
    return;
  }
  entries_.emplace_back(name, Entry{type, order});
  if (entries_.size() > SCAN_LIMIT) {
    if (index_.empty()) {
      // Runs once, when the scope first exceeds SCAN_LIMIT, and takes in the entry just appended.
      // Later additions insert only their own position.
      for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    } else {
      index_.emplace(name, entries_.size() - 1);
    }
  }
}

const Scope::Entry* Scope::find(std::u16string_view name) const {
  const std::size_t i = indexOf(name);
  return i == NONE ? nullptr : &entries_[i].second;
}

// functionCalls_ gets one slot per function in module order, so a function's position in
// module.functions is also its slot in the call lists.
Checker::Checker(std::u16string_view source, const ParsedModule& module,
                 const InterfaceTable& interfaces)
    : source_(source),
      module_(module),
      interfaces_(interfaces),
      functionCalls_(module.functions.size()) {}

// A null node reports at offset 0. Callers depend on this not returning: ref(), for one,
// dereferences its entry directly after the failing branch.
void Checker::failNode(const Node* node, std::string_view code, std::string message) const {
  failAt(source_, node ? node->offset : 0, code, std::move(message));
}

void Checker::mismatch(const Node* node, std::string message) const {
  failNode(node, "TYPE_MISMATCH", std::move(message));
}

// Stores the type on the node itself and returns a reference to that string. Parents can therefore
// hold the types of several children at once without copies; typing a node again overwrites what
// earlier references see.
const Checker::Type& Checker::set(const Node* node, std::u16string type) const {
  node->inferredType = std::move(type);
  return node->inferredType;
}

bool Checker::isResult(std::u16string_view type) const {
  return !module_.results.empty() && module_.findResult(type) != nullptr;
}

bool Checker::isSchema(std::u16string_view type) const {
  return !module_.schemas.empty() && module_.findSchema(type) != nullptr;
}

void Checker::noResult(const Node* node, std::initializer_list<std::u16string_view> types) const {
  // Without declared Results no type can be one, so the lookups are skipped for the whole module.
  if (module_.results.empty()) return;
  for (auto t : types)
    if (isResult(t)) failNode(node, "RESULT_TYPE", "Named Result is forbidden in this operation");
}

// Records an edge from the calling function to the callee, by index and at most once. A null
// currentFn means the call is not inside a function and leaves no edge. Both pointers must point
// into module_.functions, because the indices come from pointer subtraction.
void Checker::addCall(const ParsedFunction* currentFn, const ParsedFunction* callee) {
  if (!currentFn) return;
  auto& calls = functionCalls_[static_cast<std::size_t>(currentFn - module_.functions.data())];
  const auto index = static_cast<std::size_t>(callee - module_.functions.data());
  for (std::size_t c : calls)
    if (c == index) return;
  calls.push_back(index);
}

// Finds a source function used by name as a callback and insists that it is pure, whoever the
// caller is. Parameter types are not compared and no call edge is recorded here.
const ParsedFunction& Checker::callback(const Node* node, std::u16string_view name) const {
  const ParsedFunction* fn = module_.findFunction(name);
  if (!fn) failNode(node, "UNKNOWN_CALL", "Unknown source callback " + base::toUtf8(name));
  if (fn->effect) {
    failNode(node, "FUNCTION_EFFECT",
             "Effect function cannot be used in a pure function or handler");
  }
  return *fn;
}

// Types a node after its children and dispatches on its kind. Every recursive call passes depth +
// 1, and refs gathers the references met anywhere below. A node at exactly the depth limit is
// still accepted. Polling at each node lets a long check be interrupted.
const Checker::Type& Checker::walk(const Node* node, const Scope& scope, RefSet& refs,
                                   const ParsedFunction* currentFn, std::size_t depth) {
  base::pollInterrupt();
  // The parser does not count left operands, so a long chain of "+" reaches
  // here deeper than the parser's own limit.
  if (depth > limit::DEPTH.value) failNode(node, limit::DEPTH.code, limit::DEPTH.message());
  switch (node->kind) {
    case NodeKind::Literal:
      return literal(node);
    case NodeKind::Ref:
      return ref(node, scope, refs);
    case NodeKind::Record:
      return record(node, scope, refs, currentFn, depth);
    case NodeKind::Array:
      return array(node, scope, refs, currentFn, depth);
    case NodeKind::Unary:
      return unary(node, scope, refs, currentFn, depth);
    case NodeKind::Binary:
      return binary(node, scope, refs, currentFn, depth);
    case NodeKind::Call:
      return call(node, scope, refs, currentFn, depth);
    default:
      return stage(node, scope, refs, currentFn, depth);
  }
}

const Checker::Type& Checker::literal(const Node* node) { return set(node, node->type); }

const Checker::Type& Checker::ref(const Node* node, const Scope& scope, RefSet& refs) {
  const Scope::Entry* entry = scope.find(node->name);
  if (!entry) failNode(node, "UNKNOWN_REFERENCE", "Unknown reference " + base::toUtf8(node->name));
  // The order is noted at every use, so a name used twice appears twice in the list.
  refs.orders.push_back(entry->order);
  return set(node, std::u16string(entry->type));
}

const Checker::Type& Checker::record(const Node* node, const Scope& scope, RefSet& refs,
                                     const ParsedFunction* fn, std::size_t depth) {
  // All fields are typed before any is judged, so an error inside a later field is reported ahead
  // of a Result or schema in an earlier one. The result is plain Record: field types are not
  // carried in it.
  for (const RecordField& field : node->fields) walk(field.expression, scope, refs, fn, depth + 1);
  for (const RecordField& field : node->fields) noResult(node, {field.expression->inferredType});
  for (const RecordField& field : node->fields) {
    if (isSchema(field.expression->inferredType)) {
      mismatch(node, "Record fields cannot implicitly erase a named schema");
    }
  }
  return set(node, u"Record");
}

const Checker::Type& Checker::array(const Node* node, const Scope& scope, RefSet& refs,
                                    const ParsedFunction* fn, std::size_t depth) {
  if (node->items.empty()) return set(node, std::u16string(EMPTY_ARRAY_TYPE));
  // Holds the list type that fits the items so far, not the element type. For [1, 2] it becomes
  // "Int[]" at the first item and the second matches as it is; common() is asked only when an item
  // differs.
  std::u16string running;
  for (const Node* item : node->items) {
    const Type& t = walk(item, scope, refs, fn, depth + 1);
    noResult(node, {t});
    if (!isBase(t)) mismatch(node, "Array items must be known primitive values or Records");
    std::u16string list = t + u"[]";
    if (running.empty()) {
      running = std::move(list);
    } else if (running != list) {
      auto joined = common(running, list);
      if (!joined) mismatch(node, "Array elements must have compatible types");
      running = std::move(*joined);
    }
  }
  return set(node, std::move(running));
}

const Checker::Type& Checker::unary(const Node* node, const Scope& scope, RefSet& refs,
                                    const ParsedFunction* fn, std::size_t depth) {
  const Type& operand = walk(node->first, scope, refs, fn, depth + 1);
  noResult(node, {operand});
  if (node->op == u"not") {
    if (!isTruthLike(operand)) mismatch(node, "not requires Truth");
    return set(node, u"Truth");
  }
  // The unknown type is refused by its own test. Otherwise negation passes the operand's type
  // through unchanged, so an Int stays an Int.
  if (!numeric(operand) || operand == UNKNOWN_TYPE) {
    mismatch(node, "Unary - requires an Int or Float value");
  }
  return set(node, operand);
}

// Both operands are typed first, left before right, and neither may be a Result under any
// operator. The operator then selects one of three groups: logic, arithmetic or comparison.
const Checker::Type& Checker::binary(const Node* node, const Scope& scope, RefSet& refs,
                                     const ParsedFunction* fn, std::size_t depth) {
  const Type& left = walk(node->first, scope, refs, fn, depth + 1);
  const Type& right = walk(node->second, scope, refs, fn, depth + 1);
  noResult(node, {left, right});
  const std::u16string_view op = node->op;
  auto opText = [op] { return base::toUtf8(op); };

  if (op == u"and" || op == u"or") {
    if (!isTruthLike(left) || !isTruthLike(right))
      mismatch(node, opText() + " requires Truth operands");
    return set(node, u"Truth");
  }

  if (op == u"+" || op == u"-" || op == u"*" || op == u"/") {
    // With one Text side, an unknown partner makes "+" a concatenation. With both sides unknown
    // nothing tells text from numbers, so the pair is kept out of this branch and refused by the
    // numeric test below.
    const bool bothUnknown = left == UNKNOWN_TYPE && right == UNKNOWN_TYPE;
    if (op == u"+" && !bothUnknown && oneOf(left, {u"Text", u"Text?", UNKNOWN_TYPE}) &&
        oneOf(right, {u"Text", u"Text?", UNKNOWN_TYPE})) {
      // The node is marked so that this "+" can be told from an addition later; textConcat_
      // records that the module has at least one.
      node->textConcat = true;
      textConcat_ = true;
      return set(node, *common(left, right));
    }
    if (!numeric(left) || !numeric(right) || bothUnknown) {
      mismatch(node, opText() + " requires typed numeric operands");
    }
    std::u16string result = *common(left, right);
    // Decided on the joined type, so Int / Int is refused here and no integer division gets
    // through.
    if (op == u"/" && parts(result).base != u"Float") {
      mismatch(node, "/ requires at least one Float operand");
    }
    return set(node, std::move(result));
  }

  // Comparisons.
  const auto c = common(left, right);
  // A joined type that is unknown skips the checks below and still yields Truth. For the rest,
  // optional operands pass because p.optional is not tested, arrays fail, and Truth can be
  // compared for equality but not ordered.
  if (!(c && *c == UNKNOWN_TYPE)) {
    if (!c || *c == EMPTY_ARRAY_TYPE)
      mismatch(node, "Comparison requires compatible typed operands");
    const TypeParts p = parts(*c);
    const bool equality = op == u"==" || op == u"!=";
    const bool primitive =
        !p.array && (equality ? oneOf(p.base, {u"Int", u"Float", u"Text", u"Truth"})
                              : oneOf(p.base, {u"Int", u"Float", u"Text"}));
    if (!primitive) {
      mismatch(node, "Comparison requires primitive operands; ordering supports numbers or Text");
    }
  }
  return set(node, u"Truth");
}

const Checker::Type& Checker::call(const Node* node, const Scope& scope, RefSet& refs,
                                   const ParsedFunction* fn, std::size_t depth) {
  // The parser admits at most LIMITS.params arguments.
  if (node->items.size() > LIMITS.params) throw std::logic_error("call with too many arguments");
  // A fixed buffer avoids an allocation per call, which is why the count is checked before it is
  // filled. The pointers refer to types stored on the argument nodes and stay good while the call
  // is checked.
  std::array<const Type*, LIMITS.params> buffer{};
  for (std::size_t i = 0; i < node->items.size(); ++i)
    buffer[i] = &walk(node->items[i], scope, refs, fn, depth + 1);
  const Args args(buffer.data(), node->items.size());
  // A builtin name always means the builtin, whatever the scope holds.
  if (isBuiltinName(node->name)) return builtin(node, args);
  // A dot in the name marks an adapter call; a name without one must be a function of the module.
  if (node->name.find(u'.') != std::u16string::npos) return adapterCall(node, args, fn);
  return userCall(node, args, fn);
}

// choose is handled before the shared Result ban because it is the one builtin that may pass a
// Result through. The other builtins share the arity and Result checks, and then each group
// applies its own type rule.
const Checker::Type& Checker::builtin(const Node* node, Args args) {
  const std::u16string_view name = node->name;
  auto nameText = [name] { return base::toUtf8(name); };

  if (name == u"choose") {
    if (args.size() != 4) mismatch(node, "choose expects 4 arguments");
    if (!isTruthLike(*args[0])) mismatch(node, "choose first argument must be Truth");
    const Type& a = *args[1];
    const Type& b = *args[2];
    const Type& c = *args[3];
    // One Result among the branches is enough to require all three to be the same type, compared
    // by exact name. Named schemas follow the same rule below, with a different error code.
    if (isResult(a) || isResult(b) || isResult(c)) {
      if (a != b || b != c)
        failNode(node, "RESULT_TYPE", "choose requires three identical Result branches");
      return set(node, a);
    }
    if (isSchema(a) || isSchema(b) || isSchema(c)) {
      if (a != b || b != c) mismatch(node, "choose requires three identical named schema branches");
      return set(node, a);
    }
    std::optional<std::u16string> folded;
    // The fold starts from the first branch with a definite type. For an empty array, Int[] and
    // Int[] it starts from Int[], not from the empty-array type. If no branch is definite it
    // starts from the first one.
    for (const Type* branch : {&a, &b, &c}) {
      if (*branch != UNKNOWN_TYPE && *branch != EMPTY_ARRAY_TYPE) {
        folded = *branch;
        break;
      }
    }
    if (!folded) folded = a;
    for (const Type* branch : {&a, &b, &c}) {
      folded = common(*folded, *branch);
      if (!folded) mismatch(node, "choose requires three branches of one compatible type");
    }
    return set(node, std::move(*folded));
  }

  const std::size_t arity = (name == u"sum" || name == u"len") ? 1 : 2;
  if (args.size() != arity) {
    mismatch(node, nameText() + " expects " + std::to_string(arity) + " arguments");
  }
  for (const Type* t : args) noResult(node, {*t});

  if (name == u"hasField" || readerDomain(name)) {
    // The comparison is exact: a named schema does not count as a Record here, and an optional
    // Text key is refused.
    if (*args[0] != u"Record" || *args[1] != u"Text") {
      mismatch(node, nameText() + " requires a known Record and exact Text key");
    }
    if (name == u"hasField") return set(node, u"Truth");
    // A reader's result type is fixed by its name alone, since a Record type says nothing about
    // its fields.
    return set(node, std::u16string(*readerDomain(name)));
  }

  if (name == u"len") {
    const Type& t = *args[0];
    const TypeParts p = parts(t);
    // The empty-array type is admitted by name, ahead of the general test. An optional list or
    // text is refused because it may have no length to give.
    const bool ok =
        t == EMPTY_ARRAY_TYPE || (t != UNKNOWN_TYPE && !p.optional && (p.array || t == u"Text"));
    if (!ok) mismatch(node, "len requires known Text or array");
    return set(node, u"Int");
  }

  if (name == u"sum") {
    const Type& t = *args[0];
    // An empty array has no element type to return, so its sum is typed Int. Otherwise Float[]
    // gives Float and Int[] gives Int.
    if (t == EMPTY_ARRAY_TYPE) return set(node, u"Int");
    if (!numericList(t)) mismatch(node, "sum requires a known numeric array");
    return set(node, std::u16string(parts(t).base));
  }

  if (name == u"take") {
    const Type& list = *args[0];
    const TypeParts p = parts(list);
    if (!((list == EMPTY_ARRAY_TYPE || (p.array && !p.optional)) && *args[1] == u"Int")) {
      mismatch(node, "take requires an array and Int count");
    }
    const Node* count = node->items[1];
    // A negative count can take two shapes in the tree: a literal below zero, or a minus applied
    // to a positive literal. -0 passes, since its literal is not above zero. A computed count has
    // no value yet and passes too.
    const bool negativeLiteral =
        count->kind == NodeKind::Literal && count->value.isNumber() && count->value.asNumber() < 0;
    const bool negatedLiteral = count->kind == NodeKind::Unary && count->op == u"-" &&
                                count->first->kind == NodeKind::Literal &&
                                count->first->value.isNumber() &&
                                count->first->value.asNumber() > 0;
    if (negativeLiteral || negatedLiteral)
      failNode(count, "VALUE", "take count cannot be negative");
    return set(node, list);
  }

  // keep* and map*.
  const Type& list = *args[0];
  const Type& operand = *args[1];
  if (!numericList(list) || !knownNumber(operand)) {
    mismatch(node, nameText() + " requires a known numeric array and numeric operand");
  }
  // keep* returns the list's own type. map* joins the element type with the operand's and makes a
  // list of that: Int[] with an Int operand stays Int[].
  if (name.substr(0, 4) == u"keep") return set(node, list);
  return set(node, *common(parts(list).base, operand) + u"[]");
}

const Checker::Type& Checker::adapterCall(const Node* node, Args args, const ParsedFunction* fn) {
  const std::u16string& name = node->name;
  // A null fn is a call outside any function and is allowed, as is one inside an effect function.
  if (fn && !fn->effect)
    failNode(node, "FUNCTION_EFFECT", "Pure functions cannot call external adapters");
  // The module is the part before the first dot, so "a.b.c" needs use of "a". call() sends only
  // dotted names here.
  const std::u16string_view module = std::u16string_view(name).substr(0, name.find(u'.'));
  if (!module_.hasUse(module)) {
    failNode(node, "MISSING_USE",
             "External call " + base::toUtf8(name) + " requires use " + base::toUtf8(module));
  }
  const Interface* entry = findInterface(interfaces_, name);
  if (!entry) failNode(node, "UNKNOWN_CALL", "Unknown adapter interface " + base::toUtf8(name));
  if (args.size() != entry->params.size()) {
    mismatch(node, base::toUtf8(name) + " expects " + std::to_string(entry->params.size()) +
                       " arguments");
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Arguments are checked in order and the first misfit is reported, numbered from 1. No
    // separate Result check is made; the interface's declared parameter types decide.
    if (!assignable(*args[i], entry->params[i])) {
      mismatch(node, "Argument " + std::to_string(i + 1) + " of " + base::toUtf8(name) +
                         " requires " + base::toUtf8(entry->params[i]) + ", received " +
                         base::toUtf8(*args[i]));
    }
  }
  return set(node, entry->result);
}

const Checker::Type& Checker::userCall(const Node* node, Args args, const ParsedFunction* fn) {
  const ParsedFunction* callee = module_.findFunction(node->name);
  if (!callee) failNode(node, "UNKNOWN_CALL", "Unknown function " + base::toUtf8(node->name));
  // Effect functions are called only from derives.
  if (fn && callee->effect) {
    failNode(node, "FUNCTION_EFFECT",
             "Effect function cannot be used in a pure function or handler");
  }
  const auto& params = callee->function.params;
  if (args.size() != params.size()) {
    mismatch(node,
             base::toUtf8(node->name) + " expects " + std::to_string(params.size()) + " arguments");
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!assignable(*args[i], params[i].type)) {
      mismatch(node, "Argument " + std::to_string(i + 1) + " of " + base::toUtf8(node->name) +
                         " requires " + base::toUtf8(params[i].type) + ", received " +
                         base::toUtf8(*args[i]));
    }
  }
  // The edge is added only after the arguments have passed. The result is the callee's declared
  // return type and its body is not visited, so functions may call each other in any order of
  // declaration.
  addCall(fn, callee);
  return set(node, callee->function.returnType);
}

}  // namespace kestu::compiler
