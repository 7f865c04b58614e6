// The fixed table of agent interfaces: the only operations through which a
// program reaches the outside world. The compiler type-checks calls against
// it, and the runner's profile compares each compiled program's own table
// with it.
#pragma once

#include <initializer_list>
#include <string_view>

#include "base/value.h"

namespace kestu::wire {

// An immutable signature record {params, result, effects}, in this order;
// absent effects give the empty list.
base::Value signature(std::initializer_list<std::u16string_view> params, std::u16string_view result,
                      std::initializer_list<std::u16string_view> effects = {});

// Interface name -> signature, 19 entries in the table's fixed order: the
// value form of AGENT_INTERFACE_TABLE (agent_interface_table.h), built on
// first use.
const base::Value& agentInterfaces();
inline const base::Value& AGENT_INTERFACES = agentInterfaces();

}  // namespace kestu::wire
