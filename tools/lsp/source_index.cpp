/*
 * Indexes one source file, even while it is half typed: scan cuts the text into tokens, Reader
 * walks the ones that are not comments and records symbols, imports and the roles of names, and
 * the SourceIndex methods answer lookups by offset or name. indexSource sets the order: the text
 * is stored first because tokens are offsets into it, and the tokens are complete before Reader
 * points into them. Reader has a single cursor, pos_; each declaration reader starts on its
 * keyword and leaves the cursor at the first token it did not use. Bad syntax raises no error, and
 * a declaration keeps what was read of it.
 */
#include "lsp/source_index.h"

#include <algorithm>

#include "base/text.h"
#include "compiler/lexer.h"
#include "project/paths.h"

namespace kestu::lsp {
namespace {

bool isLetter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
}
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// These must come out of scan as single tokens, because Reader compares whole token texts when it
// looks for `->` or `|>`.
constexpr std::u16string_view TWO_UNIT_SYMBOLS[] = {u"->", u"|>", u">=", u"<=", u"==", u"!="};

// Reads the declarations over the scanned tokens. Comments are skipped; the
// reader never fails, it only stops understanding a declaration and picks up
// at the next top-level keyword.
class Reader {
 public:
  // Comments stay in ix_.tokens but not in code_, so a look ahead such as isSym(s, 1) sees the
  // next real token across a comment.
  Reader(SourceIndex& index, std::u16string_view path) : ix_(index), path_(path) {
    for (std::size_t i = 0; i < ix_.tokens.size(); ++i)
      if (ix_.tokens[i].kind != ScanKind::Comment) code_.push_back(i);
  }

  // Each pass consumes at least one token, since the declaration readers begin by taking their
  // keyword. The loop therefore ends even when nothing after the keyword can be read.
  void run() {
    while (!done()) {
      if (isWord(u"import")) {
        readImport();
      } else if (isWord(u"result")) {
        readResult();
      } else if (isWord(u"schema")) {
        readSchema();
      } else if (isWord(u"effect") && isWord(u"fn", 1)) {
        readFunction(true);
      } else if (isWord(u"fn")) {
        readFunction(false);
      } else if (isWord(u"kestusky")) {
        readModule();
      } else {
        // Tokens outside a declaration, such as an `effect` with no `fn` after it, still get a
        // role before they are stepped over.
        classifyExpressionToken(-1);
        ++pos_;
      }
    }
    // occurrenceAt searches this list by halves, so it must be in ascending order of start.
    std::sort(
        ix_.occurrences.begin(), ix_.occurrences.end(),
        [](const Occurrence& a, const Occurrence& b) { return a.range.start < b.range.start; });
  }

 private:
  SourceIndex& ix_;
  std::u16string_view path_;
  std::vector<std::size_t> code_;  // indices of non-comment tokens
  std::size_t pos_ = 0;

  bool done() const { return pos_ >= code_.size(); }
  // Null past the last token, which makes isWord, isSym and isName false there and spares their
  // callers a bounds check.
  const ScanToken* tok(std::size_t ahead = 0) const {
    return pos_ + ahead < code_.size() ? &ix_.tokens[code_[pos_ + ahead]] : nullptr;
  }
  // The view points into ix_.text, so whatever is stored in the index is copied to a string first.
  std::u16string_view textOf(const ScanToken& t) const {
    return std::u16string_view(ix_.text).substr(t.start, t.end - t.start);
  }
  bool isWord(std::u16string_view w, std::size_t ahead = 0) const {
    const ScanToken* t = tok(ahead);
    return t && t->kind == ScanKind::Identifier && textOf(*t) == w;
  }
  bool isSym(std::u16string_view s, std::size_t ahead = 0) const {
    const ScanToken* t = tok(ahead);
    return t && t->kind == ScanKind::Symbol && textOf(*t) == s;
  }
  // Reserved words do not count, so a declaration whose name is still missing does not take a
  // reserved word after it as the name.
  bool isName(std::size_t ahead = 0) const {
    const ScanToken* t = tok(ahead);
    return t && t->kind == ScanKind::Identifier && !compiler::isReservedWord(textOf(*t));
  }
  bool atTopKeyword() const {
    return isWord(u"import") || isWord(u"result") || isWord(u"schema") ||
           (isWord(u"effect") && isWord(u"fn", 1)) || isWord(u"fn") || isWord(u"kestusky");
  }
  // The end of the last token consumed. Declarations end here and not at the next token, which
  // leaves trailing spaces and comments out of their ranges.
  std::uint32_t lastEnd() const { return pos_ > 0 ? ix_.tokens[code_[pos_ - 1]].end : 0; }

