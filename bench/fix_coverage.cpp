// How far help lines and fixes reach over broken programs: every program
// made by deleting one word of an example, or by cutting one of its files
// short at the start of a word, is checked in process; the report gives the
// share of diagnostics with a help line, with a definite fix, and the share
// of broken programs that `kestu fix` (definite fixes only) and `kestu fix
// --suggested` turn into programs that compile.
//
//   bench_fix_coverage [EXAMPLES_DIR]   (default: the repository's examples)
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "diagnostics/fixes.h"

namespace fs = std::filesystem;
using kestu::tools::CheckResult;
using kestu::tools::ProjectFile;

namespace {

struct Tally {
  std::size_t variants = 0, diagnostics = 0, help = 0, definite = 0, fixed = 0, suggested = 0;
  void add(const Tally& o) {
    variants += o.variants, diagnostics += o.diagnostics, help += o.help;
    definite += o.definite, fixed += o.fixed, suggested += o.suggested;
  }
};

std::vector<ProjectFile> readExample(const fs::path& dir) {
  std::vector<ProjectFile> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() != ".kestu") continue;
    std::string rel = fs::relative(e.path(), dir).generic_string();
    if (rel.rfind("tests/", 0) == 0) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    files.push_back({rel, text.str()});
  }
  std::sort(files.begin(), files.end(),
            [](const ProjectFile& a, const ProjectFile& b) { return a.path < b.path; });
  return files;
}

// `deleted` counts the programs with one word deleted, `cut` those cut short.
void measure(std::vector<ProjectFile> files, Tally& deleted, Tally& cut) {
  for (std::size_t f = 0; f < files.size(); ++f) {
    const std::string original = files[f].source;
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < original.size(); ++i)
      if (!std::isspace(static_cast<unsigned char>(original[i])) &&
          (i == 0 || std::isspace(static_cast<unsigned char>(original[i - 1]))))
        starts.push_back(i);
    for (std::size_t start : starts) {
      std::size_t end = original.find_first_of(" \n\t", start);
      if (end == std::string::npos) end = original.size();
      for (int kind = 0; kind < 2; ++kind) {
        Tally& t = kind == 0 ? deleted : cut;
        files[f].source = kind == 0 ? original.substr(0, start) + original.substr(end)
                                    : original.substr(0, start);
        ++t.variants;
        CheckResult r = kestu::tools::checkProject(files, "main.kestu");
        if (!r.diagnostic) continue;
        ++t.diagnostics;
        if (!r.diagnostic->help.empty()) ++t.help;
        bool definite = false;
        for (const auto& fix : r.diagnostic->fixes) definite = definite || fix.definite;
        if (definite) ++t.definite;
        if (kestu::tools::fixProject(files, "main.kestu", {}, false).compiles) ++t.fixed;
        if (kestu::tools::fixProject(files, "main.kestu", {}, true).compiles) ++t.suggested;
      }
    }
    files[f].source = original;
  }
}

double share(std::size_t part, std::size_t whole) { return whole ? 100.0 * part / whole : 0.0; }

void print(const char* name, const Tally& t) {
  std::printf(
      "%-16s %5zu broken  help %5.1f%%  definite fix %5.1f%%  kestu fix %5.1f%%  --suggested "
      "%5.1f%%\n",
      name, t.diagnostics, share(t.help, t.diagnostics), share(t.definite, t.diagnostics),
      share(t.fixed, t.diagnostics), share(t.suggested, t.diagnostics));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path examples = argc > 1 ? fs::path(argv[1]) : fs::path(KESTU_SOURCE_DIR) / "examples";
  Tally all, allDeleted, allCut;
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(examples))
    if (fs::exists(e.path() / "main.kestu")) dirs.push_back(e.path());
  std::sort(dirs.begin(), dirs.end());
  for (const fs::path& dir : dirs) {
    Tally deleted, cut;
    measure(readExample(dir), deleted, cut);
    Tally t = deleted;
    t.add(cut);
    print(dir.filename().string().c_str(), t);
    allDeleted.add(deleted);
    allCut.add(cut);
    all.add(t);
  }
  print("word deleted", allDeleted);
  print("cut short", allCut);
  print("all", all);
  return 0;
}
