/*
 * Copies the constant, name-sorted interface array into the compiler's own table type on the first
 * call; later calls return a reference to that same shared, read-only table.
 */
#include "wire/agent_interface_table.h"

#include <string>

namespace kestu::wire {

const std::shared_ptr<const compiler::InterfaceTable>& validatedAgentInterfaces() {
  static const std::shared_ptr<const compiler::InterfaceTable> table = [] {
    auto out = std::make_shared<compiler::InterfaceTable>();
    out->reserve(VALIDATED_AGENT_INTERFACES.size());
    for (const AgentInterface& entry : VALIDATED_AGENT_INTERFACES) {
      compiler::Interface copy;
      // params has two slots whatever the signature, so paramCount decides how many are real:
      // skills.get copies one and skips the empty second.
      for (std::size_t i = 0; i < entry.paramCount; ++i) copy.params.emplace_back(entry.params[i]);
      copy.result = entry.result;
      if (!entry.effect.empty()) copy.effects.emplace_back(entry.effect);
      out->emplace_back(std::u16string(entry.name), std::move(copy));
    }
    return std::shared_ptr<const compiler::InterfaceTable>(std::move(out));
  }();
  return table;
}

}  // namespace kestu::wire
