// `kestu fmt` and `kestu test` as a user meets them: each case writes files
// into a fresh folder, runs the real binary (and through `kestu test` the
// real runner) and checks standard output, standard error, the exit status
// and what the files hold afterwards. `{dir}` stands for the folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "broker/broker.h"

namespace kestu::tools {
namespace {

namespace fs = std::filesystem;

// KESTU_BIN_DIR is a string literal set at compile time, so the tests start the binary of that
// folder and not whichever `kestu` the PATH would find.
const std::string KESTU = std::string(KESTU_BIN_DIR) + "/kestu";

using Files = std::vector<std::pair<std::string, std::string>>;

// One command line with the files it starts from and what it must leave. Rows fill the members by
// position, so their order here is part of the tables below. `{dir}` is replaced in `args` before
// the run and put back into both outputs after it; file texts are written and compared as they
// stand.
struct FileCase {
  std::string name;
  Files files;
  std::vector<std::string> args;
  std::string stdinText;
  int exit;
  std::string out;
  std::string err;
  Files after;  // the files' texts afterwards; unnamed files are left as they were
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name when it fails.
// Without it the parameter would be shown as raw bytes, since FileCase has no stream operator.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// Replaces from left to right and moves past each inserted text, so a replacement that contains
// `from` is not searched again. `from` must not be empty: an empty text is found at every position
// and the loop would not end. The callers pass `{dir}`, a folder path or a fixed literal.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// Reads in binary, so line ends and bytes that are not UTF-8 come back as they are on disk. A file
// that cannot be opened reads as an empty text rather than as an error.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The real binary with these arguments and standard input.
BrokerResult kestu(const std::vector<std::string>& args, const std::string& stdinText = "") {
  // The broker starts whatever program `runner` names, so the command line tool itself is put
  // there. Its standard output then arrives as `response`, beside `stderrText` and `exitStatus`.
  BrokerOptions options;
  options.runner = KESTU;
  options.args = args;
  return runRequest(options, stdinText, nullptr);
}

// The process id keeps test processes that run at once out of each other's folders, and the name
// separates the tests of one process. A folder left by an earlier process with the same id is
// removed first, because a stale file would change what a folder walk finds and the file count at
// the end.
fs::path freshDir(const std::string& name) {
  const fs::path dir =
      fs::temp_directory_path() / ("kestu-authoring-" + std::to_string(getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

class Authoring : public ::testing::TestWithParam<FileCase> {};

// Writes the case's files, runs the command, then compares both outputs, the exit status and each
// file's text. The checks are EXPECTs, so one run reports every difference and still reaches the
// removal of the folder.
TEST_P(Authoring, GivesItsOutputAndLeavesItsFiles) {
  const FileCase& c = GetParam();
  const fs::path dir = freshDir(c.name);
  for (const auto& [path, text] : c.files) {
    fs::create_directories((dir / path).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the binary starts. Binary mode keeps the \xff of the case that is not UTF-8.
    std::ofstream(dir / path, std::ios::binary) << text;
  }
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(replaceAll(a, "{dir}", dir.string()));
  BrokerResult r = kestu(args, c.stdinText);
  // The folder's real path holds the process id and differs from run to run; turning it back into
  // `{dir}` lets the expected texts be fixed.
  EXPECT_EQ(replaceAll(r.response, dir.string(), "{dir}"), c.out);
  EXPECT_EQ(replaceAll(r.stderrText, dir.string(), "{dir}"), c.err);
  EXPECT_EQ(r.exitStatus, c.exit);
  // Each file written is checked, whether or not the case names it in `after`. In
  // RewritesEveryFileOfAFolderButHiddenOnes, .hidden/b.kestu and notes.txt are absent from
  // `after`, so they must still hold their first text.
  for (const auto& [path, text] : c.files) {
    std::string expected = text;
    for (const auto& [p, t] : c.after)
      if (p == path) expected = t;
    EXPECT_EQ(readText(dir / path), expected) << path;
  }
  // Nothing is left beside the files (no temporary file).
  std::size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it)
    count += it->is_regular_file();
  // Compares counts and not names, so a command may rewrite a file but not add one. That is why
  // MermaidWritesAFile starts with an empty graph.md: its output then replaces a file already
  // counted.
  EXPECT_EQ(count, c.files.size());
  fs::remove_all(dir);
}

// Holds what the formatter has to change: missing spaces, two blank lines in a row, two members on
// one line and no final newline. TIDY shows the result: one blank line stays, the comment keeps
// its place after the input, and `output b` gets its own line.
const std::string MESSY = "kestusky m{input a:Int=1 // one\n\n\n derive b:Int=a*2 output b}";
const std::string TIDY =
    "kestusky m {\n  input a: Int = 1 // one\n\n  derive b: Int = a * 2\n  output b\n}\n";
const std::string LIB_MESSY = "fn twice(x:Int)->Int{return x*2}";
const std::string LIB_TIDY = "fn twice(x: Int) -> Int {\n  return x * 2\n}\n";

const FileCase FMT_CASES[] = {
    {"RewritesAFileInPlace",
     {{"main.kestu", MESSY}},
     {"fmt", "{dir}/main.kestu"},
     "",
     0,
     "",
     "",
     {{"main.kestu", TIDY}}},
    {"RewritesEveryFileOfAFolderButHiddenOnes",
     {{"main.kestu", "import {twice} from \"./lib/a.kestu\";\n" + MESSY},
      {"lib/a.kestu", LIB_MESSY},
      {".hidden/b.kestu", LIB_MESSY},
      {"notes.txt", "a  b"}},
     {"fmt", "{dir}"},
     "",
     0,
     "",
     "",
     {{"main.kestu", "import { twice } from \"./lib/a.kestu\";\n" + TIDY},
      {"lib/a.kestu", LIB_TIDY}}},
    {"LeavesAFormattedFileAlone", {{"main.kestu", TIDY}}, {"fmt", "{dir}"}, "", 0, "", "", {}},
    {"CheckListsTheFilesThatDiffer",
     {{"main.kestu", TIDY}, {"lib/a.kestu", LIB_MESSY}},
     {"fmt", "--check", "{dir}"},
     "",
     1,
     "{dir}/lib/a.kestu\n",
     "",
     {}},
    {"CheckPassesOnFormattedFiles",
     {{"main.kestu", TIDY}},
     {"fmt", "--check", "{dir}"},
     "",
     0,
     "",
     "",
     {}},
    {"DiffShowsTheChangeAndWritesNothing",
     {{"a.kestu", "fn f() -> Int {\n  return 1\n}\nfn g()->Int{return 2}\n"}},
     {"fmt", "--diff", "{dir}/a.kestu"},
     "",
     1,
     "--- {dir}/a.kestu\n+++ {dir}/a.kestu (formatted)\n@@ -1,4 +1,6 @@\n fn f() -> Int {\n"
     "   return 1\n }\n-fn g()->Int{return 2}\n+fn g() -> Int {\n+  return 2\n+}\n",
     "",
     {}},
    {"StandardInputToStandardOutput", {}, {"fmt", "-"}, MESSY, 0, TIDY, "", {}},
    {"ASyntaxErrorIsShownAndTheFileLeftAlone",
     {{"main.kestu", "kestusky m {\n  derive b: Int = a *\n}\n"}, {"lib/a.kestu", LIB_MESSY}},
     {"fmt", "{dir}"},
     "",
     1,
     "",
     "{dir}/main.kestu:3:1: EXPRESSION Expected expression, received }\n  }\n  ^\n"
     "help: a value is missing before `}`\n"
     "kestu: {dir}/main.kestu is left as it was\n",
     {{"lib/a.kestu", LIB_TIDY}}},
    {"AFileThatDoesNotCompileIsFormattedWhenItParses",
     {{"main.kestu", "kestusky m{derive b:Int=nowhere output b}"}},
     {"fmt", "{dir}"},
     "",
     0,
     "",
     "",
     {{"main.kestu", "kestusky m {\n  derive b: Int = nowhere\n  output b\n}\n"}}},
    {"ASourceThatIsNotUtf8IsLeftAlone",
     {{"main.kestu", "kestusky m { output \xff }"}},
     {"fmt", "{dir}"},
     "",
     1,
     "",
     "kestu: {dir}/main.kestu is not UTF-8: invalid byte at offset 20\n",
     {}},
    {"CheckAndDiffTogetherAreUsage",
     {},
     {"fmt", "--check", "--diff", "-"},
     "",
     2,
     "",
     "kestu: give either --check or --diff, not both\n",
     {}},
    {"AMissingPathIsUsage",
     {},
     {"fmt", "{dir}/nothing"},
     "",
     2,
     "",
     "kestu: no file or folder {dir}/nothing\nhelp: give .kestu files, folders or - for standard "
     "input\n",
     {}},
};

// The name function gives each test its case's name in place of an index. GoogleTest accepts
// letters, digits and underscores there and wants the names of one suite to be distinct, so a new
// row's name must keep to that.
INSTANTIATE_TEST_SUITE_P(Fmt, Authoring, ::testing::ValuesIn(FMT_CASES),
                         [](const auto& info) { return info.param.name; });

// A program whose tool echoes: `said` comes from the reply.
const std::string ECHO =
    "effect fn ask(q: Record) -> Record {\n  return tools.call(q)\n}\n\nkestusky echo {\n  use "
    "tools\n\n  input word: Text = \"hi\"\n\n  derive reply: Record = ask({tool: \"echo\", "
    "arguments: {word: word}})\n  derive said: Text = readText(reply, \"said\")\n  derive loud: "
    "Text = said + \"!\"\n\n  output said\n  output loud\n}\n";

// Puts the ECHO program before the case's own files, so a row lists just what is particular to it.
// The argument is a copy, which the function changes and returns.
Files echo(Files cases) {
  cases.insert(cases.begin(), {"main.kestu", ECHO});
  return cases;
}

// Gives no inputs, so `word` takes its default "hi"; the reply's `said` is "hi" and the program
// adds "!", which makes `loud` the expected "hi!".
const std::string PASSING = R"({"reply": {"said": "hi"}, "expect": {"outputs": {"loud": "hi!"}}})";
// Wrong in two places: the program makes `loud` "ho!" where "ho" is expected, and it sends the
// word "ho" where the call is expected to hold "hi". The cases below show the difference in the
// call before the one in the output.
const std::string WRONG =
    R"({"inputs": {"word": "ho"}, "reply": {"said": "ho"},
  "expect": {"outputs": {"loud": "ho"}, "call": {"arguments": {"word": "hi"}}}})";
// WRONG after an update: the two differing values are replaced and the members stay those the case
// had. `said` is an output of the run too, but is not added, because the case did not expect
// anything of it.
const std::string UPDATED = R"({
  "inputs": {"word": "ho"},
  "reply": {"said": "ho"},
  "expect": {
    "outputs": {"loud": "ho!"},
    "call": {"arguments": {"word": "ho"}}
  }
}
)";

// Exit status 0 means that each case run passed, 1 that a case failed or the project does not
// compile, and 2 that the command could not start on its work. Failures are listed by case name,
// not in the order written: typo, input and both come out as both, input, typo. An update still
// ends with 1, since the case had failed.
const FileCase TEST_CASES[] = {
    {"EveryCasePasses",
     echo({{"tests/hi.json", PASSING},
           {"tests/ho.json", R"({"inputs": {"word": "ho"}, "reply": {"said": "ho"},
              "expect": {"outputs": {"said": "ho", "loud": "ho!"}, "call": {"tool": "echo"}}})"}}),
     {"test", "{dir}", "-j", "2"},
     "",
     0,
     "2 passed, 0 failed\n",
     "",
     {}},
    {"AFailingCaseShowsWhatDiffers",
     echo({{"tests/hi.json", PASSING}, {"tests/wrong.json", WRONG}}),
     {"test", "{dir}"},
     "",
     1,
     "FAIL wrong ({dir}/tests/wrong.json)\n"
     "  call.arguments.word: expected \"hi\", got \"ho\"\n"
     "  output loud: expected \"ho\", got \"ho!\"\n"
     "1 passed, 1 failed\n",
     "",
     {}},
    {"FailuresByCodePhaseAndDerive",
     echo(
         {{"tests/no-said.json",
           R"({"reply": {}, "expect": {"failure": {"code": "RECORD_FIELD", "phase": "runtime", "derive": "said"}}})"},
          {"tests/tool-error.json",
           R"({"toolError": "MCP_RESULT", "expect": {"failure": {"code": "MCP_RESULT"}}})"},
          {"tests/other-derive.json",
           R"({"reply": {}, "expect": {"failure": {"code": "RECORD_FIELD", "derive": "loud"}}})"},
          {"tests/budget.json",
           R"({"budget": {"maxSteps": 1}, "reply": {"said": "a"}, "expect": {"outputs": {}}})"}}),
     {"test", "{dir}"},
     "",
     1,
     "FAIL budget ({dir}/tests/budget.json)\n"
     "  failure: expected the run to succeed, got STEP_BUDGET (runtime) in derive reply "
     "(main.kestu:10:3): the run used up its step budget of 1 (maxSteps)\n"
     "FAIL other-derive ({dir}/tests/other-derive.json)\n"
     "  failure: expected RECORD_FIELD in derive loud, got RECORD_FIELD (runtime) in derive said "
     "(main.kestu:11:3): the record has no field \"said\"\n"
     "2 passed, 2 failed\n",
     "",
     {}},
    {"NoCallExpected",
     echo({{"tests/quiet.json",
            R"({"noCall": true, "expect": {"failure": {"code": "MCP_RESULT"}}})"}}),
     {"test", "{dir}"},
     "",
     1,
     "FAIL quiet ({dir}/tests/quiet.json)\n"
     "  call: the program called its tool, the case expects no call\n0 passed, 1 failed\n",
     "",
     {}},
    {"FilterRunsTheCasesWhoseNamesHoldIt",
     echo({{"tests/hi.json", PASSING}, {"tests/wrong.json", WRONG}}),
     {"test", "{dir}", "--filter", "h"},
     "",
     0,
     "1 passed, 0 failed\n",
     "",
     {}},
    {"UpdateWritesWhatTheRunGave",
     echo({{"tests/wrong.json", WRONG}}),
     {"test", "{dir}", "--update"},
     "",
     1,
     "FAIL wrong ({dir}/tests/wrong.json)\n"
     "  call.arguments.word: expected \"hi\", got \"ho\"\n"
     "  output loud: expected \"ho\", got \"ho!\"\n"
     "  updated {dir}/tests/wrong.json with what the run gave\n"
     "0 passed, 1 failed\n",
     "",
     {{"tests/wrong.json", UPDATED}}},
    {"JsonIsOneDocument",
     echo({{"tests/wrong.json", WRONG}}),
     {"test", "{dir}", "--json"},
     "",
     1,
     R"({"ok":false,"passed":0,"failed":1,"cases":[{"name":"wrong","file":"{dir}/tests/wrong.json","passed":false,"differences":[{"at":"call.arguments.word","message":"call.arguments.word: expected \"hi\", got \"ho\"","expected":"hi","actual":"ho"},{"at":"outputs.loud","message":"output loud: expected \"ho\", got \"ho!\"","expected":"ho","actual":"ho!"}]}]})"
     "\n",
     "",
     {}},
    {"ABrokenCaseFileIsAFailingCase",
     echo({{"tests/typo.json", R"({"reply": {}, "expcet": {}})"},
           {"tests/input.json", R"({"inputs": {"wrd": "x"}, "expect": {}})"},
           {"tests/both.json", R"({"reply": {}, "noCall": true, "expect": {}})"}}),
     {"test", "{dir}"},
     "",
     1,
     "FAIL both ({dir}/tests/both.json)\n  the case: give one of reply, toolError and noCall\n"
     "FAIL input ({dir}/tests/input.json)\n"
     "  the case: the program declares no input wrd (did you mean word?)\n"
     "FAIL typo ({dir}/tests/typo.json)\n"
     "  the case: unknown member \"expcet\" (a case has description, inputs, reply, toolError, "
     "noCall, budget, expect)\n"
     "0 passed, 3 failed\n",
     "",
     {}},
    {"AProjectThatDoesNotCompileIsReportedOnce",
     {{"main.kestu", "kestusky m {\n  derive a: Int = nope\n  output a\n}\n"},
      {"tests/one.json", PASSING},
      {"tests/two.json", PASSING}},
     {"test", "{dir}"},
     "",
     1,
     "",
     "main.kestu:2:19: UNKNOWN_REFERENCE Unknown reference nope\n    derive a: Int = nope\n"
     "                    ^\n"
     "kestu: the project does not compile, so no case was run\n",
     {}},
    {"NoCaseFolderIsUsage",
     echo({}),
     {"test", "{dir}"},
     "",
     2,
     "",
     "kestu: no case folder {dir}/tests\nhelp: write each case as a JSON file in {dir}/tests "
     "(kestu help test shows the format)\n",
     {}},
    {"ParallelRunsAreANumber",
     echo({{"tests/hi.json", PASSING}}),
     {"test", "{dir}", "-j", "0"},
     "",
     2,
     "",
     "kestu: -j expects a number of parallel runs from 1 to 256, got 0\n",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Test, Authoring, ::testing::ValuesIn(TEST_CASES),
                         [](const auto& info) { return info.param.name; });

