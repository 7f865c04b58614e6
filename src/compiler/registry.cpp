#include "compiler/registry.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace kestu::compiler {

namespace {

struct Entry {
  // The nodes the checker typed, sorted by address for lookup.
  std::vector<const Node*> typed;
};

// Never destroyed: programs held by other statics may die after this
// translation unit's statics, and their deleters still unregister.
std::unordered_map<const Program*, Entry>& issued() {
  static auto* table = new std::unordered_map<const Program*, Entry>();
  return *table;
}

const Entry* entryOf(const Program* program) {
  if (program == nullptr) return nullptr;
  const auto it = issued().find(program);
  return it == issued().end() ? nullptr : &it->second;
}

}  // namespace

bool isCompiledProgram(const Program* program) { return entryOf(program) != nullptr; }

std::size_t issuedProgramCount() { return issued().size(); }

const std::u16string& getExpressionType(const Program* program, const Node* node) {
  const Entry* entry = entryOf(program);
  if (entry == nullptr || node == nullptr ||
      !std::binary_search(entry->typed.begin(), entry->typed.end(), node)) {
    throw std::invalid_argument(
        "Expression type requires an AST node belonging to the compiler-issued Program");
  }
  return node->inferredType;
}

SourceRange getDeriveSourceRange(const Program* program, std::u16string_view name) {
  if (entryOf(program) != nullptr) {
    for (const auto& [derive, range] : program->deriveRanges) {
      if (derive == name) return range;
    }
  }
  throw std::invalid_argument("Source range requires a derive in the compiler-issued Program");
}

namespace internal {

ProgramPtr issueProgram(std::unique_ptr<Program> program) {
  if (program == nullptr) throw std::invalid_argument("issueProgram requires a program");
  Entry entry;
  entry.typed.reserve(program->nodes.size());
  for (const auto& node : program->nodes) {
    if (!node->inferredType.empty()) entry.typed.push_back(node.get());
  }
  std::sort(entry.typed.begin(), entry.typed.end());
  const Program* raw = program.get();
  issued().emplace(raw, std::move(entry));
  // The entry goes with the program, before its memory can be reused.
  return ProgramPtr(program.release(), [](const Program* p) {
    issued().erase(p);
    delete p;
  });
}

}  // namespace internal

}  // namespace kestu::compiler