  void add(const ScanToken& t, Role role, int symbol = -1) {
    ix_.occurrences.push_back({{t.start, t.end}, std::u16string(textOf(t)), role, symbol});
  }
  void keyword() {
    add(*tok(), Role::Keyword);
    ++pos_;
  }

  // Adds the symbol and a Declaration occurrence that links to it. The full range ends at the name
  // for now, and callers extend it once they have read the rest. They keep the returned index
  // rather than a reference, because a later push_back can move the symbols.
  int declare(SymbolKind kind, const ScanToken& name, std::uint32_t fullStart, int owner = -1) {
    Symbol s;
    s.kind = kind;
    s.name = std::u16string(textOf(name));
    s.nameRange = {name.start, name.end};
    s.fullRange = {fullStart, name.end};
    s.owner = owner;
    ix_.symbols.push_back(std::move(s));
    int index = static_cast<int>(ix_.symbols.size() - 1);
    add(name, Role::Declaration, index);
    return index;
  }

  // type: NAME [ "[" "]" ] [ "?" ]; the name is a Type occurrence unless it
  // is a base type. Returns the type text as written (without spaces).
  std::u16string readType() {
    std::u16string type;
    // A missing type gives an empty string and leaves the cursor in place, so in `result R: ;` the
    // caller still finds the `;`.
    if (!tok() || tok()->kind != ScanKind::Identifier) return type;
    type = textOf(*tok());
    if (compiler::isReservedWord(type))
      add(*tok(), Role::Keyword);
    else
      add(*tok(), Role::Type);
    ++pos_;
    // Both brackets must be there; a lone `[` is left for the caller. `Order [ ] ?` gives the text
    // `Order[]?`.
    if (isSym(u"[") && isSym(u"]", 1)) {
      type += u"[]";
      pos_ += 2;
    }
    if (isSym(u"?")) {
      type += u"?";
      ++pos_;
    }
    return type;
  }

  // Expression tokens up to (not including) the first of `stops` at bracket
  // depth 0, or a top-level keyword at depth 0.
  void readExpression(std::initializer_list<std::u16string_view> stops, int function,
                      bool stopAtModuleWord = false) {
    int depth = 0;
    while (!done()) {
      // Stops count at depth 0 alone, so a `;` or a keyword inside brackets is read as part of the
      // expression.
      if (depth == 0) {
        for (auto s : stops)
          if ((tok()->kind == ScanKind::Symbol || tok()->kind == ScanKind::Identifier) &&
              textOf(*tok()) == s)
            return;
        if (atTopKeyword()) return;
        // Lets an expression without its `;` end at the next module item instead of running into
        // it.
        if (stopAtModuleWord &&
            (isWord(u"input") || isWord(u"derive") || isWord(u"output") || isWord(u"use")))
          return;
      }
      if (isSym(u"(") || isSym(u"[") || isSym(u"{")) ++depth;
      if (isSym(u")") || isSym(u"]") || isSym(u"}")) {
        // A closing bracket that was not opened here belongs to the caller, such as the `}` that
        // ends a function body.
        if (depth == 0) return;
        --depth;
      }
      classifyExpressionToken(function);
      ++pos_;
    }
  }

