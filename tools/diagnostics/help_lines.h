// What the help-line files share (diagnostics.cpp and help_*.cpp, inside this
// room only): the tolerant scan of each file, the project as the help lines
// see it, the lookups every kind of help makes, and the rules of each kind.
//
// Each kind's rules run in turn on one diagnostic (see helpFor in
// diagnostics.cpp); a rule that returns true gave the answer, so a later
// rule only sees what no earlier one explained.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "compiler/compiler.h"
#include "diagnostics.h"

namespace kestu::tools::help {

using compiler::SourceToken;
using compiler::TokenKind;

inline bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// ---------------------------------------------------------------------------
// What each file declares, read from its tokens. The file may not compile, so
// this is a tolerant scan, not the parser: it only has to find names.

struct FunctionInfo {
  std::u16string name;
  bool effect = false;
  std::vector<std::pair<std::u16string, std::u16string>> params;
  std::u16string result;
  std::vector<std::u16string> locals;
  std::uint32_t bodyStart = 0;         // offset of the body's `{`
  std::uint32_t bodyEnd = UINT32_MAX;  // offset of its `}`, or past the end
};

struct SchemaInfo {
  std::u16string name;
  std::vector<std::u16string> fields;
};

struct ImportInfo {
  std::u16string path;  // resolved; empty when it does not resolve
  std::u16string spelling;
  std::vector<std::u16string> names;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

struct FileInfo {
  std::string path;
  std::u16string text;
  std::vector<SourceToken> tokens;
  bool lexed = false;
  std::vector<FunctionInfo> functions;
  std::vector<SchemaInfo> schemas;
  std::vector<std::u16string> results;
  std::vector<ImportInfo> imports;
  std::vector<std::u16string> inputs;
  std::vector<std::u16string> derives;

  const FunctionInfo* function(std::u16string_view n) const {
    for (const auto& f : functions)
      if (f.name == n) return &f;
    return nullptr;
  }
  const SchemaInfo* schema(std::u16string_view n) const {
    for (const auto& s : schemas)
      if (s.name == n) return &s;
    return nullptr;
  }
  bool result(std::u16string_view n) const {
    return std::find(results.begin(), results.end(), n) != results.end();
  }
  const FunctionInfo* functionAt(std::size_t offset) const {
    for (const auto& f : functions)
      if (offset > f.bodyStart && offset <= f.bodyEnd) return &f;
    return nullptr;
  }
};

inline bool isSymbol(const SourceToken& t, std::u16string_view s) {
  return t.kind == TokenKind::Symbol && t.value == s;
}
inline bool isWord(const SourceToken& t, std::u16string_view s) {
  return t.kind == TokenKind::Identifier && t.value == s;
}
inline bool isOpen(const SourceToken& t) {
  return isSymbol(t, u"{") || isSymbol(t, u"(") || isSymbol(t, u"[");
}
inline bool isClose(const SourceToken& t) {
  return isSymbol(t, u"}") || isSymbol(t, u")") || isSymbol(t, u"]");
}

FileInfo scanFile(const ProjectFile& file);

// ---------------------------------------------------------------------------
// The project as the help lines see it.

class ProjectView {
 public:
  explicit ProjectView(const std::vector<ProjectFile>& files) {
    for (const auto& f : files) files_.push_back(scanFile(f));
  }

  const FileInfo* file(std::string_view path) const {
    for (const auto& f : files_)
      if (f.path == path) return &f;
    return nullptr;
  }

  // Names a file can use of one kind: its own and the ones it imports that
  // are of that kind where they come from.
  enum class Kind { Function, Schema, Result };
  std::vector<std::u16string> inScope(const FileInfo& f, Kind kind) const {
    std::vector<std::u16string> out;
    auto has = [&](const FileInfo& g, std::u16string_view n) {
      switch (kind) {
        case Kind::Function:
          return g.function(n) != nullptr;
        case Kind::Schema:
          return g.schema(n) != nullptr;
        case Kind::Result:
          return g.result(n);
      }
      return false;
    };
    switch (kind) {
      case Kind::Function:
        for (const auto& fn : f.functions) out.push_back(fn.name);
        break;
      case Kind::Schema:
        for (const auto& s : f.schemas) out.push_back(s.name);
        break;
      case Kind::Result:
        out.insert(out.end(), f.results.begin(), f.results.end());
        break;
    }
    for (const auto& imp : f.imports) {
      const FileInfo* g = file(base::toUtf8(imp.path));
      for (const auto& n : imp.names)
        if (!g || has(*g, n)) out.push_back(n);
    }
    return out;
  }

  // Files other than `f` that declare `name` as `kind`.
  std::vector<const FileInfo*> declaring(const FileInfo& f, Kind kind,
                                         std::u16string_view name) const {
    std::vector<const FileInfo*> out;
    for (const auto& g : files_) {
      if (&g == &f) continue;
      bool has = kind == Kind::Function ? g.function(name) != nullptr
                 : kind == Kind::Schema ? g.schema(name) != nullptr
                                        : g.result(name);
      if (has) out.push_back(&g);
    }
    return out;
  }

