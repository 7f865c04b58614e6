// compileModule end to end: the exact program form of whole modules, the
// module-level refusals in their order, the feature level, derive order and
// dependencies, input defaults and the registered facts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "checks_fixture.h"

namespace kestu::compiler {
namespace {

using testing::compileAgent;
using testing::expectDiagnostic;

// The agent interface table as the program holds it: names ascending.
constexpr const char* AGENT_INTERFACES_SORTED =
    R"({"agents.ask":{"params":["Record"],"result":"Record","effects":["agent.call"]},)"
    R"("agents.list":{"params":[],"result":"Record[]","effects":[]},)"
    R"("context.apply":{"params":["Record","Record"],"result":"Record","effects":[]},)"
    R"("context.delta":{"params":["Record","Record"],"result":"Record","effects":[]},)"
    R"("context.pack":{"params":["Record"],"result":"Record","effects":[]},)"
    R"("context.select":{"params":["Record","Text[]"],"result":"Record","effects":[]},)"
    R"("context.summary":{"params":["Record","Text"],"result":"Record","effects":[]},)"
    R"("context.text":{"params":["Record"],"result":"Text","effects":[]},)"
    R"("context.unpack":{"params":["Record"],"result":"Record","effects":[]},)"
    R"("llm.complete":{"params":["Record"],"result":"Record","effects":["model.call"]},)"
    R"("memory.append":{"params":["Record"],"result":"Record","effects":["memory.write"]},)"
    R"("memory.get":{"params":["Text"],"result":"Record","effects":["memory.read"]},)"
    R"("memory.inspect":{"params":[],"result":"Record","effects":["memory.read"]},)"
    R"("memory.select":{"params":["Record"],"result":"Record","effects":["memory.read"]},)"
    R"("models.list":{"params":[],"result":"Record[]","effects":[]},)"
    R"("skills.get":{"params":["Text"],"result":"Record","effects":[]},)"
    R"("skills.list":{"params":[],"result":"Record[]","effects":[]},)"
    R"("tools.call":{"params":["Record"],"result":"Record","effects":["tool.call"]},)"
    R"("tools.list":{"params":[],"result":"Record[]","effects":[]}})";

// No options are passed, so `interfaces` renders as an empty object, and the version is 1 because
// the source uses no feature above the base level. The comparison is on the exact string, which
// makes key order and the verbatim copy of the source part of the expectation. `schemas` and
// `results` are absent from the form when nothing of that kind is declared.
TEST(ProgramForm, ContractModule) {
  const ProgramPtr p =
      compileModule(u"kestusky __project_contract { input value: Int = 0 output value }");
  EXPECT_EQ(
      renderProgram(*p),
      R"({"kind":"kestu-program","version":1,"name":"__project_contract",)"
      R"("source":"kestusky __project_contract { input value: Int = 0 output value }",)"
      R"("inputs":[{"name":"value","type":"Int","defaultValue":0}],"derives":[],"outputs":["value"],)"
      R"("functions":[],"interfaces":{}})");
  // A pointer that came from compileModule is recognised as a program; the Registry tests check
  // the opposite answer for null.
  EXPECT_TRUE(isCompiledProgram(p));
}

// One source combines a Result, a schema, plain and effect functions, a local, defaults and pipes,
// so a change in how these render shows up here. In a pipe the left side becomes the first
// argument of the stage: `[1, 2, 3] |> each(double) |> sum()` renders as a `sum` call whose one
// argument is an `each` node over the array. `asSchema` and `each` have node kinds of their own,
// while `sum` is an ordinary call.
TEST(ProgramForm, DeclarationExampleModule) {
  const char* source =
      "result Lookup: Record;\n"
      "schema Person { name: Text, \"last name\": Text, age: Int }\n"
      "fn double(x: Int) -> Int { return x * 2 }\n"
      "fn isBig(x: Int) -> Truth { let limit: Int = 10; return x > limit; }\n"
      "effect fn ask(request: Record) -> Record { return tools.call(request) }\n"
      "kestusky demo {\n"
      "use tools\n"
      "input count: Int = 3\n"
      "input names: Text[] = [\"a\", \"b\"]\n"
      "derive person: Person = {name: \"x\", \"last name\": \"y\", age: count} |> "
      "asSchema(Person)\n"
      "derive total: Int = [1, 2, 3] |> each(double) |> sum()\n"
      "derive answer: Record = ask({tool: \"search\", query: \"x\"})\n"
      "output total\n"
      "output answer\n"
      "}";
  // The effect function calls `tools.call`, an entry of the interface table that compileAgent
  // supplies. That table is unsorted in the fixture, so the sorted constant used below also checks
  // that the program reorders it by name.
  const ProgramPtr p = compileAgent(source);
  // In these raw strings a backslash is an ordinary character, so `\n` and `\"` stand exactly as
  // JSON escapes them in the rendered source. Optional keys follow the declaration: `isBig` has
  // `locals` and `ask` has `effect`, while `double` has neither. The version is 26 because of the
  // one effect function, which outranks `each` (3) and a schema with a Result (23). `total` and
  // `answer` have empty dependencies although they use `double` and `ask`, since functions are not
  // listed there.
  const std::string expected =
      R"({"kind":"kestu-program","version":26,"name":"demo",)"
      R"("source":"result Lookup: Record;\nschema Person { name: Text, \"last name\": Text, age: Int }\n)"
      R"(fn double(x: Int) -> Int { return x * 2 }\n)"
      R"(fn isBig(x: Int) -> Truth { let limit: Int = 10; return x > limit; }\n)"
      R"(effect fn ask(request: Record) -> Record { return tools.call(request) }\n)"
      R"(kestusky demo {\nuse tools\ninput count: Int = 3\ninput names: Text[] = [\"a\", \"b\"]\n)"
      R"(derive person: Person = {name: \"x\", \"last name\": \"y\", age: count} |> asSchema(Person)\n)"
      R"(derive total: Int = [1, 2, 3] |> each(double) |> sum()\n)"
      R"(derive answer: Record = ask({tool: \"search\", query: \"x\"})\noutput total\noutput answer\n}",)"
      R"("inputs":[{"name":"count","type":"Int","defaultValue":3},)"
      R"({"name":"names","type":"Text[]","defaultValue":["a","b"]}],)"
      R"("derives":[{"name":"person","type":"Person","expression":{"kind":"asSchema","record":)"
      R"({"kind":"record","fields":[{"key":"name","expression":{"kind":"literal","value":"x","type":"Text"}},)"
      R"({"key":"last name","expression":{"kind":"literal","value":"y","type":"Text"}},)"
      R"({"key":"age","expression":{"kind":"ref","name":"count"}}]},"schema":"Person"},)"
      R"("dependencies":["count"]},)"
      R"({"name":"total","type":"Int","expression":{"kind":"call","name":"sum","args":[{"kind":"each",)"
      R"("array":{"kind":"array","items":[{"kind":"literal","value":1,"type":"Int"},)"
      R"({"kind":"literal","value":2,"type":"Int"},{"kind":"literal","value":3,"type":"Int"}]},)"
      R"("name":"double"}]},"dependencies":[]},)"
      R"({"name":"answer","type":"Record","expression":{"kind":"call","name":"ask","args":[{"kind":"record",)"
      R"("fields":[{"key":"tool","expression":{"kind":"literal","value":"search","type":"Text"}},)"
      R"({"key":"query","expression":{"kind":"literal","value":"x","type":"Text"}}]}]},"dependencies":[]}],)"
      R"("outputs":["total","answer"],)"
      R"("functions":[{"name":"double","params":[{"name":"x","type":"Int"}],"returnType":"Int",)"
      R"("expression":{"kind":"binary","operator":"*","left":{"kind":"ref","name":"x"},)"
      R"("right":{"kind":"literal","value":2,"type":"Int"}}},)"
      R"({"name":"isBig","params":[{"name":"x","type":"Int"}],"returnType":"Truth",)"
      R"("locals":[{"name":"limit","type":"Int","expression":{"kind":"literal","value":10,"type":"Int"}}],)"
      R"("expression":{"kind":"binary","operator":">","left":{"kind":"ref","name":"x"},)"
      R"("right":{"kind":"ref","name":"limit"}}},)"
      R"({"name":"ask","params":[{"name":"request","type":"Record"}],"returnType":"Record",)"
      R"("expression":{"kind":"call","name":"tools.call","args":[{"kind":"ref","name":"request"}]},)"
      R"("effect":{"adapter":"tools.call"}}],)"
      R"("interfaces":)" +
      std::string(AGENT_INTERFACES_SORTED) +
      R"(,"schemas":[{"name":"Person","fields":[{"key":"name","type":"Text"},{"key":"last name","type":"Text"},)"
      R"({"key":"age","type":"Int"}]}],"results":[{"name":"Lookup","successType":"Record"}]})";
  EXPECT_EQ(renderProgram(*p), expected);

  // The registered facts beside the program.
  const Derive* total = p->findDerive(u"total");
  // Types are looked up by program and node. The outermost node of this derive is the `sum` call,
  // which yields a single Int.
  EXPECT_EQ(getExpressionType(p.get(), total->expression), u"Int");
  // `items` holds the arguments of a call, so this is the `each` node that feeds `sum`. `double`
  // returns Int for an Int, hence Int[].
  EXPECT_EQ(getExpressionType(p.get(), total->expression->items[0]), u"Int[]");
  const SourceRange range = getDeriveSourceRange(p.get(), u"total");
  // Ranges count UTF-16 code units, so the source is converted before it is sliced. The range is
  // half open and covers the expression alone, without `derive total: Int =` before it or the line
  // break after it.
  const std::u16string text = base::fromUtf8(source);
  EXPECT_EQ(text.substr(range.start, range.end - range.start),
            u"[1, 2, 3] |> each(double) |> sum()");
}

// The comparison in `keep(> 3)` is folded into the name of the call, `keepGt`, and the bound 3
// becomes its second argument after the piped `xs`. The stage written first ends up innermost, so
// rendering starts with `sum`.
TEST(ProgramForm, KeepAndSumBecomeBuiltinCalls) {
  const ProgramPtr p = compileAgent(
      "kestusky m { input xs: Int[] derive s: Int = xs |> keep(> 3) |> sum() output s }");
  EXPECT_EQ(
      renderNode(*p->findDerive(u"s")->expression),
      R"({"kind":"call","name":"sum","args":[{"kind":"call","name":"keepGt","args":[{"kind":"ref","name":"xs"},)"
      R"({"kind":"literal","value":3,"type":"Int"}]}]})");
}

// ---- module-level refusals ----

struct ModuleCase {
  // Becomes the name of the test instance through the lambda at the end of the table, so it must
  // be unique there and consist of letters, digits and underscores, as gtest requires.
  const char* label;
  const char* source;
  const char* code;
  const char* message;
  // A marker for markedOffset, long enough to occur once in the source. In `schemaOutput` a plain
  // `s` would match in many places, so the marker is `output ^s`: `output s` starts at offset 80,
  // the caret adds 7, and the expected position is offset 87, column 88.
  const char* at;
};

// Carries nothing but the parameter, so the cases are independent of each other and need no
// set-up.
class ModuleDiagnosticTest : public ::testing::TestWithParam<ModuleCase> {};

// Code, full message and offset are checked together, and a source that compiles counts as a
// failure. An exception of another type is not caught by expectDiagnostic and fails the test too.
TEST_P(ModuleDiagnosticTest, RefusesWithTheText) {
  const ModuleCase& c = GetParam();
  expectDiagnostic(c.source, c.code, c.message, c.at);
}

// The markers also fix which place is blamed. A type error points at the node with the wrong type,
// and for a binary expression that is its operator, as in `x + 1.5`. Effect and cycle errors point
// at the declared name instead; in a cycle it is the member declared first, so `g` is named when
// `g` and `f` call each other. The adapter call limit counts calls in the text, not calls made:
// both branches of one `choose` add up to two, and so do a local and the return expression.
INSTANTIATE_TEST_SUITE_P(
    Modules, ModuleDiagnosticTest,
    ::testing::Values(
        ModuleCase{
            "resultWithSuffix",
            "result R: Int; fn f(x: R?) -> Int { return 1 } kestusky m { input v: Int output v }",
            "RESULT_TYPE", "Named Results require a nonoptional scalar type", "R?"},
        ModuleCase{"unknownAnnotation",
                   "schema S { a: Int } fn f(x: Q[]?) -> Int { return 1 } kestusky m { input v: "
                   "Int output v }",
                   "TYPE", "Unknown annotation type Q[]?", "Q[]?"},
        ModuleCase{"schemaWithSuffix",
                   "schema S { a: Int } kestusky m { input v: Int derive d: S[] = [] output v }",
                   "SCHEMA_TYPE", "Named schemas require a nonoptional scalar type", "S[]"},
        // With a schema declared, outputs are resolved before any typing.
        ModuleCase{"earlyUnknownOutput",
                   "schema S { a: Int } kestusky m { derive d: Int = 1 / 2 output zz }",
                   "UNKNOWN_OUTPUT", "Unknown output zz", "zz"},
        // Without one, a type error in a derive wins.
        ModuleCase{"lateUnknownOutput", "kestusky m { derive d: Float = 1 / 2 output zz }",
                   "TYPE_MISMATCH", "/ requires at least one Float operand", "/"},
        ModuleCase{"unknownOutput", "kestusky m { input v: Int output v output zz }",
                   "UNKNOWN_OUTPUT", "Unknown output zz", "zz"},
        ModuleCase{"schemaInput",
                   "schema S { a: Int } kestusky m { input p: S input v: Int output v }",
                   "SCHEMA_BOUNDARY", "Named schemas cannot be root inputs", "p:"},
        ModuleCase{"schemaOutput",
                   "schema S { a: Int } kestusky m { input r: Record derive s: S = r |> "
                   "asSchema(S) output s }",
                   "SCHEMA_BOUNDARY", "Named schemas cannot be root outputs", "output ^s"},
        ModuleCase{"resultInput", "result R: Int; kestusky m { input p: R input v: Int output v }",
                   "RESULT_BOUNDARY", "Named Results cannot be root inputs", "p:"},
        ModuleCase{"resultOutput",
                   "result R: Int; kestusky m { derive q: R = 1 |> ok(R) output q }",
                   "RESULT_BOUNDARY", "Named Results cannot be root outputs", "output ^q"},
        ModuleCase{"twoAdapterCalls",
                   "effect fn ask(q: Record) -> Record { return choose(yes, tools.call(q), "
                   "tools.call(q), q) } "
                   "kestusky m { use tools input v: Int output v }",
                   "FUNCTION_EFFECT_LIMIT", "Effect function external call limit is 1", "ask("},
        ModuleCase{"adapterCallsInLocals",
                   "effect fn ask(q: Record) -> Record { let a: Record = tools.call(q); return "
                   "tools.call(a) } "
                   "kestusky m { use tools input v: Int output v }",
                   "FUNCTION_EFFECT_LIMIT", "Effect function external call limit is 1", "ask("},
        ModuleCase{
            "noAdapterCall",
            "effect fn ask(q: Record) -> Record { return q } kestusky m { input v: Int output v }",
            "FUNCTION_EFFECT", "Effect function requires one external adapter call", "ask("},
        ModuleCase{"localMismatch",
                   "fn f(x: Int) -> Int { let y: Int = 1.5; return y } kestusky m { input v: Int "
                   "output v }",
                   "TYPE_MISMATCH", "Local y receives Float, declared Int", "1.5"},
        ModuleCase{"optionalLocalStaysOptional",
                   "fn g(x: Int) -> Int { let y: Int? = x; return y } kestusky m { input v: Int "
                   "output v }",
                   "TYPE_MISMATCH", "Function g returns Int?, declared Int", "y }"},
        // Unused, and still checked.
        ModuleCase{"returnMismatch",
                   "fn f(x: Int) -> Int { return x + 1.5 } kestusky m { input v: Int output v }",
                   "TYPE_MISMATCH", "Function f returns Float, declared Int", "+"},
        ModuleCase{"bodyCannotSeeInputs",
                   "fn f(x: Int) -> Int { return v } kestusky m { input v: Int output v }",
                   "UNKNOWN_REFERENCE", "Unknown reference v", "return ^v"},
        ModuleCase{"selfRecursion",
                   "fn f(x: Int) -> Int { return f(x) } kestusky m { input v: Int output v }",
                   "FUNCTION_CYCLE", "Recursive function cycle includes f", "f(x: Int)"},
        ModuleCase{"mutualRecursion",
                   "fn g(x: Int) -> Int { return f(x) } fn f(x: Int) -> Int { return g(x) } "
                   "kestusky m { input v: Int output v }",
                   "FUNCTION_CYCLE", "Recursive function cycle includes g", "g(x: Int)"},
        ModuleCase{"defaultExpression", "kestusky m { input x: Int = 1 + 2 output x }",
                   "DEFAULT_LITERAL",
                   "Input default must contain only literals, arrays or Records of literals", "+"},
        ModuleCase{
            "defaultDoubleMinus", "kestusky m { input x: Int = - -5 output x }", "DEFAULT_LITERAL",
            "Input default must contain only literals, arrays or Records of literals", "- -"},
        ModuleCase{"defaultReference",
                   "kestusky m { input y: Int input x: Int[] = [1, y] output x }",
                   "DEFAULT_LITERAL",
                   "Input default must contain only literals, arrays or Records of literals", "y]"},
        ModuleCase{"defaultNestedCall",
                   "kestusky m { input x: Record = {a: [len(\"x\")]} output x }", "DEFAULT_LITERAL",
                   "Input default must contain only literals, arrays or Records of literals",
                   "len"},
        ModuleCase{"defaultUnknownForInt", "kestusky m { input x: Int = unknown output x }",
                   "TYPE_MISMATCH", "Default for x is Unknown, declared Int", "unknown"},
        ModuleCase{"defaultTypedAlone", "kestusky m { input x: Int[] = [1, \"a\"] output x }",
                   "TYPE_MISMATCH", "Array elements must have compatible types", "[1"},
        ModuleCase{"deriveMismatch", "kestusky m { input t: Text derive d: Int = t output d }",
                   "TYPE_MISMATCH", "Derive d is Text, declared Int", "= ^t"},
        ModuleCase{"deriveCycle", "kestusky m { derive a: Int = b derive b: Int = a output a }",
                   "DERIVE_CYCLE", "Derive dependency cycle includes a", "a: Int"},
        ModuleCase{"deriveSelfCycle", "kestusky m { derive a: Int = a + 1 output a }",
                   "DERIVE_CYCLE", "Derive dependency cycle includes a", "a: Int"},
        ModuleCase{"deriveCycleAfterOthers",
                   "kestusky m { derive z: Int = 1 derive c: Int = d derive d: Int = c output z }",
                   "DERIVE_CYCLE", "Derive dependency cycle includes c", "c: Int"}),
    [](const ::testing::TestParamInfo<ModuleCase>& info) { return std::string(info.param.label); });

TEST(ModuleChecks, ReportsLinesAndColumnsOfLaterLines) {
  try {
    compileModule(u"kestusky m {\n  input v: Int\n  derive d: Int = v + 1.5\n  output d\n}");
    FAIL() << "compiled";
  } catch (const CompileDiagnostic& d) {
    EXPECT_EQ(d.code(), "TYPE_MISMATCH");
    EXPECT_EQ(d.message(), "Derive d is Float, declared Int (line 3, column 21)");
    // The position is available as numbers too, both counted from 1, and has to agree with the
    // text of the message.
    EXPECT_EQ(d.line(), 3u);
    EXPECT_EQ(d.column(), 21u);
  }
}

// ---- feature level ----

struct VersionCase {
  // The level expected for the whole module, which is decided by the highest-ranking feature in it
  // and not by how many features it uses.
  int version;
  const char* source;
};

class VersionTest : public ::testing::TestWithParam<VersionCase> {};

// The source must pass every check first, since the level is read from a finished program. That is
// why the cases declare the functions and inputs they use, unlike the parser's own level table.
TEST_P(VersionTest, SetsTheFeatureLevel) {
  const VersionCase& c = GetParam();
  // Declared outside the try block because the version is compared after it.
  ProgramPtr p;
  try {
    p = compileAgent(c.source);
  } catch (const CompileDiagnostic& d) {
    // FAIL returns from the test, so `p` is not dereferenced below when compilation was refused.
    FAIL() << c.source << ": " << d.message();
  }
  EXPECT_EQ(p->version, c.version) << c.source;
}

// Joins adjacent string literals, so `body` must itself be a literal. The inputs `i`, `t`, `r` and
// `xs` give it one value each of Int, Text, Record and Int[]. Functions, schemas and Results go in
// front of the macro, because declarations precede the module block. The `use tools` and the
// unused inputs do not raise the level, as the second case, still at version 1, shows.
#define KESTU_M(body) \
  "kestusky m { use tools input i: Int input t: Text input r: Record input xs: Int[] " body " }"

// Where a case mixes features, the higher level has to win. Case 25 pipes a Text through
// parseFloat, toText (11), parseInt (19) and bitNot, then adds 0.5 to get the declared Float, and
// still reports 25. Declarations shift the result too: toJson alone is 21, with a schema 22, a
// schema beside a Result 23, and a Result with a bit operation 24. One effect function gives 26
// and two give 27; that last case writes out its own block because it also needs `use llm`.
INSTANTIATE_TEST_SUITE_P(
    Levels, VersionTest,
    ::testing::Values(
        VersionCase{1, "kestusky m { input v: Int = 0 output v }"},
        VersionCase{1, "fn f(x: Int) -> Int { return x } " KESTU_M(
                           "derive d: Int[] = xs |> keep(> 1) |> take(2) output d")},
        VersionCase{2, "fn f(x: Int) -> Int { let y: Int = x; return y } " KESTU_M("output i")},
        VersionCase{3, "fn f(x: Int) -> Int { return x } " KESTU_M(
                           "derive d: Int[] = xs |> each(f) output d")},
        VersionCase{4, "fn f(s: Int, x: Int) -> Int { return s } " KESTU_M(
                           "derive d: Int = xs |> fold(f, 0) output d")},
        VersionCase{5, "fn f(s: Int, k: Int) -> Int { return s } " KESTU_M(
                           "derive d: Int = 3 |> repeat(f, 0) output d")},
        VersionCase{6, KESTU_M("derive d: Text = t + \"!\" output d")},
        VersionCase{7, KESTU_M("derive d: Int = xs |> at(0) output d")},
        VersionCase{8, KESTU_M("derive d: Int[] = xs |> append(1) output d")},
        VersionCase{9, "fn f(x: Int?) -> Int { return x |> orElse(0) } " KESTU_M("output i")},
        VersionCase{10, KESTU_M("derive d: Int = i |> remainder(2) output d")},
        VersionCase{11, KESTU_M("derive d: Text = i |> toText() output d")},
        VersionCase{12, KESTU_M("derive d: Text = t |> slice(0, 1) output d")},
        VersionCase{13, KESTU_M("derive d: Text[] = r |> keys() output d")},
        VersionCase{14, KESTU_M("derive d: Truth = t |> startsWith(\"a\") output d")},
        VersionCase{15, KESTU_M("derive d: Record = r |> withoutField(\"a\") output d")},
        VersionCase{16, KESTU_M("derive d: Int[] = xs |> concat([1]) output d")},
        VersionCase{17, "fn p(x: Int) -> Truth { return x > 1 } " KESTU_M(
                            "derive d: Int[] = xs |> filter(p) output d")},
        VersionCase{18, "fn k(x: Int) -> Int { return x } " KESTU_M(
                            "derive d: Int[] = xs |> sortBy(k) output d")},
        VersionCase{19, KESTU_M("derive d: Int = t |> parseInt() output d")},
        VersionCase{20, KESTU_M("derive d: Record = r |> checkFields({a: \"Int\"}) output d")},
        VersionCase{21, KESTU_M("derive d: Text = r |> toJson() output d")},
        VersionCase{22, "schema S { a: Int } " KESTU_M("derive d: Text = r |> toJson() output d")},
        VersionCase{23, "result R: Int; schema S { a: Int } " KESTU_M("output i")},
        VersionCase{24, "result R: Int; " KESTU_M("derive d: Int = i |> bitXor(3) output d")},
        VersionCase{25, KESTU_M("derive d: Float = t |> parseFloat() |> toText() |> parseInt() |> "
                                "bitNot() + 0.5 output d")},
        VersionCase{26, "effect fn a(q: Record) -> Record { return tools.call(q) } " KESTU_M(
                            "derive d: Float = t |> parseFloat() output i")},
        VersionCase{27,
                    "effect fn a(q: Record) -> Record { return tools.call(q) } "
                    "effect fn b(q: Record) -> Record { return llm.complete(q) } "
                    "kestusky m { use tools use llm input v: Int output v }"}));

#undef KESTU_M

// ---- derives: dependencies and order ----

std::vector<std::string> names(const std::vector<std::u16string>& list) {
  // Converts to UTF-8 so that the lists can be compared with plain literals and are readable when
  // a test fails. The order is kept, since the callers check it.
  std::vector<std::string> out;
  for (const auto& n : list) out.push_back(base::toUtf8(n));
  return out;
}

// `c` mentions b, z, a, y and b again, and the result is y, a, b, z. Inputs and derives share one
// declaration order, the repeated `b` is listed once, and `z` may be used although its input is
// declared after `c`.
TEST(Derives, DependenciesFollowDeclarationOrderNotReferenceOrder) {
  const ProgramPtr p = compileModule(
      u"kestusky m { input y: Int derive a: Int = 1 derive b: Int = 2 "
      u"derive c: Int = b + z + a + y + b input z: Int output c }");
  EXPECT_EQ(names(p->findDerive(u"c")->dependencies),
            (std::vector<std::string>{"y", "a", "b", "z"}));
}

// Declared as c, a, e, b, the derives come out as a, b, c, e. `c` pulls its dependencies in just
// ahead of itself, and `e` keeps its place after `c`. Taking the first derive that is ready at
// each step would give a, e, b, c instead, so this test tells the two orders apart.
TEST(Derives, DependenciesComeFirstAndDeclarationOrderIsKeptOtherwise) {
  // The expression of `c` starts at offset 29: 13 characters for `kestusky m { `, 7 for `derive `
  // and 9 for `c: Int = `. The range check below relies on that number, so edits in front of it
  // must adjust it.
  const ProgramPtr p = compileModule(
      u"kestusky m { derive c: Int = b + a derive a: Int = 1 derive e: Int = 5 derive b: Int = a "
      u"output c output e }");
  std::vector<std::string> order;
  for (const Derive& d : p->derives) order.push_back(base::toUtf8(d.name));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "e"}));
  EXPECT_EQ(names(p->findDerive(u"c")->dependencies), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names(p->findDerive(u"b")->dependencies), (std::vector<std::string>{"a"}));
  // Ranges follow their derives into the new order.
  EXPECT_EQ(getDeriveSourceRange(p.get(), u"c").start, 29u);
  // An unknown name is refused with an exception and does not produce an empty range.
  EXPECT_THROW(getDeriveSourceRange(p.get(), u"zz"), std::invalid_argument);
}

