// Expression typing: the inferred type of accepted expressions, and every
// refusal of operands, operators, calls and pipe stages with its text and
// place.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "checks_fixture.h"

namespace kestu::compiler {
namespace {

using testing::compileAgent;
using testing::expectDiagnostic;

// Named types and callbacks shared by the cases; all of them type-check.
constexpr const char* HELPERS =
    "result R: Int[]; schema S { name: Text, age: Int } "
    "fn key(x: Int) -> Int { return x } "
    "fn truthy(x: Int) -> Truth { return x > 0 } "
    "fn opt(x: Int?) -> Int { return 1 } "
    "fn pair(x: Int, y: Int) -> Int { return x } "
    "fn mk(x: Int) -> R { return [x] |> ok(R) } "
    "fn mk2(x: Int, y: Int) -> R { return [x] |> ok(R) } "
    "fn widen(s: Int, x: Int) -> Float { return 1.5 } "
    "fn rbad(s: Int, k: Float) -> Int { return s } "
    "fn okH(x: Int[]) -> Int { return 1 } "
    "fn errH(e: Text) -> Int { return 2 } "
    "fn errF(e: Text) -> Float { return 2.5 } "
    "fn optH(x: Int[]) -> Int? { return unknown } "
    "effect fn ask(q: Record) -> Record { return tools.call(q) } ";

// Each scalar and Record type appears plain, optional and as an array, and the optional ones start
// with o, such as oi for Int? and oxs for Int[]?. The optional Record is orr because "or" is an
// operator of the language. Float[], Text[] and Record[] have no optional form here. Renaming an
// input breaks the cases that spell its name in their source or marker.
constexpr const char* INPUTS =
    "input i: Int input f: Float input t: Text input b: Truth input r: Record "
    "input oi: Int? input of: Float? input ot: Text? input ob: Truth? input orr: Record? "
    "input xs: Int[] input fs: Float[] input ts: Text[] input bs: Truth[] input rs: Record[] "
    "input oxs: Int[]? input obs: Truth[]? ";

// Builds a whole source from three parts: declarations placed before the module, then INPUTS, then
// the body. The fixed "output i" ends every module with an output that does not depend on what the
// body derives, so d can have any type, including a named Result. HELPERS is not added here; a
// caller that passes another top gets none of its functions. With use false the module lacks both
// use clauses, which is how the MISSING_USE case is built.
std::string module(const std::string& top, const std::string& body, bool use = true) {
  return top + "kestusky m { " + (use ? "use tools use context " : "") + INPUTS + body +
         " output i }";
}

// ---- accepted expressions and their types ----

struct TypeCase {
  // Serves three times: as the source of derive d, as the base of the test name, and as the text
  // printed when the case fails. It may use the names from INPUTS and HELPERS, since the test
  // compiles it with both.
  const char* expression;
  // The exact spelling the checker gives the type, with "?" for optional and "[]" for arrays.
  // "Unknown" and "EmptyArray" are also allowed here, and the test body swaps them for a declared
  // type before compiling.
  const char* type;
};

class ExpressionTypeTest : public ::testing::TestWithParam<TypeCase> {};

// A readable test name: the case's position, then its expression's letters
// and digits, every other run as one "_".
std::string typeCaseName(const ::testing::TestParamInfo<TypeCase>& info) {
  // The index comes first so that names stay unique, because googletest aborts on two equal names
  // in one instantiation and two expressions can reduce to the same letters. Its trailing "_" also
  // means name.back() always has a character to look at, even for an expression that begins with a
  // symbol.
  std::string name = std::to_string(info.index) + "_";
  // The limit of 32 counts characters read from the expression, not characters written to the
  // name. Longer expressions are cut there, and the index still tells them apart.
  for (const char* c = info.param.expression; *c && c - info.param.expression < 32; ++c) {
    // The cast matters because std::isalnum is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    const bool word = std::isalnum(static_cast<unsigned char>(*c));
    // Adds "_" only when the name does not already end in one, so a run of symbols collapses. For
    // "1 / 2.0" at index 3 the name grows from "3_" to "3_1", then "3_1_" for the space, slash and
    // space together, and ends as "3_1_2_0". For "-oi" at index 2 the minus adds nothing after
    // "2_", giving "2_oi". For "[]" at index 14 just "14_" remains.
    if (word || name.back() != '_') name += word ? *c : '_';
  }
  return name;
}

// Checks two things for each case: the expression is accepted where a value of the declared type
// is expected, and its own inferred type has the expected spelling. The second check is needed
// because the declared type can be wider than the inferred one. The case "[]" is declared Int[]
// and must still report EmptyArray, so the declaration must not leak into the result.
TEST_P(ExpressionTypeTest, InfersTheType) {
  const TypeCase& c = GetParam();
  const std::string type = c.type;
  // Declare a type the inferred one is assignable to.
  const std::string declared = type == "Unknown" ? "Int?" : type == "EmptyArray" ? "Int[]" : type;
  // HELPERS is included even for cases that call none of its functions, so a mistake in HELPERS
  // would make every case of this test fail, not just those that use the broken function.
  const std::string source = module(HELPERS, "derive d: " + declared + " = " + c.expression);
  ProgramPtr program;
  try {
    // The compile is caught here rather than left to throw so that the failure names the
    // expression along with the diagnostic's text. FAIL() returns from the test body, so the code
    // after the catch runs only when the compile has returned a program.
    program = compileAgent(source);
  } catch (const CompileDiagnostic& d) {
    FAIL() << c.expression << ": " << d.message();
  }
  const Derive* derive = program->findDerive(u"d");
  // An ASSERT rather than an EXPECT, since the next statement dereferences the pointer and must
  // not run when the derive was not found.
  ASSERT_NE(derive, nullptr);
  // Asks for the type of the expression node held by the derive, not for the type the derive was
  // declared with. For "unknown" the source says Int?, yet the answer must be "Unknown".
  EXPECT_EQ(base::toUtf8(getExpressionType(program.get(), derive->expression)), type)
      << c.expression;
}

// Pins how optional and unknown operands spread. Arithmetic with one optional or unknown side
// gives an optional result, so i + oi is Int? and unknown * f is Float?. Comparisons and the Truth
// operators give plain Truth even then, as in oi < 2.5 or not ob. Mixed number arrays widen, so
// [1, 2.5] is Float[]. A record field may hold the optional array oxs although an array item may
// not be optional. The last case shows that a Result is fine inside a record once match has turned
// it into an Int.
INSTANTIATE_TEST_SUITE_P(
    Operands, ExpressionTypeTest,
    ::testing::Values(TypeCase{"not unknown", "Truth"}, TypeCase{"not ob", "Truth"},
                      TypeCase{"-oi", "Int?"}, TypeCase{"1 / 2.0", "Float"},
                      TypeCase{"oi / 2.0", "Float?"}, TypeCase{"i + oi", "Int?"},
                      TypeCase{"unknown * f", "Float?"}, TypeCase{"\"a\" + unknown", "Text?"},
                      TypeCase{"t + ot", "Text?"}, TypeCase{"1 == 1.0", "Truth"},
                      TypeCase{"unknown == unknown", "Truth"}, TypeCase{"oi < 2.5", "Truth"},
                      TypeCase{"ob == unknown", "Truth"}, TypeCase{"b and ob or unknown", "Truth"},
                      TypeCase{"[]", "EmptyArray"}, TypeCase{"[1, 2.5]", "Float[]"},
                      TypeCase{"[r, {a: oxs}]", "Record[]"}, TypeCase{"unknown", "Unknown"},
                      TypeCase{"{a: xs |> ok(R) |> match(okH, errH)}", "Record"}),
    typeCaseName);

INSTANTIATE_TEST_SUITE_P(
    Calls, ExpressionTypeTest,
    ::testing::Values(
        TypeCase{"choose(b, 1, unknown, 2.5)", "Float?"},
        TypeCase{"choose(ob, [], [1], [])", "Int[]"},
        TypeCase{"choose(b, unknown, unknown, unknown)", "Unknown"},
        TypeCase{"choose(b, mk(1), mk(2), mk(3))", "R"}, TypeCase{"sum([])", "Int"},
        TypeCase{"sum(fs)", "Float"}, TypeCase{"len([])", "Int"}, TypeCase{"len(t)", "Int"},
        TypeCase{"len(rs)", "Int"}, TypeCase{"take(xs, -0)", "Int[]"},
        TypeCase{"take([], 2)", "EmptyArray"}, TypeCase{"readInts(r, \"k\")", "Int[]"},
        TypeCase{"readRecord(r, t)", "Record"}, TypeCase{"hasField(r, \"k\")", "Truth"},
        TypeCase{"mapAdd(xs, 1.5)", "Float[]"}, TypeCase{"xs |> map(* 2)", "Int[]"},
        TypeCase{"xs |> keep(> 2.5)", "Int[]"}, TypeCase{"keepEq(fs, 1)", "Float[]"},
        TypeCase{"tools.call(r)", "Record"}, TypeCase{"context.select(r, ts)", "Record"},
        TypeCase{"ask({a: 1})", "Record"}, TypeCase{"key(1)", "Int"},
        TypeCase{"opt(unknown)", "Int"}),
    typeCaseName);

// Several cases pair with a refusal further down. An empty array is accepted as receiver by each
// and fold, but filter, append, concat and at refuse it. Int[] can be joined onto Float[], not the
// reverse. present takes Truth[]? but not the scalar Truth?. orElse removes the optional mark and
// lets an Int fallback widen, so of |> orElse(0) is Float. The final case expects + 1 to apply to
// the result of the piped sum, so a change of precedence between pipe and addition shows up here.
INSTANTIATE_TEST_SUITE_P(
    Stages, ExpressionTypeTest,
    ::testing::Values(
        TypeCase{"xs |> ok(R)", "R"}, TypeCase{"[] |> ok(R)", "R"},
        TypeCase{"\"e\" |> err(R)", "R"}, TypeCase{"(xs |> ok(R)) |> match(okH, errH)", "Int"},
        TypeCase{"r |> asSchema(S)", "S"}, TypeCase{"r |> asSchema(S) |> field(\"age\")", "Int"},
        TypeCase{"r |> asSchema(S) |> toRecord()", "Record"}, TypeCase{"r |> toJson()", "Text"},
        TypeCase{"r |> checkFields({a: \"Int[]\"})", "Record"},
        TypeCase{"r |> withField(\"k\", oxs)", "Record"},
        TypeCase{"r |> withoutField(t)", "Record"}, TypeCase{"r |> keys()", "Text[]"},
        TypeCase{"t |> split(\",\")", "Text[]"}, TypeCase{"ts |> join(\",\")", "Text"},
        TypeCase{"t |> endsWith(\"a\")", "Truth"}, TypeCase{"t |> slice(0, 1)", "Text"},
        TypeCase{"t |> parseInt()", "Int"}, TypeCase{"t |> parseFloat()", "Float"},
        TypeCase{"b |> toText()", "Text"}, TypeCase{"i |> bitNot()", "Int"},
        TypeCase{"i |> shiftLeft(2)", "Int"}, TypeCase{"i |> quotient(2)", "Int"},
        TypeCase{"oi |> present()", "Truth"}, TypeCase{"obs |> present()", "Truth"},
        TypeCase{"oxs |> require()", "Int[]"}, TypeCase{"of |> orElse(0)", "Float"},
        TypeCase{"oxs |> orElse([])", "Int[]"}, TypeCase{"xs |> concat([])", "Int[]"},
        TypeCase{"fs |> concat(xs)", "Float[]"}, TypeCase{"bs |> append(unknown)", "Truth[]"},
        TypeCase{"fs |> append(1)", "Float[]"}, TypeCase{"xs |> at(0)", "Int"},
        TypeCase{"xs |> sortBy(key)", "Int[]"}, TypeCase{"xs |> filter(truthy)", "Int[]"},
        TypeCase{"xs |> each(truthy)", "Truth[]"}, TypeCase{"[] |> each(key)", "Int[]"},
        TypeCase{"xs |> fold(pair, 0)", "Int"}, TypeCase{"[] |> fold(pair, 0)", "Int"},
        TypeCase{"i |> repeat(pair, 0)", "Int"}, TypeCase{"xs |> sum() + 1", "Int"}),
    typeCaseName);

// ---- refusals ----

struct FailCase {
  // Becomes the test name unchanged, so it may hold only letters, digits and underscores and must
  // differ from the other labels in the same instantiation. Unlike the names of the type cases, it
  // carries no index to keep duplicates apart.
  const char* label;
  // Owns its text because the sources are put together at run time by derive and module. A const
  // char* into one of those temporary strings would dangle before the test ran.
  std::string source;
  const char* code;
  const char* message;
  const char* at;  // marker, see markedOffset
};

class TypingDiagnosticTest : public ::testing::TestWithParam<FailCase> {};

// The whole program is compiled for each case, so the source must hold no other error that would
// be reported before the one named. The marker is a piece of the source, and it has to be long
// enough not to match something earlier in HELPERS or INPUTS. A bare "key" would meet the
// declaration fn key(x: Int) first, while "key)" and "key(f)" occur only in the derive.
TEST_P(TypingDiagnosticTest, RefusesWithTheText) {
  const FailCase& c = GetParam();
  expectDiagnostic(c.source, c.code, c.message, c.at);
}

// Wraps one expression as derive d in a module with HELPERS. Callers pass the type the operation
// would have if it were allowed, such as Float for 1 / 2, so that the declaration adds no mismatch
// of its own. The default suits expressions that would give an Int. Cases that need other
// declarations or no use clauses call module directly.
std::string derive(const std::string& expression, const std::string& type = "Int") {
  return module(HELPERS, "derive d: " + type + " = " + expression);
}

// Shared by all the refusal instantiations, and hands the label to googletest as it is, without
// the clean-up that typeCaseName does.
std::string label(const ::testing::TestParamInfo<FailCase>& info) { return info.param.label; }

// The markers show where each kind of error is placed: at the operator for unary and binary
// expressions, at the opening bracket or brace for arrays and records. A Result operand gives
// RESULT_TYPE, not the ordinary mismatch, as -mk(1) against -t shows. Unknown alone does not
// settle a type, so unknown + unknown and unknown / i are refused although unknown * f is
// accepted. Two array comparisons differ in wording: [1] == [1] fails for not being primitive, []
// == [] for having no compatible types.
INSTANTIATE_TEST_SUITE_P(
    Operands, TypingDiagnosticTest,
    ::testing::Values(
        FailCase{"unknownReference", derive("zz"), "UNKNOWN_REFERENCE", "Unknown reference zz",
                 "zz"},
        FailCase{"recordResultField", derive("{a: xs |> ok(R)}", "Record"), "RESULT_TYPE",
                 "Named Result is forbidden in this operation", "{a:"},
        FailCase{"recordSchemaField", derive("{a: r |> asSchema(S)}", "Record"), "TYPE_MISMATCH",
                 "Record fields cannot implicitly erase a named schema", "{a:"},
        FailCase{"arrayUnknownItem", derive("[unknown]", "Int[]"), "TYPE_MISMATCH",
                 "Array items must be known primitive values or Records", "[unknown"},
        FailCase{"arrayOptionalItem", derive("[1, oi]", "Int[]"), "TYPE_MISMATCH",
                 "Array items must be known primitive values or Records", "[1, oi"},
        FailCase{"arrayNested", derive("[xs]", "Int[]"), "TYPE_MISMATCH",
                 "Array items must be known primitive values or Records", "[xs"},
        FailCase{"arrayIncompatible", derive("[1, \"a\"]", "Int[]"), "TYPE_MISMATCH",
                 "Array elements must have compatible types", "[1, \"a"},
        FailCase{"arrayResultItem", derive("[mk(1)]", "Int[]"), "RESULT_TYPE",
                 "Named Result is forbidden in this operation", "[mk"},
        FailCase{"negateUnknown", derive("-unknown"), "TYPE_MISMATCH",
                 "Unary - requires an Int or Float value", "-unknown"},
        FailCase{"negateText", derive("-t"), "TYPE_MISMATCH",
                 "Unary - requires an Int or Float value", "-t"},
        FailCase{"notNumber", derive("not 1", "Truth"), "TYPE_MISMATCH", "not requires Truth",
                 "not 1"},
        FailCase{"negateResult", derive("-mk(1)"), "RESULT_TYPE",
                 "Named Result is forbidden in this operation", "-mk"},
        FailCase{"intDivision", derive("1 / 2", "Float"), "TYPE_MISMATCH",
                 "/ requires at least one Float operand", "/ 2"},
        FailCase{"unknownDivision", derive("unknown / i", "Float"), "TYPE_MISMATCH",
                 "/ requires at least one Float operand", "/ i"},
        FailCase{"textPlusInt", derive("\"a\" + 1", "Text"), "TYPE_MISMATCH",
                 "+ requires typed numeric operands", "+ 1"},
        FailCase{"unknownPlusUnknown", derive("unknown + unknown"), "TYPE_MISMATCH",
                 "+ requires typed numeric operands", "+ unknown"},
        FailCase{"listTimes", derive("xs * 2"), "TYPE_MISMATCH",
                 "* requires typed numeric operands", "* 2"},
        FailCase{"andNumber", derive("1 and yes", "Truth"), "TYPE_MISMATCH",
                 "and requires Truth operands", "and"},
        FailCase{"orText", derive("b or t", "Truth"), "TYPE_MISMATCH", "or requires Truth operands",
                 "or t"},
        FailCase{"orderTruth", derive("yes < no", "Truth"), "TYPE_MISMATCH",
                 "Comparison requires primitive operands; ordering supports numbers or Text",
                 "< no"},
        FailCase{"compareLists", derive("[1] == [1]", "Truth"), "TYPE_MISMATCH",
                 "Comparison requires primitive operands; ordering supports numbers or Text", "=="},
        FailCase{"compareRecords", derive("r != r", "Truth"), "TYPE_MISMATCH",
                 "Comparison requires primitive operands; ordering supports numbers or Text", "!="},
        FailCase{"compareMixed", derive("1 == \"a\"", "Truth"), "TYPE_MISMATCH",
                 "Comparison requires compatible typed operands", "=="},
        FailCase{"compareEmptyLists", derive("[] == []", "Truth"), "TYPE_MISMATCH",
                 "Comparison requires compatible typed operands", "=="},
        FailCase{"compareResults", derive("mk(1) == mk(1)", "Truth"), "RESULT_TYPE",
                 "Named Result is forbidden in this operation", "=="}),
    label);

// Checks are ordered, and the cases fix that order: sum(t, t) has a wrong count and wrong types
// but reports the count. Negative literal counts use the code VALUE and point at the number, in
// the call form and the piped form alike. A shorthand stage is reported under its full name, so
// keep(< 1) says keepLt, but at the pipe. Adapter markers include the arguments because ask in
// HELPERS already contains tools.call(q). The two cases that use the bare marker "tools.call"
// leave HELPERS out. For effectInFunction, g goes before HELPERS, and its body is the offending
// use, not the derive.
INSTANTIATE_TEST_SUITE_P(
    Calls, TypingDiagnosticTest,
    ::testing::Values(
        FailCase{"lenArity", derive("len(xs, xs)"), "TYPE_MISMATCH", "len expects 1 arguments",
                 "len"},
        FailCase{"takeArity", derive("take(xs)", "Int[]"), "TYPE_MISMATCH",
                 "take expects 2 arguments", "take"},
        // The count is reported before any argument type.
        FailCase{"sumArityFirst", derive("sum(t, t)"), "TYPE_MISMATCH", "sum expects 1 arguments",
                 "sum"},
        FailCase{"builtinResultArgument", derive("len(mk(1))"), "RESULT_TYPE",
                 "Named Result is forbidden in this operation", "len"},
        FailCase{"chooseArity", derive("choose(b, 1, 2)"), "TYPE_MISMATCH",
                 "choose expects 4 arguments", "choose"},
        FailCase{"chooseCondition", derive("choose(1, 1, 2, 3)"), "TYPE_MISMATCH",
                 "choose first argument must be Truth", "choose"},
        FailCase{"chooseIncompatible", derive("choose(b, 1, \"a\", 2)"), "TYPE_MISMATCH",
                 "choose requires three branches of one compatible type", "choose"},
        FailCase{"chooseResults", derive("choose(b, mk(1), xs, mk(2))", "R"), "RESULT_TYPE",
                 "choose requires three identical Result branches", "choose"},
        FailCase{"chooseSchemas", derive("choose(b, r |> asSchema(S), r, r)", "Record"),
                 "TYPE_MISMATCH", "choose requires three identical named schema branches",
                 "choose"},
        FailCase{"readerOptionalRecord", derive("readInt(orr, \"k\")"), "TYPE_MISMATCH",
                 "readInt requires a known Record and exact Text key", "readInt"},
        FailCase{"hasFieldOptionalKey", derive("hasField(r, ot)", "Truth"), "TYPE_MISMATCH",
                 "hasField requires a known Record and exact Text key", "hasField"},
        FailCase{"lenUnknown", derive("len(unknown)"), "TYPE_MISMATCH",
                 "len requires known Text or array", "len"},
        FailCase{"lenOptional", derive("len(oxs)"), "TYPE_MISMATCH",
                 "len requires known Text or array", "len"},
        FailCase{"sumTexts", derive("sum(ts)"), "TYPE_MISMATCH",
                 "sum requires a known numeric array", "sum"},
        FailCase{"sumOptional", derive("sum(oxs)"), "TYPE_MISMATCH",
                 "sum requires a known numeric array", "sum"},
        FailCase{"takeFloatCount", derive("take(xs, f)", "Int[]"), "TYPE_MISMATCH",
                 "take requires an array and Int count", "take"},
        FailCase{"takeNegated", derive("take(xs, -1)", "Int[]"), "VALUE",
                 "take count cannot be negative", "-1"},
        FailCase{"takeNegativeStage", derive("xs |> take(-3)", "Int[]"), "VALUE",
                 "take count cannot be negative", "-3"},
        FailCase{"keepOptionalOperand", derive("keepGt(xs, oi)", "Int[]"), "TYPE_MISMATCH",
                 "keepGt requires a known numeric array and numeric operand", "keepGt"},
        FailCase{"keepStageOnTexts", derive("ts |> keep(< 1)", "Int[]"), "TYPE_MISMATCH",
                 "keepLt requires a known numeric array and numeric operand", "|> keep"},
        FailCase{"mapTexts", derive("mapAdd(ts, 1)", "Int[]"), "TYPE_MISMATCH",
                 "mapAdd requires a known numeric array and numeric operand", "mapAdd"},
        FailCase{"adapterInPureFunction",
                 module("fn g(x: Record) -> Record { return tools.call(x) } ",
                        "derive d: Record = g(r)"),
                 "FUNCTION_EFFECT", "Pure functions cannot call external adapters", "tools.call"},
        FailCase{"adapterWithoutUse", module("", "derive d: Record = tools.call(r)", false),
                 "MISSING_USE", "External call tools.call requires use tools", "tools.call"},
        FailCase{"unknownAdapter", derive("tools.nope(r)", "Record"), "UNKNOWN_CALL",
                 "Unknown adapter interface tools.nope", "tools.nope"},
        FailCase{"adapterArity", derive("tools.call(r, r)", "Record"), "TYPE_MISMATCH",
                 "tools.call expects 1 arguments", "tools.call(r, r)"},
        FailCase{"adapterArgument", derive("tools.call(i)", "Record"), "TYPE_MISMATCH",
                 "Argument 1 of tools.call requires Record, received Int", "tools.call(i)"},
        FailCase{"adapterSecondArgument", derive("context.select(r, xs)", "Record"),
                 "TYPE_MISMATCH", "Argument 2 of context.select requires Text[], received Int[]",
                 "context.select"},
        FailCase{"unknownFunction", derive("nope(1)"), "UNKNOWN_CALL", "Unknown function nope",
                 "nope"},
        FailCase{"effectInFunction",
                 module(HELPERS, "derive d: Record = ask(r)")
                     .insert(0, "fn g(q: Record) -> Record { return ask(q) } "),
                 "FUNCTION_EFFECT", "Effect function cannot be used in a pure function or handler",
                 "ask(q) }"},
        FailCase{"functionArity", derive("key(1, 2)"), "TYPE_MISMATCH", "key expects 1 arguments",
                 "key(1, 2)"},
        FailCase{"functionArgument", derive("key(f)"), "TYPE_MISMATCH",
                 "Argument 1 of key requires Int, received Float", "key(f)"}),
    label);

// Most errors point at the stage's name. The marker "ok(R) output" reaches into the text module
// appends, because mk and mk2 in HELPERS also contain ok(R). Likewise "at(0" carries its argument,
// since "at" alone occurs inside Float. The match cases walk through its rules in turn: a known
// Result, existing handlers, no effect handler, a first parameter of exactly Int[] and a second of
// exactly Text, then equal return types, where okH gives Int and errF gives Float. The
// fieldMissingQuoted case expects the quote in the field name to be escaped again in the message.
INSTANTIATE_TEST_SUITE_P(
    Stages, TypingDiagnosticTest,
    ::testing::Values(
        FailCase{"okUnknownResult", derive("xs |> ok(Q)", "R"), "RESULT_UNKNOWN",
                 "Unknown Result Q", "ok(Q"},
        FailCase{"okWrongValue", derive("ts |> ok(R)", "R"), "TYPE_MISMATCH",
                 "ok requires Int[], received Text[]", "ok(R) output"},
        FailCase{"errUnknownValue", derive("unknown |> err(R)", "R"), "TYPE_MISMATCH",
                 "err requires Text, received Unknown", "err(R"},
        FailCase{"matchNotResult", derive("xs |> match(okH, errH)"), "RESULT_TYPE",
                 "match requires a known Result", "match"},
        FailCase{"matchUnknownHandler", derive("mk(1) |> match(nope, errH)"), "UNKNOWN_CALL",
                 "Unknown source callback nope", "match"},
        FailCase{"matchEffectHandler", derive("mk(1) |> match(okH, ask)"), "FUNCTION_EFFECT",
                 "Effect function cannot be used in a pure function or handler", "match"},
        FailCase{"matchHandlerParameter", derive("mk(1) |> match(key, errH)"), "TYPE_MISMATCH",
                 "match callback key requires exactly Int[] and one required old result domain",
                 "match"},
        FailCase{"matchHandlerOptionalResult", derive("mk(1) |> match(optH, errH)"),
                 "TYPE_MISMATCH",
                 "match callback optH requires exactly Int[] and one required old result domain",
                 "match"},
        FailCase{"matchErrHandler", derive("mk(1) |> match(okH, okH)"), "TYPE_MISMATCH",
                 "match callback okH requires exactly Text and one required old result domain",
                 "match"},
        FailCase{"matchHandlerResults", derive("mk(1) |> match(okH, errF)", "Float"),
                 "TYPE_MISMATCH", "match handlers require the same exact return domain", "match"},
        FailCase{"asSchemaOptional", derive("orr |> asSchema(S)", "S"), "TYPE_MISMATCH",
                 "asSchema requires a known nonoptional Record", "asSchema"},
        FailCase{"asSchemaUnknown", derive("r |> asSchema(Z)", "Record"), "SCHEMA_REFERENCE",
                 "Unknown schema Z", "asSchema"},
        FailCase{"asSchemaResult", derive("mk(1) |> asSchema(S)", "S"), "RESULT_TYPE",
                 "Named Result is forbidden in this operation", "asSchema"},
        FailCase{"fieldOfRecord", derive("r |> field(\"age\")"), "TYPE_MISMATCH",
                 "field requires a named schema value", "field("},
        FailCase{"fieldMissing", derive("r |> asSchema(S) |> field(\"missing\")"), "SCHEMA_FIELD",
                 "Schema S has no declared field \"missing\"", "field("},
        FailCase{"fieldMissingQuoted", derive("r |> asSchema(S) |> field(\"a\\\"b\")"),
                 "SCHEMA_FIELD", "Schema S has no declared field \"a\\\"b\"", "field("},
        FailCase{"toRecordOfRecord", derive("r |> toRecord()", "Record"), "TYPE_MISMATCH",
                 "toRecord requires a named schema value", "toRecord"},
        FailCase{"toJsonOptional", derive("orr |> toJson()", "Text"), "TYPE_MISMATCH",
                 "toJson requires a known nonoptional Record", "toJson"},
        FailCase{"checkFieldsOptional", derive("orr |> checkFields({a: \"Int\"})", "Record"),
                 "TYPE_MISMATCH", "checkFields requires a known nonoptional Record", "checkFields"},
        FailCase{"withFieldSchemaValue",
                 derive("r |> withField(\"k\", r |> asSchema(S))", "Record"), "TYPE_MISMATCH",
                 "withField cannot implicitly erase a named schema", "withField"},
        FailCase{"withFieldKey", derive("r |> withField(1, 2)", "Record"), "TYPE_MISMATCH",
                 "withField requires known nonoptional Record and Text", "withField"},
        FailCase{"withFieldResultValue", derive("r |> withField(\"k\", mk(1))", "Record"),
                 "RESULT_TYPE", "Named Result is forbidden in this operation", "withField"},
        FailCase{"withoutFieldKey", derive("r |> withoutField(ot)", "Record"), "TYPE_MISMATCH",
                 "withoutField requires known nonoptional Record and Text", "withoutField"},
        FailCase{"keysOptional", derive("orr |> keys()", "Text[]"), "TYPE_MISMATCH",
                 "keys requires known nonoptional Record", "keys"},
        FailCase{"containsNumber", derive("t |> contains(1)", "Truth"), "TYPE_MISMATCH",
                 "contains requires known nonoptional Text and Text", "contains"},
        FailCase{"splitOptional", derive("ot |> split(\",\")", "Text[]"), "TYPE_MISMATCH",
                 "split requires known nonoptional Text and Text", "split"},
        FailCase{"joinText", derive("t |> join(\",\")", "Text"), "TYPE_MISMATCH",
                 "join requires known nonoptional Text[] and Text", "join"},
        FailCase{"sliceFloatCount", derive("t |> slice(0, f)", "Text"), "TYPE_MISMATCH",
                 "slice requires known nonoptional Text, Int start and Int count", "slice"},
        FailCase{"parseIntOptional", derive("ot |> parseInt()"), "TYPE_MISMATCH",
                 "parseInt requires known nonoptional Text", "parseInt"},
        FailCase{"parseFloatInt", derive("i |> parseFloat()", "Float"), "TYPE_MISMATCH",
                 "parseFloat requires known nonoptional Text", "parseFloat"},
        FailCase{"toTextOfText", derive("t |> toText()", "Text"), "TYPE_MISMATCH",
                 "toText requires known nonoptional Int, Float or Truth", "toText"},
        FailCase{"bitAndFloat", derive("f |> bitAnd(1)"), "TYPE_MISMATCH",
                 "Int bit operations require known nonoptional Int operands", "bitAnd"},
        FailCase{"bitNotOptional", derive("oi |> bitNot()"), "TYPE_MISMATCH",
                 "Int bit operations require known nonoptional Int operands", "bitNot"},
        FailCase{"quotientFloat", derive("i |> quotient(f)"), "TYPE_MISMATCH",
                 "quotient requires two known nonoptional Int operands", "quotient"},
        FailCase{"remainderOptional", derive("i |> remainder(oi)"), "TYPE_MISMATCH",
                 "remainder requires two known nonoptional Int operands", "remainder"},
        FailCase{"presentTruth", derive("ob |> present()", "Truth"), "TYPE_MISMATCH",
                 "present requires known Optional DATA; scalar Truth is excluded", "present"},
        FailCase{"requireKnown", derive("i |> require()"), "TYPE_MISMATCH",
                 "require requires known Optional DATA; scalar Truth is excluded", "require"},
        FailCase{"orElseUnknown", derive("unknown |> orElse(1)"), "TYPE_MISMATCH",
                 "orElse requires known Optional DATA; scalar Truth is excluded", "orElse"},
        FailCase{"orElseUnknownFallback", derive("oi |> orElse(unknown)"), "TYPE_MISMATCH",
                 "orElse fallback requires nonoptional Int, received Unknown", "orElse"},
        FailCase{"orElseOptionalFallback", derive("oi |> orElse(oi)"), "TYPE_MISMATCH",
                 "orElse fallback requires nonoptional Int, received Int?", "orElse"},
        FailCase{"concatEmptyReceiver", derive("[] |> concat(xs)", "Int[]"), "TYPE_MISMATCH",
                 "concat requires a known nonoptional primitive or Record array receiver",
                 "concat"},
        FailCase{"concatNarrowing", derive("xs |> concat(fs)", "Int[]"), "TYPE_MISMATCH",
                 "concat RHS requires a nonoptional array assignable to Int[], received Float[]",
                 "concat"},
        FailCase{"concatOptional", derive("xs |> concat(oxs)", "Int[]"), "TYPE_MISMATCH",
                 "concat RHS requires a nonoptional array assignable to Int[], received Int[]?",
                 "concat"},
        FailCase{"appendEmptyReceiver", derive("[] |> append(1)", "Int[]"), "TYPE_MISMATCH",
                 "append requires a known nonoptional primitive or Record array", "append"},
        FailCase{"appendItem", derive("xs |> append(t)", "Int[]"), "TYPE_MISMATCH",
                 "append item requires Int, received Text", "append"},
        FailCase{"atEmptyReceiver", derive("[] |> at(0)"), "TYPE_MISMATCH",
                 "at requires a known nonoptional primitive or Record array", "at(0"},
        FailCase{"atFloatIndex", derive("xs |> at(f)"), "TYPE_MISMATCH",
                 "at requires a known nonoptional Int index", "at(f"}),
    label);

// All errors here point at the callback's name, even when the receiver or the seed is at fault, as
// oxs |> sortBy(key) shows. A callback or seed involving a Result takes a separate path: mk, with
// one parameter, gives RESULT_TYPE, but mk2, with two, is refused for its parameter count first.
// fold and repeat behave the same way with mk(1) as seed. The widen cases require the callback's
// result to equal the state type exactly, because each result is fed back as the next state; Float
// does not pass for Int there. A seed of 1.5 fails for the same Int state.
INSTANTIATE_TEST_SUITE_P(
    HigherOrder, TypingDiagnosticTest,
    ::testing::Values(
        FailCase{"sortByOptionalList", derive("oxs |> sortBy(key)", "Int[]"), "TYPE_MISMATCH",
                 "sortBy requires a known nonoptional primitive or Record array", "key)"},
        FailCase{"sortByUnknownCallback", derive("xs |> sortBy(nope)", "Int[]"), "UNKNOWN_CALL",
                 "Unknown source callback nope", "nope"},
        FailCase{"sortByEffectCallback", derive("rs |> sortBy(ask)", "Record[]"), "FUNCTION_EFFECT",
                 "Effect function cannot be used in a pure function or handler", "ask)"},
        FailCase{"sortByTruthKey", derive("xs |> sortBy(truthy)", "Int[]"), "TYPE_MISMATCH",
                 "sortBy callback truthy requires exactly one nonoptional primitive or Record "
                 "parameter and exact "
                 "Int, Float or Text result",
                 "truthy)"},
        FailCase{"sortByItem", derive("ts |> sortBy(key)", "Text[]"), "TYPE_MISMATCH",
                 "sortBy callback key requires Int, received Text", "key)"},
        FailCase{"sortByResultKey", derive("xs |> sortBy(mk)", "Int[]"), "RESULT_TYPE",
                 "Named Result is forbidden in this operation", "mk)"},
        FailCase{"sortByResultKeyTwoParameters", derive("xs |> sortBy(mk2)", "Int[]"),
                 "TYPE_MISMATCH", "sortBy requires exactly one ordinary callback parameter",
                 "mk2)"},
        FailCase{"filterIntPredicate", derive("xs |> filter(key)", "Int[]"), "TYPE_MISMATCH",
                 "filter callback key requires exactly one nonoptional primitive or Record "
                 "parameter and exact "
                 "Truth result",
                 "key)"},
        FailCase{"filterItem", derive("fs |> filter(truthy)", "Float[]"), "TYPE_MISMATCH",
                 "filter callback truthy requires Int, received Float", "truthy)"},
        FailCase{"filterEmptyReceiver", derive("[] |> filter(truthy)", "Int[]"), "TYPE_MISMATCH",
                 "filter requires a known nonoptional primitive or Record array", "truthy)"},
        FailCase{"filterResultTwoParameters", derive("xs |> filter(mk2)", "Int[]"), "TYPE_MISMATCH",
                 "filter requires exactly one ordinary callback parameter", "mk2)"},
        FailCase{"eachOptionalList", derive("oxs |> each(key)", "Int[]"), "TYPE_MISMATCH",
                 "each requires a known nonoptional primitive or Record array", "key)"},
        FailCase{"eachOptionalParameter", derive("xs |> each(opt)", "Int[]"), "TYPE_MISMATCH",
                 "each callback opt requires exactly one nonoptional primitive or Record parameter "
                 "and result",
                 "opt)"},
        FailCase{"eachResultCallback", derive("xs |> each(mk)", "Int[]"), "RESULT_TYPE",
                 "Named Result is forbidden in this operation", "mk)"},
        FailCase{"eachResultTwoParameters", derive("xs |> each(mk2)", "Int[]"), "TYPE_MISMATCH",
                 "each requires exactly one ordinary callback parameter", "mk2)"},
        FailCase{"eachItem", derive("ts |> each(key)", "Int[]"), "TYPE_MISMATCH",
                 "each callback key requires Int, received Text", "key)"},
        FailCase{"foldOptionalList", derive("oxs |> fold(pair, 0)"), "TYPE_MISMATCH",
                 "fold requires a known nonoptional primitive or Record array", "pair,"},
        FailCase{"foldOneParameter", derive("xs |> fold(key, 0)"), "TYPE_MISMATCH",
                 "fold callback key requires exactly two nonoptional primitive or Record "
                 "parameters and result",
                 "key,"},
        FailCase{"foldWidenedResult", derive("xs |> fold(widen, 0)", "Float"), "TYPE_MISMATCH",
                 "fold callback widen result must exactly match state type Int", "widen,"},
        FailCase{"foldSeed", derive("xs |> fold(pair, 1.5)"), "TYPE_MISMATCH",
                 "fold callback pair seed requires Int, received Float", "pair,"},
        FailCase{"foldItem", derive("fs |> fold(pair, 0)"), "TYPE_MISMATCH",
                 "fold callback pair item requires Int, received Float", "pair,"},
        FailCase{"foldResultSeed", derive("xs |> fold(pair, mk(1))"), "RESULT_TYPE",
                 "Named Result is forbidden in this operation", "pair,"},
        FailCase{"foldResultSeedOneParameter", derive("xs |> fold(key, mk(1))"), "TYPE_MISMATCH",
                 "fold requires exactly two callback parameters and an ordinary item domain",
                 "key,"},
        FailCase{"repeatOptionalCount", derive("oi |> repeat(pair, 0)"), "TYPE_MISMATCH",
                 "repeat requires a known nonoptional Int count", "pair,"},
        FailCase{"repeatFloatIndex", derive("i |> repeat(rbad, 0)"), "TYPE_MISMATCH",
                 "repeat callback rbad requires exactly two nonoptional parameters: primitive or "
                 "Record state and "
                 "Int index, with primitive or Record result",
                 "rbad,"},
        FailCase{"repeatWidenedResult", derive("i |> repeat(widen, 0)", "Float"), "TYPE_MISMATCH",
                 "repeat callback widen result must exactly match state type Int", "widen,"},
        FailCase{"repeatSeed", derive("i |> repeat(pair, 1.5)"), "TYPE_MISMATCH",
                 "repeat callback pair seed requires Int, received Float", "pair,"},
        FailCase{"repeatResultSeedFloatIndex", derive("i |> repeat(rbad, mk(1))"), "TYPE_MISMATCH",
                 "repeat requires exactly two callback parameters and an Int index", "rbad,"},
        FailCase{"repeatResultSeed", derive("i |> repeat(pair, mk(1))"), "RESULT_TYPE",
                 "Named Result is forbidden in this operation", "pair,"}),
    label);

// Pins both sides of the limit. Additions nest to the left, so 7 + 1 + 1 is read as (7 + 1) + 1,
// and each further addition pushes the first operand one level deeper. With 63 additions the 7
// sits at depth 64 and passes; with 64 it sits at depth 65 and is the operand that crosses the
// limit.
TEST(TypingDepth, SixtyThreeChainedAdditionsPassAndSixtyFourFailAtTheFirstOperand) {
  // Starts with 7 and adds only ones, so the marker "7" matches a single place in the source.
  // chain(2) holds the expression 7 + 1 + 1. The module has neither HELPERS nor INPUTS, which
  // leaves this chain as its only expression.
  auto chain = [](int additions) {
    std::string e = "7";
    for (int k = 0; k < additions; ++k) e += " + 1";
    return "kestusky m { derive d: Int = " + e + " output d }";
  };
  EXPECT_NO_THROW(compileAgent(chain(63)));
  expectDiagnostic(chain(64), "DEPTH_LIMIT", "Expression depth limit is 64", "7");
}

// Compares complete rendered nodes, so the order and the presence of keys count as much as their
// values. A new key on binary, literal or ref nodes means updating these strings.
TEST(TextConcatenation, MarksOnlyTextPlus) {
  const ProgramPtr p = compileAgent(
      "kestusky m { input t: Text derive a: Text = \"x\" + t derive n: Int = 1 + 2 output a output "
      "n }");
  // One Text literal and one Text input suffice for the mark, which comes after both operands. The
  // ref node carries just its name, so the mark on the binary node is what tells a reader of this
  // output that the plus joins text.
  EXPECT_EQ(
      renderNode(*p->findDerive(u"a")->expression),
      R"({"kind":"binary","operator":"+","left":{"kind":"literal","value":"x","type":"Text"},)"
      R"("right":{"kind":"ref","name":"t"},"textConcat":true})");
  // For numbers the textConcat key is left out altogether, not written as false. The tree keeps
  // the addition as written, with 1 and 2 as separate literals and no folding to 3.
  EXPECT_EQ(renderNode(*p->findDerive(u"n")->expression),
            R"({"kind":"binary","operator":"+","left":{"kind":"literal","value":1,"type":"Int"},)"
            R"("right":{"kind":"literal","value":2,"type":"Int"}})");
  // Fixes the version number carried by the compiled program, so a change of that number has to be
  // made here as well.
  EXPECT_EQ(p->version, 6);
}

// Both stages work on s, a derive declared with type S, not directly on the output of asSchema.
// The schema name in their nodes therefore has to come from the type of the referenced value.
TEST(SchemaStages, RecordTheSchemaOfTheirValue) {
  const ProgramPtr p = compileAgent(
      "schema S { name: Text } kestusky m { input r: Record derive s: S = r |> asSchema(S) "
      "derive n: Text = s |> field(\"name\") derive back: Record = s |> toRecord() output n output "
      "back }");
  // The inner ref node says only "s". Without the schema entry on the outer node, the rendered
  // expression would not show which schema the field name belongs to.
  EXPECT_EQ(
      renderNode(*p->findDerive(u"n")->expression),
      R"({"kind":"schemaField","value":{"kind":"ref","name":"s"},"field":"name","schema":"S"})");
  // toRecord gives up the named schema in its result type, yet its node still records S as the
  // schema of the value it started from.
  EXPECT_EQ(renderNode(*p->findDerive(u"back")->expression),
            R"({"kind":"toRecord","value":{"kind":"ref","name":"s"},"schema":"S"})");
}

// A function passed by name to a stage must count as called, or a cycle through it would go
// unnoticed. Both programs close the loop with one callback edge and one direct call.
TEST(CallSets, CallbacksOfAFunctionCountAsCallsForRecursion) {
  // The path is f to p through filter(p), then p back to f through len(f(x)). Looking at direct
  // calls alone would find just the second step and no cycle. The marker includes ": Int" so that
  // it names the declaration of f and not the call f(x) inside p.
  expectDiagnostic(
      "fn f(x: Int) -> Int[] { return [x] |> filter(p) } fn p(x: Int) -> Truth { return len(f(x)) "
      "> 0 } "
      "kestusky m { derive d: Int[] = f(1) output d }",
      "FUNCTION_CYCLE", "Recursive function cycle includes f", "f(x: Int)");
  // The same loop through a match handler: f names h as its success handler and h calls f. The
  // error handler e calls nothing and is there because match takes two handlers. Again the cycle
  // is reported at the declaration of f, the function named in the message.
  expectDiagnostic(
      "result R: Int; fn f(x: Int) -> Int { return x |> ok(R) |> match(h, e) } fn h(x: Int) -> Int "
      "{ return f(x) } "
      "fn e(x: Text) -> Int { return 0 } kestusky m { derive d: Int = f(1) output d }",
      "FUNCTION_CYCLE", "Recursive function cycle includes f", "f(x: Int) -> Int {");
}

}  // namespace
}  // namespace kestu::compiler
