// Execution plans: what the runtime works out once per compiled program and
// reuses for every run of it — lookup maps, the per-derive cache decision,
// the names whose versions cache keys need, the schema and Result tables with
// their identity tokens, the evidence side tables and the source-digest slot.
//
// Plans live in a side table keyed by program identity and die with their
// program. Beside the published fields the plan also records, per node and
// per function, whether evaluation can reach an adapter call: the evaluator
// walks subtrees that cannot without suspending.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/loop.h"
#include "base/value.h"
#include "compiler/program.h"

namespace kestu::runtime {

// A side table keyed by the identity of shared objects. An entry is only
// found for the very object it was written for: the table holds a weak
// reference beside the address, so an object that died and another one
// allocated at its address never share an entry. Dead entries are swept as
// the table grows.
template <class V>
class IdentityTable {
 public:
  template <class K>
  void set(const std::shared_ptr<K>& key, V value) {
    const void* address = key.get();
    auto it = entries_.find(address);
    if (it != entries_.end()) {
      it->second = Entry{std::weak_ptr<const void>(key), std::move(value)};
      return;
    }
    if (entries_.size() >= sweepAt_) sweep();
    entries_.emplace(address, Entry{std::weak_ptr<const void>(key), std::move(value)});
  }

  template <class K>
  const V* find(const std::shared_ptr<K>& key) const {
    if (!key) return nullptr;
    auto it = entries_.find(static_cast<const void*>(key.get()));
    if (it == entries_.end()) return nullptr;
    const std::weak_ptr<const void>& held = it->second.owner;
    std::weak_ptr<const void> probe(key);
    // Same control block, so the same object (not a later one at its address).
    if (held.expired() || held.owner_before(probe) || probe.owner_before(held)) return nullptr;
    return &it->second.value;
  }

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::weak_ptr<const void> owner;
    V value;
  };
  void sweep() {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.owner.expired())
        it = entries_.erase(it);
      else
        ++it;
    }
    sweepAt_ = std::max<std::size_t>(64, entries_.size() * 2);
  }
  std::unordered_map<const void*, Entry> entries_;
  std::size_t sweepAt_ = 64;
};

// An identity object: tokens are compared by address only.
struct PlanToken {};

struct SchemaEntry {
  const compiler::Schema* definition = nullptr;
  std::shared_ptr<const PlanToken> token;
  std::unordered_map<std::u16string, const compiler::SchemaFieldDecl*> fields;
};

struct ResultEntry {
  const compiler::ResultDecl* definition = nullptr;
  std::shared_ptr<const PlanToken> token;
};

struct ResultEvidence {
  const PlanToken* token = nullptr;
  std::u16string tag;  // "ok" or "err"
  base::Value payload;
};

struct PlanDerive {
  const compiler::Derive* derive = nullptr;
  bool cacheable = false;
};

struct PlanFunction {
  const compiler::Function* declaration = nullptr;
  // Evaluating a call of it can reach an adapter call (and so suspend).
  bool reachesAdapter = false;
};

struct Plan {
  const compiler::Program* program = nullptr;
  int version = 1;

  std::unordered_map<std::u16string, const compiler::Input*> inputs;
  std::unordered_map<std::u16string, std::size_t> inputKeyBytes;
  std::unordered_map<std::u16string, PlanFunction> functions;
  std::vector<PlanDerive> derives;
  std::unordered_set<std::u16string> neededVersions;

  // The pending or settled source digest; written by run orchestration,
  // which compares slot identity before clearing a failed computation.
  mutable std::shared_ptr<base::Future<std::u16string>> sourceHash;

  bool hasSchemas = false;  // versions 22 and later
  std::unordered_map<std::u16string, SchemaEntry> schemas;
  bool hasResults = false;  // versions 23 and later
  std::unordered_map<std::u16string, ResultEntry> results;

  // Keyed by typed-value identity; written by the named-record operations.
  mutable IdentityTable<const PlanToken*> evidence;
  mutable IdentityTable<ResultEvidence> resultEvidence;

  // Nodes whose evaluation can reach an adapter call. Everything else is
  // evaluated without suspending.
  std::unordered_set<const compiler::Node*> suspending;

  const PlanFunction* findFunction(std::u16string_view name) const;
  const SchemaEntry* findSchema(std::u16string_view name) const;
  const ResultEntry* findResult(std::u16string_view name) const;
  bool isSchemaName(std::u16string_view name) const { return findSchema(name) != nullptr; }
  bool isResultName(std::u16string_view name) const { return findResult(name) != nullptr; }
  bool reachesAdapter(const compiler::Node* node) const { return suspending.count(node) != 0; }
};

// The program's plan, built on first use. The program must have passed
// ensureProgram. Raises EXPRESSION_KIND for a cyclic function graph in
// programs of version 26 and 27; nothing is stored then.
const Plan& planFor(const compiler::ProgramPtr& program);

// The syntactic test: the tree holds a call of an interface name. Function
// bodies are not looked into.
bool hasAdapter(const compiler::Node* expression, const compiler::Program& program);

// Calls `f` with each child node of `node`, in operand order.
template <class F>
void forEachChild(const compiler::Node* node, F&& f) {
  if (node->first) f(node->first);
  if (node->second) f(node->second);
  if (node->third) f(node->third);
  for (const compiler::Node* item : node->items) f(item);
  for (const compiler::RecordField& field : node->fields) f(field.expression);
}

}  // namespace kestu::runtime
