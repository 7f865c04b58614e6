// The real `kestu lsp` process driven over its pipes, as an editor would.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "lsp_client.h"

namespace kestu::lsp::testing {
namespace {

namespace fs = std::filesystem;

const char* MAIN = R"(// The entry of the test project.
import { shout, age } from "./lib/text.kestu";

effect fn search(request: Record) -> Record {
  return tools.call(request)
}

kestusky demo {
  use tools

  input name: Text = "ada"
  derive reply: Record = search({query: name})
  derive loud: Text = shout(name)
  derive size: Int = len(loud)
  derive people: Record[] = readRecords(reply, "people")
  derive ages: Int[] = people |> each(age)

  output loud
  output size
  output ages
}
)";

const char* LIB = R"(schema Person { name: Text, age: Int }

fn shout(word: Text) -> Text {
  return word + "!"
}

fn age(entry: Record) -> Int {
  return entry |> asSchema(Person) |> field("age")
}
)";

// Changes the first match in a copy, leaving the constants alone. A phrase that is absent records
// a failure naming it, and the replace at npos then throws, so a test cannot go on with unchanged
// text.
std::string replaceOnce(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// Throws with the key's name when the member is missing, which ends the test with a readable
// message. The reference points into v, so v must stay alive while it is used.
const Value& at(const Value& v, std::u16string_view key) {
  const Value* m = v.asMap().find(key);
  if (!m) throw std::runtime_error("missing member " + base::toUtf8(key));
  return *m;
}
std::string text(const Value& v) { return base::toUtf8(v.asText()); }
// Reads a number two levels down, as in num(range, u"start", u"line").
double num(const Value& v, std::u16string_view a, std::u16string_view b) {
  return at(at(v, a), b).asNumber();
}

// Each test gets a fresh client and its own folder holding MAIN and LIB, with the handshake
// already done. The files are on disk but not open, so a test chooses which texts the server gets
// from the editor.
class LspServer : public ::testing::Test {
 protected:
  fs::path root;
  std::string mainUri, libUri;
  // A member initializer, so the client is built before SetUp creates the folder; the server
  // learns of the files through later messages.
  LspClient client{std::string(KESTU_BIN_DIR) + "/kestu"};

  void SetUp() override {
    root = fs::temp_directory_path() /
           ("kestu-lsp-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "lib");
    std::ofstream(root / "main.kestu") << MAIN;
    std::ofstream(root / "lib/text.kestu") << LIB;
    mainUri = "file://" + (root / "main.kestu").string();
    libUri = "file://" + (root / "lib/text.kestu").string();
    int id = client.request("initialize", R"({"processId":null,"rootUri":null,"capabilities":{}})");
    // The reply is awaited before "initialized" is sent, the order the protocol asks for. A failed
    // assertion here keeps the test body from running.
    Value r = client.response(id);
    ASSERT_TRUE(at(at(r, u"result"), u"capabilities").isMap());
    client.notify("initialized", "{}");
  }
  void TearDown() override { fs::remove_all(root); }

  // Sends version 1, so the first change in a test uses version 2. jsonText supplies the quotes as
  // well as the escapes, which is why the literals around it have none.
  void open(const std::string& uri, const std::string& body) {
    client.notify("textDocument/didOpen", R"({"textDocument":{"uri":)" + jsonText(uri) +
                                              R"(,"languageId":"kestu","version":1,"text":)" +
                                              jsonText(body) + "}}");
  }
  // The change carries no range, so body replaces the whole document.
  void change(const std::string& uri, const std::string& body, int version) {
    client.notify("textDocument/didChange", R"({"textDocument":{"uri":)" + jsonText(uri) +
                                                R"(,"version":)" + std::to_string(version) +
                                                R"(},"contentChanges":[{"text":)" + jsonText(body) +
                                                "}]}");
  }
  // Sends a request about one position and waits for its result. extra is pasted in after the
  // position object and must therefore begin with a comma. An error reply has no result, so at
  // throws and the test fails.
  Value ask(std::string_view method, const std::string& uri, int line, int character,
            const std::string& extra = "") {
    int id = client.request(method, R"({"textDocument":{"uri":)" + jsonText(uri) +
                                        R"(},"position":{"line":)" + std::to_string(line) +
                                        R"(,"character":)" + std::to_string(character) + "}" +
                                        extra + "}");
    Value r = client.response(id);
    return at(r, u"result");
  }
};

TEST_F(LspServer, BrokenFileGetsItsDiagnosticWithTheExactRangeAndAFixClearsIt) {
  open(mainUri, MAIN);
  // A clean file is published too, as an empty list; an editor clears old marks on receiving one.
  EXPECT_EQ(client.diagnosticsFor(mainUri).asList().size(), 0u);

  // "nmae" on line 12 (0-based), from character 28 to 32.
  std::string broken = replaceOnce(MAIN, "shout(name)", "shout(nmae)");
  change(mainUri, broken, 2);
  Value list = client.diagnosticsFor(mainUri);
  ASSERT_EQ(list.asList().size(), 1u);
  // Refers into list, which has to stay in scope for the checks below.
  const Value& d = list.asList()[0];
  EXPECT_EQ(text(at(d, u"code")), "UNKNOWN_REFERENCE");
  EXPECT_NE(text(at(d, u"message")).find("Unknown reference nmae"), std::string::npos);
  EXPECT_EQ(num(at(d, u"range"), u"start", u"line"), 12);
  EXPECT_EQ(num(at(d, u"range"), u"start", u"character"), 28);
  EXPECT_EQ(num(at(d, u"range"), u"end", u"line"), 12);
  EXPECT_EQ(num(at(d, u"range"), u"end", u"character"), 32);
  // Severity 1 is the protocol's Error.
  EXPECT_EQ(at(d, u"severity").asNumber(), 1);
  // The command line's help line, in the message and on its own.
  EXPECT_NE(text(at(d, u"message")).find("\nhelp: did you mean `name`?"), std::string::npos);
  EXPECT_EQ(text(at(at(d, u"data"), u"help")), "did you mean `name`?");

  change(mainUri, MAIN, 3);
  EXPECT_EQ(client.diagnosticsFor(mainUri).asList().size(), 0u);
}

// The fixes of `kestu fix`, offered as quick fixes on the diagnostic: the
// edit as a workspace edit on the document, the definite fix preferred, and
// nothing for a range away from every diagnostic.
TEST_F(LspServer, CodeActionsOfferTheDiagnosticsFixes) {
  std::string broken = replaceOnce(MAIN, "len(loud)", "loud.length");  // line 13
  open(mainUri, broken);
  ASSERT_EQ(client.diagnosticsFor(mainUri).asList().size(), 1u);
  // The context lists no diagnostics, so the server has to match the range against those it found
  // itself. The lambda returns a Value by copy, so the result outlives the temporary response.
  auto actions = [&](int line, int from, int to) {
    int id = client.request("textDocument/codeAction",
                            R"({"textDocument":{"uri":)" + jsonText(mainUri) +
                                R"(},"range":{"start":{"line":)" + std::to_string(line) +
                                R"(,"character":)" + std::to_string(from) + R"(},"end":{"line":)" +
                                std::to_string(line) + R"(,"character":)" + std::to_string(to) +
                                R"(}},"context":{"diagnostics":[]}})");
    return at(client.response(id), u"result");
  };
  // An empty range, just a cursor at the start of the diagnostic, is enough to get the fix.
  Value list = actions(13, 21, 21);
  ASSERT_EQ(list.asList().size(), 1u);
  const Value& action = list.asList()[0];
  EXPECT_EQ(text(at(action, u"kind")), "quickfix");
  EXPECT_TRUE(at(action, u"isPreferred").asBoolean());
  EXPECT_EQ(text(at(at(action, u"diagnostics").asList()[0], u"code")), "UNSUPPORTED");
  // The edits are keyed by document URI, so this lookup also checks that the fix is aimed at the
  // open file.
  const Value& edits = at(at(at(action, u"edit"), u"changes"), base::fromUtf8(mainUri));
  ASSERT_EQ(edits.asList().size(), 1u);
  const Value& e = edits.asList()[0];
  EXPECT_EQ(text(at(e, u"newText")), "len(loud)");
  EXPECT_EQ(num(at(e, u"range"), u"start", u"line"), 13);
  EXPECT_EQ(num(at(e, u"range"), u"start", u"character"), 21);
  // "loud.length" is 11 units long and starts at 21, so the replaced range ends at 32.
  EXPECT_EQ(num(at(e, u"range"), u"end", u"character"), 32);
  // Applied, the document compiles again.
  std::string fixed = broken;
  fixed.replace(fixed.find("loud.length"), 11, "len(loud)");
  EXPECT_EQ(fixed, MAIN);
  EXPECT_EQ(actions(2, 0, 5).asList().size(), 0u);
}

TEST_F(LspServer, ColumnsCountUtf16CodeUnits) {
  // An astral character takes two UTF-16 units before the broken name.
  std::string broken = replaceOnce(MAIN, "len(loud)", "len(\"\xF0\x9F\x98\x80\" + nmae)");
  open(mainUri, broken);
  Value list = client.diagnosticsFor(mainUri);
  ASSERT_EQ(list.asList().size(), 1u);
  const Value& range = at(list.asList()[0], u"range");
  // `  derive size: Int = len("😀" + nmae)`: the name starts after 2+19+4+4+3 units.
  EXPECT_EQ(num(range, u"start", u"line"), 13);
  // Counting code points would give 31 and counting UTF-8 bytes 34, so this number tells the three
  // units apart.
  EXPECT_EQ(num(range, u"start", u"character"), 32);
  EXPECT_EQ(num(range, u"end", u"character"), 36);
}

TEST_F(LspServer, AnErrorInAnImportedFileIsPublishedForThatFile) {
  open(mainUri, MAIN);
  // Waits until the first analysis is published, so that the lists read later come from the
  // library's edit.
  client.diagnosticsFor(mainUri);
  client.dropNotifications();  // the library's empty list from the first analysis
  // The file on disk still holds the sound text; the error can come only from the open document,
  // which takes precedence.
  open(libUri, replaceOnce(LIB, "word + \"!\"", "wrd + \"!\""));
  Value list = client.diagnosticsFor(libUri);
  ASSERT_EQ(list.asList().size(), 1u);
  EXPECT_EQ(num(at(list.asList()[0], u"range"), u"start", u"line"), 3);
  EXPECT_EQ(num(at(list.asList()[0], u"range"), u"start", u"character"), 9);
  EXPECT_EQ(num(at(list.asList()[0], u"range"), u"end", u"character"), 12);
  // The importing file gets an empty list: the error is reported where it stands and not repeated
  // at the import.
  EXPECT_EQ(client.diagnosticsFor(mainUri).asList().size(), 0u);
}

TEST_F(LspServer, AFileChangedOnDiskIsReadAgainWhenTheEditorSaysSo) {
  open(mainUri, MAIN);
  client.diagnosticsFor(mainUri);
  client.dropNotifications();
  // The library is not open: the server reads it from the folder, every time.
  std::ofstream(root / "lib/text.kestu")
      << std::string(LIB) + "fn broken() -> Int { return nothing }\n";
  // Sent after the new text is written, since the server reads the file in response. Type 2 means
  // changed.
  client.notify("workspace/didChangeWatchedFiles",
                R"({"changes":[{"uri":)" + jsonText(libUri) + R"(,"type":2}]})");
  Value list = client.diagnosticsFor(libUri);
  ASSERT_EQ(list.asList().size(), 1u);
  EXPECT_EQ(text(at(list.asList()[0], u"code")), "UNKNOWN_REFERENCE");
  EXPECT_EQ(num(at(list.asList()[0], u"range"), u"start", u"line"), 9);
}

TEST_F(LspServer, HoverShowsTheTypesOfDerivesParametersAndStageResults) {
  open(mainUri, MAIN);
  struct Case {
    const std::string* uri;
    int line, character;
    std::string expected;
  } cases[] = {
      {&mainUri, 13, 10, "derive size: Int"},               // the derive's declaration
      {&mainUri, 18, 10, "derive size: Int"},               // output size
      {&mainUri, 12, 28, "input name: Text"},               // a use of the input
      {&mainUri, 12, 23, "fn shout(word: Text) -> Text"},   // the imported function
      {&mainUri, 15, 34, "result here: `Int[]`"},           // |> each(age)
      {&mainUri, 13, 22, "len(value: Text | T[]) -> Int"},  // a builtin
      {&libUri, 3, 10, "word: Text"},                       // a parameter
      {&libUri, 7, 42, "result here: `Int`"},               // field("age") of Person
      {&libUri, 7, 46, "age: Int"},                         // its key: the schema's field
      {&mainUri, 4, 16, "tools.call(Record) -> Record"},    // the interface
  };
  for (const auto& c : cases) {
    // Compares addresses, which works because the table points at the fixture's two strings. The
    // library is opened before each of its cases, each time with the same text.
    if (c.uri == &libUri) open(libUri, LIB);
    Value h = ask("textDocument/hover", *c.uri, c.line, c.character);
    ASSERT_TRUE(h.isMap()) << c.expected;
    // Looks for a part of the hover text, so more may surround the expected words.
    EXPECT_NE(text(at(at(h, u"contents"), u"value")).find(c.expected), std::string::npos)
        << text(at(at(h, u"contents"), u"value"));
  }
}

TEST_F(LspServer, DefinitionJumpsFromACallToTheImportedFunction) {
  open(mainUri, MAIN);
  Value loc = ask("textDocument/definition", mainUri, 12, 23);  // shout(name)
  ASSERT_TRUE(loc.isMap());
  // The library is not open yet, so the target is found through the import and the file on disk.
  EXPECT_EQ(text(at(loc, u"uri")), libUri);
  EXPECT_EQ(num(at(loc, u"range"), u"start", u"line"), 2);
  EXPECT_EQ(num(at(loc, u"range"), u"start", u"character"), 3);
  // The range covers the name alone: after "fn " it starts at 3, and the five letters of shout end
  // at 8.
  EXPECT_EQ(num(at(loc, u"range"), u"end", u"character"), 8);

  // The import's path text leads to the file.
  Value file = ask("textDocument/definition", mainUri, 1, 30);
  EXPECT_EQ(text(at(file, u"uri")), libUri);
  // A path names a whole file, so the jump goes to its first line.
  EXPECT_EQ(num(at(file, u"range"), u"start", u"line"), 0);

  // A callback name in a stage, and a schema named in a library.
  Value cb = ask("textDocument/definition", mainUri, 15, 38);  // each(age)
  EXPECT_EQ(text(at(cb, u"uri")), libUri);
  EXPECT_EQ(num(at(cb, u"range"), u"start", u"line"), 6);
  open(libUri, LIB);
  Value schema = ask("textDocument/definition", libUri, 7, 28);  // asSchema(Person)
  EXPECT_EQ(text(at(schema, u"uri")), libUri);
  EXPECT_EQ(num(at(schema, u"range"), u"start", u"line"), 0);
  EXPECT_EQ(num(at(schema, u"range"), u"start", u"character"), 7);
}

TEST_F(LspServer, ReferencesAreFoundAcrossImports) {
  open(mainUri, MAIN);
  // Asks from the declaration in a library that is not open. The entry that imports it has to be
  // found for the uses there to be counted.
  Value refs =
      ask("textDocument/references", libUri, 2, 4, R"(,"context":{"includeDeclaration":true})");
  ASSERT_TRUE(refs.isList());
  // The declaration, the import list entry and the call.
  EXPECT_EQ(refs.asList().size(), 3u);
  int inMain = 0;
  for (const auto& r : refs.asList()) inMain += text(at(r, u"uri")) == mainUri;
  // The import list entry and the call; the third reference is the declaration in the library.
  EXPECT_EQ(inMain, 2);
}

TEST_F(LspServer, CompletionOffersStagesAfterThePipeAndNamesElsewhere) {
  std::string typing = replaceOnce(MAIN, "people |> each(age)", "people |> ");
  open(mainUri, typing);
  // The shortened line ends right here: 23 units up to people, then ten for "people |> ".
  Value items = ask("textDocument/completion", mainUri, 15, 33);
  std::set<std::string> labels;
  for (const auto& i : items.asList()) labels.insert(text(at(i, u"label")));
  // Only a few stages are checked, so adding new ones does not break the test. No name in scope
  // may be offered after a pipe.
  EXPECT_TRUE(labels.count("each") && labels.count("filter") && labels.count("sortBy"));
  EXPECT_FALSE(labels.count("people"));

  Value names = ask("textDocument/completion", mainUri, 12, 28);
  labels.clear();
  for (const auto& i : names.asList()) labels.insert(text(at(i, u"label")));
  for (const char* want : {"name", "reply", "shout", "age", "search", "readRecords", "derive"})
    EXPECT_TRUE(labels.count(want)) << want;
}

TEST_F(LspServer, CompletionOffersTypesInAnAnnotation) {
  std::string typing = replaceOnce(LIB, "fn shout(word: Text) -> Text {",
                                   "fn shout(word: Text) -> Text {\n  let w: ");
  open(libUri, typing);
  Value items = ask("textDocument/completion", libUri, 3, 9);
  std::set<std::string> labels;
  for (const auto& i : items.asList()) labels.insert(text(at(i, u"label")));
  // Compared as a whole set: the built-in types and the file's own schema, with no functions or
  // other names mixed in.
  EXPECT_EQ(labels, (std::set<std::string>{"Int", "Float", "Text", "Truth", "Record", "Person"}));
}

TEST_F(LspServer, CompletionOffersTheSchemaFieldsInsideField) {
  std::string typing = replaceOnce(LIB, "field(\"age\")", "field(\"");
  open(libUri, typing);
  // Column 45 follows the opening quote of a literal that is not closed. The keys come from
  // Person, named by the asSchema stage earlier in the same pipe.
  Value items = ask("textDocument/completion", libUri, 7, 45);
  std::set<std::string> labels;
  for (const auto& i : items.asList()) labels.insert(text(at(i, u"label")));
  EXPECT_EQ(labels, (std::set<std::string>{"name", "age"}));
}

TEST_F(LspServer, DocumentSymbolsListTheDeclarations) {
  open(mainUri, MAIN);
  int id = client.request("textDocument/documentSymbol",
                          R"({"textDocument":{"uri":)" + jsonText(mainUri) + "}}");
  Value r = at(client.response(id), u"result");
  // The effect function and the module; the imported names are not listed as declarations.
  ASSERT_EQ(r.asList().size(), 2u);
  EXPECT_EQ(text(at(r.asList()[0], u"name")), "search");
  const Value& module = r.asList()[1];
  EXPECT_EQ(text(at(module, u"name")), "demo");
  std::vector<std::string> children;
  for (const auto& c : at(module, u"children").asList()) children.push_back(text(at(c, u"name")));
  // In source order. loud, size and ages occur twice, first as derives and then as outputs, while
  // "use tools" adds no entry.
  EXPECT_EQ(children, (std::vector<std::string>{"name", "reply", "loud", "size", "people", "ages",
                                                "loud", "size", "ages"}));
}

TEST_F(LspServer, TheRunnerProfileIsCheckedOnTheKestuskyLine) {
  // Without the tool call the program is valid but the runner refuses it.
  std::string pure = R"(kestusky small {
  input n: Int = 1
  derive twice: Int = n * 2
  output twice
}
)";
  // Replaces MAIN on disk as well, so the open text and the file agree.
  std::ofstream(root / "main.kestu") << pure;
  open(mainUri, pure);
  Value list = client.diagnosticsFor(mainUri);
  ASSERT_EQ(list.asList().size(), 1u);
  const Value& d = list.asList()[0];
  EXPECT_EQ(text(at(d, u"code")), "NATIVE_TARGET_BINDING");
  EXPECT_EQ(num(at(d, u"range"), u"start", u"line"), 0);
  EXPECT_EQ(num(at(d, u"range"), u"start", u"character"), 0);
  // The range spans "kestusky small": 8 + 1 + 5 = 14 units.
  EXPECT_EQ(num(at(d, u"range"), u"end", u"character"), 14);
  EXPECT_NE(text(at(d, u"message")).find("feature level 26 or 27"), std::string::npos);
  EXPECT_NE(text(at(at(d, u"data"), u"help")).find("tools.call"), std::string::npos);
}