  // The role of the identifier at the cursor inside an expression.
  void classifyExpressionToken(int /*function*/) {
    const ScanToken& t = *tok();
    if (t.kind != ScanKind::Identifier) return;
    std::u16string_view word = textOf(t);
    if (compiler::isReservedWord(word)) {
      add(t, Role::Keyword);
      return;
    }
    // The tests run in order and the first match decides: in `x |> f.g`, f is a Stage because the
    // pipe is tested before the dot, and g is a Key.
    bool afterDot = pos_ > 0 && ix_.tokens[code_[pos_ - 1]].kind == ScanKind::Symbol &&
                    textOf(ix_.tokens[code_[pos_ - 1]]) == u".";
    bool afterPipe = pos_ > 0 && ix_.tokens[code_[pos_ - 1]].kind == ScanKind::Symbol &&
                     textOf(ix_.tokens[code_[pos_ - 1]]) == u"|>";
    if (afterPipe) {
      add(t, Role::Stage);
      return;
    }
    if (afterDot || isSym(u".", 1)) {
      add(t, Role::Key);  // tools.call: an interface path, not a name
      return;
    }
    if (isSym(u":", 1)) {
      add(t, Role::Key);
      return;
    }
    // The schema or Result named inside a stage: asSchema(S), ok(R), err(R).
    if (pos_ >= 2) {
      // For `x |> asSchema(S)` with the cursor on S, the three tokens before it are `(`,
      // `asSchema` and `|>`. Without the pipe check, S in a plain call `asSchema(S)` would be
      // taken for a type.
      const ScanToken& open = ix_.tokens[code_[pos_ - 1]];
      const ScanToken& stage = ix_.tokens[code_[pos_ - 2]];
      if (open.kind == ScanKind::Symbol && textOf(open) == u"(" &&
          stage.kind == ScanKind::Identifier && pos_ >= 3) {
        const ScanToken& pipe = ix_.tokens[code_[pos_ - 3]];
        std::u16string_view s = textOf(stage);
        if (pipe.kind == ScanKind::Symbol && textOf(pipe) == u"|>" &&
            (s == u"asSchema" || s == u"ok" || s == u"err")) {
          add(t, Role::Type);
          return;
        }
      }
    }
    // A built-in name that is not followed by `(` is an ordinary Value.
    if (compiler::isBuiltinName(word) && isSym(u"(", 1)) {
      add(t, Role::Builtin);
      return;
    }
    add(t, Role::Value);
  }

  void readImport() {
    keyword();
    Import imp;
    if (isSym(u"{")) {
      ++pos_;
      // Also stops at a top-level keyword, so an import list without its `}` does not swallow the
      // declaration after it.
      while (!done() && !isSym(u"}") && !atTopKeyword()) {
        if (tok()->kind == ScanKind::Identifier) {
          imp.names.emplace_back(textOf(*tok()));
          add(*tok(), Role::Import);
        }
        ++pos_;
      }
      if (isSym(u"}")) ++pos_;
    }
    if (isWord(u"from")) keyword();
    if (tok() && tok()->kind == ScanKind::Text) {
      const ScanToken& s = *tok();
      std::u16string_view raw = textOf(s);
      // Removes the quotes. An unclosed literal leaves the specifier empty, though its range is
      // still recorded below.
      if (raw.size() >= 2 && s.closed) imp.specifier = raw.substr(1, raw.size() - 2);
      imp.specifierRange = {s.start, s.end};
      ++pos_;
      // Without a path for this file there is nothing to resolve against, so imp.path stays empty.
      if (!path_.empty() && !imp.specifier.empty() &&
          imp.specifier.find(u'\\') == std::u16string::npos) {
        // A specifier that cannot be resolved leaves the path empty, and the import keeps its
        // names and its range.
        try {
          imp.path = project::resolve(path_, imp.specifier);
        } catch (...) {
          imp.path.clear();
        }
      }
    }
    if (isSym(u";")) ++pos_;
    ix_.imports.push_back(std::move(imp));
  }

