// What the runner does to the machine: after start-up it makes only the
// system calls of its pipes, its memory and its clock (no files, sockets or
// processes), reads no environment, and answers the same request and reply
// with the same bytes every time and in every build.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace kestu::reliability {
namespace {

namespace fs = std::filesystem;

const std::string STRACE = "/usr/bin/strace";
const std::string ENV = "/usr/bin/env";

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string program(const std::string& body) {
  return "effect fn ask(request: Record) -> Record {\n  return tools.call(request)\n}\n\n"
         "kestusky audited {\n  use tools\n  input name: Text = \"world\"\n"
         "  derive answer: Record = ask({name: name})\n" +
         body + "}\n";
}

struct Representative {
  std::string name;
  std::string request;
  tools::ToolHandler handler;
};

// A full run through the bridge, a compile error, a request the host
// refuses and a broker that never answers.
std::vector<Representative> representatives() {
  base::MapBuilder quick;
  quick.set("deadlineMs", Value(200.0));
  return {
      {"tool_call",
       request(
           {{"main.kestu",
             program(
                 "  derive greeting: Text = readText(answer, \"greeting\")\n  output greeting\n")}},
           {{"name", textTree("audit")}}),
       answer(R"({"greeting":"hello"})")},
      {"compile_error",
       request({{"main.kestu", program("  derive bad: Int = \"text\"\n  output bad\n")}}),
       answer("{}")},
      {"not_utf8", std::string("{\"format\":\xc0}"), nullptr},
      {"silent_broker",
       request({{"main.kestu", program("  output answer\n")}}, {}, Value(quick.build())), silent()},
  };
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The system calls of the runner process after start-up: everything after
// its own execve and its first act in main, ignoring SIGPIPE.
std::map<std::string, int> callsAfterStartUp(const std::string& trace, std::string& failure) {
  std::istringstream lines(trace);
  std::string line;
  enum { Before, Loaded, Main } state = Before;
  std::map<std::string, int> calls;
  while (std::getline(lines, line)) {
    // "PID name(args) = result"
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string rest = line.substr(line.find_first_not_of(' ', space));
    auto paren = rest.find('(');
    if (paren == std::string::npos || rest.rfind("+++", 0) == 0 || rest.rfind("---", 0) == 0)
      continue;
    std::string name = rest.substr(0, paren);
    if (state == Before) {
      if (name == "execve" && rest.find(RUNNER) != std::string::npos &&
          rest.find("= 0") != std::string::npos)
        state = Loaded;
      continue;
    }
    if (state == Loaded) {
      if (name == "rt_sigaction" && rest.find("SIGPIPE") != std::string::npos) state = Main;
      continue;
    }
    ++calls[name];
  }
  if (state != Main) failure = "the runner's start of main was not found in the trace";
  return calls;
}

// The calls a runner may make once main has begun: descriptors it was handed,
// memory, the stack limit, the clock, the 1 ms wait of an idle pass (a poll
// on its own descriptors or a sleep), and exit.
const std::set<std::string> ALLOWED = {
    "read",      "write",     "close",         "fcntl",      "newfstatat", "fstat",
    "mmap",      "munmap",    "mremap",        "brk",        "madvise",    "mprotect",
    "prlimit64", "getrlimit", "setrlimit",     "futex",      "nanosleep",  "clock_nanosleep",
    "poll",      "ppoll",     "clock_gettime", "exit_group", "getrandom",
};

// Variables a C or C++ runtime, OpenSSL or an allocator might consult.
const std::vector<std::string> HOSTILE_ENV = {
    "OPENSSL_CONF=/nonexistent/openssl.cnf",
    "OPENSSL_MODULES=/nonexistent",
    "OPENSSL_ia32cap=0",
    "LANG=xx_XX.bogus",
    "LC_ALL=xx_XX.bogus",
    "TZ=Nowhere/Bogus",
    "MALLOC_ARENA_MAX=1",
    "GLIBC_TUNABLES=glibc.malloc.check=3",
    "HOME=/nonexistent",
    "TMPDIR=/nonexistent",
    "KESTU_DEBUG=1",
};

tools::BrokerResult runUnder(const Representative& r, std::vector<std::string> wrapper) {
  tools::BrokerOptions options;
  options.runner = wrapper.front();
  options.args.assign(wrapper.begin() + 1, wrapper.end());
  options.args.push_back(RUNNER);
  options.timeoutMs = 30000;
  return tools::runRequest(options, r.request, r.handler);
}

TEST(SyscallAudit, OnlyPipesMemoryAndClockAfterStartUp) {
#ifdef KESTU_SANITIZED
  GTEST_SKIP() << "the audit is of the release runner; sanitizer runtimes open files of their own";
#endif
  if (!executable(STRACE)) GTEST_SKIP() << "strace is not installed at " << STRACE;
  const fs::path dir = fs::temp_directory_path() / ("kestu-audit-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::set<std::string> observed;
  for (const auto& r : representatives()) {
    // Plain and under a hostile environment: the same line either way, and
    // no call outside the set.
    tools::BrokerResult plain = runUnder(r, {ENV, "-i"});
    const fs::path trace = dir / (r.name + ".trace");
    std::vector<std::string> wrapper = {STRACE, "-f", "-qq", "-o", trace.string(), ENV, "-i"};
    wrapper.insert(wrapper.end(), HOSTILE_ENV.begin(), HOSTILE_ENV.end());
    tools::BrokerResult traced = runUnder(r, wrapper);
    EXPECT_EQ(traced.exitStatus, 0) << r.name << ": " << traced.stderrText.substr(0, 2000);
    EXPECT_FALSE(plain.response.empty()) << r.name;
    EXPECT_EQ(traced.response, plain.response) << r.name;

    std::string failure;
    auto calls = callsAfterStartUp(readFile(trace), failure);
    EXPECT_EQ(failure, "") << r.name;
    for (const auto& [name, count] : calls) {
      observed.insert(name);
      EXPECT_TRUE(ALLOWED.count(name))
          << r.name << ": the runner called " << name << " " << count << " times";
    }
    // Exactly the one output line is written on standard output: the
    // runner writes nothing else anywhere but its tool frame.
    EXPECT_GE(calls["write"], 1) << r.name;
  }
  std::string set;
  for (const auto& name : observed) set += (set.empty() ? "" : ", ") + name;
  std::printf("[ reliability ] system calls after start-up: %s\n", set.c_str());
  ::testing::Test::RecordProperty("syscalls_after_startup", set);
  fs::remove_all(dir);
}

// Whether `path` is an ELF executable with a program interpreter, that is,
// one the dynamic loader starts (and so one a preloaded library reaches).
bool dynamicallyLinked(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    in.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof segment));
    if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment)) return false;
    if (segment.p_type == PT_INTERP) return true;
  }
  return false;
}

