// The registry of issued programs and the facts kept beside them.
//
// Only the compiler issues programs. The registry holds no ownership: an
// entry lives exactly as long as its program (the issued shared_ptr removes
// it when the program dies), so a later object at the same address is never
// taken for an issued one, and a copy, however equal, is refused.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "compiler/program.h"

namespace kestu::compiler {

// True exactly for a program issued by the compiler in this process and
// still alive; false for null and for any copy.
bool isCompiledProgram(const Program* program);
inline bool isCompiledProgram(const ProgramPtr& program) {
  return isCompiledProgram(program.get());
}

// The inferred type text of `node`. Raises std::invalid_argument "Expression
// type requires an AST node belonging to the compiler-issued Program" when
// the program is not issued or the node is not one it typed.
const std::u16string& getExpressionType(const Program* program, const Node* node);

// The expression range of derive `name`. Raises std::invalid_argument "Source
// range requires a derive in the compiler-issued Program" when the program is
// not issued or has no such derive.
SourceRange getDeriveSourceRange(const Program* program, std::u16string_view name);

// How many issued programs are alive: a program leaves the registry when it
// dies, so long-lived callers (the language server) can check they hold none
// longer than they mean to.
std::size_t issuedProgramCount();

namespace internal {
// The last step of compileModule and nobody else's: freezes the program and
// registers it with the types its checker recorded on its nodes
// (Node::inferredType) and its derive ranges (Program::deriveRanges).
ProgramPtr issueProgram(std::unique_ptr<Program> program);
}  // namespace internal

}  // namespace kestu::compiler
