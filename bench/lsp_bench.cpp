// The language server's answer to an edit: from a didChange of one file of a
// 16-file project to the diagnostics of every file of it, in process (the
// pipe adds tens of microseconds). The target is 5 ms. The project is an
// entry and fifteen libraries of about 3 KiB each (48 KiB in all), with
// schemas, stages and import chains, as a large real project would be.
//
// A second figure is the resident set over 10,000 edits, alternating a broken
// and a sound text: it should not grow once the first analyses have warmed
// the allocator.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "lsp/server.h"

namespace {

namespace fs = std::filesystem;
using namespace kestu;

// Writes a generated project to a temporary directory, creates a language server in the same
// process and feeds it JSON-RPC messages as an editor would. Each benchmark initializes the
// server, opens one document and sends whole-text changes that switch between a sound text and one
// with a single unknown name. The first two count the published diagnostics before timing starts,
// so a server that skipped the analysis could not post a good figure; the last samples resident
// memory instead. Document versions continue from the 1 that openMessage sends.
constexpr int LIBRARIES = 15;
constexpr std::size_t LIBRARY_BYTES = 3072;

// Pads to two digits, so library 7 is m07; the import lines, the files on disk and the uri in
// BM_ChangeLibrary must agree on this form.
std::string libName(int i) { return "m" + std::to_string(i / 10) + std::to_string(i % 10); }

// Library i imports g of library i - 1 unless i is a multiple of 4, which gives the chains 0-3,
// 4-7, 8-11 and 12-14. The import and the call at the end of g use the same condition and must
// change together.
std::string libText(int i) {
  std::string n = std::to_string(i);
  std::string s;
  // Chains of at most four libraries keep the import depth within bounds.
  if (i % 4 != 0)
    s += "import { g" + std::to_string(i - 1) + " } from \"./" + libName(i - 1) + ".kestu\";\n";
  s += "// Library " + n + ": ranking helpers over the records a tool returns.\n";
  s += "schema Item" + n + " { title: Text, score: Float, tags: Text[] }\n";
  s += "fn score" + n + "(entry: Record) -> Float {\n  return entry |> asSchema(Item" + n +
       ") |> field(\"score\")\n}\n";
  s += "fn keep" + n + "(entry: Record) -> Truth {\n  return score" + n + "(entry) >= 0.5\n}\n";
  s += "fn rank" + n + "(entry: Record) -> Float {\n  return 0.0 - score" + n + "(entry)\n}\n";
  s += "fn g" + n + "(x: Int) -> Int {\n  let y: Int = x * " + std::to_string(i + 2) +
       ";\n  return y";
  if (i % 4 != 0) s += " + g" + std::to_string(i - 1) + "(x)";
  s += "\n}\n";
  // Whole comment lines fill the text, so it ends less than one line short of LIBRARY_BYTES and
  // never above it.
  const std::string note = "// notes kept beside the code, as real projects do: why, not what.\n";
  while (s.size() + note.size() <= LIBRARY_BYTES) s += note;
  return s;
}

// The broken form misspells limit once, in total7, so exactly one diagnostic is expected. The
// literal becomes the default of input limit; callers pass a new number for each edit, so no text
// repeats an earlier one, even between two sound versions.
std::string mainText(bool broken, int literal) {
  std::string s;
  for (int i = 0; i < LIBRARIES; ++i) {
    std::string n = std::to_string(i);
    s += "import { g" + n + ", keep" + n + ", rank" + n + ", score" + n + " } from \"./lib/" +
         libName(i) + ".kestu\";\n";
  }
  s += "effect fn search(request: Record) -> Record {\n  return tools.call(request)\n}\n";
  s += "kestusky big {\n  use tools\n  input topic: Text = \"batteries\"\n  input limit: Int = " +
       std::to_string(literal) + "\n";
  s += "  derive response: Record = search({query: topic, limit: limit})\n";
  s += "  derive items: Record[] = readRecords(response, \"results\")\n";
  for (int i = 0; i < LIBRARIES; ++i) {
    std::string n = std::to_string(i);
    s += "  derive best" + n + ": Float[] = items |> filter(keep" + n + ") |> sortBy(rank" + n +
         ") |> take(3) |> each(score" + n + ")\n";
    s += "  derive total" + n + ": Int = g" + n + "(" + (broken && i == 7 ? "limt" : "limit") +
         ")\n";
  }
  s += "  output best0\n  output total14\n}\n";
  return s;
}

// Owns the directory for one benchmark run. The process id in its name keeps simultaneous runs
// apart, and the benchmarks declare the project before the server, so the files outlive it.
class Project {
 public:
  Project() {
    root_ = fs::temp_directory_path() / ("kestu-lsp-bench-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "lib");
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before a server can read it.
    std::ofstream(root_ / "main.kestu") << mainText(false, 5);
    for (int i = 0; i < LIBRARIES; ++i)
      std::ofstream(root_ / "lib" / (libName(i) + ".kestu")) << libText(i);
  }
  ~Project() { fs::remove_all(root_); }
  std::string uri(const std::string& path) const { return "file://" + (root_ / path).string(); }

 private:
  fs::path root_;
};

// Inserts params as they are, so the caller must pass finished JSON.
std::string message(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + "}";
}

// The result brings its own quotation marks, which is why the messages below put none around the
// text.
std::string quoted(const std::string& text) { return base::quotedText(base::fromUtf8(text)); }

std::string openMessage(const std::string& uri, const std::string& text) {
  return message("textDocument/didOpen", R"({"textDocument":{"uri":")" + uri +
                                             R"(","languageId":"kestu","version":1,"text":)" +
                                             quoted(text) + "}}");
}

