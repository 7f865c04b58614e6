/*
 * Compiles a set of source files into one program and keeps what is needed to trace it back to
 * them. A compile checks the inputs, compares each text with its digest, parses the files
 * reachable from the entry, joins them into one bundle text and hands that to the compiler. The
 * resulting metadata goes into a process-wide table keyed by the program, from which the getters
 * answer later. Digest checks come before parsing, and the record is stored only after the other
 * steps have succeeded.
 */
#include "project/project.h"

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "base/json.h"
#include "base/text.h"
#include "compiler/compiler.h"
#include "project/bundle.h"
#include "project/module.h"

namespace kestu::project {
namespace {

using base::MapBuilder;
using base::Value;
using compiler::ProgramPtr;

// Compiled for its side product only: the compiler validates the caller's interface table along
// with it, and checkInputs() takes the validated table from the result.
constexpr std::u16string_view CONTRACT_MODULE =
    u"kestusky __project_contract { input value: Int = 0 output value }";
// Put in front of the hashed identity, so that the digest is kept apart from one taken over the
// same bytes for another purpose. Changing it changes the bundle digests.
constexpr std::string_view BUNDLE_DOMAIN = "KESTUCODE/project-bundle/v1";

struct SuppliedSource {
  Value source;  // text
  Value sha256;  // text
};

struct ProjectRecord {
  Value manifest;
  MappingState state;  // entry, file texts, bundle text, segments
  Value targets;
  Value info;
};

// Keyed by program identity; the weak pointer tells a live program from a
// later one at the same address, so the table never keeps a program alive.
struct RecordEntry {
  std::weak_ptr<const compiler::Program> program;
  std::shared_ptr<const ProjectRecord> record;
};

std::unordered_map<const compiler::Program*, RecordEntry>& recordTable() {
  static std::unordered_map<const compiler::Program*, RecordEntry> table;
  return table;
}

void keepRecord(const ProgramPtr& program, std::shared_ptr<const ProjectRecord> record) {
  auto& table = recordTable();
  // Entries of destroyed programs are swept on each insertion, so the table does not keep growing
  // with the number of compiles.
  std::erase_if(table, [](const auto& entry) { return entry.second.program.expired(); });
  table[program.get()] = RecordEntry{program, std::move(record)};
}

std::shared_ptr<const ProjectRecord> findRecord(const ProgramPtr& program) {
  if (!program) return nullptr;
  auto& table = recordTable();
  auto it = table.find(program.get());
  if (it == table.end()) return nullptr;
  const ProgramPtr live = it->second.program.lock();
  if (live.get() != program.get()) return nullptr;
  return it->second.record;
}

// A program compiled directly, without a project, is a valid program but has no record, so it
// fails here with the same message as a foreign one.
std::shared_ptr<const ProjectRecord> requireRecord(const ProgramPtr& program) {
  auto record = compiler::isCompiledProgram(program) ? findRecord(program) : nullptr;
  if (!record) failProject("PROJECT_PROGRAM", "Use a project-compiler-issued Program");
  return record;
}

[[noreturn]] void failSchema(std::string_view message) { failProject("PROJECT_SCHEMA", message); }
[[noreturn]] void failLimit(std::string_view message) { failProject("PROJECT_LIMIT", message); }

bool isSha256Hex(const Value& value) {
  if (!value.isText()) return false;
  const std::u16string& text = value.asText();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char16_t c) {
           return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
         });
}

// A high surrogate followed by a low one is skipped as a pair; a surrogate outside such a pair
// fails. D83D DE00 passes, while D83D alone or DE00 D83D does not.
bool wellFormed(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (base::isHighSurrogate(c) && i + 1 < text.size() && base::isLowSurrogate(text[i + 1])) {
      ++i;
    } else if (base::isSurrogate(c)) {
      return false;
    }
  }
  return true;
}

