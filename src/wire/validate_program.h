// The runner's profile check of a compiled program: feature level, interface
// table, the one interface in use and the plain output types.
#pragma once

#include "base/value.h"
#include "compiler/program.h"

namespace kestu::wire {

// Checks `program` against the runner's profile and the interface table
// `standard` (AGENT_INTERFACES). Returns the type map: each input's name and
// then each derive's name to its type text (a later entry replaces an
// earlier one). Refuses "NATIVE_TARGET_BINDING" / "binding" for a feature
// level other than 26 or 27 or a differing interface table, and
// "NATIVE_PROFILE_UNSUPPORTED" / "compile" unless the program calls
// "tools.call" and no other interface and every output has a plain type.
base::Value validateProgram(const compiler::Program& program, const base::Value& standard);
// The same against the runner's own table (AGENT_INTERFACE_TABLE), compared
// as constant data.
base::Value validateProgram(const compiler::Program& program);

}  // namespace kestu::wire
