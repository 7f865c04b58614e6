// The compiler's public entry: one module's source text to an issued,
// immutable program, or exactly one CompileDiagnostic.
//
// Callers outside the compiler (project compiler, runtime, wire checks, the
// driver) include this header only; it brings the registry queries, the
// token view for the project compiler and the diagnostic with it.
#pragma once

#include <string_view>

#include "base/value.h"
#include "compiler/diagnostic.h"
#include "compiler/interfaces.h"
#include "compiler/lexer.h"
#include "compiler/program.h"
#include "compiler/registry.h"
#include "compiler/types.h"

namespace kestu::compiler {

// Compiles one module. `options` is a map whose only field read is
// `interfaces`: the adapter interface table, interface name ("module.function")
// to a record {params, result, effects}; an absent field (or options that are
// not a map) means an empty table. Returns the issued program, registered
// with its expression types and derive ranges. Raises CompileDiagnostic for
// any fault of the source or of the table (the table's at offset 0).
ProgramPtr compileModule(std::u16string_view source, const base::Value& options = base::Value());

// The same with an interface table that is already valid: what
// copyInterfaces returns for a table (names in ascending code-point order).
// For a caller whose table is fixed, so it is not checked again per compile.
ProgramPtr compileModule(std::u16string_view source, InterfaceTable validated);

// The same for a dynamic source value; a source that is not text raises
// std::invalid_argument "source must be a string".
ProgramPtr compileModule(const base::Value& source, const base::Value& options);

}  // namespace kestu::compiler
