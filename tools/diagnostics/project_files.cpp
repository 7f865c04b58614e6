/*
 * Collects the sources of a project by following imports from an entry file, either on disk or
 * among sources already in memory. Both walks keep a list of pending paths, take import texts from
 * the token stream and resolve each against the file that holds it. The disk walk throws
 * ProjectLoadError for a bad entry, an unreadable or oversized file or invalid UTF-8, while
 * imports that fail to resolve are passed over. Once the imported files are known, the disk loader
 * also gathers the folder's other sources, where problems merely leave a file out.
 */
#include "project_files.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/text.h"
#include "compiler/compiler.h"
#include "project/paths.h"

namespace kestu::tools {
namespace {

namespace fs = std::filesystem;

// Turns pathCheck's exception into a yes or no. The UTF-8 conversion sits inside the try as well,
// so a name that makes it throw counts as not canonical.
bool canonical(const std::string& path) {
  try {
    project::pathCheck(base::fromUtf8(path));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

const char* PATH_RULE =
    "project paths are relative ASCII paths ending in .kestu, of segments of A-Z a-z 0-9 _ . - "
    "that do not start with a dot";

// The import path texts of a source, in written order; nothing when the
// source does not lex (the compiler reports that).
std::vector<std::u16string> importSpecifiers(const std::u16string& source) {
  std::vector<std::u16string> out;
  std::vector<compiler::SourceToken> tokens;
  try {
    tokens = compiler::getSourceTokens(source);
  } catch (const std::exception&) {
    return out;
  }
  // Looks at tokens without parsing: each identifier `import` yields the first Text token after
  // it, unless a semicolon comes first. `import "a.kestu";` gives a.kestu, and `import;` gives
  // nothing.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != compiler::TokenKind::Identifier || tokens[i].value != u"import") continue;
    for (std::size_t j = i + 1; j < tokens.size(); ++j) {
      if (tokens[j].kind == compiler::TokenKind::Text) {
        out.push_back(tokens[j].value);
        break;
      }
      if (tokens[j].kind == compiler::TokenKind::Symbol && tokens[j].value == u";") break;
    }
  }
  return out;
}

}  // namespace

std::optional<std::size_t> invalidUtf8Offset(std::string_view bytes) {
  const std::size_t valid = base::strictUtf8Prefix(bytes);
  if (valid == bytes.size()) return std::nullopt;
  return valid;
}

void splitProject(const std::vector<ProjectFile>& pool, const std::string& entry,
                  std::vector<ProjectFile>& project, std::vector<ProjectFile>& rest) {
  // A path is marked before its imports are followed, so files that import each other do not loop.
  // Paths absent from the pool may be marked too, but they add no file.
  std::set<std::string> reached;
  std::vector<std::string> pending{entry};
  while (!pending.empty()) {
    std::string path = pending.back();
    pending.pop_back();
    if (!reached.insert(path).second) continue;
    for (const ProjectFile& f : pool)
      if (f.path == path)
        for (const std::u16string& specifier : importSpecifiers(base::fromUtf8(f.source))) {
          try {
            pending.push_back(base::toUtf8(project::resolve(base::fromUtf8(path), specifier)));
          } catch (const std::exception&) {
          }
        }
  }
  // The outputs are emptied before the pool is copied into them, so neither may be the same vector
  // as pool.
  project.clear();
  rest.clear();
  for (const ProjectFile& f : pool) (reached.count(f.path) ? project : rest).push_back(f);
  auto byPath = [](const ProjectFile& a, const ProjectFile& b) { return a.path < b.path; };
  std::sort(project.begin(), project.end(), byPath);
  std::sort(rest.begin(), rest.end(), byPath);
}

LoadedProject loadProject(const fs::path& dir, const std::string& entryArg) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw ProjectLoadError("no project folder " + dir.string());
  LoadedProject out;
  if (!entryArg.empty()) {
    out.entry = entryArg;
  } else if (fs::is_regular_file(dir / "main.kestu", ec)) {
    out.entry = "main.kestu";
  } else {
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.is_regular_file() && e.path().extension() == ".kestu" &&
          e.path().filename().string()[0] != '.')
        top.push_back(e.path().filename().string());
    if (top.empty())
      throw ProjectLoadError("no main.kestu in " + dir.string() + ": name the entry with --entry");
    if (top.size() > 1)
      throw ProjectLoadError("several .kestu files and no main.kestu in " + dir.string() +
                             ": name the entry with --entry");
    out.entry = top[0];
  }
  // Checked before the path is joined to the folder, so a badly formed name is reported as such
  // and not as a missing file.
  if (!canonical(out.entry))
    throw ProjectLoadError("the entry " + out.entry + " is not a project path: " + PATH_RULE);

