// The editor features over one analysis: hover, definition, references,
// completion and document symbols. Each takes the file and the UTF-16 offset
// of the request and answers with the protocol's result value (null when
// there is nothing to say).
#pragma once

#include <cstdint>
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

// A protocol Location for a range of `file`.
base::Value locationValue(const ProjectFileState& file, Range range);

}  // namespace kestu::lsp