// Sorting by code unit fixes the order of the checks, so when several files are bad the one
// reported does not depend on the order of the caller's map.
std::vector<std::u16string> sortedKeys(const base::Map& map) {
  std::vector<std::u16string> keys;
  keys.reserve(map.size());
  for (const auto& [key, value] : map) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Ordinary data: nothing but scalars, texts, lists and maps.
bool ordinaryData(const Value& value, int depth = 0) {
  // The value passed in is at depth 0 and may nest down to depth 64, which bounds the recursion.
  // An Object at an inner level makes the whole value fail.
  if (depth > 64) return false;
  switch (value.tag()) {
    case Value::Tag::Object:
      return false;
    case Value::Tag::List:
      return std::all_of(value.asList().begin(), value.asList().end(),
                         [&](const Value& item) { return ordinaryData(item, depth + 1); });
    case Value::Tag::Map:
      return std::all_of(value.asMap().begin(), value.asMap().end(),
                         [&](const auto& entry) { return ordinaryData(entry.second, depth + 1); });
    default:
      return true;
  }
}

// The shape checks of the caller's interface table; compileModule validates
// the rest (names, types, labels).
Value copyInterfaceTable(const base::Map& options) {
  const Value* table = options.find(u"interfaces");
  if (!table) return Value(MapBuilder().build());
  const auto refuse = [] {
    throw compiler::CompileDiagnostic(
        u"", 0, "INTERFACES",
        "Interfaces require bounded ordinary data and dense lists without accessors");
  };
  if (!table->isMap() || table->asMap().size() > compiler::LIMITS.interfaces) refuse();
  for (const auto& [name, entry] : table->asMap()) {
    // Exactly three members, with params, result and effects all found below, leaves no room for
    // an unknown key.
    if (!entry.isMap() || entry.asMap().size() != 3) refuse();
    const Value* params = entry.asMap().find(u"params");
    const Value* result = entry.asMap().find(u"result");
    const Value* effects = entry.asMap().find(u"effects");
    if (!params || !result || !effects || !params->isList() || !effects->isList() ||
        params->asList().size() > 16 || effects->asList().size() > 16 || !ordinaryData(entry))
      refuse();
  }
  return *table;
}

using InterfacesPtr = std::shared_ptr<const compiler::InterfaceTable>;

struct CheckedInputs {
  std::u16string entry;
  std::map<std::u16string, SuppliedSource> sources;  // ascending path order
  InterfacesPtr interfaces;                          // the compiler's validated table
};

// A given validated table takes the place of the interfaces option: the option is then refused,
// and the contract compile at the end is skipped. Shape and count checks come before the texts are
// scanned.
CheckedInputs checkInputs(const Value& entryValue, const Value& options,
                          const InterfacesPtr& validated) {
  CheckedInputs out;
  out.entry = pathCheck(entryValue);
  if (!options.isMap()) failSchema("Expected a plain project data object");
  const base::Map& fields = options.asMap();
  if (fields.size() > 2) failSchema("Project data field count exceeds its bound");
  for (const auto& [key, value] : fields)
    if (key != u"sources" && (key != u"interfaces" || validated))
      failSchema("Expected sources and optional interfaces");
  const Value* sources = fields.find(u"sources");
  if (!sources) failSchema("Expected sources and optional interfaces");
  if (!sources->isMap()) failSchema("Expected a plain project data object");
  const base::Map& supplied = sources->asMap();
  if (supplied.size() > MODULE_LIMITS.files)
    failLimit("Project data field count exceeds its bound");
  if (supplied.empty()) failLimit("Project source file count exceeds its bound");

  std::size_t totalBytes = 0;
  for (const std::u16string& path : sortedKeys(supplied)) {
    base::pollInterrupt();
    pathCheck(path);
    const Value& entry = *supplied.find(path);
    if (!entry.isMap()) failSchema("Expected a plain project data object");
    const base::Map& members = entry.asMap();
    const Value* source = members.find(u"source");
    const Value* sha256 = members.find(u"sha256");
    if (members.size() != 2 || !source || !sha256) failSchema("Unexpected project fields");
    if (!source->isText() || !isSha256Hex(*sha256))
      failSchema("Each source requires well-formed Text and a lowercase SHA-256 digest");
    const std::u16string& text = source->asText();
    // UTF-8 needs at least one byte per UTF-16 code unit, so a text with too many units is surely
    // over the byte limit. Testing this first bounds the scans below and what one file can add to
    // the sum.
    if (text.size() > MODULE_LIMITS.totalUtf8Bytes)
      failLimit("Source code units exceed " + std::to_string(MODULE_LIMITS.totalUtf8Bytes));
    if (!wellFormed(text)) failSchema("Source Text must be well-formed Unicode");
    totalBytes += base::utf8Length(text);
    if (totalBytes > MODULE_LIMITS.totalUtf8Bytes)
      failLimit("Total supplied source UTF-8 bytes exceed " +
                std::to_string(MODULE_LIMITS.totalUtf8Bytes));
    out.sources.emplace(path, SuppliedSource{*source, *sha256});
  }
  if (!out.sources.contains(out.entry)) failProject("PROJECT_IMPORT", "Entry source is missing");

  if (validated) {
    out.interfaces = validated;
    return out;
  }
  Value table = copyInterfaceTable(fields);
  MapBuilder contractOptions;
  contractOptions.set("interfaces", table);
  const ProgramPtr contract =
      compiler::compileModule(CONTRACT_MODULE, Value(contractOptions.build()));
  out.interfaces = std::make_shared<const compiler::InterfaceTable>(contract->interfaces);
  return out;
}

// Depth-first walk of the import graph from the entry; each file is parsed
// once, however many files import it.
class ImportGraph {
 public:
  // Holds the inputs by reference, so they must outlive the walk.
  ImportGraph(const CheckedInputs& inputs) : inputs_(inputs) {}

  void walk() { visit(inputs_.entry); }
  std::map<std::u16string, ModuleRecord>& modules() { return modules_; }

 private:
  // Returns the height of the file: 1 without imports, otherwise one more than its tallest import.
  // If the entry imports a and a imports b, the heights are 3, 2 and 1.
  std::size_t visit(const std::u16string& path) {
    chain_.insert(path);
    // std::map keeps its nodes in place, so this reference survives the insertions made by the
    // recursive visits below.
    const ModuleRecord& module =
        modules_
            .emplace(path, parseFile(path, inputs_.sources.at(path).source.asText(),
                                     path == inputs_.entry))
            .first->second;
    std::size_t height = 1;
    for (const ImportRecord& record : module.imports) {
      base::pollInterrupt();
      std::size_t below = 0;
      // The chain is tested first: a file on it has no height yet and would otherwise be visited
      // again without end. A file importing itself is caught the same way.
      if (chain_.contains(record.path)) {
        failAtImport(module, record, "PROJECT_CYCLE", "Source import graph contains a cycle");
      } else if (auto done = heights_.find(record.path); done != heights_.end()) {
        below = done->second;
      } else if (!inputs_.sources.contains(record.path)) {
        failAtImport(module, record, "PROJECT_IMPORT", "Imported source is missing");
      } else {
        below = visit(record.path);
      }
      height = std::max(height, below + 1);
    }
    // Tested on the way back up, so a chain is followed to its end first; its length is limited by
    // the number of supplied files, since a file is entered once. A height equal to the limit
    // passes.
    if (height > MODULE_LIMITS.depth) failLimit("Source import depth exceeds 8");
    // Off the chain but with a height, the file can be imported again from elsewhere, as in a
    // diamond, without counting as a cycle.
    chain_.erase(path);
    heights_[path] = height;
    return height;
  }

  [[noreturn]] static void failAtImport(const ModuleRecord& module, const ImportRecord& record,
                                        std::string_view code, std::string_view message) {
    ProjectDiagnostic e{std::string(code), std::string(message)};
    e.tie(location(module.path, module.source, record.offset));
    throw e;
  }

  const CheckedInputs& inputs_;
  std::map<std::u16string, ModuleRecord> modules_;
  std::map<std::u16string, std::size_t> heights_;
  std::set<std::u16string> chain_;
};

// Only the parsed modules are listed, with their digests in place of their texts. The result goes
// into both the bundle identity and the project info, so changing a field or the order here
// changes the bundle digest.
Value identityFiles(const CheckedInputs& inputs, const std::vector<const ModuleRecord*>& modules) {
  base::List files;
  for (const ModuleRecord* module : modules) {
    base::List imports;
    for (const ImportRecord& record : module->imports) {
      base::List names;
      for (const std::u16string& n : record.names) names.push_back(Value(n));
      MapBuilder item;
      item.set("path", Value(record.path));
      item.set("names", base::list(std::move(names)));
      imports.push_back(Value(item.build()));
    }
    MapBuilder file;
    file.set("path", Value(module->path));
    file.set("sha256", inputs.sources.at(module->path).sha256);
    file.set("imports", base::list(std::move(imports)));
    files.push_back(Value(file.build()));
  }
  return base::list(std::move(files));
}

Value rangeRecord(std::size_t start, std::size_t end) {
  MapBuilder range;
  range.set("start", base::number(static_cast<double>(start)));
  range.set("end", base::number(static_cast<double>(end)));
  return Value(range.build());
}

Value editTarget(std::u16string_view path, std::string_view kind, std::u16string_view target,
                 std::u16string_view type, std::size_t start, std::size_t end,
                 std::u16string_view linked) {
  MapBuilder b;
  b.set("path", Value(std::u16string(path)));
  b.set("kind", base::text(kind));
  b.set("target", Value(std::u16string(target)));
  b.set("type", Value(std::u16string(type)));
  b.set("range", rangeRecord(start, end));
  b.set("linkedName", Value(std::u16string(linked)));
  return Value(b.build());
}

Value editTargets(const ProgramPtr& program, const std::vector<const ModuleRecord*>& modules,
                  const Exports& exports, const MappingState& state) {
  base::List targets;
  for (const ModuleRecord* module : modules) {
    const NameTable& linked = exports.functions.at(module->path);
    for (const FunctionRecord& f : module->functions) {
      base::pollInterrupt();
      const compiler::Function* compiled = program->findFunction(linked.at(f.name));
      if (!compiled || compiled->effectAdapter) continue;
      targets.push_back(editTarget(module->path, "function", f.name, compiled->returnType,
                                   f.expressionRange.start, f.expressionRange.end, compiled->name));
    }
  }
  for (const compiler::Derive& derive : program->derives) {
    base::pollInterrupt();
    // Function ranges come from the parsed file, but a derive's range is taken in bundle text and
    // must be mapped back. Both ends must fall in the entry, since the target names that one path.
    const compiler::SourceRange range = compiler::getDeriveSourceRange(program.get(), derive.name);
    const Location start = mappedPoint(state, range.start, false);
    const Location end = mappedPoint(state, range.end, true);
    if (start.path != state.entry || end.path != state.entry)
      failProject("PROJECT_LOCATION", "Entry derive spans multiple source modules");
    targets.push_back(editTarget(state.entry, "derive", derive.name, derive.type, start.offset,
                                 end.offset, derive.name));
  }
  return base::list(std::move(targets));
}

// bytes is taken by value so the coroutine owns it across the suspension. digest is a reference,
// which holds because compileTask() keeps it in its own frame and awaits the result at once.
base::Task<std::string> hash(const DigestService& digest, std::string bytes) {
  if (!digest) failProject("PROJECT_CRYPTO", "WebCrypto SHA-256 is required");
  co_return base::toHex(co_await digest(std::move(bytes)));
}

// The parameters are values because the coroutine can outlive the call that started it. A throw
// before keepRecord() leaves the table untouched.
base::Task<ProgramPtr> compileTask(Value entryValue, Value options, DigestService digest,
                                   InterfacesPtr validated) {
  CheckedInputs inputs;
  // Diagnostics and resource failures pass through as they are; other standard exceptions become
  // PROJECT_SCHEMA. The specific handlers must stay first, because the one for std::exception
  // would also catch std::bad_alloc.
  try {
    inputs = checkInputs(entryValue, options, validated);
  } catch (const ProjectDiagnostic&) {
    throw;
  } catch (const compiler::CompileDiagnostic&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const base::StackExhausted&) {
    // The stack allowance ran out: not a fault of the inputs.
    throw;
  } catch (const std::exception&) {
    failSchema("Project inputs must be bounded ordinary data");
  }

  // Every supplied file is checked, including those the entry does not reach. The digest is taken
  // over the UTF-8 form of the text.
  for (const auto& [path, supplied] : inputs.sources) {
    const std::string actual = co_await hash(digest, base::toUtf8(supplied.source.asText()));
    if (base::u16(actual) != supplied.sha256.asText())
      failProject("PROJECT_HASH", "Source SHA-256 does not match the supplied Text");
  }

  // Must stay alive while modules and byPath are in use, because they hold pointers into its map.
  ImportGraph graph(inputs);
  graph.walk();
  std::map<std::u16string, ModuleRecord>& parsed = graph.modules();

  std::vector<const ModuleRecord*> modules;  // ascending path order: index = ordinal
  std::map<std::u16string, std::size_t> ordinals;
  std::map<std::u16string, const ModuleRecord*> byPath;
  // With `a.kestu` and `lib/b.kestu` parsed, the ordinals are 0 and 1. They depend on the set of
  // reachable files, so adding one can shift the others.
  for (const auto& [path, module] : parsed) {
    ordinals.emplace(path, modules.size());
    modules.push_back(&module);
    byPath.emplace(path, &module);
  }
  const Exports exports = buildExports(modules, ordinals);

  const Value files = identityFiles(inputs, modules);
  MapBuilder identity;
  identity.set("schema", base::text("kestu-project-info-v1"));
  identity.set("entry", Value(inputs.entry));
  identity.set("files", files);
  // The hashed bytes are the domain, a zero byte and the canonical identity. Supplied files that
  // are not reached, and the interface table, do not enter it.
  std::string identityBytes(BUNDLE_DOMAIN);
  identityBytes += '\0';
  base::appendCanonical(identityBytes, Value(identity.build()));
  // assembleBundle() takes this digest as an argument, so it has to be computed before the bundle
  // text exists.
  const std::string bundleSha256 = co_await hash(digest, std::move(identityBytes));

  // Unlike the identity, the manifest carries each supplied file with its text, whether the entry
  // reaches it or not.
  MapBuilder sources;
  for (const auto& [path, supplied] : inputs.sources) {
    MapBuilder entry;
    entry.set("source", supplied.source);
    entry.set("sha256", supplied.sha256);
    sources.set(path, Value(entry.build()));
  }
  MapBuilder manifest;
  manifest.set("schema", base::text("kestu-project-manifest-v1"));
  manifest.set("entry", Value(inputs.entry));
  manifest.set("sources", Value(sources.build()));

  Bundle bundle = assembleBundle(modules, inputs.entry, exports, base::u16(bundleSha256));
  MappingState state;
  state.entry = inputs.entry;
  for (const auto& [path, supplied] : inputs.sources)
    state.sources.emplace(path, supplied.source.asText());
  state.source = std::move(bundle.source);
  state.segments = std::move(bundle.segments);

  ProgramPtr program;
  {
    std::exception_ptr failure;
    try {
      program = compiler::compileModule(state.source, *inputs.interfaces);
    } catch (const compiler::CompileDiagnostic&) {
      // The compiler was given only the bundle text, so its diagnostic is translated with the
      // segments in state before it leaves. It is rethrown once the handler has ended.
      failure = mapBundleDiagnostic(std::current_exception(), state, exports, byPath);
    }
    if (failure) std::rethrow_exception(failure);
  }

  const std::string sourceSha256 = co_await hash(digest, base::toUtf8(program->source));

  auto record = std::make_shared<ProjectRecord>();
  // Has to come before state is moved into the record below.
  record->targets = editTargets(program, modules, exports, state);
  record->manifest = Value(manifest.build());
  MapBuilder info;
  info.set("schema", base::text("kestu-project-info-v1"));
  info.set("entry", Value(inputs.entry));
  info.set("files", files);
  info.set("bundleSha256", base::text(bundleSha256));
  info.set("sourceSha256", base::text(sourceSha256));
  record->info = Value(info.build());
  record->state = std::move(state);
  keepRecord(program, std::move(record));
  co_return program;
}

}  // namespace

