/*
 * Feeds small module sources to the parser and checks either the ParsedModule that comes back or
 * the exact CompileDiagnostic thrown. Success tests compare names, types and offsets with
 * positions searched for in the same source text. Failure cases come from two parameter tables
 * sharing one test body, while the limit tests build long sources in loops and pass them to a
 * helper that makes the same check. The last test maps the features a parsed module uses to a
 * version number through featureLevel. Sources need only parse: many of them use names that are
 * declared nowhere.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "compiler/diagnostic.h"
#include "compiler/parser.h"

namespace kestu::compiler {
namespace {

// Gives the tokenizer and the parser the same text, so the offsets in the result are UTF-16
// positions in `source` and can be compared with source.find().
ParsedModule parse(std::u16string_view source) { return parseModule(source, tokenize(source)); }

// Appends `i` in decimal, so u"R" and 12 make u"R12". The limit tests need distinct names, because
// a repeated name would end the parse with DUPLICATE before the limit is reached.
std::u16string numbered(std::u16string_view prefix, int i) {
  return std::u16string(prefix) + base::fromUtf8(std::to_string(i));
}

// One module with each kind of declaration and block item. The test below finds its expected
// offsets by searching for the first occurrence of a piece of text, so an edit must not put words
// such as "double", "demo" or "total" earlier than the place they are meant to mark.
constexpr std::u16string_view EXAMPLE =
    u"result Lookup: Record;\n"
    u"schema Person { name: Text, \"last name\": Text, age: Int }\n"
    u"fn double(x: Int) -> Int { return x * 2 }\n"
    u"fn isBig(x: Int) -> Truth { let limit: Int = 10; return x > limit; }\n"
    u"effect fn ask(request: Record) -> Record { return tools.call(request) }\n"
    u"kestusky demo {\n"
    u"use tools\n"
    u"input count: Int = 3\n"
    u"input names: Text[] = [\"a\", \"b\"]\n"
    u"derive person: Person = {name: \"x\", \"last name\": \"y\", age: count} |> asSchema(Person)\n"
    u"derive total: Int = [1, 2, 3] |> each(double) |> sum()\n"
    u"derive answer: Record = ask({tool: \"search\", query: \"x\"})\n"
    u"output total\n"
    u"output answer\n"
    u"}\n";

// Goes through the declarations in source order, then the block, then what the parser gathers
// across the module. The ASSERT on each size comes before the indexing, so a short list stops the
// test instead of being read past its end.
TEST(DeclarationParser, ReadsTheWholeModule) {
  const std::u16string source(EXAMPLE);
  const ParsedModule m = parse(source);
  EXPECT_TRUE(m.schemaDeclarations);
  ASSERT_EQ(m.results.size(), 1u);
  EXPECT_EQ(m.results[0].name, u"Lookup");
  EXPECT_EQ(m.results[0].successType, u"Record");
  ASSERT_EQ(m.schemas.size(), 1u);
  ASSERT_EQ(m.schemas[0].fields.size(), 3u);
  EXPECT_EQ(m.schemas[0].fields[1].key, u"last name");
  EXPECT_EQ(m.schemas[0].fields[2].type, u"Int");

  ASSERT_EQ(m.functions.size(), 3u);
  EXPECT_EQ(m.functions[0].function.name, u"double");
  EXPECT_EQ(m.functions[0].nameOffset, source.find(u"double"));
  EXPECT_FALSE(m.functions[0].effect);
  EXPECT_EQ(m.functions[1].function.locals.size(), 1u);
  EXPECT_EQ(m.functions[1].function.locals[0].type, u"Int");
  EXPECT_TRUE(m.functions[2].effect);
  EXPECT_EQ(m.functions[2].function.params[0].type, u"Record");
  // The dotted name is a single call name in the tree, not a member access on `tools`.
  EXPECT_EQ(renderNode(*m.functions[2].function.expression),
            R"({"kind":"call","name":"tools.call","args":[{"kind":"ref","name":"request"}]})");
  // Compares addresses: the lookup has to return the element stored in m.functions, not a copy of
  // it.
  EXPECT_EQ(m.findFunction(u"ask"), &m.functions[2]);

  EXPECT_EQ(m.name, u"demo");
  EXPECT_EQ(m.nameOffset, source.find(u"demo"));
  ASSERT_EQ(m.uses.size(), 1u);
  EXPECT_TRUE(m.hasUse(u"tools"));
  ASSERT_EQ(m.inputs.size(), 2u);
  EXPECT_EQ(m.inputs[1].type, u"Text[]");
  EXPECT_EQ(renderNode(*m.inputs[0].defaultExpression),
            R"({"kind":"literal","value":3,"type":"Int"})");
  ASSERT_EQ(m.derives.size(), 3u);
  EXPECT_EQ(m.derives[0].type, u"Person");
  // findSymbol gives a pointer to the declared type, and one lookup covers both derives (`total`)
  // and inputs (`names`).
  EXPECT_EQ(*m.findSymbol(u"total"), u"Int");
  EXPECT_EQ(*m.findSymbol(u"names"), u"Text[]");
  // A `use` name is kept apart from the value symbols, so the lookup yields null even though
  // `tools` appears in the block.
  EXPECT_EQ(m.findSymbol(u"tools"), nullptr);
  const std::size_t totalStart = source.find(u"[1, 2, 3]");
  EXPECT_EQ(m.derives[1].range.start, totalStart);
  // The end is exclusive and takes in the whole pipeline: the range runs from `[1, 2, 3]` through
  // `sum()` and stops at the newline before the next derive.
  EXPECT_EQ(m.derives[1].range.end, source.find(u"\nderive answer"));
  EXPECT_EQ(m.derives[1].nameOffset, source.find(u"total"));
  ASSERT_EQ(m.outputs.size(), 2u);
  EXPECT_EQ(m.outputs[1].name, u"answer");
  // The search text includes the newline and brace because plain "answer" would first match the
  // derive of that name. The recorded offset is that of the name, not of the `output` keyword.
  EXPECT_EQ(m.outputs[1].offset, source.find(u"answer\n}"));

  // The one non-base annotation, at its token.
  ASSERT_EQ(m.annotationRefs.size(), 1u);
  // The reference keeps the annotation's text, and its offset is where the type starts. Searching
  // for "Person = {" skips the earlier `schema Person {`.
  EXPECT_EQ(m.annotationRefs[0].type, u"Person");
  EXPECT_EQ(m.annotationRefs[0].offset, source.find(u"Person = {"));
  EXPECT_TRUE(m.stages.hasEach);
  // The single effect function decides the level. The schema, the Result and the each stage are
  // also present, but they belong to lower rows of the table in the FeatureLevel test.
  EXPECT_EQ(featureLevel(m, false), 26);
}

TEST(DeclarationParser, MinimalModuleAndOptionalSemicolons) {
  // Nothing but spaces separates the input from the output, so the parser has to see where a
  // declaration ends without a semicolon or a line break.
  const ParsedModule m = parse(u"kestusky m { input v: Int = 0 output v }");
  EXPECT_EQ(m.inputs.size(), 1u);
  EXPECT_FALSE(m.schemaDeclarations);
  EXPECT_EQ(featureLevel(m, false), 1);
  // The same grammar with a semicolon after each declaration, after each block item and after the
  // closing brace of the module.
  const ParsedModule semis = parse(
      u"result R: Int[]; schema S { a: Int }; fn f() -> Int { return 1; }; "
      u"kestusky m { use tools; input v: Int? = unknown; derive d: R = v; output v; };");
  EXPECT_EQ(semis.inputs[0].type, u"Int?");
  // The annotation stays the Result's name. It is not replaced by the success type, which is Int[]
  // and is found only in the results list.
  EXPECT_EQ(semis.derives[0].type, u"R");
  EXPECT_EQ(semis.results[0].successType, u"Int[]");
  // Names may be builtin names for inputs, and "Unknown" for functions.
  EXPECT_NO_THROW(
      parse(u"fn Unknown() -> Int { return 1 } kestusky m { input sum: Int output sum }"));
}

TEST(DeclarationParser, NamedAnnotationsNeedADeclarationAnywhereBeforeTheBlock) {
  // With a schema declared after the function, the pre-scan still sees it.
  const ParsedModule m = parse(
      u"fn f(p: Later[]?) -> Int { return 1 } schema Later { a: Int } kestusky m { input v: Int "
      u"output v }");
  // Only `Later[]?` is recorded; the Int annotations in the same source are base types and leave
  // no entry. The entry keeps the list and optional suffixes.
  ASSERT_EQ(m.annotationRefs.size(), 1u);
  EXPECT_EQ(m.annotationRefs[0].type, u"Later[]?");
  // `fn f(p: ` is 8 characters long, so the type begins at offset 8.
  EXPECT_EQ(m.annotationRefs[0].offset, 8u);
  EXPECT_EQ(m.functions[0].function.params[0].type, u"Later[]?");

  // The pre-scan steps over nested braces and "effect" prefixes to reach a
  // Result declared last.
  const ParsedModule nested = parse(
      u"fn g(p: Found) -> Int { return readInt({a: {b: 1}}, \"a\") } effect fn h() -> Int { return "
      u"x.y() }\n"
      u"result Found: Int; kestusky m { input v: Int output v }");
  // This source declares a Result and no schema, so a Result alone is enough to set the flag.
  EXPECT_TRUE(nested.schemaDeclarations);
  EXPECT_EQ(nested.annotationRefs.size(), 1u);
}

// A source that must be rejected, with the diagnostic expected for it. The message is compared
// whole, including its line and column, both of which count from 1.
struct FailureCase {
  std::u16string source;
  std::string code;
  std::string message;
};

// Adds nothing to the gtest base. It exists so that both tables below can be instantiated against
// one test body.
class DeclarationFailureTest : public testing::TestWithParam<FailureCase> {};

// FAIL() leaves the test when parse returns normally. Only CompileDiagnostic is caught, so an
// exception of another type is reported by gtest as a failure of that case.
TEST_P(DeclarationFailureTest, Reports) {
  const FailureCase& c = GetParam();
  try {
    parse(c.source);
    FAIL() << "no diagnostic";
  } catch (const CompileDiagnostic& d) {
    EXPECT_EQ(d.code(), c.code);
    EXPECT_EQ(d.message(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ModuleBlock, DeclarationFailureTest,
    testing::Values(
        FailureCase{u"input x: Int", "SYNTAX",
                    "Expected kestusky, received input (line 1, column 1)"},
        FailureCase{u"effect x kestusky m {}", "SYNTAX",
                    "Expected kestusky, received effect (line 1, column 1)"},
        FailureCase{u"\"fn\" kestusky m {}", "SYNTAX",
                    "Expected kestusky, received fn (line 1, column 1)"},
        FailureCase{u"kestusky fn {", "IDENTIFIER",
                    "Expected a non-reserved identifier (line 1, column 10)"},
        FailureCase{
            u"kestusky m { input v: Int output v } kestusky n { }", "UNSUPPORTED",
            "Only functions followed by one kestusky module are supported (line 1, column 38)"},
        FailureCase{
            u"kestusky m { input v: Int output v } fn", "UNSUPPORTED",
            "Only functions followed by one kestusky module are supported (line 1, column 38)"},
        FailureCase{u"kestusky m { input v: Int\n", "UNSUPPORTED",
                    "Expected use, input, derive, or output; received <eof> (line 2, column 1)"},
        FailureCase{u"kestusky m { let x: Int }", "UNSUPPORTED",
                    "Expected use, input, derive, or output; received let (line 1, column 14)"},
        FailureCase{u"kestusky m { 42 }", "UNSUPPORTED",
                    "Expected use, input, derive, or output; received 42 (line 1, column 14)"},
        FailureCase{u"kestusky m { input v: Int }", "OUTPUT",
                    "Module requires at least one output (line 1, column 10)"},
        FailureCase{u"kestusky m { input v: Foo output v }", "TYPE",
                    "Expected Int, Float, Text, Truth, or Record type (line 1, column 23)"},
        FailureCase{u"kestusky m { input v: Int[?] output v }", "SYNTAX",
                    "Expected ], received ? (line 1, column 27)"},
        FailureCase{u"kestusky m { derive a: Int output a }", "SYNTAX",
                    "Expected =, received output (line 1, column 28)"},
        FailureCase{u"kestusky m { use tools use tools output x }", "DUPLICATE",
                    "Duplicate use tools (line 1, column 28)"},
        FailureCase{u"kestusky m { input a: Int derive a: Int = 1 output a }", "DUPLICATE",
                    "Duplicate input or derive a (line 1, column 34)"},
        FailureCase{u"kestusky m { derive a: Int = 1 derive a: Int = 2 output a }", "DUPLICATE",
                    "Duplicate input or derive a (line 1, column 39)"},
        FailureCase{u"kestusky m { input a: Int output a output a }", "DUPLICATE",
                    "Duplicate output a (line 1, column 43)"},
        FailureCase{u"kestusky m { derive a: Int = 1 +\r\n output a }", "EXPRESSION",
                    "Expected expression, received output (line 2, column 2)"}));

// Errors in what precedes the block. The `kestusky m {}` at the end has no output, so each source
// has to fail before the parser gets that far. Results, schemas and functions share one set of
// names with the builtins, and the later declaration is the one reported: `schema R { a: Int }
// result ` is 27 characters, so the second R is at column 28.
INSTANTIATE_TEST_SUITE_P(
    Declarations, DeclarationFailureTest,
    testing::Values(
        FailureCase{u"fn f(x: Foo) -> Int { return 1 } kestusky m {}", "TYPE",
                    "Expected Int, Float, Text, Truth, or Record type (line 1, column 9)"},
        FailureCase{u"schema S {} kestusky m {}", "SCHEMA_LIMIT",
                    "A schema requires at least one field (line 1, column 8)"},
        FailureCase{u"schema S { a: Int, } kestusky m {}", "SYNTAX",
                    "Schema fields do not permit a trailing comma (line 1, column 20)"},
        FailureCase{u"schema S { a: Text? } kestusky m {}", "SCHEMA_FIELD_TYPE",
                    "Schema fields require one required reader domain (line 1, column 15)"},
        FailureCase{u"schema S { a: 1 } kestusky m {}", "SCHEMA_FIELD_TYPE",
                    "Schema fields require one required reader domain (line 1, column 15)"},
        FailureCase{u"schema S { a: Int, \"a\": Text } kestusky m {}", "DUPLICATE",
                    "Duplicate schema field key (line 1, column 20)"},
        FailureCase{u"schema S { 1: Int } kestusky m {}", "SCHEMA_FIELD",
                    "Schema keys require a bounded identifier or literal Text (line 1, column 12)"},
        FailureCase{u"schema S { a: Int b: Int } kestusky m {}", "SYNTAX",
                    "Expected }, received b (line 1, column 19)"},
        // Only "[" "]" is a list suffix: an unclosed "[" after a known type
        // fails at the "[", after an unknown one with the type's code.
        FailureCase{u"schema P { a: Text[x] } kestusky m {}", "SYNTAX",
                    "Expected }, received [ (line 1, column 19)"},
        FailureCase{u"schema P { a: Txt[x] } kestusky m {}", "SCHEMA_FIELD_TYPE",
                    "Schema fields require one required reader domain (line 1, column 15)"},
        FailureCase{u"result R: Txt[x] kestusky m {}", "RESULT_SUCCESS_TYPE",
                    "Result success requires one required old domain (line 1, column 11)"},
        FailureCase{u"result R: Text[x] kestusky m {}", "SYNTAX",
                    "Expected kestusky, received [ (line 1, column 15)"},
        FailureCase{u"result R: Int? kestusky m {}", "RESULT_SUCCESS_TYPE",
                    "Result success requires one required old domain (line 1, column 11)"},
        FailureCase{u"result R: \"Int\" kestusky m {}", "RESULT_SUCCESS_TYPE",
                    "Result success requires one required old domain (line 1, column 11)"},
        FailureCase{u"result R: Person kestusky m {}", "RESULT_SUCCESS_TYPE",
                    "Result success requires one required old domain (line 1, column 11)"},
        FailureCase{u"result sum: Int kestusky m {}", "DUPLICATE",
                    "Duplicate or reserved Result sum (line 1, column 8)"},
        FailureCase{u"result Unknown: Int kestusky m {}", "DUPLICATE",
                    "Duplicate or reserved Result Unknown (line 1, column 8)"},
        FailureCase{u"schema R { a: Int } result R: Int kestusky m {}", "DUPLICATE",
                    "Duplicate or reserved Result R (line 1, column 28)"},
        FailureCase{u"fn f() -> Int { return 1 } schema f { a: Int } kestusky m {}", "DUPLICATE",
                    "Duplicate or reserved schema f (line 1, column 35)"},
        FailureCase{u"schema EmptyArray { a: Int } kestusky m {}", "DUPLICATE",
                    "Duplicate or reserved schema EmptyArray (line 1, column 8)"},
        FailureCase{u"fn len() -> Int { return 1 } kestusky m {}", "DUPLICATE",
                    "Duplicate or reserved function len (line 1, column 4)"},
        FailureCase{u"result R: Int fn R() -> Int { return 1 } kestusky m {}", "DUPLICATE",
                    "Duplicate or reserved function R (line 1, column 18)"},
        FailureCase{u"fn f(a: Int, a: Int) -> Int { return 1 } kestusky m {}", "DUPLICATE",
                    "Duplicate parameter a (line 1, column 14)"},
        FailureCase{u"fn f(a: Int,) -> Int { return 1 } kestusky m {}", "IDENTIFIER",
                    "Expected a non-reserved identifier (line 1, column 13)"},
        FailureCase{u"fn f(a: Int) -> Int { let a: Int = 1; return a } kestusky m {}", "DUPLICATE",
                    "Duplicate parameter or local a (line 1, column 27)"},
        FailureCase{u"fn f() -> Int { let b: Int = 1 return b } kestusky m {}", "SYNTAX",
                    "Expected ;, received return (line 1, column 32)"},
        FailureCase{u"fn f() -> Int { 1 } kestusky m {}", "SYNTAX",
                    "Expected return, received 1 (line 1, column 17)"},
        FailureCase{u"fn f() Int { return 1 } kestusky m {}", "SYNTAX",
                    "Expected ->, received Int (line 1, column 8)"}));

// The same check as the parameterised test, for sources whose text and column are computed while
// the test runs.
void expectFailure(std::u16string_view source, const std::string& code,
                   const std::string& message) {
  // FAIL() returns from this helper only, which is also why the helper must return void. The
  // calling test goes on with its next check.
  try {
    parse(source);
    FAIL() << "no diagnostic for " << code;
  } catch (const CompileDiagnostic& d) {
    EXPECT_EQ(d.code(), code);
    EXPECT_EQ(d.message(), message);
  }
}

// A small valid module. It is added after the declarations under test, so it does not shift their
// columns, and a source with an allowed number of declarations parses to the end.
constexpr std::u16string_view BLOCK = u"kestusky m { input v: Int output v }";

// Sixteen of each kind parse and the seventeenth is refused at its name. The 16 results take 246
// characters and `result ` takes 7 more, so Z is at column 254, which is results.size() + 8.
// `schema ` is also 7 characters long, hence the same + 8 below.
TEST(DeclarationLimits, ResultsAndSchemas) {
  std::u16string results;
  for (int i = 0; i < 16; ++i) results += u"result " + numbered(u"R", i) + u": Int ";
  EXPECT_EQ(parse(results + std::u16string(BLOCK)).results.size(), 16u);
  expectFailure(results + u"result Z: Int " + std::u16string(BLOCK), "RESULT_LIMIT",
                "Result limit is 16 (line 1, column " + std::to_string(results.size() + 8) + ")");

  std::u16string schemas;
  for (int i = 0; i < 16; ++i) schemas += u"schema " + numbered(u"S", i) + u" { a: Int } ";
  EXPECT_EQ(parse(schemas + std::u16string(BLOCK)).schemas.size(), 16u);
  expectFailure(schemas + u"schema Z { a: Int } " + std::u16string(BLOCK), "SCHEMA_LIMIT",
                "Schema limit is 16 (line 1, column " + std::to_string(schemas.size() + 8) + ")");
}

// The limit of 256 fields holds for one schema and also for all the schemas of a module added
// together.
TEST(DeclarationLimits, SchemaFieldsPerSchemaAndInTotal) {
  // Makes `count` fields named from f`from` upwards, with a comma between them and none at the
  // end. The caller can then close the schema or add `, ` and one more field.
  auto fields = [](int from, int count) {
    std::u16string out;
    for (int i = from; i < from + count; ++i)
      out += (i > from ? u", " : u"") + numbered(u"f", i) + u": Int";
    return out;
  };
  EXPECT_EQ(parse(u"schema S { " + fields(0, 256) + u" } " + std::u16string(BLOCK))
                .schemas[0]
                .fields.size(),
            256u);
  // Ends just where the 257th field begins, so the expected column is the length of this prefix
  // plus 1.
  const std::u16string one = u"schema S { " + fields(0, 256) + u", ";
  expectFailure(
      one + u"z: Int } " + std::u16string(BLOCK), "SCHEMA_LIMIT",
      "Schema field limit is 256 (line 1, column " + std::to_string(one.size() + 1) + ")");
  // 200 + 56 fills the module's total of 256, and the `z` that follows is only the 57th field of
  // T, so it can fail only on the total. T repeats the names f0 to f55 from S, which is allowed
  // because keys must be unique only within a schema.
  const std::u16string two =
      u"schema S { " + fields(0, 200) + u" } schema T { " + fields(0, 56) + u", ";
  EXPECT_NO_THROW(parse(u"schema S { " + fields(0, 200) + u" } schema T { " + fields(0, 56) +
                        u" } " + std::u16string(BLOCK)));
  expectFailure(
      two + u"z: Int } " + std::u16string(BLOCK), "SCHEMA_LIMIT",
      "Schema field limit is 256 (line 1, column " + std::to_string(two.size() + 1) + ")");
}

// Three separate limits: 64 functions in a module, and 16 parameters and 16 locals in a function.
TEST(DeclarationLimits, FunctionsParametersAndLocals) {
  std::u16string functions;
  for (int i = 0; i < 64; ++i)
    functions += u"fn " + numbered(u"f", i) + u"() -> Int { return 1 }\n";
  EXPECT_EQ(parse(functions + std::u16string(BLOCK)).functions.size(), 64u);
  expectFailure(functions + u"effect fn g() -> Int { return 1 } " + std::u16string(BLOCK),
                "FUNCTION_LIMIT", "Function limit is 64 (line 65, column 11)");

  auto params = [](int count) {
    std::u16string out;
    for (int i = 0; i < count; ++i) out += (i ? u", " : u"") + numbered(u"p", i) + u": Int";
    return out;
  };
  EXPECT_EQ(parse(u"fn f(" + params(16) + u") -> Int { return 1 } " + std::u16string(BLOCK))
                .functions[0]
                .function.params.size(),
            16u);
  // The prefix is 155 characters long, so the seventeenth parameter is reported at column 156,
  // where its name starts.
  const std::u16string head = u"fn f(" + params(16) + u", ";
  expectFailure(head + u"q: Int) -> Int { return 1 } " + std::u16string(BLOCK), "PARAMETER_LIMIT",
                "Parameter limit is 16 (line 1, column " + std::to_string(head.size() + 1) + ")");

  std::u16string locals;
  for (int i = 0; i < 16; ++i) locals += u"let " + numbered(u"l", i) + u": Int = 1; ";
  EXPECT_EQ(parse(u"fn f() -> Int { " + locals + u"return 1 } " + std::u16string(BLOCK))
                .functions[0]
                .function.locals.size(),
            16u);
  // Stops after `let `, so the reported column is that of the local's name and not of the keyword.
  const std::u16string body = u"fn f() -> Int { " + locals + u"let ";
  expectFailure(
      body + u"z: Int = 1; return 1 } " + std::u16string(BLOCK), "FUNCTION_LOCAL_LIMIT",
      "Local declaration limit is 16 (line 1, column " + std::to_string(body.size() + 1) + ")");
}

// Inputs and derives are counted separately: 256 of each fit in one module. They do share their
// names, hence the different prefixes `i` and `d`.
TEST(DeclarationLimits, InputsAndDerives) {
  std::u16string inputs;
  std::u16string derives;
  for (int i = 0; i < 256; ++i) {
    inputs += u"input " + numbered(u"i", i) + u": Int\n";
    derives += u"derive " + numbered(u"d", i) + u": Int = 1\n";
  }
  const ParsedModule m = parse(u"kestusky m {\n" + inputs + derives + u"output i0 }");
  EXPECT_EQ(m.inputs.size(), 256u);
  EXPECT_EQ(m.derives.size(), 256u);
  expectFailure(u"kestusky m {\n" + inputs + u"input z: Int output z }", "INPUT_LIMIT",
                "Input limit is 256 (line 258, column 7)");
  expectFailure(u"kestusky m {\n" + derives + u"derive z: Int = 1 output z }", "DERIVE_LIMIT",
                "Derive limit is 256 (line 258, column 8)");
  // A duplicate is reported before the limit.
  expectFailure(u"kestusky m {\n" + derives + u"derive d3: Int = 1 output z }", "DUPLICATE",
                "Duplicate input or derive d3 (line 258, column 8)");
}

// No single expression here comes near 2000 nodes. The limit is reached only because function
// bodies, input defaults and derives are added to one count.
TEST(DeclarationLimits, NodeLimitSpansTheWholeModule) {
  // A list of n literals costs n + 1 nodes, one for each item and one for the list itself.
  auto list = [](int items) {
    std::u16string out = u"[";
    for (int i = 0; i < items; ++i) out += i ? u",1" : u"1";
    return out + u"]";
  };
  // A function body (3 nodes), a default (1000 nodes), a derive (997 nodes): 2000.
  const std::u16string ok = u"fn f() -> Int { return 1 + 1 } kestusky m { input v: Int[] = " +
                            list(999) + u"\nderive d: Int[] = " + list(996) + u" output d }";
  EXPECT_NO_THROW(parse(ok));
  // One item more than above makes 3 + 1000 + 998 = 2001 nodes. The error is placed at the opening
  // bracket of the second list, after the 18 characters of `derive d: Int[] = `, and not at its
  // last item.
  const std::u16string over = u"fn f() -> Int { return 1 + 1 } kestusky m { input v: Int[] = " +
                              list(999) + u"\nderive d: Int[] = " + list(997) + u" output d }";
  expectFailure(over, "NODE_LIMIT", "Expression node limit is 2000 (line 2, column 19)");
}

TEST(DeclarationParser, DeriveDepthAndRanges) {
  // Each parenthesis adds a level although it groups only a literal: 63 of them and the `1` inside
  // make exactly 64.
  const std::u16string deep63 = u"kestusky m { derive d: Int = " + std::u16string(63, u'(') + u"1" +
                                std::u16string(63, u')') + u" output d }";
  EXPECT_NO_THROW(parse(deep63));
  // With 64 parentheses the literal would be level 65. The text before them is 29 characters, so
  // they fill columns 30 to 93 and the error falls on the `1` at column 94.
  const std::u16string deep64 = u"kestusky m { derive d: Int = " + std::u16string(64, u'(') + u"1" +
                                std::u16string(64, u')') + u" output d }";
  expectFailure(deep64, "DEPTH_LIMIT", "Expression depth limit is 64 (line 1, column 94)");

  const std::u16string source = u"kestusky m { input a: Int derive s: Int = (a + 1)\noutput s }";
  const ParsedModule m = parse(source);
  // The range covers the parentheses around the expression, not just `a + 1`, and its end is one
  // past the closing one.
  EXPECT_EQ(m.derives[0].range.start, source.find(u"("));
  EXPECT_EQ(m.derives[0].range.end, source.find(u")") + 1);
}

// One row of the version table. textConcat is handed to featureLevel separately, because `t + t`
// reads the same for Text as for numbers and parsing does not settle which is meant.
struct LevelCase {
  std::u16string declarations;  // before the module block
  std::u16string derive;        // a derive expression over r, xs, n, t
  bool textConcat;
  int version;
};

// Where a source has features of several rows, the highest version wins: each alone gives 3, but
// together with repeat it gives 5. toJson gives 21, and 22 once a schema is declared; one effect
// function gives 26 and a second raises it to 27.
TEST(FeatureLevel, FirstMatchingRowWins) {
  const LevelCase cases[] = {
      {u"", u"1", false, 1},
      {u"fn f() -> Int { let a: Int = 1; return a }", u"1", false, 2},
      {u"", u"xs |> each(f)", false, 3},
      {u"", u"xs |> fold(f, 0)", false, 4},
      {u"", u"n |> repeat(f, 0) |> each(f)", false, 5},
      {u"", u"t + t", true, 6},
      {u"", u"xs |> at(0)", true, 7},
      {u"", u"xs |> append(1)", false, 8},
      {u"", u"n |> orElse(1)", false, 9},
      {u"", u"n |> remainder(2)", false, 10},
      {u"", u"n |> toText()", false, 11},
      {u"", u"t |> slice(0, 1)", false, 12},
      {u"", u"r |> keys()", false, 13},
      {u"", u"t |> join(\",\")", false, 14},
      {u"", u"r |> withoutField(\"a\")", false, 15},
      {u"", u"xs |> concat(xs)", false, 16},
      {u"", u"xs |> filter(f)", false, 17},
      {u"", u"xs |> sortBy(f)", false, 18},
      {u"", u"t |> parseInt()", false, 19},
      {u"", u"r |> checkFields({a: \"Int\"})", false, 20},
      {u"", u"r |> toJson()", false, 21},
      {u"schema S { a: Int }", u"r |> toJson()", false, 22},
      {u"result R: Int schema S { a: Int }", u"1", false, 23},
      {u"result R: Int", u"n |> bitNot()", false, 24},
      {u"", u"t |> parseFloat() |> bitXor(1)", false, 25},
      {u"effect fn a() -> Int { return x.y() }", u"t |> parseFloat()", false, 26},
      {u"effect fn a() -> Int { return x.y() } effect fn b() -> Int { return x.y() }", u"1", false,
       27},
  };
  for (const LevelCase& c : cases) {
    // The derive is typed Int even where the expression would make a Text or a list, and r, xs, n,
    // t and f are not declared. This works because parsing neither checks types nor resolves
    // names.
    const std::u16string source =
        c.declarations + u" kestusky m { derive d: Int = " + c.derive + u" output d }";
    // The source is printed on a mismatch because the rows share one loop and the numbers alone
    // would not show which row failed.
    EXPECT_EQ(featureLevel(parse(source), c.textConcat), c.version) << base::toUtf8(source);
  }
  // Stages in input defaults count too.
  EXPECT_EQ(featureLevel(parse(u"kestusky m { input v: Int = xs |> at(0) output v }"), false), 7);
}

}  // namespace
}  // namespace kestu::compiler
