// Front-end figures: tokenize + parse of a full-size module (64 KiB, 20,000
// tokens) and of the small example module, plus heap allocations per run
// counted by a replacing global operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "base/text.h"
#include "compiler/lexer.h"
#include "compiler/parser.h"

namespace {
// Builds module sources in memory, confirms through checkModule that they tokenize and parse, then
// times tokenize alone or tokenize followed by parseModule. fullModule fills its source to exact
// token and byte limits, so its figures stand for a fixed amount of work. The operators below
// raise this counter on each plain heap allocation in the process, and the full-module benchmarks
// report its growth over the timed loop, divided by the iterations. They read the starting value
// only after the fixture is built and checked, since that work allocates too.
std::size_t allocations = 0;
}  // namespace

// GCC pairs the replaced operators with malloc/free and warns about the very
// replacement it inlines.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Replaces the global operator for the whole program, so allocations made inside the tokenizer,
// the parser and the standard containers count too. A size of 0 asks malloc for 1 byte, because
// malloc(0) may return null and that would be taken for exhausted memory.
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The operator above takes its memory from malloc, so both forms of delete must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kestu::compiler {
namespace {

std::u16string number(int i) { return base::fromUtf8(std::to_string(i)); }

// Declarations near their limits (16 Results, 16 schemas, 64 functions of 16
// parameters and 16 locals, 256 inputs, 90 derives), then
// `use` lines up to exactly 20,000 tokens and a comment up to 65,536 bytes.
std::u16string fullModule() {
  std::u16string s;
  for (int r = 0; r < 16; ++r) s += u"result R" + number(r) + u": Record[]\n";
  for (int k = 0; k < 16; ++k) {
    s += u"schema S" + number(k) + u" {";
    for (int f = 0; f < 16; ++f)
      s += (f ? u", f" : u" f") + number(f) + (f % 2 ? u": Text[]" : u": Int");
    s += u" }\n";
  }
  // Stops at 63 because the effect function ask below is the 64th.
  for (int f = 0; f < 63; ++f) {
    s += u"fn f" + number(f) + u"(";
    for (int p = 0; p < 16; ++p) s += (p ? u", p" : u"p") + number(p) + u": Int";
    s += u") -> Int[]? {\n";
    for (int l = 0; l < 16; ++l) s += u" let a" + number(l) + u": Int[]? = p" + number(l) + u";";
    s += u"\n return a15 }\n";
  }
  s += u"effect fn ask(request: Record) -> Record { return tools.call(request) }\nkestusky bench "
       u"{\n";
  for (int i = 0; i < 256; ++i) s += u"input i" + number(i) + u": Int = " + number(i) + u"\n";
  for (int d = 0; d < 90; ++d) {
    s += u"derive d" + number(d) + u": Int = [i" + number(d) + u", 2] |> each(f1) |> sum()\n";
  }
  for (int d = 0; d < 90; ++d) s += u"output d" + number(d) + u"\n";
  // Short unique module names keep the filler dense: "use _ab;" is 3 tokens.
  auto shortName = [](int n) {
    constexpr std::u16string_view letters = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::u16string name = u"_";  // no reserved word starts with "_"
    // Writes n in base 52, lowest digit first and at least one digit: 0 gives _a, 51 gives _Z and
    // 52 gives _ab.
    do {
      name += letters[n % 52];
      n /= 52;
    } while (n > 0);
    return name;
  };
  // The token list ends with one extra token that is not part of the 20,000, hence the - 1 here
  // and the + 1 in checkModule.
  std::size_t tokens = tokenize(s).tokens.size() - 1;
  int u = 0;
  // Keeps one token back for the closing brace, so the loop ends with tokens between 19,997 and
  // 19,999.
  while (tokens + 1 + 3 <= 20000) {
    s += u"use " + shortName(u++) + u";";
    tokens += 3;
  }
  // Besides the brace, 0, 1 or 2 tokens are left. At 19,997 rest is 2, filled by a use line
  // without its semicolon; at 19,998 it is 1, filled by a semicolon after the brace. The
  // declarations above must not pass 19,999 tokens, or this unsigned subtraction wraps.
  const std::size_t rest = 20000 - 1 - tokens;
  if (rest == 2) s += u"use " + shortName(u++);
  s += u"}";
  if (rest == 1) s += u";";
  s += u"\n//";
  const std::size_t size = base::utf8Length(s);
  // The padding extends the comment opened above, so it adds bytes but no tokens. Each x is one
  // byte in UTF-8, so the missing bytes equal the characters to append. A longer source stays as
  // it is and fails the size check in BM_TokenizeParseFullModule.
  if (size < 65536) s.append(65536 - size, u'x');
  return s;
}

void checkModule(const std::u16string& source, std::size_t wantTokens) {
  const TokenList tokens = tokenize(source);
  const ParsedModule m = parseModule(source, tokens);
  if (tokens.tokens.size() != wantTokens + 1 || m.outputs.empty())
    throw std::logic_error("unexpected module");
}

void BM_TokenizeParseFullModule(benchmark::State& state) {
  const std::u16string source = fullModule();
  checkModule(source, 20000);
  if (base::utf8Length(source) != 65536)
    throw std::logic_error("module is not 64 KiB: " + std::to_string(base::utf8Length(source)));
  std::size_t before = allocations;
  for (auto _ : state) {
    // Both results are destroyed at the end of each iteration, so freeing them is part of the
    // measured time.
    const TokenList tokens = tokenize(source);
    ParsedModule m = parseModule(source, tokens);
    benchmark::DoNotOptimize(m.nodes.data());
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TokenizeParseFullModule)->Unit(benchmark::kMicrosecond);

void BM_TokenizeFullModule(benchmark::State& state) {
  const std::u16string source = fullModule();
  checkModule(source, 20000);
  std::size_t before = allocations;
  for (auto _ : state) {
    TokenList tokens = tokenize(source);
    benchmark::DoNotOptimize(tokens.tokens.data());
  }
  // The token vector only: identifiers and escape-free texts are source slices.
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TokenizeFullModule)->Unit(benchmark::kMicrosecond);

constexpr std::u16string_view EXAMPLE =
    u"result Lookup: Record;\n"
    u"schema Person { name: Text, \"last name\": Text, age: Int }\n"
    u"fn double(x: Int) -> Int { return x * 2 }\n"
    u"fn isBig(x: Int) -> Truth { let limit: Int = 10; return x > limit; }\n"
    u"effect fn ask(request: Record) -> Record { return tools.call(request) }\n"
    u"kestusky demo {\n"
    u"use tools\n"
    u"input count: Int = 3\n"
    u"input names: Text[] = [\"a\", \"b\"]\n"
    u"derive person: Person = {name: \"x\", \"last name\": \"y\", age: count} |> asSchema(Person)\n"
    u"derive total: Int = [1, 2, 3] |> each(double) |> sum()\n"
    u"derive answer: Record = ask({tool: \"search\", query: \"x\"})\n"
    u"output total\n"
    u"output answer\n"
    u"}\n";

void BM_TokenizeParseExampleModule(benchmark::State& state) {
  const std::u16string source(EXAMPLE);
  // The expected count comes from the tokenizer itself, so the example can be edited without
  // updating a number; what the check adds here is that the text parses and has outputs.
  checkModule(source, tokenize(source).tokens.size() - 1);
  for (auto _ : state) {
    const TokenList tokens = tokenize(source);
    ParsedModule m = parseModule(source, tokens);
    benchmark::DoNotOptimize(m.nodes.data());
  }
}
BENCHMARK(BM_TokenizeParseExampleModule)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestu::compiler

BENCHMARK_MAIN();