DigestService defaultDigestService() {
  return [](std::string utf8) { return base::digest(std::move(utf8)); };
}

base::Future<ProgramPtr> compileProject(Value entry, Value options) {
  return compileProject(std::move(entry), std::move(options), defaultDigestService());
}

base::Future<ProgramPtr> compileProject(Value entry, Value options, DigestService digest) {
  return compileTask(std::move(entry), std::move(options), std::move(digest), nullptr);
}

base::Future<ProgramPtr> compileProject(Value entry, Value options, InterfacesPtr validated) {
  // compileTask() reads a null table as a request to take the interfaces from the options, so null
  // is refused here. The throw happens in the call itself, not through the future.
  if (!validated) throw std::invalid_argument("compileProject requires a validated table");
  return compileTask(std::move(entry), std::move(options), defaultDigestService(),
                     std::move(validated));
}

Value getProjectInfo(const ProgramPtr& program) {
  if (!compiler::isCompiledProgram(program))
    failProject("PROJECT_PROGRAM", "Project metadata requires a compiler-issued Program");
  const auto record = findRecord(program);
  // A compiled program without a project record gives a default Value here; the other getters
  // raise PROJECT_PROGRAM for it.
  return record ? record->info : Value();
}

Value getProjectManifest(const ProgramPtr& program) { return requireRecord(program)->manifest; }

Value getProjectEditTargets(const ProgramPtr& program) { return requireRecord(program)->targets; }

Value getProjectSourceMap(const ProgramPtr& program) {
  const auto record = requireRecord(program);
  base::List segments;
  segments.reserve(record->state.segments.size());
  for (const Segment& segment : record->state.segments) segments.push_back(segment.record());
  MapBuilder map;
  map.set("schema", base::text("kestu-project-source-map-v1"));
  map.set("offsetUnit", base::text("UTF-16"));
  map.set("segments", base::list(std::move(segments)));
  return Value(map.build());
}

// linkedOffset is a position in the bundle text, not in one of the project's files.
Value mapProjectLocation(const ProgramPtr& program, double linkedOffset) {
  const auto record = requireRecord(program);
  return mappedPoint(record->state, linkedOffset, false).record();
}

}  // namespace kestu::project
