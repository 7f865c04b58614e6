// The project folder a command names, loaded and compiled in process.
#include <iostream>

#include "base/json.h"
#include "cli.h"

namespace kestu::tools::cli {

using base::Value;

std::string projectDir(const Args& a) { return a.positional.at(0); }

LoadedProject loadFolder(const Args& a) {
  try {
    return loadProject(projectDir(a), a.get("--entry"));
  } catch (const ProjectLoadError& e) {
    std::string message = e.what();
    bool usage = message.rfind("no project folder", 0) == 0 || message.rfind("no main", 0) == 0 ||
                 message.rfind("several", 0) == 0 || message.rfind("no entry", 0) == 0 ||
                 message.rfind("the entry", 0) == 0;
    CliError error("KESTU_PROJECT", message, usage ? EXIT_USAGE : EXIT_FAILED);
    error.file = e.file;
    error.line = e.line;
    error.column = e.column;
    throw error;
  }
}

namespace {

// Shows a compile or project diagnostic: text on stderr, or the JSON failure
// document on stdout.
int showCompileFailure(const Args& a, const Diagnostic& d, const LoadedProject& loaded) {
  if (a.json) {
    std::cout << failureJson(diagnosticRecord(d)) << "\n";
  } else {
    Diagnostic shown = d;
    if (shown.file.empty()) shown.file = loaded.entry;
    std::vector<ProjectFile> all = loaded.files;
    all.insert(all.end(), loaded.unimported.begin(), loaded.unimported.end());
    std::cerr << formatDiagnostic(shown, all, colourOn(2));
  }
  return EXIT_FAILED;
}

}  // namespace

// Loads and compiles; on a compile failure shows it and returns its exit code.
std::optional<int> compileOrShow(const Args& a, Project& p) {
  p.loaded = loadFolder(a);
  p.checked = checkProject(p.loaded.files, p.loaded.entry, p.loaded.unimported);
  if (p.checked.diagnostic) return showCompileFailure(a, *p.checked.diagnostic, p.loaded);
  return std::nullopt;
}

std::u16string outputType(const compiler::Program& program, std::u16string_view name) {
  if (const compiler::Derive* d = program.findDerive(name)) return d->type;
  if (const compiler::Input* in = program.findInput(name)) return in->type;
  return u"";
}

}  // namespace kestu::tools::cli
