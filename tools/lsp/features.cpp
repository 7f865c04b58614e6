/*
 * Answers editor requests from a finished Analysis: hover, definition, references, completion,
 * document symbols and quick fixes. Most cursor requests go from an offset to the occurrence
 * there, and `resolve` turns that into a Target, a file plus a symbol index, looking through
 * imports where needed. Completion instead reads the text backwards from the cursor, because the
 * code there is often unfinished. Nothing is stored between calls; Targets point into the
 * Analysis, which must outlive them and stay unchanged. Offsets count UTF-16 units and become
 * lines and characters only when a result is built. Hover and definition return a null Value when
 * they find nothing.
 */
#include "lsp/features.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/text.h"
#include "compiler/lexer.h"
#include "lsp/language_table.h"
#include "lsp/protocol.h"

namespace kestu::lsp {
namespace {

using base::MapBuilder;
using base::Value;

// Inputs, derives, outputs, parameters, locals and fields are left out: a name from this group is
// what an import can reach in another file.
bool isTopLevel(const Symbol& s) {
  return s.kind == SymbolKind::Function || s.kind == SymbolKind::EffectFunction ||
         s.kind == SymbolKind::Schema || s.kind == SymbolKind::Result;
}

bool isTypeKind(SymbolKind k) { return k == SymbolKind::Schema || k == SymbolKind::Result; }

// The function, schema or Result `name` declared at the top of `file`;
// `types` prefers schemas and Results, otherwise functions.
int topLevel(const ProjectFileState& file, std::u16string_view name, bool types) {
  // Remembers a match of the other kind while the search for the preferred one goes on. A file
  // with only a schema `User` thus still answers when a function is preferred, and -1 means that
  // the name is not declared at all.
  int other = -1;
  for (std::size_t i = 0; i < file.index.symbols.size(); ++i) {
    const Symbol& s = file.index.symbols[i];
    if (!isTopLevel(s) || s.name != name) continue;
    if (isTypeKind(s.kind) == types) return static_cast<int>(i);
    other = static_cast<int>(i);
  }
  return other;
}

std::optional<Target> throughImport(const Analysis& a, const ProjectFileState& file,
                                    std::u16string_view name, bool types) {
  const Import* imp = file.index.importOf(name);
  if (!imp || imp->path.empty()) return std::nullopt;
  // Just one step is followed: the name must be declared in the file the import leads to. If that
  // file merely imports the name itself, the result is empty.
  const ProjectFileState* target = a.file(imp->path);
  if (!target) return std::nullopt;
  int s = topLevel(*target, name, types);
  if (s < 0) return std::nullopt;
  return Target{target, s};
}

std::u16string markdownCode(std::u16string_view code) {
  return u"```kestu\n" + std::u16string(code) + u"\n```";
}

Value hoverValue(const ProjectFileState& file, Range range, const std::u16string& markdown) {
  MapBuilder contents;
  contents.set("kind", base::text("markdown"));
  contents.set("value", Value(markdown));
  MapBuilder h;
  h.set("contents", Value(contents.build()));
  // The protocol wants lines and characters, so a LineMap is built from the same text that the
  // offsets refer to.
  h.set("range", rangeValue(LineMap(file.index.text), range.start, range.end));
  return Value(h.build());
}

std::u16string u16(std::string_view s) { return base::fromUtf8(s); }

// Equal to the npos of the standard strings, so results of `find` can be compared with it as well.
constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// Index of the non-comment token starting at `offset`, and its neighbours.
struct TokenCursor {
  // Held by reference, so a cursor must not outlive the index it was made from.
  const SourceIndex& ix;
  // Indices into `ix.tokens` without the comments. Neighbours in this list are neighbours in the
  // grammar, so a comment between `field` and its parenthesis does not disturb the pattern checks.
  // Positions handed around as `k` refer to this list and not to `ix.tokens`.
  std::vector<std::size_t> code;
  explicit TokenCursor(const SourceIndex& index) : ix(index) {
    for (std::size_t i = 0; i < ix.tokens.size(); ++i)
      if (ix.tokens[i].kind != ScanKind::Comment) code.push_back(i);
  }
  // Position in `code` of the token starting at offset, or npos.
  std::size_t at(std::uint32_t offset) const {
    // The binary search relies on the tokens being in source order. An offset in the middle of a
    // token is not a match.
    auto it =
        std::lower_bound(code.begin(), code.end(), offset,
                         [&](std::size_t i, std::uint32_t o) { return ix.tokens[i].start < o; });
    if (it == code.end() || ix.tokens[*it].start != offset) return NONE;
    return static_cast<std::size_t>(it - code.begin());
  }
  // The last token that starts before `offset`.
  std::size_t before(std::uint32_t offset) const {
    // With tokens starting at 0, 4 and 9, offset 9 gives position 1 and offset 10 gives position
    // 2. Nothing starts before offset 0, so that gives NONE.
    auto it =
        std::lower_bound(code.begin(), code.end(), offset,
                         [&](std::size_t i, std::uint32_t o) { return ix.tokens[i].start < o; });
    if (it == code.begin()) return NONE;
    return static_cast<std::size_t>(it - code.begin() - 1);
  }
  const ScanToken* token(std::size_t k) const {
    // Positions past the end, NONE included, give null here and an empty view in `text`, so
    // callers can look at the tokens around a position without a range check of their own.
    return k < code.size() ? &ix.tokens[code[k]] : nullptr;
  }
  std::u16string_view text(std::size_t k) const {
    const ScanToken* t = token(k);
    if (!t) return {};
    return std::u16string_view(ix.text).substr(t->start, t->end - t->start);
  }
};

// The result type of a stage: its node is placed at the stage name, at the
// callback name (sortBy, filter, each, fold, repeat) or at the "|>" (keep,
// map, sum, take).
std::u16string stageType(const Analysis& a, const ProjectFileState& file, std::uint32_t offset) {
  TokenCursor cur(file.index);
  std::size_t k = cur.at(offset);
  // The places are tried in order and the first with a type wins. In `xs |> filter(isBig)` these
  // are `filter`, then the `|>` before it, then `isBig`.
  std::vector<std::uint32_t> places{offset};
  if (k != NONE) {
    if (k > 0) places.push_back(cur.token(k - 1)->start);
    if (cur.text(k + 1) == u"(" && cur.token(k + 2)) places.push_back(cur.token(k + 2)->start);
  }
  for (auto p : places) {
    auto types = a.typesAt(file.path, p);
    if (!types.empty()) return types.front();
  }
  return u"";
}

std::u16string symbolHover(const Target& t) {
  const Symbol& s = t.file->index.symbols[t.symbol];
  std::u16string text = markdownCode(s.detail);
  switch (s.kind) {
    case SymbolKind::Param:
      // `owner` is an index into the symbols of the same file, so it has to be looked up in the
      // target's file and not in the one being hovered.
      text += u"\n\nparameter of `" + t.file->index.symbols[s.owner].name + u"`";
      break;
    case SymbolKind::Local:
      text += u"\n\nlocal of `" + t.file->index.symbols[s.owner].name + u"`";
      break;
    default:
      break;
  }
  if (t.file->path != u"" &&
      (isTopLevel(s) || s.kind == SymbolKind::Input || s.kind == SymbolKind::Derive))
    text += u"\n\ndeclared in `" + t.file->path + u"`";
  return text;
}

std::u16string wordHover(const WordInfo& w, std::u16string_view kind) {
  return markdownCode(u16(w.signature)) + u"\n\n" + std::u16string(kind) + u": " + u16(w.summary);
}

int completionKind(SymbolKind k) {
  // These are the protocol's numbers for completion items. Document symbols use a different
  // numbering, where a function is 12 and not 3, so the two must not be mixed.
  switch (k) {
    case SymbolKind::Function:
    case SymbolKind::EffectFunction:
      return 3;
    case SymbolKind::Schema:
      return 22;
    case SymbolKind::Result:
      return 13;
    case SymbolKind::SchemaField:
      return 5;
    case SymbolKind::Module:
      return 9;
    default:
      return 6;
  }
}

Value item(std::u16string label, int kind, std::u16string detail, std::u16string doc = u"") {
  MapBuilder m;
  m.set("label", Value(std::move(label)));
  m.set("kind", base::number(kind));
  // Empty texts leave their key out, so the editor gets no blank detail or documentation.
  if (!detail.empty()) m.set("detail", Value(std::move(detail)));
  if (!doc.empty()) m.set("documentation", Value(std::move(doc)));
  return Value(m.build());
}

bool isNameUnit(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'_';
}

// When the cursor is inside the Text of `field("...`, the offset of the
// `field` name; else npos.
std::size_t fieldStringStart(const std::u16string& text, std::uint32_t offset) {
  // Walks left to the nearest quote on the same line. For `x |> field("na` with the cursor at 14
  // it stops at i = 12, steps over the quote and the parenthesis to j = 10, finds `field` in units
  // 5 to 9 and returns 5. It works on plain text because the string is usually not closed yet.
  std::size_t i = offset;
  while (i > 0 && text[i - 1] != u'"' && text[i - 1] != u'\n') --i;
  if (i == 0 || text[i - 1] != u'"') return NONE;
  std::size_t j = i - 1;
  auto skipBack = [&] {
    while (j > 0 && (text[j - 1] == u' ' || text[j - 1] == u'\t')) --j;
  };
  skipBack();
  // A cursor behind the closing quote ends here too: the nearest quote is then the closing one,
  // and what stands before it is the key and not a parenthesis.
  if (j == 0 || text[j - 1] != u'(') return NONE;
  --j;
  skipBack();
  if (j < 5 || text.compare(j - 5, 5, u"field") != 0) return NONE;
  // Rejects longer names that merely end in the word, such as `myfield(`.
  if (j > 5 && isNameUnit(text[j - 6])) return NONE;
  return j - 5;
}

// The schema a `field` stage at `fieldOffset` reads from, when it can be told.
std::optional<Target> fieldReceiver(const Analysis& a, const ProjectFileState& file,
                                    std::uint32_t fieldOffset) {
  TokenCursor cur(file.index);
  std::size_t k = cur.at(fieldOffset);
  // `field` counts as a stage only directly after `|>`; without it there is no receiver to ask for
  // a schema.
  if (k == NONE || k == 0 || cur.text(k - 1) != u"|>") return std::nullopt;
  std::u16string schema;
  // This wraps around when k is 1, so `r` may be used only behind the `k >= 2` tests below.
  std::size_t r = k - 2;
  if (k >= 2 && cur.text(r) == u")") {
    int depth = 0;
    std::size_t open = r;
    // Walks back from the closing parenthesis to its partner. In `f(g(x)) |> field("k")` the depth
    // goes 1, 2, 1, 0 and `open` ends at the parenthesis after `f`, not at the inner one. The `m--
    // > 0` form lets the unsigned index reach 0 without wrapping inside the body.
    for (std::size_t m = r + 1; m-- > 0;) {
      if (cur.text(m) == u")") ++depth;
      if (cur.text(m) == u"(" && --depth == 0) {
        open = m;
        break;
      }
    }
    // `asSchema(User)` names the schema in its argument, so it can be read from the tokens without
    // any compiled type. For other calls the type recorded at the token before the parenthesis is
    // used.
    if (open > 0 && cur.text(open - 1) == u"asSchema" && cur.token(open + 1))
      schema = std::u16string(cur.text(open + 1));
    else if (open > 0) {
      auto types = a.typesAt(file.path, cur.token(open - 1)->start);
      if (!types.empty()) schema = types.front();
    }
  } else if (k >= 2 && cur.token(r)->kind == ScanKind::Identifier) {
    auto types = a.typesAt(file.path, cur.token(r)->start);
    if (!types.empty()) {
      schema = types.front();
    } else {
      // The compiler may have recorded no type here, for example when the program does not
      // compile. The type in the file's own index then serves instead.
      int s = file.index.lookup(cur.text(r), cur.token(r)->start, false);
      if (s >= 0) schema = file.index.symbols[s].type;
    }
  }
  if (schema.empty()) return std::nullopt;
  // A schema of this file goes before an imported one of the same name. A type that names no
  // schema in either place ends as an empty result.
  int s = file.index.lookup(schema, fieldOffset, true);
  if (s >= 0) return Target{&file, s};
  return throughImport(a, file, schema, true);
}

void addFields(std::vector<Value>& items, const Target& schema) {
  // Fields are tied to their schema by symbol index, so both the scan and the comparison must use
  // the schema's own file.
  for (const auto& f : schema.file->index.symbols)
    if (f.kind == SymbolKind::SchemaField && f.owner == schema.symbol)
      items.push_back(item(f.name, 5, f.type, schema.file->index.symbols[schema.symbol].name));
}

}  // namespace

Value codeActions(const Analysis& a, const ProjectFileState& file, std::uint32_t start,
                  std::uint32_t end,
                  const std::function<Value(const FileDiagnostic&)>& diagnostic) {
  base::List actions;
  for (const FileDiagnostic& d : a.diagnostics) {
    // Touching counts as overlap: a diagnostic from 10 to 14 is still offered for a cursor at 14,
    // which is where it often stands after typing.
    if (d.path != file.path || d.end < start || d.start > end) continue;
    // Reset for each diagnostic, so at most one of its fixes is marked as preferred: the first
    // definite one.
    bool preferred = false;
    for (const tools::Fix& fix : d.fixes) {
      // The edits by document, each file's URI from its project path.
      std::map<std::string, base::List> changes;
      for (const tools::TextEdit& e : fix.edits) {
        const ProjectFileState* target = a.file(base::fromUtf8(e.file));
        // A fix may name a file that is not part of the analysis; its address is then formed from
        // the project root and the path in the edit.
        std::string uri = pathToUri(target ? target->file : a.location.root / e.file);
        MapBuilder range;
        // Edits already carry lines and characters, so unlike the ranges elsewhere they need no
        // LineMap.
        range.set("start", positionValue({static_cast<std::uint32_t>(e.startLine),
                                          static_cast<std::uint32_t>(e.startCharacter)}));
        range.set("end", positionValue({static_cast<std::uint32_t>(e.endLine),
                                        static_cast<std::uint32_t>(e.endCharacter)}));
        MapBuilder edit;
        edit.set("range", Value(range.build()));
        edit.set("newText", base::text(e.newText));
        changes[uri].push_back(Value(edit.build()));
      }
      MapBuilder byUri;
      for (auto& [uri, edits] : changes) byUri.set(base::fromUtf8(uri), Value(std::move(edits)));
      MapBuilder workspaceEdit;
      workspaceEdit.set("changes", Value(byUri.build()));
      MapBuilder action;
      action.set("title", base::text(fix.title));
      action.set("kind", base::text("quickfix"));
      // The caller's function renders the diagnostic, so that the copy in the action can take the
      // same form as the one the caller reports.
      action.set("diagnostics", Value(base::List{diagnostic(d)}));
      if (fix.definite && !preferred) {
        action.set("isPreferred", base::boolean(true));
        preferred = true;
      }
      action.set("edit", Value(workspaceEdit.build()));
      actions.push_back(Value(action.build()));
    }
  }
  return Value(std::move(actions));
}

Value locationValue(const ProjectFileState& file, Range range) {
  MapBuilder m;
  m.set("uri", base::text(pathToUri(file.file)));
  m.set("range", rangeValue(LineMap(file.index.text), range.start, range.end));
  return Value(m.build());
}

std::optional<Target> resolve(const Analysis& a, const ProjectFileState& file,
                              const Occurrence& occ) {
  const SourceIndex& ix = file.index;
  // Names are looked up in their own file first and then through the imports, the same order for
  // values and types. The last argument of `lookup` and `throughImport` selects which of the two
  // is meant, since a function and a schema may share a name.
  switch (occ.role) {
    case Role::Declaration:
      if (occ.symbol >= 0) return Target{&file, occ.symbol};
      return std::nullopt;
    case Role::Import:
      // The import list does not say whether a function or a type is meant. A function is
      // preferred, but an imported schema is still found through the fallback in topLevel.
      return throughImport(a, file, occ.name, false);
    case Role::Value: {
      int s = ix.lookup(occ.name, occ.range.start, false);
      if (s >= 0) return Target{&file, s};
      return throughImport(a, file, occ.name, false);
    }
    case Role::Type: {
      int s = ix.lookup(occ.name, occ.range.start, true);
      if (s >= 0) return Target{&file, s};
      return throughImport(a, file, occ.name, true);
    }
    // An output refers to a name of its own file, so imports are not consulted.
    case Role::Output: {
      int s = ix.lookup(occ.name, occ.range.start, false);
      if (s >= 0) return Target{&file, s};
      return std::nullopt;
    }
    // Other roles, such as stages, builtins and keywords, have no declaration in the project.
    // Hover takes those from the language tables.
    default:
      return std::nullopt;
  }
}

namespace {

// The Text of `field("key")` under the cursor: the field's declaration.
Value fieldKeyHover(const Analysis& a, const ProjectFileState& file, std::uint32_t offset) {
  TokenCursor cur(file.index);
  // Adding 1 makes a token that starts exactly at the cursor count as well. The check against its
  // end below then rules out a cursor behind the string.
  std::size_t k = cur.before(offset + 1);
  const ScanToken* t = cur.token(k);
  if (!t || t->kind != ScanKind::Text || offset >= t->end || k < 2 || cur.text(k - 1) != u"(" ||
      cur.text(k - 2) != u"field")
    return Value();
  auto schema = fieldReceiver(a, file, cur.token(k - 2)->start);
  if (!schema) return Value();
  std::u16string_view key = cur.text(k);
  if (key.size() < 2) return Value();
  // Takes off the quotes: `"name"` has six units, and the four from unit 1 on are the key.
  key = key.substr(1, key.size() - 2);
  for (const auto& f : schema->file->index.symbols)
    if (f.kind == SymbolKind::SchemaField && f.owner == schema->symbol && f.name == key)
      return hoverValue(file, {t->start, t->end},
                        markdownCode(f.detail) + u"\n\nfield of schema `" +
                            schema->file->index.symbols[schema->symbol].name + u"`");
  return Value();
}

// `tools.call` and any other interface path: its signature from the table
// the program was compiled against.
std::u16string interfaceHover(const Analysis& a, const ProjectFileState& file,
                              const Occurrence& occ) {
  TokenCursor cur(file.index);
  std::size_t k = cur.at(occ.range.start);
  if (k == NONE) return u"";
  // The cursor may be on either half of the path. On `call` in `tools.call` the token before it is
  // a dot, so the start moves back to `tools`; on `tools` it stays, and both build the same name.
  std::size_t first = k;
  if (k >= 2 && cur.text(k - 1) == u".") first = k - 2;
  if (cur.text(first + 1) != u".") return u"";
  std::u16string name =
      std::u16string(cur.text(first)) + u"." + std::u16string(cur.text(first + 2));
  // Without a compiled program there is no interface table to ask, and the hover stays empty.
  const compiler::Interface* iface = a.program ? a.program->findInterface(name) : nullptr;
  if (!iface) return u"";
  std::u16string params;
  for (const auto& p : iface->params) params += (params.empty() ? u"" : u", ") + p;
  std::u16string text = markdownCode(name + u"(" + params + u") -> " + iface->result) +
                        u"\n\ninterface: called from an `effect fn`";
  if (name == u"tools.call") text += u"; the broker runs the tool, at most once per run";
  return text;
}

}  // namespace

Value hover(const Analysis& a, const ProjectFileState& file, std::uint32_t offset) {
  const Occurrence* occ = file.index.occurrenceAt(offset);
  // The text inside `field("key")` is not an occurrence in the index, so it is tried separately.
  if (!occ) return fieldKeyHover(a, file, offset);
  std::u16string text;
  switch (occ->role) {
    case Role::Stage:
      if (const WordInfo* w = findStage(occ->name)) {
        text = wordHover(*w, u"stage");
        std::u16string type = stageType(a, file, occ->range.start);
        if (!type.empty()) text += u"\n\nresult here: `" + type + u"`";
      }
      break;
    case Role::Builtin:
      if (const WordInfo* w = findBuiltin(occ->name)) {
        text = wordHover(*w, u"builtin");
        auto types = a.typesAt(file.path, occ->range.start);
        if (!types.empty()) text += u"\n\nresult here: `" + types.front() + u"`";
      }
      break;
    case Role::Keyword:
      if (const WordInfo* w = findKeyword(occ->name)) text = wordHover(*w, u"keyword");
      break;
    case Role::Key:
      text = interfaceHover(a, file, *occ);
      break;
    default: {
      auto target = resolve(a, file, *occ);
      if (target) {
        text = symbolHover(*target);
        const Symbol& s = target->file->index.symbols[target->symbol];
        // The program knows derives by name and exists only after a successful compile; without it
        // the hover shows just the declaration.
        if (s.kind == SymbolKind::Derive && a.program) {
          if (const compiler::Derive* d = a.program->findDerive(s.name); d && d->expression) {
            // The expression's own type, where it differs from the declared one
            // (an Int expression declared Float, an empty list).
            std::u16string inferred = d->expression->inferredType;
            // Types whose name contains this marker are left out, as are those equal to the
            // declared type. For a derive declared Float with an Int expression the line reads
            // "expression type: `Int`".
            if (inferred.find(u"__kestu_module_") == NONE && !inferred.empty() &&
                inferred != s.type)
              text += u"\n\nexpression type: `" + inferred + u"`";
          }
        }
      } else if (occ->role == Role::Type || occ->role == Role::Value) {
        // Reached when no declaration was found: a type name that is part of the language has none
        // and is explained from the keyword table.
        if (const WordInfo* w = findKeyword(occ->name)) text = wordHover(*w, u"type");
      }
    }
  }
  if (text.empty()) return Value();
  return hoverValue(file, occ->range, text);
}

Value definition(const Analysis& a, const ProjectFileState& file, std::uint32_t offset) {
  const Occurrence* occ = file.index.occurrenceAt(offset);
  if (!occ) {
    // An import's path text leads to the start of the file it names.
    for (const auto& imp : file.index.imports)
      if (imp.specifierRange.start <= offset && offset < imp.specifierRange.end &&
          !imp.path.empty())
        if (const ProjectFileState* target = a.file(imp.path))
          return locationValue(*target, {0, 0});
    return Value();
  }
  auto target = resolve(a, file, *occ);
  if (!target) return Value();
  // Leads to the name and not to the whole declaration, so the editor puts the cursor on it.
  return locationValue(*target->file, target->file->index.symbols[target->symbol].nameRange);
}

Value references(const Analysis& a, const ProjectFileState& file, std::uint32_t offset,
                 bool includeDeclaration) {
  const Occurrence* occ = file.index.occurrenceAt(offset);
  // No name under the cursor gives null, while a name that resolves to nothing gives an empty
  // list.
  if (!occ) return Value();
  auto target = resolve(a, file, *occ);
  if (!target) return Value(base::List{});
  const std::u16string& name = target->file->index.symbols[target->symbol].name;
  base::List out;
  for (const auto& f : a.files) {
    for (const auto& o : f.index.occurrences) {
      // Comparing names first saves resolving each occurrence of the project. It loses nothing,
      // since imports are looked up by the name as declared.
      if (o.name != name) continue;
      if (o.role == Role::Declaration && !includeDeclaration) continue;
      auto t = resolve(a, f, o);
      // Equal names are not enough: a local `total` in two functions resolves to two different
      // symbols, and just the one under the cursor is listed. Uses in importing files resolve to
      // the declaring file and so match too.
      if (t && *t == *target) out.push_back(locationValue(f, o.range));
    }
  }
  return Value(std::move(out));
}

Value completion(const Analysis& a, const ProjectFileState& file, std::uint32_t offset) {
  const std::u16string& text = file.index.text;
  // The scans below read the unit before the offset, so an offset past the end of the text must be
  // cut back first.
  offset = std::min<std::uint32_t>(offset, static_cast<std::uint32_t>(text.size()));
  std::vector<Value> items;

  if (std::size_t f = fieldStringStart(text, offset); f != NONE) {
    if (auto schema = fieldReceiver(a, file, static_cast<std::uint32_t>(f))) {
      addFields(items, *schema);
    } else {
      // The receiver cannot be told, so the fields of all schemas in the project are offered; each
      // item carries its schema's name, which keeps equal field names apart.
      for (const auto& fs : a.files)
        for (std::size_t i = 0; i < fs.index.symbols.size(); ++i)
          if (fs.index.symbols[i].kind == SymbolKind::Schema)
            addFields(items, Target{&fs, static_cast<int>(i)});
    }
    return Value(base::List(items.begin(), items.end()));
  }

  // `w` becomes the start of the word being typed, and `p` skips the blanks and line breaks before
  // it, so a `|>` on the line above still counts. In `xs |> fi` with the cursor at 8, w is 6 and p
  // is 5, and the two units before p are `|>`. The typed part itself does not filter the items.
  std::size_t w = offset;
  while (w > 0 && isNameUnit(text[w - 1])) --w;
  std::size_t p = w;
  while (p > 0 && (text[p - 1] == u' ' || text[p - 1] == u'\t' || text[p - 1] == u'\n' ||
                   text[p - 1] == u'\r'))
    --p;
  if (p >= 2 && text[p - 1] == u'>' && text[p - 2] == u'|') {
    for (const auto& s : stages())
      items.push_back(item(std::u16string(s.name), 2, u16(s.signature), u16(s.summary)));
    return Value(base::List(items.begin(), items.end()));
  }

  // A type annotation: after `->`, or after the name of an input, derive,
  // let or Result and its colon.
  bool typePosition = p >= 2 && text[p - 1] == u'>' && text[p - 2] == u'-';
  if (p >= 1 && text[p - 1] == u':') {
    TokenCursor cur(file.index);
    std::size_t colon = cur.before(static_cast<std::uint32_t>(p));
    if (colon != NONE && colon >= 2) {
      // The tokens run word, name, colon, so in `input city:` the word two before the colon is
      // `input`. A colon after anything else leads on to the general list.
      std::u16string_view word = cur.text(colon - 2);
      typePosition = word == u"input" || word == u"derive" || word == u"let" || word == u"result";
    }
  }
  if (typePosition) {
    for (const auto& t : {u"Int", u"Float", u"Text", u"Truth", u"Record"})
      items.push_back(item(t, 25, u"type"));
    for (const auto& s : file.index.symbols)
      if (isTypeKind(s.kind)) items.push_back(item(s.name, completionKind(s.kind), s.detail));
    // An import is offered here only if its declaration can be found and is a schema or Result;
    // the general list further down also takes names it cannot trace.
    for (const auto& imp : file.index.imports)
      for (const auto& name : imp.names)
        if (auto t = throughImport(a, file, name, true);
            t && isTypeKind(t->file->index.symbols[t->symbol].kind))
          items.push_back(item(name, completionKind(t->file->index.symbols[t->symbol].kind),
                               t->file->index.symbols[t->symbol].detail));
    return Value(base::List(items.begin(), items.end()));
  }

  // The first entry of a name wins, so the order of the blocks below is the order of precedence:
  // parameters and locals, module names, top-level declarations, imports, builtins and last
  // keywords. A local thus hides an imported function of the same name.
  std::set<std::u16string> seen;
  auto addSymbol = [&](const Symbol& s) {
    if (!seen.insert(s.name).second) return;
    items.push_back(item(s.name, completionKind(s.kind), s.detail));
  };
  const SourceIndex& ix = file.index;
  int fn = ix.functionAt(offset);
  // Both ends are included, so a cursor right at the end of the block still gets the inputs and
  // derives.
  bool inModule =
      ix.moduleBlock && ix.moduleBlock->start <= offset && offset <= ix.moduleBlock->end;
  for (const auto& s : ix.symbols) {
    // `owner` is the index of the enclosing function, so names of other functions stay out. The
    // test for a negative `fn` matters outside functions, where there is nothing to compare with.
    if ((s.kind == SymbolKind::Param || s.kind == SymbolKind::Local) && fn >= 0 && s.owner == fn)
      addSymbol(s);
    if ((s.kind == SymbolKind::Input || s.kind == SymbolKind::Derive) && inModule) addSymbol(s);
  }
  for (const auto& s : ix.symbols)
    if (isTopLevel(s)) addSymbol(s);
  for (const auto& imp : ix.imports)
    for (const auto& name : imp.names) {
      const ProjectFileState* target = imp.path.empty() ? nullptr : a.file(imp.path);
      int s = target ? topLevel(*target, name, false) : -1;
      if (s >= 0)
        addSymbol(target->index.symbols[s]);
      else if (seen.insert(name).second)
        items.push_back(item(name, 6, u"imported"));
    }
  for (const auto& b : builtins())
    if (seen.insert(std::u16string(b.name)).second)
      items.push_back(item(std::u16string(b.name), 3, u16(b.signature), u16(b.summary)));
  for (const auto& k : keywords())
    if (seen.insert(std::u16string(k.name)).second)
      items.push_back(item(std::u16string(k.name), 14, u16(k.signature), u16(k.summary)));
  return Value(base::List(items.begin(), items.end()));
}

Value documentSymbols(const ProjectFileState& file) {
  const SourceIndex& ix = file.index;
  LineMap lines(ix.text);
  auto symbolValue = [&](const Symbol& s, int kind, base::List children) {
    MapBuilder m;
    m.set("name", Value(s.name));
    if (!s.detail.empty()) m.set("detail", Value(s.detail));
    m.set("kind", base::number(kind));
    Range full = s.fullRange;
    // The protocol requires the selection range to lie inside the full range, so the full range is
    // stretched if it ends before the name does.
    full.end = std::max(full.end, s.nameRange.end);
    m.set("range", rangeValue(lines, full.start, full.end));
    m.set("selectionRange", rangeValue(lines, s.nameRange.start, s.nameRange.end));
    m.set("children", Value(std::move(children)));
    return Value(m.build());
  };
  base::List out;
  for (std::size_t i = 0; i < ix.symbols.size(); ++i) {
    const Symbol& s = ix.symbols[i];
    base::List children;
    switch (s.kind) {
      case SymbolKind::Function:
      case SymbolKind::EffectFunction:
        out.push_back(symbolValue(s, 12, {}));
        break;
      case SymbolKind::Result:
        out.push_back(symbolValue(s, 10, {}));
        break;
      case SymbolKind::Schema:
        // Fields point to their schema by its index in this list, so the loop needs `i` and not
        // just the symbol. The order of the children is that of the index.
        for (const auto& f : ix.symbols)
          if (f.kind == SymbolKind::SchemaField && f.owner == static_cast<int>(i))
            children.push_back(symbolValue(f, 8, {}));
        out.push_back(symbolValue(s, 23, std::move(children)));
        break;
      case SymbolKind::Module:
        // Inputs, derives and outputs are collected by kind, without an owner test, so the module
        // entry takes those of the whole file.
        for (const auto& d : ix.symbols) {
          if (d.kind == SymbolKind::Input) children.push_back(symbolValue(d, 13, {}));
          if (d.kind == SymbolKind::Derive) children.push_back(symbolValue(d, 7, {}));
          if (d.kind == SymbolKind::Output) children.push_back(symbolValue(d, 24, {}));
        }
        out.push_back(symbolValue(s, 2, std::move(children)));
        break;
      // Fields, inputs, derives and outputs were already added as children above; parameters and
      // locals do not appear in the outline.
      default:
        break;
    }
  }
  return Value(std::move(out));
}

}  // namespace kestu::lsp
