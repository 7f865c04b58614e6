/*
 * Finds the project a file belongs to, compiles it and keeps what the editor needs from the
 * outcome. findProject climbs the folders until an entry's imports reach the file, and the files
 * it read on the way can be passed to analyzeProject, which then need not read them again. A
 * failed compile goes through diagnoseFailure and placed to become a diagnostic with a range and
 * help; a successful one goes through the profile check and has its node types mapped back to
 * source offsets. File texts come through the TextSource callback, and offsets into them count
 * UTF-16 units.
 */
#include "lsp/project_analysis.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/loop.h"
#include "base/sha256.h"
#include "base/text.h"
#include "compiler/compiler.h"
#include "diagnostics/diagnostics.h"
#include "lsp/protocol.h"
#include "project/bundle.h"
#include "project/paths.h"
#include "project/project.h"
#include "wire/agent_interfaces.h"

namespace kestu::lsp {
namespace fs = std::filesystem;
using base::MapBuilder;
using base::Value;

namespace {

// An entry's import chain holds at most eight files, so its folder is at
// most that many levels above any file it reaches.
constexpr int SEARCH_LEVELS = 8;
// Reading stops here; the project compiler refuses more than 16 anyway and
// says so.
constexpr std::size_t READ_LIMIT = 17;
// Files outside the project read for help lines, at most.
constexpr std::size_t HELP_FILE_LIMIT = 32;

// Gives the path of `file` below `root` with forward slashes, so /p/lib/a.kestu under /p is
// checked as lib/a.kestu. Nothing comes back when the file lies outside the root or pathCheck
// throws. The comparison is lexical: symbolic links are not resolved.
std::optional<std::u16string> virtualPath(const fs::path& root, const fs::path& file) {
  std::error_code ec;
  fs::path rel = file.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  std::u16string path = base::fromUtf8(rel.generic_string());
  try {
    return project::pathCheck(path);
  } catch (...) {
    return std::nullopt;
  }
}

// The reached files of the project with entry `entry`, read and indexed.
std::vector<ProjectFileState> readReached(const ProjectLocation& at, const TextSource& texts) {
  std::vector<ProjectFileState> files;
  std::set<std::u16string> seen{at.entry};
  std::vector<std::u16string> queue{at.entry};
  // Breadth first from the entry. The limit counts files actually read, so an unreadable import
  // does not use up a place.
  while (!queue.empty() && files.size() < READ_LIMIT) {
    std::u16string path = queue.front();
    queue.erase(queue.begin());
    fs::path file = at.root / base::toUtf8(path);
    auto text = texts(file);
    // An unreadable file is left out here, and so is also absent from the sources given to the
    // compiler.
    if (!text) continue;
    ProjectFileState state{path, file, indexSource(std::move(*text), path)};
    // A path enters `seen` when it is queued, not when it is read, so import cycles and files
    // imported twice are read once.
    for (const auto& imp : state.index.imports)
      if (!imp.path.empty() && seen.insert(imp.path).second) queue.push_back(imp.path);
    files.push_back(std::move(state));
  }
  // Demangler passes a file's position in this list to linkedName, so changing the order changes
  // which names it can map back.
  std::sort(files.begin(), files.end(),
            [](const ProjectFileState& a, const ProjectFileState& b) { return a.path < b.path; });
  return files;
}

// Tells whether the entry's imports lead to `file`. `keep` is filled only on success and may be
// null.
bool reaches(const ProjectLocation& at, const fs::path& file, const TextSource& texts,
             std::vector<ProjectFileState>* keep) {
  auto files = readReached(at, texts);
  for (const auto& f : files)
    if (f.file == file) {
      // Moving the vector out invalidates the loop, so the return must follow at once.
      if (keep) *keep = std::move(files);
      return true;
    }
  return false;
}

bool isEntryText(const std::u16string& text) { return indexSource(text, u"").hasModule(); }

// Builds the compiler's `sources` option: path to source text and hash. The hash is taken over the
// UTF-8 bytes, not the UTF-16 units held in memory.
Value sourcesRecord(const std::vector<ProjectFileState>& files) {
  MapBuilder sources;
  for (const auto& f : files) {
    MapBuilder entry;
    entry.set("source", Value(f.index.text));
    entry.set("sha256", base::text(base::sha256Hex(base::toUtf8(f.index.text))));
    sources.set(f.path, Value(entry.build()));
  }
  return Value(sources.build());
}

bool isNameUnit(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'_';
}

// Linked names back to the names their authors wrote, for type texts.
class Demangler {
 public:
  // Rebuilds the linked names by counting: each file numbers its functions, schemas and results
  // separately, from zero and in symbol order. Plain and effect functions share one counter. In
  // file 1, a function, a schema and an effect function become (1, f, 0), (1, s, 0) and (1, f, 1).
  explicit Demangler(const std::vector<ProjectFileState>& files) {
    for (std::size_t n = 0; n < files.size(); ++n) {
      std::size_t fi = 0, si = 0, ri = 0;
      for (const auto& s : files[n].index.symbols) {
        if (s.kind == SymbolKind::Function || s.kind == SymbolKind::EffectFunction)
          names_[project::linkedName(n, u'f', fi++)] = s.name;
        else if (s.kind == SymbolKind::Schema)
          names_[project::linkedName(n, u's', si++)] = s.name;
        else if (s.kind == SymbolKind::Result)
          names_[project::linkedName(n, u'r', ri++)] = s.name;
      }
    }
  }

