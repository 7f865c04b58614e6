// compileModule end to end: a module at the size limits (64 KiB, 2,000
// expression nodes, 64 functions, 256 derives) and the declaration example
// with the agent interface table. Each benchmark checks its program first.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "compiler/compiler.h"
#include "wire/agent_interfaces.h"

namespace {

using kestu::compiler::compileModule;
using kestu::compiler::ProgramPtr;

[[noreturn]] void wrong(const char* what) {
  std::fprintf(stderr, "benchmark check failed: %s\n", what);
  std::abort();
}

// 64 functions of 5 nodes, 256 derives of 6 nodes (each a chain through the
// previous derive, declared in reverse so that ordering has work to do), the
// remaining 144 nodes in input defaults, padded with a comment to 64 KiB.
std::u16string largeModule() {
  std::string s;
  for (int k = 0; k < 64; ++k) {
    s += "fn f" + std::to_string(k) + "(x: Int) -> Int { return x * 2 + " + std::to_string(k) +
         " }\n";
  }
  s += "kestusky big {\n";
  for (int k = 0; k < 8; ++k)
    s += "input i" + std::to_string(k) + ": Int = " + std::to_string(k) + "\n";
  s += "input xs: Int[] = [";
  for (int k = 0; k < 2000 - 64 * 5 - 256 * 6 - 8 - 1; ++k)
    s += (k ? ", " : "") + std::to_string(k);
  s += "]\n";
  for (int k = 255; k >= 0; --k) {
    const std::string prev = k == 0 ? "i0" : "d" + std::to_string(k - 1);
    s += "derive d" + std::to_string(k) + ": Int = " + prev + " + f" + std::to_string(k % 64) +
         "(i" + std::to_string(k % 8) + ") + 1\n";
  }
  s += "output d255\n}\n";
  // Pad to the size limit.
  const std::size_t limit = 65536;
  if (s.size() + 5 > limit) wrong("module too large before padding");
  s += "/*" + std::string(limit - s.size() - 4, ' ') + "*/";
  return kestu::base::fromUtf8(s);
}

// The runner's own agent interface table.
const kestu::base::Value& agentOptions() {
  static const kestu::base::Value options = [] {
    kestu::base::MapBuilder b;
    b.set("interfaces", kestu::wire::AGENT_INTERFACES);
    return kestu::base::Value(b.build());
  }();
  return options;
}

void BM_CompileLargeModule(benchmark::State& state) {
  const std::u16string source = largeModule();
  {
    const ProgramPtr p = compileModule(source);
    if (kestu::base::utf8Length(source) != 65536) wrong("source is not 64 KiB");
    if (p->functions.size() != 64 || p->derives.size() != 256) wrong("functions or derives");
    std::size_t typed = 0;
    for (const auto& node : p->nodes) typed += !node->inferredType.empty();
    if (p->nodes.size() != 2000 || typed != 2000) wrong("node count");
    if (p->derives.front().name != u"d0" || p->derives.back().name != u"d255")
      wrong("derive order");
  }
  for (auto _ : state) {
    ProgramPtr p = compileModule(source);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_CompileLargeModule)->Unit(benchmark::kMicrosecond);

void BM_CompileDeclarationExample(benchmark::State& state) {
  const std::u16string source = kestu::base::fromUtf8(
      "result Lookup: Record;\n"
      "schema Person { name: Text, \"last name\": Text, age: Int }\n"
      "fn double(x: Int) -> Int { return x * 2 }\n"
      "fn isBig(x: Int) -> Truth { let limit: Int = 10; return x > limit; }\n"
      "effect fn ask(request: Record) -> Record { return tools.call(request) }\n"
      "kestusky demo {\n"
      "use tools\n"
      "input count: Int = 3\n"
      "input names: Text[] = [\"a\", \"b\"]\n"
      "derive person: Person = {name: \"x\", \"last name\": \"y\", age: count} |> "
      "asSchema(Person)\n"
      "derive total: Int = [1, 2, 3] |> each(double) |> sum()\n"
      "derive answer: Record = ask({tool: \"search\", query: \"x\"})\n"
      "output total\n"
      "output answer\n"
      "}");
  const kestu::base::Value& options = agentOptions();
  {
    const ProgramPtr p = compileModule(source, options);
    if (p->version != 26 || p->interfaces.size() != 19 || p->derives.size() != 3)
      wrong("example program");
  }
  for (auto _ : state) {
    ProgramPtr p = compileModule(source, options);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_CompileDeclarationExample)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
