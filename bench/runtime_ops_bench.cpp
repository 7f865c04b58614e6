// Runtime operation figures, in ns per operation:
//  - split of a 64 KiB text into 4,096 pieces, and join of them back;
//  - the charged merge sort of 4,096 texts (the comparison model of sortBy,
//    keys and record JSON);
//  - intOperation in a loop;
//  - EvaluationContext::step() and check() with no abort pending (the
//    budget is at most 5 ns per step).
// Every benchmark checks its answer before timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "runtime/collections.h"
#include "runtime/context.h"
#include "runtime/numbers.h"
#include "runtime/text_ops.h"

namespace {

using kestu::base::Value;
using namespace kestu::runtime;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark answer is wrong: %s\n", what);
    std::abort();
  }
}

// A run context that never runs out of steps or time.
struct Run {
  Run() : ledger(budget()), ctx(nullptr, &ledger, controller.signal(), now() + 86400000.0) {}
  static Budget budget() {
    Budget b;
    b.maxSteps = 9007199254740991;
    return b;
  }
  kestu::base::AbortController controller;
  Ledger ledger;
  EvaluationContext ctx;
};

// 4,096 pieces of 15 units joined by commas: 65,535 units.
std::u16string splitSource() {
  std::u16string text;
  for (int i = 0; i < 4096; ++i) {
    if (i > 0) text += u',';
    std::u16string piece = kestu::base::u16(std::to_string(1000000 + i * 7919));
    piece.resize(15, u'x');
    text += piece;
  }
  return text;
}

void BM_Split64KiB(benchmark::State& state) {
  Run run;
  const Value text(splitSource());
  const Value comma(std::u16string(u","));
  require(text.asText().size() == 65535, "source size");
  require(textOperation(u"split", text, comma, run.ctx)->value.asList().size() == 4096,
          "split pieces");
  for (auto _ : state) benchmark::DoNotOptimize(textOperation(u"split", text, comma, run.ctx));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 65535 * 2);
}
BENCHMARK(BM_Split64KiB);

void BM_Join4096(benchmark::State& state) {
  Run run;
  const Value text(splitSource());
  const Value comma(std::u16string(u","));
  const Value pieces = textOperation(u"split", text, comma, run.ctx)->value;
  require(textOperation(u"join", pieces, comma, run.ctx)->value.asText() == text.asText(),
          "join round trip");
  for (auto _ : state) benchmark::DoNotOptimize(textOperation(u"join", pieces, comma, run.ctx));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 65535 * 2);
}
BENCHMARK(BM_Join4096);

void BM_SortTexts4096(benchmark::State& state) {
  Run run;
  // Keys with a shared prefix, in a scrambled order, so comparisons walk
  // several code units.
  std::vector<std::u16string> texts;
  for (int i = 0; i < 4096; ++i)
    texts.push_back(u"item-" + kestu::base::u16(std::to_string((i * 2654435761u) % 100000)));
  std::vector<const std::u16string*> keys;
  for (const auto& t : texts) keys.push_back(&t);
  std::vector<const std::u16string*> check = keys;
  sortKeysCharged(check, run.ctx, true);
  for (std::size_t i = 1; i < check.size(); ++i)
    require(*check[i - 1] <= *check[i], "sorted order");
  for (auto _ : state) {
    std::vector<const std::u16string*> work = keys;
    sortKeysCharged(work, run.ctx, true);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_SortTexts4096);

void BM_IntOperation(benchmark::State& state) {
  double total = 0;
  for (int i = 0; i < 1000; ++i) total = intOperation(u"+", total, i);
  require(total == 499500, "sum");
  require(intOperation(u"*", -3, 7) == -21, "product");
  double x = 1;
  for (auto _ : state) {
    x = intOperation(u"*", x, 3);
    if (x > 1e15) x = 1;
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_IntOperation);

void BM_Step(benchmark::State& state) {
  Run run;
  run.ctx.step();
  require(run.ledger.steps() == 1, "step charged");
  for (auto _ : state) run.ctx.step();
  require(run.ledger.steps() == static_cast<std::int64_t>(state.iterations()) + 1,
          "every step charged");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Step);

void BM_Check(benchmark::State& state) {
  Run run;
  for (auto _ : state) run.ctx.check();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Check);

}  // namespace

BENCHMARK_MAIN();