  void readResult() {
    std::uint32_t start = tok()->start;
    keyword();
    // The keyword is already consumed, so returning without a symbol still moves the reader on.
    if (!isName()) return;
    int s = declare(SymbolKind::Result, *tok(), start);
    ++pos_;
    if (isSym(u":")) {
      ++pos_;
      ix_.symbols[s].type = readType();
    }
    if (isSym(u";")) ++pos_;
    ix_.symbols[s].fullRange.end = lastEnd();
    ix_.symbols[s].detail = u"result " + ix_.symbols[s].name + u": " + ix_.symbols[s].type;
  }

  void readSchema() {
    std::uint32_t start = tok()->start;
    keyword();
    if (!isName()) return;
    int s = declare(SymbolKind::Schema, *tok(), start);
    ++pos_;
    std::u16string detail = u"schema " + ix_.symbols[s].name + u" { ";
    bool first = true;
    if (isSym(u"{")) {
      ++pos_;
      while (!done() && !isSym(u"}") && !atTopKeyword()) {
        if ((tok()->kind == ScanKind::Identifier || tok()->kind == ScanKind::Text) &&
            isSym(u":", 1)) {
          // The reference points into ix_.tokens, which does not change while reading, so it stays
          // valid when the cursor moves.
          const ScanToken& key = *tok();
          std::u16string keyText(textOf(key));
          Symbol f;
          f.kind = SymbolKind::SchemaField;
          // A quoted key is named without its quotes, while the schema's detail below shows it as
          // written.
          f.name = key.kind == ScanKind::Text && keyText.size() >= 2
                       ? keyText.substr(1, keyText.size() - 2)
                       : keyText;
          f.nameRange = {key.start, key.end};
          f.owner = s;
          add(key, Role::Key);
          pos_ += 2;
          f.type = readType();
          f.fullRange = {key.start, lastEnd()};
          f.detail = f.name + u": " + f.type;
          if (!first) detail += u", ";
          detail += keyText + u": " + f.type;
          first = false;
          // Added directly and not through declare, so the key keeps the Key role and its
          // occurrence links to no symbol. The owner ties the field to its schema.
          ix_.symbols.push_back(std::move(f));
        } else {
          ++pos_;
        }
      }
      if (isSym(u"}")) ++pos_;
    }
    if (isSym(u";")) ++pos_;
    ix_.symbols[s].fullRange.end = lastEnd();
    // The opening part already ends in a space, so an empty schema reads `schema S { }`, and one
    // with fields reads `schema S { a: T, b: U }`.
    ix_.symbols[s].detail = detail + (first ? u"}" : u" }");
  }

