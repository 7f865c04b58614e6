/*
 * Feeds complete request texts to the driver through a FakeHost and compares the one line it
 * emits, byte for byte, with the expected error response. request() builds the input, respond()
 * starts the driver, pumps the loop and collects the line, and errorLine() builds the expectation.
 * The later tests skip that path: they pass exceptions straight to errorResponse() to check code,
 * phase and location, or call emit() directly. Every response expected here is an error, and
 * reporting one still counts as a fulfilled run; the run is rejected only when the host refuses
 * the response itself.
 */
#include "driver/driver.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "compiler/diagnostic.h"
#include "fake_host.h"
#include "project/diagnostic.h"
#include "runtime/diagnostic.h"
#include "wire/wire.h"

namespace kestu::driver {
namespace {

using testing::FakeHost;

// Covers only errors without a place, since location is fixed to null; tests with a location spell
// out the JSON themselves. The line feed at the end is part of what the driver emits.
std::string errorLine(std::string_view code, std::string_view phase) {
  return std::string(
             R"({"format":"kestu-native-project-tools-json-v1","status":"error","profile":"closed-native-project-tools-macos-v1","error":{"code":")") +
         std::string(code) + R"(","phase":")" + std::string(phase) + R"(","location":null}})" +
         "\n";
}

// Runs the driver on `request` and returns the retained response.
std::string respond(FakeHost& host) {
  auto done = start(host);
  base::loop().runUntil([&] { return done.settled(); });
  // An error response is a normal end of the run, so the future is fulfilled even though the
  // request failed.
  EXPECT_TRUE(done.fulfilled());
  EXPECT_EQ(host.emitCalls, 1);
  // If nothing was emitted this returns an empty string, so the caller's comparison fails instead
  // of reading an empty optional.
  return host.response.value_or("");
}

// The host lives in this frame until the inner respond() has seen the run settle, which matters
// because the driver works on it by reference.
std::string respond(const std::string& request) {
  FakeHost host(request);
  return respond(host);
}

// Same text as the default format of request(); it has to be named in order to reach the later
// parameters, as C++ cannot skip a default argument.
constexpr std::string_view NATIVE_FORMAT_FOR_TESTS = "kestu-native-project-tools-json-v1";
// The prefix followed by 64 lower-case characters. The table below refuses the same form with 63
// characters or with upper-case ones.
const std::string VERSION = "agent-scope-v1:" + std::string(64, 'a');

// Joins the members in the one key order the driver accepts. The host record, budget and entry are
// pasted in as raw JSON, so a text entry must bring its own quotes and "7" yields a number. An
// empty hostRecord selects the valid default.
std::string request(std::string_view format = "kestu-native-project-tools-json-v1",
                    std::string_view operation = "run", std::string_view hostRecord = "",
                    std::string_view budget = "{}", std::string_view entry = R"("main.kestu")") {
  std::string h =
      hostRecord.empty() ? R"({"adapterVersion":")" + VERSION + R"("})" : std::string(hostRecord);
  // The sha256 of "00" is far too short to be a real digest, so this project can never compile. A
  // row that reports another error therefore also shows that its check runs before compilation.
  return R"({"format":")" + std::string(format) + R"(","operation":")" + std::string(operation) +
         R"(","entry":)" + std::string(entry) +
         R"(,"sources":{"main.kestu":{"source":"x","sha256":"00"}},"inputs":[],"host":)" + h +
         R"(,"budget":)" + std::string(budget) + "}";
}

// The second argument is the host's own request error, reported with its code unchanged. The
// request text is empty in both cases, which alone would give NATIVE_BRIDGE_FRAME as in the Empty
// row below, so the host's error has to be looked at first.
TEST(Driver, HostRequestErrorsAreTransportFailures) {
  FakeHost tooLong("", std::string("NATIVE_TRANSPORT_LIMIT"));
  EXPECT_EQ(respond(tooLong), errorLine("NATIVE_TRANSPORT_LIMIT", "transport"));
  FakeHost badUtf8("", std::string("NATIVE_REQUEST"));
  EXPECT_EQ(respond(badUtf8), errorLine("NATIVE_REQUEST", "transport"));
}

struct EnvelopeCase {
  const char* name;
  std::string request;
  std::string code;
  std::string phase;
};

class DriverEnvelope : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(DriverEnvelope, ReportsTheFirstFault) {
  EXPECT_EQ(respond(GetParam().request), errorLine(GetParam().code, GetParam().phase));
}

