// The runner confined after intake: what its filter refuses, what that does
// to the run, and the calls that end the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"

namespace kestu::host::testing {
namespace {

// Runs the test runner as a child with a one-word script as its standard input, and judges it by
// its output and wait status. With KESTU_CONFINED defined, a forbidden call either fails with
// EPERM and the process carries on to its line, or ends the process with SIGSYS and no output.
// Without it, only the open script runs, and the call is expected to succeed.
const std::string TEST_RUNNER = std::string(KESTU_BIN_DIR) + "/kestu-test-runner";

// Only the confined tests use this, hence the attribute for the other build.
[[maybe_unused]] std::string hostLine(const std::string& code, const std::string& phase) {
  return "{\"format\":\"kestu-native-project-tools-json-v1\",\"status\":\"error\",\"profile\":"
         "\"closed-native-project-tools-macos-v1\",\"error\":{\"code\":\"" +
         code + "\",\"phase\":\"" + phase + "\",\"location\":null}}\n";
}

struct ScriptRun {
  std::string output;
  int status;
};

ScriptRun runScript(const std::string& script) {
  Channel in = makePipe(true), out = makePipe(false);
  Child child(TEST_RUNNER, ChildOptions{.fd3 = in.child, .fd4 = out.child});
  close(in.child);
  close(out.child);
  child.send(script);
  child.finish();
  // The broker's ends stay open until the child has exited, because an early close would reach the
  // runner as end of input on descriptor 3.
  close(in.broker);
  close(out.broker);
  return {child.output, child.status};
}

#ifdef KESTU_CONFINED

TEST(Confinement, ForbiddenCallsAreRefusedAndTheLineStillComes) {
  // Written out here, independently of the test runner's list.
  const std::vector<std::string> refused = {
      "openat",    "socket",    "connect",       "fork",      "kill",    "prctl",
      "setrlimit", "mmap_exec", "mprotect_exec", "read_0",    "write_3", "close_1",
      "dup",       "ioctl",     "futex_wait",    "nanosleep", "getpid",
  };
  // The output is compared as one string, so the names above must stand in the order in which the
  // runner reports them.
  std::string expected = "refused";
  for (const auto& name : refused) expected += " " + name + ":EPERM";
  ScriptRun run = runScript("forbidden");
  EXPECT_EQ(run.output, expected + "\n");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
}

TEST(Confinement, ARefusedCallTakesTheCodesOwnErrorPath) {
  ScriptRun run = runScript("open");
  EXPECT_EQ(run.output, hostLine("NATIVE_HOST_FAILURE", "host"));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
}

TEST(Confinement, CallsNoCorrectPathMakesEndTheProcess) {
  for (const std::string script : {"execve", "ptrace"}) {
    ScriptRun run = runScript(script);
    // The process dies inside the call, before it can write its final line.
    EXPECT_EQ(run.output, "") << script;
    ASSERT_TRUE(WIFSIGNALED(run.status)) << script << ": status " << run.status;
    EXPECT_EQ(WTERMSIG(run.status), SIGSYS) << script;
  }
}

#else

TEST(Confinement, OffInThisBuild) {
  // A build for tracing tools: the calls go through.
  ScriptRun run = runScript("open");
  EXPECT_EQ(run.output, "opened\n");
}

#endif

}  // namespace
}  // namespace kestu::host::testing
