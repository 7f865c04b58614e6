// Texts the server adds to the compiler's diagnostics: the help line and,
// for the runner's profile check (whose diagnostic carries only a code),
// what was refused and how to fix it.
#pragma once

#include <string>
#include <string_view>

#include "compiler/program.h"

namespace kestu::lsp {

// The help line for a compile or project diagnostic; empty when there is none.
std::string helpLine(std::string_view code, std::string_view message);

// Why the runner refuses `program` with `code`, and what to change.
std::string profileMessage(const compiler::Program& program, std::string_view code);
std::string profileHelp(const compiler::Program& program, std::string_view code);

}  // namespace kestu::lsp
