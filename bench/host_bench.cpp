// Whole-process cost of the host: the test runner whose driver answers at
// once, against the floor program, interleaved (one floor run, then one
// runner run, per iteration) so both see the same machine state. The time
// reported is the runner's; the counters carry both medians, their ratio
// (target at most 1.5) and the runner's peak resident set for a 1 KiB
// request (target at most 4096 KiB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "spawn.h"

namespace {

const std::string RUNNER = std::string(KESTU_BIN_DIR) + "/kestu-test-runner";
const std::string FLOOR = std::string(KESTU_BIN_DIR) + "/kestu-floor";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_RunnerAgainstFloor(benchmark::State& state) {
  const std::string payload(1024 - 5, 'x');
  const std::string request = "emit " + payload;  // 1 KiB
  const std::string expected = payload + "\n";

  for (const auto* path : {&FLOOR, &RUNNER}) {
    auto r = kestu::bench::spawn(*path, request);
    if (!r.exitedWith(0) || r.output != expected) {
      state.SkipWithError(("wrong answer from " + *path + ": " + r.output.substr(0, 200)).c_str());
      return;
    }
  }

  std::vector<double> runnerMs, floorMs;
  long peakKiB = 0;
  for (auto _ : state) {
    auto f = kestu::bench::spawn(FLOOR, request);
    auto r = kestu::bench::spawn(RUNNER, request);
    if (r.output != expected || f.output != expected) {
      state.SkipWithError("an answer changed while timing");
      return;
    }
    floorMs.push_back(f.wallMs);
    runnerMs.push_back(r.wallMs);
    peakKiB = std::max(peakKiB, r.peakRssKiB);
    state.SetIterationTime(r.wallMs / 1000.0);
  }
  const double rm = median(runnerMs), fm = median(floorMs);
  state.counters["runner_median_ms"] = rm;
  state.counters["floor_median_ms"] = fm;
  state.counters["ratio"] = rm / fm;
  state.counters["runner_peak_rss_kib"] = static_cast<double>(peakKiB);
}
BENCHMARK(BM_RunnerAgainstFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(400);

}  // namespace

BENCHMARK_MAIN();
