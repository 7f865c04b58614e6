/*
 * Derives from a compiled program the lookup tables and adapter facts a run needs, and keeps them
 * for reuse. planFor is the entry: it looks in a process-wide table keyed by program address and
 * calls buildPlan on a miss. buildPlan indexes the declarations, decides which derives are
 * cacheable and uses AdapterReach to mark nodes that can reach an adapter call. Plans point into
 * their program without owning it, so a plan is usable only while the program lives.
 */
#include "runtime/plan.h"

#include <algorithm>

#include "base/interrupt.h"
#include "base/json.h"
#include "base/text.h"
#include "runtime/diagnostic.h"

namespace kestu::runtime {

using compiler::Node;
using compiler::NodeKind;
using compiler::Program;
namespace level = compiler::level;

namespace {

bool isInterfaceName(const Program& program, std::u16string_view name) {
  return program.findInterface(name) != nullptr;
}

// Function names a node hands control to, besides its children.
template <class F>
void forEachNamedFunction(const Node* node, F&& f) {
  // A node kind that calls a function by name must be listed here, or AdapterReach misses what
  // that function reaches. A Call may also name an interface; that case is tested separately in
  // expression().
  switch (node->kind) {
    case NodeKind::Call:
      f(node->name);
      break;
    case NodeKind::ResultMatch:
      f(node->ok);
      f(node->err);
      break;
    case NodeKind::SortBy:
    case NodeKind::Filter:
    case NodeKind::Each:
    case NodeKind::Fold:
    case NodeKind::Repeat:
      f(node->name);
      break;
    default:
      break;
  }
}

// Whether evaluating a node, or calling a function, can reach an adapter
// call. The published check refuses a cycle of functions (which the compiler
// never issues); the evaluator's marking takes a cycle as reaching and
// records every node that can reach, so the evaluator knows where it may
// suspend.
class AdapterReach {
 public:
  AdapterReach(const Program& program, std::unordered_set<const Node*>* mark)
      : program_(program), mark_(mark) {}

  // Both walks follow the program's nesting and its calls, so each step
  // checks the stack.
  bool function(const std::u16string& name) {
    base::checkStack();
    auto memo = memo_.find(name);
    if (memo != memo_.end()) return memo->second;
    const compiler::Function* fn = program_.findFunction(name);
    if (!fn) return false;
    // A name still being visited means a cycle. If f calls g and g calls f, marking from f makes g
    // answer true at the way back, and so f as well.
    if (visiting_.count(name)) {
      if (!mark_) fail("EXPRESSION_KIND", "Циклический граф функций в compiler-issued AST.");
      return true;
    }
    visiting_.insert(name);
    bool answer = fn->effectAdapter.has_value();
    // The loop goes on after a hit, because each local must be walked for its nodes to be marked
    // and for cycles to be found.
    for (const compiler::Local& local : fn->locals)
      if (expression(local.expression)) answer = true;
    if (expression(fn->expression)) answer = true;
    visiting_.erase(name);
    memo_.emplace(name, answer);
    return answer;
  }

  bool expression(const Node* node) {
    base::checkStack();
    bool answer = false;
    // Unlike hasAdapter, this does not stop at the first hit: siblings of a reaching child need
    // their own marks.
    forEachChild(node, [&](const Node* child) {
      if (expression(child)) answer = true;
    });
    forEachNamedFunction(node, [&](const std::u16string& name) {
      if (function(name)) answer = true;
    });
    if (node->kind == NodeKind::Call && isInterfaceName(program_, node->name)) answer = true;
    if (answer && mark_) mark_->insert(node);
    return answer;
  }

