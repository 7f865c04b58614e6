// The `kestu` binary as a user meets it. Each case writes a small project
// into a fresh folder, runs the real `kestu` (and through it the real runner)
// with a command line, and checks standard output, standard error and the
// exit status exactly. `{dir}` in a case stands for the project folder,
// `{src}` for the source tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "broker.h"

namespace kestu::tools {
namespace {

namespace fs = std::filesystem;

const std::string SOURCE = KESTU_SOURCE_DIR;
const std::string KESTU = std::string(KESTU_BIN_DIR) + "/kestu";

struct Case {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> args;
  int exit;
  std::string out;
  std::string err;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

class CliCase : public ::testing::TestWithParam<Case> {};

fs::path freshDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("kestu-cli-" + std::to_string(getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

BrokerResult kestu(const std::vector<std::string>& args) {
  BrokerOptions options;
  options.runner = KESTU;
  options.args = args;
  options.timeoutMs = 60000;
  return runRequest(options, "", nullptr);
}

TEST_P(CliCase, GivesItsOutputAndExitStatus) {
  const Case& c = GetParam();
  fs::path dir = freshDir(c.name);
  for (const auto& [path, text] : c.files) {
    fs::create_directories((dir / path).parent_path());
    std::ofstream(dir / path, std::ios::binary) << text;
  }
  std::vector<std::string> args;
  for (const std::string& a : c.args)
    args.push_back(replaceAll(replaceAll(a, "{dir}", dir.string()), "{src}", SOURCE));
  BrokerResult r = kestu(args);
  auto placeholders = [&](const std::string& s) {
    return replaceAll(replaceAll(s, dir.string(), "{dir}"), SOURCE, "{src}");
  };
  EXPECT_EQ(placeholders(r.response), c.out);
  // The catalogue's meaning line follows the docs; its own test checks it.
  std::string err;
  std::istringstream lines(placeholders(r.stderrText));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("  meaning: ", 0) != 0) err += line + "\n";
  EXPECT_EQ(err, c.err);
  EXPECT_EQ(r.exitStatus, c.exit);
  fs::remove_all(dir);
}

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
     "help: take's count is a number written in place: `list |> take(3)`\n"},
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

INSTANTIATE_TEST_SUITE_P(Compile, CliCase, ::testing::ValuesIn(COMPILE_CASES),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestu::tools
