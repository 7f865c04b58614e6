#include "graph.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <unordered_map>

#include "base/text.h"
#include "compiler/lexer.h"
#include "project/project.h"

namespace kestu::tools::graph {

namespace {

using compiler::NodeKind;

// Calls a node makes: the names of called functions and of callbacks and
// handlers, which are functions too.
void namesCalled(const compiler::Node* n, std::vector<std::u16string>& out) {
  // Absent children end the recursion here, so the calls below pass each child without checking it
  // first.
  if (!n) return;
  switch (n->kind) {
    case NodeKind::Call:
    case NodeKind::SortBy:
    case NodeKind::Filter:
    case NodeKind::Each:
    case NodeKind::Fold:
    case NodeKind::Repeat:
      out.push_back(n->name);
      break;
    // A result match names two handlers, and either may run, so both count as called.
    case NodeKind::ResultMatch:
      out.push_back(n->ok);
      out.push_back(n->err);
      break;
    default:
      break;
  }
  namesCalled(n->first, out);
  namesCalled(n->second, out);
  namesCalled(n->third, out);
  for (const compiler::Node* item : n->items) namesCalled(item, out);
  for (const compiler::RecordField& f : n->fields) namesCalled(f.expression, out);
}

// The functions that make the tool call, themselves or through another.
std::set<std::u16string> callingFunctions(const compiler::Program& program) {
  std::set<std::u16string> calling;
  std::unordered_map<std::u16string, std::vector<std::u16string>> calls;
  for (const compiler::Function& f : program.functions) {
    // Looking the name up creates its entry even when the function calls nothing. Calls made in
    // locals count the same as calls in the body.
    std::vector<std::u16string>& out = calls[f.name];
    namesCalled(f.expression, out);
    for (const compiler::Local& l : f.locals) namesCalled(l.expression, out);
    if (f.effectAdapter) calling.insert(f.name);
  }
  // The map has no useful order, so a caller can be visited before its callee, and passes repeat
  // until one adds nothing. If a calls b, b calls the adapter c, and a is visited first, pass one
  // adds b, pass two adds a and pass three ends the loop. Recursive functions cannot keep it
  // going, because a name is added at most once.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [name, called] : calls) {
      if (calling.count(name)) continue;
      for (const std::u16string& c : called)
        if (calling.count(c) || c == u"tools.call") {
          calling.insert(name);
          grew = true;
          break;
        }
    }
  }
  return calling;
}

// Looks up the bare name with its trailing optional and list marks taken off, then puts them back.
// For `__kestu_module_1_s0[]?` the marks come off from the end and go in at the front of the
// suffix, which becomes `[]?` again, giving `Source[]?`. A name not in the map is returned as it
// was.
std::u16string authorType(std::u16string type,
                          const std::map<std::u16string, std::u16string>& names) {
  std::u16string suffix;
  while (!type.empty() && (type.back() == u'?' || type.back() == u']' || type.back() == u'[')) {
    suffix.insert(suffix.begin(), type.back());
    type.pop_back();
  }
  auto it = names.find(type);
  return (it == names.end() ? type : it->second) + suffix;
}

}  // namespace

// Scans the linked source for declarations, maps the place of each linked name back to the
// author's file, and reads the identifier that stands there.
std::map<std::u16string, std::u16string> authorTypeNames(
    const compiler::ProgramPtr& program, const std::map<std::u16string, std::u16string>& sources) {
  std::map<std::u16string, std::u16string> names;
  try {
    const std::vector<compiler::SourceToken> tokens = compiler::getSourceTokens(program->source);
    // Starts at 1 because each step also looks at the token before: only a name right after
    // `schema` or `result` is a declaration, and later uses of it are passed over.
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      const std::u16string& kind = tokens[i - 1].value;
      if (tokens[i].kind != compiler::TokenKind::Identifier ||
          (kind != u"schema" && kind != u"result") ||
          !tokens[i].value.starts_with(u"__kestu_module_"))
        continue;
      const base::Value at =
          project::mapProjectLocation(program, static_cast<double>(tokens[i].offset));
      const base::Value* path = at.asMap().find(u"path");
      // A location without a text path, or in a file that `sources` does not hold, gives no entry,
      // so that type keeps its linked name.
      auto file = path && path->isText() ? sources.find(path->asText()) : sources.end();
      if (file == sources.end()) continue;
      const auto offset = static_cast<std::size_t>(at.asMap().find(u"offset")->asNumber());
      std::size_t end = offset;
      const std::u16string& text = file->second;
      // The test against 128 must come before isalnum, which is undefined for values beyond an
      // unsigned char, and UTF-16 units can be larger. An offset at or past the end of the text
      // leaves `end` at `offset`, and nothing is recorded.
      while (end < text.size() &&
             (text[end] == u'_' || (text[end] < 128 && std::isalnum(text[end]))))
        ++end;
      if (end > offset) names[tokens[i].value] = text.substr(offset, end - offset);
    }
  } catch (const std::exception&) {
    // A program without a project record keeps its names.
  }
  return names;
}