  void readFunction(bool effect) {
    std::uint32_t start = tok()->start;
    if (effect) keyword();
    keyword();  // fn
    if (!isName()) return;
    int f = declare(effect ? SymbolKind::EffectFunction : SymbolKind::Function, *tok(), start);
    ++pos_;
    // The scope starts after the name, normally at the `(`, so parameters fall inside it and the
    // function's own name does not.
    ix_.symbols[f].scope.start = tok() ? tok()->start : lastEnd();
    std::u16string params;
    if (isSym(u"(")) {
      ++pos_;
      // Stopping at `{` keeps a parameter list without its `)` from reading the body as
      // parameters.
      while (!done() && !isSym(u")") && !isSym(u"{") && !atTopKeyword()) {
        if (isName() && isSym(u":", 1)) {
          std::uint32_t pstart = tok()->start;
          int p = declare(SymbolKind::Param, *tok(), pstart, f);
          pos_ += 2;
          ix_.symbols[p].type = readType();
          ix_.symbols[p].fullRange.end = lastEnd();
          ix_.symbols[p].detail = ix_.symbols[p].name + u": " + ix_.symbols[p].type;
          if (!params.empty()) params += u", ";
          params += ix_.symbols[p].detail;
        } else {
          // Commas and anything else that does not begin `name:` are stepped over, which keeps the
          // loop moving.
          ++pos_;
        }
      }
      if (isSym(u")")) ++pos_;
    }
    if (isSym(u"->")) {
      ++pos_;
      ix_.symbols[f].type = readType();
    }
    ix_.symbols[f].detail = std::u16string(effect ? u"effect fn " : u"fn ") + ix_.symbols[f].name +
                            u"(" + params + u") -> " + ix_.symbols[f].type;
    if (isSym(u"{")) {
      ++pos_;
      while (!done() && !isSym(u"}") && !atTopKeyword()) {
        if (isWord(u"let")) {
          std::uint32_t lstart = tok()->start;
          keyword();
          if (isName()) {
            int l = declare(SymbolKind::Local, *tok(), lstart, f);
            ++pos_;
            if (isSym(u":")) {
              ++pos_;
              ix_.symbols[l].type = readType();
            }
            ix_.symbols[l].detail = u"let " + ix_.symbols[l].name + u": " + ix_.symbols[l].type;
            if (isSym(u"=")) ++pos_;
            // `let` and `return` are stops as well, so a statement without its `;` does not absorb
            // the next one.
            readExpression({u";", u"let", u"return"}, f);
            ix_.symbols[l].fullRange.end = lastEnd();
          }
          if (isSym(u";")) ++pos_;
        } else if (isWord(u"return")) {
          keyword();
          readExpression({u";"}, f);
          if (isSym(u";")) ++pos_;
        } else {
          // This also steps over what readExpression refuses to consume, such as a stray `)`, so
          // the body loop cannot stand still.
          classifyExpressionToken(f);
          ++pos_;
        }
      }
      if (isSym(u"}")) ++pos_;
    }
    if (isSym(u";")) ++pos_;
    // Both ends take in the closing `}` and a `;` after it. In a body cut short they fall on the
    // last token read.
    ix_.symbols[f].fullRange.end = lastEnd();
    ix_.symbols[f].scope.end = lastEnd();
  }

