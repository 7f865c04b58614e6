// compileProject of a 16-file project of about 64 KiB, and the three parts of
// its work measured apart: hashing (every source digest, the identity and the
// bundle text), parsing plus rewriting (the bundle), and compiling the bundle.
//
// The project is as large as the language lets a project be and still
// compile: the bundle adds a header, one line per file and longer linked
// names, and must itself stay within the module limit of 65,536 bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/loop.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/value.h"
#include "compiler/compiler.h"
#include "project/bundle.h"
#include "project/module.h"
#include "project/project.h"

namespace {

using namespace kestu;

constexpr int LIBRARIES = 15;
constexpr std::size_t BUNDLE_ROOM = 65536;

std::string libPath(int i) {
  return "lib/m" + std::to_string(i / 10) + std::to_string(i % 10) + ".kestu";
}

// Comment lines up to exactly `size` bytes.
void padWithNotes(std::string& s, std::size_t size) {
  const std::string note = "// notes kept beside the code, as real projects do: why, not what.\n";
  while (s.size() + note.size() <= size) s += note;
  const std::size_t rest = size - s.size();
  s += rest >= 3 ? "//" + std::string(rest - 3, '.') + "\n" : std::string(rest, '\n');
}

std::string libText(int i, std::size_t padding) {
  std::string s;
  // Chains of at most four libraries keep the import depth within bounds.
  if (i % 4 != 0)
    s += "import { g" + std::to_string(i - 1) + " } from \"./" + libPath(i - 1).substr(4) + "\";\n";
  s += "// Library " + std::to_string(i) + ": small pure helpers.\n";
  for (int f = 0; f < 3; ++f)
    s += "fn f" + std::to_string(i) + "x" + std::to_string(f) +
         "(x: Int) -> Int { let y: Int = x * " + std::to_string(f + 2) + "; return y + " +
         std::to_string(i) + " }\n";
  s += "fn g" + std::to_string(i) + "(x: Int) -> Int { return f" + std::to_string(i) + "x0(x) + f" +
       std::to_string(i) + "x1(x)";
  if (i % 4 != 0) s += " + g" + std::to_string(i - 1) + "(x)";
  s += " }\n";
  padWithNotes(s, padding);
  return s;
}

std::string entryText(std::size_t padding) {
  std::string s;
  for (int i = 0; i < LIBRARIES; ++i)
    s += "import { g" + std::to_string(i) + " } from \"./" + libPath(i) + "\";\n";
  s += "kestusky bench {\n  input seed: Int = 1\n";
  for (int i = 0; i < LIBRARIES; ++i)
    s += "  derive d" + std::to_string(i) + ": Int = g" + std::to_string(i) + "(seed) + " +
         std::to_string(i) + "\n";
  s += "  derive total: Int = [d0, d1, d2, d3, d4, d5, d6, d7] |> sum()\n  output total\n";
  padWithNotes(s, padding - 2);
  return s + "}\n";
}

struct Project {
  std::map<std::string, std::string> files;
  base::Value options;
  std::size_t bytes = 0;
};

base::Value optionsOf(const std::map<std::string, std::string>& files) {
  base::MapBuilder sources;
  for (const auto& [path, text] : files) {
    base::MapBuilder entry;
    entry.set("source", base::text(text));
    entry.set("sha256", base::text(base::sha256Hex(text)));
    sources.set(base::u16(path), base::Value(entry.build()));
  }
  base::MapBuilder options;
  options.set("sources", base::Value(sources.build()));
  return base::Value(options.build());
}

compiler::ProgramPtr compileNow(const base::Value& options) {
  auto f = project::compileProject(base::text("main.kestu"), options);
  base::loop().runUntil([&] { return f.settled(); });
  return f.get();
}

// The largest files (equal sizes) whose bundle still fits the module limit.
const Project& benchProject() {
  static const Project project = [] {
    for (std::size_t each = 4096; each > 1024; each -= 16) {
      Project p;
      for (int i = 0; i < LIBRARIES; ++i) p.files[libPath(i)] = libText(i, each);
      p.files["main.kestu"] = entryText(each);
      std::size_t bytes = 0;
      for (const auto& [path, text] : p.files) bytes += text.size();
      if (bytes > 65536) continue;
      p.options = optionsOf(p.files);
      p.bytes = bytes;
      try {
        const compiler::ProgramPtr program = compileNow(p.options);
        if (base::utf8Length(program->source) > BUNDLE_ROOM) continue;
        // Checks the answer before timing anything.
        if (program->functions.size() != 4 * LIBRARIES || program->derives.size() != LIBRARIES + 1)
          std::abort();
        return p;
      } catch (const project::ProjectDiagnostic& e) {
        std::fprintf(stderr, "bench project is refused: %s %s at %s:%zu\n", e.code().c_str(),
                     e.message().c_str(), e.place() ? base::toUtf8(e.place()->path).c_str() : "-",
                     e.place() ? e.place()->offset : 0);
        std::abort();
      } catch (const compiler::CompileDiagnostic& e) {
        if (e.code() != "SOURCE_LIMIT") {
          std::fprintf(stderr, "bench project does not compile: %s %s\n", e.code().c_str(),
                       e.message().c_str());
          std::abort();
        }
      }
    }
    std::abort();
  }();
  return project;
}

void BM_CompileProject(benchmark::State& state) {
  const Project& p = benchProject();
  for (auto _ : state) benchmark::DoNotOptimize(compileNow(p.options));
  state.counters["sourceBytes"] = static_cast<double>(p.bytes);
  state.counters["files"] = static_cast<double>(p.files.size());
}
BENCHMARK(BM_CompileProject)->Unit(benchmark::kMillisecond);

// Every digest compileProject takes, with the UTF-8 encoding it needs: each
// source, the identity text (about the size of the file list) and the
// bundle text.
void BM_Hashing(benchmark::State& state) {
  const Project& p = benchProject();
  const compiler::ProgramPtr program = compileNow(p.options);
  std::vector<std::u16string> texts;
  for (const auto& [path, text] : p.files) texts.push_back(base::u16(text));
  const std::string identity(2048, 'i');
  for (auto _ : state) {
    for (const std::u16string& text : texts)
      benchmark::DoNotOptimize(base::sha256(base::toUtf8(text)));
    benchmark::DoNotOptimize(base::sha256(identity));
    benchmark::DoNotOptimize(base::sha256(base::toUtf8(program->source)));
  }
}
BENCHMARK(BM_Hashing)->Unit(benchmark::kMillisecond);

// Tokenizing and reading every file, then linking the bundle.
void BM_ParseAndRewrite(benchmark::State& state) {
  const Project& p = benchProject();
  std::vector<std::u16string> texts;
  for (const auto& [path, text] : p.files) texts.push_back(base::u16(text));
  for (auto _ : state) {
    std::vector<std::unique_ptr<project::ModuleRecord>> owned;
    std::vector<const project::ModuleRecord*> modules;
    std::map<std::u16string, std::size_t> ordinals;
    std::size_t i = 0;
    for (const auto& [path, text] : p.files) {
      owned.push_back(std::make_unique<project::ModuleRecord>(
          project::parseFile(base::u16(path), texts[i++], path == "main.kestu")));
      ordinals.emplace(owned.back()->path, modules.size());
      modules.push_back(owned.back().get());
    }
    const project::Exports exports = project::buildExports(modules, ordinals);
    benchmark::DoNotOptimize(
        project::assembleBundle(modules, u"main.kestu", exports, std::u16string(64, u'0')));
  }
}
BENCHMARK(BM_ParseAndRewrite)->Unit(benchmark::kMillisecond);

void BM_CompileBundle(benchmark::State& state) {
  const Project& p = benchProject();
  const compiler::ProgramPtr program = compileNow(p.options);
  const std::u16string bundle = program->source;
  for (auto _ : state) benchmark::DoNotOptimize(compiler::compileModule(bundle));
}
BENCHMARK(BM_CompileBundle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
