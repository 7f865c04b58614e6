/*
 * Tests the services object a driver works through: it hands over the request text or its error
 * and keeps the one response line. The fixture's services and the refused ones take text and error
 * directly, while the intake test sends bytes through a pipe and moves the resulting request in.
 * Both descriptors of each bridge are -1, since these tests make no tool exchange. The last test
 * covers the formatter that writes an error line into a caller's buffer.
 */
#include "host/services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/loop.h"
#include "base/text.h"
#include "host/host.h"
#include "host/request.h"

namespace kestu::host {
namespace {

class ServicesTest : public ::testing::Test {
 protected:
  // Declared before services_, which takes it in its constructor: members are initialised in
  // declaration order.
  Bridge bridge_{-1, -1};
  ProcessServices services_{"{\"req\":1}", std::nullopt, bridge_};
};

TEST_F(ServicesTest, RequestIsHandedOverAsRead) {
  EXPECT_EQ(services_.requestText(), "{\"req\":1}");
  EXPECT_FALSE(services_.requestError().has_value());
  ProcessServices refused("", std::string("NATIVE_TRANSPORT_LIMIT"), bridge_);
  EXPECT_EQ(refused.requestText(), "");
  EXPECT_EQ(refused.requestError(), "NATIVE_TRANSPORT_LIMIT");
}

// The request read from a descriptor is handed to the toolchain in the
// buffer it was read into, not as a copy; a refused one holds no buffer.
TEST(RequestIntake, TextStaysInTheIntakeBuffer) {
  struct Case {
    std::string bytes;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"{\"req\":1}", std::nullopt}, {"", std::nullopt}, {"\xff", std::string("NATIVE_REQUEST")}};
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.bytes.data(), c.bytes.size()),
              static_cast<ssize_t>(c.bytes.size()));
    ::close(fds[1]);
    // The write end is already closed, so the intake meets end of file after the bytes instead of
    // waiting for more.
    Request request = Intake::read(fds[0]).check();
    ::close(fds[0]);
    EXPECT_EQ(request.error, c.error);
    if (c.error) {
      EXPECT_EQ(request.buffer, nullptr);
      EXPECT_TRUE(request.text.empty());
      continue;
    }
    // An empty request is not a refused one: it has no error and still holds a buffer.
    ASSERT_NE(request.buffer, nullptr);
    EXPECT_EQ(request.text.data(), request.buffer.get());
    EXPECT_EQ(request.text, c.bytes);
    Bridge bridge{-1, -1};
    // Taken before the move gives the request away; the same address afterwards shows that the
    // bytes were not copied.
    const char* held = request.text.data();
    ProcessServices services(std::move(request), bridge);
    EXPECT_EQ(services.requestText().data(), held);
    EXPECT_EQ(services.requestText(), c.bytes);
  }
}

TEST_F(ServicesTest, EmitRefusesBadLinesAndKeepsTheSlotEmpty) {
  // 16777215 letters and the line feed make 16777216 bytes, which is accepted below; the last bad
  // line is one byte longer.
  std::string atLimit(16777215, 'a');
  atLimit.push_back('\n');
  const std::string bad[] = {
      "", "{}", "{}\n ", base::toUtf8(u"\"\xD800\"\n"), "\xC0\x80\n", atLimit + "\n",
  };
  for (const auto& line : bad) {
    try {
      services_.emit(line);
      ADD_FAILURE() << line.size();
    } catch (const driver::ServiceRangeError& e) {
      EXPECT_STREQ(e.what(), "Response limit");
    }
    // A refused line does not use up the single response, so the emit after the loop still
    // succeeds.
    EXPECT_FALSE(services_.response().has_value());
  }
  services_.emit(atLimit);
  ASSERT_TRUE(services_.response().has_value());
  EXPECT_EQ(services_.response()->size(), 16777216u);
}

TEST_F(ServicesTest, OnlyOneResponse) {
  services_.emit("{\"a\":1}\n");
  // The second line would be refused for its form too, yet the error is "One response": an earlier
  // response is checked for first.
  for (const char* again : {"{\"a\":1}\n", "no line feed"}) {
    try {
      services_.emit(again);
      ADD_FAILURE();
    } catch (const driver::ServiceTypeError& e) {
      EXPECT_STREQ(e.what(), "One response");
    }
  }
  EXPECT_EQ(*services_.response(), "{\"a\":1}\n");
}

TEST_F(ServicesTest, MonotonicIsTheLoopClock) {
  double a = services_.monotonic();
  double b = base::monotonicMs();
  double c = services_.monotonic();
  EXPECT_LE(a, b);
  EXPECT_LE(b, c);
  EXPECT_GT(a, 0);
}

TEST(ErrorLine, TemplateIsByteExact) {
  char buffer[ERROR_LINE_BUFFER];
  const std::size_t n = formatErrorLine("NATIVE_BRIDGE_LIMIT", "broker", buffer);
  const std::string expected =
      "{\"format\":\"kestu-native-project-tools-json-v1\",\"status\":\"error\",\"profile\":"
      "\"closed-native-project-tools-macos-v1\",\"error\":{\"code\":\"NATIVE_BRIDGE_LIMIT\","
      "\"phase\":"
      "\"broker\",\"location\":null}}\n";
  // The length comes from the return value, not from a terminating zero in the buffer.
  EXPECT_EQ(std::string(buffer, n), expected);
  // 384 bytes or more are never written.
  const std::size_t fixed = expected.size() - std::string("NATIVE_BRIDGE_LIMIT").size() - 6;
  // With an empty phase, a code of 383 - fixed letters gives a line of exactly 383 bytes; one
  // letter more gives 384, and the result is 0.
  EXPECT_EQ(formatErrorLine(std::string(383 - fixed, 'C'), "", buffer), 383u);
  EXPECT_EQ(formatErrorLine(std::string(384 - fixed, 'C'), "", buffer), 0u);
}

}  // namespace
}  // namespace kestu::host
