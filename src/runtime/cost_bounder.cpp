/*
 * Walks expression trees with shapes in place of values. evalNode sends a closed node to the real
 * evaluator through concrete and any other to rule, and invoke makes the same split for function
 * calls. Work with an uncertain path or count goes through choice, turns and ranked, which run a
 * body in isolation and then merge its charges, call state and result. The stack nested_ separates
 * a stage's own steps from those of the stages inside it, so a slot pushed must also be popped
 * when SurelyFails passes through.
 */
#include "runtime/cost_bounder.h"

namespace kestu::runtime::cost {

using base::Value;
using compiler::Node;
using compiler::NodeKind;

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

// Searches from the back so that a later binding hides an earlier one. The pointer goes stale when
// env grows.
const Sh* lookup(const ShapeEnv& env, std::u16string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (*it->first == name) return &it->second;
  return nullptr;
}

// The kinds listed here leave their steps to the enclosing stage; a kind not listed counts as a
// stage.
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

Sh Bounder::evalNode(const Node* node, const ShapeEnv& env) {
  ++walked_;
  const bool stage = isStageKind(node->kind);
  const std::int64_t before = charges.total;
  if (stage) nested_.push_back(0);
  Sh out;
  try {
    out = closed(node, env) ? concrete(node, env) : rule(node, env);
  } catch (SurelyFails&) {
    // A failing stage is closed too, so the steps it took before failing are attributed and its
    // slot leaves the stack.
    if (stage) closeStage(node, before);
    throw;
  }
  if (stage) closeStage(node, before);
  return out;
}

Sh Bounder::invoke(const PlanFunction& planned, std::vector<Sh> args) {
  const compiler::Function& fn = *planned.declaration;
  if (args.size() != fn.params.size()) throw SurelyFails{};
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
    // Starts empty: the body sees its parameters and the locals before it, none of the caller's
    // names.
    ShapeEnv local;
    for (std::size_t i = 0; i < fn.params.size(); ++i)
      local.emplace_back(&fn.params[i].name, transition(args[i], fn.params[i].type));
    for (const compiler::Local& l : fn.locals)
      local.emplace_back(&l.name, transition(evalNode(l.expression, local), l.type));
    Sh out = transition(evalNode(fn.expression, local), fn.returnType);
    nested_.pop_back();
    return out;
  } catch (...) {
    nested_.pop_back();
    throw;
  }
}

Typed Bounder::typedTransitionNow(const Typed& item, const std::u16string& type) {
  if (plan_.schemas.empty() && plan_.results.empty()) return ev(normalize(item->value, type), type);
  return typedTransition(item, type, ctx_);
}

// With 50 steps inclusive and 20 in inner stages, this stage records 30, but its parent's slot
// gets the full 50, since the parent must subtract everything spent below it.
void Bounder::closeStage(const Node* node, std::int64_t before) {
  const std::int64_t inclusive = charges.total - before;
  const std::int64_t inner = nested_.back();
  nested_.pop_back();
  if (!nested_.empty()) nested_.back() = add(nested_.back(), inclusive);
  // inner can exceed inclusive: two alternatives of 30 and 40 steps both add to the slot, while
  // choice charges only 40.
  record(node, std::max<std::int64_t>(0, inclusive - inner));
}

void Bounder::record(const Node* node, std::int64_t own) {
  if (scratch_) return;
  // The labels are set on the first visit, so a stage in a function used by several derives keeps
  // the first derive's name while its steps add up over all of them.
  StageCost& s = stages[node];
  if (s.kind.empty()) {
    s.kind = std::string(compiler::nodeKindName(node->kind));
    s.name = node->name;
    s.derive = currentDerive;
    s.place = placeOf(*program_, node->offset);
  }
  s.steps = add(s.steps, own);
}

// A name without a binding in env does not count against the node; concrete leaves it unbound for
// the evaluator.
bool Bounder::closed(const Node* node, const ShapeEnv& env) {
  if (plan_.reachesAdapter(node)) return false;
  const std::vector<const std::u16string*>& names = refsOf(node);
  for (const std::u16string* name : names) {
    const Sh* found = lookup(env, *name);
    if (found && !(*found)->exact) return false;
  }
  return true;
}