// A content change without a range replaces the whole document, so each edit carries the full
// text.
std::string changeMessage(const std::string& uri, const std::string& text, int version) {
  return message("textDocument/didChange",
                 R"({"textDocument":{"uri":")" + uri + R"(","version":)" + std::to_string(version) +
                     R"(},"contentChanges":[{"text":)" + quoted(text) + "}]}");
}

// Diagnostics published in `out`, counted over all files.
std::size_t diagnosticCount(const std::vector<std::string>& out, std::size_t& files) {
  std::size_t count = 0;
  files = 0;
  for (const auto& m : out) {
    base::Value v = base::parseJson(m);
    const base::Value* params = v.asMap().find(u"params");
    // Replies without params are passed over; any message that has them is taken as a publication
    // and must hold a diagnostics list.
    if (!params) continue;
    // A file with an empty list still counts, which lets the checks tell a cleared file from one
    // that was not reported.
    ++files;
    count += params->asMap().find(u"diagnostics")->asList().size();
  }
  return count;
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("lsp benchmark: ") + what);
}

void BM_ChangeEntry(benchmark::State& state) {
  Project project;
  lsp::Server server;
  server.handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  std::string uri = project.uri("main.kestu");
  server.handle(openMessage(uri, mainText(false, 5)));
  std::size_t files = 0;
  // The left side of && runs first, so files is already set when it is compared. The 16 are the
  // entry and its fifteen libraries, though only the entry was opened.
  check(diagnosticCount(server.handle(changeMessage(uri, mainText(true, 6), 2)), files) == 1 &&
            files == 16,
        "the broken entry must give one diagnostic over 16 files");
  check(diagnosticCount(server.handle(changeMessage(uri, mainText(false, 7), 3)), files) == 0 &&
            files == 16,
        "the sound entry must clear it");
  int version = 4;
  for (auto _ : state) {
    // Starts with version 4, which is even and so broken, after the sound version 3: every timed
    // edit changes the outcome. Building the text and the message is inside the timed loop and
    // part of the figure.
    auto out = server.handle(changeMessage(uri, mainText(version % 2 == 0, version), version));
    benchmark::DoNotOptimize(out);
    ++version;
  }
}
BENCHMARK(BM_ChangeEntry)->Unit(benchmark::kMillisecond);

void BM_ChangeLibrary(benchmark::State& state) {
  Project project;
  lsp::Server server;
  server.handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  std::string uri = project.uri("lib/m07.kestu");
  std::string sound = libText(7), broken = libText(7);
  // The first match is in g7, whose result becomes z + g6(x) with z undeclared. Both strings have
  // 8 characters, so the file keeps its size.
  broken.replace(broken.find("return y"), 8, "return z");
  server.handle(openMessage(uri, sound));
  std::size_t files = 0;
  // Only the library is open here, so the server has to reach the entry and the other libraries
  // from a file in lib.
  check(diagnosticCount(server.handle(changeMessage(uri, broken, 2)), files) == 1 && files == 16,
        "the broken library must give one diagnostic over 16 files");
  int version = 3;
  for (auto _ : state) {
    // Version 3 is odd and sends the sound text after the broken version 2, so the alternation
    // holds from the first timed edit.
    auto out = server.handle(changeMessage(uri, version % 2 ? sound : broken, version));
    benchmark::DoNotOptimize(out);
    ++version;
  }
}
BENCHMARK(BM_ChangeLibrary)->Unit(benchmark::kMillisecond);

// The first two fields of statm are the total and the resident size in pages; with 4096-byte
// pages, 1000 resident pages give 4000 KiB. If the file cannot be read the result is 0.
long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_TenThousandEdits(benchmark::State& state) {
  Project project;
  for (auto _ : state) {
    lsp::Server server;
    server.handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    std::string uri = project.uri("main.kestu");
    server.handle(openMessage(uri, mainText(false, 5)));
    long before = 0;
    for (int i = 0; i < 10000; ++i) {
      // Sampled before edit 500 is sent, so 500 edits have warmed the allocator by then.
      if (i == 500) before = residentKiB();
      benchmark::DoNotOptimize(server.handle(changeMessage(uri, mainText(i % 2 == 1, i), i + 2)));
    }
    // Read while the server is still alive, so the growth includes whatever it keeps between
    // edits. It is only reported; no limit is enforced here.
    long after = residentKiB();
    state.counters["rss_kib_at_500"] = static_cast<double>(before);
    state.counters["rss_kib_at_10000"] = static_cast<double>(after);
    state.counters["growth_kib"] = static_cast<double>(after - before);
  }
}
BENCHMARK(BM_TenThousandEdits)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