  void readModule() {
    std::uint32_t start = tok()->start;
    ix_.moduleKeyword = Range{tok()->start, tok()->end};
    keyword();
    int m = -1;
    if (isName()) {
      m = declare(SymbolKind::Module, *tok(), start);
      // With a name present the range runs from the keyword to the end of the name; without one it
      // covers the keyword alone.
      ix_.moduleKeyword->end = tok()->end;
      ++pos_;
    }
    if (!isSym(u"{")) return;
    std::uint32_t open = tok()->start;
    ++pos_;
    // Unlike a function body, the block does not end at a top-level keyword. Such a word gets a
    // role in the last branch and reading goes on to the `}`.
    while (!done() && !isSym(u"}")) {
      if (isWord(u"use")) {
        keyword();
        if (tok() && tok()->kind == ScanKind::Identifier) {
          add(*tok(), Role::Key);
          ++pos_;
        }
      } else if (isWord(u"input") || isWord(u"derive")) {
        bool input = isWord(u"input");
        std::uint32_t dstart = tok()->start;
        keyword();
        // Going on without a name is fine here because the keyword has been consumed, so the next
        // pass starts on a new token.
        if (!isName()) continue;
        int d = declare(input ? SymbolKind::Input : SymbolKind::Derive, *tok(), dstart);
        ++pos_;
        if (isSym(u":")) {
          ++pos_;
          ix_.symbols[d].type = readType();
        }
        ix_.symbols[d].detail = std::u16string(input ? u"input " : u"derive ") +
                                ix_.symbols[d].name + u": " + ix_.symbols[d].type;
        if (isSym(u"=")) {
          ++pos_;
          // Remembers where the default begins. With nothing between `=` and `;`, lastEnd() is the
          // end of the `=`, not past this point, and no default is added.
          std::uint32_t from = tok() ? tok()->start : lastEnd();
          readExpression({u";"}, -1, true);
          // An input's default is part of its signature; a derive's
          // expression is not (it can run over lines).
          if (input && lastEnd() > from)
            ix_.symbols[d].detail +=
                u" = " + ix_.text.substr(from, std::min<std::uint32_t>(lastEnd() - from, 80));
        }
        // readExpression stops before the `;`, so the range leaves it out, and the last branch
        // steps over it on the next pass.
        ix_.symbols[d].fullRange.end = lastEnd();
      } else if (isWord(u"output")) {
        std::uint32_t ostart = tok()->start;
        keyword();
        if (isName()) {
          // Built by hand because declare would give the name a Declaration role; here it gets
          // Output and no link to a symbol.
          Symbol o;
          o.kind = SymbolKind::Output;
          o.name = std::u16string(textOf(*tok()));
          o.nameRange = {tok()->start, tok()->end};
          o.fullRange = {ostart, tok()->end};
          o.detail = u"output " + o.name;
          ix_.symbols.push_back(std::move(o));
          add(*tok(), Role::Output);
          ++pos_;
        }
      } else {
        classifyExpressionToken(-1);
        ++pos_;
      }
    }
    // Worked out before the `}` is consumed. The loop stops either at that brace or at the end of
    // the tokens, where the last token read closes the block instead.
    std::uint32_t close = tok() ? tok()->end : lastEnd();
    if (isSym(u"}")) ++pos_;
    ix_.moduleBlock = Range{open, close};
    if (m >= 0) ix_.symbols[m].fullRange.end = close;
  }
};

}  // namespace

std::vector<ScanToken> scan(std::u16string_view text) {
  std::vector<ScanToken> out;
  const auto n = static_cast<std::uint32_t>(text.size());
  std::uint32_t i = 0;
  while (i < n) {
    char16_t c = text[i];
    std::uint32_t start = i;
    if (base::isWhitespace(c)) {
      ++i;
      continue;
    }
    if (c == u'/' && i + 1 < n && text[i + 1] == u'/') {
      while (i < n && text[i] != u'\n') ++i;
      out.push_back({ScanKind::Comment, start, i, true});
      continue;
    }
    if (c == u'/' && i + 1 < n && text[i + 1] == u'*') {
      auto close = text.find(u"*/", i + 2);
      bool closed = close != std::u16string_view::npos;
      // A block comment that is never closed runs to the end of the text, with closed set to
      // false.
      i = closed ? static_cast<std::uint32_t>(close + 2) : n;
      out.push_back({ScanKind::Comment, start, i, closed});
      continue;
    }
    if (isLetter(c)) {
      while (i < n && (isLetter(text[i]) || isDigit(text[i]))) ++i;
      out.push_back({ScanKind::Identifier, start, i, true});
      continue;
    }
    if (isDigit(c)) {
      while (i < n && isDigit(text[i])) ++i;
      // The dot joins the number only when a digit follows: `1.5` is one token, while `1.x` gives
      // `1`, `.` and `x`.
      if (i + 1 < n && text[i] == u'.' && isDigit(text[i + 1])) {
        ++i;
        while (i < n && isDigit(text[i])) ++i;
      }
      if (i < n && (text[i] == u'e' || text[i] == u'E')) {
        ++i;
        if (i < n && (text[i] == u'+' || text[i] == u'-')) ++i;
        while (i < n && isDigit(text[i])) ++i;
      }
      out.push_back({ScanKind::Number, start, i, true});
      continue;
    }
    if (c == u'"') {
      ++i;
      bool closed = false;
      // A raw line break ends an unclosed literal here, so the rest of the
      // file still reads while a string is being typed.
      while (i < n && text[i] != u'\n') {
        if (text[i] == u'\\') {
          // Skips the escaped unit too, so `\"` does not close the literal. A backslash at the
          // very end carries i past n, which the clamp after the loop puts right.
          i += 2;
          continue;
        }
        if (text[i] == u'"') {
          ++i;
          closed = true;
          break;
        }
        ++i;
      }
      if (i > n) i = n;
      out.push_back({ScanKind::Text, start, i, closed});
      continue;
    }
    bool two = false;
    if (i + 1 < n)
      for (auto s : TWO_UNIT_SYMBOLS)
        if (text[i] == s[0] && text[i + 1] == s[1]) two = true;
    // The longer symbol wins: `>=` is one token, while `> =` gives two.
    i += two ? 2 : 1;
    out.push_back({ScanKind::Symbol, start, i, true});
  }
  return out;
}

