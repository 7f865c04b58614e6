// A program's dataflow as a graph: its inputs, derives and outputs as nodes,
// what each derive reads as edges, the derive that makes the tool call
// marked and the derives that depend on its reply set apart; with cost
// figures per derive, the costliest path from an input to an output. Drawn
// as SVG (laid out here, in layers), DOT or Mermaid.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compiler/program.h"

namespace kestu::tools::graph {

struct Figures {
  std::int64_t steps = 0;
  std::int64_t bytes = 0;
  bool exact = true;  // not a bound that depends on the reply
};

struct Node {
  enum class Kind { Input, Derive, Output } kind = Kind::Derive;
  std::u16string name;
  std::u16string type;
  bool toolCall = false;        // a derive whose expression makes the tool call
  bool dependsOnReply = false;  // a derive computed from the tool's reply
  bool costliest = false;       // on the costliest path
  std::optional<Figures> figures;
};

struct Edge {
  std::size_t from = 0, to = 0;  // node indices
  bool costliest = false;
};

struct Graph {
  std::u16string program;
  std::vector<Node> nodes;  // inputs, derives (in evaluation order), outputs
  std::vector<Edge> edges;
  std::string figuresTitle;  // what the figures are, for the legend; empty without
};

// Schema and Result names as the author wrote them, by the linked name the
// project compiler gave them (`__kestu_module_1_s0` -> `Source`). `sources`:
// the project's files by virtual path. Empty for a program compiled
// without a project.
std::map<std::u16string, std::u16string> authorTypeNames(
    const compiler::ProgramPtr& program, const std::map<std::u16string, std::u16string>& sources);

// The graph of a compiled program: names as written in the kestusky block,
// types with `typeNames` put back.
Graph dataflowGraph(const compiler::Program& program,
                    const std::map<std::u16string, std::u16string>& typeNames = {});

// Puts figures on the derives named in `figures` and marks the costliest
// path: the chain of edges from an input or a derive without inputs to an
// output whose derives' steps add up to the most.
void addFigures(Graph& graph, const std::map<std::u16string, Figures>& figures, std::string title);

// The lines of a node's label in every form: its name (an input's and an
// output's after the word), its type, its figures and the tool call mark.
std::vector<std::string> labelLines(const Node& node);

std::string toDot(const Graph& graph);
std::string toMermaid(const Graph& graph);
// A self-contained SVG document (no scripts, no outside references).
std::string toSvg(const Graph& graph);

}  // namespace kestu::tools::graph