std::string withHostFirst() {
  // `host` before `inputs`: the right keys in the wrong order.
  return R"({"format":"kestu-native-project-tools-json-v1","operation":"run","entry":"main.kestu","sources":{},"host":{"adapterVersion":")" +
         VERSION + R"("},"inputs":[],"budget":{}})";
}

// The rows fall into three groups. Text that is not in the exact form, has other keys or holds a
// wrongly typed entry gives NATIVE_BRIDGE_FRAME in the broker phase. A well-formed request with an
// unsuitable format, operation or adapter version gives NATIVE_REQUEST. A budget with a value or
// key the driver does not take gives NATIVE_TARGET_BINDING.
INSTANTIATE_TEST_SUITE_P(
    Table, DriverEnvelope,
    ::testing::Values(
        EnvelopeCase{"Empty", "", "NATIVE_BRIDGE_FRAME", "broker"},
        EnvelopeCase{"TrailingLineFeed", request() + "\n", "NATIVE_BRIDGE_FRAME", "broker"},
        EnvelopeCase{"Whitespace", " " + request(), "NATIVE_BRIDGE_FRAME", "broker"},
        EnvelopeCase{"KeysOutOfOrder", withHostFirst(), "NATIVE_BRIDGE_FRAME", "broker"},
        EnvelopeCase{"NotARecord", "[]", "NATIVE_BRIDGE_FRAME", "broker"},
        EnvelopeCase{"WrongFormat", request("kestu-native-project-tools-json-v2"), "NATIVE_REQUEST",
                     "request"},
        EnvelopeCase{"CompileOperation", request(NATIVE_FORMAT_FOR_TESTS, "compile"),
                     "NATIVE_REQUEST", "request"},
        EnvelopeCase{"HostExtraKey",
                     request(NATIVE_FORMAT_FOR_TESTS, "run",
                             R"({"adapterVersion":")" + VERSION + R"(","x":1})"),
                     "NATIVE_BRIDGE_FRAME", "broker"},
        EnvelopeCase{
            "UpperCaseVersion",
            request(NATIVE_FORMAT_FOR_TESTS, "run",
                    R"({"adapterVersion":"agent-scope-v1:)" + std::string(64, 'A') + R"("})"),
            "NATIVE_REQUEST", "request"},
        EnvelopeCase{
            "ShortVersion",
            request(NATIVE_FORMAT_FOR_TESTS, "run",
                    R"({"adapterVersion":"agent-scope-v1:)" + std::string(63, 'a') + R"("})"),
            "NATIVE_REQUEST", "request"},
        EnvelopeCase{"VersionNotText",
                     request(NATIVE_FORMAT_FOR_TESTS, "run", R"({"adapterVersion":1})"),
                     "NATIVE_REQUEST", "request"},
        EnvelopeCase{"EntryNotText", request(NATIVE_FORMAT_FOR_TESTS, "run", "", "{}", "7"),
                     "NATIVE_BRIDGE_FRAME", "broker"},
        EnvelopeCase{"EntryLoneSurrogate",
                     request(NATIVE_FORMAT_FOR_TESTS, "run", "", "{}", R"("\ud800")"),
                     "NATIVE_BRIDGE_FRAME", "broker"},
        // The budget is checked before the (here broken) project compiles.
        EnvelopeCase{"TwoAdapterCalls",
                     request(NATIVE_FORMAT_FOR_TESTS, "run", "", R"({"maxAdapterCalls":2})"),
                     "NATIVE_TARGET_BINDING", "binding"},
        EnvelopeCase{"ZeroDeadline",
                     request(NATIVE_FORMAT_FOR_TESTS, "run", "", R"({"deadlineMs":0})"),
                     "NATIVE_TARGET_BINDING", "binding"},
        EnvelopeCase{"UnknownBudgetKey",
                     request(NATIVE_FORMAT_FOR_TESTS, "run", "", R"({"steps":1})"),
                     "NATIVE_TARGET_BINDING", "binding"}),
    [](const ::testing::TestParamInfo<EnvelopeCase>& info) {
      return std::string(info.param.name);
    });