// Adds inputs, then derives, then outputs, and `index` maps a name to its node's position.
// addFigures and toSvg rely on this order.
Graph dataflowGraph(const compiler::Program& program,
                    const std::map<std::u16string, std::u16string>& typeNames) {
  Graph g;
  g.program = program.name;
  std::unordered_map<std::u16string, std::size_t> index;
  for (const compiler::Input& in : program.inputs) {
    index[in.name] = g.nodes.size();
    g.nodes.push_back({Node::Kind::Input, in.name, authorType(in.type, typeNames), false, false,
                       false, std::nullopt});
  }
  const std::set<std::u16string> calling = callingFunctions(program);
  for (const compiler::Derive& d : program.derives) {
    Node node{Node::Kind::Derive, d.name, authorType(d.type, typeNames), false, false, false,
              std::nullopt};
    std::vector<std::u16string> called;
    namesCalled(d.expression, called);
    for (const std::u16string& c : called)
      node.toolCall = node.toolCall || calling.count(c) || c == u"tools.call";
    const std::size_t at = g.nodes.size();
    for (const std::u16string& dep : d.dependencies) {
      auto it = index.find(dep);
      // Only inputs and earlier derives are in `index` at this point, so a name not found there
      // gets no edge and no edge can point backwards.
      if (it == index.end()) continue;
      g.edges.push_back({it->second, at, false});
      const Node& from = g.nodes[it->second];
      // Reading a marked node passes the mark on: if x makes the tool call, y reads x and z reads
      // y, then y and z are marked, while x is not unless it reads a reply itself.
      node.dependsOnReply = node.dependsOnReply || from.toolCall || from.dependsOnReply;
    }
    index[d.name] = at;
    g.nodes.push_back(std::move(node));
  }
  for (const std::u16string& name : program.outputs) {
    const std::size_t at = g.nodes.size();
    std::u16string type;
    // Outputs are not entered in `index`, so an output sharing its derive's name leaves the entry
    // pointing at the derive. An output whose name is not found still gets a node, with no type
    // and no edge.
    if (auto it = index.find(name); it != index.end()) {
      type = g.nodes[it->second].type;
      g.edges.push_back({it->second, at, false});
    }
    g.nodes.push_back({Node::Kind::Output, name, type, false, false, false, std::nullopt});
  }
  return g;
}

void addFigures(Graph& g, const std::map<std::u16string, Figures>& figures, std::string title) {
  g.figuresTitle = std::move(title);
  for (Node& n : g.nodes)
    if (n.kind == Node::Kind::Derive)
      if (auto it = figures.find(n.name); it != figures.end()) n.figures = it->second;
  // Nodes come in evaluation order, so one pass finds the heaviest chain
  // into each node.
  std::vector<std::int64_t> best(g.nodes.size(), 0);
  // The incoming edge on the heaviest chain into each node, empty where nothing comes in. The
  // comparison is strict, so the first of equal edges stays.
  std::vector<std::optional<std::size_t>> via(g.nodes.size());
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    for (std::size_t e = 0; e < g.edges.size(); ++e)
      if (g.edges[e].to == i && (!via[i] || best[g.edges[e].from] > best[g.edges[*via[i]].from]))
        via[i] = e;
    // Inputs and outputs carry no figures and add 0. With a at 5 steps, b at 7 reading a, and c at
    // 9 reading only an input, the totals are 5, 12 and 9, so an output of b beats an output of c.
    best[i] = (via[i] ? best[g.edges[*via[i]].from] : 0) +
              (g.nodes[i].figures ? g.nodes[i].figures->steps : 0);
  }
  std::optional<std::size_t> end;
  for (std::size_t i = 0; i < g.nodes.size(); ++i)
    if (g.nodes[i].kind == Node::Kind::Output && (!end || best[i] > best[*end])) end = i;
  // Without an output, or when the best total is 0, no path is marked.
  if (!end || best[*end] == 0) return;
  // Walks back from the chosen output along `via`, marking nodes and edges until a node with no
  // incoming edge is reached.
  for (std::optional<std::size_t> at = end; at;) {
    g.nodes[*at].costliest = true;
    if (!via[*at]) break;
    g.edges[*via[*at]].costliest = true;
    at = g.edges[*via[*at]].from;
  }
}

