// The bridge driven pump by pump over real pipes, so every read and write
// boundary is under the test's control.
#include "host/bridge.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "base/loop.h"
#include "child_process.h"
#include "driver/host_services.h"

namespace kestu::host {
namespace {

using testing::makePipe;
using testing::prefix;
using testing::writeAll;

// Drives a Bridge over two real pipes inside the test process: the test plays the broker on
// in_.broker and out_.broker and calls pump() itself, so nothing moves between two assertions.
// toolExchange queues a frame, pump moves bytes in both directions, and the returned future
// settles with the reply body or an exchange error. A bridge takes one exchange and keeps its
// first fault, so tests that need several attempts build local channels and bridges, and close
// those descriptors themselves.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, the write to a closed reader in the large-frame test would kill the test
    // process instead of failing with EPIPE.
    signal(SIGPIPE, SIG_IGN);
    testing::setNonBlocking(in_.child);
    testing::setNonBlocking(out_.child);
    testing::setNonBlocking(out_.broker);
  }
  void TearDown() override {
    for (int fd : {in_.child, in_.broker, out_.child, out_.broker})
      if (fd >= 0) close(fd);
    // Continuations run as later jobs on the shared loop, so leftovers are run here and do not
    // spill into the next test.
    base::loop().runUntilIdle();
  }
  // Relies on out_.broker being non-blocking: an empty pipe makes read return -1 and ends the
  // loop. An empty result therefore means that nothing was waiting.
  std::string drainOut() {
    std::string got;
    char buf[70000];
    for (;;) {
      ssize_t n = read(out_.broker, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Returns the code as text, with fallback strings for a missing code or a missing exception, so
  // that a wrong outcome shows up in the caller's comparison.
  std::string exchangeError(const base::Future<std::string>& f) {
    EXPECT_TRUE(f.rejected());
    try {
      f.get();
    } catch (const driver::ExchangeError& e) {
      return e.code().value_or("no code");
    }
    return "not an exchange error";
  }

  testing::Channel in_ = makePipe(true);    // broker writes, bridge reads
  testing::Channel out_ = makePipe(false);  // bridge writes, broker reads
  // Must stay below in_ and out_: members are initialised in declaration order, and the bridge
  // takes its descriptors from them.
  Bridge bridge_{in_.child, out_.child};
};

TEST_F(BridgeTest, NothingIsWrittenBeforeThePumpAndTheReplyMayArriveByteByByte) {
  auto reply = bridge_.toolExchange("{\"kind\":\"tool.call\"}");
  EXPECT_TRUE(bridge_.pending());
  EXPECT_EQ(bridge_.calls(), 1);
  EXPECT_EQ(drainOut(), "");
  bridge_.pump();
  EXPECT_EQ(drainOut(), prefix(20) + "{\"kind\":\"tool.call\"}");
  EXPECT_EQ(bridge_.outSent(), bridge_.outSize());

  // The body is five bytes, two quotes around a three-byte character, so single-byte delivery
  // splits both the prefix and a UTF-8 sequence. The exchange must stay pending until the ninth
  // byte.
  const std::string frame = prefix(5) + "\"\xE2\x82\xAC\"";
  for (char c : frame) {
    EXPECT_TRUE(bridge_.pending());
    ASSERT_TRUE(writeAll(in_.broker, std::string(1, c)));
    bridge_.pump();
    bridge_.pump();  // an idle pump mid-frame changes nothing
  }
  EXPECT_FALSE(bridge_.pending());
  EXPECT_EQ(bridge_.error(), "");
  // Completed, but the continuation runs only as a later job.
  base::Promise<void> seen;
  std::string body;
  reply.onSettled([&] { body = reply.get(); });
  EXPECT_EQ(body, "");
  base::loop().runUntilIdle();
  EXPECT_EQ(body, "\"\xE2\x82\xAC\"");

  // Idle again: silence is fine, a stray byte is a fault.
  bridge_.pump();
  EXPECT_EQ(bridge_.error(), "");
  ASSERT_TRUE(writeAll(in_.broker, "x"));
  bridge_.pump();
  EXPECT_EQ(bridge_.error(), "NATIVE_BRIDGE_FRAME");
}

// All the bodies go to the same bridge. A refusal must leave calls() at 0, because the valid
// 65536-byte body at the end still needs the single exchange.
TEST_F(BridgeTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"empty", ""},
      {"65537 bytes", std::string(65537, 'a')},
      {"encoded surrogate", "\"\xED\xA0\x80\""},
      {"truncated", "\xE2\x82"},
  };
  for (const auto& c : cases) {
    try {
      bridge_.toolExchange(c.body);
      ADD_FAILURE() << c.name;
    } catch (const driver::ServiceRangeError& e) {
      EXPECT_STREQ(e.what(), "NATIVE_BRIDGE_LIMIT") << c.name;
    }
    EXPECT_EQ(bridge_.calls(), 0) << c.name;
    EXPECT_FALSE(bridge_.pending()) << c.name;
  }
  bridge_.pump();
  EXPECT_EQ(drainOut(), "");
  EXPECT_EQ(bridge_.error(), "");

  // 65536 bytes is the largest body.
  auto f = bridge_.toolExchange(std::string(65536, 'a'));
  // 65536 bytes of body plus the four-byte length prefix.
  EXPECT_EQ(bridge_.outSize(), 65540u);
  try {
    bridge_.toolExchange("{}");  // one is outstanding
    ADD_FAILURE();
  } catch (const driver::ServiceTypeError& e) {
    EXPECT_STREQ(e.what(), "NATIVE_BRIDGE_FRAME");
  }
}

// A completed exchange does not free the slot: the second call is refused although nothing is
// pending, and it is not counted.
TEST_F(BridgeTest, OnlyOneExchangePerProcess) {
  auto f = bridge_.toolExchange("{}");
  bridge_.pump();
  ASSERT_TRUE(writeAll(in_.broker, prefix(2) + "[]"));
  bridge_.pump();
  ASSERT_FALSE(bridge_.pending());
  try {
    bridge_.toolExchange("{}");
    ADD_FAILURE();
  } catch (const driver::ServiceTypeError& e) {
    EXPECT_STREQ(e.what(), "NATIVE_BRIDGE_FRAME");
  }
  EXPECT_EQ(bridge_.calls(), 1);
}

TEST_F(BridgeTest, PrefixLimits) {
  struct Case {
    std::uint32_t announced;
    const char* error;
  };
  // 0 and 65537 lie just outside the accepted range of 1 to 65536. 0xFFFFFFFF would be -1 as a
  // signed 32-bit value and slip under an upper bound.
  const Case cases[] = {{0, "NATIVE_BRIDGE_LIMIT"},
                        {65537, "NATIVE_BRIDGE_LIMIT"},
                        {0xFFFFFFFF, "NATIVE_BRIDGE_LIMIT"}};
  for (const auto& c : cases) {
    testing::Channel in = makePipe(true), out = makePipe(false);
    testing::setNonBlocking(in.child);
    testing::setNonBlocking(out.child);
    Bridge bridge(in.child, out.child);
    auto f = bridge.toolExchange("{}");
    ASSERT_TRUE(writeAll(in.broker, prefix(c.announced) + "{}"));
    bridge.pump();
    EXPECT_EQ(bridge.error(), c.error) << c.announced;
    EXPECT_FALSE(bridge.pending());
    EXPECT_EQ(exchangeError(f), c.error);
    for (int fd : {in.child, in.broker, out.child, out.broker}) close(fd);
  }
}

TEST_F(BridgeTest, ReadsStopAtTheEndOfTheFrame) {
  auto f = bridge_.toolExchange("{}");
  // Ten bytes arrive in one write: four of prefix, two of body and four of tail. The stop after
  // the sixth byte must come from the bridge, since the pipe keeps no boundary there.
  ASSERT_TRUE(writeAll(in_.broker, prefix(2) + "{}" + "tail"));
  bridge_.pump();
  ASSERT_TRUE(f.fulfilled());
  EXPECT_EQ(f.get(), "{}");
  EXPECT_EQ(bridge_.error(), "");  // the tail is only seen by the next pump
  bridge_.pump();
  EXPECT_EQ(bridge_.error(), "NATIVE_BRIDGE_FRAME");
}

TEST_F(BridgeTest, TransportFaultsAreStickyAndFailTheExchange) {
  auto f = bridge_.toolExchange("{}");
  // The length is correct and only the content is bad: these three bytes encode a surrogate, which
  // strict UTF-8 forbids.
  ASSERT_TRUE(writeAll(in_.broker, prefix(3) + "\xED\xA0\x80"));
  bridge_.pump();
  EXPECT_EQ(bridge_.error(), "NATIVE_BRIDGE_FRAME");
  EXPECT_EQ(exchangeError(f), "NATIVE_BRIDGE_FRAME");
  EXPECT_STREQ(std::string(driver::ExchangeError("X").what()).c_str(), "");
  // Later faults never replace the first, and nothing more is read.
  ASSERT_TRUE(writeAll(in_.broker, prefix(0)));
  // A prefix of 0 gives NATIVE_BRIDGE_LIMIT on a fresh bridge, so the unchanged code shows that
  // the first fault was kept.
  bridge_.pump();
  EXPECT_EQ(bridge_.error(), "NATIVE_BRIDGE_FRAME");
  try {
    bridge_.toolExchange("{}");
    ADD_FAILURE();
  } catch (const driver::ServiceTypeError& e) {
    EXPECT_STREQ(e.what(), "NATIVE_BRIDGE_FRAME");
  }
}

// An unfinished frame is no fault while the broker's end is open, so the first pump must report
// nothing. Only closing that end turns the same state into an error.
TEST_F(BridgeTest, EndOfInputAnywhereIsAFault) {
  const char* stages[] = {"idle", "prefix", "body"};
  for (const char* stage : stages) {
    testing::Channel in = makePipe(true), out = makePipe(false);
    testing::setNonBlocking(in.child);
    testing::setNonBlocking(out.child);
    Bridge bridge(in.child, out.child);
    base::Future<std::string> f;
    if (std::string(stage) != "idle") f = bridge.toolExchange("{}");
    // Three of the four prefix bytes; the body stage below stops after one of two body bytes.
    if (std::string(stage) == "prefix") writeAll(in.broker, prefix(2).substr(0, 3));
    if (std::string(stage) == "body") writeAll(in.broker, prefix(2) + "{");
    bridge.pump();
    EXPECT_EQ(bridge.error(), "") << stage;
    close(in.broker);
    bridge.pump();
    EXPECT_EQ(bridge.error(), "NATIVE_BRIDGE_FRAME") << stage;
    for (int fd : {in.child, out.child, out.broker}) close(fd);
  }
}

TEST_F(BridgeTest, LargeFramesGoOutOverSeveralPumpsAndAClosedReaderFails) {
  // The 65540-byte frame cannot fit in the shrunken pipe, so one pump has to stop partway.
  fcntl(out_.broker, F_SETPIPE_SZ, 4096);
  auto f = bridge_.toolExchange(std::string(65536, 'b'));
  bridge_.pump();
  EXPECT_GT(bridge_.outSent(), 0u);
  EXPECT_LT(bridge_.outSent(), bridge_.outSize());
  // The broker may answer before the request is fully written.
  ASSERT_TRUE(writeAll(in_.broker, prefix(2) + "{}"));
  std::string got = drainOut();
  bridge_.pump();
  EXPECT_TRUE(f.fulfilled());
  while (bridge_.outSent() < bridge_.outSize()) {
    // Draining before the pump makes room for it, and draining after it collects the last piece
    // once the loop condition turns false.
    got += drainOut();
    bridge_.pump();
    got += drainOut();
  }
  EXPECT_EQ(got.size(), 65540u);
  EXPECT_EQ(bridge_.error(), "");

  testing::Channel in = makePipe(true), out = makePipe(false);
  testing::setNonBlocking(in.child);
  testing::setNonBlocking(out.child);
  fcntl(out.broker, F_SETPIPE_SZ, 4096);
  Bridge bridge(in.child, out.child);
  auto g = bridge.toolExchange(std::string(65536, 'c'));
  // Leaves part of the frame unsent, so the next pump still has something to write when the reader
  // is gone.
  bridge.pump();
  close(out.broker);
  bridge.pump();
  EXPECT_EQ(bridge.error(), "NATIVE_BRIDGE_FRAME");
  EXPECT_EQ(exchangeError(g), "NATIVE_BRIDGE_FRAME");
  for (int fd : {in.child, in.broker, out.child}) close(fd);
}

TEST_F(BridgeTest, ReleaseForgetsAnOutstandingExchange) {
  auto f = bridge_.toolExchange("{}");
  bridge_.release();
  EXPECT_FALSE(bridge_.pending());
  // The future is neither fulfilled nor rejected, so whoever waits on it is never called back by
  // the release.
  EXPECT_FALSE(f.settled());
}

}  // namespace
}  // namespace kestu::host
