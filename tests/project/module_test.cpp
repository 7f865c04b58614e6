/*
 * Checks that parseFile turns one source text into a ModuleRecord whose offsets point back into
 * that text, and that failures name a place in the author's file. The first test parses one sample
 * and compares the record part by part. The second hands exceptions straight to
 * originalDiagnostic, which ties them to a path and position. The remaining tests come from a
 * table: each FailureCase is parsed by one parameterized test, whose two catch clauses sort the
 * outcome into project and compile diagnostics.
 */
#include "project/module.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "base/text.h"
#include "compiler/diagnostic.h"
#include "project/diagnostic.h"

namespace kestu::project {
namespace {

using base::u16;

// Expected positions are searched for instead of typed as numbers, so they move along when the
// sample is edited. The search takes the first match at or after from, so a needle that also
// occurs earlier needs a from behind that occurrence. Offsets count UTF-16 units from 0.
std::uint32_t offsetOf(const std::u16string& source, std::u16string_view needle,
                       std::size_t from = 0) {
  const std::size_t at = source.find(needle, from);
  EXPECT_NE(at, std::u16string::npos) << base::toUtf8(needle);
  return static_cast<std::uint32_t>(at);
}

std::u16string slice(const std::u16string& source, compiler::SourceRange r) {
  return source.substr(r.start, r.end - r.start);
}

TEST(ParseFile, ReadsImportsDeclarationsAndReferencePositions) {
  // The sample mixes accepted forms: a CRLF break beside LF ones, imports with and without inner
  // spaces, a space before a semicolon, a quoted field key and a semicolon after a function body.
  // Changing the two import lines also changes the counts 16, 51 and 34 below.
  const std::u16string source =
      u"import { double, Person } from \"../lib/util.kestu\";\r\n"
      u"import {Lookup} from \"./r.kestu\" ;\n"
      u"result Hit: Record;\n"
      u"schema Pair { left: Int, \"right side\": Text[] }\n"
      u"effect fn ask(request: Record) -> Record { return tools.call(request) }\n"
      u"fn twice(x: Int) -> Int { let y: Pair = x; return double(x) + y; };\n"
      u"kestusky demo {\n"
      u"  input count: Int = 3\n"
      u"  derive p: Person = {a: 1} |> asSchema(Person)\n"
      u"  derive r: Hit = count |> ok(Hit)\n"
      u"  derive m: Int = r |> match(onOk, onErr)\n"
      u"  output p\n"
      u"}\n";
  // True marks the file as the entry, where a kestusky block may follow the functions; the table
  // below has such a block refused when the flag is false.
  const ModuleRecord m = parseFile(u"app/main.kestu", source, true);

  ASSERT_EQ(m.imports.size(), 2u);
  // Import paths are resolved against the importing file's folder: ../lib/util.kestu leaves app/
  // and becomes lib/util.kestu, while ./r.kestu becomes app/r.kestu.
  EXPECT_EQ(m.imports[0].path, u"lib/util.kestu");
  EXPECT_EQ(m.imports[0].names, (std::vector<std::u16string>{u"double", u"Person"}));
  // An import's offset is that of the opening quote of its path, not of the import keyword. The
  // table's failures about path aliases and conflicting bindings point to the same spot.
  EXPECT_EQ(m.imports[0].offset, offsetOf(source, u"\"../lib"));
  EXPECT_EQ(m.imports[1].path, u"app/r.kestu");
  EXPECT_EQ(m.imports[1].offset, offsetOf(source, u"\"./r"));
  EXPECT_EQ(m.bindings,
            (std::vector<std::pair<std::u16string, std::u16string>>{{u"double", u"lib/util.kestu"},
                                                                    {u"Person", u"lib/util.kestu"},
                                                                    {u"Lookup", u"app/r.kestu"}}));

  // One blank per token of both statements; applying them keeps every line
  // break and leaves the rest of the file as written.
  EXPECT_EQ(m.removals.size(), 16u);
  // The first statement has 9 tokens and the second 7, hence 16 removals. A copy is edited because
  // the original is still needed for the comparison.
  std::u16string blanked = source;
  for (const Replacement& r : m.removals) {
    // Each text is as long as the range it covers, so a replacement moves nothing behind it and
    // the order of the removals doesn't matter. The check is fatal because a different length
    // would shift the ranges still to come.
    ASSERT_EQ(r.text.size(), r.end - r.start);
    blanked.replace(r.start, r.end - r.start, r.text);
  }
  // Before the first declaration the import lines become 51 and 34 blanks, their exact lengths
  // without the line breaks. That keeps later offsets and line numbers equal to those in the
  // author's file.
  const std::size_t body = offsetOf(source, u"result");
  EXPECT_EQ(blanked.substr(body), source.substr(body));
  EXPECT_EQ(blanked.substr(0, body),
            std::u16string(51, u' ') + u"\r\n" + std::u16string(34, u' ') + u"\n");

  // The expression range holds the returned expression alone: no return keyword, no closing
  // semicolon and, for twice, not the let in front of it.
  ASSERT_EQ(m.functions.size(), 2u);
  EXPECT_EQ(m.functions[0].name, u"ask");
  EXPECT_EQ(slice(source, m.functions[0].expressionRange), u"tools.call(request)");
  EXPECT_EQ(m.functions[1].name, u"twice");
  EXPECT_EQ(slice(source, m.functions[1].expressionRange), u"double(x) + y");
  EXPECT_EQ(m.effectMarkerOffsets, (std::set<std::uint32_t>{offsetOf(source, u"effect")}));

  ASSERT_EQ(m.schemas.size(), 1u);
  EXPECT_EQ(m.schemas[0].name, u"Pair");
  ASSERT_EQ(m.schemas[0].fields.size(), 2u);
  EXPECT_EQ(m.schemas[0].fields[1].key, u"right side");
  EXPECT_EQ(m.schemas[0].fields[1].type, u"Text[]");
  ASSERT_EQ(m.results.size(), 1u);
  EXPECT_EQ(m.results[0].name, u"Hit");
  EXPECT_EQ(m.results[0].successType, u"Record");
  EXPECT_EQ(m.tokens[m.results[0].token].value, u"Hit");

  const std::size_t fnAsk = offsetOf(source, u"effect fn");
  const std::size_t twice = offsetOf(source, u"fn twice");
  const std::size_t block = offsetOf(source, u"kestusky");
  // Annotations are the types of parameters, returns, lets, inputs and derives, nine here.
  // Comparing the whole set also shows that the types inside schema Pair and after result Hit are
  // not among them. The searches start at a given declaration because Record and Int occur several
  // times.
  EXPECT_EQ(m.annotationOffsets,
            (std::set<std::uint32_t>{
                offsetOf(source, u"Record)", fnAsk), offsetOf(source, u"Record {", fnAsk),
                offsetOf(source, u"Int)", twice), offsetOf(source, u"Int {", twice),
                offsetOf(source, u"Pair =", twice), offsetOf(source, u"Int = 3", block),
                offsetOf(source, u"Person =", block), offsetOf(source, u"Hit =", block),
                offsetOf(source, u"Int = r", block)}));
  // The offset is that of the name in the argument, not of asSchema or ok. The closing parenthesis
  // in the needles skips the earlier mentions of Person and Hit.
  EXPECT_EQ(m.schemaReferenceOffsets, (std::set<std::uint32_t>{offsetOf(source, u"Person)")}));
  EXPECT_EQ(m.resultReferenceOffsets, (std::set<std::uint32_t>{offsetOf(source, u"Hit)")}));
  EXPECT_EQ(m.matchHandlerOffsets,
            (std::set<std::uint32_t>{offsetOf(source, u"onOk"), offsetOf(source, u"onErr")}));
}

TEST(OriginalDiagnostic, TiesOnceAndLeavesOtherErrorsAlone) {
  const std::u16string text = u"a\nbcd";
  // A compile diagnostic is rebuilt for the file: its suffix follows the file.
  auto tied = originalDiagnostic(
      std::make_exception_ptr(compiler::CompileDiagnostic(u"", 0, "SYNTAX", "Broken")), u"x.kestu",
      text, 4);
  try {
    std::rethrow_exception(tied);
  } catch (const compiler::CompileDiagnostic& e) {
    EXPECT_EQ(e.message(), "Broken (line 2, column 3)");
    EXPECT_EQ(e.offset(), 4u);
    EXPECT_EQ(e.sourcePath(), std::optional<std::u16string>(u"x.kestu"));
  }
  // Tying again changes nothing.
  auto again = originalDiagnostic(tied, u"y.kestu", u"", 0);
  try {
    std::rethrow_exception(again);
  } catch (const compiler::CompileDiagnostic& e) {
    // The second call passes another path and an empty text, so the old path and a line of 2 show
    // that nothing was worked out again.
    EXPECT_EQ(e.sourcePath(), std::optional<std::u16string>(u"x.kestu"));
    EXPECT_EQ(e.line(), 2u);
  }
  // A project diagnostic gets the place; the default offset is 0.
  try {
    std::rethrow_exception(originalDiagnostic(
        std::make_exception_ptr(ProjectDiagnostic("PROJECT_X", "m")), u"x.kestu", text));
  } catch (const ProjectDiagnostic& e) {
    ASSERT_TRUE(e.place());
    EXPECT_EQ(e.place()->offset, 0u);
    EXPECT_EQ(e.place()->line, 1u);
  }
  const auto other = std::make_exception_ptr(std::runtime_error("other"));
  // Two exception_ptr values that aren't null are equal when they refer to the same exception
  // object, so this expects the very error back, not a wrapped one.
  EXPECT_EQ(originalDiagnostic(other, u"x.kestu", text), other);
}

// One row of the failure table. Offsets count from 0, lines and columns from 1, so on the first
// line the column is the offset plus 1.
struct FailureCase {
  // Ends up in the test name, so it has to be unique in the table and made of letters, digits or
  // underscores.
  const char* name;
  std::string source;
  bool entry;
  const char* kind;  // "project" or "compile"
  const char* code;
  std::string message;  // as reported, compile messages with their suffix
  std::size_t offset;
  std::size_t line;
  std::size_t column;
};

class ParseFileFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ParseFileFailure, IsTiedToTheFile) {
  const FailureCase& c = GetParam();
  try {
    parseFile(u"lib/m.kestu", u16(c.source), c.entry);
    FAIL() << "parsed";
  } catch (const ProjectDiagnostic& e) {
    EXPECT_STREQ(c.kind, "project");
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    ASSERT_TRUE(e.place());
    EXPECT_EQ(e.place()->path, u"lib/m.kestu");
    EXPECT_EQ(e.place()->offset, c.offset);
    EXPECT_EQ(e.place()->line, c.line);
    EXPECT_EQ(e.place()->column, c.column);
  } catch (const compiler::CompileDiagnostic& e) {
    EXPECT_STREQ(c.kind, "compile");
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    ASSERT_TRUE(e.sourcePath());
    EXPECT_EQ(*e.sourcePath(), u"lib/m.kestu");
    EXPECT_EQ(e.offset(), c.offset);
    EXPECT_EQ(e.line(), c.line);
    EXPECT_EQ(e.column(), c.column);
  }
}

// The table expects offset 253, the name in the last line: R0 to R9 give ten lines of 15 units,
// R10 to R15 six of 16, together 246, and the word result with its space adds 7.
std::string seventeenResults() {
  std::string s;
  for (int i = 0; i < 17; ++i) s += "result R" + std::to_string(i) + ": Int\n";
  return s;
}

const std::string kSyntax = "Unsupported source import syntax";

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFileFailure,
    ::testing::Values(
        FailureCase{"EmptyImportList", "import {} from \"./a.kestu\";", false, "project",
                    "PROJECT_IMPORT", kSyntax, 8, 1, 9},
        FailureCase{"ImportWithoutSemicolon", "import {a} from \"./a.kestu\"\n", false, "project",
                    "PROJECT_IMPORT", kSyntax, 28, 2, 1},
        FailureCase{"ImportPathNotText", "import {a} from a;", false, "project", "PROJECT_IMPORT",
                    kSyntax, 16, 1, 17},
        FailureCase{"ImportReservedName", "import {fn} from \"./a.kestu\";", false, "project",
                    "PROJECT_IMPORT", kSyntax, 8, 1, 9},
        FailureCase{"ImportBuiltin", "import {len} from \"./a.kestu\";", false, "project",
                    "PROJECT_DUPLICATE", "Duplicate or builtin import binding", 8, 1, 9},
        FailureCase{"ImportNameTwice", "import {a, a} from \"./a.kestu\";", false, "project",
                    "PROJECT_DUPLICATE", "Duplicate or builtin import binding", 11, 1, 12},
        FailureCase{"ImportPathAlias",
                    "import {a} from \"./a.kestu\";\nimport {b} from \"./x/../a.kestu\";", false,
                    "project", "PROJECT_DUPLICATE", "Duplicate import path or path alias", 45, 2,
                    17},
        FailureCase{"ImportEscapes", "import {a} from \"../../a.kestu\";", false, "project",
                    "PROJECT_PATH", "Import escapes the virtual root", 16, 1, 17},
        FailureCase{"ImportConflictsWithLocal",
                    "import {f} from \"./a.kestu\";\nfn f() -> Int { return 1 }", false, "project",
                    "PROJECT_DUPLICATE",
                    "An imported binding conflicts with an import or local function", 16, 1, 17},
        FailureCase{"ImportConflictsWithImport",
                    "import {f} from \"./a.kestu\";\nimport {f} from \"./b.kestu\";", false,
                    "project", "PROJECT_DUPLICATE",
                    "An imported binding conflicts with an import or local function", 45, 2, 17},
        FailureCase{"LibraryWithModule",
                    "fn f() -> Int { return 1 }\nkestusky m { input v: Int = 0 output v }", false,
                    "project", "PROJECT_IMPORT",
                    "Imported libraries may contain imports and pure function declarations only",
                    27, 2, 1},
        FailureCase{
            "ReservedPrefixInBody", "fn f() -> Int { return __kestu_module_x }", false, "project",
            "PROJECT_RESERVED",
            "Identifiers beginning with the internal module prefix are reserved for linking", 23, 1,
            24},
        FailureCase{"BuiltinFunction", "fn sum() -> Int { return 1 }", false, "project",
                    "PROJECT_DUPLICATE", "Duplicate or builtin local function", 3, 1, 4},
        FailureCase{"ResultClashesWithFunction", "fn R() -> Int { return 1 }\nresult R: Int", false,
                    "project", "PROJECT_DUPLICATE", "Duplicate or builtin local Result", 34, 2, 8},
        FailureCase{"SchemaClashesWithFunction", "fn f() -> Int { return 1 }\nschema f { a: Int }",
                    false, "project", "PROJECT_DUPLICATE", "Duplicate or builtin local schema", 34,
                    2, 8},
        FailureCase{
            "OptionalSchemaField", "schema S { a: Int? }", false, "compile", "SCHEMA_FIELD_TYPE",
            "Schema fields require one required reader domain (line 1, column 15)", 14, 1, 15},
        FailureCase{"EmptySchema", "schema S {}", false, "compile", "SCHEMA_LIMIT",
                    "A schema requires at least one field (line 1, column 8)", 7, 1, 8},
        FailureCase{"TrailingComma", "schema S { a: Int, }", false, "compile", "SYNTAX",
                    "Schema fields do not permit a trailing comma (line 1, column 20)", 19, 1, 20},
        FailureCase{"DuplicateKey", "schema S { a: Int, \"a\": Text }", false, "compile",
                    "DUPLICATE", "Duplicate schema field key (line 1, column 20)", 19, 1, 20},
        FailureCase{"NumberKey", "schema S { 1: Int }", false, "compile", "SCHEMA_FIELD",
                    "Schema keys require a bounded identifier or literal Text (line 1, column 12)",
                    11, 1, 12},
        FailureCase{"FieldWithoutColon", "schema S { a Int }", false, "compile", "SYNTAX",
                    "Expected : in source module (line 1, column 14)", 13, 1, 14},
        FailureCase{"OptionalResult", "result R: Int?", false, "compile", "RESULT_SUCCESS_TYPE",
                    "Result success requires one required old domain (line 1, column 11)", 10, 1,
                    11},
        FailureCase{"ResultSuffix", "result R: Int[][]", false, "compile", "SYNTAX",
                    "Unexpected Result descriptor suffix (line 1, column 16)", 15, 1, 16},
        // Only "[" "]" is a list suffix: an unclosed "[" after a known type is
        // the syntax failure at the "[", after an unknown one the type's.
        FailureCase{"UnclosedBracketAfterFieldType", "schema P { a: Text[x] }", false, "compile",
                    "SYNTAX", "Expected } in source module (line 1, column 19)", 18, 1, 19},
        FailureCase{"UnclosedBracketAfterUnknownFieldType", "schema P { a: Txt[x] }", false,
                    "compile", "SCHEMA_FIELD_TYPE",
                    "Schema fields require one required reader domain (line 1, column 15)", 14, 1,
                    15},
        FailureCase{"BracketAtEndAfterFieldType", "schema P { a: Text[", false, "compile", "SYNTAX",
                    "Expected } in source module (line 1, column 19)", 18, 1, 19},
        FailureCase{"UnclosedBracketAfterResultType", "result R: Text[x]", false, "compile",
                    "SYNTAX", "Unexpected Result descriptor suffix (line 1, column 15)", 14, 1, 15},
        FailureCase{"UnclosedBracketAfterUnknownResultType", "result R: Txt[x]", false, "compile",
                    "RESULT_SUCCESS_TYPE",
                    "Result success requires one required old domain (line 1, column 11)", 10, 1,
                    11},
        FailureCase{
            "OptionalListResult", "result R: Text[]?", false, "compile", "RESULT_SUCCESS_TYPE",
            "Result success requires one required old domain (line 1, column 11)", 10, 1, 11},
        FailureCase{"ReservedResultName", "result Unknown: Int", false, "compile", "DUPLICATE",
                    "Reserved Result name (line 1, column 8)", 7, 1, 8},
        FailureCase{"KeywordResultName", "result fn: Int", false, "compile", "IDENTIFIER",
                    "Expected a non-reserved Result identifier (line 1, column 8)", 7, 1, 8},
        FailureCase{"KeywordSchemaName", "schema Int { a: Int }", false, "compile", "IDENTIFIER",
                    "Expected a non-reserved schema identifier (line 1, column 8)", 7, 1, 8},
        FailureCase{"SeventeenthResult", seventeenResults(), false, "compile", "RESULT_LIMIT",
                    "Result limit is 16 (line 17, column 8)", 253, 17, 8},
        FailureCase{"KeywordFunctionName", "fn input() -> Int { return 1 }", false, "compile",
                    "SYNTAX", "Expected a non-reserved identifier (line 1, column 4)", 3, 1, 4},
        FailureCase{"NoParameterList", "fn f -> Int { return 1 }", false, "compile", "SYNTAX",
                    "Function requires a parameter list (line 1, column 6)", 5, 1, 6},
        FailureCase{"UnclosedBody", "fn f() -> Int {\n  return { 1 }\n", false, "compile", "SYNTAX",
                    "Unclosed function body (line 3, column 1)", 31, 3, 1},
        FailureCase{"EntryWithoutModule", "fn f() -> Int { return 1 }\ninput", true, "compile",
                    "SYNTAX",
                    "Entry requires functions followed by one kestusky module (line 2, column 1)",
                    27, 2, 1},
        FailureCase{"LexicalErrorOnLineThree", "fn f() -> Int {\n  return 1\n  $ }", false,
                    "compile", "UNSUPPORTED_TOKEN", "Unsupported token \"$\" (line 3, column 3)",
                    29, 3, 3}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestu::project
