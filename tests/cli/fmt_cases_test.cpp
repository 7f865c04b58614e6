// `kestu fmt` as a user meets it: each case writes files into a fresh folder,
// runs the real binary and checks standard output, standard error, the exit
// status and what the files hold afterwards. `{dir}` stands for the folder.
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

// The path comes from the build, so the tests run the binary just built and not a kestu found
// through PATH.
const std::string KESTU = std::string(KESTU_BIN_DIR) + "/kestu";

using Files = std::vector<std::pair<std::string, std::string>>;

// The rows of CASES fill these members by position, so their order matters. `{dir}` is expanded in
// args only; out and err are compared whole, with the folder's path turned back into `{dir}`.
struct FmtCase {
  std::string name;
  Files files;
  std::vector<std::string> args;
  std::string stdinText;
  int exit;
  std::string out;
  std::string err;
  Files after;  // the files' texts afterwards; unnamed files are left as they were
};

// GoogleTest finds this by argument-dependent lookup, so it stays in the namespace of FmtCase; a
// failure then names the case instead of dumping its bytes.
void PrintTo(const FmtCase& c, std::ostream* os) { *os << c.name; }

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not expanded again. `from` must not be empty, since an empty string is found at every position
  // and the loop would not end.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Fmt : public ::testing::TestWithParam<FmtCase> {};

TEST_P(Fmt, GivesItsOutputAndLeavesItsFiles) {
  const FmtCase& c = GetParam();
  // The process id and the case name together keep cases that run at the same time in separate
  // processes out of each other's folders.
  const fs::path dir =
      fs::temp_directory_path() / ("kestu-fmt-" + std::to_string(getpid()) + "-" + c.name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& [path, text] : c.files) {
    fs::create_directories((dir / path).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the binary reads it.
    std::ofstream(dir / path, std::ios::binary) << text;
  }
  BrokerOptions options;
  options.runner = KESTU;
  for (const std::string& a : c.args) options.args.push_back(replaceAll(a, "{dir}", dir.string()));
  BrokerResult r = runRequest(options, c.stdinText, nullptr);
  // The real folder differs on each run; putting `{dir}` back lets the expected text be a
  // constant.
  EXPECT_EQ(replaceAll(r.response, dir.string(), "{dir}"), c.out);
  EXPECT_EQ(replaceAll(r.stderrText, dir.string(), "{dir}"), c.err);
  EXPECT_EQ(r.exitStatus, c.exit);
  for (const auto& [path, text] : c.files) {
    std::string expected = text;
    // An entry in `after` overrides the starting text. In the folder case, notes.txt and
    // .hidden/b.kestu have no entry, so they must still hold what was written above.
    for (const auto& [p, t] : c.after)
      if (p == path) expected = t;
    EXPECT_EQ(readText(dir / path), expected) << path;
  }
  // Nothing is left beside the files (no temporary file).
  std::size_t count = 0;
  // Folders such as lib are not counted, while dot files are, so a hidden temporary file would
  // raise the count above the number of files written.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it)
    count += it->is_regular_file();
  EXPECT_EQ(count, c.files.size());
  // The checks above are all EXPECTs, which do not return early, so the folder is removed after a
  // failed comparison too.
  fs::remove_all(dir);
}

// MESSY has two blank lines after its comment and TIDY keeps one. These strings stand before CASES
// because globals of one source file are initialised in order, and the rows copy them.
const std::string MESSY = "kestusky m{input a:Int=1 // one\n\n\n derive b:Int=a*2 output b}";
const std::string TIDY =
    "kestusky m {\n  input a: Int = 1 // one\n\n  derive b: Int = a * 2\n  output b\n}\n";
const std::string LIB_MESSY = "fn twice(x:Int)->Int{return x*2}";
const std::string LIB_TIDY = "fn twice(x: Int) -> Int {\n  return x * 2\n}\n";

// Exit status 0 means done, 1 that --check or --diff found a difference or a file could not be
// formatted, 2 wrong usage. One bad file does not stop the rest: in the syntax error case
// lib/a.kestu is still rewritten. The diff's `-1,4 +1,6` counts three unchanged lines plus one old
// line against three new ones.
const FmtCase CASES[] = {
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

// The case name becomes the last part of the test name, so it must be unique and made of letters,
// digits and underscores; GoogleTest refuses others.
INSTANTIATE_TEST_SUITE_P(Cases, Fmt, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestu::tools
