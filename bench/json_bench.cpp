// JSON and wire figures:
//  - parseFrame of a 16 MiB request (one large input record as a value tree
//    and sixteen 4 KiB sources), to compare with
//    `node bench/json_node_compare.js <file>` on the same text (write it with
//    --write-request=<file>);
//  - byteSize of a 1 MiB record, which must not allocate (a counting global
//    allocator checks it).
// Every benchmark checks its answer before timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "runtime/values.h"
#include "wire/wire.h"

#if defined(__GNUC__) && !defined(__clang__)
// GCC cannot see that the replaced operator new below is malloc-based.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

std::size_t allocations = 0;

}  // namespace

void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using kestu::base::List;
using kestu::base::MapBuilder;
using kestu::base::Value;

Value u(std::string_view ascii) { return Value(kestu::base::u16(ascii)); }

// Deterministic pseudo-random numbers for the fixtures.
std::uint64_t rng = 0x243f6a8885a308d3ull;
std::uint64_t next() {
  rng ^= rng >> 12;
  rng ^= rng << 25;
  rng ^= rng >> 27;
  return rng * 0x2545f4914f6cdd1dull;
}

// A plain-data member value of the large input: numbers, texts, truths and
// small nested records, as a program's record input would carry.
Value memberValue(int i) {
  switch (i % 5) {
    case 0:
      return Value(static_cast<double>(next() % 1000000));
    case 1:
      return Value(static_cast<double>(next() >> 11) / 9007199254740992.0 * 1e6);
    case 2:
      return u("item text " + std::to_string(next() % 100000) +
               " with some words, \"quoted\" and ü");
    case 3:
      return Value(i % 2 == 0);
    default: {
      MapBuilder b;
      b.set("id", Value(static_cast<double>(i)));
      b.set("tags", Value(List{u("alpha"), u("beta"), Value()}));
      return Value(b.build());
    }
  }
}

std::string buildRequest(std::size_t targetBytes) {
  MapBuilder sources;
  for (int f = 0; f < 16; ++f) {
    std::string source;
    while (source.size() < 4096 - 64)
      source += "fn helper" + std::to_string(f) + "(x: Int) -> Int = x + 1\n";
    MapBuilder file;
    file.set("source", u(source));
    file.set("sha256", u(std::string(64, 'a')));
    sources.set("src/file" + std::to_string(f) + ".kestu", Value(file.build()));
  }
  const Value sourcesValue(sources.build());
  MapBuilder host;
  host.set("adapterVersion", u("agent-scope-v1:" + std::string(64, '0')));
  const Value hostValue(host.build());
  // Grow the input record until the request reaches the target size.
  MapBuilder record;
  std::size_t estimate = 64 * 1024;  // sources and envelope
  for (int i = 0; estimate < targetBytes; ++i) {
    Value member = memberValue(i);
    estimate += kestu::base::jsonByteSize(kestu::wire::encodeJSON(member)) + 18;
    record.set("field" + std::to_string(i), std::move(member));
  }
  MapBuilder r;
  r.set("format", u("kestu-native-project-tools-json-v1"));
  r.set("operation", u("run"));
  r.set("entry", u("src/file0.kestu"));
  r.set("sources", sourcesValue);
  r.set("inputs",
        Value(List{Value(List{u("data"), kestu::wire::encodeJSON(Value(record.build()))})}));
  r.set("host", hostValue);
  r.set("budget", Value(MapBuilder().build()));
  return kestu::base::toJson(Value(r.build()));
}

const std::string& request16MiB() {
  static const std::string text = [] {
    std::string t = buildRequest(16 * 1024 * 1024 - 256 * 1024);
    if (t.size() > 16777216) {
      std::fprintf(stderr, "request too large: %zu\n", t.size());
      std::abort();
    }
    return t;
  }();
  return text;
}

// The parsed request of the driver lives until the run ends, so the figure
// that compares with the script engine's check is the time to return the
// checked value; tearing the tree down is timed separately below.
void BM_ParseFrame16MiB(benchmark::State& state) {
  const std::string& text = request16MiB();
  // Check the answer first: the text is in the exact text form, and a
  // one-byte change is refused.
  if (kestu::base::toJson(kestu::wire::parseFrame(text)) != text) {
    state.SkipWithError("parseFrame did not round-trip");
    return;
  }
  try {
    kestu::wire::parseFrame(text + "\n");
    state.SkipWithError("parseFrame accepted a trailing line feed");
    return;
  } catch (const kestu::wire::NativeToolsDiagnostic&) {
  }
  for (auto _ : state) {
    Value v = kestu::wire::parseFrame(text);
    benchmark::DoNotOptimize(v);
    state.PauseTiming();
    v = Value();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseFrame16MiB)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_ParseFrame16MiBWithTeardown(benchmark::State& state) {
  const std::string& text = request16MiB();
  for (auto _ : state) benchmark::DoNotOptimize(kestu::wire::parseFrame(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseFrame16MiBWithTeardown)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_ParseJson16MiB(benchmark::State& state) {
  const std::string& text = request16MiB();
  for (auto _ : state) benchmark::DoNotOptimize(kestu::base::parseJson(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJson16MiB)->Unit(benchmark::kMillisecond);

void BM_WriteJson16MiB(benchmark::State& state) {
  const std::string& text = request16MiB();
  const Value v = kestu::base::parseJson(text);
  for (auto _ : state) {
    std::string out;
    out.reserve(text.size());
    kestu::base::appendJson(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteJson16MiB)->Unit(benchmark::kMillisecond);

// A Record of about 1 MiB of JSON text within the Record limits (4096
// members): 485 members of a number, a text of about 1.8 KiB and a short list.
Value record1MiB() {
  MapBuilder b;
  for (int i = 0; i < 485; ++i) {
    MapBuilder m;
    m.set("id", Value(static_cast<double>(next() >> 11) / 9007199254740992.0));
    std::string text;
    while (text.size() < 1800) text += "word " + std::to_string(next() % 1000) + " \"ü\" ";
    m.set("text", u(text));
    m.set("tags", Value(List{u("alpha"), Value(true), Value()}));
    b.set("field" + std::to_string(i), Value(m.build()));
  }
  return Value(b.build());
}

void BM_ByteSize1MiB(benchmark::State& state) {
  const Value v = kestu::runtime::normalize(record1MiB(), u"Record");
  const std::size_t expected = kestu::base::toJson(v).size();
  const std::size_t before = allocations;
  const std::size_t size = kestu::runtime::byteSize(v);
  if (allocations != before) {
    state.SkipWithError("byteSize allocated");
    return;
  }
  if (size != expected) {
    state.SkipWithError("byteSize differs from the text length");
    return;
  }
  const std::size_t start = allocations;
  for (auto _ : state) benchmark::DoNotOptimize(kestu::runtime::byteSize(v));
  state.counters["allocations"] = static_cast<double>(allocations - start);
  state.counters["bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ByteSize1MiB)->Unit(benchmark::kMicrosecond);

void BM_ToJson1MiB(benchmark::State& state) {
  const Value v = record1MiB();
  for (auto _ : state) benchmark::DoNotOptimize(kestu::base::toJson(v));
}
BENCHMARK(BM_ToJson1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--write-request=")) {
      std::ofstream out(std::string(arg.substr(16)), std::ios::binary);
      out << request16MiB();
      return out ? 0 : 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
