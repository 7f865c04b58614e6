// The `kestu` binary as a user meets it. Each case writes a small project
// into a fresh folder, runs the real `kestu` (and through it the real runner)
// with a command line, and checks standard output, standard error and the
// exit status exactly. `{dir}` in a case stands for the project folder,
// `{src}` for the source tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/value.h"
#include "broker/broker.h"
#include "kestu_process.h"

namespace kestu::tools {
namespace {

namespace fs = std::filesystem;
using base::Value;

// The source tree's folder, a string literal set at compile time. It leads to the example
// projects, the broken test projects and the error catalogue, so these tests need the tree in
// place when they run.
const std::string SOURCE = KESTU_SOURCE_DIR;
const std::string KESTU = std::string(KESTU_BIN_DIR) + "/kestu";

// One command line and what it must give. The tables fill the members by position, so a member
// added in the middle would shift the values after it in each row. `out` and `err` are whole
// texts, not fragments: a changed word, caret or line break fails the case.
struct Case {
  std::string name;
  // Pairs of a path relative to the project folder and the text to write there. Parent folders are
  // made as needed, so a path such as lib/words.kestu needs no entry of its own for `lib`.
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> args;
  int exit;
  std::string out;
  std::string err;
};

// GoogleTest picks this up by argument-dependent lookup, so a failing case is reported by its name
// and not as the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // An empty text is found at every position, so the loop below would go on inserting without end.
  // Returning the text unchanged covers a placeholder or path that happens to be empty.
  if (from.empty()) return text;
  // Going on after the inserted text, and not at its start, keeps a replacement that contains
  // `from` from being replaced again. With `{dir}` given as /tmp/x, \"{dir}/a {dir}/b\" becomes
  // \"/tmp/x/a /tmp/x/b\" in two steps.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// Holds no state. Each table below is instantiated on this one fixture and so runs the same test
// body; the prefixes Compile, Command, Project, Run and Cost keep their tests apart.
class CliCase : public ::testing::TestWithParam<Case> {};

// Gives an empty folder whose name joins the process id and the test's name, so test processes
// running side by side do not meet. Anything left there from before is removed first. The caller
// removes the folder when it is done; a test that stops at an ASSERT leaves it behind for a look.
fs::path freshDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("kestu-cli-" + std::to_string(getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

using testing::kestu;

// The path of a table row: its files are written, the placeholders in its arguments become real
// paths, the command runs, and the real paths in both outputs become placeholders again before
// they are compared with the row. Since the checks do not stop the test, a failing row shows its
// output, its errors and its status together.
TEST_P(CliCase, GivesItsOutputAndExitStatus) {
  const Case& c = GetParam();
  fs::path dir = freshDir(c.name);
  for (const auto& [path, text] : c.files) {
    fs::create_directories((dir / path).parent_path());
    // The stream closes at the end of the statement, so the file is complete before the command
    // reads it. Binary mode matters for sources that hold a byte which is not UTF-8.
    std::ofstream(dir / path, std::ios::binary) << text;
  }
  std::vector<std::string> args;
  for (const std::string& a : c.args)
    args.push_back(replaceAll(replaceAll(a, "{dir}", dir.string()), "{src}", SOURCE));
  BrokerResult r = kestu(args);
  auto placeholders = [&](const std::string& s) {
    // The project folder is replaced first. Should the temporary folder lie inside the source
    // tree, replacing the tree's path first would break up the longer path and `{dir}` would no
    // longer be found.
    return replaceAll(replaceAll(s, dir.string(), "{dir}"), SOURCE, "{src}");
  };
  EXPECT_EQ(placeholders(r.response), c.out);
  // The catalogue's meaning line follows the docs; its own test checks it.
  std::string err;
  // Standard error is rebuilt line by line without the meaning lines. Each line kept gets a
  // newline, so the expected text of a case has to end in one as well.
  std::istringstream lines(placeholders(r.stderrText));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("  meaning: ", 0) != 0) err += line + "\n";
  EXPECT_EQ(err, c.err);
  EXPECT_EQ(r.exitStatus, c.exit);
  fs::remove_all(dir);
}

// Takes up exactly three lines. Positions in the expected diagnostics count on that, so a line
// more or less here would move the line numbers in most of the tables below.
const std::string TOOL =
    "effect fn ask(request: Record) -> Record {\n  return tools.call(request)\n}\n";

// A one-file program with the tool function and `body` in its kestusky block.
std::vector<std::pair<std::string, std::string>> program(const std::string& body,
                                                         const std::string& before = "") {
  return {{"main.kestu", before + TOOL + "kestusky p {\n  use tools\n" + body + "}\n"}};
}

// ---------------------------------------------------------------------------
// Compile and project diagnostics: the compiler's line, unchanged, and the
// help line worked out beside it.

const Case COMPILE_CASES[] = {
    {"unknown_reference",
     program("  input topic: Text\n  derive a: Record = ask({q: topc})\n  output a\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:7:30: UNKNOWN_REFERENCE Unknown reference topc\n"
     "    derive a: Record = ask({q: topc})\n"
     "                               ^\n"
     "help: did you mean `topic`?\n"},
    {"reference_inside_a_function",
     program("  input topic: Text\n  derive a: Text = f(\"x\")\n  output a\n",
             "fn f(x: Text) -> Text {\n  return topic\n}\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:2:10: UNKNOWN_REFERENCE Unknown reference topic\n"
     "    return topic\n"
     "           ^\n"
     "help: `topic` belongs to the kestusky block; a function sees only its parameters and "
     "`let` locals: pass it in as an argument\n"},
    {"unknown_function_near_a_builtin",
     program("  input topic: Text\n  derive n: Int = lenn(topic)\n  output n\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:7:19: UNKNOWN_CALL Unknown function lenn\n"
     "    derive n: Int = lenn(topic)\n"
     "                    ^\n"
     "help: did you mean `len`?\n"},
    {"function_of_a_library_not_imported",
     {{"main.kestu", TOOL + "kestusky p {\n  use tools\n  input w: Text\n"
                            "  derive loud: Text = shout(w)\n  output loud\n}\n"},
      {"lib/words.kestu", "fn shout(w: Text) -> Text {\n  return w + \"!\"\n}\n"}},
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:7:23: UNKNOWN_CALL Unknown function shout\n"
     "    derive loud: Text = shout(w)\n"
     "                        ^\n"
     "help: `shout` is declared in lib/words.kestu, which main.kestu does not import: add "
     "`import { shout } from \"./lib/words.kestu\";`\n"},
    {"misspelt_function_of_an_imported_library",
     {{"main.kestu", "import { whisper } from \"./lib/words.kestu\";\n" + TOOL +
                         "kestusky p {\n  use tools\n  input w: Text\n"
                         "  derive loud: Text = shuot(w)\n  output loud\n}\n"},
      {"lib/words.kestu",
       "fn shout(w: Text) -> Text {\n  return w + \"!\"\n}\nfn whisper(w: Text) -> Text {\n"
       "  return w\n}\n"}},
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:8:23: UNKNOWN_CALL Unknown function shuot\n"
     "    derive loud: Text = shuot(w)\n"
     "                        ^\n"
     "help: did you mean `shout`? `shout` is declared in lib/words.kestu: add it to the import, "
     "`import { whisper, shout } from \"./lib/words.kestu\";`\n"},
    {"import_binding_the_library_lacks",
     {{"main.kestu", "import { whispr } from \"./lib/words.kestu\";\n" + TOOL +
                         "kestusky p {\n  use tools\n  input w: Text\n"
                         "  derive quiet: Text = whispr(w)\n  output quiet\n}\n"},
      {"lib/words.kestu", "fn whisper(w: Text) -> Text {\n  return w\n}\n"}},
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:1:24: PROJECT_IMPORT Requested binding is not declared by its target library; "
     "re-exports are unsupported\n"
     "  import { whispr } from \"./lib/words.kestu\";\n"
     "                         ^\n"
     "help: lib/words.kestu declares no `whispr`; did you mean `whisper`?\n"},
    {"misspelt_stage",
     program("  input xs: Int[]\n  derive ys: Int[] = xs |> tkae(2)\n  output ys\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:7:28: PIPELINE Unsupported pipeline stage tkae\n"
     "    derive ys: Int[] = xs |> tkae(2)\n"
     "                             ^\n"
     "help: did you mean `take`? (list |> take(3))\n"},
    {"function_written_as_a_stage",
     program("  input t: Text\n  derive n: Int = t |> len()\n  output n\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:7:24: PIPELINE Unsupported pipeline stage len\n"
     "    derive n: Int = t |> len()\n"
     "                         ^\n"
     "help: `len` is a function, not a pipe stage: write `len(value)`\n"},
    {"type_of_another_language",
     program("  input n: Integer\n  output n\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:6:12: TYPE Expected Int, Float, Text, Truth, or Record type\n"
     "    input n: Integer\n"
     "             ^\n"
     "help: did you mean `Int`?\n"},
    {"unknown_type_beside_declared_schemas",
     program("  derive message: Txt = \"a\"\n  output message\n", "schema Item { title: Text }\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:7:19: TYPE Unknown annotation type Txt\n"
     "    derive message: Txt = \"a\"\n"
     "                    ^\n"
     "help: did you mean `Text`?\n"},
    {"let_in_the_kestusky_block",
     program("  let n = 1;\n  output n\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:6:3: UNSUPPORTED Expected use, input, derive, or output; received let\n"
     "    let n = 1;\n"
     "    ^\n"
     "help: there is no `let` outside a function: name a value in the kestusky block with `derive "
     "n: Int = 1`; `let n: Int = expression;` is a function's local\n"},
    {"let_without_its_type",
     program("  input n: Int\n  derive m: Int = f(n)\n  output m\n",
             "fn f(x: Int) -> Int {\n  let y = x + 1;\n  return y\n}\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:2:9: SYNTAX Expected :, received =\n"
     "    let y = x + 1;\n"
     "          ^\n"
     "help: a `let` names its type: `let y: Type = expression;` (Int, Float, Text, Truth, Record, "
     "...)\n"},
    {"let_without_its_semicolon",
     program("  input n: Int\n  derive m: Int = f(n)\n  output m\n",
             "fn f(x: Int) -> Int {\n  let y: Int = x + 1\n  return y\n}\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:3:3: SYNTAX Expected ;, received return\n"
     "    return y\n"
     "    ^\n"
     "help: end the `let` with `;`: `let name: Type = expression;`\n"},
    {"record_literal_with_a_trailing_comma",
     program("  derive r: Record = {a: 1, b: 2,}\n  output r\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:6:34: RECORD_KEY Record keys require an identifier or Text literal\n"
     "    derive r: Record = {a: 1, b: 2,}\n"
     "                                   ^\n"
     "help: remove the trailing comma: the last field of a record literal has no comma after it\n"},
    {"assignment_written_for_a_comparison",
     program("  input n: Int\n  derive same: Truth = choose(n = 1, \"yes\", \"no\", \"unknown\")\n"
             "  output same\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:7:33: SYNTAX Expected ), received =\n"
     "    derive same: Truth = choose(n = 1, \"yes\", \"no\", \"unknown\")\n"
     "                                  ^\n"
     "help: `==` compares (`n == 1`); a single `=` only gives a derive, an input's default or a "
     "`let` its value\n"},
    {"comparison_of_text_with_int",
     program("  input n: Int\n  input t: Text\n  derive same: Truth = t == n\n  output same\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:8:26: TYPE_MISMATCH Comparison requires compatible typed operands\n"
     "    derive same: Truth = t == n\n"
     "                           ^\n"
     "help: the left side is Text and the right side Int; compare values of one type: turn a "
     "number into Text with `(n |> toText())`, a Text into an Int with `(t |> parseInt())` (a "
     "Float with `parseFloat()`)\n"},
    {"unknown_schema",
     program("  input r: Record\n  derive s: Text = r |> asSchema(Sourse) |> field(\"t\")\n"
             "  output s\n",
             "schema Source { t: Text }\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:8:25: SCHEMA_REFERENCE Unknown schema asSchema\n"
     "    derive s: Text = r |> asSchema(Sourse) |> field(\"t\")\n"
     "                          ^\n"
     "help: did you mean `Source`?\n"},
    {"schema_field",
     program("  input r: Record\n  derive s: Text = r |> asSchema(Source) |> field(\"titel\")\n"
             "  output s\n",
             "schema Source { title: Text, url: Text }\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:8:45: SCHEMA_FIELD Schema Source has no declared field \"titel\"\n"
     "    derive s: Text = r |> asSchema(Source) |> field(\"titel\")\n"
     "                                              ^\n"
     "help: did you mean \"title\"?\n"},
    {"choose_arity",
     program("  input n: Int\n  derive a: Int = choose(n > 1, 2)\n  output a\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:7:19: TYPE_MISMATCH choose expects 4 arguments\n"
     "    derive a: Int = choose(n > 1, 2)\n"
     "                    ^\n"
     "help: choose(condition, whenYes, whenNo, whenUnknown): the condition is a Truth, the "
     "three branches one type\n"},
    {"builtin_argument_order",
     program("  input r: Record\n  derive a: Int = readInt(\"n\", r)\n  output a\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:7:19: TYPE_MISMATCH readInt requires a known Record and exact Text key\n"
     "    derive a: Int = readInt(\"n\", r)\n"
     "                    ^\n"
     "help: readInt(record, \"key\"): a Record and a Text key\n"},
    {"user_function_arity",
     program("  input n: Int\n  derive a: Int = twice(n, 2)\n  output a\n",
             "fn twice(x: Int) -> Int {\n  return x * 2\n}\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:10:19: TYPE_MISMATCH twice expects 1 arguments\n"
     "    derive a: Int = twice(n, 2)\n"
     "                    ^\n"
     "help: the function is twice(x: Int) -> Int\n"},
    {"take_needs_a_literal",
     program("  input xs: Int[]\n  input n: Int\n  derive ys: Int[] = xs |> take(n)\n"
             "  output ys\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:8:33: SYNTAX Expected numeric literal\n"
     "    derive ys: Int[] = xs |> take(n)\n"
     "                                  ^\n"
     "help: the stage `take` needs a count written as a number; for a computed count use the "
     "builtin, `take(xs, n)`\n"},
    {"slice_argument_order",
     program("  input t: Text\n  derive s: Text = t |> slice(\"a\", 2)\n  output s\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:7:25: TYPE_MISMATCH slice requires known nonoptional Text, Int start and Int "
     "count\n"
     "    derive s: Text = t |> slice(\"a\", 2)\n"
     "                          ^\n"
     "help: text |> slice(start, count): a Text, then Int start and Int count\n"},
    {"double_ampersand",
     program("  input a: Truth\n  input b: Truth\n  derive c: Truth = a && b\n  output c\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:8:23: UNSUPPORTED_TOKEN Unsupported token \"&\"\n"
     "    derive c: Truth = a && b\n"
     "                        ^\n"
     "help: write `and` to combine Truth values (`a and b`), not `&&`\n"},
    {"single_quotes",
     program("  input a: Text\n  derive c: Text = a + 'x'\n  output c\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:7:24: UNSUPPORTED_TOKEN Unsupported token \"'\"\n"
     "    derive c: Text = a + 'x'\n"
     "                         ^\n"
     "help: Text literals use double quotes: write \"text\", not 'text'\n"},
    {"division_of_ints",
     program("  input a: Int\n  derive c: Float = a / 2\n  output c\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:7:23: TYPE_MISMATCH / requires at least one Float operand\n"
     "    derive c: Float = a / 2\n"
     "                        ^\n"
     "help: `/` divides Floats: write one operand as a Float (`2.0`, `count + 0.0`); for "
     "whole-number division use `n |> quotient(m)`\n"},
    {"unclosed_function_body",
     {{"main.kestu", "fn f(x: Int) -> Int {\n  return x + 1\n\n" + TOOL +
                         "kestusky p {\n  use tools\n  input a: Int\n  derive c: Int = f(a)\n"
                         "  output c\n}\n"}},
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:13:1: SYNTAX Unclosed function body\n"
     "  \n"
     "  ^\n"
     "help: the body of fn f, opened at line 1, is not closed: add `}` where it ends\n"
     "main.kestu:1:21: note: the body of fn f opened here\n"
     "  fn f(x: Int) -> Int {\n"
     "                      ^\n"},
    {"unclosed_record",
     program("  input a: Int\n  derive c: Record = {x: a\n  derive d: Int = a\n  output c\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:8:3: SYNTAX Expected }, received derive\n"
     "    derive d: Int = a\n"
     "    ^\n"
     "help: the record, opened at line 7, is not closed: add `}` where it ends\n"
     "main.kestu:7:22: note: the record opened here\n"
     "    derive c: Record = {x: a\n"
     "                       ^\n"},
    {"unclosed_kestusky_block",
     {{"main.kestu", TOOL + "kestusky p {\n  use tools\n  input a: Int\n  output a\n"}},
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:8:1: UNSUPPORTED Expected use, input, derive, or output; received <eof>\n"
     "  \n"
     "  ^\n"
     "help: the kestusky block p, opened at line 4, is not closed: add `}` where it ends\n"
     "main.kestu:4:12: note: the kestusky block p opened here\n"
     "  kestusky p {\n"
     "             ^\n"},
    {"missing_use",
     {{"main.kestu", TOOL + "kestusky p {\n  input a: Int\n  output a\n}\n"}},
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:2:10: MISSING_USE External call tools.call requires use tools\n"
     "    return tools.call(request)\n"
     "           ^\n"
     "help: add `use tools` as the first line of the kestusky block\n"},
    {"stage_missing_an_argument",
     program("  input t: Text\n  derive s: Text = t |> slice(1)\n  output s\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:7:32: SYNTAX Expected ,, received )\n"
     "    derive s: Text = t |> slice(1)\n"
     "                                 ^\n"
     "help: the stage is written text |> slice(start, count): a Text, then Int start and Int "
     "count\n"},
    {"field_read_with_a_dot",
     program("  input r: Record\n  derive s: Text = r.title\n  output s\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:7:20: UNSUPPORTED Module members must be called\n"
     "    derive s: Text = r.title\n"
     "                     ^\n"
     "help: a record's field is read with a reader, `readText(record, \"key\")`, or through a "
     "schema, `record |> asSchema(S) |> field(\"key\")`; `module.name(...)` calls an interface\n"},
    {"recursion",
     program("  input a: Int\n  derive c: Int = f(a)\n  output c\n",
             "fn f(x: Int) -> Int {\n  return f(x)\n}\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:1:4: FUNCTION_CYCLE Recursive function cycle includes f\n"
     "  fn f(x: Int) -> Int {\n"
     "     ^\n"
     "help: functions cannot call themselves, directly or through others; go over items with "
     "`each`, `filter` or `fold`, or count with `repeat`\n"},
    {"result_used_as_a_number",
     program("  input a: Int\n  derive c: R = a |> ok(R)\n  derive d: Int = c + 1\n  output d\n",
             "result R: Int\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:9:21: RESULT_TYPE Named Result is forbidden in this operation\n"
     "    derive d: Int = c + 1\n"
     "                      ^\n"
     "help: `c` holds the Result R (a success Int, or an error Text): take it apart with `c |> "
     "match(onOk, "
     "onErr)`, where `fn onOk(value: Int) -> U` handles a success and `fn onErr(reason: Text) -> "
     "U` "
     "an error\n"},
    {"reserved_word_as_a_name",
     program("  input output: Int\n  output output\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:6:9: IDENTIFIER Expected a non-reserved identifier\n"
     "    input output: Int\n"
     "          ^\n"
     "help: `output` is a reserved word and cannot be a name; choose another\n"},
    {"misspelt_member_keyword",
     program("  input a: Int\n  ouput a\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:7:3: UNSUPPORTED Expected use, input, derive, or output; received ouput\n"
     "    ouput a\n"
     "    ^\n"
     "help: did you mean `output`?\n"},
    {"unclosed_text",
     program("  input a: Text = \"abc\n  output a\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:6:19: TEXT Unclosed Text literal\n"
     "    input a: Text = \"abc\n"
     "                    ^\n"
     "help: end the text with `\"` on the same line; write a line break inside it as \\n\n"},
    {"import_without_braces",
     program("  input a: Int\n  output a\n", "import shout from \"./lib/a.kestu\";\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:1:8: PROJECT_IMPORT Unsupported source import syntax\n"
     "  import shout from \"./lib/a.kestu\";\n"
     "         ^\n"
     "help: imported names are written in braces: `import { shout } from \"./lib/a.kestu\";`\n"},
    {"schema_as_an_output",
     program("  derive answer: Record = ask({n: 1})\n  derive hit: Hit = answer |> asSchema(Hit)\n"
             "  output hit\n",
             "schema Hit { title: Text }\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:9:10: SCHEMA_BOUNDARY Named schemas cannot be root outputs\n"
     "    output hit\n"
     "           ^\n"
     "help: output a plain record instead: `derive plain: Record = value |> toRecord()` and "
     "`output plain`\n"},
    {"unknown_output",
     program("  input limit: Int\n  output limt\n"),
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:7:10: UNKNOWN_OUTPUT Unknown output limt\n"
     "    output limt\n"
     "           ^\n"
     "help: did you mean `limit`?\n"},
};

// Each row's source line is shown behind two spaces, so the caret stands two places further right
// than the column in the message: for 7:30 it is the 32nd character. Those two spaces also explain
// the line that looks blank where a file ends too early. When adding a row, count the column in
// the source, not in the printed text.
INSTANTIATE_TEST_SUITE_P(Compile, CliCase, ::testing::ValuesIn(COMPILE_CASES),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The command line itself: commands, options, inputs and budgets.

const std::string ECHO_REPLY = "{\"greeting\":\"hi\",\"n\":1}";

std::vector<std::pair<std::string, std::string>> small() {
  auto files = program(
      "  input days: Int = 3\n  input topic: Text\n"
      "  derive answer: Record = ask({days: days, topic: topic})\n"
      "  derive greeting: Text = readText(answer, \"greeting\")\n"
      "  output greeting\n");
  // Written with each use of this project, but read only when a row names it with an option such
  // as --tool-reply or --reply-example.
  files.emplace_back("reply.json", ECHO_REPLY);
  return files;
}

// Nearly every row ends with status 2, the answer to a command line that cannot be carried out,
// and with nothing on standard output. Two rows differ: `flag_equals_value` succeeds, and shows
// that just the first `=` splits the option from its value, so `topic=\"tides\"` stays whole;
// `runner_without_a_response` gives 3, because the runner was started but ended without an answer.
const Case COMMAND_CASES[] = {
    {"unknown_command",
     {},
     {"chek", "{dir}"},
     2,
     "",
     "kestu: unknown command chek\nhelp: did you mean kestu check?\n"},
    {"unknown_option",
     small(),
     {"run", "{dir}", "--tool-replay", "x"},
     2,
     "",
     "kestu: unknown option --tool-replay for kestu run\nhelp: did you mean --tool-reply?\n"},
    {"option_without_value",
     small(),
     {"run", "{dir}", "--entry"},
     2,
     "",
     "kestu: --entry expects a value\n"},
    {"flag_equals_value",
     small(),
     {"run", "{dir}", "--input=topic=\"tides\"", "--tool-reply={dir}/reply.json", "--raw=greeting"},
     0,
     "hi\n",
     ""},
    {"input_of_the_wrong_type",
     small(),
     {"run", "{dir}", "--input", "topic=\"x\"", "--input", "days=\"three\""},
     2,
     "",
     "kestu: days is Int, got the Text \"three\"\n"},
    {"input_not_json",
     small(),
     {"run", "{dir}", "--input", "topic=tides"},
     2,
     "",
     "kestu: topic is Text, got tides, which is not JSON\n"
     "help: write a Text as a JSON string, quoted for the shell: --input topic='\"tides\"'\n"},
    {"truth_input_not_json",
     program("  input flag: Truth\n  input tags: Text[]\n  input opts: Record\n"
             "  output flag\n"),
     {"run", "{dir}", "--input", "flag=yes"},
     2,
     "",
     "kestu: flag is Truth, got yes, which is not JSON\n"
     "help: write a Truth as a JSON string (\"yes\", \"no\" or \"unknown\"), quoted for the "
     "shell: --input flag='\"yes\"'\n"},
    {"list_input_not_json",
     program("  input flag: Truth\n  input tags: Text[]\n  input opts: Record\n"
             "  output flag\n"),
     {"run", "{dir}", "--input", "tags=a,b"},
     2,
     "",
     "kestu: tags is Text[], got a,b, which is not JSON\n"
     "help: write a list as a JSON array, quoted for the shell: --input tags='[...]'\n"},
    {"record_input_not_json",
     program("  input flag: Truth\n  input tags: Text[]\n  input opts: Record\n"
             "  output flag\n"),
     {"run", "{dir}", "--input", "opts=a:1"},
     2,
     "",
     "kestu: opts is Record, got a:1, which is not JSON\n"
     "help: write a Record as a JSON object, quoted for the shell: --input opts='{...}'\n"},
    {"input_not_declared",
     small(),
     {"run", "{dir}", "--input", "topik=\"x\""},
     2,
     "",
     "kestu: the program declares no input topik\nhelp: did you mean topic?\n"},
    {"required_input_missing",
     small(),
     {"run", "{dir}", "--tool-reply", "{dir}/reply.json"},
     2,
     "",
     "kestu: missing required input topic (Text)\nhelp: give it with --input topic=JSON\n"},
    {"budget_out_of_range",
     small(),
     {"run", "{dir}", "--input", "topic=\"x\"", "--budget", "maxSteps=200000"},
     2,
     "",
     "kestu: maxSteps must be a whole number from 1 to 100000, got 200000\n"
     "help: the runner only accepts limits at or below its own\n"},
    {"budget_adapter_calls",
     small(),
     {"run", "{dir}", "--input", "topic=\"x\"", "--budget", "maxAdapterCalls=2"},
     2,
     "",
     "kestu: maxAdapterCalls must be 1, got 2\nhelp: the runner allows exactly one tool call per "
     "run\n"},
    {"budget_unknown_key",
     small(),
     {"run", "{dir}", "--input", "topic=\"x\"", "--budget", "maxStep=10"},
     2,
     "",
     "kestu: unknown budget key maxStep\nhelp: did you mean maxSteps? the keys are maxSteps (1 to "
     "100000), maxOutputBytes (1 to 131072), deadlineMs (1 to 15000) and maxAdapterCalls (must be "
     "1)\n"},
    {"missing_tool_reply_file",
     small(),
     {"run", "{dir}", "--input", "topic=\"x\"", "--tool-reply", "{dir}/nope.json"},
     2,
     "",
     "kestu: cannot read the tool reply {dir}/nope.json\n"},
    {"no_project_folder",
     {},
     {"check", "{dir}/nope"},
     2,
     "",
     "kestu: no project folder {dir}/nope\n"},
    {"entry_outside_the_path_rules",
     small(),
     {"check", "{dir}", "--entry", "My main.kestu"},
     2,
     "",
     "kestu: the entry My main.kestu is not a project path: project paths are relative ASCII "
     "paths ending in .kestu, of segments of A-Z a-z 0-9 _ . - that do not start with a dot\n"},
    {"runner_without_a_response",
     small(),
     {"run", "{dir}", "--input", "topic=\"x\"", "--runner", "/bin/false"},
     3,
     "",
     "kestu: the runner ended without a response (status 1)\n"},
    {"runner_missing",
     small(),
     {"run", "{dir}", "--input", "topic=\"x\"", "--runner", "{dir}/no-runner"},
     2,
     "",
     "kestu: --runner {dir}/no-runner is not an executable file\n"},
    {"explain_unknown_code",
     {},
     {"explain", "KESTU_BUDGT"},
     2,
     "",
     "kestu: no entry for KESTU_BUDGT in the error catalogue\nhelp: did you mean KESTU_BUDGET?\n"},
    {"types_without_a_language",
     small(),
     {"types", "{dir}"},
     2,
     "",
     "kestu: kestu types needs --lang\nhelp: --lang ts (a .d.ts file) or --lang py (a module of "
     "TypedDicts)\n"},
    {"types_of_an_unknown_language",
     small(),
     {"types", "{dir}", "--lang", "rust"},
     2,
     "",
     "kestu: unknown language rust\nhelp: --lang ts (a .d.ts file) or --lang py (a module of "
     "TypedDicts)\n"},
    {"tool_reply_without_end",
     small(),
     {"run", "{dir}", "--input", "topic=\"x\"", "--tool-reply", "/dev/zero"},
     2,
     "",
     "kestu: the tool reply /dev/zero is more than that; it can hold at most 33685504 bytes\n"},
    {"reply_example_that_is_a_folder",
     small(),
     {"check", "{dir}", "--cost", "--input", "topic=\"x\"", "--reply-example", "{dir}"},
     2,
     "",
     "kestu: cannot read the reply example {dir}\n"},
    {"types_to_a_full_disk",
     small(),
     {"types", "{dir}", "--lang", "ts", "--out", "/dev/full"},
     2,
     "",
     "kestu: cannot write /dev/full\n"},
};

// Some rows lean on the system they run on: /dev/zero stands for a reply without an end, /dev/full
// for a disk without room, and /bin/false for a runner that says nothing and ends with status 1.
INSTANTIATE_TEST_SUITE_P(Command, CliCase, ::testing::ValuesIn(COMMAND_CASES),
                         [](const auto& info) { return info.param.name; });

// Standard output that cannot be written is a failure, not a success.
TEST(Command, AFullStandardOutputFails) {
  // This cannot be a table row: the rows read standard output through the broker, while here it
  // has to lead to a place that refuses the bytes.
  fs::path dir = freshDir("full-stdout");
  // The two files of this project lie at its top, so no folders have to be made first.
  for (const auto& [path, text] : small()) std::ofstream(dir / path) << text;
  BrokerOptions options;
  options.runner = "/bin/sh";
  // With `sh -c`, the arguments after the script become $0 and $1, here the binary and the folder,
  // so neither path needs quoting inside the script. `exec` puts kestu in the shell's place, which
  // makes the exit status checked below kestu's own. Writing to /dev/full fails as on a full disk.
  options.args = {"-c", "exec \"$0\" schema \"$1\" >/dev/full", KESTU, dir.string()};
  BrokerResult r = runRequest(options, "", nullptr);
  // The command's own work succeeds here; the failure comes solely from the output that could not
  // be delivered, and it must show in the status, since a script would otherwise take the missing
  // document for a good one.
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.stderrText, "kestu: cannot write standard output\n");
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// The project: the entry and what it imports, nothing else, UTF-8 only.

const std::string HALF = "fn half(x: Int) -> Float {\n  return x / 2.0\n}\n";

// A project with files that must not matter: one broken source in a hidden folder and one that
// nothing imports. Neither would compile, so a run that succeeds shows they were left out. `lib`
// replaces the text of the imported library, which lets a row break the one file that does matter.
std::vector<std::pair<std::string, std::string>> outputs(const std::string& lib = HALF) {
  // `label` has a default with quotes and a line break, to show that a Text is printed as it is
  // while a list is printed as JSON. With `n` at its default of 4, `half` gives 2.0, shown with
  // its decimal place because it is a Float.
  return {{"main.kestu", "import { half } from \"./lib/math.kestu\";\n" + TOOL +
                             "kestusky p {\n  use tools\n  input n: Int = 4\n"
                             "  input label: Text = \"a \\\"quoted\\\"\\nline\"\n"
                             "  derive answer: Record = ask({n: n})\n"
                             "  derive h: Float = half(n)\n  derive list: Float[] = [1.0, 2.5]\n"
                             "  derive text: Text = label\n"
                             "  output h\n  output list\n  output text\n}\n"},
          {"lib/math.kestu", lib},
          {".hidden/broken.kestu", "not a program {{{"},
          {"unused/broken.kestu", "not a program either"},
          {"reply.json", "{}"}};
}

// The offset in `source_not_utf8` counts bytes from the start of the file: the first line takes 27
// with its newline and the second has 20 before the bad byte, which gives 47. In `import_cycle`
// main.kestu starts the chain but is no part of the circle, so the message names the two libraries
// and points at the import in lib/b.kestu that closes it.
const Case PROJECT_CASES[] = {
    {"only_imported_files_are_sent",
     outputs(),
     {"run", "{dir}", "--tool-reply", "{dir}/reply.json"},
     0,
     "h = 2.0\nlist = [1.0, 2.5]\ntext = a \"quoted\"\nline\n"
     "-- tokens in 0, out 0, reasoning -; tool calls 1\n",
     ""},
    {"raw_output",
     outputs(),
     {"run", "{dir}", "--tool-reply", "{dir}/reply.json", "--raw", "text"},
     0,
     "a \"quoted\"\nline\n",
     ""},
    {"raw_output_not_declared",
     outputs(),
     {"run", "{dir}", "--tool-reply", "{dir}/reply.json", "--raw", "txt"},
     2,
     "",
     "kestu: the program has no output txt\nhelp: did you mean text?\n"},
    {"source_not_utf8",
     outputs("fn half(x: Int) -> Float {\n  return x / 2.0 // \xff\n}\n"),
     {"check", "{dir}"},
     1,
     "",
     "kestu: lib/math.kestu is not UTF-8: invalid byte at offset 47\n"},
    {"import_cycle",
     {{"main.kestu", "import { a } from \"./lib/a.kestu\";\n" + TOOL +
                         "kestusky p {\n  use tools\n  input n: Int\n  output n\n}\n"},
      {"lib/a.kestu", "import { b } from \"./b.kestu\";\nfn a(x: Int) -> Int {\n  return x\n}\n"},
      {"lib/b.kestu", "import { a } from \"./a.kestu\";\nfn b(x: Int) -> Int {\n  return x\n}\n"}},
     {"check", "{dir}"},
     1,
     "",
     "lib/b.kestu:1:19: PROJECT_CYCLE Source import graph contains a cycle\n"
     "  import { a } from \"./a.kestu\";\n"
     "                    ^\n"
     "help: the imports go round in a circle, lib/b.kestu -> lib/a.kestu -> lib/b.kestu: move what "
     "the files share into a file that imports none of them\n"},
    {"import_outside_the_path_rules",
     {{"main.kestu", "import { half } from \"./Lib/My Math.kestu\";\n" + TOOL +
                         "kestusky p {\n  use tools\n  input n: Int\n  output n\n}\n"}},
     {"check", "{dir}"},
     1,
     "",
     "main.kestu:1:22: PROJECT_PATH Invalid virtual path segment\n"
     "  import { half } from \"./Lib/My Math.kestu\";\n"
     "                       ^\n"
     "help: \"./Lib/My Math.kestu\" is outside the path rules: paths are relative ASCII paths "
     "ending in .kestu, written from the importing file (\"./lib/a.kestu\", \"../a.kestu\"); "
     "segments use A-Z a-z 0-9 _ . - and do not start with a dot\n"},
};

INSTANTIATE_TEST_SUITE_P(Project, CliCase, ::testing::ValuesIn(PROJECT_CASES),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Failures of a run: the runner's code, and what kestu finds beside it.

std::vector<std::pair<std::string, std::string>> reads(const std::string& reply) {
  auto files = program(
      "  derive answer: Record = ask({n: 1})\n"
      "  derive count: Int = readInt(answer, \"count\")\n"
      "  derive doubled: Int = count * 2\n  output doubled\n");
  // The text is written as given and not checked here.
  files.emplace_back("reply.json", reply);
  return files;
}

// The same with the reply recorded where `kestu new` puts it.
std::vector<std::pair<std::string, std::string>> recordedReply() {
  auto files = reads("{\"count\":1}");
  // The project now holds two replies, reply.json and tool-reply.json. The help line expected by
  // `no_tool_answer_given` names the second, so it is the file name that leads kestu to it.
  files.emplace_back("tool-reply.json", "{\"count\":1}");
  return files;
}

// Truth values read from the reply: at a reader and at a schema's field.
std::vector<std::pair<std::string, std::string>> truthReads(const std::string& reply) {
  auto files = program(
      "  derive answer: Record = ask({n: 1})\n"
      "  derive done: Truth = readTruth(answer, \"done\")\n"
      "  derive items: Record[] = readRecords(answer, \"items\")\n"
      "  derive first: Item = items |> at(0) |> asSchema(Item)\n"
      "  derive urgent: Truth = first |> field(\"urgent\")\n"
      "  output done\n  output urgent\n",
      "import { Item } from \"./lib/items.kestu\";\n");
  // The field is declared as a Truth, so a JSON boolean under `urgent` fails when the record is
  // taken as an Item, before the field itself is read.
  files.emplace_back("lib/items.kestu", "schema Item { urgent: Truth }\n");
  files.emplace_back("reply.json", reply);
  return files;
}

// `n` short texts as JSON list items.
std::string bigList(int n) {
  std::string out;
  // The first item goes without a comma. An item such as \"w0xxxx\" takes 8 bytes with its quotes,
  // so 3000 of them with 2999 commas make 26999 bytes; the 22 bytes around the list in
  // `reply_too_large_for_the_frame` bring the reply to the 27021 that its message states.
  for (int i = 0; i < n; ++i) out += (i ? ",\"w" : "\"w") + std::to_string(i % 10) + "xxxx\"";
  return out;
}

// Each failing row expects the same layout: a headline with the code and phase, the derive, the
// operation with its source line, what was found about the cause, the runtime's message where
// there is one, and help where kestu has some. The figures follow from the programs: in
// `step_budget` 7 of 8 steps are used before `count`, so 1 is left, and in the first row 3 times
// the largest exact Int overflows.
const Case RUN_CASES[] = {
    {"failing_derive_declared_as_a_result",
     {{"main.kestu", "result Reorder: Int\n" + TOOL +
                         "kestusky p {\n  use tools\n  input threshold: Int\n"
                         "  derive answer: Record = ask({n: threshold})\n"
                         "  derive verdict: Reorder = (threshold * 9007199254740991) |> "
                         "ok(Reorder)\n  derive n: Int = 1\n  output n\n}\n"},
      {"reply.json", "{}"}},
     {"run", "{dir}", "--input", "threshold=3", "--tool-reply", "{dir}/reply.json"},
     1,
     "",
     "error: INT_OVERFLOW (runtime) an Int result is past the exact range (-9007199254740991 to "
     "9007199254740991)\n"
     "  in derive verdict (main.kestu:9:3)\n"
     "  at the operator * at main.kestu:9:40\n"
     "      derive verdict: Reorder = (threshold * 9007199254740991) |> ok(Reorder)\n"
     "                                           ^\n"
     "  runtime message: Переполнение Int.\n"},
    {"linked_schema_name_in_the_message",
     {{"main.kestu", "import { Item } from \"./lib/items.kestu\";\n" + TOOL +
                         "kestusky p {\n  use tools\n  derive answer: Record = ask({n: 1})\n"
                         "  derive items: Record[] = readRecords(answer, \"items\")\n"
                         "  derive it: Item = items |> at(0) |> asSchema(Item)\n"
                         "  derive title: Text = it |> field(\"title\")\n  output title\n}\n"},
      {"lib/items.kestu", "schema Item { title: Text }\n"},
      {"reply.json", "{\"items\":[{\"title\":3}]}"}},
     {"run", "{dir}", "--tool-reply", "{dir}/reply.json"},
     1,
     "",
     "error: SCHEMA_FIELD_TYPE (runtime) field \"title\" of schema Item must hold a Text\n"
     "  in derive it (main.kestu:9:3)\n"
     "  at the stage `asSchema` at main.kestu:9:39\n"
     "      derive it: Item = items |> at(0) |> asSchema(Item)\n"
     "                                          ^\n"
     "  runtime message: Schema __kestu_module_0_s0, field \"title\", expected Text, index=-1.\n"
     "  note: __kestu_module_0_s0 is schema Item (lib/items.kestu:1:8)\n"},
    {"failing_derive_declared_as_a_schema",
     {{"main.kestu", "import { Item } from \"./lib/items.kestu\";\n" + TOOL +
                         "kestusky p {\n  use tools\n  derive answer: Record = ask({n: 1})\n"
                         "  derive items: Record[] = readRecords(answer, \"items\")\n"
                         "  derive it: Item = items |> at(7) |> asSchema(Item)\n"
                         "  derive title: Text = it |> field(\"title\")\n  output title\n}\n"},
      {"lib/items.kestu", "schema Item { title: Text }\n"},
      {"reply.json", "{\"items\":[{\"title\":\"a\"}]}"}},
     {"run", "{dir}", "--tool-reply", "{dir}/reply.json"},
     1,
     "",
     "error: ARRAY_INDEX (runtime) index 7 is past the end of `items` (1 item)\n"
     "  in derive it (main.kestu:9:3)\n"
     "  at the stage `at` at main.kestu:9:30\n"
     "      derive it: Item = items |> at(7) |> asSchema(Item)\n"
     "                                 ^\n"
     "  index: 7; the list's length: 1\n"
     "  runtime message: Индекс выходит за границы массива.\n"
     "help: check the length first: choose(len(items) > 7, items |> at(7), ...)\n"},
    {"missing_field",
     reads("{\"total\":3,\"items\":[]}"),
     {"run", "{dir}", "--tool-reply", "{dir}/reply.json"},
     1,
     "",
     "error: RECORD_FIELD (runtime) the record has no field \"count\"\n"
     "  in derive count (main.kestu:7:3)\n"
     "  at the builtin readInt at main.kestu:7:23\n"
     "      derive count: Int = readInt(answer, \"count\")\n"
     "                          ^\n"
     "  missing field: count\n"
     "  the tool's reply has the fields: total, items\n"
     "  runtime message: Missing Record field count.\n"
     "help: check the field name, or test for it first with hasField(record, \"count\")\n"},
    {"misspelt_field",
     reads("{\"cuont\":3}"),
     {"run", "{dir}", "--tool-reply", "{dir}/reply.json"},
     1,
     "",
     "error: RECORD_FIELD (runtime) the record has no field \"count\"\n"
     "  in derive count (main.kestu:7:3)\n"
     "  at the builtin readInt at main.kestu:7:23\n"
     "      derive count: Int = readInt(answer, \"count\")\n"
     "                          ^\n"
     "  missing field: count\n"
     "  the tool's reply has the fields: cuont\n"
     "  runtime message: Missing Record field count.\n"
     "help: did you mean \"cuont\"?\n"},
    {"field_of_the_wrong_type",
     reads("{\"count\":\"3\"}"),
     {"run", "{dir}", "--tool-reply", "{dir}/reply.json"},
     1,
     "",
     "error: VALUE_TYPE (runtime) the tool's reply has \"count\": \"3\", which is not an Int\n"
     "  in derive count (main.kestu:7:3)\n"
     "  at the builtin readInt at main.kestu:7:23\n"
     "      derive count: Int = readInt(answer, \"count\")\n"
     "                          ^\n"
     "  expected type: Int\n"
     "  received: the tool's reply has \"count\": \"3\"\n"
     "  runtime message: Int требует безопасное целое число.\n"},
    {"failure_inside_a_callback",
     {{"main.kestu", "import { relevant } from \"./lib/rank.kestu\";\n" + TOOL +
                         "kestusky p {\n  use tools\n  derive answer: Record = ask({n: 1})\n"
                         "  derive good: Record[] = readRecords(answer, \"results\") |> "
                         "filter(relevant)\n  derive count: Int = len(good)\n  output count\n}\n"},
      {"lib/rank.kestu",
       "fn relevant(entry: Record) -> Truth {\n  return readFloat(entry, \"score\") >= 0.5\n}\n"},
      {"reply.json", "{\"results\":[{\"score\":0.9},{\"score\":\"high\"}]}"}},
     {"run", "{dir}", "--tool-reply", "{dir}/reply.json"},
     1,
     "",
     "error: VALUE_TYPE (runtime) expected a Float: a finite number\n"
     "  in derive good (main.kestu:8:3)\n"
     "  at the stage filter(relevant) at main.kestu:8:68\n"
     "      derive good: Record[] = readRecords(answer, \"results\") |> filter(relevant)\n"
     "                                                                       ^\n"
     "  the failure is inside fn relevant (lib/rank.kestu:1:4), called for the items one by "
     "one\n"
     "  runtime message: Float требует конечное число.\n"},
    {"step_budget",
     reads("{\"count\":3}"),
     {"run", "{dir}", "--tool-reply", "{dir}/reply.json", "--budget", "maxSteps=8"},
     1,
     "",
     "error: STEP_BUDGET (runtime) the run used up its step budget of 8 (maxSteps)\n"
     "  in derive count (main.kestu:7:3)\n"
     "  steps: the budget is 8 (maxSteps); 7 were used before derive count, which needed more "
     "than the 1 left\n"
     "  the whole run takes 15 steps\n"
     "  runtime message: Исчерпан общий бюджет шагов.\n"
     "help: raise --budget maxSteps (at most 100000) or compute less\n"},
    {"output_budget",
     {{"main.kestu", TOOL +
                         "kestusky p {\n  use tools\n  derive answer: Record = ask({n: 1})\n"
                         "  derive words: Text = readText(answer, \"text\")\n  output words\n}\n"},
      {"reply.json", "{\"text\":\"" + std::string(200, 'w') + "\"}"}},
     {"run", "{dir}", "--tool-reply", "{dir}/reply.json", "--budget", "maxOutputBytes=100"},
     1,
     "",
     "error: OUTPUT_BUDGET (runtime) the run's receipt takes 2287 bytes, more than its output "
     "budget of 100 (maxOutputBytes)\n"
     "  output bytes: the budget is 100 (maxOutputBytes); the run's receipt (values, outputs, "
     "trace and program source) takes 2287\n"
     "  runtime message: Полный результат превышает общий бюджет выходных байтов.\n"
     "help: raise --budget maxOutputBytes (at most 131072), or keep fewer and smaller values\n"},
    {"tool_command_fails",
     reads("{}"),
     {"run", "{dir}", "--tool-command", "exit 3"},
     1,
     "",
     "error: MCP_RESULT (runtime) the tool call failed: the tool gave no usable result\n"
     "  in derive answer (main.kestu:6:3)\n"
     "  at the call to ask at main.kestu:6:27\n"
     "      derive answer: Record = ask({n: 1})\n"
     "                              ^\n"
     "  cause: the tool command failed (3)\n"
     "help: the command gets the call's argument as one JSON line on standard input and must "
     "print one JSON record and exit 0\n"},
    {"no_tool_answer_given",
     recordedReply(),
     {"run", "{dir}"},
     1,
     "",
     "error: MCP_RESULT (runtime) the tool call failed: the tool gave no usable result\n"
     "  in derive answer (main.kestu:6:3)\n"
     "  at the call to ask at main.kestu:6:27\n"
     "      derive answer: Record = ask({n: 1})\n"
     "                              ^\n"
     "  cause: the program called its tool, but neither --tool-reply nor --tool-command was "
     "given\n"
     "help: answer it with the recorded reply: --tool-reply {dir}/tool-reply.json\n"},
    {"tool_command_hangs",
     reads("{}"),
     {"run", "{dir}", "--tool-command", "sleep 30", "--tool-timeout", "200"},
     1,
     "",
     "error: MCP_RESULT (runtime) the tool call failed: the tool gave no usable result\n"
     "  in derive answer (main.kestu:6:3)\n"
     "  at the call to ask at main.kestu:6:27\n"
     "      derive answer: Record = ask({n: 1})\n"
     "                              ^\n"
     "  cause: the tool command did not finish within 200 ms and was ended\n"
     "help: give the command more time with --tool-timeout MS, and the run with --budget "
     "deadlineMs (at most 15000)\n"},
    {"tool_command_prints_no_record",
     reads("{}"),
     {"run", "{dir}", "--tool-command", "echo [1]"},
     1,
     "",
     "error: MCP_RESULT (runtime) the tool call failed: the tool gave no usable result\n"
     "  in derive answer (main.kestu:6:3)\n"
     "  at the call to ask at main.kestu:6:27\n"
     "      derive answer: Record = ask({n: 1})\n"
     "                              ^\n"
     "  cause: the tool result is not a JSON record\n"
     "help: the command gets the call's argument as one JSON line on standard input and must "
     "print one JSON record and exit 0\n"},
    // A JSON boolean is never a Truth: the help names the texts and the option,
    // at a reader and at a schema's Truth field alike; with the option the
    // same reply runs.
    {"json_boolean_read_as_a_truth",
     truthReads("{\"done\":true,\"items\":[{\"urgent\":false}]}"),
     {"run", "{dir}", "--tool-reply", "{dir}/reply.json"},
     1,
     "",
     "error: VALUE_TYPE (runtime) the tool's reply has the JSON boolean true under \"done\", "
     "where a Truth is read\n"
     "  in derive done (main.kestu:8:3)\n"
     "  at the builtin readTruth at main.kestu:8:24\n"
     "      derive done: Truth = readTruth(answer, \"done\")\n"
     "                           ^\n"
     "  expected type: Truth\n"
     "  received: the tool's reply has \"done\": true\n"
     "  the tool's reply holds JSON booleans (true, false); a Truth is never read from one\n"
     "  runtime message: Truth требует yes, no или unknown; числа и Boolean не преобразуются.\n"
     "help: a Truth is the text \"yes\", \"no\" or \"unknown\": have the tool write those, or run "
     "with --booleans-as-truth, which turns the reply's JSON true and false into \"yes\" and "
     "\"no\"\n"},
    {"json_boolean_in_a_schema_truth_field",
     truthReads("{\"done\":\"yes\",\"items\":[{\"urgent\":false}]}"),
     {"run", "{dir}", "--tool-reply", "{dir}/reply.json"},
     1,
     "",
     "error: SCHEMA_FIELD_TYPE (runtime) field \"urgent\" of schema Item must hold a Truth\n"
     "  in derive first (main.kestu:10:3)\n"
     "  at the stage `asSchema` at main.kestu:10:42\n"
     "      derive first: Item = items |> at(0) |> asSchema(Item)\n"
     "                                             ^\n"
     "  the tool's reply holds JSON booleans (true, false); a Truth is never read from one\n"
     "  runtime message: Schema __kestu_module_0_s0, field \"urgent\", expected Truth, index=-1.\n"
     "  note: __kestu_module_0_s0 is schema Item (lib/items.kestu:1:8)\n"
     "help: a Truth is the text \"yes\", \"no\" or \"unknown\": have the tool write those, or run "
     "with --booleans-as-truth, which turns the reply's JSON true and false into \"yes\" and "
     "\"no\"\n"},
    {"booleans_as_truth_option",
     truthReads("{\"done\":true,\"items\":[{\"urgent\":false}]}"),
     {"run", "{dir}", "--tool-reply", "{dir}/reply.json", "--booleans-as-truth"},
     0,
     "done = yes\nurgent = no\n-- tokens in 0, out 0, reasoning -; tool calls 1\n",
     ""},
    {"booleans_as_truth_without_a_tool_answer",
     truthReads("{}"),
     {"run", "{dir}", "--booleans-as-truth"},
     2,
     "",
     "kestu: --booleans-as-truth changes the tool's result: give it with --tool-reply or "
     "--tool-command\n"},
    // The frame holds 65536 bytes of the tagged value form: about 40 KB of
    // this JSON is too much, and the figures say so before the runner sees it.
    {"reply_too_large_for_the_frame",
     reads("{\"count\":1,\"words\":[" + bigList(3000) + "]}"),
     {"run", "{dir}", "--tool-reply", "{dir}/reply.json"},
     1,
     "",
     "error: MCP_RESULT (runtime) the tool's reply is too large for the reply frame: 96233 bytes "
     "encoded, the limit is 65536\n"
     "  in derive answer (main.kestu:6:3)\n"
     "  at the call to ask at main.kestu:6:27\n"
     "      derive answer: Record = ask({n: 1})\n"
     "                              ^\n"
     "  cause: the tool's result is 27021 bytes of JSON, 96233 bytes in the reply frame's tagged "
     "value form; a reply frame holds at most 65536\n"
     "help: have the tool return less (fewer items, shorter texts): the frame holds about 30 to 40 "
     "KB of plain JSON\n"},
    // The text parseInt was given is shown, as the reply had it.
    {"parse_int_of_a_reply_text",
     {{"main.kestu", TOOL + "kestusky p {\n  use tools\n  derive answer: Record = ask({n: 1})\n"
                            "  derive t: Text = readText(answer, \"count\")\n"
                            "  derive n: Int = t |> parseInt()\n  output n\n}\n"},
      {"reply.json", "{\"count\":\"12a\"}"}},
     {"run", "{dir}", "--tool-reply", "{dir}/reply.json"},
     1,
     "",
     "error: INT_PARSE_SYNTAX (runtime) parseInt needs the whole text to be an Int in plain "
     "decimal (\"42\", \"-7\"; no spaces, signs + or leading zeros); it got \"12a\"\n"
     "  in derive n (main.kestu:8:3)\n"
     "  at the stage `parseInt` at main.kestu:8:24\n"
     "      derive n: Int = t |> parseInt()\n"
     "                           ^\n"
     "  the text: \"12a\"\n"
     "  runtime message: Ожидается полная каноническая десятичная запись Int.\n"},
    {"profile_refusal_in_run",
     {{"main.kestu", "kestusky p {\n  input a: Int\n  derive b: Int = a + 1\n  output b\n}\n"}},
     {"run", "{dir}", "--input", "a=1"},
     1,
     "",
     "error: NATIVE_TARGET_BINDING (binding) the runner's profile does not run this program\n"
     "  cause: the runner's profile refuses the program: the runner runs programs of feature "
     "level 26 or 27, that is with at least one `effect fn`; this program is at level 1 and "
     "declares no effect function\n"
     "help: declare one effect function that calls the tool, e.g. `effect fn search(request: "
     "Record) -> Record { return tools.call(request) }`, call it from a derive and add `use "
     "tools` to the kestusky block\n"},
    // 2^-24 is a tie at 16 digits; after a number with a three-digit
    // exponent its record JSON once read that exponent's last digit too.
    {"record_json_of_a_tie_after_a_long_exponent",
     [] {
       // A braced list cannot be added to, so a lambda called on the spot builds the files and
       // hands them to the row.
       auto files = program(
           "  input xs: Float[]\n  derive r: Record = ask({n: 1})\n"
           "  derive json: Text = {v: xs} |> toJson()\n  output json\n  output r\n");
       // The reply is empty because the value under test comes from the input:
       // 5.9604644775390625e-8 has 17 digits and ends in 5, half way between two texts of 16
       // digits, and 5.960464477539063e-8 is the one expected.
       files.push_back({"reply.json", "{}"});
       return files;
     }(),
     {"run", "{dir}", "--tool-reply", "{dir}/reply.json", "--input",
      "xs=[4.854872276731145e-264, 5.9604644775390625e-8]"},
     0,
     "json = {\"v\":[4.854872276731145e-264,5.960464477539063e-8]}\nr = {}\n"
     "-- tokens in 0, out 0, reasoning -; tool calls 1\n",
     ""},
};

// The Run rows call the real runner, and `tool_command_hangs` waits for its limit of 200 ms, so
// these take longer than the rows that only compile.
INSTANTIATE_TEST_SUITE_P(Run, CliCase, ::testing::ValuesIn(RUN_CASES),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// `kestu check --cost`: the inputs, budget and failures of `kestu check` and
// `kestu run`, and its own exit status 4 when the budget can be exceeded.

const Case COST_CASES[] = {
    {"cost_budget_can_be_exceeded",
     small(),
     {"check", "{dir}", "--cost", "--input", "topic=\"tides\"", "--reply-bytes", "100", "--budget",
      "maxSteps=10"},
     4,
     "cost bound of p (main.kestu), tool reply at most 100 bytes of canonical JSON\n"
     "  derive       steps       bytes\n"
     "  answer           9         100  after the call\n"
     "  greeting        52          96  after the call\n"
     "total: at most 61 steps and 2234 output bytes\n"
     "after the tool call: at most 52 steps\n"
     "by the reply's size: 1024 bytes: 523 steps; 4096 bytes: 2059 steps; 16384 bytes: 4108 "
     "steps; 65368 bytes: 4108 steps; linear, most in greeting\n"
     "the bound depends on the tool reply\n"
     "dominant derive: greeting (main.kestu:9:27), 52 steps\n"
     "dominant stage: call readText in greeting (main.kestu:9:27), 51 steps\n"
     "budget 10 steps, 131072 output bytes: can be exceeded\n",
     ""},
    // The runtime refuses the input before the run: in English, its own
    // message below.
    {"cost_input_refused_by_the_runtime",
     small(),
     {"check", "{dir}", "--cost", "--input", "topic=\"" + std::string(70000, 'x') + "\""},
     1,
     "",
     "kestu: the inputs are refused: a Text is longer than 65536 UTF-8 bytes (or is not a text)\n"
     "  runtime message: Строка имеет неверный тип или превышает лимит UTF-8.\n"},
    {"cost_input_not_declared",
     small(),
     {"check", "{dir}", "--cost", "--input", "topik=\"x\""},
     2,
     "",
     "kestu: the program declares no input topik\nhelp: did you mean topic?\n"},
    {"cost_input_of_the_wrong_type",
     small(),
     {"check", "{dir}", "--cost", "--input", "topic=\"x\"", "--input", "days=\"three\""},
     2,
     "",
     "kestu: days is Int, got the Text \"three\"\n"},
    {"cost_required_input_missing",
     small(),
     {"check", "{dir}", "--cost"},
     2,
     "",
     "kestu: missing required input topic (Text)\nhelp: give it with --input topic=JSON\n"},
    {"cost_budget_unknown_key",
     small(),
     {"check", "{dir}", "--cost", "--input", "topic=\"x\"", "--budget", "maxStep=10"},
     2,
     "",
     "kestu: unknown budget key maxStep\nhelp: did you mean maxSteps? the keys are maxSteps (1 to "
     "100000), maxOutputBytes (1 to 131072), deadlineMs (1 to 15000) and maxAdapterCalls (must be "
     "1)\n"},
    {"cost_reply_bytes_not_a_number",
     small(),
     {"check", "{dir}", "--cost", "--input", "topic=\"x\"", "--reply-bytes", "many"},
     2,
     "",
     "kestu: --reply-bytes expects a whole number of bytes, got many\n"
     "help: the largest canonical JSON size of the tool's reply, e.g. --reply-bytes 2000\n"},
    // With the reply's shape the bound follows what the reply holds: the one
    // member read, its text at most twice as long.
    {"cost_reply_example",
     small(),
     {"check", "{dir}", "--cost", "--input", "topic=\"tides\"", "--reply-example",
      "{dir}/reply.json", "--scale", "2"},
     0,
     "cost bound of p (main.kestu), tool reply of the example's shape (lists and texts at most 2 "
     "times as long), at most 65368 bytes of canonical JSON (what a reply frame carries)\n"
     "  derive       steps       bytes\n"
     "  answer           9          70  after the call\n"
     "  greeting         4          26  after the call\n"
     "total: at most 13 steps and 2064 output bytes\n"
     "after the tool call: at most 4 steps\n"
     "by the reply's size: 1024 bytes: 523 steps; 4096 bytes: 2059 steps; 16384 bytes: 4108 "
     "steps; 65368 bytes: 4108 steps; linear, most in greeting\n"
     "the bound depends on the tool reply\n"
     "dominant derive: answer (main.kestu:8:27), 9 steps\n"
     "dominant stage: call __kestu_module_0_f0 in answer (main.kestu:8:27), 8 steps\n"
     "budget 100000 steps, 131072 output bytes: cannot be exceeded\n",
     ""},
    {"cost_scale_without_example",
     small(),
     {"check", "{dir}", "--cost", "--input", "topic=\"x\"", "--scale", "2"},
     2,
     "",
     "kestu: --scale is for a reply example\nhelp: add --reply-example FILE\n"},
    {"cost_scale_below_one",
     small(),
     {"check", "{dir}", "--cost", "--input", "topic=\"x\"", "--reply-example", "{dir}/reply.json",
      "--scale", "0"},
     2,
     "",
     "kestu: --scale expects a number from 1 to 4096, got 0\n"
     "help: how many times longer the reply's lists and texts may be than the example's, e.g. "
     "--scale 4\n"},
    {"cost_reply_example_not_a_record",
     [] {
       // Adds a reply that is valid JSON but a list, so the refusal is about its shape and not
       // about its syntax.
       auto files = small();
       files.emplace_back("list.json", "[1]");
       return files;
     }(),
     {"check", "{dir}", "--cost", "--input", "topic=\"x\"", "--reply-example", "{dir}/list.json"},
     2,
     "",
     "kestu: the reply example {dir}/list.json is not a JSON record\n"
     "help: give a reply like the tool's, e.g. {\"results\": [\"a\", \"b\"]}\n"},
    // The run's own figures beside the bound for its reply's shape.
    {"run_measure",
     small(),
     {"run", "{dir}", "--input", "topic=\"tides\"", "--tool-reply", "{dir}/reply.json",
      "--measure"},
     0,
     "greeting = hi\n"
     "-- tokens in 0, out 0, reasoning -; tool calls 1\n"
     "-- measured: 13 steps, 1973 receipt bytes; bound for a reply of this shape: 13 steps, 2028 "
     "receipt bytes\n",
     ""},
    {"cost_options_without_cost",
     small(),
     {"check", "{dir}", "--input", "topic=\"x\""},
     2,
     "",
     "kestu: --input is for kestu check --cost\n"
     "help: add --cost for the cost bound of a run on these inputs\n"},
    {"cost_and_program",
     small(),
     {"check", "{dir}", "--cost", "--program"},
     2,
     "",
     "kestu: give either --cost or --program, not both\n"},
    {"cost_compile_error",
     program("  input topic: Text\n  derive a: Record = ask({q: topc})\n  output a\n"),
     {"check", "{dir}", "--cost"},
     1,
     "",
     "main.kestu:7:30: UNKNOWN_REFERENCE Unknown reference topc\n"
     "    derive a: Record = ask({q: topc})\n"
     "                               ^\n"
     "help: did you mean `topic`?\n"},
    {"cost_profile_refusal",
     {{"main.kestu", "kestusky p {\n  input a: Int\n  derive b: Int = a + 1\n  output b\n}\n"}},
     {"check", "{dir}", "--cost", "--input", "a=1"},
     1,
     "runner profile: refused with NATIVE_TARGET_BINDING (binding)\n",
     "NATIVE_TARGET_BINDING the runner runs programs of feature level 26 or 27, that is with at "
     "least one `effect fn`; this program is at level 1 and declares no effect function\n"
     "help: declare one effect function that calls the tool, e.g. `effect fn search(request: "
     "Record) -> Record { return tools.call(request) }`, call it from a derive and add `use "
     "tools` to the kestusky block\n"},
};

// The status follows from the totals. In the first row `answer` needs up to 9 steps and `greeting`
// up to 52, together 61, which is over the budget of 10 and gives 4. With the reply's own shape
// `greeting` needs 4, the total is 13, and under the default budget of 100000 the status is 0.
// `run_measure` uses the same reply, and its run takes exactly those 13 steps.
INSTANTIATE_TEST_SUITE_P(Cost, CliCase, ::testing::ValuesIn(COST_CASES),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Whole commands that take more than one step.

std::string slurp(const fs::path& p) {
  // Reads the bytes as they are. A file that cannot be opened gives an empty text, which two
  // callers rely on: the catalogue test skips on it, and the search through /proc passes over
  // entries that have no readable command line.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Follows a new project through its whole life: made, run, recorded, tested, checked for layout
// and replayed. Each step uses what the one before it left on disk, so the early steps are
// ASSERTs; without the project or the record the rest would fail for no reason of its own.
TEST(Cli, NewWritesAProjectThatRunsAndItsRecordReplays) {
  fs::path dir = freshDir("new");
  // The project goes one level below the test's folder. `new` then has a folder to create, and the
  // record can be written beside the project and not into it.
  fs::path project = dir / "first";
  BrokerResult made = kestu({"new", project.string()});
  ASSERT_EQ(made.exitStatus, 0) << made.stderrText;
  BrokerResult run =
      kestu({"run", project.string(), "--tool-reply", (project / "tool-reply.json").string(),
             "--record", (dir / "run.json").string()});
  ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
  // Compared whole, so the template's program, its recorded reply and the way outputs are printed
  // are all held by this one text; a change to any of them has to be made here as well.
  EXPECT_EQ(run.response,
            "summary = tide pools: 2 results, found\n"
            "titles = [\"Life in a tide pool\", \"Rock pools of the north coast\"]\n"
            "count = 2\n"
            "-- tokens in 0, out 0, reasoning -; tool calls 1\n");
  BrokerResult again = kestu({"new", project.string()});
  // The folder is no longer empty, so a second `new` is refused and the project stays as the first
  // one wrote it.
  EXPECT_EQ(again.exitStatus, 2);

  // Its case passes, and its files are in the formatter's layout.
  BrokerResult tested = kestu({"test", project.string()});
  EXPECT_EQ(tested.exitStatus, 0) << tested.response << tested.stderrText;
  EXPECT_EQ(tested.response, "1 passed, 0 failed\n");
  // --check writes nothing and lists on standard output what it would change, which is why that
  // output is attached to the failure.
  BrokerResult formatted = kestu({"fmt", "--check", project.string()});
  EXPECT_EQ(formatted.exitStatus, 0) << formatted.response;

  // The record replays byte for byte.
  BrokerResult replay = kestu({"replay", (dir / "run.json").string()});
  EXPECT_EQ(replay.exitStatus, 0) << replay.stderrText;

  // A record whose call or response differs names the first differing member.
  std::string record = slurp(dir / "run.json");
  // Each call edits a fresh copy of the record, so the edits do not add up, and replaces the first
  // place where `from` occurs. The lambda returns a value, so GoogleTest's ASSERT macros cannot be
  // used in it; a missing `from` is reported by the EXPECT, and the test below it keeps `replace`
  // from being called with an invalid position.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = record;
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    std::ofstream(dir / "edited.json", std::ios::binary) << text;
    return kestu({"replay", (dir / "edited.json").string()});
  };
  // The raw strings contain the backslashes, because the text to change stands inside a JSON
  // string of the record, where its quotes are escaped.
  BrokerResult call = edited(R"(\"tide pools\")", R"(\"tidepools\")");
  EXPECT_EQ(call.exitStatus, 1);
  // The record was edited and the program was not, so the changed word appears as recorded and the
  // true one as replayed. The message gives the path to the member, which is what makes a long
  // record usable.
  EXPECT_NE(call.stderrText.find("the tool call differs at request.arguments.query: recorded "
                                 "\"tidepools\", replayed \"tide pools\""),
            std::string::npos)
      << call.stderrText;
  // 2 is 4000000000000000 as a value tree; the record says 3.
  BrokerResult response = edited("4000000000000000", "4008000000000000");
  EXPECT_EQ(response.exitStatus, 1);
  // The edited digits are the bit pattern of a double: 4000000000000000 is 2 and 4008000000000000
  // is 3. The message has to show the plain numbers and not these digits.
  EXPECT_NE(response.stderrText.find("the response differs at outputs.count: recorded 3, "
                                     "replayed 2"),
            std::string::npos)
      << response.stderrText;
  BrokerResult broken = kestu({"replay", (project / "tool-reply.json").string()});
  // A tool reply is good JSON but no record of a run, so it counts as a wrong argument, status 2,
  // and not as a replay that differs, status 1.
  EXPECT_EQ(broken.exitStatus, 2);
  fs::remove_all(dir);
}

// A broker has the request, the reply and the response of a failed run; kestu
// diagnose works the failure out from them as kestu run does, as fields, and
// replay shows a recorded failure.
TEST(Cli, DiagnoseGivesARecordedFailureAsFieldsAndReplayShowsIt) {
  fs::path dir = freshDir("diagnose");
  auto files = reads("{\"count\":\"3\"}");
  for (const auto& [path, text] : files) std::ofstream(dir / path) << text;
  BrokerResult run = kestu({"run", dir.string(), "--tool-reply", (dir / "reply.json").string(),
                            "--record", (dir / "run.json").string()});
  // The failing status is wanted here. The record is written all the same, and the commands below
  // depend on it.
  ASSERT_EQ(run.exitStatus, 1) << run.stderrText;
  BrokerResult d = kestu({"diagnose", (dir / "run.json").string(), "--json", "--for", "python"});
  // `diagnose` repeats the outcome of the recorded run in its own status: 1 for a failure, and 0
  // for the successful run at the end of this test.
  EXPECT_EQ(d.exitStatus, 1);
  Value doc = base::parseJson(d.response);
  // `f` refers into `doc`, so `doc` has to stay alive and unchanged for as long as the checks use
  // it.
  const base::Map& f = doc.asMap().find(u"failure")->asMap();
  // Gives a member as JSON, which lets one comparison serve for texts and numbers: a text keeps
  // its quotes and a number has none. The key must exist, since the result of `find` is used
  // without a check.
  auto member = [&](std::u16string_view key) { return base::toJson(*f.find(key)); };
  EXPECT_EQ(base::toJson(*doc.asMap().find(u"ok")), "false");
  EXPECT_EQ(member(u"code"), "\"VALUE_TYPE\"");
  EXPECT_EQ(member(u"headline"),
            "\"the tool's reply has \\\"count\\\": \\\"3\\\", which is not an Int\"");
  // The expected message goes through the same conversion as the actual one, so the comparison
  // does not depend on how the writer escapes Cyrillic letters.
  EXPECT_EQ(member(u"runtimeMessage"),
            base::toJson(Value(base::fromUtf8("Int требует безопасное целое число."))));
  EXPECT_EQ(member(u"derive"), "\"count\"");
  EXPECT_EQ(member(u"file") + member(u"line") + member(u"column"), "\"main.kestu\"723");
  EXPECT_EQ(member(u"operation"), "\"the builtin readInt\"");
  EXPECT_NE(member(u"figures").find("expected type: Int"), std::string::npos);
  // The run's own error text carries the same statement as the headline field, so both ways of
  // asking give one explanation.
  EXPECT_NE(run.stderrText.find("which is not an Int"), std::string::npos);

  // With too few steps the help line names the broker's budget member.
  BrokerResult tight = kestu({"run", dir.string(), "--tool-reply", (dir / "reply.json").string(),
                              "--record", (dir / "tight.json").string(), "--budget", "maxSteps=3"});
  // Three steps are too few for this program, so the run stops on its budget and the record holds
  // a failure whose help mentions a limit.
  ASSERT_EQ(tight.exitStatus, 1);
  for (const auto& [who, help] : std::vector<std::pair<std::string, std::string>>{
           {"node", "raise budget.maxSteps"}, {"cli", "raise --budget maxSteps"}}) {
    // The same record is read for two kinds of caller. What differs is the name of the limit: a
    // member of an options object for `node`, a command line option for `cli`.
    BrokerResult t = kestu({"diagnose", (dir / "tight.json").string(), "--json", "--for", who});
    EXPECT_NE(t.response.find("\"help\":\"" + help), std::string::npos) << who << t.response;
  }

  BrokerResult replay = kestu({"replay", (dir / "run.json").string()});
  // The replay agreed with the record, and that is a success for `replay` even though the run it
  // repeats had failed. The failure is still shown, on standard error.
  EXPECT_EQ(replay.exitStatus, 0) << replay.stderrText;
  EXPECT_NE(replay.stderrText.find("the recorded run failed:\nerror: VALUE_TYPE (runtime) the "
                                   "tool's reply has \"count\": \"3\", which is not an Int"),
            std::string::npos)
      << replay.stderrText;

  // A record of a run that succeeded has nothing to diagnose.
  std::ofstream(dir / "reply.json") << "{\"count\":3}";
  // The successful run writes its own record, ok.json. It reads the reply file that has just been
  // overwritten, so it must come after the commands that needed the failing one.
  ASSERT_EQ(kestu({"run", dir.string(), "--tool-reply", (dir / "reply.json").string(), "--record",
                   (dir / "ok.json").string()})
                .exitStatus,
            0);
  BrokerResult ok = kestu({"diagnose", (dir / "ok.json").string(), "--json"});
  EXPECT_EQ(ok.exitStatus, 0);
  // Compared whole: `failure` is present and null rather than left out, so a reader can look at
  // the same member in both outcomes.
  EXPECT_EQ(ok.response, "{\"ok\":true,\"failure\":null}\n");
  fs::remove_all(dir);
}

// Runtime failures of the examples, each made by one edit of a source or of
// the recorded reply: `kestu run` opens with the English headline and keeps
// the runtime's own message, and `kestu diagnose` gives both as fields.
struct RuntimeVariant {
  // Becomes part of the test's name and of its folder's name, so it keeps to letters, digits and
  // underscores.
  std::string name;
  std::string example;
  std::string file;  // the file edited, relative to the example
  // The first occurrence of `from` in the file is replaced by `to`. An empty `from` means that no
  // file is edited and the failure comes from `args` alone, as in the two budget rows.
  std::string from, to;
  std::vector<std::string> args;  // beyond the recorded reply
  std::string code;
  std::string headline;        // exact, or a prefix when it ends with "..."
  std::string runtimeMessage;  // the runtime's own, unchanged
  std::string help;            // a part of the help line, or ""
};

// `division_by_zero` shows how a row works: `openTickets * 10` becomes `10 |> quotient(openTickets
// - 2)`, which divides by 0 because the example's value is 2. The help then has to repeat the
// divisor as the source has it, in brackets where it is used in a comparison. An edit of an
// example can therefore break a row, either because its text is gone or because its numbers have
// moved.
const RuntimeVariant RUNTIME_VARIANTS[] = {
    {"index_past_the_end",
     "research-brief",
     "main.kestu",
     "sources |> at(0)",
     "sources |> at(7)",
     {},
     "ARRAY_INDEX",
     "index 7 is past the end of `sources` (3 items)",
     "Индекс выходит за границы массива.",
     "check the length first: choose(len(sources) > 7, sources |> at(7), ...)"},
    {"field_the_reply_lacks",
     "research-brief",
     "tool-reply.json",
     "\"results\"",
     "\"hits\"",
     {},
     "RECORD_FIELD",
     "the record has no field \"results\"",
     "Missing Record field results.",
     "hasField(record, \"results\")"},
    {"step_budget",
     "research-brief",
     "main.kestu",
     "",
     "",
     {"--budget", "maxSteps=50"},
     "STEP_BUDGET",
     "the run used up its step budget of 50 (maxSteps)",
     "Исчерпан общий бюджет шагов.",
     "raise --budget maxSteps"},
    {"text_where_a_float_is_read",
     "support-triage",
     "tool-reply.json",
     "-0.35",
     "\"low\"",
     {},
     "VALUE_TYPE",
     "the tool's reply has \"sentiment\": \"low\", which is not a Float",
     "Float требует конечное число.",
     ""},
    {"division_by_zero",
     "support-triage",
     "main.kestu",
     "openTickets * 10",
     "10 |> quotient(openTickets - 2)",
     {},
     "INT_DIV_ZERO",
     "quotient's divisor `openTickets - 2` is 0",
     "Делитель Int не может быть нулём.",
     "guard the divisor: choose((openTickets - 2) != 0, 10 |> quotient(openTickets - 2), 0, 0)"},
    {"output_budget",
     "release-notes",
     "main.kestu",
     "",
     "",
     {"--budget", "maxOutputBytes=100"},
     "OUTPUT_BUDGET",
     "the run's receipt takes ...",
     "Полный результат превышает общий бюджет выходных байтов.",
     "raise --budget maxOutputBytes"},
    {"json_boolean_read_as_a_truth",
     "release-notes",
     "main.kestu",
     "derive pulls: Record[] = readRecords(fetchPulls(listRequest(repository, since)), \"pulls\")",
     "derive reply: Record = fetchPulls(listRequest(repository, since))\n"
     "  derive pulls: Record[] = readRecords(reply, \"pulls\")\n"
     "  derive truncated: Truth = readTruth(reply, \"truncated\")",
     {},
     "VALUE_TYPE",
     "the tool's reply has the JSON boolean false under \"truncated\", where a Truth is read",
     "Truth требует yes, no или unknown; числа и Boolean не преобразуются.",
     "run with --booleans-as-truth"},
};

// A fixture of its own, since these rows are edits of the example projects and not projects
// written out in full.
class RuntimeVariantCase : public ::testing::TestWithParam<RuntimeVariant> {};

void PrintTo(const RuntimeVariant& v, std::ostream* os) { *os << v.name; }

// Copies an example, makes the row's one edit, runs it with the recorded reply and takes the
// headline from the first line of the errors. The same headline, code and runtime message must
// then come back from `diagnose`, which has just the record to work from.
TEST_P(RuntimeVariantCase, OpensInEnglishAndKeepsTheRuntimesMessage) {
  const RuntimeVariant& v = GetParam();
  fs::path dir = freshDir("variant-" + v.name);
  // Works on a copy, so the example in the source tree keeps its text. The copy goes into `p`,
  // which leaves room beside it for the record.
  fs::copy(fs::path(SOURCE) / "examples" / v.example, dir / "p", fs::copy_options::recursive);
  if (!v.from.empty()) {
    std::string text = slurp(dir / "p" / v.file);
    std::size_t at = text.find(v.from);
    // Stops here when the example no longer holds the text, as the run would then succeed or fail
    // for some other reason.
    ASSERT_NE(at, std::string::npos) << v.from;
    text.replace(at, v.from.size(), v.to);
    std::ofstream(dir / "p" / v.file, std::ios::binary) << text;
  }
  std::vector<std::string> args = {"run",          (dir / "p").string(),
                                   "--tool-reply", (dir / "p" / "tool-reply.json").string(),
                                   "--record",     (dir / "run.json").string()};
  // The row's options come last, after the reply and the record that each row shares.
  args.insert(args.end(), v.args.begin(), v.args.end());
  BrokerResult run = kestu(args);
  ASSERT_EQ(run.exitStatus, 1) << run.stderrText;
  std::string first = run.stderrText.substr(0, run.stderrText.find('\n'));
  std::string opening = "error: " + v.code + " (runtime) ";
  // Finding the text at position 0 with `rfind` is a test for a prefix. It has to hold before the
  // next line cuts the opening off, or `headline` would begin in the wrong place.
  ASSERT_EQ(first.rfind(opening, 0), 0u) << run.stderrText;
  std::string headline = first.substr(opening.size());
  // A headline that ends in three dots is compared up to them. \"the run's receipt takes ...\" is
  // used that way because the number of bytes after it changes with the example's source.
  bool prefix = v.headline.size() > 3 && v.headline.substr(v.headline.size() - 3) == "...";
  if (prefix)
    EXPECT_EQ(headline.rfind(v.headline.substr(0, v.headline.size() - 3), 0), 0u) << headline;
  else
    EXPECT_EQ(headline, v.headline);
  // Checks that the headline is plain ASCII, so none of the runtime's Cyrillic text has slipped
  // in. The bytes are read as unsigned: as a signed char, a byte from 0x80 up would be negative
  // and pass the comparison.
  for (unsigned char c : headline) EXPECT_LT(c, 0x80) << headline;
  // The line breaks on both sides make this a whole line, so the runtime's message must stand
  // alone and unchanged.
  EXPECT_NE(run.stderrText.find("\n  runtime message: " + v.runtimeMessage + "\n"),
            std::string::npos)
      << run.stderrText;
  if (!v.help.empty()) {
    std::size_t help = run.stderrText.find("\nhelp: ");
    ASSERT_NE(help, std::string::npos) << run.stderrText;
    // The search starts at the help line, so the same words in the source excerpt or the headline
    // do not count.
    EXPECT_NE(run.stderrText.find(v.help, help), std::string::npos) << run.stderrText;
  }

  BrokerResult d = kestu({"diagnose", (dir / "run.json").string(), "--json"});
  EXPECT_EQ(d.exitStatus, 1);
  Value doc = base::parseJson(d.response);
  // `failure` is null for a run that succeeded, so its kind is checked before it is read as a map.
  ASSERT_TRUE(doc.asMap().find(u"failure")->isMap()) << d.response;
  const base::Map& f = doc.asMap().find(u"failure")->asMap();
  // The fields hold UTF-16 text and are converted for the comparison. `headline` is the one
  // printed by the run, so this also covers the part that the three dots of a row leave open.
  EXPECT_EQ(base::toUtf8(f.find(u"headline")->asText()), headline);
  EXPECT_EQ(base::toUtf8(f.find(u"runtimeMessage")->asText()), v.runtimeMessage);
  EXPECT_EQ(base::toUtf8(f.find(u"code")->asText()), v.code);

  // The boolean help's own remedy: the same run with the option succeeds.
  if (v.help.find("--booleans-as-truth") != std::string::npos) {
    // This run writes its record to the same run.json, so it has to come after `diagnose` has read
    // the failed one.
    args.push_back("--booleans-as-truth");
    BrokerResult again = kestu(args);
    EXPECT_EQ(again.exitStatus, 0) << again.stderrText;
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Examples, RuntimeVariantCase, ::testing::ValuesIn(RUNTIME_VARIANTS),
                         [](const auto& info) { return info.param.name; });

// With --json a program reads standard output and nothing else, so failures have to arrive there
// too. The test goes through a good check, a good run, a wrong option and a compile error, and for
// the check and the wrong option it also wants standard error empty.
TEST(Cli, JsonIsOneDocumentOnStandardOutputForEveryOutcome) {
  const std::string brief = SOURCE + "/examples/research-brief";
  BrokerResult ok = kestu({"check", brief, "--json"});
  EXPECT_EQ(ok.exitStatus, 0);
  EXPECT_EQ(ok.stderrText, "");
  // The interface member is the document `kestu schema` prints.
  std::string schema = kestu({"schema", brief}).response;
  // Confirms the closing brace and newline before the last character is taken off.
  ASSERT_TRUE(schema.ends_with("}\n"));
  // The document is set inside another one below, where its final newline would not belong.
  schema.pop_back();
  // Holds the complete answer for the example, so a new input, output, library or default there
  // has to be entered here. The interface part is not written out, because it comes from the
  // schema command above.
  EXPECT_EQ(ok.response,
            "{\"ok\":true,\"entry\":\"main.kestu\",\"files\":[\"lib/request.kestu\","
            "\"lib/sources.kestu\",\"main.kestu\"],\"program\":{\"name\":\"research_brief\","
            "\"featureLevel\":26,\"inputs\":[{\"name\":\"topic\",\"type\":\"Text\",\"default\":"
            "\"solid-state batteries\"},{\"name\":\"limit\",\"type\":\"Int\",\"default\":5}],"
            "\"outputs\":[{\"name\":\"summary\",\"type\":\"Text\"},{\"name\":\"titles\",\"type\":"
            "\"Text[]\"},{\"name\":\"count\",\"type\":\"Int\"},{\"name\":\"meanScore\",\"type\":"
            "\"Float?\"},{\"name\":\"best\",\"type\":\"Record\"}]},\"profile\":{\"accepted\":true},"
            "\"interface\":" +
                schema + "}\n");
  // The runner's own line, as it came.
  BrokerResult run = kestu({"run", brief, "--json", "--tool-reply", brief + "/tool-reply.json"});
  EXPECT_EQ(run.exitStatus, 0);
  // Just the opening is compared, since the rest of the runner's line carries the run's values. It
  // begins with the runner's own format name and not with `ok`, which shows that kestu has passed
  // the line on without wrapping it.
  EXPECT_EQ(run.response.rfind(
                "{\"format\":\"kestu-native-project-tools-json-v1\",\"status\":\"ok\",", 0),
            0u)
      << run.response;
  // Failures before the runner: one diagnostic of the command line's own.
  BrokerResult usage = kestu({"run", brief, "--json", "--budget", "maxSteps=0"});
  // The status stays 2 as without --json; the option changes the form of a failure and not its
  // meaning.
  EXPECT_EQ(usage.exitStatus, 2);
  EXPECT_EQ(usage.stderrText, "");
  EXPECT_EQ(usage.response.rfind(
                "{\"ok\":false,\"diagnostics\":[{\"code\":\"KESTU_BUDGET\",\"phase\":\"cli\","
                "\"message\":\"maxSteps must be a whole number from 1 to 100000, got 0\","
                "\"file\":\"\",\"line\":0,",
                0),
            0u)
      << usage.response;
  // A project kept in the tree with an error in a library, so the diagnostic has to name
  // lib/util.kestu and not the entry.
  const std::string broken = SOURCE + "/tests/e2e/projects/lib-error";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"run", broken, "--json"}, {"check", broken, "--cost", "--json"}}) {
    BrokerResult compile = kestu(args);
    EXPECT_EQ(compile.exitStatus, 1) << args[0];
    // `run` and `check --cost` must open with the same diagnostic. The comparison stops where the
    // help text begins, which leaves its wording free. The end column, 15, is one past the single
    // character at column 14.
    EXPECT_EQ(compile.response.rfind(
                  "{\"ok\":false,\"diagnostics\":[{\"code\":\"EXPRESSION\",\"phase\":\"compile\","
                  "\"message\":\"Expected expression, received *\",\"file\":\"lib/util.kestu\","
                  "\"line\":3,\"column\":14,\"endLine\":3,\"endColumn\":15,\"help\":\"",
                  0),
              0u)
        << compile.response;
  }
}

// The bound of the example: its dominant stage, the reply size and the
// budget deciding the exit status, the same as data with --json, and its
// failures with --json the one document of kestu check --json (a compile
// error: JsonIsOneDocumentOnStandardOutputForEveryOutcome).
TEST(Cli, CostBoundOfTheExample) {
  const std::string brief = SOURCE + "/examples/research-brief";
  BrokerResult loose = kestu({"check", brief, "--cost"});
  // With no reply size given, the bound has to allow for large replies, and the sort in `sources`
  // then takes it past even the largest step budget. The status is 4 although nothing is wrong
  // with the program.
  EXPECT_EQ(loose.exitStatus, 4) << loose.stderrText;
  EXPECT_NE(loose.response.find("dominant stage: sortBy rank in sources (main.kestu:36:"),
            std::string::npos)
      << loose.response;
  EXPECT_NE(loose.response.find("budget 100000 steps, 131072 output bytes: can be exceeded\n"),
            std::string::npos);
  BrokerResult hinted = kestu({"check", brief, "--cost", "--reply-bytes", "2000"});
  // The same program and budget with replies of at most 2000 bytes: the bound now fits, so it was
  // the size of the reply that decided.
  EXPECT_EQ(hinted.exitStatus, 0) << hinted.response;
  EXPECT_NE(hinted.response.find(": cannot be exceeded\n"), std::string::npos);

  BrokerResult data = kestu({"check", brief, "--cost", "--json", "--reply-bytes", "2000", "--input",
                             "topic=\"sodium cells\""});
  ASSERT_EQ(data.exitStatus, 0) << data.stderrText;
  EXPECT_EQ(data.stderrText, "");
  Value doc = base::parseJson(data.response);
  const base::Map& d = doc.asMap();
  EXPECT_TRUE(d.find(u"ok")->asBoolean());
  EXPECT_EQ(d.find(u"entry")->asText(), u"main.kestu");
  EXPECT_EQ(d.find(u"program")->asText(), u"research_brief");
  const base::Map& cost = d.find(u"cost")->asMap();
  // This number and the names and line below describe the example's source, and they change with
  // it.
  EXPECT_EQ(cost.find(u"derives")->asList().size(), 9u);
  EXPECT_EQ(cost.find(u"dominantDerive")->asText(), u"sources");
  const base::Map& stage = cost.find(u"dominantStage")->asMap();
  EXPECT_EQ(stage.find(u"name")->asText(), u"rank");
  EXPECT_EQ(stage.find(u"file")->asText(), u"main.kestu");
  EXPECT_EQ(stage.find(u"line")->asNumber(), 36);
  EXPECT_TRUE(cost.find(u"callPossible")->asBoolean());
  // The member that decides the status: false goes with the 0 above, and true with the 4 of the
  // tight budget below.
  EXPECT_FALSE(cost.find(u"canExceedBudget")->asBoolean());
  EXPECT_EQ(cost.find(u"replyBytes")->asNumber(), 2000);
  // The steps after the call are a part of the total, and strictly less, because the derive that
  // makes the call has steps as well.
  EXPECT_LT(cost.find(u"afterCall")->asMap().find(u"steps")->asNumber(),
            cost.find(u"total")->asMap().find(u"steps")->asNumber());
  BrokerResult tight = kestu(
      {"check", brief, "--cost", "--json", "--reply-bytes", "2000", "--budget", "maxSteps=100"});
  // The 2000 bytes that fitted before are now set against 100 steps. Status 4 comes with a
  // complete document, so a caller can tell a bound that is too high from a command that failed.
  EXPECT_EQ(tight.exitStatus, 4);
  EXPECT_NE(tight.response.find("\"canExceedBudget\":true"), std::string::npos) << tight.response;

  BrokerResult usage = kestu({"check", brief, "--cost", "--json", "--input", "limit=\"five\""});
  EXPECT_EQ(usage.exitStatus, 2);
  EXPECT_EQ(usage.stderrText, "");
  EXPECT_EQ(usage.response.rfind(
                "{\"ok\":false,\"diagnostics\":[{\"code\":\"KESTU_INPUT\",\"phase\":\"cli\","
                "\"message\":\"limit is Int, got the Text \\\"five\\\"\",",
                0),
            0u)
      << usage.response;
  fs::path dir = freshDir("cost-profile");
  // Declares no effect function. It compiles, but the runner's profile does not take such a
  // program, and so no bound is worked out for it.
  std::ofstream(dir / "main.kestu") << "kestusky p {\n  input a: Int\n  output a\n}\n";
  BrokerResult refused = kestu({"check", dir.string(), "--cost", "--json", "--input", "a=1"});
  EXPECT_EQ(refused.exitStatus, 1);
  // The phase is `binding`, where a compile error has `compile` and a wrong option `cli`; the
  // three kinds of refusal share one layout.
  EXPECT_EQ(refused.response.rfind("{\"ok\":false,\"diagnostics\":[{\"code\":"
                                   "\"NATIVE_TARGET_BINDING\",\"phase\":\"binding\",",
                                   0),
            0u)
      << refused.response;
  EXPECT_NE(refused.response.find("\"help\":\"declare one effect function"), std::string::npos);
  fs::remove_all(dir);
}

// A source that is not UTF-8 is refused with its file and the bad byte's place.
TEST(Cli, JsonNamesTheFileThatIsNotUtf8) {
  fs::path dir = freshDir("not-utf8-json");
  std::ofstream(dir / "main.kestu", std::ios::binary)
      << TOOL << "kestusky p {\n  use tools\n  input n: Int // \xc3\xa9 \xff\n  output n\n}\n";
  // The bad byte stands after a two-byte character, so bytes and columns part: 117 bytes come
  // before the é, which takes 117 and 118, a space is 119 and the bad byte 120. In characters the
  // é is the 19th of its line and the bad byte the 21st, as the expected column says.
  BrokerResult r = kestu({"check", dir.string(), "--json"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.response.rfind("{\"ok\":false,\"diagnostics\":[{\"code\":\"KESTU_PROJECT\","
                             "\"phase\":\"cli\",\"message\":\"main.kestu is not UTF-8: invalid "
                             "byte at offset 120\",\"file\":\"main.kestu\",\"line\":6,"
                             "\"column\":21,\"endLine\":6,\"endColumn\":22,",
                             0),
            0u)
      << r.response;
  fs::remove_all(dir);
}

// Holds the parts of help that scripts and users lean on: where it is printed, with which status,
// and that the version names the profile that the runner itself reports.
TEST(Cli, HelpAndVersion) {
  BrokerResult overview = kestu({"--help"});
  EXPECT_EQ(overview.exitStatus, 0);
  // Each command must begin a line of the overview, indented by two spaces and followed by a
  // space, so a mention of its name within a sentence does not count.
  for (const char* command : {"run", "check", "request", "explain", "replay", "new", "help"})
    EXPECT_NE(overview.response.find(std::string("\n  ") + command + " "), std::string::npos)
        << command;
  BrokerResult help = kestu({"help", "check"});
  BrokerResult flag = kestu({"check", "--help"});
  EXPECT_EQ(help.exitStatus, 0);
  // The two ways of asking must give the same text, so the one prefix check that follows holds for
  // both.
  EXPECT_EQ(help.response, flag.response);
  EXPECT_EQ(help.response.rfind("usage: kestu check DIR", 0), 0u) << help.response;
  BrokerResult none = kestu({});
  EXPECT_EQ(none.exitStatus, 2);
  EXPECT_EQ(none.response, "");
  // Without a command the same overview goes to standard error, with status 2 and an empty
  // standard output. A pipeline therefore does not take the help for a result.
  EXPECT_EQ(none.stderrText, overview.response);
  BrokerResult version = kestu({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.response.rfind("kestu ", 0), 0u);
  EXPECT_NE(version.response.find(" (commit "), std::string::npos);
  // The profile the runner names in its responses, not the request format.
  const std::string brief = SOURCE + "/examples/research-brief";
  BrokerResult run = kestu({"run", brief, "--json", "--tool-reply", brief + "/tool-reply.json"});
  std::size_t at = run.response.find("\"profile\":\"");
  ASSERT_NE(at, std::string::npos) << run.response;
  // Moves past the 11 characters of the search text, so that `at` stands on the first character of
  // the profile's name; the next quote ends it.
  at += 11;
  std::string profile = run.response.substr(at, run.response.find('"', at) - at);
  // The name comes from a real response and not from a constant here, so the version text cannot
  // fall behind the runner without failing this check.
  EXPECT_NE(version.response.find("\nrunner profile: " + profile + "; programs of"),
            std::string::npos)
      << version.response;
  EXPECT_NE(version.response.find("the runner confines itself with a seccomp filter from request "
                                  "intake to exit\n"),
            std::string::npos);
}

// Compares what `explain` prints with the catalogue file in the source tree. The first entry is
// checked before the file is opened, so that much is covered even when the rest is skipped.
TEST(Cli, ExplainPrintsTheCataloguesEntry) {
  BrokerResult r = kestu({"explain", "KESTU_INPUT"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.response.rfind("## KESTU_INPUT\n", 0), 0u);
  std::string catalogue = slurp(SOURCE + "/docs/errors.md");
  if (catalogue.empty()) GTEST_SKIP() << "docs/errors.md is not written yet";
  BrokerResult entry = kestu({"explain", "TYPE_MISMATCH"});
  EXPECT_EQ(entry.exitStatus, 0);
  std::size_t at = catalogue.find("## TYPE_MISMATCH\n");
  ASSERT_NE(at, std::string::npos);
  // The entry as written, less the docs test's `<!-- expect: ... -->` lines.
  std::string shown;
  // Cuts the entry out: from its heading up to the line break before the next heading of the same
  // level. Searching from `at + 1` keeps the entry's own heading from being found.
  std::istringstream lines(catalogue.substr(at, catalogue.find("\n## ", at + 1) - at));
  for (std::string line; std::getline(lines, line);)
    if (!(line.rfind("<!--", 0) == 0 && line.size() >= 3 &&
          line.compare(line.size() - 3, 3, "-->") == 0))
      shown += line + "\n";
  // Makes sure that there was something to strip. Had no line been dropped, `shown` would be as
  // long as the cut text plus one, as the loop adds a newline to a last line that had none; the
  // catalogue entry needs at least one such comment for the test to mean anything.
  ASSERT_NE(shown.size(), catalogue.find("\n## ", at + 1) - at + 1) << "no comment to strip";
  EXPECT_EQ(entry.response.find("<!--"), std::string::npos) << entry.response;
  // The printed entry, without its last character, must be the beginning of the stripped text.
  // That leaves the end open, so a blank line before the next heading makes no difference.
  EXPECT_EQ(
      shown.compare(0, entry.response.size() - 1, entry.response, 0, entry.response.size() - 1), 0)
      << entry.response;
}

// Files nobody imports and hidden folders are not sent.
TEST(Cli, TheRequestHoldsTheEntryAndWhatItImportsOnly) {
  fs::path dir = freshDir("request");
  for (const auto& [path, text] : outputs()) {
    // This project has files in folders, unlike the flat ones whose tests write their files
    // without this step.
    fs::create_directories((dir / path).parent_path());
    std::ofstream(dir / path) << text;
  }
  BrokerResult r = kestu({"request", dir.string()});
  ASSERT_EQ(r.exitStatus, 0) << r.stderrText;
  std::size_t sources = r.response.find("\"sources\":{");
  ASSERT_NE(sources, std::string::npos);
  // Both searches start at the member that holds the sources, so a path mentioned earlier in the
  // request does not count.
  EXPECT_NE(r.response.find("\"lib/math.kestu\":{\"source\":", sources), std::string::npos);
  EXPECT_NE(r.response.find("\"main.kestu\":{\"source\":", sources), std::string::npos);
  // The hidden file and the one nobody imports share this name, so one search covers the two.
  EXPECT_EQ(r.response.find("broken.kestu"), std::string::npos) << r.response;
  fs::remove_all(dir);
}

// A tool command that hangs is ended with everything it started.
TEST(Cli, AHungToolCommandIsEndedWithItsChildren) {
  fs::path dir = freshDir("hung");
  for (const auto& [path, text] : reads("{}")) std::ofstream(dir / path) << text;
  // A length of sleep made from the process id, which serves as a mark in the process list. Its 37
  // seconds outlast the test by far, so a process that was not ended would still be there to be
  // found.
  const std::string marker = "37." + std::to_string(getpid() % 1000);
  // Starts one sleep in the background and one in the foreground. Ending just the shell, or just
  // the command it waits for, would leave the other one running.
  BrokerResult r = kestu({"run", dir.string(), "--tool-command",
                          "sleep " + marker + " & sleep " + marker, "--tool-timeout", "300"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.stderrText.find("cause: the tool command did not finish within 300 ms"),
            std::string::npos)
      << r.stderrText;
  // Gives the ended processes a tenth of a second to disappear before the list is read.
  usleep(100000);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // /proc has many entries that are not processes; they have no such file inside and read as an
    // empty text. Arguments are separated by NUL bytes there, and the search works because the
    // mark is one argument by itself.
    std::string cmdline = slurp(entry.path() / "cmdline");
    EXPECT_EQ(cmdline.find(marker), std::string::npos) << entry.path() << " " << cmdline;
  }
  fs::remove_all(dir);
}

// A tool that prints too much must be stopped for its size. The timeout of 20 seconds is set high
// so that the message about bytes, and not the one about time, has to come.
TEST(Cli, ToolCommandOutputPastAReplyFrameIsNotReadOn) {
  fs::path dir = freshDir("flood");
  for (const auto& [path, text] : reads("{}")) std::ofstream(dir / path) << text;
  // One command would end by itself after 100 million bytes and the other would not end at all;
  // both have to be cut off at the same limit of 65536.
  for (const char* command : {"head -c 100000000 /dev/zero", "cat /dev/zero"}) {
    BrokerResult r =
        kestu({"run", dir.string(), "--tool-command", command, "--tool-timeout", "20000"});
    EXPECT_EQ(r.exitStatus, 1) << command;
    EXPECT_NE(r.stderrText.find("the tool command printed more than 65536 bytes, more than a "
                                "reply frame holds, and was ended"),
              std::string::npos)
        << command << ": " << r.stderrText;
  }
  fs::remove_all(dir);
}

// Tries `new` on five targets it must refuse, then looks at the files that were there, and last on
// two targets it must accept. A refusal alone would not be enough: the checks on the files show
// that nothing was written before it.
TEST(Cli, NewWritesOnlyIntoANewOrEmptyFolderAndNeverThroughASymlink) {
  fs::path dir = freshDir("new-refused");
  fs::create_directories(dir / "outside");
  // Stands for a file that belongs to someone else. Two of the targets lead to it or to its folder
  // through a link.
  std::ofstream(dir / "outside/secret.txt") << "keep";
  struct Setup {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // The functions take `dir` by reference and are called while it is still in place. The loop
  // numbers the targets in this order, p0 to p4, and the checks after it use those names, so a new
  // row belongs at the end.
  const Setup refused[] = {
      {"a reply already there",
       [&](const fs::path& p) {
         fs::create_directories(p);
         std::ofstream(p / "tool-reply.json") << "keep";
       }},
      {"a library already there",
       [&](const fs::path& p) {
         fs::create_directories(p / "lib");
         std::ofstream(p / "lib/request.kestu") << "keep";
       }},
      {"a symlink to a file outside",
       [&](const fs::path& p) {
         fs::create_directories(p);
         // The link bears the name of a file that `new` writes. Opening it for writing would
         // follow the link and change the text outside the project.
         fs::create_symlink(dir / "outside/secret.txt", p / "tool-reply.json");
       }},
      {"the folder a symlink", [&](const fs::path& p) { fs::create_symlink(dir / "outside", p); }},
      {"a file", [&](const fs::path& p) { std::ofstream(p) << "keep"; }},
  };
  int n = 0;
  for (const auto& c : refused) {
    fs::path target = dir / ("p" + std::to_string(n++));
    c.make(target);
    BrokerResult r = kestu({"new", target.string()});
    EXPECT_EQ(r.exitStatus, 2) << c.name;
    EXPECT_NE(r.stderrText.find("kestu new writes only into a new or empty folder"),
              std::string::npos)
        << c.name << ": " << r.stderrText;
  }
  EXPECT_EQ(slurp(dir / "p0/tool-reply.json"), "keep");
  EXPECT_EQ(slurp(dir / "p1/lib/request.kestu"), "keep");
  // Covers p2, where a file in the project is a link to this one.
  EXPECT_EQ(slurp(dir / "outside/secret.txt"), "keep");
  // Covers p3, where the project folder itself is a link: a project written through it would have
  // appeared here.
  EXPECT_FALSE(fs::exists(dir / "outside/main.kestu"));
  // An empty folder and one that does not exist yet are written.
  fs::create_directories(dir / "empty");
  // `fresh` does not exist either, so the missing parent has to be made along with the folder
  // itself.
  for (const char* name : {"empty", "fresh/deeper"}) {
    BrokerResult r = kestu({"new", (dir / name).string()});
    EXPECT_EQ(r.exitStatus, 0) << name << ": " << r.stderrText;
    // A library file stands for the whole project, since it shows that the folders below the
    // project were made as well.
    EXPECT_TRUE(fs::exists(dir / name / "lib/results.kestu")) << name;
  }
  fs::remove_all(dir);
}

TEST(Cli, ReplayRefusesARecordLargerThanARunHoldsUnread) {
  fs::path dir = freshDir("replay-large");
  // Sparse: its size says it all, and nothing of it is read.
  fs::path record = dir / "large.json";
  std::ofstream(record) << "{";
  // The largest record allowed, 2 * 16777216 + 2 * 65536 = 33685504 bytes, and one more. The file
  // is made longer without writing data, so the test costs neither time nor disk space.
  fs::resize_file(record, 2 * 16777216 + 2 * 65536 + 1);
  BrokerResult r = kestu({"replay", record.string()});
  EXPECT_EQ(r.exitStatus, 2);
  // The message gives both the size found and the limit, one byte apart, which holds the limit
  // exactly: a record of the limit's own size would not match it.
  EXPECT_NE(r.stderrText.find("is 33685505 bytes; it can hold at most 33685504 bytes"),
            std::string::npos)
      << r.stderrText;
  fs::remove_all(dir);
}

// Tries three paths that cannot be run: one that does not exist, a folder, and a plain file.
// Folders usually carry the execute permission, so asking for that permission alone would let the
// second one through.
TEST(Cli, ARunnerNamedThatCannotRunIsAUsageError) {
  fs::path dir = freshDir("no-runner");
  for (const auto& [path, text] : reads("{}")) std::ofstream(dir / path) << text;
  std::ofstream(dir / "reply.json") << "{}";
  for (const std::string& runner :
       {std::string("/nonexistent/kestu-runner"), dir.string(), (dir / "reply.json").string()}) {
    BrokerResult r = kestu(
        {"run", dir.string(), "--tool-reply", (dir / "reply.json").string(), "--runner", runner});
    // Status 2 and not 3: the mistake is seen before anything is started, while 3 stands for a
    // runner that started and gave no response.
    EXPECT_EQ(r.exitStatus, 2) << runner << ": " << r.stderrText;
    EXPECT_NE(r.stderrText.find("--runner " + runner + " is not an executable file"),
              std::string::npos)
        << r.stderrText;
  }
  fs::remove_all(dir);
}

// A tool slower than the run's deadline: the runner's host failure, and why.
TEST(Cli, AToolSlowerThanTheDeadlineIsNamedAsTheCause) {
  fs::path dir = freshDir("slow");
  for (const auto& [path, text] : reads("{}")) std::ofstream(dir / path) << text;
  // The three times are set so that the run's deadline has to pass first: 200 ms against a tool
  // that needs a second and may take five. The tool does answer in the end, with a good record, so
  // the deadline is the one thing that can fail the run.
  BrokerResult r = kestu({"run", dir.string(), "--tool-command", "sleep 1; echo '{}'",
                          "--tool-timeout", "5000", "--budget", "deadlineMs=200"});
  EXPECT_EQ(r.exitStatus, 1);
  // The time the tool took varies, so the text is compared up to that number here, and what
  // follows the number is looked for separately below.
  EXPECT_EQ(
      r.stderrText.rfind("error: NATIVE_HOST_FAILURE (host) the run's deadline passed while its "
                         "tool call was outstanding\n  cause: the tool command took ",
                         0),
      0u)
      << r.stderrText;
  EXPECT_NE(r.stderrText.find(" ms, longer than the run's deadline of 200 ms (deadlineMs)"),
            std::string::npos)
      << r.stderrText;
  fs::remove_all(dir);
}

// Colour only on a terminal, and never with NO_COLOR set. `script` gives
// kestu a terminal; without it there is nothing to check.
TEST(Cli, ColourOnlyOnATerminalAndNotWithNoColor) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no /usr/bin/script";
  fs::path dir = freshDir("colour");
  // `b` is not declared, so the check fails with a code that is printed in colour on a terminal.
  std::ofstream(dir / "main.kestu") << "kestusky p { input a: Int output b }";
  // Runs the check under `script`, which gives it a terminal and passes on what appears there.
  // Standard output and standard error both go to that terminal, so the diagnostic arrives in
  // `response`.
  auto onTerminal = [&] {
    BrokerOptions options;
    options.runner = "/usr/bin/script";
    // The options make `script` quiet, have it return the command's status and give it the command
    // to run; its copy of the session goes to /dev/null. The command is one text that a shell
    // reads, so the two paths in it must hold no spaces.
    options.args = {"-qec", KESTU + " check " + dir.string(), "/dev/null"};
    options.timeoutMs = 30000;
    return runRequest(options, "", nullptr).response;
  };
  // The variable may be set where the tests are started, and the first part needs it gone. It is
  // changed in the test process itself, from which the programs started below take their
  // environment.
  unsetenv("NO_COLOR");
  // The red and bold start before the code and the reset right after it, so just the code is
  // coloured and not the message.
  EXPECT_NE(onTerminal().find("\x1b[1;31mUNKNOWN_OUTPUT\x1b[0m"), std::string::npos);
  BrokerResult piped = kestu({"check", dir.string()});
  // Here the output goes through the broker and not to a terminal, and not a single escape
  // character may appear, even with NO_COLOR unset.
  EXPECT_EQ(piped.stderrText.find('\x1b'), std::string::npos);
  setenv("NO_COLOR", "1", 1);
  std::string plain = onTerminal();
  // Taken back before the checks, so that later tests in this process do not run without colour.
  unsetenv("NO_COLOR");
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // In the coloured form a reset stands between the code and the message, so finding them side by
  // side shows that the diagnostic was printed, and printed plain.
  EXPECT_NE(plain.find("UNKNOWN_OUTPUT Unknown output b"), std::string::npos) << plain;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestu::tools
