// Reactive session against a fresh run: a program of 16 Int[] inputs (128
// elements each) and 256 derives, each a hashing fold over one of the
// inputs, after one input has changed. The session re-runs with its previous state, so only
// the 16 derives that read the changed input are computed and the other 240
// come from its cache; `execute` computes all 256 from nothing.
//
// Each iteration changes one input (in turn) to a list never seen before and
// times the session update and a fresh `execute` of the same program on the
// same inputs, interleaved so both see the same machine state. Before timing,
// both answers are checked against each other and against the folds worked
// out here. The reported time is the update's; the counters carry both
// medians and the speedup (execute median / update median).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/loop.h"
#include "base/text.h"
#include "compiler/compiler.h"
#include "runtime/runtime.h"

namespace {

using kestu::base::Value;
namespace base = kestu::base;
namespace runtime = kestu::runtime;

constexpr int INPUTS = 16;
constexpr int DERIVES = 256;
constexpr int ELEMENTS = 128;

std::string programSource() {
  std::string s =
      "fn mix(s: Int, v: Int) -> Int { return (s * 31 + v) |> remainder(1000000007) } kestusky b {";
  for (int i = 0; i < INPUTS; ++i) s += " input xs" + std::to_string(i) + ": Int[]";
  for (int k = 0; k < DERIVES; ++k)
    s += " derive d" + std::to_string(k) + ": Int = xs" + std::to_string(k % INPUTS) +
         " |> fold(mix, " + std::to_string(k) + ")";
  for (int k = 0; k < DERIVES; k += INPUTS + 1) s += " output d" + std::to_string(k);
  return s + " }";
}

// Input i's list in generation g: every generation is a new content.
std::vector<double> listOf(int i, long g) {
  std::vector<double> xs(ELEMENTS);
  for (int e = 0; e < ELEMENTS; ++e) xs[e] = static_cast<double>(i * 1000 + e + g * 7);
  return xs;
}

Value listValue(const std::vector<double>& xs) {
  base::List items;
  items.reserve(xs.size());
  for (double x : xs) items.push_back(base::number(x));
  return Value(std::move(items));
}

std::string inputName(int i) { return "xs" + std::to_string(i); }

const Value& member(const Value& map, const std::string& key) {
  const Value* v = map.asMap().find(base::fromUtf8(key));
  if (!v) throw std::runtime_error("missing member " + key);
  return *v;
}

Value await(const base::Future<Value>& f) {
  base::loop().runUntil([&] { return f.settled(); });
  return f.get();
}

struct Setup {
  kestu::compiler::ProgramPtr program =
      kestu::compiler::compileModule(base::fromUtf8(programSource()), Value());
  std::vector<long> generation = std::vector<long>(INPUTS, 0);
  Value budget =
      base::parseJson(R"({"maxSteps":9007199254740991,"maxOutputBytes":9007199254740991})");

  Value inputs() const {
    base::MapBuilder m;
    for (int i = 0; i < INPUTS; ++i) m.set(inputName(i), listValue(listOf(i, generation[i])));
    return Value(m.build());
  }
  Value executeOptions() const {
    base::MapBuilder o;
    o.set("budget", budget);
    return Value(o.build());
  }
  // The session keeps what it reuses: an LRU cache, so that hits keep the
  // live entries and the stale ones of changed inputs are evicted first.
  Value sessionOptions() const {
    base::MapBuilder o;
    o.set("budget", budget);
    o.set("cache", runtime::createRuntimeCache(base::parseJson(R"({"policy":"lru"})")));
    return Value(o.build());
  }
};

// d_k folds its input's list from k: s -> (s * 31 + v) mod 1000000007.
bool answersHold(const Setup& setup, const Value& receipt) {
  const Value& values = member(receipt, "values");
  for (int k = 0; k < DERIVES; ++k) {
    long long acc = k;
    for (double x : listOf(k % INPUTS, setup.generation[k % INPUTS]))
      acc = (acc * 31 + static_cast<long long>(x)) % 1000000007;
    const double expected = static_cast<double>(acc);
    if (member(values, "d" + std::to_string(k)).asNumber() != expected) return false;
  }
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_SessionUpdateAgainstExecute(benchmark::State& state) {
  Setup setup;
  runtime::ReactiveSession session(setup.program, setup.sessionOptions());
  Value first = await(session.update(setup.inputs()));
  if (!answersHold(setup, first)) {
    state.SkipWithError("the first session run has wrong answers");
    return;
  }

  // Check: after one change, the update agrees with a fresh run and the folds,
  // and it computed only the 16 derives of the changed input.
  setup.generation[3] += 1;
  base::MapBuilder patch;
  patch.set(inputName(3), listValue(listOf(3, setup.generation[3])));
  Value updated = await(session.update(Value(patch.build())));
  Value fresh = await(runtime::execute(setup.program, setup.inputs(), setup.executeOptions()));
  const Value& metrics = member(updated, "metrics");
  if (!answersHold(setup, updated) ||
      base::toJson(member(updated, "values")) != base::toJson(member(fresh, "values")) ||
      member(metrics, "computedDerives").asNumber() != INPUTS ||
      member(metrics, "cacheHits").asNumber() != DERIVES - INPUTS ||
      member(metrics, "inputHashes").asNumber() != 1) {
    state.SkipWithError("the session update disagrees with a fresh run or did not reuse its cache");
    return;
  }

  using Clock = std::chrono::steady_clock;
  std::vector<double> updateUs, executeUs;
  long step = 0;
  for (auto _ : state) {
    const int changed = static_cast<int>(step++ % INPUTS);
    setup.generation[changed] += 1;
    base::MapBuilder p;
    p.set(inputName(changed), listValue(listOf(changed, setup.generation[changed])));
    Value patchValue(p.build());
    const Value inputs = setup.inputs();
    const Value options = setup.executeOptions();

    const auto u0 = Clock::now();
    Value u = await(session.update(patchValue));
    const auto u1 = Clock::now();
    Value e = await(runtime::execute(setup.program, inputs, options));
    const auto e1 = Clock::now();
    benchmark::DoNotOptimize(u);
    benchmark::DoNotOptimize(e);

    const double us = std::chrono::duration<double, std::micro>(u1 - u0).count();
    updateUs.push_back(us);
    executeUs.push_back(std::chrono::duration<double, std::micro>(e1 - u1).count());
    state.SetIterationTime(us / 1e6);
  }
  const double um = median(updateUs), em = median(executeUs);
  state.counters["update_median_us"] = um;
  state.counters["execute_median_us"] = em;
  state.counters["speedup"] = um > 0 ? em / um : 0;
}
BENCHMARK(BM_SessionUpdateAgainstExecute)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(400);

// The update alone, for profiling it apart from the fresh runs.
void BM_SessionUpdate(benchmark::State& state) {
  Setup setup;
  runtime::ReactiveSession session(setup.program, setup.sessionOptions());
  await(session.update(setup.inputs()));
  long step = 0;
  for (auto _ : state) {
    const int changed = static_cast<int>(step++ % INPUTS);
    setup.generation[changed] += 1;
    base::MapBuilder p;
    p.set(inputName(changed), listValue(listOf(changed, setup.generation[changed])));
    benchmark::DoNotOptimize(await(session.update(Value(p.build()))));
  }
}
BENCHMARK(BM_SessionUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