// ---- input defaults ----

TEST(InputDefaults, StoreTheLiteralValues) {
  // The Record `r` is written in the order b, a, "7", t, but its JSON starts with "7": a key that
  // looks like an integer moves to the front and the others keep their order. Inside a Record,
  // unknown is rendered as an object with the kind `kestu-unknown`, and the Truth `yes` as the
  // text "yes".
  const ProgramPtr p = compileModule(
      u"kestusky m { input n: Int? = unknown input d: Int = - 5 input z: Float = -0 input e: Int[] "
      u"= [] "
      u"input r: Record = {b: unknown, a: [1.5, -2], \"7\": \"x\", t: yes} input w: Int output w "
      u"}");
  const Input* n = p->findInput(u"n");
  // A default of `unknown` is a present value that is null, which differs from having no default,
  // as `w` shows at the end. The presence check stops the test before the value is dereferenced.
  ASSERT_TRUE(n->defaultValue.has_value());
  EXPECT_TRUE(n->defaultValue->isNull());
  // One minus in front of a number counts as part of the literal, even with a space between them.
  // A second minus is refused, as the `defaultDoubleMinus` case shows.
  EXPECT_EQ(p->findInput(u"d")->defaultValue->asNumber(), -5);
  const base::Value& z = *p->findInput(u"z")->defaultValue;
  // Zero and negative zero compare equal, so this line alone would accept a lost sign; the signbit
  // check after it is what proves that `-0` was kept.
  EXPECT_EQ(z.asNumber(), 0);
  EXPECT_TRUE(std::signbit(z.asNumber()));
  EXPECT_TRUE(p->findInput(u"e")->defaultValue->asList().empty());
  EXPECT_EQ(base::toJson(*p->findInput(u"r")->defaultValue),
            R"({"7":"x","b":{"kind":"kestu-unknown"},"a":[1.5,-2],"t":"yes"})");
  // Without a default the optional stays empty, so an input that has none can be told from one
  // whose default is unknown.
  EXPECT_FALSE(p->findInput(u"w")->defaultValue.has_value());
}

