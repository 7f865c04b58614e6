// One project as the editor sees it: found from a file, read from the open
// documents over the folder, compiled in process, with the diagnostics and
// the facts the editor features read (per-file indexes, expression types).
//
// How a project is found (editors/README.md says the same for users):
//   - a file with a `kestusky` block is the entry of its own project, rooted
//     at the file's folder;
//   - any other file belongs to the nearest enclosing folder (its own first,
//     then up to eight levels up) that holds an entry file directly - the
//     one named main.kestu first, then the others in name order - whose
//     imports reach the file;
//   - the project's sources are the entry and every file its imports reach,
//     read from the open documents and, for the rest, from the folder.
// Nothing is kept between analyses: each is rebuilt from those texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compiler/program.h"
#include "diagnostics/diagnostics.h"
#include "lsp/source_index.h"

namespace kestu::lsp {

// Returns the text of a file: an open document's, else the file's on disk;
// nullopt when neither exists or it cannot be read.
using TextSource = std::function<std::optional<std::u16string>(const std::filesystem::path&)>;

struct ProjectLocation {
  std::filesystem::path root;
  std::u16string entry;  // virtual path of the entry file
};

// A diagnostic in one file, in UTF-16 offsets of that file.
struct FileDiagnostic {
  std::u16string path;  // virtual path
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::string code;
  std::string message;
  std::string help;               // empty when there is none
  std::vector<tools::Fix> fixes;  // the help line's fixes, as the command line applies them
  // A second place the help line points at (where an unclosed `{` opened).
  std::u16string notePath;
  std::size_t noteLine = 0;  // 1-based; 0 without a note
  std::size_t noteColumn = 0;
  std::string noteMessage;
};

struct ProjectFileState {
  std::u16string path;  // virtual path
  std::filesystem::path file;
  SourceIndex index;
};

struct NodeType {
  std::uint32_t offset = 0;  // file offset of the token that stands for the node
  std::u16string type;
};

struct Analysis {
  ProjectLocation location;
  std::vector<ProjectFileState> files;  // reached files, ascending path order
  compiler::ProgramPtr program;         // null when the project does not compile
  std::vector<FileDiagnostic> diagnostics;
  // Inferred expression types by file, sorted by offset; empty without a program.
  std::map<std::u16string, std::vector<NodeType>> nodeTypes;

  const ProjectFileState* file(std::u16string_view path) const;
  const ProjectFileState* fileFor(const std::filesystem::path& file) const;
  // Types of the nodes placed at `offset` in `path` (several nodes can share a token).
  std::vector<std::u16string> typesAt(std::u16string_view path, std::uint32_t offset) const;
};

// The project `file` belongs to, or nullopt for a file outside any project.
// When finding it meant reading the project's files, they are left in
// `reached` for analyzeProject, which would read the same texts again.
std::optional<ProjectLocation> findProject(const std::filesystem::path& file,
                                           const TextSource& texts,
                                           std::vector<ProjectFileState>* reached = nullptr);

std::shared_ptr<const Analysis> analyzeProject(const ProjectLocation& location,
                                               const TextSource& texts,
                                               std::vector<ProjectFileState> reached = {});

// The range of the token at `offset` in `text` (one code unit when no token
// starts or runs there, empty at the end of the text).
Range tokenRangeAt(const SourceIndex& index, std::uint32_t offset);

}  // namespace kestu::lsp