const Occurrence* SourceIndex::occurrenceAt(std::uint32_t offset) const {
  // Finds the last occurrence that starts at or before the offset. Its end counts as inside, so a
  // cursor just behind a name still finds it: a name at 4 to 6 answers for offset 6, unless
  // another occurrence starts there.
  auto it =
      std::upper_bound(occurrences.begin(), occurrences.end(), offset,
                       [](std::uint32_t o, const Occurrence& occ) { return o < occ.range.start; });
  if (it == occurrences.begin()) return nullptr;
  --it;
  return offset <= it->range.end ? &*it : nullptr;
}

// Returns the first function whose scope holds the offset, with both ends included, or -1 outside
// them all.
int SourceIndex::functionAt(std::uint32_t offset) const {
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const Symbol& s = symbols[i];
    if ((s.kind == SymbolKind::Function || s.kind == SymbolKind::EffectFunction) &&
        s.scope.start <= offset && offset <= s.scope.end)
      return static_cast<int>(i);
  }
  return -1;
}

// Looks first at the parameters and locals of the function around the offset, so they hide
// file-level names; with `types` set that step is skipped. Among equal names the one declared
// first wins, and a local is found even from an offset before its `let`. Imported names are not
// symbols of this file, so they give -1, and importOf answers for them.
int SourceIndex::lookup(std::u16string_view name, std::uint32_t offset, bool types) const {
  if (!types) {
    int f = functionAt(offset);
    if (f >= 0)
      for (std::size_t i = 0; i < symbols.size(); ++i)
        if (symbols[i].owner == f && symbols[i].name == name &&
            (symbols[i].kind == SymbolKind::Param || symbols[i].kind == SymbolKind::Local))
          return static_cast<int>(i);
  }
  // Inputs and derives can be found only from inside the module block; elsewhere in the file the
  // same name does not match them.
  bool inModule = moduleBlock && moduleBlock->start <= offset && offset <= moduleBlock->end;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const Symbol& s = symbols[i];
    if (s.name != name) continue;
    switch (s.kind) {
      case SymbolKind::Schema:
      case SymbolKind::Result:
        if (types) return static_cast<int>(i);
        break;
      case SymbolKind::Function:
      case SymbolKind::EffectFunction:
        if (!types) return static_cast<int>(i);
        break;
      case SymbolKind::Input:
      case SymbolKind::Derive:
        if (!types && inModule) return static_cast<int>(i);
        break;
      default:
        break;
    }
  }
  return -1;
}

// If two imports list the same name, the earlier one is returned.
const Import* SourceIndex::importOf(std::u16string_view name) const {
  for (const auto& imp : imports)
    for (const auto& n : imp.names)
      if (n == name) return &imp;
  return nullptr;
}

SourceIndex indexSource(std::u16string text, std::u16string_view path) {
  SourceIndex index;
  index.text = std::move(text);
  index.tokens = scan(index.text);
  Reader(index, path).run();
  return index;
}

}  // namespace kestu::lsp
