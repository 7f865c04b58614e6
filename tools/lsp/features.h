// The editor features over one analysis: hover, definition, references,
// completion and document symbols. Each takes the file and the UTF-16 offset
// of the request and answers with the protocol's result value (null when
// there is nothing to say).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/value.h"
#include "lsp/project_analysis.h"

namespace kestu::lsp {

// A declaration found for a name: the file it is in and its symbol index.
struct Target {
  const ProjectFileState* file = nullptr;
  int symbol = -1;
  bool operator==(const Target& o) const { return file == o.file && symbol == o.symbol; }
};

std::optional<Target> resolve(const Analysis& a, const ProjectFileState& file,
                              const Occurrence& occurrence);

base::Value hover(const Analysis& a, const ProjectFileState& file, std::uint32_t offset);
base::Value definition(const Analysis& a, const ProjectFileState& file, std::uint32_t offset);
base::Value references(const Analysis& a, const ProjectFileState& file, std::uint32_t offset,
                       bool includeDeclaration);
base::Value completion(const Analysis& a, const ProjectFileState& file, std::uint32_t offset);
base::Value documentSymbols(const ProjectFileState& file);

// Quick fixes: one CodeAction (kind "quickfix") per fix of each diagnostic
// of `file` whose range meets [start, end]; the first definite fix of a
// diagnostic is the preferred one. `diagnostic` gives the protocol value of
// a diagnostic as it was published, for the action's `diagnostics`.
base::Value codeActions(const Analysis& a, const ProjectFileState& file, std::uint32_t start,
                        std::uint32_t end,
                        const std::function<base::Value(const FileDiagnostic&)>& diagnostic);

// A protocol Location for a range of `file`.
base::Value locationValue(const ProjectFileState& file, Range range);

}  // namespace kestu::lsp
