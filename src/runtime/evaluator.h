// The evaluator: computes the typed value of an expression node, strictly
// sequentially and depth first, one step per node before anything else.
//
// Only subtrees that can reach an adapter call (the plan marks them) run as
// coroutines; every other subtree is walked synchronously, with the very same
// steps, checks and order, because it has nothing to wait for. A function
// that cannot reach an adapter is likewise invoked without a scheduler yield:
// there is no other work of the run that could use the turn.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/loop.h"
#include "base/value.h"
#include "compiler/program.h"
#include "runtime/context.h"
#include "runtime/options.h"
#include "runtime/plan.h"
#include "runtime/values.h"

namespace kestu::runtime {

// A map from name to typed value, in binding order. Function environments
// are small and scanned; the run environment gets an index as it grows.
class Environment {
 public:
  Environment() = default;
  ~Environment() {
    for (std::size_t i = 0; i < size_ && i < INLINE; ++i) inlineEntry(i).~Entry();
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  void reserve(std::size_t n) {
    if (n > INLINE) overflow_.reserve(n - INLINE);
  }
  // `name` must outlive the environment (names come from the program).
  void bind(const std::u16string& name, Typed value);
  const Typed* find(std::u16string_view name) const;

  struct Entry {
    const std::u16string* name = nullptr;
    Typed value;
  };
  std::size_t size() const { return size_; }
  const Entry& at(std::size_t i) const {
    return i < INLINE ? inlineEntry(i) : overflow_[i - INLINE];
  }

 private:
  // Function environments mostly hold a handful of names: the first ones
  // live in raw inline storage, constructed only as they are bound, so an
  // invocation allocates and destroys no table.
  static constexpr std::size_t INLINE = 6;
  Entry& inlineEntry(std::size_t i) { return reinterpret_cast<Entry*>(storage_)[i]; }
  const Entry& inlineEntry(std::size_t i) const {
    return reinterpret_cast<const Entry*>(storage_)[i];
  }
  Entry& slot(std::size_t i) { return i < INLINE ? inlineEntry(i) : overflow_[i - INLINE]; }

  alignas(Entry) unsigned char storage_[INLINE * sizeof(Entry)];
  std::size_t size_ = 0;
  std::vector<Entry> overflow_;
  std::unique_ptr<std::unordered_map<std::u16string_view, std::size_t>> index_;
};

// Lifetime: the evaluator, the context, the plan, the trace and every
// environment are held by reference (here and in the coroutine frames it
// starts), never copied. That is safe because every task is awaited at once
// by the code that started it, before that code's frame or the environment
// it passed goes away: no evaluation outlives the call that asked for it, so
// whoever owns these objects (the run) only has to outlive the evaluation
// of its derives.
class Evaluator {
 public:
  // `trace` is shared with run orchestration; adapter calls append to it.
  Evaluator(EvaluationContext& ctx, const Plan& plan, AdapterTablePtr adapters,
            const base::List& capabilities, std::vector<base::Value>& trace);

  // The typed value of `node` in `env`. Fails with a RuntimeDiagnostic or
  // with whatever a delegated operation raises.
  base::Future<Typed> evaluate(const compiler::Node* node, const Environment& env);
  base::Future<Typed> invokeFunction(const compiler::Function& fn, std::vector<Typed> args);

  // The same, for a subtree (or function) that cannot reach an adapter.
  Typed evaluateNow(const compiler::Node* node, const Environment& env);
  // The arguments are consumed (moved from).
  Typed invokeNow(const PlanFunction& fn, std::vector<Typed>& args) {
    return invokeNow(fn, args.data(), args.size());
  }
  Typed invokeNow(const PlanFunction& fn, Typed* args, std::size_t count);

  EvaluationContext& context() { return ctx_; }
  const Plan& plan() const { return plan_; }

 private:
  base::Task<Typed> evaluateAsync(const compiler::Node* node, const Environment& env);
  base::Task<Typed> operand(const compiler::Node* node, const Environment& env);
  base::Task<Typed> invokeAsync(const PlanFunction* fn, std::vector<Typed> args);
  base::Task<Typed> callAsync(const compiler::Node* node, const Environment& env);
  base::Task<Typed> adapterCall(const compiler::Node* node, const compiler::Interface& signature,
                                std::vector<Typed> args);
  base::Task<Typed> listStageAsync(const compiler::Node* node, const Environment& env);
  base::Task<Typed> resultMatchAsync(const compiler::Node* node, const Environment& env);

  Typed callNow(const compiler::Node* node, const Environment& env);
  // evaluateNow, but a reference yields the environment's own pair (valid
  // while `env` is); other nodes are evaluated into `held`.
  const Typed& operandNow(const compiler::Node* node, const Environment& env, Typed& held);
  Typed listStageNow(const compiler::Node* node, const Environment& env);
  Typed resultMatchNow(const compiler::Node* node, const Environment& env);

  // The rule of a kind whose operands are all evaluated first, in order.
  Typed finishSimple(const compiler::Node* node, const Typed* operands);
  Typed builtin(const compiler::Node* node, const std::vector<Typed>& args);
  Typed chooseResult(const compiler::Node* node, const Typed& selected);
  Typed transition(Typed item, const std::u16string& type);

  const PlanFunction* functionFor(const std::u16string& name) const {
    return plan_.findFunction(name);
  }
  bool suspends(const compiler::Node* node) const { return plan_.reachesAdapter(node); }

  EvaluationContext& ctx_;
  const Plan& plan_;
  AdapterTablePtr adapters_;
  std::unordered_set<std::u16string> capabilitySet_;
  base::ListPtr capabilityList_;  // first-given order, duplicates removed
  std::vector<base::Value>& trace_;
  bool namedTypes_;  // the plan declares schemas or Results
};

// The node's static type, as the compiler recorded it.
const std::u16string& staticType(const compiler::Program& program, const compiler::Node* node);

// UTF-8 length of canonical(v), counted without building it.
std::size_t canonicalByteSize(const base::Value& v);

// normalize(v, type), with the common scalar admissions done inline.
base::Value admit(const base::Value& v, const std::u16string& type);

}  // namespace kestu::runtime