  // Replaces each linked name inside a type text. A name runs from the prefix to the first unit
  // that is not an ASCII letter, digit or underscore; one that is not in the table stays as it is.
  std::u16string operator()(const std::u16string& type) const {
    if (type.find(project::PREFIX) == std::u16string::npos) return type;
    std::u16string out;
    std::size_t i = 0;
    while (i < type.size()) {
      std::size_t at = type.find(project::PREFIX, i);
      if (at == std::u16string::npos) {
        out += type.substr(i);
        break;
      }
      out += type.substr(i, at - i);
      std::size_t end = at;
      while (end < type.size() && isNameUnit(type[end])) ++end;
      auto it = names_.find(type.substr(at, end - at));
      out += it != names_.end() ? it->second : type.substr(at, end - at);
      i = end;
    }
    return out;
  }

 private:
  std::map<std::u16string, std::u16string> names_;
};

// Files each typed node of the program under the source path and offset it came from. Needs a
// compiled program. If the source map has no segment list, nothing is recorded and typesAt finds
// no types.
void collectNodeTypes(Analysis& a) {
  Value map = project::getProjectSourceMap(a.program);
  const Value* segments = member(&map, u"segments");
  if (!segments || !segments->isList()) return;
  struct Seg {
    std::uint32_t start, end, sourceStart, sourceEnd;
    bool copy;
    // Points into `map`, so the segments must not outlive it.
    const std::u16string* path;
  };
  std::vector<Seg> segs;
  for (const Value& s : segments->asList()) {
    auto num = [&](std::u16string_view k) {
      const Value* v = member(&s, k);
      return v && v->isNumber() ? static_cast<std::uint32_t>(v->asNumber()) : 0u;
    };
    const Value* path = member(&s, u"path");
    const Value* kind = member(&s, u"kind");
    if (!path || !path->isText()) continue;
    segs.push_back({num(u"start"), num(u"end"), num(u"sourceStart"), num(u"sourceEnd"),
                    kind && kind->isText() && kind->asText() == u"copy", &path->asText()});
  }
  Demangler demangle(a.files);
  for (const auto& node : a.program->nodes) {
    if (node->inferredType.empty()) continue;
    // The segments must be in order of start. upper_bound finds the first one starting after the
    // node, so the one before it is the only candidate, and the node is dropped if it lies at or
    // past that segment's end.
    auto it = std::upper_bound(segs.begin(), segs.end(), node->offset,
                               [](std::uint32_t o, const Seg& s) { return o < s.start; });
    if (it == segs.begin()) continue;
    --it;
    if (node->offset >= it->end) continue;
    // Copied text keeps its distance from the segment start: with start 20 and sourceStart 5,
    // offset 25 maps to 10. In other segments the node maps to sourceStart itself, here 5.
    std::uint32_t offset =
        it->copy ? it->sourceStart + (node->offset - it->start) : it->sourceStart;
    a.nodeTypes[*it->path].push_back({offset, demangle(node->inferredType)});
  }
  // typesAt searches these lists by bisection, so they must be sorted. The stable sort keeps types
  // at the same offset in node order.
  for (auto& [path, types] : a.nodeTypes)
    std::stable_sort(types.begin(), types.end(),
                     [](const NodeType& x, const NodeType& y) { return x.offset < y.offset; });
}

// The project's files and the folder's other .kestu files, as the command
// line's help lines read them ("declared in lib/a.kestu: import it").
std::vector<tools::ProjectFile> helpFiles(const Analysis& a, const TextSource& texts) {
  std::vector<tools::ProjectFile> files;
  std::set<fs::path> reached;
  for (const auto& f : a.files) {
    files.push_back({base::toUtf8(f.path), base::toUtf8(f.index.text)});
    reached.insert(f.file);
  }
  std::error_code ec;
  fs::recursive_directory_iterator it(a.location.root,
                                      fs::directory_options::skip_permission_denied, ec);
  std::size_t others = 0;
  for (; !ec && it != fs::recursive_directory_iterator() && others < HELP_FILE_LIMIT;
       it.increment(ec)) {
    const fs::path& p = it->path();
    // Names starting with a dot and entries too deep are passed over. Folders among them must also
    // have their recursion turned off, or the walk would still enter them.
    if (p.filename().string().starts_with(".") || it.depth() > SEARCH_LEVELS) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    // Files of the project are already in the list; `reached` keeps them from being added twice.
    if (p.extension() != ".kestu" || reached.count(p) || !it->is_regular_file(ec)) continue;
    auto path = virtualPath(a.location.root, p);
    auto text = path ? texts(p) : std::nullopt;
    if (!text) continue;
    files.push_back({base::toUtf8(*path), base::toUtf8(*text)});
    ++others;
  }
  return files;
}

// Turns a compiler position into a diagnostic with a token range, and runs the command line's help
// over it for fixes and the note. If not even the entry could be read, the diagnostic keeps its
// code and message but gets no range or help.
FileDiagnostic placed(const Analysis& a, const TextSource& texts, std::u16string path,
                      std::uint32_t offset, std::string code, std::string message) {
  FileDiagnostic d;
  const ProjectFileState* f = a.file(path);
  if (!f) {
    // A position the compiler could not tie to a file (the bundle header, a
    // project-wide limit): the entry's kestusky line stands for the project.
    path = a.location.entry;
    f = a.file(path);
    offset = f && f->index.moduleKeyword ? f->index.moduleKeyword->start : 0;
  }
  d.path = path;
  if (f) {
    Range r = tokenRangeAt(f->index, offset);
    d.start = r.start;
    d.end = r.end;
  }
  d.code = std::move(code);
  d.message = std::move(message);
  if (f) {
    // The command line's help line for the same diagnostic at the same place.
    tools::Diagnostic cli;
    cli.code = d.code;
    cli.phase = "compile";
    cli.message = d.message;
    cli.file = base::toUtf8(d.path);
    LineMap lines(f->index.text);
    Position start = lines.position(d.start), end = lines.position(d.end);
    cli.line = start.line + 1;
    cli.column = start.character + 1;
    cli.endLine = end.line + 1;
    cli.endColumn = end.character + 1;
    tools::addHelp(cli, helpFiles(a, texts));
    d.help = cli.help;
    d.fixes = cli.fixes;
    if (cli.note) {
      d.notePath = base::fromUtf8(cli.note->file);
      d.noteLine = cli.note->line;
      d.noteColumn = cli.note->column;
      d.noteMessage = cli.note->message;
    }
  }
  return d;
}

// Rethrows the stored exception to sort it by type. Handlers are tried in order, so the general
// one stands last. An empty path matches no file, which makes placed fall back to the entry.
void diagnoseFailure(Analysis& a, const TextSource& texts, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const compiler::CompileDiagnostic& e) {
    std::u16string path = e.sourcePath() ? *e.sourcePath() : u"";
    a.diagnostics.push_back(placed(a, texts, path, static_cast<std::uint32_t>(e.offset()), e.code(),
                                   std::string(e.bareMessage())));
  } catch (const project::ProjectDiagnostic& e) {
    std::u16string path = e.hasPlace() ? e.place()->path : u"";
    auto offset = e.hasPlace() ? static_cast<std::uint32_t>(e.place()->offset) : 0u;
    a.diagnostics.push_back(placed(a, texts, path, offset, e.code(), e.message()));
  } catch (const std::exception& e) {
    a.diagnostics.push_back(placed(a, texts, u"", 0, "NATIVE_HOST_FAILURE", e.what()));
  }
}

// Adds a diagnostic at the entry's module keyword when a program compiled but its profile is
// refused. The program itself is kept, so node types are still collected.
void checkProfile(Analysis& a) {
  tools::ProfileVerdict verdict = tools::checkProfile(*a.program);
  if (verdict.accepted) return;
  const ProjectFileState* entry = a.file(a.location.entry);
  FileDiagnostic d;
  d.path = a.location.entry;
  if (entry && entry->index.moduleKeyword) {
    d.start = entry->index.moduleKeyword->start;
    d.end = entry->index.moduleKeyword->end;
  }
  d.code = verdict.code;
  d.message = "The runner refuses this program: " + verdict.rule;
  d.help = verdict.help;
  a.diagnostics.push_back(std::move(d));
}

}  // namespace

