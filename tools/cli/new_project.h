// The project `kestu new DIR` writes: three source files (an entry with a
// Result and one tool call, a library building the tool's request, one
// reading its reply through a schema), the recorded reply that runs it and
// one case for `kestu test`.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kestu::tools {

// Path below DIR -> text, in the order they are written.
std::vector<std::pair<std::string, std::string>> newProjectFiles();

}  // namespace kestu::tools
