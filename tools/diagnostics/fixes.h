// Applying the fixes of diagnostics to in-memory sources: one fix at a time,
// compiling again after each, until the project compiles or no fix of the
// wanted applicability is left. No file system: the command line writes
// what changed, an editor or a WebAssembly build keeps it in memory.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "broker/request.h"
#include "diagnostics.h"

namespace kestu::tools {

// The sources with the edits of `fix` made; nothing when an edit names a
// file that is not among them or falls outside it.
std::optional<std::vector<ProjectFile>> applyFix(const std::vector<ProjectFile>& files,
                                                 const Fix& fix);

struct AppliedFix {
  Diagnostic diagnostic;  // what it repaired
  Fix fix;
};

struct FixOutcome {
  std::vector<ProjectFile> files;       // `files` after the fixes, in the order given
  std::vector<ProjectFile> others;      // `others` after the fixes
  std::vector<std::string> changed;     // paths whose text changed, in path order
  std::vector<AppliedFix> applied;      // in the order they were applied
  std::optional<Diagnostic> remaining;  // what is left when the project does not compile
  bool compiles = false;
  bool compiledBefore = false;  // nothing was needed, nothing was touched
};

// `suggested` applies suggested fixes as well as definite ones. A fix whose
// result was already seen, or a run of more rounds than any real project
// needs, ends the loop, so it always ends.
FixOutcome fixProject(const std::vector<ProjectFile>& files, const std::string& entry,
                      const std::vector<ProjectFile>& others = {}, bool suggested = false);

// A unified diff of two texts (hunks with three lines of context) under
// the two header lines' labels; empty when the texts are equal. A middle
// too large to compare line by line is shown as removed and added whole.
std::string unifiedDiff(const std::string& oldLabel, const std::string& newLabel,
                        const std::string& before, const std::string& after);
// The diff of one file of a project, `--- a/PATH` and `+++ b/PATH`.
std::string unifiedDiff(const std::string& path, const std::string& before,
                        const std::string& after);

}  // namespace kestu::tools
