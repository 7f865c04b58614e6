/*
 * Holds the formatter to two promises: a second pass changes nothing, and the formatted program
 * compiles to the same form as before. Fixed source and layout pairs pin the exact text, while
 * generated programs with random gaps and the repository's own projects and documents test the
 * promises on a wide range of input. The comparison goes through formOf, which compiles a project
 * and cuts out the embedded source text, the one part that may differ. Sources that do not parse
 * must throw a diagnostic with the right code and place. Several tests also demand a minimum
 * count, so that they cannot pass by finding nothing to check.
 */
#include "format/format.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "compiler/diagnostic.h"
#include "compiler/lexer.h"
#include "compiler/program.h"
#include "cost_programs.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/project_files.h"

namespace kestu::tools::format {
namespace {

namespace fs = std::filesystem;

const fs::path SOURCE = KESTU_SOURCE_DIR;

// Binary mode keeps carriage returns, so comparisons see the exact bytes. A file that cannot be
// opened reads as an empty string, so a missing document shows up only through the block count
// further down.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program form without its source text (the one part a layout changes);
// empty when the project does not compile.
std::string formOf(const std::vector<ProjectFile>& files, const std::string& entry) {
  CheckResult r = checkProject(files, entry);
  // Two projects that both fail to compile therefore compare as equal, while one that stops
  // compiling after formatting differs from its original.
  if (!r.program) return "";
  std::string form = compiler::renderProgram(*r.program);
  const std::string key = "\"source\":\"";
  const std::size_t at = form.find(key);
  // Starts at the first character of the string value and walks to its closing quote. A backslash
  // skips two characters, so an escaped quote does not end the walk. For `"source":"a\"b"` at
  // position 0, i goes 10, 11, 13, 14, and 15 characters are erased.
  std::size_t i = at + key.size();
  while (form[i] != '"') i += form[i] == '\\' ? 2 : 1;
  return form.erase(at, i + 1 - at);
}

// One source with the exact text expected from the formatter; the name serves to identify the case
// in test output.
struct Layout {
  const char* name;
  const char* source;
  const char* formatted;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Layout.
// Without it a failure would not show the case by its name.
void PrintTo(const Layout& c, std::ostream* os) { *os << c.name; }

class Layouts : public ::testing::TestWithParam<Layout> {};

// Exact text alone would not prove stability, so the output is also fed back in and must come out
// unchanged.
TEST_P(Layouts, AreTheFormattersAndStayPut) {
  const Layout& c = GetParam();
  const std::string out = formatUtf8(c.source);
  EXPECT_EQ(out, c.formatted);
  EXPECT_EQ(formatUtf8(out), out) << "a second pass changes the layout";
}

// No name generator is given, so GoogleTest numbers the cases and inserting one renumbers those
// after it. The expected texts show some rules that are easy to miss: semicolons stay where
// written and none are added, and blank lines at the start or end of a block go. In a stage,
// `map(-3)` becomes `map(- 3)` because the minus is an operator without its left side, while
// `take(-2)` keeps its negative number.
INSTANTIATE_TEST_SUITE_P(
    Format, Layouts,
    ::testing::Values(
        Layout{"SpacingAndOneMemberALine", "kestusky m{input a:Int=1 derive b:Int=a*2+-a output b}",
               "kestusky m {\n  input a: Int = 1\n  derive b: Int = a * 2 + -a\n  output b\n}\n"},
        Layout{"FunctionBodiesAlwaysBreak",
               "fn double(x:Int)->Int{return x*2}\neffect fn ask(q: Record) -> Record { "
               "return tools.call(q) };\nkestusky m { output x; }",
               "fn double(x: Int) -> Int {\n  return x * 2\n}\neffect fn ask(q: Record) -> Record "
               "{\n  return tools.call(q)\n};\nkestusky m {\n  output x;\n}\n"},
        Layout{"LocalsOneALine",
               "fn f(x: Int) -> Int { let a: Int = x+1;  let b: Int[] = [a,a]; return sum(b) }\n"
               "kestusky m { output x }",
               "fn f(x: Int) -> Int {\n  let a: Int = x + 1;\n  let b: Int[] = [a, a];\n  return "
               "sum(b)\n}\nkestusky m {\n  output x\n}\n"},
        Layout{"DeclarationsPaddedLiteralsNot",
               "import {a,b} from \"./lib/a.kestu\";\nschema S {name:Text,\"last name\":Text[]}\n"
               "result R:Int[];\nkestusky m { derive r: Record = {a: [1,2], b: {}} output r }",
               "import { a, b } from \"./lib/a.kestu\";\nschema S { name: Text, \"last name\": "
               "Text[] }\nresult R: Int[];\nkestusky m {\n  derive r: Record = {a: [1, 2], b: "
               "{}}\n  output r\n}\n"},
        Layout{"StagesAndPrefixes",
               "kestusky m { derive a: Int[] = xs|>keep(>=2)|>map(-3)|>map(- -1)|>take(-2) "
               "derive b: Truth = not  yes and(no or unknown |> present()) output a }",
               "kestusky m {\n  derive a: Int[] = xs |> keep(>= 2) |> map(- 3) |> map(- -1) |> "
               "take(-2)\n  derive b: Truth = not yes and (no or unknown |> present())\n  output "
               "a\n}\n"},
        Layout{"BlankLinesKeptUpToOne",
               "\n\nfn f() -> Int { return 1 }\n\n\n\nfn g() -> Int {\n\n let a: Int = 1;\n\n\n "
               "return a }\nkestusky m {\n\n  use tools\n\n\n  input a: Int\n  output a\n\n}\n\n\n",
               "fn f() -> Int {\n  return 1\n}\n\nfn g() -> Int {\n  let a: Int = 1;\n\n  return "
               "a\n}\nkestusky m {\n  use tools\n\n  input a: Int\n  output a\n}\n"},
        Layout{"LongCallsBreakOneArgumentALine",
               "kestusky m { derive a: Text = choose(somethingRatherLong > 0, \"a fairly long "
               "text here\", \"and another one\", unknown) output a }",
               "kestusky m {\n  derive a: Text = choose(\n    somethingRatherLong > 0,\n    \"a "
               "fairly long text here\",\n    \"and another one\",\n    unknown\n  )\n  output "
               "a\n}\n"},
        Layout{"LongPipelinesBreakBeforeEachStage",
               "kestusky m { derive a: Text[] = sources |> filter(relevantToTheQuestion) |> "
               "sortBy(rankOfTheSource) |> each(titleOfTheSource) output a }",
               "kestusky m {\n  derive a: Text[] = sources\n    |> filter(relevantToTheQuestion)\n "
               "   |> sortBy(rankOfTheSource)\n    |> each(titleOfTheSource)\n  output a\n}\n"},
        Layout{
            "LongOperatorChainsBreakBeforeEachOperator",
            "kestusky m { derive a: Text = \"the first part of it\" + middleOfTheText + \"the "
            "last part of the whole long text\" * 2 output a }",
            "kestusky m {\n  derive a: Text = \"the first part of it\"\n    + "
            "middleOfTheText\n    + \"the last part of the whole long text\" * 2\n  output a\n}\n"},
        Layout{"CommentsLeadingAndTrailing",
               "// header\n\n// about m\nkestusky m { // the block\n  /* inputs */ input a: Int "
               "// one\n  derive b: Int = a /* kept inline */ + 1\n  // closing\n}\n// the end",
               "// header\n\n// about m\nkestusky m { // the block\n  /* inputs */\n  input a: Int "
               "// one\n  derive b: Int = a /* kept inline */ + 1\n  // closing\n}\n// the end\n"},
        Layout{"CommentsInsideAnExpressionBreakIt",
               "kestusky m { derive r: Record = {a: 1, // first\n b: 2} output r }",
               "kestusky m {\n  derive r: Record = {\n    a: 1, // first\n    b: 2\n  }\n  output "
               "r\n}\n"},
        Layout{"ACommentEndingALineLeavesItsGroupWhole",
               "kestusky m { derive a: Int = f(1, 2) // why\n output a }",
               "kestusky m {\n  derive a: Int = f(1, 2) // why\n  output a\n}\n"},
        Layout{"BlockCommentOverLinesKeptAsWritten",
               "/* one\n   two */\nkestusky m { output a /* x\n y */ }",
               "/* one\n   two */\nkestusky m {\n  output a /* x\n y */\n}\n"},
        Layout{"LibraryWithoutModule", "fn f()->Int{return 1}", "fn f() -> Int {\n  return 1\n}\n"},
        Layout{"CarriageReturnsAndTrailingSpaces",
               "kestusky m {   \r\n  output a // note  \r\n}\r\n",
               "kestusky m {\n  output a // note\n}\n"}));

// A source that must be refused, with the code and the place, counted from 1, that the diagnostic
// has to carry.
struct Broken {
  const char* source;
  const char* code;
  std::size_t line, column;
};

TEST(Format, RefusesSourcesThatDoNotParseAtTheirPlace) {
  // Most places are those of the token that could not be accepted. When the source just ends, it
  // is one past the last character: the first case has 21 characters and reports column 22. An
  // unclosed comment or text is reported where it opens, as in columns 14 and 30.
  const Broken cases[] = {
      {"kestusky m { output a", "UNSUPPORTED", 1, 22},
      {"kestusky m {\n  derive a: Int = 1 +\n}", "EXPRESSION", 3, 1},
      {"kestusky m { derive a: Int = f(1,) output a }", "EXPRESSION", 1, 34},
      {"fn f( -> Int { return 1 }", "IDENTIFIER", 1, 7},
      {"let x: Int = 1", "SYNTAX", 1, 1},
      {"kestusky m { output a } x", "UNSUPPORTED", 1, 25},
      {"kestusky m { /* open", "COMMENT", 1, 14},
      {"kestusky m { input a: Text = \"x }", "TEXT", 1, 30},
      {"kestusky m { derive a: Int = tools.call output a }", "UNSUPPORTED", 1, 30},
  };
  for (const Broken& c : cases) {
    try {
      formatUtf8(c.source);
      // Reached only when nothing was thrown, which is itself the failure. The loop then goes on,
      // so one run reports all the wrong cases.
      ADD_FAILURE() << c.source << ": formatted";
    } catch (const compiler::CompileDiagnostic& e) {
      EXPECT_EQ(e.code(), c.code) << c.source;
      EXPECT_EQ(e.line(), c.line) << c.source;
      EXPECT_EQ(e.column(), c.column) << c.source;
    }
  }
}

TEST(Format, ComparesTokensAndCommentsNotLayout) {
  struct Pair {
    const char* a;
    const char* b;
    bool same;
  };
  // Spelling counts and value does not, so 007 differs from 7. Spaces at the end of a comment are
  // ignored, but its words are not. In the last pair `//` opens a comment, while `/ /` is two
  // operators.
  const Pair cases[] = {
      {"a  +\n b // c", "a + b // c   ", true},
      {"a + b", "a - b", false},
      {"a + b // c", "a + b", false},
      {"a /* c */ b", "a /* d */ b", false},
      {"x |> f()", "x|>f()", true},
      {"007", "7", false},
      {"a//b", "a/ /b", false},
  };
  for (const Pair& p : cases)
    EXPECT_EQ(sameTokensAndComments(base::u16(p.a), base::u16(p.b)), p.same) << p.a << " / " << p.b;
}

// The same program with random layout: whitespace, empty lines and comments
// of both kinds between its tokens.
std::string scramble(const std::string& source, std::mt19937& rng) {
  const std::u16string text = base::u16(source);
  // Token offsets index the UTF-16 text, so tokens are cut from that text and converted to UTF-8
  // afterwards.
  const compiler::TokenList list = compiler::tokenize(text);
  // Each gap holds white space, so neighbouring tokens cannot merge, and each line comment ends in
  // a line feed, so it cannot swallow the next token. A new gap must keep both rules.
  static const char* GAPS[] = {" ",           "\n",         "  ", "\n\n\n  ",     " /* b */ ",
                               " // line\n",  "\n// own\n", "\t", "\n /* m\n */", " /**/",
                               "\n\n// a\n\n"};
  std::string out;
  for (const compiler::Token& t : list.tokens) {
    if (t.kind == compiler::TokenKind::Eof) break;
    // Both bounds are inclusive and must match the 11 entries of GAPS.
    out += GAPS[std::uniform_int_distribution<int>(0, 10)(rng)];
    out += base::toUtf8(text.substr(t.offset, t.end - t.offset));
  }
  // About half the results end in a comment, the others directly after the last token without a
  // line feed.
  return out + (rng() % 2 ? "\n// end\n" : "");
}

// 10,000 programs in shards that run side by side.
constexpr int GENERATED = 10000, SHARDS = 8;

class Generated : public ::testing::TestWithParam<int> {};

TEST_P(Generated, ProgramsKeepTheirProgramFormAndSettleInOnePass) {
  // Multiplying before dividing makes the shards meet without a gap or overlap, even if the total
  // does not divide evenly. With 10000 programs and 8 shards, shard 3 covers seeds 3750 to 4999.
  const int from = GetParam() * GENERATED / SHARDS, to = (GetParam() + 1) * GENERATED / SHARDS;
  // A fixed start per shard makes runs repeatable. The gaps also depend on the programs scrambled
  // earlier in the shard, so a seed alone does not give back its layout; the message below prints
  // the source for that reason.
  std::mt19937 rng(2027 + GetParam());
  int compiled = 0;
  for (int seed = from; seed < to; ++seed) {
    runtime::testing::Generator gen(static_cast<std::uint32_t>(seed));
    const std::string plain = gen.program(seed % 2 == 0);
    // Every third program keeps the generator's own layout. As the flag above alternates with even
    // and odd seeds, both of its values occur with and without scrambling.
    const std::string source = seed % 3 == 0 ? plain : scramble(plain, rng);
    const std::string once = formatUtf8(source);
    ASSERT_EQ(formatUtf8(once), once) << "seed " << seed << ":\n" << source;
    const std::string before = formOf({{"main.kestu", source}}, "main.kestu");
    // The second pass has already been checked by now; without a program form there is nothing
    // more to compare.
    if (before.empty()) continue;
    ++compiled;
    ASSERT_EQ(formOf({{"main.kestu", once}}, "main.kestu"), before) << "seed " << seed;
  }
  // Keeps the skip above from hollowing out the test: of the 1250 programs in a shard, more than
  // 1125 must compile.
  EXPECT_GT(compiled, (to - from) * 9 / 10) << "the generated programs compile";
}

// The end of Range is excluded, so the parameters are 0 to 7, one for each shard.
INSTANTIATE_TEST_SUITE_P(Format, Generated, ::testing::Range(0, SHARDS));

// Every .kestu file of the examples and test fixtures, and every kestu block of
// the docs: formatted twice to the same text, and where the file's project
// compiles, to the same program form.
TEST(Format, RepositoryProgramsKeepTheirProgramForm) {
  std::vector<fs::path> projects;
  for (const char* root : {"examples", "tests", "bench"})
    for (auto it = fs::recursive_directory_iterator(SOURCE / root); it != fs::end(it); ++it)
      if (it->path().filename() == "main.kestu") projects.push_back(it->path().parent_path());
  // Fails early if the search finds too few projects, for example after a directory has moved.
  ASSERT_GE(projects.size(), 10u);
  for (const fs::path& dir : projects) {
    LoadedProject loaded = loadProject(dir, "");
    // A copy, because the files as loaded are needed again for the comparison below.
    std::vector<ProjectFile> formatted = loaded.files;
    bool parses = true;
    for (ProjectFile& f : formatted) {
      try {
        f.source = formatUtf8(f.source);
        EXPECT_EQ(formatUtf8(f.source), f.source) << dir / f.path;
      } catch (const compiler::CompileDiagnostic&) {
        // The throw comes before the assignment, so this file keeps its text. The project's other
        // files are still formatted and checked, but its program form is not compared.
        parses = false;  // a fixture with a syntax error on purpose
      }
    }
    if (parses) {
      // The whole project is compiled at once, so imports between its files are resolved with all
      // of them formatted.
      EXPECT_EQ(formOf(formatted, loaded.entry), formOf(loaded.files, loaded.entry)) << dir;
    }
  }

  int blocks = 0;
  for (const fs::path& doc : {SOURCE / "README.md", SOURCE / "docs/language.md",
                              SOURCE / "docs/errors.md", SOURCE / "tools/README.md"}) {
    std::istringstream in(readText(doc));
    std::string line, block;
    bool inside = false;
    while (std::getline(in, line)) {
      // The opening fence may carry more words after `kestu`, but the closing one must be exactly
      // three backticks.
      if (!inside && line.rfind("```kestu", 0) == 0) {
        inside = true;
        block.clear();
      } else if (inside && line == "```") {
        // Reset before the try, because the `continue` in the handler skips the rest of this step
        // and the next line must already count as outside.
        inside = false;
        std::string once;
        try {
          once = formatUtf8(block);
        } catch (const compiler::CompileDiagnostic&) {
          continue;  // an example of a syntax error
        }
        ++blocks;
        EXPECT_EQ(formatUtf8(once), once) << doc << ":\n" << block;
        // The block is compiled alone as main.kestu. A fragment that cannot compile by itself
        // gives an empty form on both sides, so for it only the second pass is a real check.
        EXPECT_EQ(formOf({{"main.kestu", once}}, "main.kestu"),
                  formOf({{"main.kestu", block}}, "main.kestu"))
            << doc << ":\n"
            << block;
      } else if (inside) {
        block += line + "\n";
      }
    }
  }
  // Counts the blocks that parsed, so a changed fence style cannot silently empty this part.
  EXPECT_GE(blocks, 20);
}

// The repository keeps its own .kestu files in the layout (`make format`
// writes it); a fixture that does not parse on purpose is left as it is.
TEST(Format, TheRepositorysKestuFilesAreFormatted) {
  std::size_t checked = 0;
  for (const char* root : {"examples", "tests", "bench", "docs", "python", "node", "editors"}) {
    // A recursive iterator throws on a directory that does not exist, so absent roots are passed
    // over.
    if (!fs::exists(SOURCE / root)) continue;
    for (auto it = fs::recursive_directory_iterator(SOURCE / root); it != fs::end(it); ++it) {
      const std::string name = it->path().filename().string();
      if (it->is_directory() && (name.starts_with(".") || name == "node_modules")) {
        // Without this the next step of the iterator would go down into the directory; `continue`
        // alone skips just the entry itself.
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || it->path().extension() != ".kestu") continue;
      const std::string text = readText(it->path());
      std::string formatted;
      try {
        formatted = formatUtf8(text);
      } catch (const compiler::CompileDiagnostic&) {
        // Leaves the file out of the count as well, so the minimum below rests on files that were
        // really compared.
        continue;
      }
      ++checked;
      // Does not stop at the first difference, so one run names all the files that need
      // formatting.
      EXPECT_EQ(formatted, text) << it->path() << " is not formatted: run make format";
    }
  }
  EXPECT_GE(checked, 20u);
}

}  // namespace
}  // namespace kestu::tools::format
