// The library the command line and the editor support share: diagnostics of
// in-memory projects with their help lines, the profile verdict and the
// error catalogue.
#include "diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "diagnostics/explain.h"
#include "diagnostics/project_files.h"

namespace kestu::tools {
namespace {

TEST(EditDistance, CountsSwapsAsOneEditAndIgnoresCase) {
  EXPECT_EQ(editDistance(u"tkae", u"take"), 1u);
  EXPECT_EQ(editDistance(u"Topic", u"topic"), 0u);
  EXPECT_EQ(editDistance(u"summary", u"sumary"), 1u);
  EXPECT_EQ(editDistance(u"", u"abc"), 3u);
  EXPECT_EQ(closestName(u"topc", {u"limit", u"topic", u"top"}), u"topic");
  // Far names are no suggestion, and a name is never its own suggestion.
  EXPECT_EQ(closestName(u"x", {u"summary"}), std::nullopt);
  EXPECT_EQ(closestName(u"len", {u"len"}), std::nullopt);
}

const std::string TOOL =
    "effect fn ask(request: Record) -> Record {\n  return tools.call(request)\n}\n";

TEST(CheckProject, InMemoryFilesGiveTheDiagnosticWithItsHelp) {
  std::vector<ProjectFile> files = {
      {"lib/words.kestu", "fn shout(w: Text) -> Text {\n  return w + \"!\"\n}\n"},
      {"main.kestu", TOOL + "kestusky p {\n  use tools\n  input word: Text\n"
                            "  derive loud: Text = shout(word)\n  output loud\n}\n"}};
  // lib/words.kestu is not imported: only the help line knows about it.
  CheckResult r = checkProject({files[1]}, "main.kestu", {files[0]});
  ASSERT_TRUE(r.diagnostic);
  const Diagnostic& d = *r.diagnostic;
  EXPECT_EQ(d.code, "UNKNOWN_CALL");
  EXPECT_EQ(d.phase, "compile");
  EXPECT_EQ(d.message, "Unknown function shout");
  EXPECT_EQ(d.file, "main.kestu");
  EXPECT_EQ(d.line, 7u);
  EXPECT_EQ(d.column, 23u);
  EXPECT_EQ(d.endLine, 7u);
  EXPECT_EQ(d.endColumn, 28u);
  EXPECT_EQ(d.help,
            "`shout` is declared in lib/words.kestu, which main.kestu does not import: add "
            "`import { shout } from \"./lib/words.kestu\";`");
}

TEST(CheckProject, ASuccessListsTheReachedFilesAndTheProfileVerdict) {
  std::vector<ProjectFile> files = {
      {"lib/words.kestu", "fn shout(w: Text) -> Text {\n  return w + \"!\"\n}\n"},
      {"main.kestu", "import { shout } from \"./lib/words.kestu\";\n" + TOOL +
                         "kestusky p {\n  use tools\n  input word: Text\n"
                         "  derive answer: Record = ask({word: word})\n"
                         "  derive loud: Text = shout(word)\n  output loud\n}\n"}};
  CheckResult r = checkProject(files, "main.kestu");
  ASSERT_FALSE(r.diagnostic);
  ASSERT_TRUE(r.program);
  EXPECT_EQ(r.files, (std::vector<std::string>{"lib/words.kestu", "main.kestu"}));
  EXPECT_TRUE(checkProfile(*r.program).accepted);
}

TEST(CheckProject, AProgramWithoutAnEffectFunctionIsRefusedWithTheRule) {
  CheckResult r = checkProject(
      {{"main.kestu", "kestusky p {\n  input a: Int\n  derive b: Int = a + 1\n  output b\n}\n"}},
      "main.kestu");
  ASSERT_TRUE(r.program);
  ProfileVerdict v = checkProfile(*r.program);
  EXPECT_FALSE(v.accepted);
  EXPECT_EQ(v.code, "NATIVE_TARGET_BINDING");
  EXPECT_EQ(v.phase, "binding");
  EXPECT_NE(v.rule.find("feature level 26 or 27"), std::string::npos) << v.rule;
  EXPECT_NE(v.help.find("effect fn"), std::string::npos) << v.help;
}

TEST(CheckProject, ADiagnosticRecordHasEveryMember) {
  CheckResult r =
      checkProject({{"main.kestu", "kestusky p { input a: Int output b }"}}, "main.kestu");
  ASSERT_TRUE(r.diagnostic);
  base::Value rec = diagnosticRecord(*r.diagnostic);
  for (const char16_t* key : {u"code", u"phase", u"message", u"file", u"line", u"column",
                              u"endLine", u"endColumn", u"help", u"explanation"})
    EXPECT_NE(rec.asMap().find(key), nullptr) << base::toUtf8(key);
  EXPECT_EQ(base::toUtf8(rec.asMap().find(u"help")->asText()), "did you mean `a`?");
}

TEST(Explain, TheCommandLinesOwnCodesAlwaysHaveAnEntry) {
  auto entry = explainCode("KESTU_BUDGET");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->rfind("## KESTU_BUDGET\n", 0), 0u);
  auto meaning = shortExplanation("KESTU_BUDGET");
  ASSERT_TRUE(meaning);
  EXPECT_EQ(meaning->find('\n'), std::string::npos);
  EXPECT_NE(meaning->find("maxAdapterCalls"), std::string::npos);
  EXPECT_FALSE(explainCode("NO_SUCH_CODE_AT_ALL"));
}

// The catalogue is embedded at build time: every heading of docs/errors.md
// is an entry, and the entry is the file's text up to the next heading.
TEST(Explain, TheEmbeddedCatalogueIsDocsErrorsMd) {
  std::ifstream in(std::string(KESTU_SOURCE_DIR) + "/docs/errors.md", std::ios::binary);
  if (!in) GTEST_SKIP() << "docs/errors.md is not written yet";
  std::ostringstream s;
  s << in.rdbuf();
  EXPECT_EQ(std::string(errorCatalogue()), s.str());
  std::vector<std::string> codes = explainedCodes();
  ASSERT_FALSE(codes.empty());
  for (const std::string& code : codes) {
    auto entry = explainCode(code);
    ASSERT_TRUE(entry) << code;
    EXPECT_EQ(entry->rfind("## " + code + "\n", 0), 0u) << code;
    EXPECT_EQ(entry->find("\n## "), std::string::npos) << code;
  }
  EXPECT_TRUE(shortExplanation("TYPE_MISMATCH"));
}

// Strict UTF-8, as the runner checks its request: the offset of the first
// byte that starts a bad sequence.
TEST(ProjectFiles, InvalidUtf8IsFoundAtItsFirstByte) {
  EXPECT_EQ(invalidUtf8Offset("plain ascii"), std::nullopt);
  EXPECT_EQ(invalidUtf8Offset("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), std::nullopt);
  EXPECT_EQ(invalidUtf8Offset("ab\xff"), 2u);            // never a lead byte
  EXPECT_EQ(invalidUtf8Offset("a\xc0\xaf"), 1u);         // over-long form of "/"
  EXPECT_EQ(invalidUtf8Offset("a\xe0\x80\xaf"), 1u);     // over-long three bytes
  EXPECT_EQ(invalidUtf8Offset("x\xed\xa0\x80y"), 1u);    // a surrogate
  EXPECT_EQ(invalidUtf8Offset("\xf4\x90\x80\x80"), 0u);  // past U+10FFFF
  EXPECT_EQ(invalidUtf8Offset("ok\xe2\x82"), 2u);        // cut short
  EXPECT_EQ(invalidUtf8Offset("ok\xe2\x82z"), 2u);       // continuation missing
  EXPECT_EQ(invalidUtf8Offset("\x80"), 0u);              // a lone continuation
}

// Help lines are worked out from sources that do not compile: every program
// made by deleting one token of an example, or cutting it short, gets its
// diagnostic (or compiles) without the help computation failing.
TEST(CheckProject, BrokenVariantsOfTheExamplesAllGetTheirDiagnostic) {
  namespace fs = std::filesystem;
  std::size_t diagnostics = 0, withHelp = 0;
  for (const char* example : {"research-brief", "support-triage", "release-notes"}) {
    fs::path dir = fs::path(KESTU_SOURCE_DIR) / "examples" / example;
    std::vector<ProjectFile> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.path().extension() != ".kestu") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      files.push_back({fs::relative(e.path(), dir).generic_string(), text.str()});
    }
    std::sort(files.begin(), files.end(),
              [](const ProjectFile& a, const ProjectFile& b) { return a.path < b.path; });
    for (std::size_t f = 0; f < files.size(); ++f) {
      const std::string original = files[f].source;
      std::vector<std::size_t> cuts;
      for (std::size_t i = 0; i < original.size(); ++i)
        if (i == 0 || (std::isspace(static_cast<unsigned char>(original[i - 1])) &&
                       !std::isspace(static_cast<unsigned char>(original[i]))))
          cuts.push_back(i);
      for (std::size_t start : cuts) {
        std::size_t end = original.find_first_of(" \n\t", start);
        if (end == std::string::npos) end = original.size();
        for (const std::string& variant :
             {original.substr(0, start) + original.substr(end), original.substr(0, start)}) {
          files[f].source = variant;
          CheckResult r = checkProject(files, "main.kestu");
          EXPECT_TRUE(r.program || r.diagnostic);
          if (r.diagnostic) {
            ++diagnostics;
            withHelp += r.diagnostic->help.empty() ? 0 : 1;
            EXPECT_FALSE(r.diagnostic->code.empty());
            if (r.diagnostic->line > 0) {
              EXPECT_GE(r.diagnostic->endColumn, 1u);
            }
          }
        }
      }
      files[f].source = original;
    }
  }
  EXPECT_GT(diagnostics, 100u);
  EXPECT_GT(withHelp, diagnostics / 4);
}

}  // namespace
}  // namespace kestu::tools
