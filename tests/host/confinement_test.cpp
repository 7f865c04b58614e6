// The runner confined after intake: what its filter refuses, what that does
// to the run, and the calls that end the process.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "host/seccomp.h"

namespace kestu::host::testing {
namespace {

const std::string TEST_RUNNER = std::string(KESTU_BIN_DIR) + "/kestu-test-runner";

// Only the confined branch below uses this, so a build without KESTU_CONFINED would otherwise warn
// about an unused function.
[[maybe_unused]] std::string hostLine(const std::string& code, const std::string& phase) {
  return "{\"format\":\"kestu-native-project-tools-json-v1\",\"status\":\"error\",\"profile\":"
         "\"closed-native-project-tools-macos-v1\",\"error\":{\"code\":\"" +
         code + "\",\"phase\":\"" + phase + "\",\"location\":null}}\n";
}

// The status is the raw value from waitpid and must be decoded with the W macros before it is
// compared.
struct ScriptRun {
  std::string output;
  int status;
};

// Runs one script to its end with a silent broker. The broker's ends stay open until the child has
// exited, since closing them earlier would show the runner a broken bridge instead of the script's
// own result.
ScriptRun runScript(const std::string& script) {
  Channel in = makePipe(true), out = makePipe(false);
  Child child(TEST_RUNNER, ChildOptions{.fd3 = in.child, .fd4 = out.child});
  close(in.child);
  close(out.child);
  child.send(script);
  child.finish();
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
  // Builds one line such as "refused openat:EPERM socket:EPERM ...", so the order of the names
  // matters as much as the set.
  std::string expected = "refused";
  for (const auto& name : refused) expected += " " + name + ":EPERM";
  ScriptRun run = runScript("forbidden");
  EXPECT_EQ(run.output, expected + "\n");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
}

TEST(Confinement, EveryCallNumberOutsideTheListIsRefused) {
  ScriptRun run = runScript("sweep");
#if defined(__x86_64__)
  // 1024 native numbers less the 89 never assigned and the 16 listed, five
  // far ones and 548 of the x32 entry.
  EXPECT_EQ(run.output, "swept 1472 refused\n") << "status " << run.status;
#else
  EXPECT_EQ(run.output, "swept 1013 refused\n") << "status " << run.status;
#endif
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
}

TEST(Confinement, TheFiltersJumpsLandInsideItAndEveryPathReturns) {
  const std::vector<sock_filter> filter = buildFilter();
  ASSERT_FALSE(filter.empty());
  EXPECT_LE(filter.size(), static_cast<std::size_t>(BPF_MAXINSNS));
  for (std::size_t pc = 0; pc < filter.size(); ++pc) {
    const sock_filter& op = filter[pc];
    if (BPF_CLASS(op.code) == BPF_JMP) {
      // An unconditional jump takes its offset from another field than jt and jf, so the two range
      // checks below would not cover it.
      EXPECT_NE(BPF_OP(op.code), static_cast<unsigned>(BPF_JA)) << pc;
      // Offsets count from the next instruction: at pc 3 a jt of 2 lands on 6. They are unsigned,
      // so these jumps only go forward and the program cannot loop.
      EXPECT_LT(pc + 1 + op.jt, filter.size()) << pc;
      EXPECT_LT(pc + 1 + op.jf, filter.size()) << pc;
    }
  }
  // With forward jumps that stay in range, a path that meets no earlier return must end at the
  // last instruction, so that one has to return.
  EXPECT_EQ(BPF_CLASS(filter.back().code), static_cast<unsigned>(BPF_RET));
}

TEST(Confinement, CpuTimeIsLimitedJustPastTheHostDeadline) {
  // Read from outside while the confined runner waits (it can read no
  // file and ask for no limit itself).
  Channel in = makePipe(true), out = makePipe(false);
  Child child(TEST_RUNNER, ChildOptions{.fd3 = in.child, .fd4 = out.child});
  close(in.child);
  close(out.child);
  child.send("emit-then-hang confined");
  std::string limit;
  // The limit appears only once the runner has set it, so the file is polled up to 200 times, 10
  // ms apart, for about two seconds.
  for (int i = 0; i < 200 && limit.empty(); ++i) {
    std::ifstream limits("/proc/" + std::to_string(child.pid()) + "/limits");
    for (std::string line; std::getline(limits, line);)
      if (line.rfind("Max cpu time", 0) == 0 && line.find("22") != std::string::npos) limit = line;
    if (limit.empty()) usleep(10000);
  }
  // Both columns must read 22, the soft limit and the hard one, which is two seconds past the 20 s
  // host deadline.
  EXPECT_NE(limit.find("22                   22                   seconds"), std::string::npos)
      << limit;
  // The script hangs, so without the kill finish would block reading standard output until the
  // runner ended by itself.
  kill(child.pid(), SIGKILL);
  child.finish();
  close(in.broker);
  close(out.broker);
}

// Here the refusal surfaces as an ordinary host failure: the runner writes its error line and
// exits with 0.
TEST(Confinement, ARefusedCallTakesTheCodesOwnErrorPath) {
  ScriptRun run = runScript("open");
  EXPECT_EQ(run.output, hostLine("NATIVE_HOST_FAILURE", "host"));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
}

// These two calls are not answered with EPERM. The process dies of SIGSYS before it can write any
// line, so the output is empty.
TEST(Confinement, CallsNoCorrectPathMakesEndTheProcess) {
  for (const std::string script : {"execve", "ptrace"}) {
    ScriptRun run = runScript(script);
    EXPECT_EQ(run.output, "") << script;
    // Asserted first because WTERMSIG means something only for a process that a signal ended.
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
