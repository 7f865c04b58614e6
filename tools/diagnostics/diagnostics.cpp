#include "diagnostics.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/loop.h"
#include "base/text.h"
#include "compiler/compiler.h"
#include "explain.h"
#include "project/project.h"
#include "wire/agent_interfaces.h"
#include "wire/validate_program.h"
#include "wire/wire.h"

namespace kestu::tools {
namespace {

using base::Value;
using compiler::SourceToken;
using compiler::TokenKind;

bool startsWith(std::string_view text, std::string_view prefix) {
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

bool isSymbol(const SourceToken& t, std::u16string_view s) {
  return t.kind == TokenKind::Symbol && t.value == s;
}
bool isWord(const SourceToken& t, std::u16string_view s) {
  return t.kind == TokenKind::Identifier && t.value == s;
}
bool isOpen(const SourceToken& t) {
  return isSymbol(t, u"{") || isSymbol(t, u"(") || isSymbol(t, u"[");
}
bool isClose(const SourceToken& t) {
  return isSymbol(t, u"}") || isSymbol(t, u")") || isSymbol(t, u"]");
}

// Index of the bracket that closes the one at `open`, or the eof token.
std::size_t matching(const std::vector<SourceToken>& tokens, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < tokens.size(); ++i) {
    if (isOpen(tokens[i])) ++depth;
    if (isClose(tokens[i]) && --depth == 0) return i;
  }
  return tokens.size() - 1;
}

// A type written from token `i` up to (not including) a stop symbol at
// bracket depth 0.
std::u16string typeText(const std::vector<SourceToken>& tokens, std::size_t& i,
                        std::initializer_list<std::u16string_view> stops) {
  std::u16string out;
  while (i + 1 < tokens.size()) {
    const SourceToken& t = tokens[i];
    bool stop = false;
    for (auto s : stops) stop = stop || isSymbol(t, s);
    if (stop || isSymbol(t, u"{") || isWord(t, u"fn")) break;
    out += t.value;
    ++i;
  }
  return out;
}

FileInfo scanFile(const ProjectFile& file) {
  FileInfo info;
  info.path = file.path;
  info.text = base::u16(file.source);
  try {
    info.tokens = compiler::getSourceTokens(info.text);
    info.lexed = true;
  } catch (const std::exception&) {
    return info;
  }
  const auto& t = info.tokens;
  const std::size_t eof = t.size() - 1;
  auto ident = [&](std::size_t i) { return i < eof && t[i].kind == TokenKind::Identifier; };
  std::size_t i = 0;
  while (i < eof) {
    if (isWord(t[i], u"import")) {
      ImportInfo imp;
      imp.start = t[i].offset;
      std::size_t j = i + 1;
      for (; j < eof && !isSymbol(t[j], u";"); ++j) {
        if (isWord(t[j], u"fn") || isWord(t[j], u"kestusky") || isWord(t[j], u"import")) break;
        if (t[j].kind == TokenKind::Identifier && !isWord(t[j], u"from"))
          imp.names.push_back(t[j].value);
        if (t[j].kind == TokenKind::Text) {
          imp.spelling = t[j].value;
          try {
            imp.path = project::resolve(base::u16(info.path), t[j].value);
          } catch (const std::exception&) {
          }
        }
      }
      imp.end = t[std::min(j, eof)].offset;
      info.imports.push_back(std::move(imp));
      i = j + 1;
      continue;
    }
    if (isWord(t[i], u"effect") || isWord(t[i], u"fn")) {
      FunctionInfo fn;
      fn.effect = isWord(t[i], u"effect");
      std::size_t j = i + (fn.effect ? 2 : 1);
      if (!ident(j)) {
        ++i;
        continue;
      }
      fn.name = t[j].value;
      ++j;
      if (j < eof && isSymbol(t[j], u"(")) {
        ++j;
        while (ident(j) && j + 1 < eof && isSymbol(t[j + 1], u":")) {
          std::u16string name = t[j].value;
          j += 2;
          fn.params.emplace_back(name, typeText(t, j, {u",", u")"}));
          if (j < eof && isSymbol(t[j], u",")) ++j;
        }
        while (j < eof && !isSymbol(t[j], u")") && !isSymbol(t[j], u"{")) ++j;
        if (j < eof && isSymbol(t[j], u")")) ++j;
      }
      if (j < eof && isSymbol(t[j], u"->")) {
        ++j;
        fn.result = typeText(t, j, {u"{"});
      }
      if (j < eof && isSymbol(t[j], u"{")) {
        fn.bodyStart = t[j].offset;
        std::size_t close = matching(t, j);
        fn.bodyEnd = close < eof ? t[close].offset : UINT32_MAX;
        for (std::size_t k = j; k < close; ++k)
          if (isWord(t[k], u"let") && ident(k + 1)) fn.locals.push_back(t[k + 1].value);
        // A body left open runs into the next declaration; stop there.
        std::size_t k = j + 1;
        while (k < close && !isWord(t[k], u"fn") && !isWord(t[k], u"kestusky") &&
               !isWord(t[k], u"schema") && !isWord(t[k], u"result"))
          ++k;
        if (k < close) fn.bodyEnd = t[k].offset;
        info.functions.push_back(std::move(fn));
        i = k < close ? k : close + 1;
        continue;
      }
      info.functions.push_back(std::move(fn));
      i = j;
      continue;
    }
    if (isWord(t[i], u"schema") && ident(i + 1)) {
      SchemaInfo s;
      s.name = t[i + 1].value;
      std::size_t j = i + 2;
      if (j < eof && isSymbol(t[j], u"{")) {
        std::size_t close = matching(t, j);
        for (std::size_t k = j + 1; k + 1 < close; ++k)
          if ((isSymbol(t[k - 1], u"{") || isSymbol(t[k - 1], u",")) && ident(k) &&
              isSymbol(t[k + 1], u":"))
            s.fields.push_back(t[k].value);
        j = close + 1;
      }
      info.schemas.push_back(std::move(s));
      i = j;
      continue;
    }
    if (isWord(t[i], u"result") && ident(i + 1)) {
      info.results.push_back(t[i + 1].value);
      i += 2;
      continue;
    }
    if (isWord(t[i], u"kestusky")) {
      std::size_t j = i + 1;
      while (j < eof && !isSymbol(t[j], u"{")) ++j;
      std::size_t close = j < eof ? matching(t, j) : eof;
      for (std::size_t k = j + 1; k < close; ++k) {
        if (isWord(t[k], u"input") && ident(k + 1)) info.inputs.push_back(t[k + 1].value);
        if (isWord(t[k], u"derive") && ident(k + 1)) info.derives.push_back(t[k + 1].value);
      }
      i = close + 1;
      continue;
    }
    ++i;
  }
  return info;
}

// ---------------------------------------------------------------------------
// Tables of the language the help lines quote.

// Builtin functions with their arguments in order.
const std::pair<std::u16string_view, std::string_view> BUILTIN_SIGNATURES[] = {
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

std::optional<std::string_view> builtinSignature(std::u16string_view name) {
  for (const auto& [n, s] : BUILTIN_SIGNATURES)
    if (n == name) return s;
  return std::nullopt;
}

// Pipe stages and their arguments (after the value piped in).
const std::pair<std::u16string_view, std::string_view> STAGE_SIGNATURES[] = {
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

std::vector<std::u16string> stageNames() {
  std::vector<std::u16string> out;
  for (const auto& [n, s] : STAGE_SIGNATURES) out.emplace_back(n);
  return out;
}

std::optional<std::string_view> stageSignature(std::u16string_view name) {
  for (const auto& [n, s] : STAGE_SIGNATURES)
    if (n == name) return s;
  return std::nullopt;
}

const std::u16string_view BASE_TYPES[] = {u"Int", u"Float", u"Text", u"Truth", u"Record"};

// Type names of other languages and what they are called here.
const std::pair<std::u16string_view, std::u16string_view> TYPE_SYNONYMS[] = {
    {u"int", u"Int"},      {u"Integer", u"Int"},   {u"integer", u"Int"},   {u"Number", u"Float"},
    {u"number", u"Float"}, {u"float", u"Float"},   {u"Double", u"Float"},  {u"double", u"Float"},
    {u"String", u"Text"},  {u"string", u"Text"},   {u"str", u"Text"},      {u"text", u"Text"},
    {u"Bool", u"Truth"},   {u"bool", u"Truth"},    {u"Boolean", u"Truth"}, {u"boolean", u"Truth"},
    {u"truth", u"Truth"},  {u"Object", u"Record"}, {u"object", u"Record"}, {u"Map", u"Record"},
    {u"Dict", u"Record"},  {u"record", u"Record"},
};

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

// The import path text that reaches `target` from `from` ("./lib/a.kestu",
// "../a.kestu").
std::string importSpelling(std::string_view from, std::string_view target) {
  std::vector<std::string> a, b;
  auto split = [](std::string_view p, std::vector<std::string>& out) {
    std::size_t at = 0;
    while (at <= p.size()) {
      std::size_t slash = p.find('/', at);
      if (slash == std::string_view::npos) slash = p.size();
      out.emplace_back(p.substr(at, slash - at));
      at = slash + 1;
    }
  };
  split(from, a);
  split(target, b);
  a.pop_back();  // the importing file's own name
  std::size_t common = 0;
  while (common < a.size() && common + 1 < b.size() && a[common] == b[common]) ++common;
  std::string out;
  for (std::size_t i = common; i < a.size(); ++i) out += "../";
  if (out.empty()) out = "./";
  for (std::size_t i = common; i < b.size(); ++i) out += (i > common ? "/" : "") + b[i];
  return out;
}

std::string importLine(const FileInfo& from, std::u16string_view name, const FileInfo& target) {
  return "import { " + base::toUtf8(name) + " } from \"" + importSpelling(from.path, target.path) +
         "\";";
}

// How `f` gets `name` from `target`: a new import, or one more name in the
// import it already has.
std::string importAdvice(const FileInfo& f, std::u16string_view name, const FileInfo& target) {
  for (const auto& imp : f.imports) {
    if (base::toUtf8(imp.path) != target.path) continue;
    std::string names;
    for (const auto& n : imp.names) names += base::toUtf8(n) + ", ";
    return "`" + base::toUtf8(name) + "` is declared in " + target.path +
           ": add it to the import, `import { " + names + base::toUtf8(name) + " } from \"" +
           base::toUtf8(imp.spelling) + "\";`";
  }
  return "`" + base::toUtf8(name) + "` is declared in " + target.path + ", which " + f.path +
         " does not import: add `" + importLine(f, name, target) + "`";
}

// "did you mean `x`?", else a name declared in another file with its import
// line, else nothing.
std::string suggest(const ProjectView& view, const FileInfo& f, std::u16string_view name,
                    const std::vector<std::u16string>& local,
                    std::optional<ProjectView::Kind> kind) {
  if (kind) {
    auto exact = view.declaring(f, *kind, name);
    if (!exact.empty()) return importAdvice(f, name, *exact.front());
  }
  if (auto near = closestName(name, local)) return "did you mean `" + base::toUtf8(*near) + "`?";
  if (kind) {
    std::vector<std::u16string> names;
    auto other = view.elsewhere(f, *kind);
    for (const auto& [n, g] : other) names.push_back(n);
    if (auto near = closestName(name, names)) {
      for (const auto& [n, g] : other)
        if (n == *near) return "did you mean `" + base::toUtf8(n) + "`? " + importAdvice(f, n, *g);
    }
  }
  return "";
}

std::string signatureOf(const FunctionInfo& fn) {
  std::string out = base::toUtf8(fn.name) + "(";
  for (std::size_t i = 0; i < fn.params.size(); ++i)
    out += (i ? ", " : "") + base::toUtf8(fn.params[i].first) + ": " +
           base::toUtf8(fn.params[i].second);
  out += ")";
  if (!fn.result.empty()) out += " -> " + base::toUtf8(fn.result);
  return out;
}

// The function `name` as `f` sees it: its own or an imported one.
const FunctionInfo* visibleFunction(const ProjectView& view, const FileInfo& f,
                                    std::u16string_view name) {
  if (const FunctionInfo* fn = f.function(name)) return fn;
  for (const auto& imp : f.imports) {
    if (std::find(imp.names.begin(), imp.names.end(), name) == imp.names.end()) continue;
    if (const FileInfo* g = view.file(base::toUtf8(imp.path)))
      if (const FunctionInfo* fn = g->function(name)) return fn;
  }
  return nullptr;
}

const SchemaInfo* visibleSchema(const ProjectView& view, const FileInfo& f,
                                std::u16string_view name) {
  if (const SchemaInfo* s = f.schema(name)) return s;
  for (const auto& imp : f.imports)
    if (const FileInfo* g = view.file(base::toUtf8(imp.path)))
      if (const SchemaInfo* s = g->schema(name)) return s;
  for (const auto& g : view.files())
    if (const SchemaInfo* s = g.schema(name)) return s;
  return nullptr;
}

// The token at `offset`, if one starts there.
const SourceToken* tokenAt(const FileInfo& f, std::size_t offset) {
  for (const auto& t : f.tokens)
    if (t.offset == offset && t.kind != TokenKind::Eof) return &t;
  return nullptr;
}

std::size_t tokenIndexAt(const FileInfo& f, std::size_t offset) {
  for (std::size_t i = 0; i < f.tokens.size(); ++i)
    if (f.tokens[i].offset >= offset) return i;
  return f.tokens.empty() ? 0 : f.tokens.size() - 1;
}

// A name at the end of a message: "Unknown reference x" -> x.
std::u16string tail(std::string_view message, std::string_view prefix) {
  return base::u16(message.substr(prefix.size()));
}

// ---------------------------------------------------------------------------
// Brackets left open.

struct OpenBracket {
  std::size_t token = 0;
  std::string what;  // "the body of fn f", "the kestusky block", "the record"
};

std::string describeOpen(const std::vector<SourceToken>& t, std::size_t i) {
  const SourceToken& b = t[i];
  if (b.value == u"(") return "the parenthesis";
  if (b.value == u"[") return "the list";
  // Walk back to the declaration that owns this `{`, over a parameter list.
  for (std::size_t k = i; k-- > 0;) {
    if (isSymbol(t[k], u")")) {
      int depth = 0;
      for (; k > 0; --k) {
        if (isSymbol(t[k], u")")) ++depth;
        if (isSymbol(t[k], u"(") && --depth == 0) break;
      }
      continue;
    }
    if (isWord(t[k], u"fn") && k + 1 < t.size())
      return "the body of fn " + base::toUtf8(t[k + 1].value);
    if (isWord(t[k], u"schema") && k + 1 < t.size())
      return "schema " + base::toUtf8(t[k + 1].value);
    if (isWord(t[k], u"kestusky") && k + 1 < t.size())
      return "the kestusky block " + base::toUtf8(t[k + 1].value);
    if (isWord(t[k], u"import")) return "the import list";
    if (isSymbol(t[k], u"{") || isSymbol(t[k], u"}") || isSymbol(t[k], u"=") ||
        isSymbol(t[k], u"(") || isSymbol(t[k], u",") || isSymbol(t[k], u":") ||
        isSymbol(t[k], u"|>") || isWord(t[k], u"return"))
      break;
  }
  return "the record";
}

// The bracket a missing closer left open, found up to the token at `stop`: a
// declaration keyword met inside an open bracket, or the end of the file with
// one still open.
std::optional<OpenBracket> unclosedBracket(const FileInfo& f, std::size_t stop) {
  const auto& t = f.tokens;
  std::vector<std::size_t> stack;
  auto culprit = [&](std::size_t index) { return OpenBracket{index, describeOpen(t, index)}; };
  for (std::size_t i = 0; i < t.size() && i <= stop; ++i) {
    const SourceToken& tok = t[i];
    if (tok.kind == TokenKind::Eof) break;
    bool topLevel =
        isWord(tok, u"fn") || isWord(tok, u"schema") || isWord(tok, u"kestusky") ||
        isWord(tok, u"import") ||
        (isWord(tok, u"effect") && i + 1 < t.size() && isWord(t[i + 1], u"fn")) ||
        (isWord(tok, u"result") && i + 1 < t.size() && t[i + 1].kind == TokenKind::Identifier &&
         i + 2 < t.size() && isSymbol(t[i + 2], u":") && (i == 0 || !isSymbol(t[i - 1], u"|>")));
    bool member = isWord(tok, u"input") || isWord(tok, u"derive") || isWord(tok, u"output") ||
                  isWord(tok, u"use") || isWord(tok, u"let") || isWord(tok, u"return");
    if (topLevel && !stack.empty()) return culprit(stack.back());
    if (member && stack.size() > 1) return culprit(stack.back());
    if (isOpen(tok)) stack.push_back(i);
    if (isClose(tok)) {
      if (stack.empty()) return std::nullopt;
      const std::u16string& open = t[stack.back()].value;
      bool pairs = (open == u"{" && tok.value == u"}") || (open == u"(" && tok.value == u")") ||
                   (open == u"[" && tok.value == u"]");
      if (!pairs) return culprit(stack.back());
      stack.pop_back();
    }
  }
  if (!stack.empty() && stop + 1 >= t.size()) return culprit(stack.back());
  return std::nullopt;
}

std::string closerOf(std::u16string_view open) {
  return open == u"(" ? ")" : open == u"[" ? "]" : "}";
}

// ---------------------------------------------------------------------------
// The help line for one diagnostic.

void helpFor(Diagnostic& d, std::size_t offset, const ProjectView& view) {
  const FileInfo* f = view.file(d.file);
  const std::string& m = d.message;
  const std::string& c = d.code;
  using Kind = ProjectView::Kind;

  // Lexical mistakes from other languages.
  if (c == "UNSUPPORTED_TOKEN" && f) {
    char16_t ch = offset < f->text.size() ? f->text[offset] : 0;
    char16_t next = offset + 1 < f->text.size() ? f->text[offset + 1] : 0;
    if (ch == u'&') d.help = "write `and` to combine Truth values (`a and b`), not `&&`";
    if (ch == u'|' && next != u'>')
      d.help = "write `or` to combine Truth values (`a or b`), not `||`";
    if (ch == u'\'') d.help = "Text literals use double quotes: write \"text\", not 'text'";
    if (ch == u'!') d.help = "write `not x` for negation; `!=` compares";
    if (ch == u'%') d.help = "write `n |> remainder(m)` for the remainder of two Ints";
    if (ch == u'#') d.help = "comments are `// line` or `/* block */`";
    return;
  }
  if (c == "TEXT" && m == "Unclosed Text literal") {
    d.help = "end the text with `\"` on the same line; write a line break inside it as \\n";
    return;
  }
  if (c == "TEXT" && startsWith(m, "Text literals must use JSON")) {
    d.help = "Text literals are JSON strings: double quotes, escapes such as \\n, \\\" and \\u00e9";
    return;
  }
  if (!f || !f->lexed) return;
  const std::size_t at = tokenIndexAt(*f, offset);
  const FunctionInfo* inFunction = f->functionAt(offset);

  if (c == "UNKNOWN_REFERENCE" && startsWith(m, "Unknown reference ")) {
    std::u16string name = tail(m, "Unknown reference ");
    std::vector<std::u16string> local;
    if (inFunction) {
      for (const auto& p : inFunction->params) local.push_back(p.first);
      local.insert(local.end(), inFunction->locals.begin(), inFunction->locals.end());
      bool program = std::count(f->inputs.begin(), f->inputs.end(), name) +
                         std::count(f->derives.begin(), f->derives.end(), name) >
                     0;
      if (program) {
        d.help = "`" + base::toUtf8(name) +
                 "` belongs to the kestusky block; a function sees only its "
                 "parameters and `let` locals: pass it in as an argument";
        return;
      }
    } else {
      local = f->inputs;
      local.insert(local.end(), f->derives.begin(), f->derives.end());
    }
    d.help = suggest(view, *f, name, local, std::nullopt);
    if (d.help.empty() && visibleFunction(view, *f, name))
      d.help =
          "`" + base::toUtf8(name) + "` is a function: call it, `" + base::toUtf8(name) + "(...)`";
    return;
  }
  if (c == "UNKNOWN_OUTPUT" && startsWith(m, "Unknown output ")) {
    std::vector<std::u16string> local = f->inputs;
    local.insert(local.end(), f->derives.begin(), f->derives.end());
    d.help = suggest(view, *f, tail(m, "Unknown output "), local, std::nullopt);
    if (d.help.empty()) d.help = "an output names an input or a derive of the kestusky block";
    return;
  }
  if (c == "UNKNOWN_CALL" &&
      (startsWith(m, "Unknown function ") || startsWith(m, "Unknown source callback "))) {
    bool callback = startsWith(m, "Unknown source callback ");
    std::u16string name = tail(m, callback ? "Unknown source callback " : "Unknown function ");
    if (!callback && stageSignature(name)) {
      d.help = "`" + base::toUtf8(name) + "` is a pipe stage, not a function: write `" +
               std::string(*stageSignature(name)) + "`";
      return;
    }
    std::vector<std::u16string> local = view.inScope(*f, Kind::Function);
    if (!callback)
      for (const auto& [n, s] : BUILTIN_SIGNATURES) local.emplace_back(n);
    d.help = suggest(view, *f, name, local, Kind::Function);
    return;
  }
  if (c == "UNKNOWN_CALL" && startsWith(m, "Unknown adapter interface ")) {
    std::vector<std::u16string> names;
    for (const auto& [n, sig] : wire::AGENT_INTERFACES.asMap()) names.push_back(n);
    if (auto near = closestName(tail(m, "Unknown adapter interface "), names))
      d.help = "did you mean `" + base::toUtf8(*near) + "`?";
    return;
  }
  if (c == "UNSUPPORTED" && m == "Module members must be called") {
    d.help =
        "a record's field is read with a reader, `readText(record, \"key\")`, or through a "
        "schema, `record |> asSchema(S) |> field(\"key\")`; `module.name(...)` calls an "
        "interface";
    return;
  }
  if (c == "SCHEMA_BOUNDARY" || c == "RESULT_BOUNDARY") {
    const bool schema = c == "SCHEMA_BOUNDARY";
    if (m.find("outputs") != std::string::npos)
      d.help = schema ? "output a plain record instead: `derive plain: Record = value |> "
                        "toRecord()` and `output plain`"
                      : "output what the Result holds: `derive text: Text = value |> "
                        "match(onOk, onErr)` and `output text`";
    else
      d.help = schema ? "take the input as a Record and check it inside: `input r: Record`, then "
                        "`r |> asSchema(S)`"
                      : "take the input as its plain type and build the Result inside with "
                        "`|> ok(R)` or `|> err(R)`";
    return;
  }
  if (c == "FUNCTION_CYCLE") {
    d.help =
        "functions cannot call themselves, directly or through others; go over items with "
        "`each`, `filter` or `fold`, or count with `repeat`";
    return;
  }
  if (c == "DERIVE_CYCLE") {
    d.help =
        "a derive cannot depend on itself through other derives; compute the shared part "
        "in a derive of its own";
    return;
  }
  if (c == "RESULT_TYPE" && m == "Named Result is forbidden in this operation") {
    d.help = "take a Result apart first: `value |> match(onOk, onErr)`";
    return;
  }
  if (c == "RESULT_TYPE" && m == "match requires a known Result") {
    d.help =
        "match takes a value of a declared Result: `result R: T`, built with `x |> ok(R)` "
        "or `text |> err(R)`";
    return;
  }
  if (c == "OUTPUT" && m == "Module requires at least one output") {
    d.help = "name what the program answers with `output NAME` in the kestusky block";
    return;
  }
  if (c == "MISSING_USE") {
    std::string module = m.substr(m.rfind(' ') + 1);
    d.help = "add `use " + module + "` as the first line of the kestusky block";
    return;
  }
  if (c == "FUNCTION_EFFECT") {
    if (startsWith(m, "Pure functions cannot call"))
      d.help = "declare the function as `effect fn`; effect functions are called from derives only";
    else
      d.help =
          "call effect functions only from a derive, and hand their result to pure "
          "functions as an argument";
    return;
  }
  if (c == "PIPELINE" && startsWith(m, "Unsupported pipeline stage ")) {
    std::u16string name = tail(m, "Unsupported pipeline stage ");
    if (builtinSignature(name)) {
      d.help = "`" + base::toUtf8(name) + "` is a function, not a pipe stage: write `" +
               std::string(*builtinSignature(name))
                   .substr(0, std::string(*builtinSignature(name)).find(':')) +
               "`";
      return;
    }
    if (auto near = closestName(name, stageNames())) {
      d.help = "did you mean `" + base::toUtf8(*near) + "`? (" +
               std::string(*stageSignature(*near)) + ")";
      return;
    }
    if (visibleFunction(view, *f, name))
      d.help = "to call `" + base::toUtf8(name) + "` on every item write `|> each(" +
               base::toUtf8(name) + ")`";
    return;
  }
  if (c == "TYPE" &&
      (startsWith(m, "Expected Int, Float") || startsWith(m, "Unknown annotation type "))) {
    const SourceToken* t = tokenAt(*f, offset);
    std::optional<std::u16string> name;
    if (t && t->kind == TokenKind::Identifier) name = t->value;
    if (startsWith(m, "Unknown annotation type ")) {
      // The message names the type, bare of `[]` and `?`.
      std::u16string written = tail(m, "Unknown annotation type ");
      while (!written.empty() &&
             (written.back() == u'?' || written.back() == u']' || written.back() == u'['))
        written.pop_back();
      if (!written.empty()) name = written;
    }
    for (const auto& [other, ours] : TYPE_SYNONYMS)
      if (name && other == *name) {
        d.help = "did you mean `" + base::toUtf8(ours) + "`?";
        return;
      }
    if (name && (*name == u"List" || *name == u"Array")) {
      d.help = "a list type is written with `[]` after its item type: `Int[]`, `Record[]`";
      return;
    }
    if (name) {
      std::vector<std::u16string> local(std::begin(BASE_TYPES), std::end(BASE_TYPES));
      for (auto& n : view.inScope(*f, Kind::Schema)) local.push_back(n);
      for (auto& n : view.inScope(*f, Kind::Result)) local.push_back(n);
      d.help = suggest(view, *f, *name, local, Kind::Schema);
      if (d.help.empty()) d.help = suggest(view, *f, *name, {}, Kind::Result);
      if (!d.help.empty()) return;
    }
  }
  if (c == "SCHEMA_REFERENCE" && startsWith(m, "Unknown schema ")) {
    // The message may name the stage rather than the schema; the schema is
    // the name inside the stage's parentheses.
    std::u16string name = tail(m, "Unknown schema ");
    if (at + 2 < f->tokens.size() && isWord(f->tokens[at], u"asSchema") &&
        isSymbol(f->tokens[at + 1], u"(") && f->tokens[at + 2].kind == TokenKind::Identifier)
      name = f->tokens[at + 2].value;
    d.help = suggest(view, *f, name, view.inScope(*f, Kind::Schema), Kind::Schema);
    return;
  }
  if (c == "RESULT_UNKNOWN" && startsWith(m, "Unknown Result ")) {
    d.help =
        suggest(view, *f, tail(m, "Unknown Result "), view.inScope(*f, Kind::Result), Kind::Result);
    return;
  }
  if (c == "SCHEMA_FIELD" && startsWith(m, "Schema ")) {
    std::size_t space = m.find(' ', 7);
    std::u16string schema = base::u16(m.substr(7, space - 7));
    std::size_t quote = m.find('"');
    if (quote == std::string::npos) return;
    Value key;
    try {
      key = base::parseJson(m.substr(quote));
    } catch (const std::exception&) {
      return;
    }
    const SchemaInfo* s = visibleSchema(view, *f, schema);
    if (!s || !key.isText()) return;
    if (auto near = closestName(key.asText(), s->fields)) {
      d.help = "did you mean \"" + base::toUtf8(*near) + "\"?";
    } else {
      std::string fields;
      for (const auto& k : s->fields) fields += (fields.empty() ? "" : ", ") + base::toUtf8(k);
      d.help =
          "schema " + base::toUtf8(schema) + " declares " + (fields.empty() ? "no fields" : fields);
    }
    return;
  }
  if (c == "PROJECT_IMPORT" && startsWith(m, "Requested binding is not declared")) {
    for (const auto& imp : f->imports) {
      if (offset < imp.start || offset > imp.end) continue;
      const FileInfo* g = view.file(base::toUtf8(imp.path));
      if (!g) return;
      std::vector<std::u16string> names;
      for (const auto& fn : g->functions) names.push_back(fn.name);
      for (const auto& s : g->schemas) names.push_back(s.name);
      names.insert(names.end(), g->results.begin(), g->results.end());
      // The binding the library lacks (the diagnostic stands at the path).
      std::u16string missing;
      for (const auto& n : imp.names)
        if (std::find(names.begin(), names.end(), n) == names.end()) {
          missing = n;
          break;
        }
      if (missing.empty()) return;
      if (auto near = closestName(missing, names)) {
        d.help = g->path + " declares no `" + base::toUtf8(missing) + "`; did you mean `" +
                 base::toUtf8(*near) + "`?";
        return;
      }
      for (const auto& other : view.files()) {
        if (&other == g) continue;
        if (other.function(missing) || other.schema(missing) || other.result(missing)) {
          d.help = "`" + base::toUtf8(missing) + "` is declared in " + other.path +
                   ": import it from \"" + importSpelling(f->path, other.path) + "\"";
          return;
        }
      }
      std::string all;
      for (const auto& n : names) all += (all.empty() ? "" : ", ") + base::toUtf8(n);
      d.help = g->path + " declares no `" + base::toUtf8(missing) + "`; it declares " +
               (all.empty() ? "nothing to import" : all);
    }
    return;
  }
  if (c == "PROJECT_IMPORT" && m == "Imported source is missing") {
    const SourceToken* t = tokenAt(*f, offset);
    std::vector<std::u16string> spellings;
    for (const auto& g : view.files())
      if (g.path != f->path) spellings.push_back(base::u16(importSpelling(f->path, g.path)));
    if (t && t->kind == TokenKind::Text)
      if (auto near = closestName(t->value, spellings)) {
        d.help = "did you mean \"" + base::toUtf8(*near) + "\"?";
        return;
      }
    d.help = "import paths are relative to the importing file: \"./lib/name.kestu\"";
    return;
  }
  if (c == "PROJECT_PATH") {
    const SourceToken* t = tokenAt(*f, offset);
    d.help = (t && t->kind == TokenKind::Text
                  ? base::toJson(Value(t->value)) + " is outside the path rules: "
                  : std::string()) +
             "paths are relative ASCII paths ending in .kestu, written from the importing file "
             "(\"./lib/a.kestu\", \"../a.kestu\"); segments use A-Z a-z 0-9 _ . - and do not "
             "start with a dot";
    return;
  }
  if (c == "TYPE_MISMATCH" && m == "Comparison requires compatible typed operands") {
    // The operands' types where they are written plainly: a literal, or a
    // name declared `name: Type` before the comparison.
    auto typeOf = [&](std::size_t k) -> std::string {
      if (k >= f->tokens.size()) return "";
      const SourceToken& t = f->tokens[k];
      if (t.kind == TokenKind::Text) return "Text";
      if (t.kind == TokenKind::Number)
        return base::toUtf8(std::u16string_view(f->text).substr(
                                t.offset, t.end.value_or(t.offset) - t.offset))
                           .find_first_of(".eE") == std::string::npos
                   ? "Int"
                   : "Float";
      if (t.kind != TokenKind::Identifier) return "";
      std::string type;
      for (std::size_t j = 0; j + 2 < f->tokens.size() && j < k; ++j)
        if (f->tokens[j].kind == TokenKind::Identifier && f->tokens[j].value == t.value &&
            isSymbol(f->tokens[j + 1], u":") && f->tokens[j + 2].kind == TokenKind::Identifier) {
          type = base::toUtf8(f->tokens[j + 2].value);
          if (j + 4 < f->tokens.size() && isSymbol(f->tokens[j + 3], u"[") &&
              isSymbol(f->tokens[j + 4], u"]"))
            type += "[]";
        }
      return type;
    };
    std::string left = at > 0 ? typeOf(at - 1) : "", right = typeOf(at + 1);
    std::string both = !left.empty() && !right.empty() && left != right
                           ? "the left side is " + left + " and the right side " + right + "; "
                           : "";
    d.help = both +
             "compare values of one type: turn a number into Text with `(n |> toText())`, "
             "a Text into an Int with `(t |> parseInt())` (a Float with `parseFloat()`)";
    return;
  }
  if (c == "TYPE_MISMATCH") {
    if (startsWith(m, "choose ")) {
      d.help = std::string(*builtinSignature(u"choose"));
      return;
    }
    std::size_t expects = m.find(" expects ");
    std::size_t argument = m.find(" of ");
    std::u16string callee;
    if (expects != std::string::npos && m.find(' ') == expects)
      callee = base::u16(m.substr(0, expects));
    if (startsWith(m, "Argument ") && argument != std::string::npos) {
      std::size_t end = m.find(" requires ", argument);
      callee = base::u16(m.substr(argument + 4, end - argument - 4));
    }
    if (!callee.empty()) {
      if (auto sig = builtinSignature(callee)) {
        d.help = std::string(*sig);
      } else if (callee == u"tools.call") {
        d.help = "tools.call(request: Record) -> Record, called from an `effect fn`";
      } else if (const FunctionInfo* fn = visibleFunction(view, *f, callee)) {
        d.help = "the function is " + signatureOf(*fn);
      }
      return;
    }
    for (const auto& [name, sig] : BUILTIN_SIGNATURES)
      if (startsWith(m, base::toUtf8(name) + " requires ")) {
        d.help = std::string(sig);
        return;
      }
    for (const auto& [name, sig] : STAGE_SIGNATURES)
      if (startsWith(m, base::toUtf8(name) + " requires ") ||
          startsWith(m, base::toUtf8(name) + " callback ")) {
        d.help = std::string(sig);
        return;
      }
    if (m == "/ requires at least one Float operand") {
      d.help =
          "`/` divides Floats: write one operand as a Float (`2.0`, `count + 0.0`); for "
          "whole-number division use `n |> quotient(m)`";
      return;
    }
    if (m == "and requires Truth operands" || m == "or requires Truth operands") {
      d.help = "`and` and `or` combine Truth values; compare first, e.g. `count > 0 and ready`";
      return;
    }
    if (m == "+ requires typed numeric operands") {
      d.help =
          "`+` adds two numbers or joins two Texts; turn a number into Text with `|> toText()`";
      return;
    }
    if (startsWith(m, "Derive ") && m.find(", declared ") != std::string::npos) {
      std::size_t is = m.find(" is ");
      std::size_t declared = m.find(", declared ");
      std::string actual = m.substr(is + 4, declared - is - 4);
      std::string wanted = m.substr(declared + 11);
      if (wanted == "Text" && (actual == "Int" || actual == "Float" || actual == "Truth"))
        d.help = "declare it as " + actual + ", or convert the value with `|> toText()`";
      else
        d.help = "the expression is " + actual + ": declare the derive as " + actual +
                 " or change the expression";
      return;
    }
    return;
  }
  if (c == "VALUE" && m == "take count cannot be negative") {
    d.help = "take keeps the first N items: write a count of 0 or more, e.g. `take(3)`";
    return;
  }
  if (c == "SYNTAX" && m == "Expected numeric literal") {
    for (std::size_t k = at; k-- > 0 && k + 4 > at;) {
      const SourceToken& t = f->tokens[k];
      if (isWord(t, u"take")) {
        d.help = "take's count is a number written in place: `list |> take(3)`";
        return;
      }
      if (isWord(t, u"keep") || isWord(t, u"map")) {
        d.help = base::toUtf8(t.value) + " compares or combines with a number written in place: `" +
                 (t.value == u"keep" ? "list |> keep(> 3)" : "list |> map(+ 1)") + "`";
        return;
      }
    }
  }
  if (c == "SCHEMA_FIELD" && startsWith(m, "field requires one bounded literal Text key")) {
    d.help = "write the key as a Text literal: `value |> field(\"title\")`";
    return;
  }

  const SourceToken* token = at < f->tokens.size() ? &f->tokens[at] : nullptr;
  if (c == "SYNTAX" && startsWith(m, "Expected :, received") && at >= 2 &&
      isWord(f->tokens[at - 2], u"let")) {
    std::string name = base::toUtf8(f->tokens[at - 1].value);
    d.help = "a `let` names its type: `let " + name +
             ": Type = expression;` (Int, Float, Text, "
             "Truth, Record, ...)";
    return;
  }
  // `=` where `==` was meant: the parser stops at the `=` inside a call.
  if (c == "SYNTAX" && token && isSymbol(*token, u"=") && startsWith(m, "Expected ") &&
      !startsWith(m, "Expected =")) {
    d.help =
        "`==` compares (`n == 1`); a single `=` only gives a derive, an input's default or "
        "a `let` its value";
    return;
  }
  // `let` outside a function, or written without its type or its `;`.
  if (token && isWord(*token, u"let") &&
      (c == "UNSUPPORTED" || startsWith(m, "Entry requires functions followed by one kestusky"))) {
    std::string name = at + 1 < f->tokens.size() && f->tokens[at + 1].kind == TokenKind::Identifier
                           ? base::toUtf8(f->tokens[at + 1].value)
                           : "name";
    d.help =
        "there is no `let` outside a function: name a value in the kestusky block with "
        "`derive " +
        name +
        ": Type = expression`, or give it to a function as a "
        "parameter; `let " +
        name + ": Type = expression;` is a function's local";
    return;
  }
  if (c == "SYNTAX" && startsWith(m, "Expected ;, received")) {
    for (std::size_t k = at; k-- > 0;) {
      const SourceToken& t = f->tokens[k];
      if (isSymbol(t, u";") || isSymbol(t, u"{") || isSymbol(t, u"}")) break;
      if (isWord(t, u"let")) {
        d.help = "end the `let` with `;`: `let name: Type = expression;`";
        return;
      }
    }
  }
  if (c == "RECORD_KEY" && token && isSymbol(*token, u"}") && at > 0 &&
      isSymbol(f->tokens[at - 1], u",")) {
    d.help = "remove the trailing comma: the last field of a record literal has no comma after it";
    return;
  }
  if (c == "PROJECT_CYCLE") {
    // The circle of imports through this file, from the import statements.
    std::vector<std::string> chain{f->path};
    std::set<std::string> seen;
    std::function<bool(const FileInfo&)> walk = [&](const FileInfo& g) {
      for (const auto& imp : g.imports) {
        std::string next = base::toUtf8(imp.path);
        if (next.empty()) continue;
        chain.push_back(next);
        if (next == f->path) return true;
        const FileInfo* h = view.file(next);
        if (h && seen.insert(next).second && walk(*h)) return true;
        chain.pop_back();
      }
      return false;
    };
    if (walk(*f)) {
      std::string text;
      for (const auto& p : chain) text += (text.empty() ? "" : " -> ") + p;
      d.help = "the imports go round in a circle, " + text +
               ": move what the files share into a file that imports none of them";
    } else {
      d.help =
          "files may not import each other in a circle: move what they share into a file "
          "of its own";
    }
    return;
  }

  // A stage or call with too few or too many arguments fails in the parser:
  // give the signature of the one whose parentheses hold the place.
  if (c == "SYNTAX" || c == "EXPRESSION" || c == "IDENTIFIER") {
    int depth = 0;
    for (std::size_t k = at; k-- > 0;) {
      const SourceToken& t = f->tokens[k];
      if (isSymbol(t, u")") || isSymbol(t, u"]") || isSymbol(t, u"}")) ++depth;
      if (isSymbol(t, u"[") || isSymbol(t, u"{")) {
        if (depth == 0) break;
        --depth;
      }
      if (!isSymbol(t, u"(")) continue;
      if (depth > 0) {
        --depth;
        continue;
      }
      if (k == 0 || f->tokens[k - 1].kind != TokenKind::Identifier) break;
      const std::u16string& name = f->tokens[k - 1].value;
      const bool piped = k >= 2 && isSymbol(f->tokens[k - 2], u"|>");
      if (piped && stageSignature(name)) {
        d.help = "the stage is written " + std::string(*stageSignature(name));
      } else if (!piped && builtinSignature(name)) {
        d.help = std::string(*builtinSignature(name));
      } else if (const FunctionInfo* fn = visibleFunction(view, *f, name); fn && !piped) {
        d.help = "the function is " + signatureOf(*fn);
      }
      if (!d.help.empty()) return;
      break;
    }
  }

  // A bracket left open: say which construct and where it opened.
  const bool syntax = c == "SYNTAX" || c == "UNSUPPORTED" || c == "EXPRESSION" ||
                      c == "PROJECT_IMPORT" || c == "OUTPUT" || c == "TYPE" || c == "IDENTIFIER" ||
                      c == "TEXT";
  if (syntax) {
    if (auto open = unclosedBracket(*f, at)) {
      const SourceToken& t = f->tokens[open->token];
      compiler::LineColumn lc = compiler::lineColumnAt(f->text, t.offset);
      d.help = open->what + ", opened at line " + std::to_string(lc.line) +
               ", is not closed: add `" + closerOf(t.value) + "` where it ends";
      d.note = DiagnosticNote{f->path, lc.line, lc.column, open->what + " opened here"};
      return;
    }
  }

  // The shape of what the parser expected, when nothing nearer is known.
  const SourceToken* here = at < f->tokens.size() ? &f->tokens[at] : nullptr;
  const bool reservedHere = here && here->kind == TokenKind::Identifier && here->reserved;
  if (c == "IDENTIFIER" && startsWith(m, "Expected a non-reserved") && reservedHere) {
    d.help = "`" + base::toUtf8(here->value) +
             "` is a reserved word and cannot be a name; choose another";
    return;
  }
  if (c == "UNSUPPORTED" && startsWith(m, "Expected use, input, derive, or output")) {
    static const std::vector<std::u16string> members = {u"use", u"input", u"derive", u"output"};
    if (here && here->kind == TokenKind::Identifier)
      if (auto near = closestName(here->value, members)) {
        d.help = "did you mean `" + base::toUtf8(*near) + "`?";
        return;
      }
    d.help =
        "each line of the kestusky block starts with `use`, `input`, `derive` or `output`: "
        "`derive name: Type = expression`";
    return;
  }
  if (c == "SYNTAX" && startsWith(m, "Entry requires functions followed by one kestusky")) {
    d.help =
        "the entry holds its imports, then fn, effect fn, schema and result declarations, "
        "then one `kestusky name { ... }` block at the end";
    return;
  }
  if (c == "PROJECT_IMPORT" && m == "Unsupported source import syntax") {
    d.help =
        "write an import as `import { name, other } from \"./lib/file.kestu\";` at the top "
        "of the file";
    return;
  }
  if (c == "TYPE" && startsWith(m, "Expected Int, Float")) {
    d.help =
        "a type is Int, Float, Text, Truth, Record or a schema or Result name, with `[]` for "
        "a list and `?` for an optional: `Text[]?`";
    return;
  }
  if ((c == "SYNTAX" || c == "PROJECT_IMPORT") && startsWith(m, "Expected {")) {
    d.help =
        "function bodies, schemas and the kestusky block are written in braces: `fn f(x: "
        "Int) -> Int { return x }`, `kestusky name { ... }`";
    return;
  }
  if (c == "SYNTAX" && startsWith(m, "Expected =, received")) {
    d.help =
        "a derive is written `derive name: Type = expression`, a default `input name: Type = "
        "value`";
    return;
  }
  if (c == "SYNTAX" && (startsWith(m, "Expected ->") || startsWith(m, "Expected return"))) {
    d.help =
        "a function is written `fn name(a: Type, b: Type) -> Type { return expression }`, "
        "with `let name: Type = expression;` lines before the return";
    return;
  }
  if (c == "EXPRESSION" && startsWith(m, "Expected expression, received ") && here &&
      here->kind == TokenKind::Symbol && here->value != u"(" && here->value != u"[" &&
      here->value != u"{") {
    d.help = "a value is missing before `" + base::toUtf8(here->value) + "`";
    return;
  }
}

std::size_t endColumnAt(const FileInfo* f, std::size_t offset, std::size_t line, std::size_t column,
                        std::size_t& endLine) {
  endLine = line;
  if (f && f->lexed)
    if (const SourceToken* t = tokenAt(*f, offset); t && t->end && *t->end > offset) {
      compiler::LineColumn lc = compiler::lineColumnAt(f->text, *t->end);
      endLine = lc.line;
      return lc.column;
    }
  return column + 1;
}

void finish(Diagnostic& d, std::size_t offset, const ProjectView& view) {
  if (d.line == 0) return;
  const FileInfo* f = view.file(d.file);
  d.endColumn = endColumnAt(f, offset, d.line, d.column, d.endLine);
  try {
    helpFor(d, offset, view);
  } catch (const std::exception&) {
    d.help.clear();
    d.note.reset();
  }
}

const char* RESET = "\x1b[0m";
const char* BOLD = "\x1b[1m";
const char* RED = "\x1b[1;31m";
const char* CYAN = "\x1b[1;36m";
const char* BLUE = "\x1b[1;34m";

// The source line `line` of `path` and a caret under `column`.
void showPlace(std::ostream& out, const std::vector<ProjectFile>& files, const std::string& path,
               std::size_t line, std::size_t column, bool colour) {
  const ProjectFile* file = nullptr;
  for (const auto& f : files)
    if (f.path == path) file = &f;
  if (!file || line == 0) return;
  std::u16string text = base::u16(file->source);
  std::size_t start = 0;
  for (std::size_t l = 1; l < line && start <= text.size(); ++l) {
    auto nl = text.find(u'\n', start);
    if (nl == std::u16string::npos) return;
    start = nl + 1;
  }
  auto end = text.find(u'\n', start);
  std::u16string lineText =
      text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
  out << "  " << base::toUtf8(lineText) << "\n  ";
  for (std::size_t i = 0; i + 1 < column && i < lineText.size(); ++i) {
    char16_t c = lineText[i];
    if (base::isLowSurrogate(c)) continue;
    out << (c == u'\t' ? '\t' : ' ');
  }
  out << (colour ? RED : "") << "^" << (colour ? RESET : "") << "\n";
}

}  // namespace

std::string sourceExcerpt(const std::vector<ProjectFile>& files, const std::string& path,
                          std::size_t line, std::size_t column, bool colour) {
  std::ostringstream out;
  showPlace(out, files, path, line, column, colour);
  return out.str();
}

std::size_t editDistance(std::u16string_view a, std::u16string_view b) {
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
  // Three rows: a swap of two neighbours counts as one edit ("tkae").
  const std::size_t w = b.size() + 1;
  std::vector<std::size_t> prev2(w), prev(w), row(w);
  for (std::size_t j = 0; j < w; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1]))
        row[j] = std::min(row[j], prev2[j - 2] + 1);
    }
    std::swap(prev2, prev);
    std::swap(prev, row);
  }
  return prev[b.size()];
}

