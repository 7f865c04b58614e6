// The dataflow graph of small programs: nodes, edges, the tool call, what
// depends on its reply and the costliest path; and the three forms.
#include "graph/graph.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "diagnostics/diagnostics.h"

namespace kestu::tools::graph {
namespace {

// Returns a null program when the source does not compile, after recording the diagnostic's
// message. EXPECT is used because ASSERT cannot leave a function that returns a value, so each
// caller must assert on the result before dereferencing it.
compiler::ProgramPtr compiled(const std::string& source) {
  CheckResult r = checkProject({{"main.kestu", source}}, "main.kestu");
  EXPECT_TRUE(r.program) << (r.diagnostic ? r.diagnostic->message : "");
  return r.program;
}

// Two chains compete in this program: topic, reply, hits, titles on one side and n, twice, label
// on the other, with topic also feeding label. The tool call sits inside ask, so reply reaches it
// only through a function.
const std::string PROGRAM = R"(
schema Hit { title: Text }
fn titleOf(h: Record) -> Text {
  return h |> asSchema(Hit) |> field("title")
}
effect fn ask(q: Record) -> Record {
  return tools.call(q)
}
kestusky g {
  use tools
  input topic: Text = "x"
  input n: Int = 2
  derive twice: Int = n * 2
  derive reply: Record = ask({q: topic})
  derive hits: Record[] = readRecords(reply, "hits")
  derive titles: Text[] = hits |> each(titleOf)
  derive label: Text = topic + (twice |> toText())
  output titles
  output label
}
)";

// The kind is needed as well as the name, because titles and label each exist both as a derive and
// as an output. A miss records a failure and yields index 0, so later failures in the same test
// may only follow from it.
std::size_t at(const Graph& g, Node::Kind kind, const std::u16string& name) {
  for (std::size_t i = 0; i < g.nodes.size(); ++i)
    if (g.nodes[i].kind == kind && g.nodes[i].name == name) return i;
  ADD_FAILURE() << base::toUtf8(name);
  return 0;
}

// Matches one direct edge in the given direction; a longer path between the two nodes does not
// count.
bool edge(const Graph& g, std::size_t from, std::size_t to) {
  for (const Edge& e : g.edges)
    if (e.from == from && e.to == to) return true;
  return false;
}

TEST(Graph, NodesEdgesTheToolCallAndWhatDependsOnItsReply) {
  auto program = compiled(PROGRAM);
  ASSERT_TRUE(program);
  Graph g = dataflowGraph(*program);
  using K = Node::Kind;
  // Two inputs, five derives and two outputs make nine nodes; the schema and the functions get
  // none.
  EXPECT_EQ(g.nodes.size(), 2u + 5u + 2u);
  const std::size_t topic = at(g, K::Input, u"topic"), n = at(g, K::Input, u"n");
  const std::size_t twice = at(g, K::Derive, u"twice"), reply = at(g, K::Derive, u"reply");
  const std::size_t hits = at(g, K::Derive, u"hits"), titles = at(g, K::Derive, u"titles");
  const std::size_t label = at(g, K::Derive, u"label");
  EXPECT_TRUE(edge(g, n, twice));
  EXPECT_TRUE(edge(g, topic, reply));
  EXPECT_TRUE(edge(g, reply, hits));
  EXPECT_TRUE(edge(g, hits, titles));
  EXPECT_TRUE(edge(g, topic, label) && edge(g, twice, label));
  EXPECT_TRUE(edge(g, titles, at(g, K::Output, u"titles")));
  EXPECT_TRUE(edge(g, label, at(g, K::Output, u"label")));
  // The checks above name eight distinct edges, so this count rules out both extra and duplicate
  // ones.
  EXPECT_EQ(g.edges.size(), 8u);
  // Reading a reply does not make a node a tool call: hits and titles use its data, yet only reply
  // carries the mark.
  for (std::size_t i : {twice, hits, titles, label}) EXPECT_FALSE(g.nodes[i].toolCall) << i;
  EXPECT_TRUE(g.nodes[reply].toolCall);
  EXPECT_TRUE(g.nodes[hits].dependsOnReply && g.nodes[titles].dependsOnReply);
  // Sharing an input with reply is not dependence on it: label uses topic, but nothing upstream of
  // label calls a tool.
  EXPECT_FALSE(g.nodes[twice].dependsOnReply || g.nodes[label].dependsOnReply);
}

TEST(Graph, TheCostliestPathIsTheHeaviestChainIntoAnOutput) {
  auto program = compiled(PROGRAM);
  ASSERT_TRUE(program);
  struct Row {
    std::int64_t reply, titles, twice, label;
    bool throughTitles;
  };
  // With hits fixed at 1, the chains cost 5+1+100=106 against 1+1=2, then 5+1+1=7 against
  // 90+30=120, then 50+1+60=111 against 90+1=91. In the last row twice is the heaviest single node
  // yet loses, so picking the largest node would fail.
  for (const Row& row :
       {Row{5, 100, 1, 1, true}, Row{5, 1, 90, 30, false}, Row{50, 60, 90, 1, true}}) {
    // A fresh graph for each row keeps the figures and marks of one row out of the next.
    Graph g = dataflowGraph(*program);
    addFigures(g,
               {{u"reply", {row.reply, 10, false}},
                {u"hits", {1, 10, false}},
                {u"titles", {row.titles, 10, false}},
                {u"twice", {row.twice, 10, true}},
                {u"label", {row.label, 10, true}}},
               "figures");
    auto on = [&](const std::u16string& name) {
      return g.nodes[at(g, Node::Kind::Derive, name)].costliest;
    };
    EXPECT_EQ(on(u"titles"), row.throughTitles);
    EXPECT_EQ(on(u"reply"), row.throughTitles);
    EXPECT_EQ(on(u"twice"), !row.throughTitles);
    EXPECT_EQ(on(u"label"), !row.throughTitles);
    std::size_t hot = 0;
    for (const Edge& e : g.edges) hot += e.costliest;
    // Through titles the path is topic, reply, hits, titles, output: four edges. Through label it
    // is n, twice, label, output: three.
    EXPECT_EQ(hot, row.throughTitles ? 4u : 3u);  // input to output, one edge a step
  }
}

TEST(Graph, EveryFormNamesEveryNodeAndEdge) {
  auto program = compiled(PROGRAM);
  ASSERT_TRUE(program);
  Graph g = dataflowGraph(*program);
  const std::string dot = toDot(g), mermaid = toMermaid(g), svg = toSvg(g);
  EXPECT_NE(dot.find("\"d_reply\" -> \"d_hits\";"), std::string::npos) << dot;
  EXPECT_NE(mermaid.find("  d_reply --> d_hits\n"), std::string::npos) << mermaid;
  // The Mermaid classes carry the node flags: call for the node that makes the tool call, reply
  // for one that depends on its result.
  EXPECT_NE(mermaid.find("class d_reply call"), std::string::npos);
  EXPECT_NE(mermaid.find("class d_hits reply"), std::string::npos);
  for (const char* name : {"twice", "reply", "hits", "titles", "label"}) {
    EXPECT_NE(svg.find(std::string("data-name=\"") + name + "\""), std::string::npos) << name;
    EXPECT_NE(dot.find(std::string("\"d_") + name + "\""), std::string::npos) << name;
  }
  // One path per edge, and nothing the SVG would fetch or run.
  std::size_t paths = 0;
  // The search text leaves out the closing quote, so an edge with further classes is counted too.
  // Restarting at p + 1 keeps the same match from being found again.
  for (std::size_t p = svg.find("class=\"edge"); p != std::string::npos;
       p = svg.find("class=\"edge", p + 1))
    ++paths;
  EXPECT_EQ(paths, g.edges.size());
  EXPECT_EQ(svg.find("<script"), std::string::npos);
  EXPECT_EQ(svg.find("href"), std::string::npos);
}

TEST(Graph, LabelsAreEscapedInEveryForm) {
  // A Text schema key cannot reach a label, but a program name, types and
  // figures can; the escaping still holds for what the forms quote.
  Graph g;
  g.program = u"a<b>&\"c\"";
  // The node has no figures and the graph no edges, so the forms must also cope with those being
  // absent.
  g.nodes.push_back({Node::Kind::Derive, u"x", u"Text", false, false, false, std::nullopt});
  const std::string svg = toSvg(g);
  EXPECT_NE(svg.find("dataflow of a&lt;b&gt;&amp;&quot;c&quot;"), std::string::npos);
  // In DOT only the quotes need a backslash here; the angle brackets and the ampersand stay as
  // they are, unlike in the SVG.
  EXPECT_NE(toDot(g).find("digraph \"a<b>&\\\"c\\\"\""), std::string::npos);
}

}  // namespace
}  // namespace kestu::tools::graph
