// Evaluator throughput: whole `execute` runs of programs compiled from
// source, reported in steps per second (the ledger's own count). Each
// benchmark checks its program's answer once before timing it.
//
//   fold     a fold over 4,096 Ints
//   sortBy   a sortBy of 4,096 Records by a Text key
//   each     an each with a user function doing arithmetic and text concatenation
//   full     a run of close to 100,000 steps (the default step budget)
//   overhead the fold's input with next to no evaluation
//   evaluator the fold and the each evaluated without the run around them
//
// The peak resident set (VmHWM) after the runs is reported as a counter.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "base/loop.h"
#include "base/text.h"
#include "compiler/compiler.h"
#include "runtime/budget.h"
#include "runtime/context.h"
#include "runtime/evaluator.h"
#include "runtime/ledger.h"
#include "runtime/options.h"
#include "runtime/plan.h"
#include "runtime/runtime.h"

namespace {

using kestu::base::Value;
namespace base = kestu::base;
namespace runtime = kestu::runtime;

kestu::compiler::ProgramPtr compile(const std::string& source) {
  return kestu::compiler::compileModule(base::fromUtf8(source), Value());
}

Value runOnce(const kestu::compiler::ProgramPtr& program, const Value& inputs,
              const Value& options) {
  base::Future<Value> f = runtime::execute(program, inputs, options);
  base::loop().runUntil([&] { return f.settled(); });
  return f.get();
}

const Value& member(const Value& map, const char* key) {
  return *map.asMap().find(base::fromUtf8(key));
}

double peakRssMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void runBenchmark(benchmark::State& state, const std::string& source, const Value& inputs,
                  const std::string& expected, const Value& options = base::parseJson("{}")) {
  auto program = compile(source);
  Value receipt = runOnce(program, inputs, options);
  const std::string answer = base::toJson(member(member(receipt, "outputs"), "x"));
  if (answer.substr(0, expected.size()) != expected) {
    state.SkipWithError(("wrong answer: " + answer.substr(0, 80)).c_str());
    return;
  }
  const double steps = member(member(receipt, "metrics"), "runSteps").asNumber();
  for (auto _ : state) benchmark::DoNotOptimize(runOnce(program, inputs, options));
  state.counters["steps"] = steps;
  state.counters["steps/s"] = benchmark::Counter(steps * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  state.counters["peakRssMiB"] = peakRssMiB();
}

// The evaluator alone: the derives of the program evaluated over admitted
// inputs with a fresh ledger per iteration, without the run around them
// (input hashing, the receipt, the cache).
void evalBenchmark(benchmark::State& state, const std::string& source, const Value& inputs,
                   std::int64_t maxSteps) {
  auto program = compile(source);
  const runtime::Plan& plan = runtime::planFor(program);
  base::MapPtr admitted = runtime::inputCopy(program, inputs);
  runtime::Budget budget;
  budget.maxSteps = maxSteps;
  runtime::TaskPool pool;
  std::int64_t steps = 0;
  for (auto _ : state) {
    runtime::Ledger ledger(budget);
    base::AbortController controller;
    runtime::EvaluationContext ctx(program.get(), &ledger, controller.signal(),
                                   runtime::now() + 15000);
    ctx.plan = &plan;
    ctx.functions = &plan.functions;
    ctx.pool = &pool;
    std::vector<Value> trace;
    runtime::Evaluator evaluator(ctx, plan, nullptr, base::List{}, trace);
    runtime::Environment env;
    for (const auto& input : program->inputs)
      env.bind(input.name, runtime::ev(*admitted->find(input.name), input.type));
    for (const auto& derive : program->derives) {
      ctx.step();
      runtime::Typed value = evaluator.evaluateNow(derive.expression, env);
      env.bind(derive.name,
               runtime::ev(runtime::normalize(value->value, derive.type), derive.type));
    }
    steps = ledger.steps();
    benchmark::DoNotOptimize(env.find(u"x"));
  }
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["steps/s"] =
      benchmark::Counter(static_cast<double>(steps) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

Value intList(const char* name, int n) {
  base::List items;
  for (int i = 0; i < n; ++i) items.push_back(base::number(i));
  base::MapBuilder inputs;
  inputs.set(name, Value(std::move(items)));
  return Value(inputs.build());
}

void BM_Fold(benchmark::State& state) {
  // 4096 * 4095 / 2
  runBenchmark(state,
               "fn add(s: Int, v: Int) -> Int { return s + v } "
               "kestusky b { input xs: Int[] derive x: Int = xs |> fold(add, 0) output x }",
               intList("xs", 4096), "8386560");
}
BENCHMARK(BM_Fold)->Unit(benchmark::kMicrosecond);

void BM_SortBy(benchmark::State& state) {
  base::List records;
  for (int i = 0; i < 4096; ++i) {
    // A scrambled order of distinct keys with a shared prefix.
    const int k = (i * 2654435761u) % 4096;
    char name[32];
    std::snprintf(name, sizeof name, "item-%05d", k);
    base::MapBuilder r;
    r.set("name", base::text(name));
    r.set("rank", base::number(i));
    records.push_back(Value(r.build()));
  }
  base::MapBuilder inputs;
  inputs.set("rs", Value(std::move(records)));
  runBenchmark(state,
               "fn key(r: Record) -> Text { return readText(r, \"name\") } "
               "kestusky b { input rs: Record[] derive x: Record[] = rs |> sortBy(key) output x }",
               Value(inputs.build()), R"([{"name":"item-00000",)",
               // The comparisons of 4,096 keys alone pass the default budget.
               base::parseJson(R"({"budget":{"maxSteps":10000000}})"));
}
BENCHMARK(BM_SortBy)->Unit(benchmark::kMicrosecond);

void BM_Each(benchmark::State& state) {
  runBenchmark(
      state,
      "fn label(v: Int) -> Text { let n: Int = v * 3 + 1; return \"n\" + (n |> toText()) + \";\" } "
      "kestusky b { input xs: Int[] derive x: Text[] = xs |> each(label) output x }",
      intList("xs", 4096), R"(["n1;","n4;","n7;")");
}
BENCHMARK(BM_Each)->Unit(benchmark::kMicrosecond);

void BM_FullBudgetRun(benchmark::State& state) {
  // 24 steps per element (the fold's own, 11 additions, 12 references) over
  // 4,096 elements, plus 4: 98,308 steps.
  runBenchmark(
      state,
      "fn add(s: Int, v: Int) -> Int { return s + v + v + v + v + v + v + v + v + v + v + v } "
      "kestusky b { input xs: Int[] derive x: Int = xs |> fold(add, 0) output x }",
      intList("xs", 4096), "92252160");
}
BENCHMARK(BM_FullBudgetRun)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
const char* FOLD =
    "fn add(s: Int, v: Int) -> Int { return s + v } "
    "kestusky b { input xs: Int[] derive x: Int = xs |> fold(add, 0) output x }";
const char* EACH =
    "fn label(v: Int) -> Text { let n: Int = v * 3 + 1; return \"n\" + (n |> toText()) + \";\" } "
    "kestusky b { input xs: Int[] derive x: Text[] = xs |> each(label) output x }";

void BM_EvaluatorFold(benchmark::State& state) {
  evalBenchmark(state, FOLD, intList("xs", 4096), 100000);
}
BENCHMARK(BM_EvaluatorFold)->Unit(benchmark::kMicrosecond);

void BM_EvaluatorEach(benchmark::State& state) {
  evalBenchmark(state, EACH, intList("xs", 4096), 100000);
}
BENCHMARK(BM_EvaluatorEach)->Unit(benchmark::kMicrosecond);

// The same 4,096-Int input with next to no evaluation: what a run costs
// besides the evaluator (input admission and hashing, the receipt).
void BM_RunOverhead(benchmark::State& state) {
  runBenchmark(state, "kestusky b { input xs: Int[] derive x: Int = 1 output x }",
               intList("xs", 4096), "1");
}
BENCHMARK(BM_RunOverhead)->Unit(benchmark::kMicrosecond);

// One version hash of a small record, as every run takes two (the adapter
// versions and each input) besides hashing its inputs' contents.
void BM_VersionHashOfASmallRecord(benchmark::State& state) {
  Value record = base::parseJson(R"({"type":"Int","value":5})");
  for (auto _ : state) {
    base::Future<std::u16string> f = runtime::hash(record);
    base::loop().runUntil([&] { return f.settled(); });
    benchmark::DoNotOptimize(f.get());
  }
}
BENCHMARK(BM_VersionHashOfASmallRecord)->Unit(benchmark::kMicrosecond);
}  // namespace
BENCHMARK_MAIN();