namespace {

std::string utf8(const std::u16string& s) { return base::toUtf8(s); }

// The prefix keeps nodes of different kinds apart when they share a name: a derive `total` and its
// output become `d_total` and `out_total`.
std::string id(const Graph& g, std::size_t i) {
  const Node& n = g.nodes[i];
  const char* prefix = n.kind == Node::Kind::Input    ? "in_"
                       : n.kind == Node::Kind::Output ? "out_"
                                                      : "d_";
  return prefix + utf8(n.name);
}

std::string grouped(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: in 1234567 that is at i = 1
    // and i = 4, giving 1,234,567. Testing `i` first prevents a leading comma for lengths such as
    // 6.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return (n < 0 ? "-" : "") + out;
}

}  // namespace

// The lines of a node's label, shared by every form.
std::vector<std::string> labelLines(const Node& n) {
  std::vector<std::string> lines;
  // The name comes first in each case, and toSvg relies on that to set the first line in bold.
  switch (n.kind) {
    case Node::Kind::Input:
      lines = {"input " + utf8(n.name), utf8(n.type)};
      break;
    case Node::Kind::Output:
      lines = {"output " + utf8(n.name)};
      break;
    case Node::Kind::Derive:
      lines = {utf8(n.name), utf8(n.type)};
      if (n.figures)
        lines.push_back(std::string(n.figures->exact ? "" : "at most ") +
                        grouped(n.figures->steps) + " steps, " + grouped(n.figures->bytes) + " B");
      if (n.toolCall) lines.push_back("the tool call");
      break;
  }
  return lines;
}

std::string toDot(const Graph& g) {
  auto escape = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  auto quoted = [&](const std::string& s) { return "\"" + escape(s) + "\""; };
  std::string out = "digraph " + quoted(utf8(g.program)) +
                    " {\n  rankdir=LR;\n"
                    "  node [shape=box, style=\"rounded,filled\", fillcolor=white, "
                    "fontname=\"monospace\"];\n";
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    const Node& n = g.nodes[i];
    // Each line is escaped before joining, because the `\n` between lines is DOT's own line break
    // and escaping it would double its backslash. For the same reason the finished label does not
    // go through `quoted`.
    std::string label;
    for (const std::string& line : labelLines(n))
      label += (label.empty() ? "" : "\\n") + escape(line);
    std::string attrs = "label=\"" + label + "\"";
    if (n.kind != Node::Kind::Derive) attrs += ", shape=ellipse";
    // A derive can both make the call and depend on a reply; the call's colour wins, as in the
    // other forms.
    if (n.toolCall)
      attrs += ", fillcolor=\"#fbd38d\"";
    else if (n.dependsOnReply)
      attrs += ", fillcolor=\"#fde8cf\"";
    if (n.costliest) attrs += ", color=\"#c53030\"";
    if (n.costliest || n.toolCall) attrs += ", penwidth=2";
    out += "  " + quoted(id(g, i)) + " [" + attrs + "];\n";
  }
  for (const Edge& e : g.edges)
    out += "  " + quoted(id(g, e.from)) + " -> " + quoted(id(g, e.to)) +
           (e.costliest ? " [color=\"#c53030\", penwidth=2]" : "") + ";\n";
  return out + "}\n";
}

std::string toMermaid(const Graph& g) {
  std::string out = "flowchart LR\n";
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    const Node& n = g.nodes[i];
    std::string label;
    for (const std::string& line : labelLines(n)) label += (label.empty() ? "" : "<br/>") + line;
    // The label stands between double quotes in the output, so a double quote inside it would end
    // it early.
    for (char& c : label)
      if (c == '"') c = '\'';
    const bool round = n.kind != Node::Kind::Derive;
    out += "  " + id(g, i) + (round ? "([\"" : "[\"") + label + (round ? "\"])" : "\"]") + "\n";
  }
  for (std::size_t e = 0; e < g.edges.size(); ++e)
    out += "  " + id(g, g.edges[e].from) + (g.edges[e].costliest ? " ==> " : " --> ") +
           id(g, g.edges[e].to) + "\n";
  out +=
      "  classDef reply fill:#fde8cf\n  classDef call fill:#fbd38d,stroke-width:2px\n"
      "  classDef costliest stroke:#c53030,stroke-width:2px\n";
  // The costliest class is given separately and sets only the stroke, so a node keeps the fill of
  // its call or reply class.
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    const Node& n = g.nodes[i];
    if (n.toolCall)
      out += "  class " + id(g, i) + " call\n";
    else if (n.dependsOnReply)
      out += "  class " + id(g, i) + " reply\n";
    if (n.costliest) out += "  class " + id(g, i) + " costliest\n";
  }
  return out;
}

}  // namespace kestu::tools::graph
