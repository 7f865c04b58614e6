// What the runner does to the machine: after start-up it makes only the
// system calls of its pipes, its memory and its clock (no files, sockets or
// processes), reads no environment, and answers the same request and reply
// with the same bytes every time and in every build.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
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

// The system calls of one runner process, from its own execve on: those of
// its start-up in main (from its first act, ignoring SIGPIPE, to the
// installation of its filter) and those it makes confined.
struct RunnerCalls {
  std::map<std::string, int> setUp;
  std::map<std::string, int> confined;
  std::vector<std::string> refused;  // confined calls that failed with EPERM
  bool filtered = false;
  bool bridged = false;  // read descriptor 3 or wrote descriptor 4 unconfined
  bool isRunner = false;
  std::string failure;
};

RunnerCalls callsOf(const std::string& trace) {
  std::istringstream lines(trace);
  std::string line;
  enum { Before, Loaded, Main, Confined } state = Before;
  RunnerCalls calls;
  while (std::getline(lines, line)) {
    // "[PID ]name(args) = result"; the PID is missing in per-process files.
    std::size_t from = 0;
    while (from < line.size() && std::isdigit(static_cast<unsigned char>(line[from]))) ++from;
    std::string rest = line.substr(line.find_first_not_of(' ', from) == std::string::npos
                                       ? line.size()
                                       : line.find_first_not_of(' ', from));
    auto paren = rest.find('(');
    if (paren == std::string::npos || rest.rfind("+++", 0) == 0 || rest.rfind("---", 0) == 0)
      continue;
    std::string name = rest.substr(0, paren);
    if (state == Before) {
      if (name == "execve" && rest.find("\"" + RUNNER + "\"") != std::string::npos &&
          rest.find("= 0") != std::string::npos)
        state = Loaded;
      continue;
    }
    if (state == Loaded) {
      if (name == "rt_sigaction" && rest.find("SIGPIPE") != std::string::npos) state = Main;
      continue;
    }
    if (state == Main) {
      ++calls.setUp[name];
      if (rest.rfind("read(3,", 0) == 0 || rest.rfind("write(4,", 0) == 0) calls.bridged = true;
      if (name == "prctl" && rest.find("PR_SET_SECCOMP") != std::string::npos &&
          rest.find(") = 0") != std::string::npos) {
        state = Confined;
        calls.filtered = true;
      }
      continue;
    }
    ++calls.confined[name];
    if (rest.find("= -1 EPERM") != std::string::npos) calls.refused.push_back(rest);
  }
  calls.isRunner = state != Before;
  if (calls.isRunner && state == Loaded)
    calls.failure = "the runner's start of main was not found in the trace";
  return calls;
}

// Start-up in main: the descriptors it was handed, the request buffer and
// intake, a large request's huge-page advice for the allocator's pool, the
// stack limit, the signal dispositions and the confinement
// itself (descriptor and resource limits, the persona, no-new-privileges and
// the filter); a runner that refuses its invocation, its descriptors or its
// intake answers from there (poll, write, exit_group; a termination request
// during intake returns from its handler) and is never confined.
const std::set<std::string> SET_UP = {
    "rt_sigaction", "read",      "newfstatat", "fstat",     "fcntl",        "mmap",        "munmap",
    "brk",          "prlimit64", "getrlimit",  "setrlimit", "close_range",  "personality", "prctl",
    "poll",         "write",     "exit_group", "futex",     "rt_sigreturn", "madvise",
};

// Confined: what the filter allows, written out independently of its table
// so that a change to either shows here. Descriptors it checks as well.
const std::set<std::string> CONFINED = {
    "read",  "write",         "poll",  "mmap",         "munmap",     "brk",
    "futex", "clock_gettime", "close", "rt_sigreturn", "exit_group",
};

// Without confinement (a build for tracing tools) everything after main.
const std::set<std::string> UNCONFINED = {
    "read",          "write",      "close",        "fcntl",        "newfstatat", "fstat",
    "mmap",          "munmap",     "mremap",       "brk",          "madvise",    "mprotect",
    "prlimit64",     "getrlimit",  "setrlimit",    "futex",        "poll",       "ppoll",
    "clock_gettime", "exit_group", "rt_sigaction", "rt_sigreturn",
};

#ifdef KESTU_CONFINED
constexpr bool CONFINED_BUILD = true;
#else
constexpr bool CONFINED_BUILD = false;
#endif

