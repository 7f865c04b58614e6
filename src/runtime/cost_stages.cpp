// The rules of calls and stages: choose, program functions, the tool call,
// and the list stages (each, filter, sortBy, fold) and repeat, whose turns
// are charged at the sizes their elements and states can take.
#include <cmath>

#include "runtime/charges.h"
#include "runtime/cost_bounder.h"

namespace kestu::runtime::cost {

using base::Value;
using compiler::Node;
using compiler::NodeKind;

// Bounds what calls and stages can cost by walking operands as shapes instead of running values.
// Operands come first, then the function bodies they feed, and the returned shape covers the
// results those bodies can give. Both methods share the bounder's running charges, its record of
// whether an adapter call was made, and the flag for bounds that hang on a reply. SurelyFails is
// thrown where no successful outcome is left. In a fold, the dry walk must give back the charges
// and the call record before the charged walk starts.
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
    // A condition known exactly costs only the branch it picks: item 3 for unknown, 1 for the text
    // yes, 2 for anything else.
    if (cond->exact) {
      const Value& c = cond->exact->value;
      const std::size_t pick = isUnknown(c) ? 3 : (c.isText() && c.asText() == u"yes") ? 1 : 2;
      return relabel(operand(node->items.at(pick), env), type);
    }
    if (cond->reply) replyDependent = true;
    branches.push_back(branch(1));
    branches.push_back(branch(2));
    // The third branch counts only when the condition can be unknown; adding it otherwise would
    // loosen the bound for nothing.
    if (cond->mayUnknown) branches.push_back(branch(3));
    return choice(std::move(branches));
  }
  std::vector<Sh> args;
  args.reserve(node->items.size());
  for (const Node* a : node->items) args.push_back(operand(a, env));
  // Plan functions are looked up before interfaces, and a name found in neither falls through to
  // the builtins. The arguments have been walked by then, so their cost counts in all three cases.
  if (const PlanFunction* fn = function(name)) return invoke(*fn, std::move(args));
  if (const compiler::Interface* signature = program_->findInterface(name)) {
    // The one call the budget allows; a second one fails before it is made.
    if (called != Called::No) multipleCalls = true;
    if (called == Called::Yes && options_.budget.maxAdapterCalls <= 1) throw SurelyFails{};
    if (options_.budget.maxAdapterCalls < 1) throw SurelyFails{};
    called = Called::Yes;
    return replyShape(*signature);
  }
  return builtin(node, args);
}