TEST(Driver, ErrorResponsesPlaceEachDiagnosticKind) {
  auto line = [](std::exception_ptr e, Phase phase) {
    // The phase passed in is only a suggestion: runtime, project and compile diagnostics take it
    // over, native ones keep their own, and other exceptions are always placed in the host phase.
    // toJson adds no line feed, so it is appended to match errorLine().
    return base::toJson(errorResponse(e, phase)) + "\n";
  };
  EXPECT_EQ(
      line(std::make_exception_ptr(runtime::RuntimeDiagnostic("VALUE_TYPE", "Native typed input")),
           Phase::Compile),
      errorLine("VALUE_TYPE", "compile"));
  EXPECT_EQ(
      line(std::make_exception_ptr(runtime::RuntimeDiagnostic("STEP_BUDGET", "m")), Phase::Runtime),
      errorLine("STEP_BUDGET", "runtime"));
  // Neither the text of an unknown exception nor the phase it came from shows in the response,
  // just one general code.
  EXPECT_EQ(line(std::make_exception_ptr(std::runtime_error("boom")), Phase::Runtime),
            errorLine("NATIVE_HOST_FAILURE", "host"));
  EXPECT_EQ(line(std::make_exception_ptr(std::bad_alloc()), Phase::Compile),
            errorLine("NATIVE_HOST_FAILURE", "host"));
  EXPECT_EQ(line(std::make_exception_ptr(project::ProjectDiagnostic("PROJECT_HASH", "m")),
                 Phase::Compile),
            errorLine("PROJECT_HASH", "compile"));

  project::ProjectDiagnostic placed("PROJECT_IMPORT", "Imported source is missing");
  // Offsets count from 0 and columns from 1. The quote that opens "./b.kestu" is at offset 18 of
  // the first line, hence column 19.
  placed.tie(project::location(u"lib/a.kestu", u"import { f } from \"./b.kestu\";\n", 18));
  EXPECT_EQ(
      base::toJson(errorResponse(std::make_exception_ptr(placed), Phase::Compile)),
      R"({"format":"kestu-native-project-tools-json-v1","status":"error","profile":"closed-native-project-tools-macos-v1","error":{"code":"PROJECT_IMPORT","phase":"compile","location":{"path":"lib/a.kestu","offset":18,"line":1,"column":19}}})");

  // The second line starts at offset 2, after "a" and the line feed, so offset 5 is the d in
  // column 5 - 2 + 1 = 4.
  compiler::CompileDiagnostic tied(u"a\nbc d", 5, "SYNTAX", "Expected x, received d");
  tied.setSourcePath(u"main.kestu");
  EXPECT_EQ(
      base::toJson(errorResponse(std::make_exception_ptr(tied), Phase::Compile)),
      R"({"format":"kestu-native-project-tools-json-v1","status":"error","profile":"closed-native-project-tools-macos-v1","error":{"code":"SYNTAX","phase":"compile","location":{"path":"main.kestu","offset":5,"line":2,"column":4}}})");
  // No source path is set on this one, so the location is still written but with a null path.
  compiler::CompileDiagnostic header(u"", 0, "SOURCE_LIMIT", "Source limit is 65536 UTF-8 bytes");
  EXPECT_EQ(
      base::toJson(errorResponse(std::make_exception_ptr(header), Phase::Compile)),
      R"({"format":"kestu-native-project-tools-json-v1","status":"error","profile":"closed-native-project-tools-macos-v1","error":{"code":"SOURCE_LIMIT","phase":"compile","location":{"path":null,"offset":0,"line":1,"column":1}}})");

  // The broker phase wins although Phase::Runtime is passed in.
  EXPECT_EQ(line(std::make_exception_ptr(wire::NativeToolsDiagnostic("NATIVE_BRIDGE_LIMIT")),
                 Phase::Runtime),
            errorLine("NATIVE_BRIDGE_LIMIT", "broker"));
}

TEST(Driver, EmitRefusesResponsesOverTheTransportLimit) {
  FakeHost host;
  Driver driver(host);
  base::MapBuilder big;
  // The text alone is 16 MiB, and the JSON around it, {"x":""}, adds eight bytes.
  big.set("x", base::text(std::string(16777216, 'a')));
  try {
    // Called directly instead of through start(), so the refusal reaches the test as an exception.
    driver.emit(base::Value(big.build()));
    FAIL() << "no refusal";
  } catch (const wire::NativeToolsDiagnostic& e) {
    EXPECT_EQ(e.code(), "NATIVE_TRANSPORT_LIMIT");
    EXPECT_EQ(e.phase(), "transport");
  }
  EXPECT_FALSE(host.response.has_value());
}

TEST(Driver, FailsOnlyWhenEvenTheErrorResponseIsRefused) {
  // The empty request makes the driver answer with an error response, and that response is the one
  // the host refuses.
  FakeHost host("");
  host.refuseEmits = 1;
  auto done = start(host);
  base::loop().runUntil([&] { return done.settled(); });
  EXPECT_TRUE(done.rejected());
  // Only one emit is refused, so a second attempt would have succeeded; the count proves that none
  // is made.
  EXPECT_EQ(host.emitCalls, 1);
  EXPECT_FALSE(host.response.has_value());
}

}  // namespace
}  // namespace kestu::driver