  // Every name of `kind` declared in a file other than `f`, with the file.
  std::vector<std::pair<std::u16string, const FileInfo*>> elsewhere(const FileInfo& f,
                                                                    Kind kind) const {
    std::vector<std::pair<std::u16string, const FileInfo*>> out;
    for (const auto& g : files_) {
      if (&g == &f) continue;
      if (kind == Kind::Function)
        for (const auto& fn : g.functions) out.emplace_back(fn.name, &g);
      if (kind == Kind::Schema)
        for (const auto& s : g.schemas) out.emplace_back(s.name, &g);
      if (kind == Kind::Result)
        for (const auto& r : g.results) out.emplace_back(r, &g);
    }
    return out;
  }

  const std::vector<FileInfo>& files() const { return files_; }

 private:
  std::vector<FileInfo> files_;
};

// ---------------------------------------------------------------------------
// Lookups (help_shared.cpp).

// Builtin functions with their arguments in order.
inline constexpr std::pair<std::u16string_view, std::string_view> BUILTIN_SIGNATURES[] = {
    {u"choose",
     "choose(condition, whenYes, whenNo, whenUnknown): the condition is a Truth, the three "
     "branches one type"},
    {u"len", "len(value): one Text or list"},
    {u"sum", "sum(list): one list of Int or Float"},
    {u"take", "take(list, count), or list |> take(count): count is a number literal"},
    {u"keepGt", "keepGt(list, n): a numeric list and a number"},
    {u"keepGe", "keepGe(list, n): a numeric list and a number"},
    {u"keepLt", "keepLt(list, n): a numeric list and a number"},
    {u"keepLe", "keepLe(list, n): a numeric list and a number"},
    {u"keepEq", "keepEq(list, n): a numeric list and a number"},
    {u"keepNe", "keepNe(list, n): a numeric list and a number"},
    {u"mapAdd", "mapAdd(list, n): a numeric list and a number"},
    {u"mapSub", "mapSub(list, n): a numeric list and a number"},
    {u"mapMul", "mapMul(list, n): a numeric list and a number"},
    {u"hasField", "hasField(record, \"key\"): a Record and a Text key"},
    {u"readInt", "readInt(record, \"key\"): a Record and a Text key"},
    {u"readFloat", "readFloat(record, \"key\"): a Record and a Text key"},
    {u"readText", "readText(record, \"key\"): a Record and a Text key"},
    {u"readTruth", "readTruth(record, \"key\"): a Record and a Text key"},
    {u"readRecord", "readRecord(record, \"key\"): a Record and a Text key"},
    {u"readInts", "readInts(record, \"key\"): a Record and a Text key"},
    {u"readFloats", "readFloats(record, \"key\"): a Record and a Text key"},
    {u"readTexts", "readTexts(record, \"key\"): a Record and a Text key"},
    {u"readTruths", "readTruths(record, \"key\"): a Record and a Text key"},
    {u"readRecords", "readRecords(record, \"key\"): a Record and a Text key"},
};

// Pipe stages and their arguments (after the value piped in).
inline constexpr std::pair<std::u16string_view, std::string_view> STAGE_SIGNATURES[] = {
    {u"ok", "value |> ok(ResultName)"},
    {u"err", "message |> err(ResultName)"},
    {u"match", "result |> match(onOk, onErr)"},
    {u"bitAnd", "n |> bitAnd(m)"},
    {u"bitOr", "n |> bitOr(m)"},
    {u"bitXor", "n |> bitXor(m)"},
    {u"bitNot", "n |> bitNot()"},
    {u"shiftLeft", "n |> shiftLeft(bits)"},
    {u"shiftRight", "n |> shiftRight(bits)"},
    {u"asSchema", "record |> asSchema(SchemaName)"},
    {u"field", "value |> field(\"key\")"},
    {u"toRecord", "value |> toRecord()"},
    {u"toJson", "record |> toJson()"},
    {u"checkFields", "record |> checkFields({key: Type, ...})"},
    {u"concat", "list |> concat(otherList)"},
    {u"withField", "record |> withField(\"key\", value)"},
    {u"withoutField", "record |> withoutField(\"key\")"},
    {u"contains", "text |> contains(part)"},
    {u"startsWith", "text |> startsWith(prefix)"},
    {u"endsWith", "text |> endsWith(suffix)"},
    {u"split", "text |> split(separator)"},
    {u"join", "texts |> join(separator)"},
    {u"keys", "record |> keys()"},
    {u"slice", "text |> slice(start, count): a Text, then Int start and Int count"},
    {u"parseInt", "text |> parseInt()"},
    {u"parseFloat", "text |> parseFloat()"},
    {u"toText", "value |> toText()"},
    {u"quotient", "n |> quotient(divisor)"},
    {u"remainder", "n |> remainder(divisor)"},
    {u"present", "optional |> present()"},
    {u"require", "optional |> require()"},
    {u"orElse", "optional |> orElse(fallback)"},
    {u"append", "list |> append(item)"},
    {u"at", "list |> at(index)"},
    {u"sortBy", "list |> sortBy(keyFunction)"},
    {u"filter", "list |> filter(testFunction)"},
    {u"each", "list |> each(function)"},
    {u"fold", "list |> fold(stepFunction, initial)"},
    {u"repeat", "count |> repeat(stepFunction, initial)"},
    {u"keep", "list |> keep(> 3)"},
    {u"map", "list |> map(+ 1)"},
    {u"sum", "list |> sum()"},
    {u"take", "list |> take(3)"},
};

std::optional<std::string_view> builtinSignature(std::u16string_view name);
std::vector<std::u16string> stageNames();
std::optional<std::string_view> stageSignature(std::u16string_view name);

// The import path text that reaches `target` from `from` ("./lib/a.kestu",
// "../a.kestu").
std::string importSpelling(std::string_view from, std::string_view target);
std::string importLine(const FileInfo& from, std::u16string_view name, const FileInfo& target);
// How `f` gets `name` from `target`: a new import, or one more name in the
// import it already has.
std::string importAdvice(const FileInfo& f, std::u16string_view name, const FileInfo& target);
// "did you mean `x`?", else a name declared in another file with its import
// line, else nothing.
// With `d`, the fix goes with it: the name at `offset` renamed (definite
// when no other candidate is as close), or the import added (definite when
// one file declares the name).
std::string suggest(const ProjectView& view, const FileInfo& f, std::u16string_view name,
                    const std::vector<std::u16string>& local, std::optional<ProjectView::Kind> kind,
                    Diagnostic* d = nullptr, std::size_t offset = 0);
// The edit that gives `f` the name `name` of `target`: one more name in its
// import of `target`, or a new import line after the others.
TextEdit importEdit(const FileInfo& f, std::u16string_view name, const FileInfo& target);
std::string signatureOf(const FunctionInfo& fn);
// The function `name` as `f` sees it: its own or an imported one.
const FunctionInfo* visibleFunction(const ProjectView& view, const FileInfo& f,
                                    std::u16string_view name);
const SchemaInfo* visibleSchema(const ProjectView& view, const FileInfo& f,
                                std::u16string_view name);
// The token at `offset`, if one starts there.
const SourceToken* tokenAt(const FileInfo& f, std::size_t offset);
std::size_t tokenIndexAt(const FileInfo& f, std::size_t offset);
// A name at the end of a message: "Unknown reference x" -> x.
std::u16string tail(std::string_view message, std::string_view prefix);

// ---------------------------------------------------------------------------
// The rules, by kind of help.

// The diagnostic and its place in a file that lexed.
struct HelpSite {
  Diagnostic& d;
  std::size_t offset;
  const ProjectView& view;
  const FileInfo* f;
  std::size_t at;                  // index of the token at the place
  const FunctionInfo* inFunction;  // the function whose body holds the place
  const SourceToken* token;        // the token at `at`, if any
};

// Syntax (help_syntax.cpp): marks from other languages, before the file is
// lexed; `let`, `;`, `=` for `==` and a record's trailing comma; the bracket
// left open and the shape the parser expected, last.
bool lexicalHelp(Diagnostic& d, std::size_t offset, const FileInfo* f);
// A range of a file's text, in UTF-16 code units.
struct SourceRange {
  std::size_t start = 0;
  std::size_t end = 0;
};
// The expression of the derive, `let` or `return` that holds `offset`
// (help_habits.cpp); nothing outside one.
std::optional<SourceRange> statementExpression(const FileInfo& f, std::size_t offset);
// An edit of `f`.
inline TextEdit editOf(const FileInfo& f, std::size_t offset, std::size_t length,
                       std::string text) {
  return TextEdit{f.path, offset, length, std::move(text)};
}
// The declared type of `name` (`Record[]`, `Text?`) as the place `offset`
// of `f` sees it: a parameter or `let` of the function there, else an input
// or derive; empty when none is.
std::u16string declaredType(const FileInfo& f, std::u16string_view name, std::size_t offset);
// The success type of the Result `name` as declared in some file.
std::u16string resultType(const ProjectView& view, std::u16string_view name);
// Habits of other languages (help_habits.cpp), read from the raw text around
// the place, so also in a file that does not lex; with the rewrite as a fix.
bool habitsHelp(Diagnostic& d, std::size_t offset, const ProjectView& view, const FileInfo* f);
bool statementHelp(const HelpSite& s);
bool shapeHelp(const HelpSite& s);
// Names and imports (help_names.cpp).
bool namesHelp(const HelpSite& s);
// Types and calls (help_types.cpp): types, operands, effects and stages; and
// the signature of the call whose parentheses hold the place.
bool typesHelp(const HelpSite& s);
bool callShapeHelp(const HelpSite& s);

}  // namespace kestu::tools::help
