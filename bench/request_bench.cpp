// Whole-request latency through the broker library, against two native
// floor programs (bench/floor.c, linked as the runner is) on the same broker
// and the same pipes: the plain floor (the descriptor checks, intake, one
// frame exchanged with the broker and one line) and the confined floor (the
// same, confined after intake as the runner is: limits, no_new_privs and a
// filter of the runner's calls). The small request (a few derives, one tool call
// answered with reported usage; at most 1.25 times the confined floor, peak
// resident set at most 2 MiB), the compute request (fold, sortBy, split and
// join over inputs of some size, one tool call; at most 3.5 times the plain
// floor) and each example (at most 1.5 times the confined floor).
//
// Each iteration runs one request of each of the three programs, in an order
// that rotates from one iteration to the next, so all see the same machine
// state; the reported time is the runner's, and the counters carry the
// medians, the ratios against both floors and the runner's peak resident set
// per request. The runner's answer is checked before anything is timed: a
// fast wrong answer fails the benchmark.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "broker/broker.h"
#include "broker/request.h"

namespace {

namespace fs = std::filesystem;
using namespace kestu::tools;

// KESTU_RUNNER names another runner binary to time (an older build, say).
const std::string RUNNER = std::getenv("KESTU_RUNNER")
                               ? std::getenv("KESTU_RUNNER")
                               : std::string(KESTU_BIN_DIR) + "/kestu-runner";
const std::string FLOOR = KESTU_FLOOR_PATH;
const std::string CONFINED_FLOOR = KESTU_CONFINED_FLOOR_PATH;
const std::string PEAK_RSS = KESTU_PEAK_RSS_PATH;

struct Example {
  std::string request;
  std::string reply;  // framed
};

using Inputs = std::vector<std::pair<std::string, Value>>;

// `dir` under the source tree, answered with its tool-reply.json as a plain
// value or, with `envelope`, as a reported result with usage.
Example prepare(const std::string& dirName, const Inputs& inputs = {}, bool envelope = false) {
  fs::path dir = fs::path(KESTU_SOURCE_DIR) / dirName;
  RequestSpec request;
  request.entry = "main.kestu";
  request.sources = sourcesRecord(readProject(dir));
  request.adapterVersion = defaultAdapterVersion();
  request.inputs = inputs;
  std::ifstream in(dir / "tool-reply.json");
  std::ostringstream text;
  text << in.rdbuf();
  Value record = kestu::base::parseJson(text.str());
  return {buildRequest(request),
          frame(envelope ? envelopeResultReply(1, record) : plainResultReply(1, record))};
}

// The compute request's inputs: 4,096 Ints, 512 Records with a Text key in
// a scrambled order, and 8 KiB of words.
Inputs computeInputs() {
  using namespace kestu::base;
  List numbers;
  for (int i = 0; i < 4096; ++i) numbers.push_back(number(i));
  List entries;
  for (int i = 0; i < 512; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "entry-%05u", (i * 2654435761u) % 512);
    MapBuilder r;
    r.set("name", text(name));
    r.set("rank", number(i));
    entries.push_back(Value(r.build()));
  }
  std::string words;
  while (words.size() < 8192 - 8) words += "word" + std::to_string(words.size() % 97) + " ";
  words.resize(8192, 'x');
  return {{"numbers", jsonTree(list(std::move(numbers)))},
          {"entries", jsonTree(list(std::move(entries)))},
          {"text", jsonTree(text(words))}};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_Request(benchmark::State& state, const Example& ex, const std::string& name) {
  auto handler = [&](std::string_view) { return ToolReply{ex.reply, false}; };
  BrokerOptions runner{RUNNER, {}, 30000};
  BrokerOptions floor{FLOOR, {}, 30000};
  BrokerOptions confined{CONFINED_FLOOR, {}, 30000};

  BrokerResult first = runRequest(runner, ex.request, handler);
  if (first.exitStatus != 0 ||
      first.response.rfind(R"({"format":"kestu-native-project-tools-json-v1","status":"ok")", 0) !=
          0 ||
      first.calls.size() != 1) {
    state.SkipWithError(
        ("runner did not answer " + name + " with a success: " + first.response).c_str());
    return;
  }
  for (const BrokerOptions* options : {&floor, &confined}) {
    BrokerResult floorFirst = runRequest(*options, ex.request, handler);
    if (floorFirst.exitStatus != 0 || floorFirst.response.empty() ||
        floorFirst.response.back() != '\n') {
      state.SkipWithError(
          ("the floor program " + options->runner + " did not answer with one line").c_str());
      return;
    }
  }

  // The peak resident set, through the small measuring program (a directly
  // spawned child would report this process's own when that is larger).
  long peakKb = 0;
  const std::string rssFile = "/tmp/kestu-bench-rss-" + std::to_string(::getpid());
  for (const BrokerOptions* options : {&floor, &runner}) {
    BrokerOptions measured{PEAK_RSS, {rssFile, options->runner}, 30000};
    BrokerResult m = runRequest(measured, ex.request, handler);
    std::ifstream in(rssFile);
    long kb = 0;
    in >> kb;
    if (options == &runner) {
      if (m.response != first.response) {
        state.SkipWithError("the answer changed when measured for its resident set");
        return;
      }
      peakKb = kb;
    } else {
      state.counters["floor_peak_rss_kb"] = static_cast<double>(kb);
    }
  }
  std::remove(rssFile.c_str());

  std::vector<double> runnerMs, floorMs, confinedMs;
  int turn = 0;
  for (auto _ : state) {
    bool same = true;
    double ms = 0;
    // Rotating the order keeps any one program from always running first.
    for (int k = 0; k < 3; ++k) {
      const int which = (turn + k) % 3;
      const BrokerOptions& options = which == 0 ? floor : which == 1 ? confined : runner;
      auto t0 = std::chrono::steady_clock::now();
      BrokerResult r = runRequest(options, ex.request, handler);
      const double elapsed =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (which == 2) {
        same = same && r.response == first.response;
        runnerMs.push_back(ms = elapsed);
      } else {
        same = same && r.exitStatus == 0;
        (which == 0 ? floorMs : confinedMs).push_back(elapsed);
      }
    }
    turn = (turn + 1) % 3;
    if (!same) {
      state.SkipWithError("the answer changed between requests");
      return;
    }
    state.SetIterationTime(ms / 1000.0);
  }
  // The median of each iteration's own ratio: steadier than the ratio of the
  // medians on a machine whose load drifts during the run.
  const auto pairRatio = [&](const std::vector<double>& base) {
    std::vector<double> pairs;
    for (std::size_t i = 0; i < runnerMs.size(); ++i)
      if (base[i] > 0) pairs.push_back(runnerMs[i] / base[i]);
    return median(pairs);
  };
  const double rm = median(runnerMs), fm = median(floorMs), cm = median(confinedMs);
  state.counters["runner_median_ms"] = rm;
  state.counters["floor_median_ms"] = fm;
  state.counters["confined_floor_median_ms"] = cm;
  state.counters["ratio"] = fm > 0 ? rm / fm : 0;
  state.counters["confined_ratio"] = cm > 0 ? rm / cm : 0;
  state.counters["pair_ratio"] = pairRatio(floorMs);
  state.counters["confined_pair_ratio"] = pairRatio(confinedMs);
  state.counters["peak_rss_kb"] = static_cast<double>(peakKb);
}

}  // namespace

int main(int argc, char** argv) {
  // KESTU_REQUEST_ITERATIONS overrides the iteration count (profiling runs).
  const char* iterations = std::getenv("KESTU_REQUEST_ITERATIONS");
  const int n = iterations ? std::atoi(iterations) : 60;
  const std::vector<std::pair<std::string, Example>> cases = {
      {"small", prepare("bench/requests/small", {}, true)},
      {"compute", prepare("bench/requests/compute", computeInputs())},
      {"research_brief", prepare("examples/research-brief")},
      {"support_triage", prepare("examples/support-triage")},
      {"release_notes", prepare("examples/release-notes")},
  };
  for (const auto& [name, ex] : cases)
    benchmark::RegisterBenchmark(("BM_Request/" + name).c_str(), BM_Request, ex, name)
        ->UseManualTime()
        ->Iterations(n)
        ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
