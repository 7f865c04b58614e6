// The runner's agent interface table as constant data: nothing of it is
// built at start-up or per request. AGENT_INTERFACE_TABLE is the table in
// its fixed order; VALIDATED_AGENT_INTERFACES is what the compiler's check of
// that table yields (names in ascending code-point order), so the runner
// compiles projects against it without checking the fixed table each time.
// A test compiles the table's contract module and compares the result with
// it, so the two cannot drift.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include "compiler/interfaces.h"

namespace kestu::wire {

struct AgentInterface {
  std::u16string_view name;
  std::array<std::u16string_view, 2> params;
  std::size_t paramCount;
  std::u16string_view result;
  std::u16string_view effect;  // empty: no effect
};

inline constexpr std::array<AgentInterface, 19> AGENT_INTERFACE_TABLE{{
    {u"models.list", {}, 0, u"Record[]", {}},
    {u"skills.list", {}, 0, u"Record[]", {}},
    {u"skills.get", {u"Text"}, 1, u"Record", {}},
    {u"tools.list", {}, 0, u"Record[]", {}},
    {u"tools.call", {u"Record"}, 1, u"Record", u"tool.call"},
    {u"llm.complete", {u"Record"}, 1, u"Record", u"model.call"},
    {u"agents.list", {}, 0, u"Record[]", {}},
    {u"agents.ask", {u"Record"}, 1, u"Record", u"agent.call"},
    {u"context.select", {u"Record", u"Text[]"}, 2, u"Record", {}},
    {u"context.text", {u"Record"}, 1, u"Text", {}},
    {u"context.delta", {u"Record", u"Record"}, 2, u"Record", {}},
    {u"context.apply", {u"Record", u"Record"}, 2, u"Record", {}},
    {u"context.pack", {u"Record"}, 1, u"Record", {}},
    {u"context.unpack", {u"Record"}, 1, u"Record", {}},
    {u"context.summary", {u"Record", u"Text"}, 2, u"Record", {}},
    {u"memory.inspect", {}, 0, u"Record", u"memory.read"},
    {u"memory.get", {u"Text"}, 1, u"Record", u"memory.read"},
    {u"memory.append", {u"Record"}, 1, u"Record", u"memory.write"},
    {u"memory.select", {u"Record"}, 1, u"Record", u"memory.read"},
}};

// The checked form: every name is ASCII, so code-point order is the order of
// the code units. Sorted when the program is compiled.
inline constexpr std::array<AgentInterface, 19> VALIDATED_AGENT_INTERFACES = [] {
  auto sorted = AGENT_INTERFACE_TABLE;
  std::sort(sorted.begin(), sorted.end(),
            [](const AgentInterface& a, const AgentInterface& b) { return a.name < b.name; });
  return sorted;
}();

// VALIDATED_AGENT_INTERFACES in the compiler's own form, shared.
const std::shared_ptr<const compiler::InterfaceTable>& validatedAgentInterfaces();

}  // namespace kestu::wire
