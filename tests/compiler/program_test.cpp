/*
 * Checks the JSON form of a program and the registry that tells issued programs from others. Both
 * rest on sampleProgram, which builds a small program by hand, without the compiler. The rendering
 * tests compare its text exactly, including which optional fields are left out. The registry tests
 * pass it through internal::issueProgram and then ask for types and source ranges, which are
 * answered only for that very program and its own nodes.
 */
#include "compiler/program.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "base/value.h"
#include "compiler/parser.h"
#include "compiler/registry.h"

namespace kestu::compiler {
namespace {

// A program as the checker would hand it over: nodes typed, ranges set.
std::unique_ptr<Program> sampleProgram() {
  auto p = std::make_unique<Program>();
  p->version = 2;
  p->name = u"demo";
  p->source = u"src";
  ParsedExpression e = parseExpression(u"x + 1");
  // Taken before the nodes move into the program. Moving the owning pointers leaves the nodes
  // where they are, so root stays valid for as long as the program does.
  const Node* root = e.root;
  for (auto& n : e.nodes) {
    n->inferredType = u"Int";
    p->nodes.push_back(std::move(n));
  }
  // The three inputs cover a default of 3, a default that is null, and no default. Value() and
  // std::nullopt must stay distinct: the first renders as "defaultValue":null, the second omits
  // the field.
  p->inputs.push_back(Input{u"x", u"Int", Value(3.0)});
  p->inputs.push_back(Input{u"n", u"Int?", Value()});
  p->inputs.push_back(Input{u"m", u"Text", std::nullopt});
  // The derive, both functions and the local share one root. They only refer to it; p->nodes owns
  // it.
  p->derives.push_back(Derive{u"d", u"Int", root, {u"x"}});
  p->outputs = {u"d"};
  Function f;
  f.name = u"ask";
  f.params = {Param{u"r", u"Record"}};
  f.returnType = u"Record";
  f.expression = root;
  f.effectAdapter = u"tools.call";
  p->functions.push_back(f);
  Function g;
  g.name = u"g";
  g.returnType = u"Int";
  g.locals = {Local{u"l", u"Int", root}};
  g.expression = root;
  p->functions.push_back(g);
  p->interfaces.push_back({u"tools.call", Interface{{u"Record"}, u"Record", {u"tool.call"}}});
  // The registry test reads these bounds back as 4 and 9.
  p->deriveRanges.push_back({u"d", SourceRange{4, 9}});
  return p;
}

TEST(ProgramForm, RendersFieldsInOrder) {
  // Spliced in four times below, once for each place that refers to the shared root.
  const std::string root =
      R"({"kind":"binary","operator":"+","left":{"kind":"ref","name":"x"},"right":{"kind":"literal","value":1,"type":"Int"}})";
  auto p = sampleProgram();
  EXPECT_EQ(
      renderProgram(*p),
      R"({"kind":"kestu-program","version":2,"name":"demo","source":"src","inputs":[)"
      R"({"name":"x","type":"Int","defaultValue":3},{"name":"n","type":"Int?","defaultValue":null},)"
      R"({"name":"m","type":"Text"}],"derives":[{"name":"d","type":"Int","expression":)" +
          root +
          R"(,"dependencies":["x"]}],"outputs":["d"],"functions":[{"name":"ask","params":[{"name":"r","type":"Record"}],)"
          R"("returnType":"Record","expression":)" +
          root +
          R"(,"effect":{"adapter":"tools.call"}},{"name":"g","params":[],"returnType":"Int","locals":[{"name":"l","type":"Int","expression":)" +
          root + R"(}],"expression":)" + root +
          R"(}],"interfaces":{"tools.call":{"params":["Record"],"result":"Record","effects":["tool.call"]}}})");

  // Both lists were empty in the first rendering, which had neither key. Once filled, they follow
  // "interfaces"; the fragment searched for starts inside that field and runs to the closing
  // brace.
  p->schemas.push_back(Schema{u"S", {SchemaFieldDecl{u"a b", u"Int[]"}}});
  p->results.push_back(ResultDecl{u"R", u"Record"});
  const std::string text = renderProgram(*p);
  EXPECT_NE(
      text.find(
          R"(["tool.call"]}},"schemas":[{"name":"S","fields":[{"key":"a b","type":"Int[]"}]}],"results":[{"name":"R","successType":"Record"}]})"),
      std::string::npos);
}

TEST(ProgramForm, MarksTextConcatenationOnlyWhereSet) {
  ParsedExpression e = parseExpression(u"a + b");
  // Set by hand, as parsing alone does not type the operands. The "+" in the test above leaves it
  // unset and renders without the field.
  e.root->textConcat = true;
  EXPECT_EQ(
      renderNode(*e.root),
      R"({"kind":"binary","operator":"+","left":{"kind":"ref","name":"a"},"right":{"kind":"ref","name":"b"},"textConcat":true})");
}

TEST(Registry, OnlyIssuedProgramsAreCompiled) {
  ProgramPtr issued = internal::issueProgram(sampleProgram());
  EXPECT_TRUE(isCompiledProgram(issued));
  EXPECT_FALSE(isCompiledProgram(nullptr));
  // Equal in content to the issued program but never issued, so only identity can tell them apart.
  auto lookAlike = sampleProgram();
  EXPECT_FALSE(isCompiledProgram(lookAlike.get()));

  const Node* root = issued->derives[0].expression;
  EXPECT_EQ(getExpressionType(issued.get(), root), u"Int");
  EXPECT_EQ(getExpressionType(issued.get(), root->first), u"Int");
  const char* typeError =
      "Expression type requires an AST node belonging to the compiler-issued Program";
  const Node copy = *root;
  const Program* forged = lookAlike.get();
  using Query = std::pair<const Program*, const Node*>;
  // The pairs are an issued program with a copy of its node, an unissued program with its own
  // node, and an issued program with another program's node. Either half being wrong is enough for
  // refusal.
  for (auto [program, node] :
       {Query{issued.get(), &copy}, Query{forged, forged->derives[0].expression},
        Query{issued.get(), forged->derives[0].expression}}) {
    try {
      getExpressionType(program, node);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), typeError);
    }
  }

