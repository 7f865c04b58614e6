// The cost bound's walker: evaluates what is known with the evaluator itself
// and propagates shapes (cost_domain.h) through the rest, charging each
// operation's step rule; the per-kind rules live in cost_rules.cpp and
// cost_stages.cpp. Internal to the cost bound (cost.h is its interface).
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "runtime/context.h"
#include "runtime/cost.h"
#include "runtime/cost_domain.h"
#include "runtime/diagnostic.h"
#include "runtime/evaluator.h"
#include "runtime/ledger.h"
#include "runtime/named_records.h"
#include "runtime/plan.h"

namespace kestu::runtime::cost {

using base::Value;
using compiler::Node;
using compiler::NodeKind;

// A place of the program's source for an offset.
CostPlace placeOf(const compiler::Program& program, std::uint32_t offset);

// A definite failure of the run at this point: nothing after it is charged.
struct SurelyFails {};

enum class Called { No, Maybe, Yes };

struct Charges {
  std::int64_t total = 0;
  std::int64_t after = 0;
};

using ShapeEnv = std::vector<std::pair<const std::u16string*, Sh>>;

const Sh* lookup(const ShapeEnv& env, std::u16string_view name);

// The node kinds whose steps are attributed to a stage of their own.
bool isStageKind(NodeKind k);

class Bounder {
 public:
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
  bool replyDependent = false;
  bool multipleCalls = false;  // more than one tool call can be reached
  std::u16string currentDerive;
  std::map<const Node*, StageCost> stages;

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
    if (stage) nested_.push_back(0);
    Sh out;
    try {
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

  Sh transition(const Sh& s, const std::u16string& type) {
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
    const std::int64_t inclusive = charges.total - before;
    const std::int64_t inner = nested_.back();
    nested_.pop_back();
    if (!nested_.empty()) nested_.back() = add(nested_.back(), inclusive);
    record(node, std::max<std::int64_t>(0, inclusive - inner));
  }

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
    for (const std::u16string* name : names) {
      const Sh* found = lookup(env, *name);
      if (found && !(*found)->exact) return false;
    }
    return true;
  }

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
    for (const std::u16string* name : refsOf(node)) {
      const Sh* found = lookup(env, *name);
      if (found && !concreteEnv.find(*name)) concreteEnv.bind(*name, (*found)->exact);
    }
    Sh out = measured([&] { return evaluator_.evaluateNow(node, concreteEnv); });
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
      most.total = std::max(most.total, spent.total);
      // A branch that may call leaves all its charges possibly after the call.
      most.after = std::max(most.after, c != called ? spent.total : spent.after);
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
    if (times <= 0) return nullptr;
    Called c;
    auto [shape, spent] = alternative(body, c);
    charges.total = add(charges.total, mul(times, spent.total));
    const bool mayCall = c != called || called != Called::No;
    charges.after = add(charges.after, mayCall ? mul(times, spent.total) : mul(times, spent.after));
    if (c != called && times > 1) multipleCalls = true;
    if (c != called) called = Called::Maybe;
    if (!shape && atLeast > 0) throw SurelyFails{};
    return shape;
  }

  // One turn per element of a list of n elements holding at most `total`
  // JSON bytes in all. The i-th largest element holds at most total / i
  // bytes, so the elements ranked 2^j to 2^(j+1) - 1 are each charged as a
  // turn over an element of total / 2^j bytes: a turn whose cost follows the
  // element's size is paid for the sizes the list can hold together, not n
  // times the largest.
  // The same holds for code units when the list's texts hold `itemUnits`
  // in all (-1: not known).
  // `resultBytes` and `resultMembers`, when given, receive the same sum
  // over the turns' results: what a list of them holds in all.
  Sh ranked(std::int64_t atLeast, std::int64_t n, std::int64_t total, const Sh& element,
            const std::function<Sh(const Sh&)>& body, std::int64_t* resultBytes = nullptr,
            std::int64_t* resultMembers = nullptr, std::int64_t itemUnits = -1) {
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
    for (std::int64_t lo = 1; lo <= n; lo *= 2) {
      const std::int64_t count = std::min(n, 2 * lo - 1) - lo + 1;
      Sh e = clip(element, total / lo);
      if (itemUnits >= 0) e = clipUnits(e, itemUnits / lo);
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

  // The rules per node kind (cost_rules.cpp) and of calls and stages
  // (cost_stages.cpp).
  Sh rule(const Node* node, const ShapeEnv& env);
  Sh call(const Node* node, const ShapeEnv& env);
  Sh builtin(const Node* node, const std::vector<Sh>& args);
  Sh stage(const Node* node, const ShapeEnv& env);
  Sh replyShape(const compiler::Interface& signature);

  compiler::ProgramPtr program_;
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
  std::int64_t widenAfter() const { return walked_ > MANY_NODES ? WIDEN_SOON : WIDEN_AFTER; }
};

}  // namespace kestu::runtime::cost
