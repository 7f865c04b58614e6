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

  Sh evalNode(const Node* node, const ShapeEnv& env);

  // Invokes a program function with argument shapes.
  Sh invoke(const PlanFunction& planned, std::vector<Sh> args);

  Sh transition(const Sh& s, const std::u16string& type) {
    if (s->exact) {
      if (s->exact->type == type) return s;
      return measured([&] { return typedTransitionNow(s->exact, type); });
    }
    return relabel(s, type);
  }

  Typed typedTransitionNow(const Typed& item, const std::u16string& type);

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
  void closeStage(const Node* node, std::int64_t before);

  void record(const Node* node, std::int64_t own);

  // The node can be evaluated now: it cannot reach an adapter and every
  // name it reads is known exactly.
  bool closed(const Node* node, const ShapeEnv& env);

  const std::vector<const std::u16string*>& refsOf(const Node* node);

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

  Sh concrete(const Node* node, const ShapeEnv& env);

  // The stages inside a subtree evaluated as a whole, measured again on
  // their own so that the dominant one can be named (nothing is charged).
  // Returns what the outermost of them took together.
  std::int64_t attributeWithin(const Node* node, const Environment& env);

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
  Sh choice(std::vector<std::function<Sh()>> alternatives);

  // `times` turns of `body`, each charged like the one measured; the turns
  // may be fewer (down to `atLeast`), and a failing turn ends them.
  Sh turns(std::int64_t atLeast, std::int64_t times, const std::function<Sh()>& body);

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
            std::int64_t* resultMembers = nullptr, std::int64_t itemUnits = -1);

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
