// The runner in a hostile environment rather than under a hostile request: a
// small hard stack limit, a standard output nobody reads, a file-size limit
// on a standard output that is a file, and a termination request. Each still
// ends with the one line, or with exit status 1 when the line cannot be
// written, never with a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../host/child_process.h"
#include "support.h"

namespace kestu::reliability {
namespace {

using host::testing::Channel;
using host::testing::Child;
using host::testing::ChildOptions;
using host::testing::makePipe;
using host::testing::readFrame;
using Clock = std::chrono::steady_clock;

const std::string PRLIMIT = "/usr/bin/prlimit";

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string toolProgram(const std::string& declarations, const std::string& body) {
  return declarations +
         "effect fn ask(request: Record) -> Record {\n  return tools.call(request)\n}\n\n"
         "kestusky hostile {\n  use tools\n  derive answer: Record = ask({})\n" +
         body + "}\n";
}

// About 900 evaluation levels: 32 functions of 28 nested additions, the last
// called through `each`.
std::string deepCalls() {
  std::string fns = "fn f0(x: Int) -> Int {\n  return x\n}\n";
  for (int i = 1; i < 32; ++i) {
    std::string e = "f" + std::to_string(i - 1) + "(x)";
    for (int j = 0; j < 28; ++j) e = "(1 + " + e + ")";
    fns += "fn f" + std::to_string(i) + "(x: Int) -> Int {\n  return " + e + "\n}\n";
  }
  return toolProgram(fns, "  derive values: Int[] = [1, 2] |> each(f31)\n  output values\n");
}

// `choose` nested 62 deep.
std::string deepChoose() {
  std::string e = "1";
  for (int i = 0; i < 62; ++i) e = "choose(1 > 0, " + e + ", 0, 0)";
  return toolProgram("", "  derive picked: Int = " + e + "\n  output picked\n");
}

tools::BrokerResult runWithStack(const std::string& request, long kib) {
  tools::BrokerOptions options;
  options.runner = PRLIMIT;
  options.args = {"--stack=" + std::to_string(kib * 1024), RUNNER};
  options.timeoutMs = 30000;
  return tools::runRequest(options, request, answer("{}"));
}

// Under every stack limit the answer is the one the full stack gives, or,
// where the limit leaves too little for the work, the line of a stack
// exhausted in execution (an ordinary failure of the run) or elsewhere (the
// host's failure line); never a signal and never a diagnostic of the request.
TEST(HostileEnvironment, SmallHardStackLimits) {
  if (::access(PRLIMIT.c_str(), X_OK) != 0) GTEST_SKIP() << "no prlimit at " << PRLIMIT;
  const std::vector<std::pair<std::string, std::string>> programs = {{"deep_calls", deepCalls()},
                                                                     {"deep_choose", deepChoose()}};
  const std::string exhaustedInExecution = hostLine("EXECUTION_FAILURE", "runtime");
  const std::string exhaustedElsewhere = hostLine("NATIVE_HOST_FAILURE", "host");
  for (const auto& [name, source] : programs) {
    const std::string req = request({{"main.kestu", source}});
    const std::string full = run(req, answer("{}")).response;
    ASSERT_EQ(full.rfind(R"({"format":"kestu-native-project-tools-json-v1","status":"ok")", 0), 0u)
        << name << ": " << full;
#ifdef KESTU_SANITIZED
    // The sanitizer runtime and the dynamic loader need more than the
    // smallest limits before the runner's own code runs at all.
    const std::vector<long> limits = {28, 48, 64, 108, 256, 1024};
#else
    const std::vector<long> limits = {16, 20, 28, 48, 64, 108, 256, 1024};
#endif
    for (long kib : limits) {
      const std::string label = name + " at " + std::to_string(kib) + " KiB";
      tools::BrokerResult r = runWithStack(req, kib);
      EXPECT_EQ(r.termSignal, 0) << label;
      EXPECT_EQ(r.exitStatus, 0) << label << ": " << r.stderrText.substr(0, 400);
      EXPECT_TRUE(r.response == full || r.response == exhaustedInExecution ||
                  r.response == exhaustedElsewhere)
          << label << ": " << r.response;
      std::printf("[ reliability ] %-24s %s\n", label.c_str(),
                  r.response == full                   ? "answered in full"
                  : r.response == exhaustedInExecution ? "stack exhausted in execution"
                                                       : "stack exhausted outside execution");
    }
    // The usual 8 MiB is plenty for either program, even when it cannot be
    // raised.
    EXPECT_EQ(runWithStack(req, 8192).response, full) << name;
  }
}

// The final write to a standard output whose pipe is full and never read is
// bounded by the host deadline: exit status 1 shortly after the 20000 ms.
TEST(HostileEnvironment, StandardOutputNobodyReadsMeetsTheDeadline) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  ::fcntl(out[1], F_SETFL, O_NONBLOCK);
  const std::string fill(65536, 'x');
  while (::write(out[1], fill.data(), fill.size()) > 0) {
  }
  ::fcntl(out[1], F_SETFL, 0);
  Channel in = makePipe(true), frames = makePipe(false);
  const std::string req = request({{"main.kestu", toolProgram("", "  derive bad: Int = \"t\"\n")}});
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int src[4] = {-1, out[1], in.child, frames.child};
    int stdinPipe[2];
    if (::pipe(stdinPipe) != 0) ::_exit(126);
    src[0] = stdinPipe[0];
    if (::write(stdinPipe[1], req.data(), req.size()) != static_cast<ssize_t>(req.size()))
      ::_exit(126);
    ::close(stdinPipe[1]);
    for (int& fd : src) fd = ::fcntl(fd, F_DUPFD, 100);
    const int target[4] = {0, 1, 3, 4};
    for (int i = 0; i < 4; ++i) ::dup2(src[i], target[i]);
    for (int fd = 5; fd < 1024; ++fd) ::close(fd);
    ::execl(RUNNER.c_str(), RUNNER.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in.child);
  ::close(frames.child);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = msSince(start);
  ::close(out[0]);
  ::close(in.broker);
  ::close(frames.broker);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_GE(ms, 19900);
  EXPECT_LT(ms, 21500);
}

// A standard output that is a regular file under a file-size limit of 0: the
// write fails (EFBIG) instead of raising SIGXFSZ, and the runner exits 1.
TEST(HostileEnvironment, FileSizeLimitOnAStandardOutputFile) {
  if (::access(PRLIMIT.c_str(), X_OK) != 0) GTEST_SKIP() << "no prlimit at " << PRLIMIT;
  namespace fs = std::filesystem;
  const fs::path file = fs::temp_directory_path() / ("kestu-fsize-" + std::to_string(::getpid()));
  const std::string req = request({{"main.kestu", toolProgram("", "  derive bad: Int = \"t\"\n")}});
  const fs::path requestFile = file.string() + ".request";
  std::ofstream(requestFile, std::ios::binary) << req;
  // Descriptor 3 is a pipe that stays open and silent, 4 one that is read.
  const std::string command =
      PRLIMIT + " --fsize=0 " + RUNNER + " <" + requestFile.string() + " >" + file.string() +
      " 3< <(sleep 5) 4> >(cat >/dev/null); echo $? >" + file.string() + ".status";
  int rc = std::system(("/bin/bash -c '" + command + "'").c_str());
  EXPECT_EQ(rc, 0);
  std::ifstream statusFile(file.string() + ".status");
  int status = -1;
  statusFile >> status;
  EXPECT_EQ(status, 1) << "128 + a signal number when the signal ended it";
  EXPECT_EQ(fs::file_size(file), 0u);
  fs::remove(file);
  fs::remove(requestFile);
  fs::remove(file.string() + ".status");
}

// A termination request (SIGTERM) gets the host's error line at once, with
// exit status 0 since the line was written: while the runner waits for a
// broker that never answers, while it computes, and during intake.
TEST(HostileEnvironment, TerminationRequestGetsTheHostLine) {
  struct Case {
    std::string name;
    std::string runner;
    std::string request;
    bool closeStdin;
    bool awaitFrame;
  };
  const std::vector<Case> cases = {
      {"waiting_for_the_broker", RUNNER,
       request({{"main.kestu", toolProgram("", "  output answer\n")}}), true, true},
      {"computing", TEST_RUNNER, "spin", true, false},
      {"during_intake", RUNNER, "{\"format\":", false, false},
  };
  for (const Case& c : cases) {
    Channel in = makePipe(true), frames = makePipe(false);
    Child child(c.runner, ChildOptions{.fd3 = in.child, .fd4 = frames.child});
    ::close(in.child);
    ::close(frames.child);
    if (c.closeStdin) {
      child.send(c.request);
    } else {
      host::testing::writeAll(child.stdinFd(), c.request);
    }
    if (c.awaitFrame) {
      EXPECT_NE(readFrame(frames.broker), "") << c.name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = Clock::now();
    ::kill(child.pid(), SIGTERM);
    child.finish();
    const double ms = msSince(start);
    EXPECT_TRUE(child.exitedWith(0)) << c.name << ": status " << child.status;
    EXPECT_EQ(child.output, hostLine("NATIVE_HOST_FAILURE", "host")) << c.name;
    EXPECT_LT(ms, 1000) << c.name;
    ::close(in.broker);
    ::close(frames.broker);
  }
}

std::string procFile(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// While it waits for a broker that never answers, the release runner is in
// filter mode with no new privileges, holds descriptors 0 to 4 only (not the
// 7 it was handed), and may have no core file, no more descriptors and no
// child process.
TEST(HostileEnvironment, ConfinedWhileItWaits) {
#ifndef KESTU_CONFINED
  GTEST_SKIP() << "this build does not confine the runner";
#endif
  Channel in = makePipe(true), frames = makePipe(false), stray = makePipe(true);
  Child child(RUNNER, ChildOptions{.fd3 = in.child, .fd4 = frames.child, .fd7 = stray.child});
  ::close(in.child);
  ::close(frames.child);
  ::close(stray.child);
  child.send(request({{"main.kestu", toolProgram("", "  output answer\n")}}));
  ASSERT_NE(readFrame(frames.broker), "");
  const std::string status = procFile(child.pid(), "status");
  EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;
  const std::string limits = procFile(child.pid(), "limits");
  for (const std::string line : {"Max core file size        0                    0",
                                 "Max processes             0                    0",
                                 "Max open files            5                    5"})
    EXPECT_NE(limits.find(line), std::string::npos) << line << "\n" << limits;
  std::vector<std::string> fds;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd"))
    fds.push_back(e.path().filename().string());
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  ::kill(child.pid(), SIGTERM);
  child.finish();
  EXPECT_EQ(child.output, hostLine("NATIVE_HOST_FAILURE", "host"));
  ::close(in.broker);
  ::close(frames.broker);
  ::close(stray.broker);
}

}  // namespace
}  // namespace kestu::reliability
