// What confinement costs the small request: the release runner against its
// unconfined twin (the same binary but for bench/unconfined_runner.cpp),
// interleaved, one request of each per iteration in alternating order, so
// both see the same machine state. Target: the confined median at most 2 % above the other.
// Both answers are checked before anything is timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

const std::string CONFINED = std::string(KESTU_BIN_DIR) + "/kestu-runner";
const std::string UNCONFINED = std::string(KESTU_BIN_DIR) + "/kestu-runner-unconfined";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_ConfinedAgainstUnconfined(benchmark::State& state) {
  const fs::path dir = fs::path(KESTU_SOURCE_DIR) / "bench/requests/small";
  RequestSpec requestSpec;
  requestSpec.entry = "main.kestu";
  requestSpec.sources = sourcesRecord(readProject(dir));
  requestSpec.adapterVersion = defaultAdapterVersion();
  const std::string request = buildRequest(requestSpec);
  std::ifstream in(dir / "tool-reply.json");
  std::ostringstream reply;
  reply << in.rdbuf();
  const std::string framed = frame(envelopeResultReply(1, kestu::base::parseJson(reply.str())));
  const ToolHandler handler = [&](std::string_view) { return ToolReply{framed, false}; };

  BrokerOptions on, off;
  on.runner = CONFINED;
  off.runner = UNCONFINED;
  const BrokerResult expected = runRequest(on, request, handler);
  if (expected.exitStatus != 0 ||
      expected.response.find("\"status\":\"ok\"") == std::string::npos ||
      runRequest(off, request, handler).response != expected.response) {
    state.SkipWithError(("wrong answer: " + expected.response.substr(0, 200)).c_str());
    return;
  }

  std::vector<double> onMs, offMs;
  bool confinedFirst = false;
  const auto timed = [&](const BrokerOptions& runner, std::vector<double>& into) {
    auto t0 = std::chrono::steady_clock::now();
    BrokerResult r = runRequest(runner, request, handler);
    into.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    return r.response == expected.response;
  };
  for (auto _ : state) {
    // The order alternates, so that neither runner always comes second.
    bool same =
        confinedFirst ? timed(on, onMs) && timed(off, offMs) : timed(off, offMs) && timed(on, onMs);
    confinedFirst = !confinedFirst;
    if (!same) {
      state.SkipWithError("an answer changed while timing");
      return;
    }
    state.SetIterationTime(onMs.back() / 1000.0);
  }
  const double on50 = median(onMs), off50 = median(offMs);
  state.counters["confined_median_ms"] = on50;
  state.counters["unconfined_median_ms"] = off50;
  state.counters["cost_percent"] = (on50 / off50 - 1) * 100;
}
BENCHMARK(BM_ConfinedAgainstUnconfined)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
