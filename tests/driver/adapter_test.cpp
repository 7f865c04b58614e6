/*
 * Drives ToolAdapter::invoke against a FakeHost and checks the frame it sends, the reply form it
 * hands back and the failure it raises for each faulty reply. A typical call takes its argument
 * from args() and its counters from context(); callWith() then pumps the loop until the frame has
 * reached the host, resolves the host's promise with a canned reply and lets settle() turn the
 * future into an Outcome. Order matters, because the host makes a fresh promise for each exchange
 * and only that one is tied to the call. The event loop is shared by the tests, while hosts and
 * call counters are local to each.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/json.h"
#include "base/text.h"
#include "driver/driver.h"
#include "fake_host.h"
#include "runtime/diagnostic.h"
#include "wire/wire.h"

namespace kestu::driver {
namespace {

using base::Value;
using testing::FakeHost;

// The outcome of one invoke: the reply, or the failure's class and code.
struct Outcome {
  // Empty after a failure. After a success the four strings below stay empty instead.
  std::optional<runtime::AdapterReply> reply;
  std::string kind;  // "native", "runtime" or "other"
  std::string code;
  // Filled only for a "native" failure, just as message is filled only for a "runtime" one.
  std::string phase;
  std::string message;
};

// Runs the loop until the future settles, then lets get() either return the reply or rethrow the
// failure, which the handlers sort by type. Whatever the future waits for must have been resolved
// or rejected beforehand, or be able to settle from the loop alone.
Outcome settle(const base::Future<runtime::AdapterReply>& f) {
  base::loop().runUntil([&] { return f.settled(); });
  Outcome out;
  try {
    out.reply = f.get();
  } catch (const wire::NativeToolsDiagnostic& e) {
    out.kind = "native";
    out.code = e.code();
    out.phase = e.phase();
  } catch (const runtime::RuntimeDiagnostic& e) {
    out.kind = "runtime";
    out.code = e.code();
    out.message = e.message();
  } catch (...) {
    out.kind = "other";
  }
  return out;
}

// The 17 steps and the one used call reappear in the progress member of the frame that
// SendsOneCallFrameInTheFixedForm expects, so a change here must be made there too. The used calls
// already equal the maximum, and the adapter is still expected to send.
runtime::AdapterCallContext context() {
  runtime::AdapterCallContext c;
  c.maxSteps = 100000;
  c.stepsUsed = 17;
  c.maxAdapterCalls = 1;
  c.adapterCallsUsed = 1;
  return c;
}

// Wraps the parsed value in a list of exactly one element, the only argument count the adapter
// takes.
base::ListPtr args(std::string_view json) {
  return std::make_shared<const base::List>(base::List{base::parseJson(json)});
}

// One call answered with `reply`.
Outcome callWith(const std::string& reply, std::string* sent = nullptr) {
  FakeHost host;
  int calls = 0;
  ToolAdapter adapter(host, calls);
  auto f = adapter.invoke(args(R"({"query":"x"})"), context());
  // The exchange must exist before it is resolved, since toolExchange() overwrites host.exchange
  // and a reply put into the earlier promise would be lost. Testing f.settled() as well ends the
  // wait when the adapter refuses the call without reaching the host.
  base::loop().runUntil([&] { return !host.exchanges.empty() || f.settled(); });
  if (sent && !host.exchanges.empty()) *sent = host.exchanges[0];
  host.exchange.resolve(reply);
  return settle(f);
}

// Stops right after the kind key, so each use has to append the kind, the remaining members and
// the closing brace.
const std::string HEAD = R"({"format":"kestu-native-project-tools-ipc-v1","sequence":1,"kind":)";
// The bits are the hexadecimal form of an IEEE 754 double: 3ff0000000000000 is 1.0, which is why
// the decoded record prints as {"n":1}.
const std::string RECORD_TREE =
    R"({"tag":"record","entries":[["n",{"tag":"number","bits":"3ff0000000000000"}]]})";

TEST(ToolAdapter, SendsOneCallFrameInTheFixedForm) {
  std::string sent;
  Outcome out = callWith(
      HEAD + R"("tool.result","returnForm":"plain-value","value":)" + RECORD_TREE + "}", &sent);
  // The whole text is compared, so key order and the absence of spaces count. The argument travels
  // as a tagged tree, and of the context only the used counts are sent, not the limits.
  EXPECT_EQ(
      sent,
      R"({"format":"kestu-native-project-tools-ipc-v1","sequence":1,"kind":"tool.call","progress":{"stepsUsed":17,"adapterCallsUsed":1},"request":{"tag":"record","entries":[["query",{"tag":"text","value":"x"}]]}})");
  // Has to be an ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(out.reply.has_value()) << out.kind << " " << out.code;
  ASSERT_TRUE(std::holds_alternative<Value>(*out.reply));
  EXPECT_EQ(base::toJson(std::get<Value>(*out.reply)), R"({"n":1})");
}

// A tool's record that happens to hold exactly `value` and `usage` is the
// tool's result, never an envelope: the adapter hands it back as a plain
// value and only the reported-envelope form yields an AdapterEnvelope.
TEST(ToolAdapter, PlainRecordWithValueAndUsageStaysPlain) {
  // The number decodes to 5: 401 is the exponent 1025, less the bias 1023 gives 2, and the
  // fraction digit 4 gives 1.25, so 1.25 * 4 = 5.
  const std::string lookalike =
      R"({"tag":"record","entries":[["value",{"tag":"text","value":"v"}],["usage",{"tag":"record","entries":[["inputTokens",{"tag":"number","bits":"4014000000000000"}]]}]]})";
  Outcome plain =
      callWith(HEAD + R"("tool.result","returnForm":"plain-value","value":)" + lookalike + "}");
  ASSERT_TRUE(plain.reply.has_value());
  ASSERT_TRUE(std::holds_alternative<Value>(*plain.reply));
  EXPECT_EQ(base::toJson(std::get<Value>(*plain.reply)),
            R"({"value":"v","usage":{"inputTokens":5}})");

  // Here usage stands beside value in the frame itself instead of inside the record tree, and the
  // returnForm announces it. The three zero counts in this order are the form that the Reported
  // cases in the table below depart from.
  Outcome reported =
      callWith(HEAD + R"("tool.result","returnForm":"reported-envelope","value":)" + RECORD_TREE +
               R"(,"usage":{"inputTokens":0,"outputTokens":0,"reasoningTokens":0}})");
  ASSERT_TRUE(reported.reply.has_value()) << reported.code;
  ASSERT_TRUE(std::holds_alternative<runtime::AdapterEnvelope>(*reported.reply));
  const auto& env = std::get<runtime::AdapterEnvelope>(*reported.reply);
  EXPECT_EQ(base::toJson(env.value), R"({"n":1})");
  EXPECT_EQ(base::toJson(env.usage), R"({"inputTokens":0,"outputTokens":0,"reasoningTokens":0})");
}

// One row of the reply table. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores.
struct ReplyCase {
  const char* name;
  std::string reply;
  std::string kind;
  std::string code;
};

class ToolAdapterReplies : public ::testing::TestWithParam<ReplyCase> {};

// The expected kind picks the extra check. A native refusal must carry the broker phase, whereas a
// host's own code arrives as a runtime diagnostic whose message merely repeats that code.
TEST_P(ToolAdapterReplies, RefusesOrPassesThrough) {
  const ReplyCase& c = GetParam();
  Outcome out = callWith(c.reply);
  EXPECT_FALSE(out.reply.has_value());
  EXPECT_EQ(out.kind, c.kind);
  EXPECT_EQ(out.code, c.code);
  if (c.kind == "native") {
    EXPECT_EQ(out.phase, "broker");
  }
  if (c.kind == "runtime") {
    EXPECT_EQ(out.message, c.code);
  }
}

// PLAIN and REPORTED continue HEAD: HEAD + PLAIN + RECORD_TREE + "}" is a complete, accepted
// reply, and the rows below spoil one thing in such a reply.
const std::string PLAIN = R"("tool.result","returnForm":"plain-value","value":)";
const std::string REPORTED = R"("tool.result","returnForm":"reported-envelope","value":)";

// A wrong format, a wrong sequence or a reply that is no record gives NATIVE_BRIDGE_SEQUENCE; the
// other native rows give NATIVE_BRIDGE_FRAME. NotTheTextForm is valid JSON with a single extra
// space after the kind key, so parsing alone is not enough to be accepted. AGENT_TIMEOUT passes
// through while TIMEOUT does not, so host codes are matched against a known set. PlainTextTree
// shows that the root of the value must be a record, and TruthInsideRecord that a truth nested in
// one is refused too.
INSTANTIATE_TEST_SUITE_P(
    Table, ToolAdapterReplies,
    ::testing::Values(
        ReplyCase{
            "SequenceTwo",
            R"({"format":"kestu-native-project-tools-ipc-v1","sequence":2,"kind":"tool.result","returnForm":"plain-value","value":)" +
                RECORD_TREE + "}",
            "native", "NATIVE_BRIDGE_SEQUENCE"},
        ReplyCase{
            "WrongFormat",
            R"({"format":"kestu-native-project-tools-json-v1","sequence":1,"kind":"tool.result","returnForm":"plain-value","value":)" +
                RECORD_TREE + "}",
            "native", "NATIVE_BRIDGE_SEQUENCE"},
        ReplyCase{"NotARecord", "[1]", "native", "NATIVE_BRIDGE_SEQUENCE"},
        ReplyCase{"NotTheTextForm", HEAD + " " + PLAIN + RECORD_TREE + "}", "native",
                  "NATIVE_BRIDGE_FRAME"},
        ReplyCase{"TrailingLineFeed", HEAD + PLAIN + RECORD_TREE + "}\n", "native",
                  "NATIVE_BRIDGE_FRAME"},
        ReplyCase{"HostCodePassesThrough",
                  HEAD + R"("tool.error","error":{"code":"AGENT_TIMEOUT"}})", "runtime",
                  "AGENT_TIMEOUT"},
        ReplyCase{"LastHostCode", HEAD + R"("tool.error","error":{"code":"NATIVE_BRIDGE_HOST"}})",
                  "runtime", "NATIVE_BRIDGE_HOST"},
        ReplyCase{"UnknownHostCode", HEAD + R"("tool.error","error":{"code":"TIMEOUT"}})", "native",
                  "NATIVE_BRIDGE_FRAME"},
        ReplyCase{"ToolErrorExtraKey",
                  HEAD + R"("tool.error","error":{"code":"AGENT_TIMEOUT"},"x":1})", "native",
                  "NATIVE_BRIDGE_FRAME"},
        ReplyCase{"ToolErrorExtraErrorMember",
                  HEAD + R"("tool.error","error":{"code":"AGENT_TIMEOUT","why":"x"}})", "native",
                  "NATIVE_BRIDGE_FRAME"},
        ReplyCase{
            "UnknownKind",
            HEAD + R"("tool.progress","returnForm":"plain-value","value":)" + RECORD_TREE + "}",
            "native", "NATIVE_BRIDGE_FRAME"},
        ReplyCase{"UnknownReturnForm",
                  HEAD + R"("tool.result","returnForm":"stream","value":)" + RECORD_TREE + "}",
                  "native", "NATIVE_BRIDGE_FRAME"},
        ReplyCase{"PlainTextTree", HEAD + PLAIN + R"({"tag":"text","value":"x"}})", "native",
                  "NATIVE_BRIDGE_FRAME"},
        ReplyCase{"PlainWithUsage",
                  HEAD + PLAIN + RECORD_TREE +
                      R"(,"usage":{"inputTokens":0,"outputTokens":0,"reasoningTokens":0}})",
                  "native", "NATIVE_BRIDGE_FRAME"},
        ReplyCase{"ReportedNonZeroUsage",
                  HEAD + REPORTED + RECORD_TREE +
                      R"(,"usage":{"inputTokens":5,"outputTokens":0,"reasoningTokens":0}})",
                  "native", "NATIVE_BRIDGE_FRAME"},
        ReplyCase{"ReportedUsageOutOfOrder",
                  HEAD + REPORTED + RECORD_TREE +
                      R"(,"usage":{"outputTokens":0,"inputTokens":0,"reasoningTokens":0}})",
                  "native", "NATIVE_BRIDGE_FRAME"},
        ReplyCase{"ReportedWithoutUsage", HEAD + REPORTED + RECORD_TREE + "}", "native",
                  "NATIVE_BRIDGE_FRAME"},
        ReplyCase{
            "TruthInsideRecord",
            HEAD + PLAIN + R"({"tag":"record","entries":[["t",{"tag":"truth","value":"yes"}]]}})",
            "native", "NATIVE_BRIDGE_FRAME"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST(ToolAdapter, OnlyOneCallWithOneArgumentReachesTheBridge) {
  FakeHost host;
  int calls = 0;
  ToolAdapter adapter(host, calls);
  auto two =
      std::make_shared<const base::List>(base::List{base::parseJson("{}"), base::parseJson("{}")});
  Outcome out = settle(adapter.invoke(two, context()));
  EXPECT_EQ(out.code, "NATIVE_BRIDGE_LIMIT");
  // The counter belongs to the test and is moved by the adapter, even for a call it refuses
  // because of its argument count.
  EXPECT_EQ(calls, 1);
  // The counter already moved, so even a well-formed second call is refused.
  out = settle(adapter.invoke(args("{}"), context()));
  EXPECT_EQ(out.code, "NATIVE_BRIDGE_LIMIT");
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(host.exchanges.empty());
}

TEST(ToolAdapter, ArgumentFaultsAreRefusedBeforeTheBridge) {
  FakeHost host;
  int calls = 0;
  ToolAdapter adapter(host, calls);
  base::MapBuilder arg;
  // U+D800 is a high surrogate with no partner, which has no UTF-8 encoding, so this text cannot
  // be written into a frame.
  arg.set("q", Value(std::u16string(1, u'\xD800')));
  auto lone = std::make_shared<const base::List>(base::List{Value(arg.build())});
  Outcome out = settle(adapter.invoke(lone, context()));
  EXPECT_EQ(out.code, "NATIVE_BRIDGE_FRAME");
  EXPECT_TRUE(host.exchanges.empty());

  // A new counter is needed: the first adapter has used up its one call, and a second call on it
  // would give NATIVE_BRIDGE_LIMIT for that reason, hiding whether the depth was checked at all.
  int calls2 = 0;
  ToolAdapter deep(host, calls2);
  std::string nested = "1";
  // Ends as 65 arrays around the number 1, which then sit inside the argument record.
  for (int i = 0; i < 65; ++i) nested = "[" + nested + "]";
  out = settle(deep.invoke(args(R"({"a":)" + nested + "}"), context()));
  EXPECT_EQ(out.code, "NATIVE_BRIDGE_LIMIT");
  EXPECT_TRUE(host.exchanges.empty());
}

TEST(ToolAdapter, BridgeFailuresKeepTheirCode) {
  {
    FakeHost host;
    host.refuseExchange = true;  // the bridge's own refusal carries no code
    int calls = 0;
    ToolAdapter adapter(host, calls);
    Outcome out = settle(adapter.invoke(args("{}"), context()));
    // toolExchange() throws here instead of returning a future, yet the failure must still arrive
    // through the future that invoke returns, converted to a native diagnostic.
    EXPECT_EQ(out.code, "NATIVE_BRIDGE_FRAME");
    EXPECT_EQ(out.phase, "broker");
  }
  {
    FakeHost host;
    int calls = 0;
    ToolAdapter adapter(host, calls);
    auto f = adapter.invoke(args("{}"), context());
    // Wait for the frame first, so that the rejection below hits the promise the adapter is
    // listening to.
    base::loop().runUntil([&] { return !host.exchanges.empty(); });
    // In contrast to the refusal above, ExchangeError brings its own code, and the adapter must
    // keep it instead of falling back to NATIVE_BRIDGE_FRAME.
    host.exchange.reject(std::make_exception_ptr(ExchangeError("NATIVE_BRIDGE_LIMIT")));
    Outcome out = settle(f);
    EXPECT_EQ(out.code, "NATIVE_BRIDGE_LIMIT");
    EXPECT_EQ(out.phase, "broker");
  }
}

}  // namespace
}  // namespace kestu::driver