TEST_F(LspServer, AnUnclosedBraceNotesWhereItOpened) {
  // Drops the brace that closes search, so the parser runs on into the module that follows.
  std::string broken =
      replaceOnce(MAIN, "  return tools.call(request)\n}\n", "  return tools.call(request)\n");
  open(mainUri, broken);
  Value list = client.diagnosticsFor(mainUri);
  ASSERT_EQ(list.asList().size(), 1u);
  const Value& d = list.asList()[0];
  // Looked up with find because the member is optional; if it is absent, the whole diagnostic is
  // printed.
  const Value* related = d.asMap().find(u"relatedInformation");
  ASSERT_NE(related, nullptr) << base::toJson(d);
  const Value& where = at(related->asList()[0], u"location");
  EXPECT_EQ(text(at(where, u"uri")), mainUri);
  EXPECT_EQ(num(at(where, u"range"), u"start", u"line"), 3);
}

TEST_F(LspServer, BadInputGetsTheProtocolsErrorAndTheServerGoesOn) {
  client.sendBody("{not json");
  // Read with next and not by id, since a body that does not parse has no id to answer to.
  Value parse = *client.next();
  EXPECT_EQ(num(parse, u"error", u"code"), -32700);

  int unknown = client.request("textDocument/documentColor", "{}");
  EXPECT_EQ(num(client.response(unknown), u"error", u"code"), -32601);

  // The method is known but the document has no uri, so the error is about the params and not the
  // method.
  int badParams = client.request("textDocument/hover", R"({"textDocument":{}})");
  EXPECT_EQ(num(client.response(badParams), u"error", u"code"), -32602);

  // A header block without a length: a parse error, and the next message reads.
  client.sendRaw("Content-Type: application/json\r\n\r\n");
  EXPECT_EQ(num(*client.next(), u"error", u"code"), -32700);

  // Valid JSON that is not a request object gets a different code from text that does not parse.
  client.sendBody(R"([1,2,3])");
  EXPECT_EQ(num(*client.next(), u"error", u"code"), -32600);

  // A change to a document never opened and an unknown notification: nothing.
  change("file:///nowhere/x.kestu", "x", 2);
  client.notify("$/setTrace", R"({"value":"off"})");

  // A file outside any project: empty diagnostics, no hover, no crash.
  fs::path stray = root.parent_path() / ("kestu-lsp-stray-" + std::to_string(getpid()) + ".kestu");
  std::string strayUri = "file://" + stray.string();
  open(strayUri, "fn broken(");
  EXPECT_EQ(client.diagnosticsFor(strayUri).asList().size(), 0u);
  // Null and a hover are both accepted here; what counts is that an answer comes back.
  EXPECT_TRUE(ask("textDocument/hover", strayUri, 0, 4).isNull() ||
              ask("textDocument/hover", strayUri, 0, 4).isMap());
  // A URI that is not a file. Nothing is expected for it, but the shutdown after it must still be
  // answered.
  open("https://example.invalid/a.kestu", "x");

  int id = client.request("shutdown", "null");
  EXPECT_TRUE(at(client.response(id), u"result").isNull());
  client.notify("exit", "null");
  // Status 0 depends on the shutdown request before exit.
  EXPECT_EQ(client.finish(), 0);
}

