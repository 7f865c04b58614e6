// The server library in process: the tolerant index of half-typed files, the
// project search, and what the server retains over many edits.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/text.h"
#include "compiler/registry.h"
#include "lsp/features.h"
#include "lsp/project_analysis.h"
#include "lsp/server.h"
#include "lsp/source_index.h"

namespace kestu::lsp {
namespace {

namespace fs = std::filesystem;

// The first match in index order wins. The pointer refers into ix.symbols, so the index must
// outlive it; callers check for nullptr before use.
const Symbol* symbolNamed(const SourceIndex& ix, std::u16string_view name) {
  for (const auto& s : ix.symbols)
    if (s.name == name) return &s;
  return nullptr;
}

TEST(SourceIndex, HalfTypedFilesStillYieldTheirDeclarations) {
  // An empty name marks a text that must yield no symbols at all; kind and type are then not
  // looked at.
  struct Case {
    const char* text;
    const char16_t* name;
    SymbolKind kind;
    const char16_t* type;
  } cases[] = {
      // An unclosed Text literal ends at its line; the next line still reads.
      {"fn a(x: Int) -> Text {\n  return \"open\n}\nfn b(y: Text) -> Int { return 1 }", u"b",
       SymbolKind::Function, u"Int"},
      {"schema S { a: Int, \"two words\": Text[]?", u"two words", SymbolKind::SchemaField,
       u"Text[]?"},
      {"kestusky m {\n  input n: Int =\n  derive d: Float = n +\n", u"d", SymbolKind::Derive,
       u"Float"},
      {"/* unclosed comment\nfn hidden() -> Int { return 1 }", u"", SymbolKind::Function, u""},
      {"effect fn ask(r: Record) -> Record { return tools.call(r) }", u"r", SymbolKind::Param,
       u"Record"},
      {"fn f(x: Int) -> Int { let twice: Int = x * 2; return twice }", u"twice", SymbolKind::Local,
       u"Int"},
  };
  for (const auto& c : cases) {
    SourceIndex ix = indexSource(base::fromUtf8(c.text), u"main.kestu");
    if (std::u16string_view(c.name).empty()) {
      EXPECT_TRUE(ix.symbols.empty()) << c.text;
      continue;
    }
    const Symbol* s = symbolNamed(ix, c.name);
    ASSERT_NE(s, nullptr) << c.text;
    EXPECT_EQ(s->kind, c.kind) << c.text;
    EXPECT_EQ(s->type, c.type) << c.text;
  }
}

TEST(SourceIndex, NamesGetTheirRolesAndScopes) {
  SourceIndex ix = indexSource(
      u"import { f } from \"../lib/f.kestu\";\n"
      u"fn g(x: Int) -> Int { return f(x) |> quotient(2) }\n"
      u"kestusky m { input x: Int derive y: Int = g(x) + len([1]) output y }",
      u"app/main.kestu");
  ASSERT_EQ(ix.imports.size(), 1u);
  // The path is resolved against the importing file's folder: "../lib/f.kestu" seen from
  // app/main.kestu drops app and gives lib/f.kestu.
  EXPECT_EQ(ix.imports[0].path, u"lib/f.kestu");
  // Looks up the first match of needle in the text. A place without an occurrence reads as
  // Keyword, a role that no check below expects, so a miss fails instead of passing.
  auto roleAt = [&](std::u16string_view needle) {
    const Occurrence* o = ix.occurrenceAt(static_cast<std::uint32_t>(ix.text.find(needle)));
    return o ? o->role : Role::Keyword;
  };
  EXPECT_EQ(roleAt(u"quotient"), Role::Stage);
  EXPECT_EQ(roleAt(u"len"), Role::Builtin);
  EXPECT_EQ(roleAt(u"f(x)"), Role::Value);
  auto output = static_cast<std::uint32_t>(ix.text.find(u"output y") + 7);
  ASSERT_NE(ix.occurrenceAt(output), nullptr);
  EXPECT_EQ(ix.occurrenceAt(output)->role, Role::Output);
  // The x of g's body is its parameter; the x of the derive is the input.
  auto inBody = static_cast<std::uint32_t>(ix.text.find(u"f(x)") + 2);
  // The declaration reads "g(x:", so the first "g(x)" is the call in the derive; adding 2 steps
  // over "g(" onto the x.
  auto inModule = static_cast<std::uint32_t>(ix.text.find(u"g(x)") + 2);
  EXPECT_EQ(ix.symbols[ix.lookup(u"x", inBody, false)].kind, SymbolKind::Param);
  EXPECT_EQ(ix.symbols[ix.lookup(u"x", inModule, false)].kind, SymbolKind::Input);
}

// Every cut of a real program, every feature at many places: the index and
// the features never fail or hang on text that is cut off mid-token.
TEST(SourceIndex, EveryCutOfAnExampleAnswersEveryFeature) {
  std::ifstream in(std::string(KESTU_SOURCE_DIR) + "/examples/research-brief/main.kestu");
  std::string whole(std::istreambuf_iterator<char>(in), {});
  // An example that cannot be opened reads as an empty string, and this check stops the test
  // before the loops run on nothing.
  ASSERT_GT(whole.size(), 1000u);
  std::u16string text = base::fromUtf8(whole);
  std::size_t answered = 0;
  // Strides of 13 and 7 keep the run short while cuts and positions drift across tokens. At cut 91
  // the last position asked is 91 itself, one past the final character, so the end of the text is
  // covered too.
  for (std::size_t cut = 0; cut <= text.size(); cut += 13) {
    Analysis a;
    // The analysis is put together by hand from one indexed text, so the features have to answer
    // from the index without a project search.
    a.files.push_back({u"main.kestu", fs::path("/nowhere/main.kestu"),
                       indexSource(text.substr(0, cut), u"main.kestu")});
    const ProjectFileState& f = a.files[0];
    for (std::uint32_t at = 0; at <= cut; at += 7) {
      answered += !hover(a, f, at).isNull();
      // The results of definition and references are dropped: at an arbitrary cut it is enough
      // that the calls return.
      definition(a, f, at);
      references(a, f, at, true);
      EXPECT_TRUE(completion(a, f, at).isList());
    }
    EXPECT_TRUE(documentSymbols(f).isList());
  }
  // The loops accept a null hover anywhere, so this total is what fails if hover stops finding
  // things.
  EXPECT_GT(answered, 1000u);
}

// Gives each test its own folder under the temp directory. The process id and test name keep
// parallel runs apart, and SetUp clears leftovers without creating the folder; the first write
// does that.
class Folder : public ::testing::Test {
 protected:
  fs::path root;
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("kestu-lsp-lib-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
  }
  void TearDown() override { fs::remove_all(root); }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories((root / path).parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(root / path) << text;
  }
  // Reads from disk anew on each call and gives nullopt for a file that does not open. The lambda
  // captures nothing, so it does not depend on the fixture.
  TextSource disk() const {
    return [](const fs::path& p) -> std::optional<std::u16string> {
      std::ifstream in(p);
      if (!in) return std::nullopt;
      return base::fromUtf8(std::string(std::istreambuf_iterator<char>(in), {}));
    };
  }
};

TEST_F(Folder, AFileBelongsToTheEntryWhoseImportsReachIt) {
  write("app/main.kestu", "import { f } from \"./lib/f.kestu\";\nkestusky m { output x }");
  write("app/other.kestu", "kestusky other { input n: Int output n }");
  write("app/lib/f.kestu", "fn f(x: Int) -> Int { return x }");
  write("app/lib/unused.kestu", "fn u(x: Int) -> Int { return x }");
  // Two entries lie in app, but only main.kestu imports the library. The project root is the
  // entry's folder, not the library's, and the entry is named relative to that root.
  auto lib = findProject(root / "app/lib/f.kestu", disk());
  ASSERT_TRUE(lib);
  EXPECT_EQ(lib->root, root / "app");
  EXPECT_EQ(lib->entry, u"main.kestu");
  auto entry = findProject(root / "app/other.kestu", disk());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->entry, u"other.kestu");
  // No project is found for a file that no entry imports, nor for one that does not exist.
  EXPECT_FALSE(findProject(root / "app/lib/unused.kestu", disk()));
  EXPECT_FALSE(findProject(root / "app/missing.kestu", disk()));
}

// Builds a notification: there is no id, so no reply is due. The params must already be valid
// JSON, because they are pasted in unescaped.
std::string frame(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + "}";
}

TEST_F(Folder, TenThousandEditsRetainNothingThatGrows) {
  write("main.kestu",
        "import { twice } from \"./lib/twice.kestu\";\n"
        "effect fn ask(r: Record) -> Record { return tools.call(r) }\n"
        "kestusky m {\n  use tools\n  input n: Int = 1\n"
        "  derive reply: Record = ask({n: n})\n  derive y: Int = twice(n)\n"
        "  output y\n}\n");
  write("lib/twice.kestu", "fn twice(x: Int) -> Int { return x * 2 }\n");
  std::string uri = "file://" + (root / "main.kestu").string();
  // The same program as on disk, but escaped twice, since it is pasted into a JSON string: the C++
  // \\n becomes \n in the message and a line break once parsed.
  std::string good =
      "import { twice } from \\\"./lib/twice.kestu\\\";\\n"
      "effect fn ask(r: Record) -> Record { return tools.call(r) }\\n"
      "kestusky m {\\n  use tools\\n  input n: Int = 1\\n"
      "  derive reply: Record = ask({n: n})\\n  derive y: Int = twice(n)\\n"
      "  output y\\n}\\n";
  Server server;
  server.handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  server.handle(frame("textDocument/didOpen", R"({"textDocument":{"uri":")" + uri +
                                                  R"(","languageId":"kestu","version":1,"text":")" +
                                                  good + R"("}})"));
  // Taken after the document is opened, so whatever opening issues is not counted against the
  // edits.
  const std::size_t programsBefore = compiler::issuedProgramCount();
  std::size_t published = 0;
  for (int i = 0; i < 10000; ++i) {
    // Alternate a broken and a sound text, with a changing literal so no two
    // texts in a row are the same.
    std::string text = good;
    // The first "= 1" is the default of input n, so i = 42 gives "input n: Int = 42". Odd rounds
    // also call twice on the unknown name nn.
    text.replace(text.find("= 1"), 3, "= " + std::to_string(i));
    if (i % 2) text.replace(text.find("twice(n)"), 8, "twice(nn)");
    auto out = server.handle(
        frame("textDocument/didChange", R"({"textDocument":{"uri":")" + uri + R"(","version":)" +
                                            std::to_string(i + 2) +
                                            R"(},"contentChanges":[{"text":")" + text + R"("}]})"));
    published += out.size();
    // Runs ten times, at i = 999, 1999 and so on. These are all odd, so each check sees the broken
    // text, the state in which a report is held.
    if (i % 1000 == 999) {
      // Hover keeps an analysis; the next change drops it again.
      server.handle(
          R"({"jsonrpc":"2.0","id":2,"method":"textDocument/hover","params":{"textDocument":{"uri":")" +
          uri + R"("},"position":{"line":6,"character":10}}})");
      Server::Retained r = server.retained();
      EXPECT_EQ(r.documents, 1u);
      EXPECT_LE(r.analyses, 1u);
      EXPECT_LE(r.reported, 1u);
      EXPECT_LE(compiler::issuedProgramCount(), programsBefore + 1);
    }
  }
  // Every edit published the two files' diagnostics.
  EXPECT_EQ(published, 20000u);
}