  // Keyed by virtual path, this map also serves as the visited set, gives out.files its path order
  // and keeps imported files out of unimported.
  std::map<std::string, std::string> read;
  std::vector<std::string> pending{out.entry};
  while (!pending.empty()) {
    std::string path = pending.back();
    pending.pop_back();
    if (read.count(path)) continue;
    fs::path file = dir / path;
    if (!fs::is_regular_file(file, ec)) {
      if (path == out.entry) throw ProjectLoadError("no entry file " + file.string());
      continue;  // the compiler reports the import of a missing file at the import
    }
    // The project compiler refuses more than 65536 bytes in all; a file far
    // past that is not read into memory just to be refused.
    if (auto size = fs::file_size(file, ec); !ec && size > 16 * 65536)
      throw ProjectLoadError(path + " has " + std::to_string(size) +
                             " bytes; a project's sources hold at most 65536 UTF-8 bytes in all");
    // Binary mode keeps the bytes as stored, so the offset reported for a bad byte matches the
    // file.
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ProjectLoadError("cannot read " + file.string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string source = bytes.str();
    if (auto bad = invalidUtf8Offset(source)) {
      // The bytes before the bad one are valid, so its column can be counted.
      std::size_t lineStart = source.rfind('\n', *bad == 0 ? 0 : *bad - 1);
      lineStart = lineStart == std::string::npos || *bad == 0 ? 0 : lineStart + 1;
      std::size_t line =
          1 + static_cast<std::size_t>(
                  std::count(source.begin(), source.begin() + static_cast<long>(lineStart), '\n'));
      std::size_t column = 1 + base::fromUtf8(source.substr(lineStart, *bad - lineStart)).size();
      throw ProjectLoadError(path + " is not UTF-8: invalid byte at offset " + std::to_string(*bad),
                             path, line, column);
    }
    for (const std::u16string& specifier : importSpecifiers(base::fromUtf8(source))) {
      std::u16string target;
      try {
        target = project::resolve(base::fromUtf8(path), specifier);
      } catch (const std::exception&) {
        continue;  // reported by the compiler at the import
      }
      pending.push_back(base::toUtf8(target));
    }
    // The source is moved away, so this must stay after the loop that reads its imports.
    read.emplace(path, std::move(source));
  }
  for (auto& [path, source] : read) out.files.push_back({path, std::move(source)});
  // The rest of the folder, for help lines only. Hidden folders are skipped.
  auto it =
      fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
  // Counts every entry visited, hidden ones and folders included, to bound the walk in a large
  // tree. Hitting the bound or a walk error ends the search quietly with what was found.
  std::size_t seen = 0;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (++seen > 2000) break;
    const fs::path& p = it->path();
    if (p.filename().string()[0] == '.') {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec) || p.extension() != ".kestu") continue;
    // The generic form uses forward slashes on each platform, so the name can be compared with the
    // keys of read.
    std::string rel = fs::relative(p, dir, ec).generic_string();
    if (ec || read.count(rel) || !canonical(rel)) continue;
    std::ifstream in(p, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (bytes.str().size() > 65536 || invalidUtf8Offset(bytes.str())) continue;
    out.unimported.push_back({rel, bytes.str()});
  }
  std::sort(out.unimported.begin(), out.unimported.end(),
            [](const ProjectFile& a, const ProjectFile& b) { return a.path < b.path; });
  return out;
}

}  // namespace kestu::tools