TEST_F(LspServer, ABrokenHeaderDoesNotSwallowTheNextMessage) {
  // The body of a message whose header is broken runs straight into the
  // next header, as a client that miscounted would send it.
  const std::string symbols =
      R"({"jsonrpc":"2.0","id":%,"method":"textDocument/documentSymbol","params":{"textDocument":{"uri":)" +
      jsonText(mainUri) + "}}}";
  // Fills in the id. replaceOnce changes the first "%", which is the id's place because it comes
  // before the URI.
  auto body = [&](int id) { return replaceOnce(symbols, "%", std::to_string(id)); };
  const std::pair<std::string, int> cases[] = {
      {"Content-Length: -5\r\n\r\n", 41},
      {"Content-Type: application/json\r\n\r\n", 42},
      {"Content-Length: twelve\r\n\r\n", 43},
  };
  for (const auto& [header, id] : cases) {
    // The stray body carries a different id, 21 for case 41, so a reply to it could not pass for
    // the reply to the real message. The length is counted in bytes, as the header requires.
    client.sendRaw(header + body(id - 20) + "Content-Length: " + std::to_string(body(id).size()) +
                   "\r\n\r\n" + body(id));
    EXPECT_EQ(num(*client.next(), u"error", u"code"), -32700) << header;
    Value answer = client.response(id);
    EXPECT_TRUE(at(answer, u"result").isList()) << header;
  }
}

