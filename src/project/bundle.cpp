/*
 * Joins the reached files into one text and translates positions and compiler messages in that
 * text back to the authors' files. buildExports must run first, as it fixes the linked names;
 * assembleBundle then calls rewrite per file, which splices new names in by source offset and
 * records where each non-empty stretch came from, and moves those segments to bundle offsets.
 * mappedPoint finds a segment by binary search, so segments must stay sorted and must not overlap.
 * mapBundleDiagnostic builds on mappedPoint and turns linked names in a message back into written
 * ones.
 */
#include "project/bundle.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <utility>

#include "base/interrupt.h"
#include "base/safe_integer.h"
#include "base/text.h"
#include "compiler/diagnostic.h"

namespace kestu::project {
namespace {

using compiler::SourceToken;
using compiler::TokenKind;

bool isSymbol(const SourceToken& token, std::u16string_view s) {
  return token.kind == TokenKind::Symbol && token.value == s;
}
bool isIdentifierWord(const SourceToken& token, std::u16string_view s) {
  return token.kind == TokenKind::Identifier && token.value == s;
}

// A path without a table yields one shared empty table, so callers can look up a name without
// testing the path first; being static, it outlives the returned reference.
const NameTable& tableOf(const ExportTable& table, const std::u16string& path) {
  static const NameTable empty;
  auto it = table.find(path);
  return it == table.end() ? empty : it->second;
}

std::optional<std::u16string> lookup(const NameTable& table, const std::u16string& name) {
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Puts a word where linkedName puts a kind letter and digits: ordinal 2 with `unresolved` gives
// `__kestu_module_2_unresolved`, which linkedName cannot produce.
std::u16string placeholder(std::size_t ordinal, std::u16string_view what) {
  std::u16string name(PREFIX);
  name += base::u16(std::to_string(ordinal));
  name += u'_';
  name += what;
  return name;
}

}  // namespace

// Ordinal 2, kind `s` and index 0 give `__kestu_module_2_s0`. linkedNameLength parses this shape,
// so the two must change together.
std::u16string linkedName(std::size_t ordinal, char16_t kind, std::size_t index) {
  std::u16string name(PREFIX);
  name += base::u16(std::to_string(ordinal));
  name += u'_';
  name += kind;
  name += base::u16(std::to_string(index));
  return name;
}

// The index in a linked name is the declaration's position in its record list, so the second
// function of ordinal 3 ends in `3_f1`. If a list holds a name twice, emplace keeps the first
// linked name. A path missing from `ordinals` throws.
Exports buildExports(const std::vector<const ModuleRecord*>& modules,
                     const std::map<std::u16string, std::size_t>& ordinals) {
  Exports out;
  for (const ModuleRecord* module : modules) {
    const std::size_t n = ordinals.at(module->path);
    NameTable& functions = out.functions[module->path];
    for (std::size_t i = 0; i < module->functions.size(); ++i)
      functions.emplace(module->functions[i].name, linkedName(n, u'f', i));
    NameTable& schemas = out.schemas[module->path];
    for (std::size_t i = 0; i < module->schemas.size(); ++i)
      schemas.emplace(module->schemas[i].name, linkedName(n, u's', i));
    NameTable& results = out.results[module->path];
    for (std::size_t i = 0; i < module->results.size(); ++i)
      results.emplace(module->results[i].name, linkedName(n, u'r', i));
  }
  return out;
}

base::Value Segment::record() const {
  base::MapBuilder b;
  b.set("start", base::number(static_cast<double>(start)));
  b.set("end", base::number(static_cast<double>(end)));
  b.set("path", base::Value(path));
  b.set("sourceStart", base::number(static_cast<double>(sourceStart)));
  b.set("sourceEnd", base::number(static_cast<double>(sourceEnd)));
  b.set("kind", base::text(copy ? "copy" : "identifier"));
  return base::Value(b.build());
}

// Starts from the module's removals, adds a replacement for each token to rename, then sorts the
// list and splices it into the source. Unresolved imports throw before any text is built;
// unresolved uses do not throw but receive a placeholder.
RewrittenFile rewrite(const ModuleRecord& module, const Exports& exports, std::size_t ordinal) {
  std::vector<Replacement> replacements = module.removals;
  const NameTable& ownFunctions = tableOf(exports.functions, module.path);
  const NameTable& ownSchemas = tableOf(exports.schemas, module.path);
  const NameTable& ownResults = tableOf(exports.results, module.path);

  // buildExports leaves an empty table for a file that declares nothing, so the presence of a
  // table proves nothing and its entries have to be tested.
  const auto declares = [](const ExportTable& table) {
    return std::any_of(table.begin(), table.end(),
                       [](const auto& entry) { return !entry.second.empty(); });
  };
  // When no file in the project declares a schema or a result, type and schema positions skip
  // their own rules and go straight to the function rules.
  const bool nominal = declares(exports.schemas) || declares(exports.results);

  NameTable importedFunctions, importedSchemas, importedResults;
  // One name may be declared as several kinds in the target file, so all three tables are asked
  // and each hit is kept; the import fails only if all of them miss.
  for (const auto& [name, path] : module.bindings) {
    const auto function = lookup(tableOf(exports.functions, path), name);
    const auto schema = lookup(tableOf(exports.schemas, path), name);
    const auto result = lookup(tableOf(exports.results, path), name);
    if (!function && !schema && !result) {
      // The error points at the first import of that path, or at offset 0 if no import record
      // matches.
      std::size_t at = 0;
      for (const ImportRecord& record : module.imports)
        if (record.path == path) {
          at = record.offset;
          break;
        }
      ProjectDiagnostic e(
          "PROJECT_IMPORT",
          "Requested binding is not declared by its target library; re-exports are unsupported");
      e.tie(location(module.path, module.source, at));
      throw e;
    }
    if (function) importedFunctions.emplace(name, *function);
    if (schema) importedSchemas.emplace(name, *schema);
    if (result) importedResults.emplace(name, *result);
  }
  // The file's own declaration wins over an import of the same name.
  const auto resolveIn = [](const NameTable& own, const NameTable& imported,
                            const std::u16string& name) -> std::optional<std::u16string> {
    if (auto linked = lookup(own, name)) return linked;
    return lookup(imported, name);
  };

  const std::vector<SourceToken>& tokens = module.tokens;
  // Declarations are recognised by token offset, not by spelling, so a later use of the same name
  // is not taken for the declaration.
  std::set<std::uint32_t> functionNames, schemaNames, resultNames;
  for (const FunctionRecord& f : module.functions) functionNames.insert(tokens[f.token].offset);
  for (const SchemaRecord& s : module.schemas) schemaNames.insert(tokens[s.token].offset);
  for (const ResultRecord& r : module.results) resultNames.insert(tokens[r.token].offset);

  for (std::size_t i = module.importTokens; i < tokens.size(); ++i) {
    base::pollInterrupt();
    const SourceToken& token = tokens[i];
    if (token.kind != TokenKind::Identifier || module.effectMarkerOffsets.contains(token.offset))
      continue;
    const std::uint32_t end = token.end.value_or(token.offset);

    if (nominal) {
      const bool resultRole = resultNames.contains(token.offset) ||
                              module.resultReferenceOffsets.contains(token.offset);
      const bool typePosition = !token.reserved && module.annotationOffsets.contains(token.offset);
      const bool schemaRole = schemaNames.contains(token.offset) ||
                              module.schemaReferenceOffsets.contains(token.offset);
      if (resultRole || typePosition || schemaRole) {
        std::optional<std::u16string> linked;
        // A result role searches results only. Other tokens try own and imported schemas first,
        // and only a type position falls back to results, so in a type position even an imported
        // schema wins over the file's own result of that name.
        if (resultRole) {
          linked = resolveIn(ownResults, importedResults, token.value);
        } else {
          linked = resolveIn(ownSchemas, importedSchemas, token.value);
          if (!linked && typePosition) linked = resolveIn(ownResults, importedResults, token.value);
        }
        // For a token that is both in a type position and in a result role, the type placeholder
        // is chosen.
        if (!linked)
          linked = placeholder(ordinal, typePosition ? u"type_unresolved"
                                        : resultRole ? u"result_unresolved"
                                                     : u"schema_unresolved");
        replacements.push_back({token.offset, end, std::move(*linked)});
        // A token settled here must not reach the function rules, or the same range would be
        // replaced twice.
        continue;
      }
    }

    const SourceToken* previous = i > 0 ? &tokens[i - 1] : nullptr;
    const SourceToken* next = i + 1 < tokens.size() ? &tokens[i + 1] : nullptr;
    const bool declaration = functionNames.contains(token.offset);
    // A name before `(` counts as a call unless `.` or `|>` precedes it; there it keeps its
    // spelling unless it is a declaration or a callback.
    const bool call = next && isSymbol(*next, u"(") &&
                      !(previous && (isSymbol(*previous, u".") || isSymbol(*previous, u"|>")));
    bool callback = module.matchHandlerOffsets.contains(token.offset);
    // Finds function names passed without a call of their own. In `xs |> filter(keep)`, `keep` is
    // token i, `(` is i-1, `filter` is i-2 and `|>` is i-3. The next token must close the
    // argument: `)` for one-argument stages, `,` for `fold` and `repeat`, so `filter(x > 1)` does
    // not match at `x`. The test `i >= 3` keeps the unsigned indexes from wrapping.
    if (!callback && i >= 3 && next && isSymbol(tokens[i - 1], u"(") &&
        isSymbol(tokens[i - 3], u"|>")) {
      const SourceToken& stage = tokens[i - 2];
      const bool single = isIdentifierWord(stage, u"each") || isIdentifierWord(stage, u"filter") ||
                          isIdentifierWord(stage, u"sortBy");
      const bool seeded = isIdentifierWord(stage, u"fold") || isIdentifierWord(stage, u"repeat");
      callback = (single && isSymbol(*next, u")")) || (seeded && isSymbol(*next, u","));
    }
    if (!declaration && !call && !callback) continue;
    // Builtin and reserved words keep their spelling when used; without this test they would
    // resolve to nothing and turn into placeholders. A declaration is renamed regardless.
    if (!declaration && (token.builtin || token.reserved)) continue;
    std::optional<std::u16string> linked = resolveIn(ownFunctions, importedFunctions, token.value);
    replacements.push_back(
        {token.offset, end, linked ? std::move(*linked) : placeholder(ordinal, u"unresolved")});
  }

  // Removals and renames were gathered separately, while the splice below walks the source once
  // from left to right and needs them in source order.
  std::stable_sort(replacements.begin(), replacements.end(),
                   [](const Replacement& a, const Replacement& b) { return a.start < b.start; });

  RewrittenFile out;
  out.source.reserve(module.source.size() + replacements.size() * 8);
  const auto append = [&](std::u16string_view text, std::size_t sourceStart,
                          std::size_t sourceEnd) {
    // An empty stretch gets no segment, so the segments recorded here are never zero length.
    if (text.empty()) return;
    const std::size_t start = out.source.size();
    out.source += text;
    // The copy flag rests on length alone. `add` becoming `__kestu_module_0_f1` is 3 units against
    // 19, so it is not a copy; a replacement of equal length is one, and its offsets map unit by
    // unit.
    out.segments.push_back({start, out.source.size(), module.path, sourceStart, sourceEnd,
                            text.size() == sourceEnd - sourceStart});
  };
  const std::u16string_view source = module.source;
  std::size_t read = 0;
  // `read` is the first source unit not yet handled. Replacements must not overlap: a start below
  // `read` would wrap the unsigned length and copy the rest of the source. For `add(1)` with `add`
  // replaced by a 19-unit name, the segments are 0-19 from source 0-3 and, from the final append,
  // 19-22 from source 3-6.
  for (const Replacement& r : replacements) {
    base::pollInterrupt();
    append(source.substr(read, r.start - read), read, r.start);
    append(r.text, r.start, r.end);
    read = r.end;
  }
  append(source.substr(read), read, source.size());
  return out;
}

Bundle assembleBundle(const std::vector<const ModuleRecord*>& modules, std::u16string_view entry,
                      const Exports& exports, std::u16string_view bundleSha256) {
  // The entry is held back to be written last, but ordinals remain indexes into `modules`: with
  // the entry at index 0 of three files, the order is 1, 2, 0 and the entry's placeholders still
  // carry ordinal 0.
  std::vector<std::size_t> order;
  const ModuleRecord* entryModule = nullptr;
  std::size_t entryOrdinal = 0;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    if (modules[i]->path == entry) {
      entryModule = modules[i];
      entryOrdinal = i;
    } else {
      order.push_back(i);
    }
  }
  // If no module has the entry's path, the bundle holds the libraries alone.
  if (entryModule) order.push_back(entryOrdinal);