Sh Bounder::stage(const Node* node, const ShapeEnv& env) {
  const std::u16string& type = typeOf(node);
  const PlanFunction* fn = function(node->name);
  if (node->kind == NodeKind::Repeat) {
    Sh count = operand(node->first, env);
    // A count wholly outside 0 to ITEMS cannot succeed. One that only overlaps the range is
    // clipped below: -2 to 3 becomes lo 0 and hi 3.
    if (count->lo > static_cast<double>(ITEMS) || count->hi < 0) throw SurelyFails{};
    if (!fn) throw SurelyFails{};
    Sh state = operand(node->second, env);
    state = transition(state, fn->declaration->params.at(0).type);
    const std::int64_t lo = static_cast<std::int64_t>(std::max(0.0, count->lo));
    const std::int64_t hi = static_cast<std::int64_t>(std::min<double>(ITEMS, count->hi));
    if (count->reply) replyDependent = true;
    // The starting state is a possible result only if zero turns are possible. Otherwise out stays
    // null until lo turns are done, and a null at the end means failure.
    Sh out = lo == 0 ? state : nullptr;
    Sh index = numberShape(u"Int", 0, static_cast<double>(std::max<std::int64_t>(hi - 1, 0)),
                           count->reply, false);
    std::int64_t done = 0;
    while (done < hi) {
      Sh before = state;
      // A turn is certain while done is below lo. For a count of 2 to 5, the first two turns are
      // certain and the other three are optional.
      Sh next = turns(lo > done ? 1 : 0, 1, [&]() -> Sh {
        charge(charges::PER_ELEMENT);
        return invoke(*fn, {state, index});
      });
      ++done;
      if (!next) break;
      state = join(state, transition(next, fn->declaration->params.at(0).type));
      if (done >= lo) out = join(out, next);
      // A state that still grows is widened to the limit of its type, so the bounds can settle.
      // The next turn is then charged with the widened state.
      if (done >= widenAfter() && !sameBounds(before, state)) {
        state = join(state, anyOf(plan_, fn->declaration->params.at(0).type, VALUE_BYTES, true));
        continue;
      }
      // Stable bounds are not enough while certain turns remain. With a count of 3 to 10 and a
      // state stable from the first turn, turns 2 and 3 are still walked singly and the last 7 are
      // charged together.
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
  // An empty or element-less array has no item type to offer, so the function's declared parameter
  // is used: the second for a fold, whose first is the state.
  const std::u16string elementType =
      baseType(array->type) == u"EmptyArray" || !array->element
          ? fn->declaration->params.at(node->kind == NodeKind::Fold ? 1 : 0).type
          : itemOf(array->type);
  Sh element =
      array->element ? relabel(array->element, elementType) : anyOf(plan_, elementType, 0, false);

  if (node->kind == NodeKind::Fold) {
    const std::u16string& stateType = fn->declaration->params.at(0).type;
    Sh state = transition(operand(node->second, env), stateType);
    Sh initial = state;
    // First the largest state the turns can reach (not charged), then every
    // turn charged with that state; its result covers every turn's.
    {
      const Charges saved = charges;
      const Called savedCalled = called;
      const bool savedScratch = scratch_;
      scratch_ = true;
      for (std::int64_t done = 0; done < n; ++done) {
        Sh next;
        try {
          next = invoke(*fn, {state, element});
        } catch (SurelyFails&) {
          // A failure in the dry walk only ends the search for the largest state. The charged walk
          // below meets it again and decides whether the stage fails.
          break;
        }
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
    Sh last = ranked(
        atLeast, n, array->bytes, element,
        [&](const Sh& e) -> Sh {
          charge(charges::PER_ELEMENT);
          return invoke(*fn, {state, e});
        },
        nullptr, nullptr, array->itemUnits);
    // The initial state is a result only when the array may be empty.
    Sh out = join(atLeast == 0 ? initial : nullptr, last);
    if (!out) throw SurelyFails{};
    return out;
  }

  std::int64_t resultBytes = 0, resultMembers = 0;
  Sh result = ranked(
      atLeast, n, array->bytes, element,
      [&](const Sh& e) -> Sh {
        charge(charges::PER_ELEMENT);
        return invoke(*fn, {e});
      },
      &resultBytes, &resultMembers, array->itemUnits);
  // No result is acceptable if the array may be empty; a certain first element makes it a failure.
  if (!result && atLeast > 0) throw SurelyFails{};
  const bool reply = array->reply || (result && result->reply);
  // Record work is capped by the members the whole array holds: 10 elements of up to 4 members in
  // an array of 25 give 25, not 40.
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
      auto s = std::make_shared<Shape>(*array);
      s->exact = nullptr;
      s->reply = reply;
      // The filter may drop everything, so the lower length goes to 0, while the array's upper
      // bounds stay because it may also keep everything.
      s->minLen = 0;
      s->type = type;
      return s;
    }
    case NodeKind::SortBy: {
      chargeBy(add(n, elementWork), array);
      // Merge passes: at most one comparison per element taken, each one
      // step plus, for Text keys, the positions examined.
      const std::int64_t keyUnits = result && baseType(result->type) == u"Text" ? result->units : 0;
      // For 8 elements with keys of up to 5 units this charges 3 * 8 * (1 + 5) = 144 units of
      // work.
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

}  // namespace kestu::runtime::cost