  EXPECT_EQ(getDeriveSourceRange(issued.get(), u"d").start, 4u);
  EXPECT_EQ(getDeriveSourceRange(issued.get(), u"d").end, 9u);
  using RangeQuery = std::pair<const Program*, std::u16string_view>;
  // "x" is an input and not a derive, while "d" is a derive of a program that was not issued.
  for (auto [program, name] : {RangeQuery{issued.get(), u"x"}, RangeQuery{forged, u"d"}}) {
    try {
      getDeriveSourceRange(program, name);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Source range requires a derive in the compiler-issued Program");
    }
  }
}

TEST(Registry, EntriesLiveExactlyAsLongAsTheirProgram) {
  ProgramPtr issued = internal::issueProgram(sampleProgram());
  const Program* raw = issued.get();
  // A weak pointer watches the program without keeping it alive. If the registry held a strong
  // reference, it would not expire after the reset.
  std::weak_ptr<const Program> watch = issued;
  issued.reset();
  EXPECT_TRUE(watch.expired());
  // The object is gone, so the answer can rest only on the address, whose entry must have been
  // removed with it.
  EXPECT_FALSE(isCompiledProgram(raw));
}

TEST(Registry, UntypedNodesHaveNoType) {
  auto p = sampleProgram();
  // Cleared before issuing. The node still belongs to the program, so the refusal comes from its
  // empty type alone.
  p->nodes.front()->inferredType.clear();
  const Node* untyped = p->nodes.front().get();
  ProgramPtr issued = internal::issueProgram(std::move(p));
  EXPECT_THROW(getExpressionType(issued.get(), untyped), std::invalid_argument);
}

}  // namespace
}  // namespace kestu::compiler
