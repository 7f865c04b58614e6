// `kestu fmt`: the one layout of .kestu files, written in place, checked or
// shown as a diff. A file is written only when its tokens and comments are
// the same as before and, where it belongs to a project that compiles (or
// compiles on its own), the compiled program form is too.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include "base/text.h"
#include "cli.h"
#include "compiler/diagnostic.h"
#include "compiler/program.h"
#include "diagnostics/fixes.h"
#include "format/format.h"

namespace kestu::tools::cli {

namespace fs = std::filesystem;

namespace {

// The program form without the source text it was compiled from, which is
// the one part of it a new layout changes.
std::string programForm(const compiler::Program& program) {
  std::string form = compiler::renderProgram(program);
  const std::string key = "\"source\":\"";
  const std::size_t at = form.find(key);
  if (at == std::string::npos) return form;
  std::size_t i = at + key.size();
  while (i < form.size() && form[i] != '"') i += form[i] == '\\' ? 2 : 1;
  return form.erase(at, i + 1 - at);
}

// The form of the project built from `files` with `entry`, or nothing when
// it does not compile.
std::optional<std::string> compiledForm(const std::vector<ProjectFile>& files,
                                        const std::string& entry) {
  CheckResult r = checkProject(files, entry);
  if (!r.program) return std::nullopt;
  return programForm(*r.program);
}

// Finds the project a file belongs to and compares its program form before
// and after the new layout.
class FormCheck {
 public:
  // Empty when the form is the same or nothing compiles to compare; else
  // what changed.
  std::string changed(const fs::path& file, const std::string& before, const std::string& after) {
    const fs::path absolute = fs::weakly_canonical(fs::absolute(file));
    fs::path dir = absolute.parent_path();
    for (int up = 0; up < 8 && !dir.empty(); ++up) {
      const Loaded& loaded = load(dir);
      if (loaded.form) {
        const std::string rel = absolute.lexically_relative(dir).generic_string();
        auto it = std::find_if(loaded.project.files.begin(), loaded.project.files.end(),
                               [&](const ProjectFile& f) { return f.path == rel; });
        if (it != loaded.project.files.end()) {
          std::vector<ProjectFile> files = loaded.project.files;
          files[it - loaded.project.files.begin()].source = after;
          return verdict(*loaded.form, compiledForm(files, loaded.project.entry));
        }
      }
      if (dir == dir.parent_path()) break;
      dir = dir.parent_path();
    }
    return alone(file.filename().string(), before, after);
  }

  // A file outside any project (standard input): compared when it compiles
  // on its own.
  static std::string alone(std::string name, const std::string& before, const std::string& after) {
    if (!name.ends_with(".kestu")) name = "main.kestu";
    auto form = compiledForm({{name, before}}, name);
    if (!form) return "";
    return verdict(*form, compiledForm({{name, after}}, name));
  }

 private:
  struct Loaded {
    LoadedProject project;
    std::optional<std::string> form;  // set when the project compiles
  };

  static std::string verdict(const std::string& before, const std::optional<std::string>& after) {
    if (!after) return "the formatted file no longer compiles";
    if (*after != before) return "the compiled program form would change";
    return "";
  }

  const Loaded& load(const fs::path& dir) {
    auto [it, fresh] = cache_.try_emplace(dir.string());
    if (fresh) {
      try {
        it->second.project = loadProject(dir, "");
        it->second.form = compiledForm(it->second.project.files, it->second.project.entry);
      } catch (const std::exception&) {
        it->second.form.reset();  // no project here
      }
    }
    return it->second;
  }

  std::map<std::string, Loaded> cache_;
};

// A unified diff (three lines of context) of two texts.
std::string unifiedDiff(const std::string& path, const std::string& a, const std::string& b) {
  return tools::unifiedDiff(path, path + " (formatted)", a, b);
}

// Writes next to the file and renames over it, keeping its permissions, so
// that the file is never seen half written.
void replaceFile(const fs::path& named, const std::string& text) {
  const fs::path path = replacedFile(named.string());
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".kestu-fmt-" +
                                              std::to_string(::getpid()));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      throw CliError("KESTU_USAGE", "cannot write " + temp.string(), EXIT_FAILED);
    }
  }
  std::error_code ec;
  fs::permissions(temp, fs::status(path).permissions(), ec);
  fs::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw CliError("KESTU_USAGE", "cannot replace " + path.string() + ": " + ec.message(),
                   EXIT_FAILED);
  }
}

