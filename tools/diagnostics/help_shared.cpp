// What the help lines of every kind look up: the signatures of builtins and
// stages, how a file imports a name, and the declarations and tokens a file
// sees.
#include <algorithm>

#include "base/text.h"
#include "help_lines.h"

namespace kestu::tools::help {

using base::Value;
using compiler::SourceToken;
using compiler::TokenKind;

std::optional<std::string_view> builtinSignature(std::u16string_view name) {
  for (const auto& [n, s] : BUILTIN_SIGNATURES)
    if (n == name) return s;
  return std::nullopt;
}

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
namespace {

// How many candidates are as close to `name` as `near` is: a did-you-mean
// among several is only a suggestion.
std::size_t asClose(std::u16string_view name, std::u16string_view near,
                    const std::vector<std::u16string>& candidates) {
  std::size_t best = editDistance(name, near), n = 0;
  std::vector<std::u16string> seen;
  for (const auto& c : candidates)
    if (c != name && editDistance(name, c) <= best &&
        std::find(seen.begin(), seen.end(), c) == seen.end()) {
      seen.push_back(c);
      ++n;
    }
  return n;
}

}  // namespace

TextEdit importEdit(const FileInfo& f, std::u16string_view name, const FileInfo& target) {
  for (const auto& imp : f.imports) {
    if (base::toUtf8(imp.path) != target.path || imp.names.empty()) continue;
    // One more name in the braces, after the last one.
    for (std::size_t i = 0; i < f.tokens.size(); ++i)
      if (f.tokens[i].offset >= imp.start && f.tokens[i].offset < imp.end &&
          isSymbol(f.tokens[i], u"}"))
        return TextEdit{f.path, f.tokens[i].offset, 0, ", " + base::toUtf8(name) + " "};
  }
  // A new import line after the last import, or at the top.
  std::size_t at = 0;
  for (const auto& imp : f.imports) {
    std::size_t end = imp.end;
    while (end < f.text.size() && f.text[end] != u'\n') ++end;
    at = std::max(at, std::min(end + 1, f.text.size()));
  }
  std::string line = importLine(f, name, target) + "\n";
  if (at > 0 && f.text[at - 1] != u'\n') line = "\n" + line;
  return TextEdit{f.path, at, 0, line};
}

std::string suggest(const ProjectView& view, const FileInfo& f, std::u16string_view name,
                    const std::vector<std::u16string>& local, std::optional<ProjectView::Kind> kind,
                    Diagnostic* d, std::size_t offset) {
  // The fix renames the token at the place when it is the name.
  const SourceToken* token = d ? tokenAt(f, offset) : nullptr;
  const bool atName = token && token->value == name && token->end;
  auto rename = [&](std::u16string_view to) {
    return TextEdit{f.path, offset, *token->end - offset, base::toUtf8(to)};
  };
  if (kind) {
    auto exact = view.declaring(f, *kind, name);
    if (!exact.empty()) {
      if (d)
        d->fixes.push_back({"import `" + base::toUtf8(name) + "` from " + exact.front()->path,
                            exact.size() == 1,
                            {importEdit(f, name, *exact.front())}});
      return importAdvice(f, name, *exact.front());
    }
  }
  if (auto near = closestName(name, local)) {
    if (atName)
      d->fixes.push_back({"write `" + base::toUtf8(*near) + "`",
                          asClose(name, *near, local) == 1,
                          {rename(*near)}});
    return "did you mean `" + base::toUtf8(*near) + "`?";
  }
  if (kind) {
    std::vector<std::u16string> names;
    auto other = view.elsewhere(f, *kind);
    for (const auto& [n, g] : other) names.push_back(n);
    if (auto near = closestName(name, names)) {
      for (const auto& [n, g] : other)
        if (n == *near) {
          if (atName)
            d->fixes.push_back({"write `" + base::toUtf8(n) + "` and import it",
                                false,
                                {rename(n), importEdit(f, n, *g)}});
          return "did you mean `" + base::toUtf8(n) + "`? " + importAdvice(f, n, *g);
        }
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

}  // namespace kestu::tools::help
