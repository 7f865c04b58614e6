// What each file declares, read from its tokens. The file may not compile, so
// this is a tolerant scan, not the parser: it only has to find names.
#include <initializer_list>

#include "base/text.h"
#include "compiler/compiler.h"
#include "help_lines.h"
#include "project/project.h"

namespace kestu::tools::help {

using base::Value;
using compiler::SourceToken;
using compiler::TokenKind;

namespace {

// Index of the bracket that closes the one at `open`, or the eof token.
std::size_t matching(const std::vector<SourceToken>& tokens, std::size_t open) {
  // All bracket kinds share one depth count. For `{ a: [1] }` it goes 1, 2, 1, 0, and the index at
  // 0 is returned. `open` must be on an opening bracket, and the list must not be empty.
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
  // Values are joined without the spaces between them, so `Text [] ?` reads `Text[]?`. `i` is the
  // caller's own index and is left on the token that stopped the scan; the last token is not
  // consumed.
  std::u16string out;
  while (i + 1 < tokens.size()) {
    const SourceToken& t = tokens[i];
    bool stop = false;
    for (auto s : stops) stop = stop || isSymbol(t, s);
    // `{` and `fn` end a type whatever the caller's stops are, so an unfinished type does not
    // swallow a body or the next function.
    if (stop || isSymbol(t, u"{") || isWord(t, u"fn")) break;
    out += t.value;
    ++i;
  }
  return out;
}

}  // namespace

// Makes one forward pass over the tokens. Each recognised declaration records its names and moves
// `i` beyond what it read; other tokens are stepped over one at a time. If the text cannot be
// split into tokens, the result holds the path and text alone, and `lexed` is not set.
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
  // The last token is taken as the end marker. `ident` is false there and beyond, so `ident(k +
  // 1)` needs no bounds check of its own.
  const std::size_t eof = t.size() - 1;
  auto ident = [&](std::size_t i) { return i < eof && t[i].kind == TokenKind::Identifier; };
  std::size_t i = 0;
  while (i < eof) {
    if (isWord(t[i], u"import")) {
      ImportInfo imp;
      imp.start = t[i].offset;
      std::size_t j = i + 1;
      for (; j < eof && !isSymbol(t[j], u";"); ++j) {
        // An import without its `;` ends at the next of these keywords instead of running through
        // the file.
        if (isWord(t[j], u"fn") || isWord(t[j], u"kestusky") || isWord(t[j], u"import")) break;
        if (t[j].kind == TokenKind::Identifier && !isWord(t[j], u"from"))
          imp.names.push_back(t[j].value);
        if (t[j].kind == TokenKind::Text) {
          imp.spelling = t[j].value;
          try {
            // The spelling is kept even if resolving throws; `path` then stays empty, which the
            // import walk in `namesHelp` tests for.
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
      // The name stands two tokens after `effect` in `effect fn f`, one after a plain `fn`.
      std::size_t j = i + (fn.effect ? 2 : 1);
      if (!ident(j)) {
        ++i;
        continue;
      }
      fn.name = t[j].value;
      ++j;
      if (j < eof && isSymbol(t[j], u"(")) {
        ++j;
        // Reads `name: Type` pairs: `(a: Int, b: Text[])` gives `a` with `Int` and `b` with
        // `Text[]`. Any other form ends the loop, and the rest is skipped up to `)` or `{`.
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
        // `UINT32_MAX` marks a body whose closing brace was not found.
        fn.bodyEnd = close < eof ? t[close].offset : UINT32_MAX;
        for (std::size_t k = j; k < close; ++k)
          if (isWord(t[k], u"let") && ident(k + 1)) fn.locals.push_back(t[k + 1].value);
        // A body left open runs into the next declaration; stop there.
        std::size_t k = j + 1;
        while (k < close && !isWord(t[k], u"fn") && !isWord(t[k], u"kestusky") &&
               !isWord(t[k], u"schema") && !isWord(t[k], u"result"))
          ++k;
        // The body is cut at the next declaration, and the scan resumes on that keyword so the
        // declaration is still recorded.
        if (k < close) fn.bodyEnd = t[k].offset;
        info.functions.push_back(std::move(fn));
        i = k < close ? k : close + 1;
        continue;
      }
      // A signature without a body still counts as a declaration, so its name can be suggested.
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
        // A field is a name between `{` or `,` and `:`. In `{ id: Int, tags: Text[] }` this finds
        // `id` and `tags` but not the types.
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
      // With no `{`, `close` is the end marker: the loop below does not run and the outer scan
      // ends.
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

}  // namespace kestu::tools::help
