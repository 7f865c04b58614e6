/*
 * Builds the answer to the graph command from a finished analysis. Without a program it returns ok
 * false and a reason; otherwise the dataflow graph is rendered as both SVG and Mermaid text.
 */
#include "lsp/graph_command.h"

#include <map>
#include <string>

#include "base/text.h"
#include "graph/graph.h"

namespace kestu::lsp {

base::Value graphResult(const Analysis* analysis) {
  base::MapBuilder out;
  if (!analysis || !analysis->program) {
    std::string why = "the file belongs to no project";
    if (analysis && !analysis->diagnostics.empty()) why = "the project does not compile";
    // Comes last so that it overrides the compile message: an analysis that read no files counts
    // as having no project, even if it holds diagnostics.
    if (analysis && analysis->files.empty()) why = "the file belongs to no project";
    out.set("ok", base::Value(false));
    out.set("message", base::text(why));
    return base::Value(out.build());
  }
  std::map<std::u16string, std::u16string> sources;
  for (const ProjectFileState& f : analysis->files) sources[f.path] = f.index.text;
  const tools::graph::Graph g = tools::graph::dataflowGraph(
      *analysis->program, tools::graph::authorTypeNames(analysis->program, sources));
  out.set("ok", base::Value(true));
  out.set("program", base::Value(analysis->program->name));
  out.set("svg", base::text(tools::graph::toSvg(g)));
  out.set("mermaid", base::text(tools::graph::toMermaid(g)));
  return base::Value(out.build());
}

}  // namespace kestu::lsp
