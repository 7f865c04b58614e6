// End-to-end cases: each tests/e2e/cases/*.case file is one request, the
// broker's answer to its tool call and the one response line expected back,
// run against the real kestu-runner through the broker library.
//
// A case file holds `key: value` lines (the value is the rest of the line,
// taken as it stands; `#` starts a comment line):
//   project: NAME        sources from tests/e2e/projects/NAME, or examples/NAME
//   entry: PATH          entry path (default main.kestu)
//   inputs: JSON         the request's `inputs` text (default [])
//   budget: JSON         the request's `budget` text (default {})
//   version: TEXT        the adapter version (default a fixed valid one)
//   bad-digest: PATH     send a wrong sha256 for that file
//   request: TEXT        the whole request instead of a project
//   append-hex: HEX      bytes appended to the request
//   reply: TEXT          reply frame body, sent framed
//   reply-record: PATH   a JSON record file (from the source root), sent as a
//                        plain result
//   reply-hex: HEX       raw bytes for descriptor 3 instead of `reply`
//   close-tool-channel: early | after-reply
//   call: TEXT           the tool-call frame body the runner must send
//   response: TEXT       the response line, without its line feed
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "broker/broker.h"
#include "broker/request.h"

namespace kestu::tools {
namespace {

namespace fs = std::filesystem;

const fs::path SOURCE_DIR = KESTU_SOURCE_DIR;
const std::string RUNNER = std::string(KESTU_BIN_DIR) + "/kestu-runner";
const std::string VERSION = "agent-scope-v1:" + std::string(64, 'c');

std::string errorLine(std::string_view code, std::string_view phase) {
  return std::string(
             R"({"format":"kestu-native-project-tools-json-v1","status":"error","profile":"closed-native-project-tools-macos-v1","error":{"code":")") +
         std::string(code) + R"(","phase":")" + std::string(phase) + R"(","location":null}})" +
         "\n";
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

struct Case {
  std::string name;
  std::map<std::string, std::string> fields;
  std::string get(const std::string& k, const std::string& fallback = "") const {
    auto it = fields.find(k);
    return it == fields.end() ? fallback : it->second;
  }
  bool has(const std::string& k) const { return fields.count(k) != 0; }
};

std::vector<Case> loadCases() {
  std::vector<Case> cases;
  for (const auto& e : fs::directory_iterator(SOURCE_DIR / "tests/e2e/cases")) {
    if (e.path().extension() != ".case") continue;
    Case c;
    c.name = e.path().stem().string();
    std::istringstream lines(readAll(e.path()));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty() || line[0] == '#') continue;
      auto colon = line.find(": ");
      if (colon == std::string::npos) {
        ADD_FAILURE() << c.name << ": bad line " << line;
        continue;
      }
      c.fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
    cases.push_back(std::move(c));
  }
  std::sort(cases.begin(), cases.end(),
            [](const Case& a, const Case& b) { return a.name < b.name; });
  return cases;
}

fs::path projectDir(const std::string& name) {
  if (name.rfind("examples/", 0) == 0) return SOURCE_DIR / name;
  return SOURCE_DIR / "tests/e2e/projects" / name;
}

std::string projectRequest(const Case& c) {
  if (c.has("request")) return c.get("request");
  std::vector<ProjectFile> files = readProject(projectDir(c.get("project")));
  base::Value sources = sourcesRecord(files);
  std::string sourcesText = base::toJson(sources);
  if (c.has("bad-digest")) {
    std::string good = base::sha256Hex(readAll(projectDir(c.get("project")) / c.get("bad-digest")));
    auto at = sourcesText.find(good);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) sourcesText.replace(at, 64, std::string(64, '0'));
  }
  return std::string(
             R"({"format":"kestu-native-project-tools-json-v1","operation":"run","entry":)") +
         base::quotedText(base::fromUtf8(c.get("entry", "main.kestu"))) + R"(,"sources":)" +
         sourcesText + R"(,"inputs":)" + c.get("inputs", "[]") + R"(,"host":{"adapterVersion":")" +
         c.get("version", VERSION) + R"("},"budget":)" + c.get("budget", "{}") + "}";
}

std::string requestOf(const Case& c) { return projectRequest(c) + unhex(c.get("append-hex")); }