TEST_F(LspServer, AFileChangedOnDiskRepublishesOnlyTheProjectsItAffects) {
  // Three projects beside each other, each with its entry open.
  std::vector<std::string> entries;
  for (const char* name : {"a", "b", "c"}) {
    fs::create_directories(root / name / "lib");
    std::ofstream(root / name / "main.kestu") << MAIN;
    std::ofstream(root / name / "lib/text.kestu") << LIB;
    entries.push_back("file://" + (root / name / "main.kestu").string());
    open(entries.back(), MAIN);
    // Waiting here makes sure each project has been analysed before the library is changed.
    EXPECT_EQ(client.diagnosticsFor(entries.back()).asList().size(), 0u);
  }
  std::ofstream(root / "b/lib/text.kestu") << replaceOnce(LIB, "word + \"!\"", "word + 1");
  client.dropNotifications();
  client.notify("workspace/didChangeWatchedFiles",
                R"({"changes":[{"uri":)" +
                    jsonText("file://" + (root / "b/lib/text.kestu").string()) + R"(,"type":2}]})");
  // Serves as an end mark: the server's reply to it comes after what the file change published, so
  // the test needs no timeout to know that nothing more follows.
  int id = client.request("shutdown", "null");
  std::set<std::string> published;
  while (auto m = client.next()) {
    const Value* method = m->asMap().find(u"method");
    // A notification has a method and a response does not, so the first message without one must
    // be the shutdown reply.
    if (!method) {
      EXPECT_EQ(at(*m, u"id").asNumber(), id);
      break;
    }
    published.insert(text(at(at(*m, u"params"), u"uri")));
  }
  // The library counts as affected although it is not open; projects a and c must publish nothing.
  const std::set<std::string> onlyB = {entries[1],
                                       "file://" + (root / "b/lib/text.kestu").string()};
  EXPECT_EQ(published, onlyB);
}