std::optional<std::u16string> closestName(std::u16string_view name,
                                          const std::vector<std::u16string>& candidates) {
  // One edit for short names, about a third of the length for longer ones.
  const std::size_t limit = std::max<std::size_t>(1, (name.size() + 1) / 3);
  std::optional<std::u16string> best;
  std::size_t bestDistance = limit + 1;
  for (const auto& c : candidates) {
    if (c == name) continue;
    std::size_t d = editDistance(name, c);
    if (d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

void addHelp(Diagnostic& diagnostic, const std::vector<ProjectFile>& files) {
  ProjectView view(files);
  std::size_t offset = 0;
  if (const FileInfo* f = view.file(diagnostic.file); f && diagnostic.line > 0) {
    // Back from line and column to the offset.
    std::size_t line = 1, at = 0;
    while (line < diagnostic.line && at < f->text.size()) {
      if (f->text[at] == u'\n') ++line;
      ++at;
    }
    offset = at + diagnostic.column - 1;
  }
  finish(diagnostic, offset, view);
}

std::optional<Diagnostic> diagnosticFrom(const std::exception_ptr& error,
                                         const std::vector<ProjectFile>& files) {
  Diagnostic d;
  d.phase = "compile";
  std::size_t offset = 0;
  try {
    std::rethrow_exception(error);
  } catch (const compiler::CompileDiagnostic& e) {
    d.code = e.code();
    d.message = std::string(e.bareMessage());
    if (e.sourcePath()) {
      d.file = base::toUtf8(*e.sourcePath());
      d.line = e.line();
      d.column = e.column();
      offset = e.offset();
    }
  } catch (const project::ProjectDiagnostic& e) {
    d.code = e.code();
    d.message = e.message();
    if (e.hasPlace()) {
      d.file = base::toUtf8(e.place()->path);
      d.line = e.place()->line;
      d.column = e.place()->column;
      offset = e.place()->offset;
    }
  } catch (...) {
    return std::nullopt;
  }
  ProjectView view(files);
  finish(d, offset, view);
  return d;
}

ProfileVerdict checkProfile(const compiler::Program& program) {
  ProfileVerdict v;
  try {
    wire::validateProgram(program, wire::AGENT_INTERFACES);
    return v;
  } catch (const wire::NativeToolsDiagnostic& e) {
    v.accepted = false;
    v.code = e.code();
    v.phase = e.phase();
  }
  // The same rules in the same order, now to say which one failed.
  std::size_t effects = 0;
  for (const auto& fn : program.functions) effects += fn.effectAdapter ? 1 : 0;
  if (program.version != 26 && program.version != 27) {
    v.rule =
        "the runner runs programs of feature level 26 or 27, that is with at least one "
        "`effect fn`; this program is at level " +
        std::to_string(program.version) + " and declares no effect function";
    v.help =
        "declare one effect function that calls the tool, e.g. `effect fn search(request: "
        "Record) -> Record { return tools.call(request) }`, call it from a derive and add "
        "`use tools` to the kestusky block";
    return v;
  }
  if (v.code == "NATIVE_TARGET_BINDING") {
    v.rule = "the program's interface table must be the runner's own agent interface table";
    v.help = "compile against the standard table (kestu does); do not supply one of your own";
    return v;
  }
  std::set<std::u16string> used;
  std::vector<const compiler::Node*> stack;
  for (const auto& fn : program.functions) {
    for (const auto& local : fn.locals) stack.push_back(local.expression);
    stack.push_back(fn.expression);
  }
  for (const auto& d : program.derives) stack.push_back(d.expression);
  while (!stack.empty()) {
    const compiler::Node* n = stack.back();
    stack.pop_back();
    if (!n) continue;
    if (n->kind == compiler::NodeKind::Call && program.findInterface(n->name)) used.insert(n->name);
    for (const compiler::Node* child : {n->first, n->second, n->third}) stack.push_back(child);
    for (const compiler::Node* item : n->items) stack.push_back(item);
    for (const auto& field : n->fields) stack.push_back(field.expression);
  }
  if (used.size() != 1 || *used.begin() != u"tools.call") {
    if (used.empty()) {
      v.rule = "the program must call `tools.call`, and it calls no interface";
      v.help = "call `tools.call(request)` in the effect function and use its result in a derive";
    } else {
      std::string others;
      for (const auto& u : used)
        if (u != u"tools.call")
          others += (others.empty() ? "" : ", ") + ("`" + base::toUtf8(u) + "`");
      v.rule = "the program may call `tools.call` and no other interface; it calls " + others;
      v.help =
          "reach every outside service through `tools.call(request)`: name the tool in the "
          "request record, e.g. `{tool: \"web.search\", arguments: {...}}`";
    }
    return v;
  }
  for (const auto& name : program.outputs) {
    std::u16string type;
    if (const compiler::Derive* d = program.findDerive(name)) type = d->type;
    if (const compiler::Input* in = program.findInput(name); in && type.empty()) type = in->type;
    std::u16string base = type;
    if (!base.empty() && base.back() == u'?') base.pop_back();
    while (base.size() >= 2 && base.substr(base.size() - 2) == u"[]") base.resize(base.size() - 2);
    bool plain = base == u"Int" || base == u"Float" || base == u"Text" || base == u"Truth" ||
                 base == u"Record";
    if (!plain) {
      bool result = program.findResult(base) != nullptr;
      v.rule =
          "every output must have a plain type (Int, Float, Text, Truth, Record, their "
          "lists and optionals); output " +
          base::toUtf8(name) + " is " + base::toUtf8(type);
      v.help = result ? "output a derive that takes the Result apart, e.g. `derive text: Text = " +
                            base::toUtf8(name) + " |> match(onOk, onErr)`"
                      : "output a derive of type Record, e.g. `derive plain: Record = " +
                            base::toUtf8(name) + " |> toRecord()`";
      return v;
    }
  }
  v.rule = "the program does not meet the runner's profile";
  return v;
}

CheckResult checkProject(const std::vector<ProjectFile>& files, const std::string& entry,
                         const std::vector<ProjectFile>& others) {
  CheckResult out;
  base::MapBuilder options;
  options.set("sources", sourcesRecord(files));
  options.set("interfaces", wire::AGENT_INTERFACES);
  auto future = project::compileProject(Value(base::u16(entry)), Value(options.build()));
  base::loop().runUntil([&] { return future.settled(); });
  if (!future.settled()) throw std::runtime_error("the project compiler did not finish");
  try {
    out.program = future.get();
  } catch (...) {
    std::vector<ProjectFile> all = files;
    all.insert(all.end(), others.begin(), others.end());
    out.diagnostic = diagnosticFrom(std::current_exception(), all);
    if (!out.diagnostic) throw;
    return out;
  }
  Value info = project::getProjectInfo(out.program);
  if (info.isMap())
    if (const Value* list = info.asMap().find(u"files"); list && list->isList())
      for (const Value& file : list->asList())
        if (const Value* path = file.asMap().find(u"path"); path && path->isText())
          out.files.push_back(base::toUtf8(path->asText()));
  std::sort(out.files.begin(), out.files.end());
  return out;
}

Value diagnosticRecord(const Diagnostic& d) {
  base::MapBuilder r;
  r.set("code", Value(base::u16(d.code)));
  r.set("phase", Value(base::u16(d.phase)));
  r.set("message", Value(base::u16(d.message)));
  r.set("file", Value(base::u16(d.file)));
  r.set("line", Value(static_cast<double>(d.line)));
  r.set("column", Value(static_cast<double>(d.column)));
  r.set("endLine", Value(static_cast<double>(d.endLine)));
  r.set("endColumn", Value(static_cast<double>(d.endColumn)));
  r.set("help", Value(base::u16(d.help)));
  r.set("explanation", Value(base::u16(shortExplanation(d.code).value_or(""))));
  if (d.note) {
    base::MapBuilder n;
    n.set("file", Value(base::u16(d.note->file)));
    n.set("line", Value(static_cast<double>(d.note->line)));
    n.set("column", Value(static_cast<double>(d.note->column)));
    n.set("message", Value(base::u16(d.note->message)));
    r.set("note", Value(n.build()));
  }
  return Value(r.build());
}

std::string formatDiagnostic(const Diagnostic& d, const std::vector<ProjectFile>& files,
                             bool colour) {
  std::ostringstream out;
  const char* on = colour ? BOLD : "";
  const char* off = colour ? RESET : "";
  if (d.line > 0)
    out << on << d.file << ":" << d.line << ":" << d.column << ":" << off << " ";
  else if (!d.file.empty())
    out << on << d.file << ":" << off << " ";
  out << (colour ? RED : "") << d.code << off << " " << d.message << "\n";
  if (d.line > 0) showPlace(out, files, d.file, d.line, d.column, colour);
  if (!d.help.empty()) out << (colour ? CYAN : "") << "help:" << off << " " << d.help << "\n";
  if (d.note) {
    out << on << d.note->file << ":" << d.note->line << ":" << d.note->column << ":" << off << " "
        << (colour ? BLUE : "") << "note:" << off << " " << d.note->message << "\n";
    showPlace(out, files, d.note->file, d.note->line, d.note->column, colour);
  }
  return out.str();
}

}  // namespace kestu::tools