// Every answer of the runner: exit status 0, nothing on standard error and
// exactly one line on standard output.
void expectOneLine(const BrokerResult& r, const std::string& label) {
  EXPECT_FALSE(r.timedOut) << label;
  EXPECT_EQ(r.termSignal, 0) << label;
  EXPECT_EQ(r.exitStatus, 0) << label;
  EXPECT_EQ(r.stderrText, "") << label;
  ASSERT_FALSE(r.response.empty()) << label;
  EXPECT_EQ(r.response.find('\n'), r.response.size() - 1) << label;
}

class E2E : public ::testing::TestWithParam<Case> {};

TEST_P(E2E, Case) {
  const Case& c = GetParam();
  ASSERT_TRUE(fs::exists(RUNNER)) << RUNNER;
  ASSERT_TRUE(c.has("response")) << c.name;
  BrokerOptions options;
  options.runner = RUNNER;
  options.timeoutMs = 30000;
  options.closeToolChannelEarly = c.get("close-tool-channel") == "early";
  ToolReply reply;
  if (c.has("reply")) reply.bytes = frame(c.get("reply"));
  if (c.has("reply-hex")) reply.bytes = unhex(c.get("reply-hex"));
  if (c.has("reply-record"))
    reply.bytes =
        frame(plainResultReply(1, base::parseJson(readAll(SOURCE_DIR / c.get("reply-record")))));
  reply.closeAfter = c.get("close-tool-channel") == "after-reply" || reply.bytes.empty();
  BrokerResult r = runRequest(options, requestOf(c), [&](std::string_view) { return reply; });
  expectOneLine(r, c.name);
  EXPECT_EQ(r.response, c.get("response") + "\n") << c.name;
  if (c.has("call")) {
    ASSERT_EQ(r.calls.size(), 1u) << c.name;
    EXPECT_EQ(r.calls[0], c.get("call")) << c.name;
  }
  EXPECT_LE(r.calls.size(), 1u) << c.name;
  EXPECT_EQ(r.trailingCallBytes, "") << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, E2E, ::testing::ValuesIn(loadCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n;
                           for (char ch : info.param.name)
                             n.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
                           return n;
                         });

BrokerResult send(const std::string& request) {
  BrokerOptions options;
  options.runner = RUNNER;
  options.timeoutMs = 30000;
  return runRequest(options, request, nullptr);
}

TEST(E2ETransport, RequestSizeLimit) {
  // Exactly 16777216 bytes pass the size check and fail as a malformed frame;
  // one byte more is the transport limit.
  std::string request(16777216, ' ');
  BrokerResult r = send(request);
  expectOneLine(r, "16777216");
  EXPECT_EQ(r.response, errorLine("NATIVE_BRIDGE_FRAME", "broker"));
  request.push_back(' ');
  r = send(request);
  expectOneLine(r, "16777217");
  EXPECT_EQ(r.response, errorLine("NATIVE_TRANSPORT_LIMIT", "transport"));
}

TEST(E2ETransport, RunnerArgumentsAndClosedStdout) {
  BrokerOptions options;
  options.runner = RUNNER;
  options.args = {"--help"};
  BrokerResult r = runRequest(options, "{}", nullptr);
  expectOneLine(r, "argument");
  EXPECT_EQ(r.response, errorLine("NATIVE_REQUEST", "request"));

  // A closed standard output makes the final write fail: status 1, no crash.
  options.args.clear();
  options.closeStdout = true;
  r = runRequest(options, "", nullptr);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.exitStatus, 1);
}

// Every file of the JSON parsing suite, as the whole request, gets one error
// line: NATIVE_REQUEST / transport for bytes that are not strict UTF-8,
// NATIVE_BRIDGE_FRAME / broker for everything else.
TEST(E2EJsonSuite, EveryFileGetsOneErrorLine) {
  fs::path suite = SOURCE_DIR / "tests/data/json-test-suite/test_parsing";
  ASSERT_TRUE(fs::is_directory(suite)) << "the JSON test suite is missing at " << suite;
  int count = 0;
  for (const auto& e : fs::directory_iterator(suite)) {
    std::string bytes = readAll(e.path());
    BrokerResult r = send(bytes);
    std::string label = e.path().filename().string();
    expectOneLine(r, label);
    bool utf8 = base::isStrictUtf8(bytes);
    EXPECT_EQ(r.response, utf8 ? errorLine("NATIVE_BRIDGE_FRAME", "broker")
                               : errorLine("NATIVE_REQUEST", "transport"))
        << label;
    EXPECT_TRUE(r.calls.empty()) << label;
    ++count;
  }
  EXPECT_GT(count, 300);
}

}  // namespace
}  // namespace kestu::tools