TEST_F(Folder, ManyProjectsKeepAtMostTheBoundOfAnalyses) {
  Server server;
  server.handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  const std::size_t projects = ANALYSIS_LIMIT * 3;
  auto uriOf = [&](std::size_t i) {
    return "file://" + (root / ("p" + std::to_string(i)) / "main.kestu").string();
  };
  for (std::size_t i = 0; i < projects; ++i) {
    // Only the library is written to disk. The entry exists just as an open document, so the
    // project has to be found through the editor's text.
    write("p" + std::to_string(i) + "/lib/a.kestu", "fn a(x: Int) -> Int { return x }\n");
    std::string text = "import { a } from \\\"./lib/a.kestu\\\";\\nkestusky m { input n: Int = " +
                       std::to_string(i) + " derive y: Int = a(nn) output y }";
    server.handle(frame("textDocument/didOpen",
                        R"({"textDocument":{"uri":")" + uriOf(i) +
                            R"(","languageId":"kestu","version":1,"text":")" + text + R"("}})"));
    Server::Retained r = server.retained();
    EXPECT_LE(r.analyses, ANALYSIS_LIMIT);
    // Reports are not evicted along with analyses: this count follows the open projects past the
    // limit.
    EXPECT_EQ(r.reported, i + 1) << "each project reports its broken entry";
  }
  // A hover on the first project, long evicted, analyses it again.
  auto hover = server.handle(
      R"({"jsonrpc":"2.0","id":2,"method":"textDocument/hover","params":{"textDocument":{"uri":")" +
      uriOf(0) + R"("},"position":{"line":1,"character":40}}})");
  ASSERT_EQ(hover.size(), 1u);
  // Only the presence of a result is required, not its content; an error reply would lack the
  // member.
  EXPECT_NE(hover[0].find("\"result\""), std::string::npos) << hover[0];
  for (std::size_t i = 0; i < projects; ++i)
    server.handle(
        frame("textDocument/didClose", R"({"textDocument":{"uri":")" + uriOf(i) + R"("}})"));
  Server::Retained r = server.retained();
  EXPECT_EQ(r.documents, 0u);
  EXPECT_EQ(r.reported, 0u);
  EXPECT_EQ(r.projects, 0u);
  // Closing the documents clears the other three counts, but analyses may stay cached up to the
  // bound.
  EXPECT_LE(r.analyses, ANALYSIS_LIMIT);
}

}  // namespace
}  // namespace kestu::lsp