// The node names carry a prefix for their kind: `in_`, `d_` and `out_`. `said` is both a derive
// and an output, so without the prefix its two nodes would be one.
const FileCase GRAPH_CASES[] = {
    {"DotNamesEveryNodeAndEdge",
     echo({}),
     {"graph", "{dir}", "--format", "dot"},
     "",
     0,
     "digraph \"echo\" {\n  rankdir=LR;\n  node [shape=box, style=\"rounded,filled\", "
     "fillcolor=white, fontname=\"monospace\"];\n"
     "  \"in_word\" [label=\"input word\\nText\", shape=ellipse];\n"
     "  \"d_reply\" [label=\"reply\\nRecord\\nthe tool call\", fillcolor=\"#fbd38d\", "
     "penwidth=2];\n"
     "  \"d_said\" [label=\"said\\nText\", fillcolor=\"#fde8cf\"];\n"
     "  \"d_loud\" [label=\"loud\\nText\", fillcolor=\"#fde8cf\"];\n"
     "  \"out_said\" [label=\"output said\", shape=ellipse];\n"
     "  \"out_loud\" [label=\"output loud\", shape=ellipse];\n"
     "  \"in_word\" -> \"d_reply\";\n  \"d_reply\" -> \"d_said\";\n  \"d_said\" -> \"d_loud\";\n"
     "  \"d_said\" -> \"out_said\";\n  \"d_loud\" -> \"out_loud\";\n}\n",
     "",
     {}},
    {"MermaidWritesAFile",
     echo({{"graph.md", ""}}),
     {"graph", "{dir}", "--format", "mermaid", "--output", "{dir}/graph.md"},
     "",
     0,
     "",
     "",
     {{"graph.md",
       "flowchart LR\n  in_word([\"input word<br/>Text\"])\n"
       "  d_reply[\"reply<br/>Record<br/>the tool call\"]\n  d_said[\"said<br/>Text\"]\n"
       "  d_loud[\"loud<br/>Text\"]\n  out_said([\"output said\"])\n  out_loud([\"output loud\"])\n"
       "  in_word --> d_reply\n  d_reply --> d_said\n  d_said --> d_loud\n  d_said --> out_said\n"
       "  d_loud --> out_loud\n  classDef reply fill:#fde8cf\n"
       "  classDef call fill:#fbd38d,stroke-width:2px\n"
       "  classDef costliest stroke:#c53030,stroke-width:2px\n"
       "  class d_reply call\n  class d_said reply\n  class d_loud reply\n"}}},
    {"AnUnknownFormatIsUsage",
     echo({}),
     {"graph", "{dir}", "--format", "png"},
     "",
     2,
     "",
     "kestu: --format is svg, dot or mermaid, got png\n",
     {}},
    {"InputsAreForTheFigures",
     echo({}),
     {"graph", "{dir}", "--input", "word=\"x\""},
     "",
     2,
     "",
     "kestu: --input is for the figures of --cost or --tool-reply\n",
     {}},
    {"ACompileErrorIsShownWithItsHelp",
     {{"main.kestu", "kestusky m {\n  derive a: Int = nope\n  output a\n}\n"}},
     {"graph", "{dir}"},
     "",
     1,
     "",
     "main.kestu:2:19: UNKNOWN_REFERENCE Unknown reference nope\n    derive a: Int = nope\n"
     "                    ^\n",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Graph, Authoring, ::testing::ValuesIn(GRAPH_CASES),
                         [](const auto& info) { return info.param.name; });

// With the cost bound's figures every derive is labelled with its steps and
// bytes and the costliest path runs from the input to an output; with a
// reply the title names it and the run's figures.
TEST(Authoring, GraphFiguresAndTheCostliestPath) {
  // Both files lie at the top of the project, but the first run is not told of the reply, so its
  // figures are the bound for the program alone.
  const fs::path dir = freshDir("graph");
  std::ofstream(dir / "main.kestu") << ECHO;
  std::ofstream(dir / "reply.json") << R"({"said": "recorded"})";
  BrokerResult bound = kestu({"graph", dir.string(), "--cost", "--format", "dot"});
  ASSERT_EQ(bound.exitStatus, 0) << bound.stderrText;
  for (const char* derive : {"reply", "said", "loud"}) {
    // The search text goes on to the label, so it finds the line that declares the node; an edge
    // such as \"d_reply\" -> \"d_said\" starts with the same name but does not match.
    const std::size_t at = bound.response.find(std::string("\"d_") + derive + "\" [label=\"");
    ASSERT_NE(at, std::string::npos) << derive;
    const std::string line = bound.response.substr(at, bound.response.find('\n', at) - at);
    EXPECT_NE(line.find(" steps, "), std::string::npos) << line;
    // This is the colour of the costliest path. The three derives form one chain, so each of them
    // has to lie on it.
    EXPECT_NE(line.find("color=\"#c53030\""), std::string::npos) << line;
  }
  EXPECT_NE(bound.response.find("\"d_loud\" -> \"out_loud\" [color=\"#c53030\", penwidth=2];"),
            std::string::npos);
  // `said` leads both to its output and on to `loud`. The edge that ends right after the name,
  // with no attributes, shows that the shorter branch is left plain.
  EXPECT_NE(bound.response.find("\"d_said\" -> \"out_said\";"), std::string::npos)
      << "the lighter branch is not on the path";
  // No format is given here, and the last check on this output finds an SVG document, which is the
  // default.
  BrokerResult run = kestu({"graph", dir.string(), "--tool-reply", (dir / "reply.json").string()});
  ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
  EXPECT_NE(run.response.find("figures: the bound for replies shaped like "), std::string::npos);
  EXPECT_NE(run.response.find("; its run: "), std::string::npos);
  EXPECT_EQ(run.response.rfind("<svg", 0), 0u);
  fs::remove_all(dir);
}

// A file that is a symlink stays one: fmt and fix rewrite the file it
// points to, and a linked folder is not walked into.
TEST(Authoring, ASymlinkedFileStaysALink) {
  // `real` holds the files and `project` just links to them, so a command given `project` can
  // reach the sources through links alone.
  const fs::path dir = freshDir("links");
  fs::create_directories(dir / "real/lib");
  fs::create_directories(dir / "project");
  // Two things are out of order so that both commands have work: `const` is what `fix` turns into
  // `derive`, and the wide gap before `b` is what `fmt` closes. The text expected afterwards needs
  // both.
  std::ofstream(dir / "real/main.kestu")
      << "kestusky m {\n  input a: Int = 1\n  const b: Int = a\n  output   b\n}\n";
  std::ofstream(dir / "real/lib/a.kestu") << LIB_MESSY;
  // A relative link target is resolved from the folder that holds the link, so ../real/main.kestu
  // leads from `project` to its sibling `real`.
  fs::create_symlink("../real/main.kestu", dir / "project/main.kestu");
  fs::create_symlink("../real/lib", dir / "project/lib");
  BrokerResult fixed = kestu({"fix", (dir / "project").string()});
  EXPECT_EQ(fixed.exitStatus, 0) << fixed.stderrText;
  BrokerResult formatted = kestu({"fmt", (dir / "project").string()});
  EXPECT_EQ(formatted.exitStatus, 0) << formatted.stderrText;
  EXPECT_TRUE(fs::is_symlink(dir / "project/main.kestu"));
  EXPECT_EQ(readText(dir / "real/main.kestu"),
            "kestusky m {\n  input a: Int = 1\n  derive b: Int = a\n  output b\n}\n");
  // This library is reachable from `project` through the linked folder only, so its unformatted
  // text shows that the walk did not enter it.
  EXPECT_EQ(readText(dir / "real/lib/a.kestu"), LIB_MESSY);
  std::size_t files = 0;
  // is_regular_file follows links and would count project/main.kestu too, so links are taken out.
  // The iterator does not enter linked folders by default, which leaves the two files under
  // `real`.
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    files += entry.is_regular_file() && !entry.is_symlink();
  EXPECT_EQ(files, 2u) << "no temporary file is left";
  fs::remove_all(dir);
}

// A recorded run becomes a case that passes, and one that holds the call.
TEST(Authoring, ARecordedRunBecomesACase) {
  const fs::path dir = freshDir("record");
  std::ofstream(dir / "main.kestu") << ECHO;
  std::ofstream(dir / "reply.json") << R"({"said": "recorded"})";
  BrokerResult run =
      kestu({"run", dir.string(), "--input", "word=\"w\"", "--tool-reply",
             (dir / "reply.json").string(), "--record", (dir / "run.json").string()});
  ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
  // The last argument names the case, and the name decides the file: `w` becomes tests/w.json. The
  // folder `tests` does not exist before this command.
  BrokerResult made =
      kestu({"test", dir.string(), "--from-record", (dir / "run.json").string(), "w"});
  ASSERT_EQ(made.exitStatus, 0) << made.stderrText;
  const std::string written = readText(dir / "tests/w.json");
  EXPECT_NE(written.find(R"("inputs": {"word": "w"})"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("outputs": {"said": "recorded", "loud": "recorded!"})"),
            std::string::npos)
      << written;
  // The expected call is taken from the recorded request, so the new case would also fail if the
  // program began to ask its tool something else.
  EXPECT_NE(written.find(R"("call": {"tool": "echo", "arguments": {"word": "w"}})"),
            std::string::npos)
      << written;
  BrokerResult tested = kestu({"test", dir.string()});
  EXPECT_EQ(tested.response, "1 passed, 0 failed\n");
  // The reply is part of the case: another reply fails it.
  std::ofstream(dir / "tests/w.json")
      << replaceAll(written, "\"said\": \"recorded\"}", "\"said\": \"x\"}");
  // The text replaced above ends in a closing brace, so it matches the reply's {\"said\":
  // \"recorded\"} but not the expected outputs, where a comma follows. The program now computes
  // \"x\" and \"x!\" against \"recorded\" and \"recorded!\".
  EXPECT_EQ(kestu({"test", dir.string()}).exitStatus, 1);
  BrokerResult again =
      kestu({"test", dir.string(), "--from-record", (dir / "run.json").string(), "w"});
  EXPECT_EQ(again.exitStatus, 2) << "an existing case is never overwritten";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestu::tools