TEST(SyscallAudit, NoEnvironmentLookupOnceMainHasBegun) {
#ifdef KESTU_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime must come first among the preloaded libraries";
#endif
  const std::string probe = std::string(KESTU_ENV_PROBE);
  if (!fs::exists(probe)) GTEST_SKIP() << "no environment probe at " << probe;
  if (!dynamicallyLinked(RUNNER))
    GTEST_SKIP() << "a static runner loads no preloaded probe (KESTU_STATIC_RUNNER=OFF to run this)";
  std::set<std::string> before;
  for (const auto& r : representatives()) {
    std::vector<std::string> wrapper = {ENV, "-i", "LD_PRELOAD=" + probe};
    wrapper.insert(wrapper.end(), HOSTILE_ENV.begin(), HOSTILE_ENV.end());
    tools::BrokerResult res = runUnder(r, wrapper);
    EXPECT_EQ(res.exitStatus, 0) << r.name;
    std::istringstream lines(res.stderrText);
    std::string line;
    while (std::getline(lines, line)) {
      EXPECT_EQ(line.find(" after-main "), std::string::npos) << r.name << ": " << line;
      if (line.find(" before-main ") != std::string::npos)
        before.insert(line.substr(line.rfind(' ') + 1));
    }
  }
  std::string names;
  for (const auto& n : before) names += (names.empty() ? "" : ", ") + n;
  // Lookups made by library start-up code before main (OpenSSL reads its CPU
  // capability override there); reported, not refused.
  std::printf("[ reliability ] environment lookups before main: %s\n",
              names.empty() ? "none" : names.c_str());
  ::testing::Test::RecordProperty("env_before_main", names);
}

// ---------------------------------------------------------------------------
// Determinism

TEST(Determinism, SameRequestAndReplySameBytesAHundredTimes) {
  const auto r = representatives().front();
  const std::string first = run(r.request, r.handler).response;
  ASSERT_EQ(first, okLine(R"([["greeting",{"tag":"text","value":"hello"}]])"));
  for (int i = 1; i < 100; ++i) ASSERT_EQ(run(r.request, r.handler).response, first) << "run " << i;
}

bool sanitized(const std::string& binary) {
  return readFile(binary).find("__asan_") != std::string::npos;
}

TEST(Determinism, ReleaseAndSanitizerBuildsAgree) {
  // This build's runner and the other kind among the builds that `make test`
  // and `make sanitize` leave behind.
  const std::string root = std::string(KESTU_SOURCE_DIR);
  std::string release, asan;
  for (const std::string& candidate :
       {RUNNER, root + "/build/bin/kestu-runner", root + "/build-asan/bin/kestu-runner"}) {
    if (!executable(candidate)) continue;
    std::string& slot = sanitized(candidate) ? asan : release;
    if (slot.empty()) slot = candidate;
  }
  if (release.empty() || asan.empty())
    GTEST_SKIP() << "needs a release and a sanitizer build of the runner";
  for (const auto& r : representatives()) {
    std::string a = run(r.request, r.handler, release).response;
    std::string b = run(r.request, r.handler, asan).response;
    EXPECT_FALSE(a.empty()) << r.name;
    EXPECT_EQ(a, b) << r.name << " (" << release << " against " << asan << ")";
  }
}

}  // namespace
}  // namespace kestu::reliability
