/*
 * Runs UTF-16 source strings through parseExpression and checks everything that comes back: the
 * rendered form of the tree, node offsets and spans, the stage-use flags, and the diagnostics
 * thrown for bad input. Table-driven suites cover rendering and failures, with one row per source
 * string; plain tests cover locations, spans, flags and the size limits. Expected forms are put
 * together from small string builders and compared as exact text, so key order and spacing matter.
 * The limit tests generate sources that sit on a limit and others that go just past it, which pins
 * both the accepted maximum and the position reported for the first excess.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "compiler/diagnostic.h"
#include "compiler/parser.h"

namespace kestu::compiler {
namespace {

// Small builders for the expected program form, typed independently of the
// writer.
std::string ref(const std::string& name) { return R"({"kind":"ref","name":")" + name + R"("})"; }
// The value is spliced in as raw JSON, so the caller supplies any quotes and escapes. lit("2",
// "Int") yields "value":2, lit("\"yes\"", "Truth") yields "value":"yes", and lit("null",
// "Unknown") yields a bare null.
std::string lit(const std::string& value, const std::string& type) {
  return R"({"kind":"literal","value":)" + value + R"(,"type":")" + type + R"("})";
}
// Both operands must already be rendered forms, because they are inserted unquoted. Nesting the
// calls therefore spells out the expected grouping: binary("-", binary("-", a, b), c) stands for
// (a - b) - c.
std::string binary(const std::string& op, const std::string& l, const std::string& r) {
  return R"({"kind":"binary","operator":")" + op + R"(","left":)" + l + R"(,"right":)" + r + "}";
}
// The caller joins several arguments with commas inside one string. An empty string gives
// "args":[], the form expected for f().
std::string call(const std::string& name, const std::string& args) {
  return R"({"kind":"call","name":")" + name + R"(","args":[)" + args + "]}";
}

// Pairs a source with its expected text. The form is rendered JSON in the parameterized suites,
// but LocatesNodesAtTheirTokens reuses the struct with a kind@offset list in the same field.
struct RenderCase {
  std::u16string source;
  std::string form;
};

// Has no state of its own; it only binds the parameter type. Two instantiations share it under the
// prefixes Precedence and Stages, which must stay distinct. Cases are numbered by position, so
// inserting a row in the middle renames the ones after it.
class ExpressionFormTest : public testing::TestWithParam<RenderCase> {};

TEST_P(ExpressionFormTest, Renders) {
  // The parse result stays in a local while renderNode walks the tree from its root. A source that
  // fails to parse throws here, before any comparison, and gtest reports the exception as a test
  // failure.
  const ParsedExpression parsed = parseExpression(GetParam().source);
  EXPECT_EQ(renderNode(*parsed.root), GetParam().form);
}

// A pipe takes everything parsed so far as its input, and its result can then be a left operand:
// "a + b |> sum()" is sum(a + b), while "x |> sum() + 1" is sum(x) + 1. Comparisons chain to the
// left, so "a == b == c" groups as (a == b) == c. Here a minus stays a unary node around a
// positive literal, even in "- -3". The literal 2.0 renders as 2 and keeps its fraction only
// through the type Float. Reserved words such as not are accepted as Record keys.
INSTANTIATE_TEST_SUITE_P(
    Precedence, ExpressionFormTest,
    testing::Values(
        RenderCase{u"a + b * c - d",
                   binary("-", binary("+", ref("a"), binary("*", ref("b"), ref("c"))), ref("d"))},
        RenderCase{u"a - b - c", binary("-", binary("-", ref("a"), ref("b")), ref("c"))},
        RenderCase{u"a == b == c", binary("==", binary("==", ref("a"), ref("b")), ref("c"))},
        RenderCase{
            u"not a and b or c",
            binary("or",
                   binary("and", R"({"kind":"unary","operator":"not","value":)" + ref("a") + "}",
                          ref("b")),
                   ref("c"))},
        RenderCase{
            u"a or b and c >= d / 2.0",
            binary("or", ref("a"),
                   binary("and", ref("b"),
                          binary(">=", ref("c"), binary("/", ref("d"), lit("2", "Float")))))},
        RenderCase{u"-x * 2",
                   binary("*", R"({"kind":"unary","operator":"-","value":)" + ref("x") + "}",
                          lit("2", "Int"))},
        RenderCase{
            u"- -3",
            R"({"kind":"unary","operator":"-","value":{"kind":"unary","operator":"-","value":)" +
                lit("3", "Int") + "}}"},
        RenderCase{u"(a + b) * c", binary("*", binary("+", ref("a"), ref("b")), ref("c"))},
        RenderCase{u"a + b |> sum()", call("sum", binary("+", ref("a"), ref("b")))},
        RenderCase{u"x |> sum() + 1", binary("+", call("sum", ref("x")), lit("1", "Int"))},
        RenderCase{u"-x |> toText()",
                   R"({"kind":"toText","value":{"kind":"unary","operator":"-","value":)" +
                       ref("x") + "}}"},
        RenderCase{u"xs |> keep(> 3) |> sum()",
                   call("sum", call("keepGt", ref("xs") + "," + lit("3", "Int")))},
        RenderCase{u"{not: 1, \"a b\": yes}",
                   R"({"kind":"record","fields":[{"key":"not","expression":)" + lit("1", "Int") +
                       R"(},{"key":"a b","expression":)" + lit("\"yes\"", "Truth") + "}]}"},
        RenderCase{u"[no, unknown, \"t\\n\", 1.5, {}]",
                   R"({"kind":"array","items":[)" + lit("\"no\"", "Truth") + "," +
                       lit("null", "Unknown") + "," + lit("\"t\\n\"", "Text") + "," +
                       lit("1.5", "Float") + R"(,{"kind":"record","fields":[]}]})"},
        RenderCase{u"tools.call(r)", call("tools.call", ref("r"))},
        RenderCase{u"f()", call("f", "")},
        RenderCase{u"choose(c, 1, [], 2)",
                   call("choose", ref("c") + "," + lit("1", "Int") +
                                      R"(,{"kind":"array","items":[]},)" + lit("2", "Int"))}));

// Stages such as take, keep and map render as plain calls with the piped value as first argument,
// while others have their own kind and named slots. In map the first sign is the operator and a
// second one belongs to the number: map(-3) gives mapSub with 3, and map(- -3) gives mapSub with
// -3. A plus sign in take(+3) is dropped. Callback, schema and result names appear as bare strings
// instead of ref nodes. The checkFields row wraps its descriptor in extra parentheses, which must
// not change the result.
INSTANTIATE_TEST_SUITE_P(
    Stages, ExpressionFormTest,
    testing::Values(
        // Unary minus in an expression versus the sign folded into a stage literal.
        RenderCase{u"xs |> take(-3)", call("take", ref("xs") + "," + lit("-3", "Int"))},
        RenderCase{u"xs |> take(+3)", call("take", ref("xs") + "," + lit("3", "Int"))},
        RenderCase{u"xs |> keep(> 2.5)", call("keepGt", ref("xs") + "," + lit("2.5", "Float"))},
        RenderCase{u"xs |> keep(>= 1)", call("keepGe", ref("xs") + "," + lit("1", "Int"))},
        RenderCase{u"xs |> keep(< 1)", call("keepLt", ref("xs") + "," + lit("1", "Int"))},
        RenderCase{u"xs |> keep(<= 1)", call("keepLe", ref("xs") + "," + lit("1", "Int"))},
        RenderCase{u"xs |> keep(== 1)", call("keepEq", ref("xs") + "," + lit("1", "Int"))},
        RenderCase{u"xs |> keep(!= -1)", call("keepNe", ref("xs") + "," + lit("-1", "Int"))},
        RenderCase{u"xs |> map(-3)", call("mapSub", ref("xs") + "," + lit("3", "Int"))},
        RenderCase{u"xs |> map(- -3)", call("mapSub", ref("xs") + "," + lit("-3", "Int"))},
        RenderCase{u"xs |> map(+ 1)", call("mapAdd", ref("xs") + "," + lit("1", "Int"))},
        RenderCase{u"xs |> map(* 0.5)", call("mapMul", ref("xs") + "," + lit("0.5", "Float"))},
        RenderCase{u"v |> ok(R)",
                   R"({"kind":"resultValue","name":"R","tag":"ok","value":)" + ref("v") + "}"},
        RenderCase{u"v |> err(R)",
                   R"({"kind":"resultValue","name":"R","tag":"err","value":)" + ref("v") + "}"},
        RenderCase{u"v |> match(onOk, onErr)", R"({"kind":"resultMatch","value":)" + ref("v") +
                                                   R"(,"ok":"onOk","err":"onErr"})"},
        RenderCase{u"n |> bitAnd(1)", R"({"kind":"intBits","op":"and","value":)" + ref("n") +
                                          R"(,"argument":)" + lit("1", "Int") + "}"},
        RenderCase{u"n |> bitOr(1)", R"({"kind":"intBits","op":"or","value":)" + ref("n") +
                                         R"(,"argument":)" + lit("1", "Int") + "}"},
        RenderCase{u"n |> bitXor(1)", R"({"kind":"intBits","op":"xor","value":)" + ref("n") +
                                          R"(,"argument":)" + lit("1", "Int") + "}"},
        RenderCase{u"n |> shiftLeft(1)", R"({"kind":"intBits","op":"shl","value":)" + ref("n") +
                                             R"(,"argument":)" + lit("1", "Int") + "}"},
        RenderCase{u"n |> shiftRight(1)", R"({"kind":"intBits","op":"shr","value":)" + ref("n") +
                                              R"(,"argument":)" + lit("1", "Int") + "}"},
        RenderCase{u"n |> bitNot()", R"({"kind":"intBits","op":"not","value":)" + ref("n") + "}"},
        RenderCase{u"r |> asSchema(Person)",
                   R"({"kind":"asSchema","record":)" + ref("r") + R"(,"schema":"Person"})"},
        RenderCase{u"r |> field(\"last name\")", R"({"kind":"schemaField","value":)" + ref("r") +
                                                     R"(,"field":"last name","schema":null})"},
        RenderCase{u"r |> toRecord()",
                   R"({"kind":"toRecord","value":)" + ref("r") + R"(,"schema":null})"},
        RenderCase{u"r |> toJson()", R"({"kind":"toJson","record":)" + ref("r") + "}"},
        RenderCase{u"r |> checkFields(({a: \"Int\", \"b c\": \"Record[]\"}))",
                   R"({"kind":"checkFields","record":)" + ref("r") +
                       R"(,"fields":[{"key":"a","type":"Int"},{"key":"b c","type":"Record[]"}]})"},
        RenderCase{u"xs |> concat(ys)",
                   R"({"kind":"concat","left":)" + ref("xs") + R"(,"right":)" + ref("ys") + "}"},
        RenderCase{u"r |> withField(\"k\", 1)", R"({"kind":"withField","record":)" + ref("r") +
                                                    R"(,"key":)" + lit("\"k\"", "Text") +
                                                    R"(,"value":)" + lit("1", "Int") + "}"},
        RenderCase{u"r |> withoutField(k)", R"({"kind":"withoutField","record":)" + ref("r") +
                                                R"(,"key":)" + ref("k") + "}"},
        RenderCase{u"t |> contains(a)", R"({"kind":"textOp","op":"contains","value":)" + ref("t") +
                                            R"(,"argument":)" + ref("a") + "}"},
        RenderCase{u"t |> startsWith(a)", R"({"kind":"textOp","op":"startsWith","value":)" +
                                              ref("t") + R"(,"argument":)" + ref("a") + "}"},
        RenderCase{u"t |> endsWith(a)", R"({"kind":"textOp","op":"endsWith","value":)" + ref("t") +
                                            R"(,"argument":)" + ref("a") + "}"},
        RenderCase{u"t |> split(a)", R"({"kind":"textOp","op":"split","value":)" + ref("t") +
                                         R"(,"argument":)" + ref("a") + "}"},
        RenderCase{u"t |> join(a)", R"({"kind":"textOp","op":"join","value":)" + ref("t") +
                                        R"(,"argument":)" + ref("a") + "}"},
        RenderCase{u"r |> keys()", R"({"kind":"keys","value":)" + ref("r") + "}"},
        RenderCase{u"t |> slice(0, n)", R"({"kind":"slice","value":)" + ref("t") + R"(,"start":)" +
                                            lit("0", "Int") + R"(,"count":)" + ref("n") + "}"},
        RenderCase{u"t |> parseInt()", R"({"kind":"parseInt","value":)" + ref("t") + "}"},
        RenderCase{u"t |> parseFloat()", R"({"kind":"parseFloat","value":)" + ref("t") + "}"},
        RenderCase{u"a |> quotient(b)",
                   R"({"kind":"quotient","left":)" + ref("a") + R"(,"right":)" + ref("b") + "}"},
        RenderCase{u"a |> remainder(b)",
                   R"({"kind":"remainder","left":)" + ref("a") + R"(,"right":)" + ref("b") + "}"},
        RenderCase{u"v |> present()", R"({"kind":"present","value":)" + ref("v") + "}"},
        RenderCase{u"v |> require()", R"({"kind":"require","value":)" + ref("v") + "}"},
        RenderCase{u"v |> orElse(0)", R"({"kind":"orElse","value":)" + ref("v") +
                                          R"(,"fallback":)" + lit("0", "Int") + "}"},
        RenderCase{u"xs |> append(x)",
                   R"({"kind":"append","array":)" + ref("xs") + R"(,"item":)" + ref("x") + "}"},
        RenderCase{u"xs |> at(0)",
                   R"({"kind":"at","array":)" + ref("xs") + R"(,"index":)" + lit("0", "Int") + "}"},
        RenderCase{u"xs |> sortBy(key)",
                   R"({"kind":"sortBy","array":)" + ref("xs") + R"(,"name":"key"})"},
        RenderCase{u"xs |> filter(keep)",
                   R"({"kind":"filter","array":)" + ref("xs") + R"(,"name":"keep"})"},
        RenderCase{u"xs |> each(double)",
                   R"({"kind":"each","array":)" + ref("xs") + R"(,"name":"double"})"},
        RenderCase{u"xs |> fold(add, 0)", R"({"kind":"fold","array":)" + ref("xs") +
                                              R"(,"name":"add","initial":)" + lit("0", "Int") +
                                              "}"},
        RenderCase{u"n |> repeat(step, s)", R"({"kind":"repeat","count":)" + ref("n") +
                                                R"(,"name":"step","initial":)" + ref("s") + "}"}));

// Kind and location of every node, in creation order (children first).
std::string printLocations(std::u16string_view source) {
  const ParsedExpression parsed = parseExpression(source);
  std::string out;
  for (const auto& n : parsed.nodes) {
    // The separator goes in front of every entry but the first, so the text has no trailing space
    // to upset the exact comparison.
    if (!out.empty()) out += " ";
    // For "a + -b" this builds "ref@0 ref@5 unary@4 binary@2": b at offset 5 is created before the
    // minus at 4 that wraps it, and the outer binary comes last. Offsets count from zero, unlike
    // the columns in diagnostics.
    out += std::string(nodeKindName(n->kind)) + "@" + std::to_string(n->offset);
  }
  return out;
}

// Pins both the offset chosen for a node and the creation order. A parser change that builds a
// parent before its children fails here even if the rendered form is unchanged.
TEST(ExpressionParser, LocatesNodesAtTheirTokens) {
  const RenderCase cases[] = {
      // binary at its operator, prefix at the operator, literals at their token
      {u"a + -b", "ref@0 ref@5 unary@4 binary@2"},
      {u"[1, {k: 2}]", "literal@1 literal@8 record@4 array@0"},
      {u"tools.call(x)", "ref@11 call@0"},
      // builtin stage calls at "|>", signed literals at the sign
      {u"xs |> take(-3)", "ref@0 literal@11 call@3"},
      {u"xs |> keep(> 1)", "ref@0 literal@13 call@3"},
      // callbacks at the callback name, other stages at the stage name
      {u"xs |> fold(add, 0) |> keys()", "ref@0 literal@16 fold@11 keys@22"},
      {u"xs |> each(f)", "ref@0 each@11"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every failing row. The source
  // is converted to UTF-8 to make it readable in the failure message.
  for (const RenderCase& c : cases)
    EXPECT_EQ(printLocations(c.source), c.form) << base::toUtf8(c.source);
}

// Spans are zero-based with an exclusive end. In " (a + b) |> sum() " the letter a is at 2 and the
// closing parenthesis of the group at 7, so the operand covers 2 to 7 without its parentheses. The
// sum call takes its start from that operand, not from the pipe or the opening parenthesis at 1,
// and ends at 17, just past its own closing parenthesis.
TEST(ExpressionParser, RecordsSourceSpans) {
  const ParsedExpression parsed = parseExpression(u" (a + b) |> sum() ");
  EXPECT_EQ(parsed.root->start, 2u);
  EXPECT_EQ(parsed.root->end, 17u);
  // The piped value is the first item of the call, ahead of any arguments written in the stage.
  EXPECT_EQ(parsed.root->items[0]->start, 2u);
  EXPECT_EQ(parsed.root->items[0]->end, 7u);
}

TEST(ExpressionParser, RecordsStageUse) {
  EXPECT_TRUE(parseExpression(u"x |> bitNot()").stages.hasIntBits);
  EXPECT_TRUE(parseExpression(u"x |> checkFields({a: \"Int\"})").stages.hasRecordFieldCheck);
  // The stage sits inside a list here and inside a call argument in the next check, so the flags
  // must cover the whole expression and not just the outermost pipeline.
  EXPECT_TRUE(parseExpression(u"[x |> present()]").stages.hasOptionalData);
  EXPECT_TRUE(parseExpression(u"f(x |> each(g))").stages.hasEach);
  // Chains five stages that must leave the flags tested below unset. In particular, asSchema does
  // not count as Record JSON use.
  const StageUse none =
      parseExpression(u"x |> sum() |> ok(R) |> asSchema(S) |> keep(> 1) |> take(1)").stages;
  // The flags are joined in one condition, so a failure shows that at least one was set but not
  // which.
  EXPECT_FALSE(none.hasIntBits || none.hasEach || none.hasOptionalData || none.hasRecordJson ||
               none.hasAt);
}

// The message is the complete text, including the "(line L, column C)" suffix, so each row also
// pins the position. Lines and columns count from one.
struct FailureCase {
  std::u16string source;
  std::string code;
  std::string message;
};

// Binds FailureCase as the parameter type; it needs a fixture of its own because
// ExpressionFormTest is tied to RenderCase.
class ExpressionFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(ExpressionFailureTest, Reports) {
  const FailureCase& c = GetParam();
  // Only CompileDiagnostic is caught. Any other exception type leaves the test body and is
  // reported by gtest as a failure, so throwing the wrong kind of error cannot pass.
  try {
    parseExpression(c.source);
    // Reached only if the parse returned normally. Without it, a source that is wrongly accepted
    // would pass, since the checks in the handler would never run.
    FAIL() << "no diagnostic";
  } catch (const CompileDiagnostic& d) {
    EXPECT_EQ(d.code(), c.code);
    EXPECT_EQ(d.message(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ExpressionParser, ExpressionFailureTest,
    testing::Values(
        FailureCase{u"(1", "SYNTAX", "Expected ), received <eof> (line 1, column 3)"},
        FailureCase{u"{a 1.5}", "SYNTAX", "Expected :, received 1.5 (line 1, column 4)"},
        FailureCase{u"f(1,)", "EXPRESSION", "Expected expression, received ) (line 1, column 5)"},
        FailureCase{u"[1,]", "EXPRESSION", "Expected expression, received ] (line 1, column 4)"},
        FailureCase{u"fn", "EXPRESSION", "Expected expression, received fn (line 1, column 1)"},
        FailureCase{u"", "EXPRESSION", "Expected expression, received <eof> (line 1, column 1)"},
        FailureCase{u"{a: 1,}", "RECORD_KEY",
                    "Record keys require an identifier or Text literal (line 1, column 7)"},
        FailureCase{u"{1: 2}", "RECORD_KEY",
                    "Record keys require an identifier or Text literal (line 1, column 2)"},
        FailureCase{u"{a: 1, \"a\": 2}", "DUPLICATE",
                    "Duplicate Record literal key (line 1, column 8)"},
        FailureCase{u"tools.call", "UNSUPPORTED",
                    "Module members must be called (line 1, column 1)"},
        FailureCase{u"x + a.b.c(1)", "UNSUPPORTED",
                    "Module members must be called (line 1, column 5)"},
        FailureCase{u"a.fn(1)", "IDENTIFIER",
                    "Expected a non-reserved identifier (line 1, column 3)"},
        FailureCase{u"x |> foo()", "PIPELINE", "Unsupported pipeline stage foo (line 1, column 6)"},
        FailureCase{u"x |> foo", "SYNTAX", "Expected (, received <eof> (line 1, column 9)"},
        FailureCase{u"x |> not()", "IDENTIFIER",
                    "Expected a non-reserved identifier (line 1, column 6)"},
        FailureCase{u"x |> ok(R.z)", "IDENTIFIER",
                    "Static metadata requires one bare identifier (line 1, column 10)"},
        FailureCase{u"x |> match(a, b + 1)", "IDENTIFIER",
                    "Static metadata requires one bare identifier (line 1, column 17)"},
        FailureCase{u"x |> keep(3)", "PIPELINE",
                    "keep requires a comparison and numeric literal (line 1, column 11)"},
        FailureCase{u"x |> keep(\">\" 3)", "PIPELINE",
                    "keep requires a comparison and numeric literal (line 1, column 11)"},
        FailureCase{u"x |> map(/ 2)", "PIPELINE",
                    "map supports +, -, or * numeric literal (line 1, column 10)"},
        FailureCase{u"x |> take(y)", "SYNTAX", "Expected numeric literal (line 1, column 11)"},
        FailureCase{u"x |> keep(> -y)", "SYNTAX", "Expected numeric literal (line 1, column 14)"},
        FailureCase{u"x |> sum(1)", "SYNTAX", "Expected ), received 1 (line 1, column 10)"},
        FailureCase{u"x |> fold(f)", "SYNTAX", "Expected ,, received ) (line 1, column 12)"},
        FailureCase{u"x |> field(k)", "SCHEMA_FIELD",
                    "field requires one bounded literal Text key (line 1, column 12)"},
        FailureCase{u"x |> checkFields(d)", "FIELD_SCHEMA",
                    "checkFields requires a static Record literal descriptor (line 1, column 18)"},
        FailureCase{u"x |> checkFields({a: \"Int\", b: \"Int?\"})", "FIELD_SCHEMA",
                    "checkFields field types require exact required reader-domain Text literals "
                    "(line 1, column 32)"},
        FailureCase{u"x |> checkFields({a: 1})", "FIELD_SCHEMA",
                    "checkFields field types require exact required reader-domain Text literals "
                    "(line 1, column 22)"},
        FailureCase{u"a\r\n + $", "UNSUPPORTED_TOKEN",
                    "Unsupported token \"$\" (line 2, column 4)"}));

// Separators go only between pieces: "1" three times with "," gives "1,1,1", which avoids the
// trailing comma that the parser rejects. A count of zero or less gives an empty string.
std::u16string repeatText(std::u16string_view piece, int times,
                          std::u16string_view separator = u"") {
  std::u16string out;
  for (int i = 0; i < times; ++i) {
    if (i > 0) out += separator;
    out += piece;
  }
  return out;
}

// Does the same check as ExpressionFailureTest for sources that are generated rather than listed
// in a table. Mismatches are reported at lines in this helper, so the code and message values in
// the output are what identify the calling case.
void expectFailure(std::u16string_view source, const std::string& code,
                   const std::string& message) {
  try {
    parseExpression(source);
    // FAIL returns from this helper only, so the calling test carries on with its remaining
    // checks. It also requires the helper to return void.
    FAIL() << "no diagnostic for " << code;
  } catch (const CompileDiagnostic& d) {
    EXPECT_EQ(d.code(), code);
    EXPECT_EQ(d.message(), message);
  }
}

TEST(ExpressionLimits, DepthOf64) {
  // The literal inside takes a level too: 63 parentheses plus the literal make 64, the deepest
  // accepted input. With 64 parentheses the literal would be level 65, and the error points at it,
  // in column 65. The chain of 200 terms further down has 399 nodes, 200 literals and 199
  // operators, so it stays clear of the node limit and tests depth alone.
  EXPECT_NO_THROW(parseExpression(std::u16string(63, u'(') + u"1" + std::u16string(63, u')')));
  expectFailure(std::u16string(64, u'(') + u"1" + std::u16string(64, u')'), "DEPTH_LIMIT",
                "Expression depth limit is 64 (line 1, column 65)");
  // A left-associative chain does not deepen the parse.
  EXPECT_NO_THROW(parseExpression(repeatText(u"1", 200, u" + ")));
}

TEST(ExpressionLimits, RecordFieldsArgumentsAndNodes) {
  std::u16string fields;
  // The numbered keys k0 to k255 are all different, since a repeated key would raise DUPLICATE
  // before the field limit came into play.
  for (int i = 0; i < 256; ++i)
    fields += (i ? u", k" : u"k") + base::fromUtf8(std::to_string(i)) + u": 1";
  // The temporary parse result lives until the end of the full statement, so its root can be read
  // here without a local.
  EXPECT_EQ(parseExpression(u"{" + fields + u"}").root->fields.size(), 256u);
  const std::u16string tooMany = u"{" + fields + u", z: 1}";
  // The error is expected at the key of field 257. The source ends in "z: 1}", five characters, so
  // z has zero-based index size - 5 and column size - 4.
  expectFailure(tooMany, "RECORD_FIELD_LIMIT",
                "Record literal field limit is 256 (line 1, column " +
                    std::to_string(tooMany.size() - 4) + ")");

  EXPECT_EQ(parseExpression(u"f(" + repeatText(u"1", 16, u",") + u")").root->items.size(), 16u);
  // With single-character arguments and commas, argument n starts at column 2n + 1 after "f(", so
  // the seventeenth, the first one too many, is at column 35.
  expectFailure(u"f(" + repeatText(u"1", 17, u",") + u")", "ARGUMENT_LIMIT",
                "Call argument limit is 16 (line 1, column 35)");

  // 1999 items and the list make 2000 nodes; one more item is one node too many.
  EXPECT_EQ(parseExpression(u"[" + repeatText(u"1", 1999, u",") + u"]").nodes.size(), 2000u);
  // The 2000 items fit by themselves; the list node, created after its children, is number 2001.
  // Its location is the opening bracket, hence column 1 and not the position of the last item.
  expectFailure(u"[" + repeatText(u"1", 2000, u",") + u"]", "NODE_LIMIT",
                "Expression node limit is 2000 (line 1, column 1)");
}

// The descriptor's Record and its literals use up the node budget while being parsed, yet do not
// appear in the result's nodes. Both halves matter: the size check shows they are dropped, and the
// limit check shows they were counted, since without them the second source would have only 1998
// nodes and be accepted.
TEST(ExpressionLimits, CheckFieldsDescriptorCountsButIsNotKept) {
  // In the limit case after this, the list takes 3993 characters, 1996 items with 1995 commas and
  // two brackets. A space, the pipe and another space follow, so the stage name that is blamed
  // starts at column 3998.
  const ParsedExpression parsed = parseExpression(u"x |> checkFields({a: \"Int\", b: \"Text\"})");
  EXPECT_EQ(parsed.nodes.size(), 2u);  // ref and checkFields
  // 1996 list items + list + 3 descriptor nodes + checkFields = 2001.
  expectFailure(u"[" + repeatText(u"1", 1996, u",") + u"] |> checkFields({a: \"Int\", b: \"Int\"})",
                "NODE_LIMIT", "Expression node limit is 2000 (line 1, column 3998)");
}

}  // namespace
}  // namespace kestu::compiler
