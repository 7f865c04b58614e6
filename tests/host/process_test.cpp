// The runner processes under real pipes and sockets: invocation, intake, the
// bridge seen from the broker's side, the deadline and the final line.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "child_process.h"

namespace kestu::host::testing {
namespace {

const std::string TEST_RUNNER = std::string(KESTU_BIN_DIR) + "/kestu-test-runner";
// The shipped binary, used by a single test; the others drive the test runner, which takes
// scripted commands.
const std::string RUNNER = std::string(KESTU_BIN_DIR) + "/kestu-runner";

// Builds the whole line with its newline, since the tests compare the complete standard output and
// stray text must fail them.
std::string hostLine(const std::string& code, const std::string& phase) {
  return "{\"format\":\"kestu-native-project-tools-json-v1\",\"status\":\"error\",\"profile\":"
         "\"closed-native-project-tools-macos-v1\",\"error\":{\"code\":\"" +
         code + "\",\"phase\":\"" + phase + "\",\"location\":null}}\n";
}

// A runner with pipes on descriptors 3 and 4, seen from the broker's side.
struct Session {
  Channel in = makePipe(true);    // descriptor 3: broker to runner
  Channel out = makePipe(false);  // descriptor 4: runner to broker
  std::unique_ptr<Child> child;

  // Starts the runner, hands it the request and closes its standard input. The parent must drop
  // its copies of the child's ends: a write end kept here would hide the runner's exit from
  // readFrame, and a read end kept here would hide it from writes.
  explicit Session(const std::string& request, ChildOptions options = {},
                   const std::string& path = TEST_RUNNER) {
    // Overrides whatever the caller put in these two options.
    options.fd3 = in.child;
    options.fd4 = out.child;
    // A small pipe keeps a large frame in flight over several pumps.
    fcntl(out.broker, F_SETPIPE_SZ, 4096);
    child = std::make_unique<Child>(path, options);
    close(in.child);
    close(out.child);
    child->send(request);
  }
  // Skips an end that a test closed already, because its number may by then belong to another
  // descriptor. A runner that was never finished is killed and reaped when child is destroyed.
  ~Session() {
    if (in.broker >= 0) close(in.broker);
    if (out.broker >= 0) close(out.broker);
  }
  // This was the last write end, so the runner sees end of input on descriptor 3.
  void closeBrokerIn() {
    close(in.broker);
    in.broker = -1;
  }
  // With the read end gone, the runner's next write to descriptor 4 fails with a broken pipe.
  void closeBrokerOut() {
    close(out.broker);
    out.broker = -1;
  }
  // Waits for the exit and returns standard output.
  const std::string& finish() {
    // The returned reference points into the child, so it is valid only while this Session lives.
    child->finish();
    return child->output;
  }
};

TEST(Invocation, AnArgumentIsRefusedWithoutReadingStandardInput) {
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_TRUE(writeAll(in[1], "request"));
  close(in[1]);
  // With stdinFd set, no pipe is made for standard input and the empty request is not written
  // anywhere. The parent keeps its copy of in[0] to look at the same pipe afterwards.
  Session run("", ChildOptions{.args = {"--help"}, .stdinFd = in[0]});
  EXPECT_EQ(run.finish(), hostLine("NATIVE_REQUEST", "request"));
  EXPECT_TRUE(run.child->exitedWith(0));
  char buf[16];
  EXPECT_EQ(read(in[0], buf, sizeof buf), 7);  // still unread
  close(in[0]);
}

TEST(Invocation, DescriptorsMustBePipesOrSockets) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  const int regular = fileno(file);
  // The parent holds both ends of each channel through the whole loop, so a channel can serve
  // several cases and never looks closed to the runner.
  Channel p3 = makePipe(true), p4 = makePipe(false), s3 = makeSocket(), s4 = makeSocket();
  struct Case {
    const char* name;
    int fd3;
    int fd4;
    std::string line;
  };
  // A refused descriptor gives the broker error line. An accepted pair lets the request through,
  // and the answer is its length: "request x" is 9 bytes.
  const Case cases[] = {
      {"fd 3 a regular file", regular, p4.child, hostLine("NATIVE_BRIDGE_FRAME", "broker")},
      {"fd 4 a regular file", p3.child, regular, hostLine("NATIVE_BRIDGE_FRAME", "broker")},
      {"fd 3 missing", -1, p4.child, hostLine("NATIVE_BRIDGE_FRAME", "broker")},
      {"fd 4 missing", p3.child, -1, hostLine("NATIVE_BRIDGE_FRAME", "broker")},
      {"sockets", s3.child, s4.child, "request 9\n"},
      {"pipes", p3.child, p4.child, "request 9\n"},
  };
  for (const auto& c : cases) {
    Child child(TEST_RUNNER, ChildOptions{.fd3 = c.fd3, .fd4 = c.fd4});
    child.send("request x");
    child.finish();
    EXPECT_EQ(child.output, c.line) << c.name;
    EXPECT_TRUE(child.exitedWith(0)) << c.name;
  }
  fclose(file);
}

TEST(Intake, SizeLimit) {
  const std::size_t limit = 16777216;
  std::string request = "request ";
  // Pads the command to exactly 16777216 bytes, the largest request that is accepted; the
  // push_back below makes it one byte too long.
  request.resize(limit, 'x');
  {
    Session run(request);
    EXPECT_EQ(run.finish(), "request 16777216\n");
  }
  request.push_back('x');
  {
    Session run(request);
    EXPECT_EQ(run.finish(), "request-error NATIVE_TRANSPORT_LIMIT 0\n");
  }
  {
    // Far beyond the limit: the host stops reading at the probe byte.
    Session run(std::string(limit + 100000, 'y'));
    EXPECT_EQ(run.finish(), "request-error NATIVE_TRANSPORT_LIMIT 0\n");
  }
}

TEST(Intake, StrictUtf8) {
  struct Case {
    const char* name;
    std::string request;
    std::string line;
  };
  // The command and its space take 8 bytes, so a four-byte character gives 12. ED A0 80 would
  // encode U+D800 and F4 90 80 80 would encode U+110000, one past the last code point. The zero
  // byte needs the explicit length 9, or the string would end before it. An empty request is valid
  // text and fails only as a command.
  const Case cases[] = {
      {"stray C0", "request \xC0", "request-error NATIVE_REQUEST 0\n"},
      {"encoded surrogate", "request \xED\xA0\x80", "request-error NATIVE_REQUEST 0\n"},
      {"truncated two-byte", "request \xC3", "request-error NATIVE_REQUEST 0\n"},
      {"truncated four-byte", "request \xF0\x9F\x98", "request-error NATIVE_REQUEST 0\n"},
      {"above U+10FFFF", "request \xF4\x90\x80\x80", "request-error NATIVE_REQUEST 0\n"},
      {"valid four-byte", "request \xF0\x9F\x98\x80", "request 12\n"},
      {"zero byte", std::string("request \0", 9), "request 9\n"},
      {"empty request", "", "unknown command\n"},
  };
  for (const auto& c : cases) {
    Session run(c.request);
    EXPECT_EQ(run.finish(), c.line) << c.name;
  }
}

TEST(Driver, OutcomesDecideTheLine) {
  struct Case {
    const char* request;
    std::string line;
  };
  // A script that ends without a response gives the same host line as one that throws. The digest
  // is the SHA-256 of "abc". Allocating 200 stays under the memory cap, while the next test asks
  // for 300.
  const Case cases[] = {
      {"emit {\"ok\":true}", "{\"ok\":true}\n"},
      {"silent", hostLine("NATIVE_HOST_FAILURE", "host")},
      {"throw", hostLine("NATIVE_HOST_FAILURE", "host")},
      {"later", "from a later job\n"},
      {"timer", "timer fired\n"},
      {"timer-throws", hostLine("NATIVE_HOST_FAILURE", "host")},
      {"digest abc", "digest ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"},
      {"clock", "clock ok\n"},
      {"deep", "stack Stack\n"},
      {"allocate 200", "held accounted=yes\n"},
  };
  for (const auto& c : cases) {
    Session run(c.request);
    EXPECT_EQ(run.finish(), c.line) << c.request;
    // Failures are reported in the line, not in the exit status, which is 0 for each of these
    // cases.
    EXPECT_TRUE(run.child->exitedWith(0)) << c.request;
  }
}

TEST(Driver, MemoryCapIsAnOrdinaryFailure) {
  // Large blocks come from malloc, small ones from the allocator's pool; the
  // cap holds for both, counting each small block with its header.
  // A request of 128 KiB or more takes the pool's huge-page form.
  const std::string large(140000, 'x');
  for (const std::string& request : {std::string("allocate 300"), std::string("allocate-small 300"),
                                     "allocate-small 300 " + large}) {
    Session run(request);
    const std::string& line = run.finish();
    // Asserted because the number is read at offset 16, the length of this prefix.
    ASSERT_EQ(line.rfind("bad_alloc after ", 0), 0u) << request.substr(0, 30) << ": " << line;
    const int held = std::atoi(line.c_str() + 16);
    // Asking for 300 must fail after more than 200 but before 256, so the cap neither strikes far
    // too early nor lets the run past it.
    EXPECT_GT(held, 200) << request.substr(0, 30);
    EXPECT_LT(held, 256) << request.substr(0, 30);
  }
}

TEST(Driver, MemoryCapCountsOnlyWhatIsHeld) {
  // Blocks of every small size taken and freed, several times the cap in
  // all: freed blocks leave the count, and nothing is left counted after.
  for (const std::string& request :
       {std::string("churn 40"), "churn 40 " + std::string(140000, 'x')}) {
    Session run(request);
    const std::string& line = run.finish();
    EXPECT_EQ(line.rfind("held in use ", 0), 0u) << line;
    // The number starts at offset 12, after the prefix; 0 or 1 is accepted as nothing left over.
    EXPECT_LT(std::atoi(line.c_str() + 12), 2) << line;
  }
}

TEST(Driver, TheShippedRunnerReportsHostRequestErrorsThroughItsDriver) {
  struct Case {
    std::string request;
    std::string line;
  };
  // The first two break intake, with an encoded surrogate and with one byte over the size limit,
  // and carry the transport phase. The empty request gets past intake and ends in the broker
  // phase.
  const Case cases[] = {
      {"{\"x\":\"\xED\xA0\x80\"}", hostLine("NATIVE_REQUEST", "transport")},
      {std::string(16777217, ' '), hostLine("NATIVE_TRANSPORT_LIMIT", "transport")},
      {"", hostLine("NATIVE_BRIDGE_FRAME", "broker")},
  };
  for (const auto& c : cases) {
    Session run(c.request, {}, RUNNER);
    EXPECT_EQ(run.finish(), c.line) << c.request.substr(0, 20);
    EXPECT_TRUE(run.child->exitedWith(0));
  }
}

TEST(Exchange, ReplyCompletesTheExchange) {
  Session run("exchange {\"call\":1}");
  EXPECT_EQ(readFrame(run.out.broker), "{\"call\":1}");
  // Delivered a byte at a time.
  const std::string body = "{\"result\":\"\xC3\xA9\"}";
  // The prefix counts bytes, not characters: the accented letter takes two, so the length here is
  // 15.
  const std::string reply = prefix(static_cast<std::uint32_t>(body.size())) + body;
  // Sending single bytes splits both the prefix and the two-byte character, so the runner must
  // gather the whole body before judging its UTF-8.
  for (char c : reply) {
    ASSERT_TRUE(writeAll(run.in.broker, std::string(1, c)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(run.finish(), "reply {\"result\":\"\xC3\xA9\"}\n");
}

TEST(Exchange, LargestReplyAndLargestRequest) {
  // Two quotes bring the body to 65532 bytes, and the four-byte prefix makes the frame exactly
  // 65536.
  const std::string body(65536 - 6, 'a');
  Session run("exchange \"" + body + "\"");
  const std::string frame = readFrame(run.out.broker);
  EXPECT_EQ(frame.size(), 65536u - 4);
  // For the reply, the 65536 bytes are the body alone, with the prefix on top.
  const std::string reply(65536, 'r');
  ASSERT_TRUE(writeAll(run.in.broker, prefix(65536) + reply));
  EXPECT_EQ(run.finish(), "reply " + reply + "\n");
}

TEST(Exchange, BrokerFaults) {
  struct Case {
    const char* name;
    std::string reply;
    bool closeAfter;
    std::string line;
  };
  // The first two are refused on the length alone, as no body follows; 65537 is one over the
  // largest reply. The cut-off cases close descriptor 3, since otherwise the runner would go on
  // waiting for the rest.
  const Case cases[] = {
      {"prefix 0", prefix(0), false, hostLine("NATIVE_BRIDGE_LIMIT", "broker")},
      {"prefix 65537", prefix(65537), false, hostLine("NATIVE_BRIDGE_LIMIT", "broker")},
      {"encoded surrogate", prefix(3) + "\xED\xA0\x80", false,
       hostLine("NATIVE_BRIDGE_FRAME", "broker")},
      {"extra byte after the reply", prefix(2) + "{}" + "x", false,
       hostLine("NATIVE_BRIDGE_FRAME", "broker")},
      {"end of input inside the prefix", prefix(2).substr(0, 2), true,
       hostLine("NATIVE_BRIDGE_FRAME", "broker")},
      {"end of input inside the body", prefix(4) + "{}", true,
       hostLine("NATIVE_BRIDGE_FRAME", "broker")},
      {"no reply, descriptor 3 closed", "", true, hostLine("NATIVE_BRIDGE_FRAME", "broker")},
  };
  for (const auto& c : cases) {
    Session run("exchange {}");
    // Reading the frame first makes sure an exchange is open, so the bytes that follow count as
    // its reply and not as unasked input.
    EXPECT_EQ(readFrame(run.out.broker), "{}") << c.name;
    ASSERT_TRUE(writeAll(run.in.broker, c.reply));
    if (c.closeAfter) run.closeBrokerIn();
    EXPECT_EQ(run.finish(), c.line) << c.name;
    EXPECT_TRUE(run.child->exitedWith(0)) << c.name;
  }
}

TEST(Exchange, BrokerClosingDescriptor3WhileTheRunnerWorks) {
  Session run("emit-then-hang done");
  // Gives the runner time to take the request and start working before the descriptor closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  run.closeBrokerIn();
  // The response "done" does not appear: a broker fault during the run replaces it.
  EXPECT_EQ(run.finish(), hostLine("NATIVE_BRIDGE_FRAME", "broker"));
}

TEST(Exchange, BrokerSpeakingUnasked) {
  Session run("emit-then-hang done");
  // One byte is enough, because no exchange is open that could account for it.
  ASSERT_TRUE(writeAll(run.in.broker, "x"));
  EXPECT_EQ(run.finish(), hostLine("NATIVE_BRIDGE_FRAME", "broker"));
}

TEST(Exchange, BrokerClosingDescriptor4DuringTheWrite) {
  // The frame is larger than the pipe (4096 bytes), so the runner is still
  // writing.
  Session run("exchange \"" + std::string(65530, 'a') + "\"");
  std::string head;
  // Having 100 bytes proves the write has begun. Of the 65536 in the frame, at most 4096 more fit
  // in the pipe, so over 61000 are still unsent when the reader goes away.
  ASSERT_TRUE(readExactly(run.out.broker, head, 100));
  run.closeBrokerOut();
  EXPECT_EQ(run.finish(), hostLine("NATIVE_BRIDGE_FRAME", "broker"));
  EXPECT_TRUE(run.child->exitedWith(0));  // not a broken-pipe signal
}

TEST(Exchange, OutstandingAtTheEndDiscardsTheResponse) {
  Session run("exchange-then-emit {}");
  // The frame is read but not answered, so the exchange is still open when the script emits its
  // response.
  EXPECT_EQ(readFrame(run.out.broker), "{}");
  EXPECT_EQ(run.finish(), hostLine("NATIVE_HOST_FAILURE", "host"));
}

TEST(Output, ClosedStandardOutputExitsWithStatusOne) {
  // The read end is closed before the request is sent, so it is already gone when the runner
  // writes its line. With nowhere to report, the exit status is the only sign of failure.
  Session run("emit {}", ChildOptions{.closeStdoutEarly = true});
  run.finish();
  EXPECT_TRUE(WIFEXITED(run.child->status));
  EXPECT_EQ(WEXITSTATUS(run.child->status), 1);
}

// Takes the full 20 s host deadline; both runs share it.
TEST(Deadline, FiresEvenAfterAResponseWasRetained) {
  // All the sessions start before the first finish, so their deadlines run side by side and the
  // test takes about 20 s instead of 60.
  Session late("emit-then-sleep {\"late\":true}");
  Session spin("spin");
  Session idle("emit-then-hang {}");
  EXPECT_EQ(late.finish(), hostLine("NATIVE_TIMEOUT", "host"));
  EXPECT_EQ(spin.finish(), hostLine("NATIVE_TIMEOUT", "host"));
  EXPECT_EQ(idle.finish(), hostLine("NATIVE_TIMEOUT", "host"));
  // Exit status 0 shows that the runner reported the timeout and left by itself, not by a signal.
  EXPECT_TRUE(spin.child->exitedWith(0));
}

}  // namespace
}  // namespace kestu::host::testing
