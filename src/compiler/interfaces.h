// Validation of the adapter interface table that the caller of compileModule
// supplies, and the private copy the checker and the program use.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/value.h"
#include "compiler/lexer.h"
#include "compiler/program.h"

namespace kestu::compiler {

// Interface name to record, names in ascending code-point order.
using InterfaceTable = std::vector<std::pair<std::u16string, Interface>>;

// Validates `value` (a map from "module.function" to {params, result,
// effects}) and returns its copy; the caller's value is not referenced
// afterwards. Every fault is reported through `fail` at offset 0 with code
// "INTERFACES" or "INTERFACE_LIMIT"; with several bad names the smallest in
// the table's order is reported.
InterfaceTable copyInterfaces(const base::Value& value, const FailFn& fail);

// The entry of `name`, or null.
const Interface* findInterface(const InterfaceTable& table, std::u16string_view name);

}  // namespace kestu::compiler
