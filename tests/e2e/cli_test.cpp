// The `kestu` command line against the real runner: what a user sees.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "broker/broker.h"

namespace kestu::tools {
namespace {

// The build must define both directory macros as string literals. Fixture and binary paths are
// built from them, not from the directory the tests start in.
const std::string SOURCE = KESTU_SOURCE_DIR;
const std::string KESTU = std::string(KESTU_BIN_DIR) + "/kestu";

// Starts the command line through runRequest, with an empty request and no tool handler. What the
// command prints on standard output therefore arrives in `response`, and its errors in
// `stderrText`.
BrokerResult kestu(std::vector<std::string> args) {
  BrokerOptions options;
  options.runner = KESTU;
  options.args = std::move(args);
  options.timeoutMs = 30000;
  return runRequest(options, "", nullptr);
}

TEST(Cli, RunsAnExampleWithItsRecordedReply) {
  BrokerResult r = kestu({"run", SOURCE + "/examples/research-brief", "--tool-reply",
                          SOURCE + "/examples/research-brief/tool-reply.json"});
  EXPECT_EQ(r.exitStatus, 0) << r.stderrText;
  // The whole output is compared, so line order, quoting and number format all count. The three
  // scores add up to 2.33, and 2.33 / 3 prints as 0.7766666666666667.
  EXPECT_EQ(r.response,
            "summary = solid-state batteries: 3 relevant sources, coverage is broad\n"
            "titles = [\"Sulfide electrolytes at scale\", \"A review of lithium-metal anodes\", "
            "\"Dendrite "
            "suppression in ceramic separators\"]\n"
            "count = 3\n"
            "meanScore = 0.7766666666666667\n"
            "best = {\"title\": \"Sulfide electrolytes at scale\", \"url\": "
            "\"https://example.org/sulfide\", "
            "\"score\": 0.91}\n"
            "-- tokens in 0, out 0, reasoning -; tool calls 1\n");
}

// The shell command copies the line it reads into the `arg` field of its own reply, so the output
// reveals what the tool was sent. The count arrives as the bits of a double: 4000000000000000 is
// 2.0.
TEST(Cli, InputsAreTypedByTheirDeclarations) {
  // A Truth input written as JSON "no", an optional Int as null.
  BrokerResult r =
      kestu({"run", SOURCE + "/tests/e2e/projects/echo", "--input", "flag=\"no\"", "--input",
             "limit=null", "--input", "name=\"Ada\"", "--tool-command",
             "read arg; printf '{\"greeting\":\"hi\",\"n\":1,\"arg\":%s}' \"$arg\"", "--json"});
  EXPECT_EQ(r.exitStatus, 0) << r.stderrText;
  // The command got the call's argument as JSON on its standard input.
  EXPECT_NE(
      r.response.find(
          R"(["arg",{"tag":"record","entries":[["name",{"tag":"text","value":"Ada"}],["count",{"tag":"number","bits":"4000000000000000"}]]}])"),
      std::string::npos)
      << r.response;
  // The declared type decides how an input is read, not the JSON type: the text "no" has become
  // the truth value no.
  EXPECT_NE(r.response.find(R"(["both",{"tag":"truth","value":"no"}])"), std::string::npos)
      << r.response;
  // The null limit becomes unknown, and the value derived from it stays unknown instead of falling
  // back to no.
  EXPECT_NE(r.response.find(R"(["capped",{"tag":"truth","value":"unknown"}])"), std::string::npos)
      << r.response;
}

TEST(Cli, ErrorResponsesExitNonZero) {
  BrokerResult r = kestu({"run", SOURCE + "/tests/e2e/projects/echo", "--tool-command", "exit 3"});
  // The tool's own status, 3, shows up in the cause line below; kestu itself ends with 1.
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.response, "");
  // The runner's code, then the derive, the call and the cause found in
  // process (the catalogue's meaning line is left out here).
  std::string shown;
  std::istringstream lines(r.stderrText);
  // Searching backwards from position 0 can match only at the start of the line, so this is a
  // prefix test. getline drops the line feed, which is why it is added back.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("  meaning: ", 0) != 0) shown += line + "\n";
  // The quoted source line is indented by four more spaces, and the caret moves with it: column 27
  // of the source is column 31 here, under the `a` of `ask`.
  EXPECT_EQ(shown,
            "error: MCP_RESULT (runtime) the tool call failed: the tool gave no usable result\n"
            "  in derive answer (main.kestu:16:3)\n"
            "  at the call to ask at main.kestu:16:27\n"
            "      derive answer: Record = ask({name: name, count: count})\n"
            "                              ^\n"
            "  cause: the tool command failed (3)\n"
            "help: the command gets the call's argument as one JSON line on standard input and "
            "must print one JSON record and exit 0\n");
}

TEST(Cli, CompileErrorsShowTheSourceLineAndACaret) {
  // The place is the second `*`: with two spaces of indentation it stands at column 14 of the
  // source line. The quote adds two spaces, so the caret is at column 16.
  const std::string expected =
      "lib/util.kestu:3:14: EXPRESSION Expected expression, received *\n"
      "    return x * * 2\n"
      "               ^\n"
      "help: a value is missing before `*`\n";
  BrokerResult check = kestu({"check", SOURCE + "/tests/e2e/projects/lib-error"});
  EXPECT_EQ(check.exitStatus, 1);
  EXPECT_EQ(check.response, "");
  EXPECT_EQ(check.stderrText, expected);
  // A program that does not compile must give the same text from `run` as from `check`.
  BrokerResult run = kestu({"run", SOURCE + "/tests/e2e/projects/lib-error"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.stderrText, expected);
}

TEST(Cli, CheckListsTypesAndTheProfileVerdict) {
  BrokerResult ok = kestu({"check", SOURCE + "/examples/support-triage"});
  EXPECT_EQ(ok.exitStatus, 0);
  EXPECT_EQ(ok.response,
            "program support_triage (feature level 26)\n"
            "inputs:\n"
            "  ticket: Record = {\"id\":\"T-1042\",\"subject\":\"Dashboard down\",\"body\":\"Since "
            "09:10 we see an "
            "outage on every dashboard.\",\"channel\":\"email\"}\n"
            "  slaHours: Int? = unknown\n"
            "outputs:\n"
            "  queue: Text\n"
            "  escalate: Truth\n"
            "  points: Int\n"
            "  deadlineHours: Int?\n"
            "  slaKnown: Truth\n"
            "  triage: Record\n"
            "runner profile: accepted\n");
  // A refused profile is a finding of the check, so it is looked for on standard output, yet the
  // status is still 1.
  BrokerResult refused = kestu({"check", SOURCE + "/tests/e2e/projects/memory"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_NE(
      refused.response.find("runner profile: refused with NATIVE_PROFILE_UNSUPPORTED (compile)\n"),
      std::string::npos);
}

TEST(Cli, RequestPrintsWhatTheRunnerAccepts) {
  BrokerResult printed =
      kestu({"request", SOURCE + "/examples/release-notes", "--budget", "maxSteps=5000"});
  EXPECT_EQ(printed.exitStatus, 0);
  // This has to stop the test on an empty output, because the next line takes 1 from an unsigned
  // size.
  ASSERT_FALSE(printed.response.empty());
  // Drops the final line feed, so that the bare request can be sent on and its last characters
  // tested.
  std::string request = printed.response.substr(0, printed.response.size() - 1);
  // The first closing brace ends the budget and the second the request, so the budget has to be
  // the last member.
  EXPECT_NE(request.find(R"("budget":{"maxSteps":5000}})"), std::string::npos);
  BrokerOptions options;
  // From here the printed text goes straight to the runner, without the command line in between.
  options.runner = std::string(KESTU_BIN_DIR) + "/kestu-runner";
  BrokerResult r = runRequest(options, request, [](std::string_view) {
    return ToolReply{
        frame(
            R"({"format":"kestu-native-project-tools-ipc-v1","sequence":1,"kind":"tool.result","returnForm":"plain-value","value":{"tag":"record","entries":[["pulls",{"tag":"array","items":[]}]]}})"),
        false};
  });
  // No pulls: the average divides by zero and the run fails in the runtime,
  // which shows the request itself was accepted and ran.
  EXPECT_EQ(r.response.rfind(R"({"format":"kestu-native-project-tools-json-v1","status":)", 0), 0u)
      << r.response;
  // One recorded call proves that the run got as far as the tool before it ended.
  EXPECT_EQ(r.calls.size(), 1u);
}

TEST(Cli, UsageErrors) {
  BrokerResult r = kestu({"run"});
  EXPECT_EQ(r.exitStatus, 2);
  // Only the start of the message is fixed; the rest of the usage text may change freely.
  EXPECT_EQ(r.stderrText.rfind("kestu: kestu run expects an argument: kestu run DIR ", 0), 0u);
  r = kestu(
      {"run", SOURCE + "/examples/research-brief", "--tool-reply", "a", "--tool-command", "b"});
  // A recorded reply and a tool command cannot be given together. Usage errors end with 2, which
  // sets them apart from the failures above that end with 1.
  EXPECT_EQ(r.exitStatus, 2);
  r = kestu({"run", SOURCE + "/examples/research-brief", "--input", "nosuch=1"});
  EXPECT_EQ(r.exitStatus, 2);
  // The help line names the declared inputs, so adding or renaming one in the example changes this
  // text.
  EXPECT_EQ(r.stderrText,
            "kestu: the program declares no input nosuch\nhelp: its inputs are topic, limit\n");
}

}  // namespace
}  // namespace kestu::tools