TEST_F(LspServer, ACancelledRequestIsAnsweredAsCancelled) {
  open(mainUri, MAIN);
  client.diagnosticsFor(mainUri);
  client.dropNotifications();
  // In one write, after an edit that takes an analysis: the server reads
  // the cancellation while it still works on what came before. A busy
  // machine can keep the reader from running until the request is done
  // (cancelling is best effort), so a round may end with a result; one
  // round of a few must end with the cancellation.
  auto hover = [&](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"textDocument/references","params":{"textDocument":{"uri":)" +
           jsonText(mainUri) +
           R"(},"position":{"line":11,"character":9},"context":{"includeDeclaration":true}}})";
  };
  bool cancelled = false;
  for (int round = 0; round < 5 && !cancelled; ++round) {
    // Each round uses new ids, 101 and 102 and then 103 and 104, so an answer cannot be mistaken
    // for one from an earlier round.
    const int first = 101 + 2 * round, second = first + 1;
    std::string cancel = R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":)" +
                         std::to_string(second) + "}}";
    std::string edit =
        R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":)" +
        jsonText(mainUri) + R"(,"version":)" + std::to_string(2 + round) +
        R"(},"contentChanges":[{"text":)" + jsonText(MAIN) + "}]}}";
    // Each message gets its own header, and all four go out in one string: the edit, the two
    // requests, then the cancellation of the second.
    std::string bytes;
    for (const std::string& b : {edit, hover(first), hover(second), cancel})
      bytes += "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
    client.sendRaw(bytes);
    // The first request is not cancelled, so it must have a result in every round.
    EXPECT_TRUE(at(client.response(first), u"result").isList());
    const Value answer = client.response(second);
    if (answer.asMap().find(u"error")) {
      // The protocol's code for a cancelled request.
      EXPECT_EQ(num(answer, u"error", u"code"), -32800);
      cancelled = true;
    } else {
      EXPECT_TRUE(at(answer, u"result").isList());
    }
    // Clears what the edit published, so the next round starts without old notifications.
    client.dropNotifications();
  }
  EXPECT_TRUE(cancelled);
}

TEST_F(LspServer, ExitWithoutShutdownEndsWithStatusOne) {
  client.notify("exit", "null");
  // Exit alone is the unclean end; the same message after a shutdown gives 0.
  EXPECT_EQ(client.finish(), 1);
}

// The edit that formatting returns, applied to the open text, gives the
// formatter's layout; a formatted or broken text gets no edit.
TEST_F(LspServer, FormattingTurnsTheOpenDocumentIntoTheLayout) {
  auto format = [&](const std::string& uri) {
    int id = client.request("textDocument/formatting",
                            R"({"textDocument":{"uri":)" + jsonText(uri) +
                                R"(},"options":{"tabSize":2,"insertSpaces":true}})");
    return at(client.response(id), u"result");
  };
  // Turns a line and character into a string offset by stepping past one line break per line.
  // Position (1, 0) in the messy text gives 7 + 1 = 8. Adding the character as bytes works because
  // the text is plain ASCII.
  auto offsetOf = [](const std::string& t, const Value& pos) {
    std::size_t line = static_cast<std::size_t>(at(pos, u"line").asNumber()), at_ = 0;
    for (; line > 0; --line) at_ = t.find('\n', at_) + 1;
    return at_ + static_cast<std::size_t>(at(pos, u"character").asNumber());
  };
  const std::string messy =
      "// kept\nkestusky m{input a:Int=1 // one\n derive b:Int=a*2 output b}\n";
  open(mainUri, messy);
  Value edits = format(mainUri);
  ASSERT_EQ(edits.asList().size(), 1u);
  const Value& edit = edits.asList()[0];
  std::string applied = messy;
  // Both offsets are taken from the unedited text before anything is replaced, as the edit's range
  // refers to that text.
  const std::size_t from = offsetOf(messy, at(at(edit, u"range"), u"start"));
  const std::size_t to = offsetOf(messy, at(at(edit, u"range"), u"end"));
  applied.replace(from, to - from, text(at(edit, u"newText")));
  EXPECT_EQ(applied,
            "// kept\nkestusky m {\n  input a: Int = 1 // one\n  derive b: Int = a * 2\n  output "
            "b\n}\n");
  EXPECT_GE(from, std::string("// kept\n").size()) << "the unchanged start is not edited";

  change(mainUri, applied, 2);
  // Formatting its own output changes nothing, which comes back as an empty list; the broken text
  // below gets the same answer, not an error.
  EXPECT_EQ(format(mainUri).asList().size(), 0u);
  change(mainUri, "kestusky m { output", 3);
  EXPECT_EQ(format(mainUri).asList().size(), 0u);
}

// The graph command draws the project of the file it is given, from the
// open (unsaved) texts, and says why when there is nothing to draw.
TEST_F(LspServer, TheGraphCommandDrawsTheOpenProject) {
  auto graph = [&](const std::string& uri) {
    int id = client.request("workspace/executeCommand",
                            R"({"command":"kestu.graph","arguments":[)" + jsonText(uri) + "]}");
    return at(client.response(id), u"result");
  };
  open(libUri, LIB);
  // Asked for the library, the command draws the program whose entry imports it. That entry is not
  // open and is read from disk.
  Value drawn = graph(libUri);
  ASSERT_TRUE(at(drawn, u"ok").asBoolean()) << base::toJson(drawn);
  EXPECT_EQ(text(at(drawn, u"program")), "demo");
  const std::string svg = text(at(drawn, u"svg"));
  for (const char* derive : {"reply", "loud", "size", "people", "ages"})
    EXPECT_NE(svg.find(std::string("data-name=\"") + derive + "\""), std::string::npos) << derive;
  // The arrow runs from the derive that is read to the one that reads it: people is computed from
  // reply.
  EXPECT_NE(text(at(drawn, u"mermaid")).find("d_reply --> d_people"), std::string::npos);

  open(mainUri, replaceOnce(MAIN, "derive size: Int = len(loud)",
                            "derive size: Int = len(loud)\n  derive more: Int = size + 1"));
  EXPECT_NE(text(at(graph(mainUri), u"svg")).find("data-name=\"more\""), std::string::npos)
      << "the unsaved text is drawn";
  // Starts from MAIN again, so the extra derive is gone and the misspelled name is the only
  // difference.
  change(mainUri, replaceOnce(MAIN, "len(loud)", "len(lod)"), 2);
  Value broken = graph(mainUri);
  // A project that does not compile is still a normal result with ok set to false; an unknown
  // command, below, is a protocol error.
  EXPECT_FALSE(at(broken, u"ok").asBoolean());
  EXPECT_EQ(text(at(broken, u"message")), "the project does not compile");

  int bad =
      client.request("workspace/executeCommand", R"({"command":"kestu.other","arguments":[]})");
  EXPECT_EQ(num(client.response(bad), u"error", u"code"), -32602);
}

}  // namespace
}  // namespace kestu::lsp::testing