  Bundle bundle;
  bundle.source = u"// kestu-project-v1 ";
  bundle.source += bundleSha256;
  bundle.source += u'\n';
  bool first = true;
  for (std::size_t ordinal : order) {
    const ModuleRecord& module = *modules[ordinal];
    // The header, the module lines and the newlines between files get no segment, which is how
    // mappedPoint recognises generated text.
    if (!first) bundle.source += u'\n';
    first = false;
    bundle.source += u"// virtual module ";
    bundle.source += module.path;
    bundle.source += u'\n';
    RewrittenFile file = rewrite(module, exports, ordinal);
    // Must be taken after the module line and before the file's text is appended. rewrite counts
    // from 0, so with 80 units already written, segment 0-19 becomes 80-99.
    const std::size_t shift = bundle.source.size();
    for (Segment& segment : file.segments) {
      segment.start += shift;
      segment.end += shift;
      bundle.segments.push_back(std::move(segment));
    }
    bundle.source += file.source;
    bundle.source += u'\n';
  }
  return bundle;
}

// An offset on a boundary depends on `end`. With segments 80-99 and 99-102 and a newline after
// them, offset 102 as a start lies in no segment, but as a range end it closes the second one.
Location mappedPoint(const MappingState& state, double offset, bool end) {
  // The range is checked before the cast because converting a negative, NaN or too large double to
  // an unsigned integer is undefined.
  if (!(base::isSafeInteger(offset) && offset >= 0 &&
        offset <= static_cast<double>(state.source.size())))
    failProject("PROJECT_LOCATION", "Expected a linked UTF-16 source offset");
  const auto o = static_cast<std::size_t>(offset);
  const std::vector<Segment>& segments = state.segments;
  const Segment* found = nullptr;
  if (!end) {
    // Last segment starting at or before o.
    auto it = std::upper_bound(segments.begin(), segments.end(), o,
                               [](std::size_t v, const Segment& s) { return v < s.start; });
    if (it != segments.begin() && o < std::prev(it)->end) found = &*std::prev(it);
  } else {
    // Last segment starting before o.
    auto it = std::lower_bound(segments.begin(), segments.end(), o,
                               [](const Segment& s, std::size_t v) { return s.start < v; });
    if (it != segments.begin() && o <= std::prev(it)->end) found = &*std::prev(it);
  }
  if (!found) {
    // The bundle's end lies behind the last newline, outside any segment. It maps to the end of
    // the entry's text, since the entry is written last.
    if (o == state.source.size()) {
      const std::u16string& text = state.sources.at(state.entry);
      return location(state.entry, text, text.size());
    }
    failProject("PROJECT_LOCATION", "Generated header/separator has no original source position");
  }
  // A copied stretch maps unit by unit: offset 100 in segment 99-102 from source 3-6 gives 4.
  // Inside a renamed token no such match exists, so offset 85 in segment 80-99 from source 0-3
  // gives 0 as a start and 3 as an end.
  const std::size_t position = found->copy ? found->sourceStart + (o - found->start)
                                           : (end ? found->sourceEnd : found->sourceStart);
  return location(found->path, state.sources.at(found->path), position);
}

namespace {

// Length of a linked name or placeholder starting at `at` (which holds the
// prefix), or 0: __kestu_module_\d+_(?:f\d+|s\d+|r\d+|(?:schema_|result_|type_)?unresolved)
std::size_t linkedNameLength(std::string_view text, std::size_t at) {
  // Takes the whole run of digits, so `f12` is read as one index and not as `f1` followed by text.
  const auto digitsFrom = [&](std::size_t i) {
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    return j - i;
  };
  std::size_t i = at + PREFIX.size();
  const std::size_t ordinalDigits = digitsFrom(i);
  if (ordinalDigits == 0) return 0;
  i += ordinalDigits;
  if (i >= text.size() || text[i] != '_') return 0;
  ++i;
  // A kind letter without digits is not refused yet, because `schema_unresolved` and
  // `result_unresolved` also begin with `s` and `r`; they are matched by the tails below.
  if (i < text.size() && (text[i] == 'f' || text[i] == 's' || text[i] == 'r')) {
    const std::size_t indexDigits = digitsFrom(i + 1);
    if (indexDigits > 0) return i + 1 + indexDigits - at;
  }
  for (std::string_view tail :
       {"schema_unresolved", "result_unresolved", "type_unresolved", "unresolved"})
    if (text.substr(i).starts_with(tail)) return i + tail.size() - at;
  return 0;
}

}  // namespace

// Maps only a CompileDiagnostic; other errors come back as the same pointer, and so does one whose
// offset mappedPoint refuses.
std::exception_ptr mapBundleDiagnostic(
    std::exception_ptr error, const MappingState& state, const Exports& exports,
    const std::map<std::u16string, const ModuleRecord*>& modules) {
  try {
    std::rethrow_exception(error);
  } catch (const compiler::CompileDiagnostic& e) {
    Location at;
    try {
      at = mappedPoint(state, static_cast<double>(e.offset()));
    } catch (const ProjectDiagnostic&) {
      return error;
    }
    // Inverts the export tables to linked name -> author's name, in UTF-8 because the message is
    // searched as UTF-8.
    std::map<std::string, std::string> authors;
    for (const ExportTable* table : {&exports.functions, &exports.schemas, &exports.results})
      for (const auto& [path, names] : *table)
        for (const auto& [author, linked] : names)
          authors.emplace(base::toUtf8(linked), base::toUtf8(author));

    // The written spelling at the mapped position stands in for a placeholder.
    std::optional<std::string> written;
    // `modules` must hold each path that a segment can name: an exception from `at` leaves this
    // function, since the final catch does not cover code inside this handler.
    const ModuleRecord* module = modules.at(at.path);
    auto token = std::lower_bound(module->tokens.begin(), module->tokens.end(), at.offset,
                                  [](const SourceToken& t, std::size_t v) { return t.offset < v; });
    // Only a token starting exactly at the mapped position counts; otherwise `written` stays empty
    // and a placeholder remains in the message as it is.
    if (token != module->tokens.end() && token->offset == at.offset &&
        token->kind != TokenKind::Eof)
      written = base::toUtf8(
          std::u16string_view(module->source)
              .substr(token->offset, token->end.value_or(token->offset) - token->offset));

    const std::string_view message = e.bareMessage();
    const std::string prefix = base::toUtf8(PREFIX);
    std::string restored;
    std::size_t read = 0;
    while (true) {
      const std::size_t found = message.find(prefix, read);
      if (found == std::string_view::npos) break;
      const std::size_t length = linkedNameLength(message, found);
      // The prefix without a valid rest is ordinary text. Copying just its first character moves
      // the search on by one, so the loop always advances and a name starting inside that text is
      // still found.
      if (length == 0) {
        restored += message.substr(read, found + 1 - read);
        read = found + 1;
        continue;
      }
      restored += message.substr(read, found - read);
      const std::string linked(message.substr(found, length));
      // If the first function of ordinal 1 is `sum`, `__kestu_module_1_f0` becomes `sum`. A
      // placeholder is not in the table and takes the written token instead.
      if (auto author = authors.find(linked); author != authors.end())
        restored += author->second;
      else
        restored += written.value_or(linked);
      read = found + length;
    }
    restored += message.substr(read);

    compiler::CompileDiagnostic mapped(state.sources.at(at.path), at.offset, e.code(),
                                       std::move(restored));
    // The diagnostic now points into the author's file, while the linked location keeps the
    // bundle's offset, line and column.
    mapped.setSourcePath(at.path);
    mapped.setLinkedLocation({e.offset(), e.line(), e.column()});
    return std::make_exception_ptr(std::move(mapped));
  } catch (...) {
    return error;
  }
}

}  // namespace kestu::project
