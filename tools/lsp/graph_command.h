// The `kestu.graph` command (workspace/executeCommand): the dataflow graph
// of the project an open file belongs to, for the editor to show.
#pragma once

#include "base/value.h"
#include "lsp/project_analysis.h"

namespace kestu::lsp {

inline constexpr const char* GRAPH_COMMAND = "kestu.graph";

// {ok: true, program, svg, mermaid} for a project that compiles, else
// {ok: false, message} naming its first diagnostic.
base::Value graphResult(const Analysis* analysis);

}  // namespace kestu::lsp
