// The evaluator over programs compiled from source: one table per family of
// node kinds (value in the JSON text form and label of the evaluated
// expression), the runtime failures with their codes and messages, and step
// totals worked out by hand.
#include <gtest/gtest.h>

#include "eval_harness.h"
#include "runtime/budget.h"
#include "runtime/context.h"
#include "runtime/evaluator.h"
#include "runtime/ledger.h"
#include "runtime/named_records.h"
#include "runtime/plan.h"
#include "runtime/task_pool.h"

namespace kestu::runtime::testing {
namespace {

// Evaluates the expression of derive `x` (after the derives before it) with
// the program's default inputs; returns the typed value and its own steps.
struct Evaluated {
  // The label is the one the expression itself produced, before the move to the derive's declared
  // type. An empty list therefore shows as EmptyArray even where x is declared Int[].
  Typed value;
  // The ledger's growth across evaluate() alone, so derives evaluated before x do not add to it.
  std::int64_t steps = 0;
};

// Sets up by hand what an evaluation needs instead of executing the program, because a receipt
// would not show the label before conversion. The context keeps pointers to the ledger, the plan
// and the pool, so these are locals that live until the evaluation is over.
Evaluated evaluateX(const compiler::ProgramPtr& program) {
  const Plan& plan = planFor(program);
  Ledger ledger{Budget{}};
  TaskPool pool;
  base::AbortController controller;
  EvaluationContext ctx(program.get(), &ledger, controller.signal(), now() + 15000);
  ctx.plan = &plan;
  ctx.functions = &plan.functions;
  ctx.pool = &pool;
  std::vector<Value> trace;
  Evaluator evaluator(ctx, plan, nullptr, base::List{}, trace);
  Environment env;
  // The default is dereferenced without a test, so each input in a source used here must declare
  // one. It is normalized to the declared type and bound under that label.
  for (const compiler::Input& input : program->inputs)
    env.bind(input.name, ev(normalize(*input.defaultValue, input.type), input.type));
  Evaluated out;
  for (const compiler::Derive& derive : program->derives) {
    const std::int64_t before = ledger.steps();
    // await drives the loop until the value is there; a runtime failure comes out of it as an
    // exception and fails the test.
    Typed value = await(evaluator.evaluate(derive.expression, env));
    // Returns before typedTransition, which keeps the expression's own label, and leaves derives
    // after x unevaluated.
    if (derive.name == u"x") {
      out.value = value;
      out.steps = ledger.steps() - before;
      return out;
    }
    // Earlier derives do get their declared type, since later expressions read them from the
    // environment in that form.
    env.bind(derive.name, typedTransition(value, derive.type, ctx));
  }
  // The value stays empty here, which ValueAndLabel asserts against before it dereferences.
  ADD_FAILURE() << "no derive x";
  return out;
}

// The members are bare pointers, so a source must outlive the test run. That is why modules are
// built into arrays at namespace scope and passed by c_str(), not as temporaries.
struct KindCase {
  const char* name;
  const char* source;  // a whole module with a derive x
  const char* value;   // JSON text form
  const char* label;
};

// module("", "Int", "1 + 2") gives a block whose only derive is `x: Int = 1 + 2` and whose output
// is x. Declarations go in front of the block.
std::string module(const char* declarations, const char* type, const char* expression) {
  return std::string(declarations) + " kestusky t { derive x: " + type + " = " + expression +
         " output x }";
}

// One fixture serves the five suites below, each with its own table, so a new family of nodes
// needs only a table and an instantiation.
class KindTable : public ::testing::TestWithParam<KindCase> {};

TEST_P(KindTable, ValueAndLabel) {
  const KindCase& c = GetParam();
  compiler::ProgramPtr program = compile(c.source);
  Evaluated e = evaluateX(program);
  ASSERT_TRUE(e.value);
  // Value and label are compared separately because JSON text alone cannot tell types apart:
  // `-0.0` and `-(0)` both print 0, but one is Float and the other Int.
  EXPECT_EQ(json(e.value->value), c.value);
  EXPECT_EQ(base::toUtf8(e.value->type), c.label);
}

// The name becomes part of the test's name, so it must be unique within its suite and made of
// letters, digits or underscores.
std::string caseName(const ::testing::TestParamInfo<KindCase>& info) { return info.param.name; }

// Literals, references, operators, optional data, integer division, calls.
const std::string CORE[] = {
    module("", "Int", "1 + 2"),
    module("", "Float", "7 / 2.0"),
    module("", "Float[]", "[1, 2.5]"),
    module("", "Int[]", "[]"),
    module("", "Float", "-0.0"),
    module("", "Int", "-(0)"),
    module("", "Truth", "yes and unknown"),
    module("", "Truth", "no and unknown"),
    module("", "Truth", "unknown or yes"),
    module("", "Truth", "not unknown"),
    module("", "Truth", "1 == 1.0"),
    module("", "Text", "\"ab\" + \"cd\""),
    module("", "Int", "choose(unknown, 1, 2, 3)"),
    module("", "Int", "choose(no, 1, 2, 3)"),
    "kestusky t { input n: Int? = unknown derive x: Int = n |> orElse(5) output x }",
    "kestusky t { input n: Int? = unknown derive x: Truth = n |> present() output x }",
    "kestusky t { input n: Int? = 4 derive x: Int = n |> require() output x }",
    module("", "Int", "-7 |> quotient(2)"),
    module("", "Int", "-7 |> remainder(2)"),
    module("", "Int", "7 |> remainder(-2)"),
    module("", "Int", "len(\"a\xF0\x9F\x98\x80\")"),
    module("", "Int[]", "[1, 2, 3] |> take(2)"),
    module("", "Int", "[1, 2, 3] |> sum()"),
    module("", "Int[]", "[1, 5, 3] |> keep(> 2)"),
    module("", "Float[]", "[1, 2] |> map(* 2.5)"),
    module("", "Int", "readInt({a: 1}, \"a\")"),
    module("", "Truth", "hasField({a: 1}, \"b\")"),
    module("", "Record", "{b: 1, a: \"x\"}"),
    module("fn twice(v: Int) -> Int { let d: Int = v * 2; return d }", "Int", "twice(21)"),
};

// Rows refer to CORE by index, so an entry inserted in the middle shifts those after it. Division
// truncates toward zero: -7 / 2 gives -3, leaving -7 - 2 * (-3) = -1, and 7 by -2 also gives -3,
// leaving 7 - 6 = 1. The remainder takes the dividend's sign. The text of LenCodePoints has two
// code points in three UTF-16 units, and len gives 2. `no and unknown` is no and `unknown or yes`
// is yes, since the known side decides.
INSTANTIATE_TEST_SUITE_P(
    Core, KindTable,
    ::testing::Values(
        KindCase{"IntSum", CORE[0].c_str(), "3", "Int"},
        KindCase{"FloatDivision", CORE[1].c_str(), "3.5", "Float"},
        KindCase{"MixedArray", CORE[2].c_str(), "[1,2.5]", "Float[]"},
        KindCase{"EmptyArray", CORE[3].c_str(), "[]", "EmptyArray"},
        KindCase{"FloatNegZero", CORE[4].c_str(), "0", "Float"},
        KindCase{"IntNegZero", CORE[5].c_str(), "0", "Int"},
        KindCase{"AndUnknown", CORE[6].c_str(), R"({"kind":"kestu-unknown"})", "Truth"},
        KindCase{"AndNo", CORE[7].c_str(), "\"no\"", "Truth"},
        KindCase{"OrYes", CORE[8].c_str(), "\"yes\"", "Truth"},
        KindCase{"NotUnknown", CORE[9].c_str(), R"({"kind":"kestu-unknown"})", "Truth"},
        KindCase{"IntEqualsFloat", CORE[10].c_str(), "\"yes\"", "Truth"},
        KindCase{"TextConcat", CORE[11].c_str(), "\"abcd\"", "Text"},
        KindCase{"ChooseUnknown", CORE[12].c_str(), "3", "Int"},
        KindCase{"ChooseNo", CORE[13].c_str(), "2", "Int"},
        KindCase{"OrElseFallback", CORE[14].c_str(), "5", "Int"},
        KindCase{"PresentAbsent", CORE[15].c_str(), "\"no\"", "Truth"},
        KindCase{"RequirePresent", CORE[16].c_str(), "4", "Int"},
        KindCase{"QuotientTruncates", CORE[17].c_str(), "-3", "Int"},
        KindCase{"RemainderDividendSign", CORE[18].c_str(), "-1", "Int"},
        KindCase{"RemainderNegativeDivisor", CORE[19].c_str(), "1", "Int"},
        KindCase{"LenCodePoints", CORE[20].c_str(), "2", "Int"},
        KindCase{"Take", CORE[21].c_str(), "[1,2]", "Int[]"},
        KindCase{"Sum", CORE[22].c_str(), "6", "Int"},
        KindCase{"Keep", CORE[23].c_str(), "[5,3]", "Int[]"},
        KindCase{"MapFloat", CORE[24].c_str(), "[2.5,5]", "Float[]"},
        KindCase{"ReadInt", CORE[25].c_str(), "1", "Int"},
        KindCase{"HasField", CORE[26].c_str(), "\"no\"", "Truth"},
        KindCase{"RecordLiteral", CORE[27].c_str(), R"({"b":1,"a":"x"})", "Record"},
        KindCase{"FunctionWithLocal", CORE[28].c_str(), "42", "Int"}),
    caseName);

// List stages that call functions, and lists built from operands.
const char* FNS =
    "fn double(v: Int) -> Int { return v * 2 } "
    "fn big(v: Int) -> Truth { return v > 1 } "
    "fn keyOf(r: Record) -> Int { return readInt(r, \"k\") } "
    "fn same(t: Text) -> Text { return t } "
    "fn add(s: Int, v: Int) -> Int { return s + v } ";
// Each module is prefixed with FNS, so a list expression may name any of its functions, and unused
// ones do no harm. The last two entries feed an empty literal to a stage.
const std::string LISTS[] = {
    module(FNS, "Int[]", "[1, 2, 3] |> each(double)"),
    module(FNS, "Int[]", "[1, 2, 3] |> filter(big)"),
    module(FNS, "Record[]",
           "[{k: 2, n: \"a\"}, {k: 1, n: \"b\"}, {k: 2, n: \"c\"}] |> sortBy(keyOf)"),
    module(FNS, "Text[]", "[\"abc\", \"b\", \"ab\"] |> sortBy(same)"),
    module(FNS, "Int", "[1, 2, 3] |> fold(add, 10)"),
    module(FNS, "Int", "4 |> repeat(add, 0)"),
    module(FNS, "Float[]", "[2.5] |> concat([1, 2])"),
    module(FNS, "Int[]", "[1, 2] |> append(3)"),
    module(FNS, "Int", "[10, 20, 30] |> at(1)"),
    module(FNS, "Int[]", "[] |> each(double)"),
    module(FNS, "Int", "[] |> fold(add, 7)"),
};

// Repeat passes the index as second argument, counting from zero: 0 + 0 + 1 + 2 + 3 = 6, where
// counting from one would give 10. Fold starts at its seed: 10 + 1 + 2 + 3 = 16. In
// SortByIsStable, "a" and "c" share key 2 and keep their order behind "b". Each over an empty list
// is labelled Int[] from the result type of double, not EmptyArray, and fold over one returns the
// seed 7.
INSTANTIATE_TEST_SUITE_P(
    Lists, KindTable,
    ::testing::Values(KindCase{"Each", LISTS[0].c_str(), "[2,4,6]", "Int[]"},
                      KindCase{"Filter", LISTS[1].c_str(), "[2,3]", "Int[]"},
                      KindCase{"SortByIsStable", LISTS[2].c_str(),
                               R"([{"k":1,"n":"b"},{"k":2,"n":"a"},{"k":2,"n":"c"}])", "Record[]"},
                      KindCase{"SortByTextPrefixFirst", LISTS[3].c_str(), R"(["ab","abc","b"])",
                               "Text[]"},
                      KindCase{"Fold", LISTS[4].c_str(), "16", "Int"},
                      KindCase{"Repeat", LISTS[5].c_str(), "6", "Int"},
                      KindCase{"ConcatWidensInts", LISTS[6].c_str(), "[2.5,1,2]", "Float[]"},
                      KindCase{"Append", LISTS[7].c_str(), "[1,2,3]", "Int[]"},
                      KindCase{"At", LISTS[8].c_str(), "20", "Int"},
                      KindCase{"EachOverEmpty", LISTS[9].c_str(), "[]", "Int[]"},
                      KindCase{"FoldOverEmpty", LISTS[10].c_str(), "7", "Int"}),
    caseName);

// The second literal is split after \x80 because a hex escape takes every hex digit that follows,
// and b is one. The é in the first needs no split, since l is not a hex digit.
const std::string TEXTS[] = {
    module("", "Text", "\"h\xC3\xA9llo\" |> slice(1, 3)"),
    module("", "Text",
           "\"a\xF0\x9F\x98\x80"
           "b\" |> slice(1, 1)"),
    module("", "Text", "\"abc\" |> slice(5, 1)"),
    module("", "Text", "12 |> toText()"),
    module("", "Text", "-0.0 |> toText()"),
    "kestusky t { input u: Truth = unknown derive x: Text = u |> toText() output x }",
    module("", "Text[]", "{b: 1, a: 2, \"10\": 3} |> keys()"),
    module("", "Text[]", "\"a,,b\" |> split(\",\")"),
    module("", "Text", "[\"a\", \"b\"] |> join(\"-\")"),
    module("", "Truth", "\"abc\" |> contains(\"\")"),
    module("", "Record", "{a: 1, b: 2} |> withField(\"a\", 3)"),
    module("", "Record", "{a: 1, b: 2} |> withoutField(\"a\")"),
    module("", "Record", "{a: 1} |> withField(\"u\", unknown)"),
};

// slice counts code points, so one unit of "a😀b" from position 1 is the whole emoji, never half a
// surrogate pair; a start past the end gives empty text. toText keeps the sign of -0.0, which the
// JSON form in Core drops. keys sorts as text, putting "10" before "a". withField on an existing
// key replaces in place, so a stays first, and an unknown is stored as its marker.
INSTANTIATE_TEST_SUITE_P(
    Texts, KindTable,
    ::testing::Values(KindCase{"SliceCodePoints", TEXTS[0].c_str(), "\"\xC3\xA9ll\"", "Text"},
                      KindCase{"SliceKeepsPairs", TEXTS[1].c_str(), "\"\xF0\x9F\x98\x80\"", "Text"},
                      KindCase{"SliceBeyondEnd", TEXTS[2].c_str(), "\"\"", "Text"},
                      KindCase{"IntToText", TEXTS[3].c_str(), "\"12\"", "Text"},
                      KindCase{"NegativeZeroToText", TEXTS[4].c_str(), "\"-0\"", "Text"},
                      KindCase{"UnknownTruthToText", TEXTS[5].c_str(), "\"unknown\"", "Text"},
                      KindCase{"KeysSorted", TEXTS[6].c_str(), R"(["10","a","b"])", "Text[]"},
                      KindCase{"Split", TEXTS[7].c_str(), R"(["a","","b"])", "Text[]"},
                      KindCase{"Join", TEXTS[8].c_str(), "\"a-b\"", "Text"},
                      KindCase{"ContainsEmpty", TEXTS[9].c_str(), "\"yes\"", "Truth"},
                      KindCase{"WithFieldKeepsPosition", TEXTS[10].c_str(), R"({"a":3,"b":2})",
                               "Record"},
                      KindCase{"WithoutField", TEXTS[11].c_str(), R"({"b":2})", "Record"},
                      KindCase{"WithFieldUnknownAsData", TEXTS[12].c_str(),
                               R"({"a":1,"u":{"kind":"kestu-unknown"}})", "Record"}),
    caseName);

// These stages take and return plain scalars or text, so no helper functions are needed in front
// of the modules.
const std::string DELEGATES[] = {
    module("", "Int", "\"-42\" |> parseInt()"),
    module("", "Float", "\"1.5\" |> parseFloat()"),
    module("", "Int", "6 |> bitAnd(3)"),
    module("", "Int", "0 |> bitNot()"),
    module("", "Text", "{b: 1, a: \"x\"} |> toJson()"),
};

// Named records and Results: values made by the runtime carry evidence
// through derives and function parameters.
const char* NAMED =
    "schema Person { name: Text, age: Int } "
    "result Lookup: Int "
    "fn older(q: Person) -> Int { return (q |> field(\"age\")) + 1 } "
    "fn okAge(v: Int) -> Int { return v + 1 } "
    "fn errLen(e: Text) -> Int { return len(e) } ";
// Unlike module(), takes whole derives, because these cases need an earlier derive, such as p or
// r, for x to read. One of them has to be x.
std::string named(const char* derives) {
  return std::string(NAMED) + "kestusky t { " + derives + " output x }";
}
// The field `extra` is not in the schema of Person; asSchema accepts it, and the ToRecord row
// expects it to survive.
const char* PERSON = "derive p: Person = {name: \"a\", age: 3, extra: yes} |> asSchema(Person) ";
// The c_str() pointers come from temporary strings. They stay valid until the end of the full
// expression, and named() has copied the text into its result by then.
const std::string NAMED_CASES[] = {
    named((std::string(PERSON) + "derive x: Int = p |> field(\"age\")").c_str()),
    named((std::string(PERSON) + "derive x: Int = older(p)").c_str()),
    named((std::string(PERSON) + "derive x: Record = p |> toRecord()").c_str()),
    named((std::string(PERSON) +
           "derive q: Person = choose(unknown, p, p, p) derive x: Int = q |> field(\"age\")")
              .c_str()),
    named("derive r: Lookup = 4 |> ok(Lookup) derive x: Int = r |> match(okAge, errLen)"),
    named("derive r: Lookup = \"bad\" |> err(Lookup) derive x: Int = r |> match(okAge, errLen)"),
    named("derive x: Record = {a: 1} |> checkFields({a: \"Int\", b: \"Text\"})"),
};

// A value keeps its standing as a Person when passed to a function or picked by choose: older(p)
// gives 3 + 1 = 4, and q still answers field("age") with 3. match runs one handler only: okAge(4)
// = 5 for the ok value, errLen("bad") = 3 for the error. In CheckFieldsReport a matches Int, so
// the report is about the absent b.
INSTANTIATE_TEST_SUITE_P(
    Named, KindTable,
    ::testing::Values(
        KindCase{"SchemaField", NAMED_CASES[0].c_str(), "3", "Int"},
        KindCase{"EvidenceThroughParameter", NAMED_CASES[1].c_str(), "4", "Int"},
        KindCase{"ToRecord", NAMED_CASES[2].c_str(), R"({"name":"a","age":3,"extra":"yes"})",
                 "Record"},
        KindCase{"ChooseKeepsEvidence", NAMED_CASES[3].c_str(), "3", "Int"},
        KindCase{"MatchOk", NAMED_CASES[4].c_str(), "5", "Int"},
        KindCase{"MatchErr", NAMED_CASES[5].c_str(), "3", "Int"},
        KindCase{
            "CheckFieldsReport", NAMED_CASES[6].c_str(),
            R"({"valid":"no","code":"FIELD_MISSING","field":"b","expected":"Text","index":-1})",
            "Record"}),
    caseName);

// 6 and 3 are 110 and 011 in binary, which share only 010, hence 2. bitNot works on 32 bits
// without a sign: all ones is 4294967295. toJson sorts the keys, a before b, whereas the
// RecordLiteral row in Core keeps the written order; its expected value is a Text shown as JSON,
// so the inner quotes are escaped.
INSTANTIATE_TEST_SUITE_P(
    Delegates, KindTable,
    ::testing::Values(KindCase{"ParseInt", DELEGATES[0].c_str(), "-42", "Int"},
                      KindCase{"ParseFloat", DELEGATES[1].c_str(), "1.5", "Float"},
                      KindCase{"BitAnd", DELEGATES[2].c_str(), "2", "Int"},
                      KindCase{"BitNot", DELEGATES[3].c_str(), "4294967295", "Int"},
                      KindCase{"ToJson", DELEGATES[4].c_str(), R"("{\"a\":\"x\",\"b\":1}")",
                               "Text"}),
    caseName);

// ---------------------------------------------------------------------------
// Step totals. Each program's whole run is counted: one step per derive plus
// the expression's own charges.

struct StepCase {
  const char* name;
  // Owned here, unlike in KindCase, so a row can take the result of module() directly.
  std::string source;
  std::int64_t steps;
};

// Separate from KindTable because it executes the whole program and reads the count from the
// receipt.
class StepTable : public ::testing::TestWithParam<StepCase> {};

TEST_P(StepTable, RunStepsMatchTheHandCount) {
  compiler::ProgramPtr program = compile(GetParam().source);
  Value receipt = runOk(program);
  // Numbers in a receipt are doubles, so the expected count is converted before the exact
  // comparison.
  EXPECT_EQ(member(member(receipt, "metrics"), "runSteps").asNumber(),
            static_cast<double>(GetParam().steps));
}

// The totals are exact, so a change to what any node charges has to be worked out again here, not
// merely allowed for. Charges follow the work done: text costs grow with the characters handled,
// and a branch that is not chosen costs nothing.
INSTANTIATE_TEST_SUITE_P(
    HandCounted, StepTable,
    ::testing::Values(
        // derive 1 + binary 1 + two literals 2.
        StepCase{"Sum", module("", "Int", "1 + 2"), 4},
        // derive 1 + binary 1 + two literals 2 + the concatenated length 2 + 3.
        StepCase{"TextConcat", module("", "Text", "\"ab\" + \"cde\""), 9},
        // derive 1 + fold 1 + array 1 + three items 3 + seed 1, then per element
        // 1 + body (binary 1 + two refs 2) = 4, three times.
        StepCase{"Fold",
                 module("fn add(s: Int, v: Int) -> Int { return s + v }", "Int",
                        "[1, 2, 3] |> fold(add, 10)"),
                 19},
        // derive 1 + sortBy 1 + array 1 + two items 2, two keys at 1 + ref 1 each,
        // the length 2, one comparison 1 with one position examined 1.
        StepCase{"SortByText",
                 module("fn same(t: Text) -> Text { return t }", "Text[]",
                        "[\"b\", \"a\"] |> sortBy(same)"),
                 13},
        // derive 1 + slice 1 + three literals 3, then four code points scanned
        // (h, é, l, l) before three are taken.
        StepCase{"Slice", module("", "Text", "\"h\xC3\xA9llo\" |> slice(1, 3)"), 9},
        // derive 1 + choose 1 + condition 1 + only the chosen branch 1.
        StepCase{"ChooseEvaluatesOneBranch", module("", "Int", "choose(yes, 1, 2, 3)"), 4},
        // Two derives of one literal each, the second reading the first: 2 + 2.
        StepCase{"TwoDerives", "kestusky t { derive a: Int = 1 derive x: Int = a output x }", 4}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

// The Sum row takes 4 steps. A budget of 4 lets it finish, so the limit is inclusive; with 3 the
// last charge fails.
TEST(EvaluatorSteps, ExactBudgetPassesAndOneLessFails) {
  compiler::ProgramPtr program = compile(module("", "Int", "1 + 2"));
  runOk(program, parse("{}"), parse(R"({"budget":{"maxSteps":4}})"));
  Failure f = runFails(program, parse("{}"), parse(R"({"budget":{"maxSteps":3}})"));
  EXPECT_EQ(f.code, "STEP_BUDGET");
  // Messages are compared letter for letter, so rewording one breaks the test.
  EXPECT_EQ(f.message, "Исчерпан общий бюджет шагов.");
}

// ---------------------------------------------------------------------------
// Runtime failures.

struct FailureCase {
  const char* name;
  std::string source;
  // JSON text for the run's inputs; rows whose source declares none pass an empty record.
  const char* inputs;
  const char* code;
  const char* message;
};

// Cases here go through execute(), so the failure is seen as a caller of the runtime sees it.
class FailureTable : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTable, FailsWithCodeAndMessage) {
  const FailureCase& c = GetParam();
  // If the run succeeds after all, runFails records that itself and returns empty strings, so both
  // comparisons fail as well.
  Failure f = runFails(compile(c.source), parse(c.inputs));
  EXPECT_EQ(f.code, c.code);
  EXPECT_EQ(f.message, c.message);
}

// One byte per character in UTF-8, so n is the length in characters and in bytes.
std::string longText(std::size_t n) { return std::string(n, 'a'); }

// FilterUnknown by hand: for 1, `v > 1` is no, so the predicate gives yes and the item passes; for
// 2 it is yes, the predicate gives unknown, and the run fails instead of dropping the item.
// AtOutOfRange asks for index 2 of a list whose indexes are 0 and 1. IntOverflow adds 1 to the
// largest Int. A null for an optional input counts as absent, which require then rejects.
INSTANTIATE_TEST_SUITE_P(
    Runtime, FailureTable,
    ::testing::Values(
        FailureCase{"IntDivZero",
                    "kestusky t { input z: Int derive x: Int = 0 |> quotient(z) output x }",
                    R"({"z":0})", "INT_DIV_ZERO", "Делитель Int не может быть нулём."},
        FailureCase{"RequireAbsent",
                    "kestusky t { input n: Int? derive x: Int = n |> require() output x }",
                    R"({"n":null})", "OPTIONAL_ABSENT", "Отсутствует обязательное значение DATA."},
        FailureCase{"ReadMissingField", module("", "Int", "readInt({a: 1}, \"b\")"), "{}",
                    "RECORD_FIELD", "Missing Record field b."},
        FailureCase{"AtOutOfRange", module("", "Int", "[1, 2] |> at(2)"), "{}", "ARRAY_INDEX",
                    "Индекс выходит за границы массива."},
        FailureCase{"FilterUnknown",
                    module("fn p(v: Int) -> Truth { return choose(v > 1, unknown, yes, no) }",
                           "Int[]", "[1, 2] |> filter(p)"),
                    "{}", "FILTER_PREDICATE_UNKNOWN", "Предикат filter вернул unknown."},
        FailureCase{"RepeatCount",
                    "fn s(a: Int, i: Int) -> Int { return a + i } kestusky t { input n: Int derive "
                    "x: Int = n |> "
                    "repeat(s, 0) output x }",
                    R"({"n":4097})", "REPEAT_COUNT",
                    "Число повторений repeat выходит за допустимые границы."},
        FailureCase{"SliceNegative",
                    "kestusky t { input s: Int derive x: Text = \"abc\" |> slice(s, 1) output x }",
                    R"({"s":-1})", "TEXT_SLICE_RANGE",
                    "Начало и количество slice должны быть неотрицательными."},
        FailureCase{"IntOverflow", "kestusky t { input n: Int derive x: Int = n + 1 output x }",
                    R"({"n":9007199254740991})", "INT_OVERFLOW", "Переполнение Int."}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Both sides of the limit are tried with one program, since s + s doubles the input.
TEST(EvaluatorFailures, TextConcatenationAtTheByteLimit) {
  compiler::ProgramPtr program =
      compile("kestusky t { input s: Text derive x: Text = s + s output x }");
  base::MapBuilder exact;
  exact.set("s", base::text(longText(32768)));
  // 32768 bytes twice make 65536, which still passes: the limit itself is allowed.
  runOk(program, Value(exact.build()));
  base::MapBuilder over;
  // é takes two bytes, so the input is 32770 bytes and the result 65540.
  over.set("s", base::text(longText(32768) + "\xC3\xA9"));  // 65536 + 2 + 2 bytes
  Failure f = runFails(program, Value(over.build()));
  EXPECT_EQ(f.code, "TEXT_CONCAT_BYTES");
  EXPECT_EQ(f.message, "Полный результат конкатенации превышает лимит UTF-8.");
}

// A list of 4096 items is a valid input but has no room for another.
TEST(EvaluatorFailures, AppendToAFullList) {
  compiler::ProgramPtr program =
      compile("kestusky t { input xs: Int[] derive x: Int[] = xs |> append(1) output x }");
  // Count first, then value: 4096 copies of the number 1.
  base::List items(4096, base::number(1));
  base::MapBuilder inputs;
  inputs.set("xs", Value(std::move(items)));
  Failure f = runFails(program, Value(inputs.build()));
  // The code also shows where the run stopped: the input was accepted, and append failed when its
  // result would have had 4097 items.
  EXPECT_EQ(f.code, "APPEND_ITEMS");
  EXPECT_EQ(f.message, "Результат append содержит слишком много элементов.");
}

}  // namespace
}  // namespace kestu::runtime::testing