const ProjectFileState* Analysis::file(std::u16string_view path) const {
  for (const auto& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

// Compares paths as written, without normalizing, so callers must spell a path as it was built
// here from root and virtual path.
const ProjectFileState* Analysis::fileFor(const fs::path& file) const {
  for (const auto& f : files)
    if (f.file == file) return &f;
  return nullptr;
}

// Returns types only for nodes that start exactly at `offset`; an offset inside a longer
// expression yields nothing.
std::vector<std::u16string> Analysis::typesAt(std::u16string_view path,
                                              std::uint32_t offset) const {
  std::vector<std::u16string> out;
  auto it = nodeTypes.find(std::u16string(path));
  if (it == nodeTypes.end()) return out;
  auto lo = std::lower_bound(it->second.begin(), it->second.end(), offset,
                             [](const NodeType& n, std::uint32_t o) { return n.offset < o; });
  for (; lo != it->second.end() && lo->offset == offset; ++lo) out.push_back(lo->type);
  return out;
}

std::optional<ProjectLocation> findProject(const fs::path& file, const TextSource& texts,
                                           std::vector<ProjectFileState>* reached) {
  auto own = texts(file);
  if (!own) return std::nullopt;
  // An entry is its own project, rooted in its own folder. `reached` stays untouched on this path,
  // so analyzeProject reads the files itself.
  if (isEntryText(*own)) {
    auto path = virtualPath(file.parent_path(), file);
    if (!path) return std::nullopt;
    return ProjectLocation{file.parent_path(), *path};
  }
  fs::path dir = file.parent_path();
  // Level 0 is the file's own folder, so up to eight parents are tried after it. The nearest
  // folder with a matching entry wins.
  for (int level = 0; level <= SEARCH_LEVELS && !dir.empty(); ++level) {
    if (!virtualPath(dir, file)) break;
    std::vector<fs::path> candidates;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".kestu" && it->is_regular_file(ec))
        candidates.push_back(it->path());
    }
    // main.kestu goes first and the rest follow by path, so the choice between several matching
    // entries does not depend on directory listing order.
    std::sort(candidates.begin(), candidates.end(), [](const fs::path& x, const fs::path& y) {
      bool xm = x.filename() == "main.kestu", ym = y.filename() == "main.kestu";
      return xm != ym ? xm : x < y;
    });
    for (const auto& c : candidates) {
      if (c == file) continue;
      auto text = texts(c);
      if (!text || !isEntryText(*text)) continue;
      auto entry = virtualPath(dir, c);
      if (!entry) continue;
      ProjectLocation at{dir, *entry};
      if (reaches(at, file, texts, reached)) return at;
    }
    // The parent of a root folder is itself; without this stop the same folder would be searched
    // again.
    if (dir == dir.root_path()) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

std::shared_ptr<const Analysis> analyzeProject(const ProjectLocation& location,
                                               const TextSource& texts,
                                               std::vector<ProjectFileState> reached) {
  auto a = std::make_shared<Analysis>();
  a->location = location;
  // An empty `reached` means nothing was read beforehand.
  a->files = reached.empty() ? readReached(location, texts) : std::move(reached);
  MapBuilder options;
  options.set("sources", sourcesRecord(a->files));
  options.set("interfaces", wire::AGENT_INTERFACES);
  try {
    auto future = project::compileProject(Value(location.entry), Value(options.build()));
    // Drives the event loop until the compile settles, which makes this call blocking. The loop
    // may return earlier, hence the check that follows; its error lands in the catch below like
    // any other.
    base::loop().runUntil([&] { return future.settled(); });
    if (!future.settled()) throw std::runtime_error("the project compiler did not finish");
    a->program = future.get();
  } catch (...) {
    diagnoseFailure(*a, texts, std::current_exception());
  }
  // After a failure the program is null and the diagnostics tell why.
  if (a->program) {
    checkProfile(*a);
    collectNodeTypes(*a);
  }
  return a;
}

// Chooses the stretch to underline. For a token at [4, 9), offset 4 gives the whole token and
// offset 6 gives [6, 7), or [6, 8) if a surrogate pair starts there. Blanks and comments also get
// a single character, and an offset at or past the end gives an empty range at the end.
Range tokenRangeAt(const SourceIndex& index, std::uint32_t offset) {
  const auto size = static_cast<std::uint32_t>(index.text.size());
  if (offset >= size) return {size, size};
  for (const auto& t : index.tokens) {
    // Tokens are in order of start, so no later one can contain the offset.
    if (t.start > offset) break;
    if (t.start <= offset && offset < t.end && t.kind != ScanKind::Comment) {
      // A token reported at its start is the token; inside one (an escape in
      // a Text literal) the diagnostic points at that one place.
      if (t.start == offset) return {t.start, t.end};
      break;
    }
  }
  std::uint32_t end = offset + 1;
  if (end < size && base::isHighSurrogate(index.text[offset]) &&
      base::isLowSurrogate(index.text[end]))
    ++end;
  return {offset, end};
}

}  // namespace kestu::lsp
