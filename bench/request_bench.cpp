// Whole-request latency of each example through the broker library, against
// the minimal native floor program on the same broker and the same pipes.
//
// Each iteration runs one floor request and then one runner request, so both
// see the same machine state; the reported time is the runner's, and the
// counters carry both medians, their ratio (the target is at most 2.0) and
// the runner's peak resident set per request. The runner's answer is checked
// before anything is timed: a fast wrong answer fails the benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "broker.h"
#include "request.h"

namespace {

namespace fs = std::filesystem;
using namespace kestu::tools;

const std::string RUNNER = std::string(KESTU_BIN_DIR) + "/kestu-runner";
const std::string FLOOR = KESTU_FLOOR_PATH;

struct Example {
  std::string request;
  std::string reply;  // framed
};

Example prepare(const std::string& name) {
  fs::path dir = fs::path(KESTU_SOURCE_DIR) / "examples" / name;
  RequestSpec request;
  request.entry = "main.kestu";
  request.sources = sourcesRecord(readProject(dir));
  request.adapterVersion = defaultAdapterVersion();
  std::ifstream in(dir / "tool-reply.json");
  std::ostringstream text;
  text << in.rdbuf();
  return {buildRequest(request), frame(plainResultReply(1, kestu::base::parseJson(text.str())))};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_Request(benchmark::State& state, const std::string& name) {
  Example ex = prepare(name);
  auto handler = [&](std::string_view) { return ToolReply{ex.reply, false}; };
  BrokerOptions runner{RUNNER, {}, 30000};
  BrokerOptions floor{FLOOR, {}, 30000};

  BrokerResult first = runRequest(runner, ex.request, handler);
  if (first.exitStatus != 0 ||
      first.response.rfind(R"({"format":"kestu-native-project-tools-json-v1","status":"ok")", 0) !=
          0 ||
      first.calls.size() != 1) {
    state.SkipWithError(
        ("runner did not answer " + name + " with a success: " + first.response).c_str());
    return;
  }
  BrokerResult floorFirst = runRequest(floor, ex.request, handler);
  if (floorFirst.exitStatus != 0 || floorFirst.response.empty() ||
      floorFirst.response.back() != '\n') {
    state.SkipWithError("the floor program did not answer with one line");
    return;
  }

  std::vector<double> runnerMs, floorMs;
  long peakKb = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    BrokerResult f = runRequest(floor, ex.request, handler);
    auto t1 = std::chrono::steady_clock::now();
    BrokerResult r = runRequest(runner, ex.request, handler);
    auto t2 = std::chrono::steady_clock::now();
    if (r.response != first.response || f.exitStatus != 0) {
      state.SkipWithError("the answer changed between requests");
      return;
    }
    floorMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    double ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
    runnerMs.push_back(ms);
    peakKb = std::max(peakKb, r.peakRssKb);
    state.SetIterationTime(ms / 1000.0);
  }
  double rm = median(runnerMs), fm = median(floorMs);
  state.counters["runner_median_ms"] = rm;
  state.counters["floor_median_ms"] = fm;
  state.counters["ratio"] = fm > 0 ? rm / fm : 0;
  state.counters["peak_rss_kb"] = static_cast<double>(peakKb);
}

BENCHMARK_CAPTURE(BM_Request, research_brief, std::string("research-brief"))
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Request, support_triage, std::string("support-triage"))
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Request, release_notes, std::string("release-notes"))
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