// The .kestu files a path names: itself, or those below a folder outside
// hidden folders, in path order.
std::vector<fs::path> filesOf(const std::string& arg) {
  std::error_code ec;
  if (fs::is_regular_file(arg, ec)) return {fs::path(arg)};
  if (!fs::is_directory(arg, ec))
    throw usageError("no file or folder " + arg,
                     "give .kestu files, folders or - for standard input");
  std::vector<fs::path> out;
  for (auto it = fs::recursive_directory_iterator(arg, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".")) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec) && name.ends_with(".kestu")) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Outcome {
  bool failed = false;   // a file that does not parse, or a fault
  bool differs = false;  // a file whose layout is not the formatter's
};

// Formats one text; on a failure shows it and returns nothing.
std::optional<std::string> formatted(const std::string& shownPath, const std::string& source) {
  if (auto bad = invalidUtf8Offset(source)) {
    std::cerr << "kestu: " << shownPath << " is not UTF-8: invalid byte at offset " << *bad << "\n";
    return std::nullopt;
  }
  try {
    return format::formatUtf8(source);
  } catch (const compiler::CompileDiagnostic& e) {
    Diagnostic d;
    d.code = e.code();
    d.phase = "compile";
    d.message = std::string(e.bareMessage());
    d.file = shownPath;
    d.line = e.line();
    d.column = e.column();
    std::vector<ProjectFile> files{{shownPath, source}};
    addHelp(d, files);
    std::cerr << formatDiagnostic(d, files, colourOn(2)) << "kestu: " << shownPath
              << " is left as it was\n";
  } catch (const format::FormatterFault& e) {
    std::cerr << "kestu: formatter fault in " << shownPath << ": " << e.what()
              << "; the file is left as it was\n";
  }
  return std::nullopt;
}

int fmt(const Args& a) {
  const bool check = a.has("--check"), diff = a.has("--diff");
  if (check && diff) throw usageError("give either --check or --diff, not both");
  if (std::find(a.positional.begin(), a.positional.end(), "-") != a.positional.end()) {
    if (a.positional.size() != 1) throw usageError("- (standard input) is given alone");
    std::string source{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    auto out = formatted("<stdin>", source);
    if (!out) return EXIT_FAILED;
    if (std::string why = FormCheck::alone("main.kestu", source, *out); !why.empty()) {
      std::cerr << "kestu: formatter fault in <stdin>: " << why << "\n";
      return EXIT_FAILED;
    }
    if (check) {
      if (*out != source) std::cout << "<stdin>\n";
      return *out == source ? EXIT_OK : EXIT_FAILED;
    }
    std::cout << (diff ? (*out == source ? "" : unifiedDiff("<stdin>", source, *out)) : *out);
    return diff && *out != source ? EXIT_FAILED : EXIT_OK;
  }
  std::vector<fs::path> files;
  for (const std::string& arg : a.positional) {
    std::vector<fs::path> some = filesOf(arg);
    files.insert(files.end(), some.begin(), some.end());
  }
  Outcome outcome;
  FormCheck forms;
  for (const fs::path& file : files) {
    const std::string shown = file.generic_string();
    const std::string source = readFile(file.string(), "the file");
    auto out = formatted(shown, source);
    if (!out) {
      outcome.failed = true;
      continue;
    }
    if (*out == source) continue;
    if (std::string why = forms.changed(file, source, *out); !why.empty()) {
      std::cerr << "kestu: formatter fault in " << shown << ": " << why
                << "; the file is left as it was\n";
      outcome.failed = true;
      continue;
    }
    outcome.differs = true;
    if (check)
      std::cout << shown << "\n";
    else if (diff)
      std::cout << unifiedDiff(shown, source, *out);
    else
      replaceFile(file, *out);
  }
  if (outcome.failed) return EXIT_FAILED;
  return (check || diff) && outcome.differs ? EXIT_FAILED : EXIT_OK;
}

}  // namespace

Command fmtCommand() {
  return {"fmt",
          "format .kestu files in the one layout",
          "fmt PATH... [--check | --diff]",
          "  PATH is a .kestu file, a folder (every .kestu file below it, hidden folders left\n"
          "  out) or - to format standard input to standard output. Files are rewritten in\n"
          "  place; a file that does not parse is reported and left as it was.\n"
          "  --check            list the files whose layout differs; exit status 1 if any\n"
          "  --diff             print a unified diff instead of writing; exit status 1 if any\n",
          {{"--check", false}, {"--diff", false}},
          1,
          1000000,
          fmt};
}

}  // namespace kestu::tools::cli