// The input stores a value and not an expression, so the node has to be searched for among all
// nodes of the program. The source contains a single array literal, so a match can come from the
// default alone. Its type is EmptyArray, the type of `[]` by itself, and not the declared
// `Int[]?`.
TEST(InputDefaults, ExpressionsAreTypedAndRegisteredThoughNotKept) {
  const ProgramPtr p = compileModule(u"kestusky m { input e: Int[]? = [] output e }");
  // The default's node is typed even though only its value is kept.
  bool found = false;
  for (const auto& node : p->nodes) {
    if (node->kind == NodeKind::Array) {
      EXPECT_EQ(getExpressionType(p.get(), node.get()), u"EmptyArray");
      found = true;
    }
  }
  // Without this check the test would pass when the loop meets no array node at all.
  EXPECT_TRUE(found);
}

// ---- registry ----

TEST(Registry, TypesOfFunctionNodesAndRefusalOfForeignNodes) {
  // The local is declared `Int?` but initialised from an Int, so the two lookups below must give
  // different answers.
  const ProgramPtr p = compileModule(
      u"fn f(x: Int) -> Int? { let y: Int? = x; return y } kestusky m { input v: Int output v }");
  const Function* f = p->findFunction(u"f");
  // The returned `y` takes the declared type of the local, not the type of the value assigned to
  // it.
  EXPECT_EQ(getExpressionType(p.get(), f->expression), u"Int?");
  // The initialiser is a reference to the parameter `x` and keeps its own type, Int.
  EXPECT_EQ(getExpressionType(p.get(), f->locals[0].expression), u"Int");
  // Compiled from the same text, so both programs have nodes of the same shape. The refusal below
  // therefore depends on which program owns the node and not on what the node looks like.
  const ProgramPtr other = compileModule(
      u"fn f(x: Int) -> Int? { let y: Int? = x; return y } kestusky m { input v: Int output v }");
  EXPECT_THROW(getExpressionType(other.get(), f->expression), std::invalid_argument);
  // Null is a permitted argument here and gives false.
  EXPECT_FALSE(isCompiledProgram(nullptr));
}

// The Record built in the local contains no call, so the function has exactly one adapter call and
// is accepted. The adapter is found in the return expression and recorded by its full dotted name.
TEST(Registry, EffectFunctionsRecordTheirAdapter) {
  const ProgramPtr p = compileAgent(
      "effect fn ask(q: Record) -> Record { let a: Record = {q: q}; return tools.call(a) } "
      "fn plain(x: Int) -> Int { return x } kestusky m { use tools input r: Record derive d: "
      "Record = ask(r) output d }");
  // Compared as an optional, so a missing adapter fails the comparison instead of dereferencing an
  // empty value.
  EXPECT_EQ(p->findFunction(u"ask")->effectAdapter, std::optional<std::u16string>(u"tools.call"));
  EXPECT_FALSE(p->findFunction(u"plain")->effectAdapter.has_value());
  EXPECT_EQ(p->version, 26);
}

}  // namespace
}  // namespace kestu::compiler