 private:
  const Program& program_;
  std::unordered_set<const Node*>* mark_;
  std::unordered_map<std::u16string, bool> memo_;
  // Functions on the current call path only. A name leaves once its answer is in the memo, so two
  // separate calls to one function are not taken for a cycle.
  std::unordered_set<std::u16string> visiting_;
};

std::unique_ptr<Plan> buildPlan(const Program& program) {
  auto plan = std::make_unique<Plan>();
  plan->program = &program;
  plan->version = program.version;
  const int version = program.version;

  for (const compiler::Function& fn : program.functions)
    plan->functions[fn.name] = PlanFunction{&fn, false};

  // The answers are dropped. The walk is made for its refusal of cyclic functions, including those
  // that no derive calls.
  if (version >= level::ONE_EFFECT) {
    AdapterReach reach(program, nullptr);
    for (const compiler::Function& fn : program.functions) reach.function(fn.name);
  }

  if (version >= level::SCHEMAS) {
    plan->hasSchemas = true;
    for (const compiler::Schema& schema : program.schemas) {
      SchemaEntry entry;
      entry.definition = &schema;
      entry.token = std::make_shared<const PlanToken>();
      for (const compiler::SchemaFieldDecl& field : schema.fields)
        entry.fields.emplace(field.key, &field);
      plan->schemas.emplace(schema.name, std::move(entry));
    }
  }
  if (version >= level::RESULTS) {
    plan->hasResults = true;
    for (const compiler::ResultDecl& result : program.results)
      plan->results.emplace(result.name, ResultEntry{&result, std::make_shared<const PlanToken>()});
  }

  // Filled exactly for the versions that end in the last branch below, the only place that
  // dereferences it.
  std::optional<AdapterReach> reach;
  if (version >= level::ONE_EFFECT) reach.emplace(program, nullptr);
  for (const compiler::Derive& derive : program.derives) {
    // A derive is cacheable when its type is no schema or result and no adapter call is found.
    // Before ONE_EFFECT the search covers the expression alone; from that level on it also follows
    // the functions it calls.
    bool cacheable;
    if (version < level::SCHEMAS) {
      cacheable = !hasAdapter(derive.expression, program);
    } else if (version == level::SCHEMAS) {
      cacheable = !plan->isSchemaName(derive.type) && !hasAdapter(derive.expression, program);
    } else if (version < level::ONE_EFFECT) {
      cacheable = !plan->isSchemaName(derive.type) && !plan->isResultName(derive.type) &&
                  !hasAdapter(derive.expression, program);
    } else {
      cacheable = !plan->isSchemaName(derive.type) && !plan->isResultName(derive.type) &&
                  !reach->expression(derive.expression);
    }
    plan->derives.push_back(PlanDerive{&derive, cacheable});
    if (cacheable)
      for (const std::u16string& dependency : derive.dependencies)
        plan->neededVersions.insert(dependency);
  }

  for (const compiler::Input& input : program.inputs) {
    plan->inputs.emplace(input.name, &input);
    // The quoted name and its colon.
    plan->inputKeyBytes.emplace(input.name, base::quotedByteSize(input.name) + 1);
  }

  // This pass runs at every version and uses its own memo. A memo shared with the unmarked walks
  // would skip function bodies and leave their nodes out of `suspending`.
  AdapterReach marker(program, &plan->suspending);
  for (const compiler::Function& fn : program.functions)
    plan->functions[fn.name].reachesAdapter = marker.function(fn.name);
  for (const compiler::Derive& derive : program.derives) marker.expression(derive.expression);
  return plan;
}

// The weak pointer lets a program die while its plan is still in the table, and tells planFor that
// the entry is stale.
struct PlanSlot {
  std::weak_ptr<const Program> program;
  std::unique_ptr<Plan> plan;
};

// Allocated once and never destroyed, so the table can still be used while other static objects
// are torn down.
std::unordered_map<const Program*, PlanSlot>& planTable() {
  static auto* table = new std::unordered_map<const Program*, PlanSlot>();
  return *table;
}

// Plans of dead programs are dropped whenever the table has doubled since
// the last sweep, so a sweep costs amortized constant time per plan.
std::size_t sweepAt = 64;

void sweepPlans() {
  auto& table = planTable();
  for (auto it = table.begin(); it != table.end();) {
    if (it->second.program.expired())
      it = table.erase(it);
    else
      ++it;
  }
  // With 100 survivors the next sweep waits for 200 entries; with 10 it waits for the minimum of
  // 64.
  sweepAt = std::max<std::size_t>(64, table.size() * 2);
}

}  // namespace

const PlanFunction* Plan::findFunction(std::u16string_view name) const {
  auto it = functions.find(std::u16string(name));
  return it == functions.end() ? nullptr : &it->second;
}

const SchemaEntry* Plan::findSchema(std::u16string_view name) const {
  // Returns before building the key string when there is nothing to search.
  if (!hasSchemas || schemas.empty()) return nullptr;
  auto it = schemas.find(std::u16string(name));
  return it == schemas.end() ? nullptr : &it->second;
}

const ResultEntry* Plan::findResult(std::u16string_view name) const {
  if (!hasResults || results.empty()) return nullptr;
  auto it = results.find(std::u16string(name));
  return it == results.end() ? nullptr : &it->second;
}

// Searches one expression tree and stops at the first interface call. It does not enter the
// functions the expression calls.
bool hasAdapter(const Node* node, const Program& program) {
  base::checkStack();
  if (node->kind == NodeKind::Call && isInterfaceName(program, node->name)) return true;
  bool found = false;
  forEachChild(node, [&](const Node* child) {
    if (!found && hasAdapter(child, program)) found = true;
  });
  return found;
}

// The reference stays valid while the caller holds the program: sweeps drop only expired entries,
// and the plan sits behind a unique_ptr, so growth of the table does not move it.
const Plan& planFor(const compiler::ProgramPtr& program) {
  auto& table = planTable();
  auto it = table.find(program.get());
  if (it != table.end()) {
    if (!it->second.program.expired()) return *it->second.plan;
    table.erase(it);  // a dead program's plan under a reused address
  }
  // Built before the table gains a slot, so a refused program leaves no half-filled entry.
  // Sweeping also comes before the insertion, which keeps the new slot out of it.
  std::unique_ptr<Plan> plan = buildPlan(*program);
  if (table.size() >= sweepAt) sweepPlans();
  auto& slot = table[program.get()];
  slot.program = program;
  slot.plan = std::move(plan);
  return *slot.plan;
}

}  // namespace kestu::runtime