// Checks one runner's calls; adds the confined ones to `observed`.
void expectWithinTheFilter(const RunnerCalls& calls, const std::string& label,
                           std::set<std::string>& observed) {
  EXPECT_EQ(calls.failure, "") << label;
  // Confined from the end of intake, or not at all in a build for tracing
  // tools; a runner that ended before that never touched the bridge.
  if (CONFINED_BUILD && !calls.filtered) {
    EXPECT_FALSE(calls.bridged) << label << ": the bridge was used without the filter";
  }
  if (!CONFINED_BUILD) {
    EXPECT_FALSE(calls.filtered) << label;
  }
  const std::set<std::string>& setUp = CONFINED_BUILD ? SET_UP : UNCONFINED;
  for (const auto& [name, count] : calls.setUp)
    EXPECT_TRUE(setUp.count(name))
        << label << ": the runner called " << name << " " << count << " times before its filter";
  for (const auto& [name, count] : calls.confined) {
    observed.insert(name);
    EXPECT_TRUE(CONFINED.count(name))
        << label << ": the confined runner called " << name << " " << count << " times";
  }
  // A correct run needs nothing the filter refuses.
  for (const std::string& call : calls.refused) ADD_FAILURE() << label << ": refused " << call;
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out.empty() ? "none" : out;
}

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

TEST(SyscallAudit, OnlyPipesMemoryAndClockOnceConfined) {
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

    RunnerCalls calls = callsOf(readFile(trace));
    EXPECT_TRUE(calls.isRunner) << r.name;
    expectWithinTheFilter(calls, r.name, observed);
    // The one output line is written on standard output.
    EXPECT_GE(calls.confined["write"] + calls.setUp["write"], 1) << r.name;
  }
  std::printf("[ reliability ] system calls once confined: %s\n", joined(observed).c_str());
  ::testing::Test::RecordProperty("syscalls_confined", joined(observed));
  fs::remove_all(dir);
}

// Every runner that the end-to-end cases and the reliability set start, among
// them the 16 MiB intake, the 256 MiB cap reached, a broker that never
// answers and one that answers byte by byte, stays within its filter and
// needs nothing the filter refuses. Left out: the two cases that only wait
// out the 15 s and 20 s deadlines (the 1000 ms case makes the same calls)
// and the stdout nobody reads, which waits out the deadline too.
TEST(SyscallAudit, EveryRunnerOfTheEndToEndAndReliabilitySets) {
#ifdef KESTU_SANITIZED
  GTEST_SKIP() << "the audit is of the release runner; sanitizer runtimes open files of their own";
#endif
  if (!executable(STRACE)) GTEST_SKIP() << "strace is not installed at " << STRACE;
  const fs::path dir =
      fs::temp_directory_path() / ("kestu-audit-sets-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string bin = KESTU_BIN_DIR;
  const std::vector<std::pair<std::string, std::string>> suites = {
      {"e2e", bin + "/e2e_tests"},
      {"reliability", bin + "/reliability_tests --gtest_filter=Adversarial.*:HostileEnvironment.*"
                            ":-Adversarial.BrokerThatNeverAnswersAtTheDefaultDeadline"
                            ":Adversarial.DriverThatNeverReturnsMeetsTheHostDeadline"
                            ":HostileEnvironment.StandardOutputNobodyReadsMeetsTheDeadline"},
  };
  std::set<std::string> observed;
  int runners = 0;
  for (const auto& [name, command] : suites) {
    const std::string log = (dir / (name + ".log")).string();
    const std::string traced =
        STRACE + " -f -ff -qq -o " + (dir / name).string() + " " + command + " >" + log + " 2>&1";
    EXPECT_EQ(std::system(traced.c_str()), 0) << name << ": " << readFile(log).substr(0, 4000);
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string file = entry.path().filename().string();
      if (file.rfind(name + ".", 0) != 0 || file == name + ".log") continue;
      RunnerCalls calls = callsOf(readFile(entry.path()));
      if (!calls.isRunner) continue;
      ++runners;
      expectWithinTheFilter(calls, name + " process " + file, observed);
    }
  }
  EXPECT_GT(runners, 80);
  std::set<std::string> unused;
  for (const auto& call : CONFINED)
    if (!observed.count(call)) unused.insert(call);
  std::printf(
      "[ reliability ] %d runners; system calls once confined: %s; allowed but not made: %s\n",
      runners, joined(observed).c_str(), joined(unused).c_str());
  ::testing::Test::RecordProperty("syscalls_confined_all", joined(observed));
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
    GTEST_SKIP()
        << "a static runner loads no preloaded probe (KESTU_STATIC_RUNNER=OFF to run this)";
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