// Cached per node. The list can repeat a name, which is why concrete looks before it binds.
const std::vector<const std::u16string*>& Bounder::refsOf(const Node* node) {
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

Sh Bounder::concrete(const Node* node, const ShapeEnv& env) {
  Environment concreteEnv;
  concreteEnv.reserve(env.size());
  for (const std::u16string* name : refsOf(node)) {
    const Sh* found = lookup(env, *name);
    if (found && !concreteEnv.find(*name)) concreteEnv.bind(*name, (*found)->exact);
  }
  Sh out = measured([&] { return evaluator_.evaluateNow(node, concreteEnv); });
  const std::int64_t inner = attributeWithin(node, concreteEnv);
  // If node is itself a stage, the top slot is its own and closeStage takes this off; otherwise it
  // belongs to the enclosing stage.
  if (!nested_.empty()) nested_.back() = add(nested_.back(), inner);
  return out;
}

// Each outermost stage is run again on a scratch ledger, then searched in turn: an outer stage of
// 100 steps holding one of 60 records 40 and 60, and 100 is returned.
std::int64_t Bounder::attributeWithin(const Node* node, const Environment& env) {
  if (scratch_) return 0;
  std::int64_t total = 0;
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

Sh Bounder::choice(std::vector<std::function<Sh()>> alternatives) {
  Sh out;
  Charges most;
  std::optional<Called> calledOut;
  bool any = false;
  for (auto& alt : alternatives) {
    Called c;
    auto [shape, spent] = alternative(alt, c);
    // The two maxima may come from different branches: 30 steps without a call and 20 with a first
    // call give total 30, after 20.
    most.total = std::max(most.total, spent.total);
    // A branch that may call leaves all its charges possibly after the call.
    most.after = std::max(most.after, c != called ? spent.total : spent.after);
    if (!shape) continue;
    any = true;
    out = join(out, shape);
    calledOut = calledOut ? joinCalled(*calledOut, c) : c;
  }
  charges.total = add(charges.total, most.total);
  // called still holds the state from before the choice here; it must not be updated until this
  // charge is made.
  charges.after = add(charges.after, called != Called::No ? most.total : most.after);
  if (!any) throw SurelyFails{};
  called = *calledOut;
  return out;
}

Sh Bounder::turns(std::int64_t atLeast, std::int64_t times, const std::function<Sh()>& body) {
  if (times <= 0) return nullptr;
  Called c;
  auto [shape, spent] = alternative(body, c);
  charges.total = add(charges.total, mul(times, spent.total));
  // A call in one turn puts the whole of later turns after it, so all turns count as after the
  // call.
  const bool mayCall = c != called || called != Called::No;
  charges.after = add(charges.after, mayCall ? mul(times, spent.total) : mul(times, spent.after));
  if (c != called && times > 1) multipleCalls = true;
  if (c != called) called = Called::Maybe;
  // A body that surely fails ends the run only if a turn must happen; otherwise the caller gets
  // null, as it does for zero turns.
  if (!shape && atLeast > 0) throw SurelyFails{};
  return shape;
}

Sh Bounder::ranked(std::int64_t atLeast, std::int64_t n, std::int64_t total, const Sh& element,
                   const std::function<Sh(const Sh&)>& body, std::int64_t* resultBytes,
                   std::int64_t* resultMembers, std::int64_t itemUnits) {
  if (resultBytes) *resultBytes = 0;
  if (resultMembers) *resultMembers = 0;
  if (n <= 0) return nullptr;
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
  // For n = 5 and total = 100 the ranks are one element of 100 bytes, two of 50 and two of 25: 250
  // bytes of turns instead of 500.
  for (std::int64_t lo = 1; lo <= n; lo *= 2) {
    const std::int64_t count = std::min(n, 2 * lo - 1) - lo + 1;
    Sh e = clip(element, total / lo);
    if (itemUnits >= 0) e = clipUnits(e, itemUnits / lo);
    // Once clipping no longer changes the bounds, the last measurement is reused instead of
    // walking the body again.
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
      // The first rank has the loosest clip, so its failure means that any element fails, and its
      // shape is the one returned for all ranks.
      if (!last->first && atLeast > 0) throw SurelyFails{};
      first = last->first;
    }
    if (last->first && resultBytes)
      *resultBytes = add(*resultBytes, mul(count, last->first->bytes));
    if (last->first && resultMembers)
      *resultMembers = add(*resultMembers, mul(count, last->first->members));
    if (lastCalled != called && (n > 1 || count > 1)) multipleCalls = true;
    if (lastCalled != called) called = Called::Maybe;
    if (!last->first) break;
  }
  return first;
}

}  // namespace kestu::runtime::cost
