#include "wire/validate_program.h"

#include <set>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "base/text.h"
#include "wire/agent_interface_table.h"
#include "wire/wire.h"

namespace kestu::wire {
namespace {

using base::Value;
using compiler::Node;

// Collects the interface names called anywhere below `node`. The walk keeps
// its own stack: program trees are bounded, but their depth is data.
void collectCalls(const Node* root, const compiler::Program& program,
                  std::set<std::u16string>& used) {
  std::vector<const Node*> stack;
  if (root) stack.push_back(root);
  while (!stack.empty()) {
    base::pollInterrupt();
    const Node* n = stack.back();
    stack.pop_back();
    if (n->kind == compiler::NodeKind::Call && program.findInterface(n->name) != nullptr)
      used.insert(n->name);
    for (const Node* child : {n->first, n->second, n->third})
      if (child) stack.push_back(child);
    for (const Node* item : n->items)
      if (item) stack.push_back(item);
    for (const auto& f : n->fields)
      if (f.expression) stack.push_back(f.expression);
  }
}

bool sameTexts(const std::vector<std::u16string>& items, const Value* list) {
  if (!list || !list->isList() || list->asList().size() != items.size()) return false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Value& v = list->asList()[i];
    if (!v.isText() || v.asText() != items[i]) return false;
  }
  return true;
}

// Whether the program's interface copy is the standard table, entry for
// entry: the same as comparing their canonical texts, without writing them.
bool isStandardTable(const compiler::Program& program, const Value& standard) {
  if (!standard.isMap() || standard.asMap().size() != program.interfaces.size()) return false;
  for (const auto& [name, iface] : program.interfaces) {
    const Value* entry = standard.asMap().find(name);
    if (!entry || !entry->isMap() || entry->asMap().size() != 3) return false;
    const Value* result = entry->asMap().find(u"result");
    if (!result || !result->isText() || result->asText() != iface.result) return false;
    if (!sameTexts(iface.params, entry->asMap().find(u"params")) ||
        !sameTexts(iface.effects, entry->asMap().find(u"effects")))
      return false;
  }
  return true;
}

// Whether the program's interface copy is the runner's own table: both are
// in ascending name order, so entry for entry.
bool isAgentTable(const compiler::Program& program) {
  if (program.interfaces.size() != VALIDATED_AGENT_INTERFACES.size()) return false;
  for (std::size_t i = 0; i < VALIDATED_AGENT_INTERFACES.size(); ++i) {
    const AgentInterface& want = VALIDATED_AGENT_INTERFACES[i];
    const auto& [name, iface] = program.interfaces[i];
    if (name != want.name || iface.result != want.result ||
        iface.params.size() != want.paramCount ||
        iface.effects.size() != (want.effect.empty() ? 0u : 1u))
      return false;
    for (std::size_t p = 0; p < want.paramCount; ++p)
      if (iface.params[p] != want.params[p]) return false;
    if (!want.effect.empty() && iface.effects[0] != want.effect) return false;
  }
  return true;
}

// Base type, any number of "[]", an optional final "?".
bool plainOutputType(std::u16string_view type) {
  if (!type.empty() && type.back() == u'?') type.remove_suffix(1);
  while (type.size() >= 2 && type.substr(type.size() - 2) == u"[]") type.remove_suffix(2);
  return type == u"Int" || type == u"Float" || type == u"Text" || type == u"Truth" ||
         type == u"Record";
}

// The checks after the table's; `standardTable` tells whether the program's
// table is the standard one.
Value checkProfile(const compiler::Program& program, bool standardTable) {
  if (program.version != compiler::level::ONE_EFFECT && program.version != compiler::level::EFFECTS)
    refuse("NATIVE_TARGET_BINDING", "binding");
  if (!standardTable) refuse("NATIVE_TARGET_BINDING", "binding");

  std::set<std::u16string> used;
  for (const auto& fn : program.functions) {
    for (const auto& local : fn.locals) collectCalls(local.expression, program, used);
    collectCalls(fn.expression, program, used);
  }
  for (const auto& d : program.derives) collectCalls(d.expression, program, used);
  if (used.size() != 1 || *used.begin() != u"tools.call")
    refuse("NATIVE_PROFILE_UNSUPPORTED", "compile");

  base::MapBuilder types;
  for (const auto& in : program.inputs) types.set(in.name, Value(in.type));
  for (const auto& d : program.derives) types.set(d.name, Value(d.type));
  base::MapPtr map = types.build();
  for (const auto& name : program.outputs) {
    const Value* type = map->find(name);
    if (type == nullptr || !type->isText() || !plainOutputType(type->asText()))
      refuse("NATIVE_PROFILE_UNSUPPORTED", "compile");
  }
  return Value(map);
}

}  // namespace

Value validateProgram(const compiler::Program& program, const Value& standard) {
  return checkProfile(program, isStandardTable(program, standard));
}

Value validateProgram(const compiler::Program& program) {
  return checkProfile(program, isAgentTable(program));
}

}  // namespace kestu::wire
