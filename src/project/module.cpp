/*
 * Turns the source text of one project file into a ModuleRecord, in a single pass over the tokens
 * followed by a few scans. The text is split into tokens once, then a cursor moves through
 * imports, declarations and the file's end, and each step adds names, token indexes or source
 * offsets to the shared record. Names declared locally collect in one set, which the import
 * bindings are checked against once the declarations have been read. Only the structure needed for
 * linking is checked, and the first failure ends the parse with an exception.
 */
#include "project/module.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/interrupt.h"
#include "base/text.h"
#include "compiler/diagnostic.h"
#include "compiler/types.h"
#include "project/diagnostic.h"
#include "project/paths.h"

namespace kestu::project {
namespace {

using compiler::SourceToken;
using compiler::TokenKind;

bool startsLikeIdentifier(std::u16string_view word) {
  const char16_t c = word.empty() ? u'\0' : word[0];
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
}

// The kind is compared as well as the value, so a text literal whose value is "import" or "{" is
// never taken for a keyword or a brace.
bool isWord(const SourceToken& token, std::u16string_view word) {
  const TokenKind kind = startsLikeIdentifier(word) ? TokenKind::Identifier : TokenKind::Symbol;
  return token.kind == kind && token.value == word;
}

bool isIdentifier(const SourceToken& token) { return token.kind == TokenKind::Identifier; }

// A token without a recorded end is treated as empty, ending where it starts.
std::uint32_t tokenEnd(const SourceToken& token) { return token.end.value_or(token.offset); }

// Holds the cursor and the record under construction for one file. An instance serves a single
// run(), because that call moves the record out.
class FileParser {
 public:
  FileParser(std::u16string_view path, std::u16string_view source, bool entry) : entry_(entry) {
    module_.path = std::u16string(path);
    module_.source = std::u16string(source);
  }

  // The order of steps matters. The three read steps share the cursor and each starts where the
  // last one stopped; bindImports needs the complete set of local names, so it must follow
  // readDeclarations.
  ModuleRecord run() {
    try {
      module_.tokens = compiler::getSourceTokens(module_.source);
    } catch (const compiler::CompileDiagnostic&) {
      // The lexer sees only the text, so its failure is rebuilt here to carry this file's path.
      std::rethrow_exception(
          originalDiagnostic(std::current_exception(), module_.path, module_.source));
    }
    checkReserved();
    readImports();
    readDeclarations();
    readEnd();
    bindImports();
    findReferences();
    return std::move(module_);
  }

 private:
  const std::vector<SourceToken>& tokens() const { return module_.tokens; }
  const SourceToken& current() const { return module_.tokens[pos_]; }
  // Lookahead that may run past the end: the index is clamped to the last token, so callers can
  // test pos_ + 2 without a bounds check.
  const SourceToken& at(std::size_t i) const {
    return module_.tokens[std::min(i, tokens().size() - 1)];
  }
  bool atEnd() const { return current().kind == TokenKind::Eof; }
  // Stays put on the Eof token, which keeps current() in range however often it is called.
  void advance() {
    if (!atEnd()) ++pos_;
  }
  bool accept(std::u16string_view word) {
    if (!isWord(current(), word)) return false;
    advance();
    return true;
  }

  // --- failures, all tied to this file

  [[noreturn]] void core(std::string_view code, std::string message, std::uint32_t offset) const {
    // Failures of the language rules become a CompileDiagnostic; failures of project rules go
    // through refuse() and become a ProjectDiagnostic.
    compiler::CompileDiagnostic e(module_.source, offset, std::string(code), std::move(message));
    e.setSourcePath(module_.path);
    throw e;
  }
  [[noreturn]] void core(std::string_view code, std::string message) const {
    core(code, std::move(message), current().offset);
  }
  [[noreturn]] void refuse(std::string_view code, std::string_view message,
                           std::uint32_t offset) const {
    ProjectDiagnostic e{std::string(code), std::string(message)};
    e.tie(location(module_.path, module_.source, offset));
    throw e;
  }
  [[noreturn]] void refuse(std::string_view code, std::string_view message) const {
    refuse(code, message, current().offset);
  }
  // Inside an import statement every syntax failure is the one import refusal.
  [[noreturn]] void syntax(std::string message) const {
    if (inImport_) refuse("PROJECT_IMPORT", "Unsupported source import syntax");
    core("SYNTAX", std::move(message));
  }

  void expect(std::u16string_view word) {
    if (accept(word)) return;
    syntax("Expected " + base::toUtf8(word) + " in source module");
  }
  // The returned reference points into module_.tokens. It stays valid after the cursor moves
  // because the token list is not changed once run() has filled it.
  const SourceToken& name() {
    if (!isIdentifier(current()) || current().reserved)
      syntax("Expected a non-reserved identifier");
    const SourceToken& token = current();
    advance();
    return token;
  }

  bool localNameUsed(std::u16string_view n) const {
    return localNames_.contains(std::u16string(n));
  }

  // --- steps

  void checkReserved() const {
    // Covers the whole file, function bodies and the entry module included, before any parsing, so
    // a reserved name is reported ahead of an import or declaration error. Text literals may
    // contain the prefix.
    for (const SourceToken& token : tokens()) {
      base::pollInterrupt();
      if (isIdentifier(token) && token.value.starts_with(PREFIX))
        refuse("PROJECT_RESERVED",
               "Identifiers beginning with the internal module prefix are reserved for linking",
               token.offset);
    }
  }

  void readImports() {
    while (isWord(current(), u"import")) {
      const std::size_t first = pos_;
      // While set, syntax() reports PROJECT_IMPORT instead of SYNTAX. It is cleared only after the
      // semicolon, so every missing piece in between gets the same refusal.
      inImport_ = true;
      advance();
      expect(u"{");
      ImportRecord record;
      // At least one name is required and a trailing comma fails, because name() runs first and
      // again after each comma.
      while (true) {
        const SourceToken& n = name();
        // Catches repeats inside this statement only; clashes with other imports or local
        // declarations wait for bindImports.
        if (n.builtin ||
            std::find(record.names.begin(), record.names.end(), n.value) != record.names.end())
          refuse("PROJECT_DUPLICATE", "Duplicate or builtin import binding", n.offset);
        record.names.push_back(n.value);
        if (!accept(u",")) break;
      }
      expect(u"}");
      expect(u"from");
      if (current().kind != TokenKind::Text) syntax("Expected a path text in source module");
      const SourceToken& pathText = current();
      advance();
      expect(u";");
      inImport_ = false;
      record.offset = pathText.offset;
      try {
        record.path = resolve(module_.path, pathText.value);
      } catch (const ProjectDiagnostic&) {
        // resolve() raises without a place, so the failure is tied to the path text here.
        std::rethrow_exception(originalDiagnostic(std::current_exception(), module_.path,
                                                  module_.source, pathText.offset));
      }
      // Resolved paths are compared, not the written texts, so two spellings of one file count as
      // a duplicate.
      for (const ImportRecord& earlier : module_.imports)
        if (earlier.path == record.path)
          refuse("PROJECT_DUPLICATE", "Duplicate import path or path alias", pathText.offset);
      module_.imports.push_back(std::move(record));
      // Blanks the statement token by token, from "import" through the semicolon. Each blank is as
      // long as its token, "import" becoming six spaces, so offsets and line numbers after it do
      // not shift. Anything between tokens is left alone.
      for (std::size_t i = first; i < pos_; ++i) {
        const SourceToken& token = tokens()[i];
        std::u16string blank = module_.source.substr(token.offset, tokenEnd(token) - token.offset);
        for (char16_t& c : blank)
          if (c != u'\r' && c != u'\n') c = u' ';
        module_.removals.push_back({token.offset, tokenEnd(token), std::move(blank)});
      }
    }
    module_.importTokens = pos_;
  }

  // An identifier, then optionally "[" "]", then optionally "?": one type text.
  // A field's or Result's type: a name, then "[]" when "[" "]" follow, then
  // "?". A "[" not closed at once is not part of the type: the name's check
  // comes first, and the bracket is left to what follows.
  std::u16string domainText() {
    // The text is joined from token values, so spacing disappears: "T [ ] ?" gives "T[]?". The
    // caller must have checked that the cursor is on an identifier.
    std::u16string text = current().value;
    advance();
    if (isWord(current(), u"[") && isWord(at(pos_ + 1), u"]")) {
      advance();
      advance();
      text += u"[]";
    }
    if (accept(u"?")) text += u'?';
    return text;
  }

  struct NameMessages {
    const char* identifier;
    const char* reserved;
    const char* duplicate;
  };

  // The name of a Result or schema.
  const SourceToken& declarationName(const NameMessages& messages) {
    // The cursor stays on the name until all checks pass, so each failure is placed at the name
    // itself.
    if (!isIdentifier(current()) || current().reserved) core("IDENTIFIER", messages.identifier);
    const SourceToken& n = current();
    if (n.value == compiler::UNKNOWN_TYPE || n.value == compiler::EMPTY_ARRAY_TYPE)
      core("DUPLICATE", messages.reserved);
    const std::string_view duplicate = messages.duplicate;
    if (n.builtin || localNameUsed(n.value)) refuse("PROJECT_DUPLICATE", duplicate);
    advance();
    return n;
  }

  void readResult() {
    advance();
    // Tested before the new record is added, so exactly the limit's number of results is accepted
    // and the next one is refused.
    if (module_.results.size() >= compiler::limit::RESULTS.value)
      core(compiler::limit::RESULTS.code, compiler::limit::RESULTS.message());
    // Taken before declarationName() moves the cursor past the name.
    const std::size_t nameIndex = pos_;
    const SourceToken& n =
        declarationName({"Expected a non-reserved Result identifier", "Reserved Result name",
                         "Duplicate or builtin local Result"});
    localNames_.insert(n.value);
    expect(u":");
    const char* domainMessage = "Result success requires one required old domain";
    if (!isIdentifier(current())) core("RESULT_SUCCESS_TYPE", domainMessage);
    const std::uint32_t domainAt = current().offset;
    std::u16string type = domainText();
    if (!compiler::isReaderDomain(type)) core("RESULT_SUCCESS_TYPE", domainMessage, domainAt);
    if (isWord(current(), u"[") || isWord(current(), u"?"))
      syntax("Unexpected Result descriptor suffix");
    accept(u";");
    module_.results.push_back({n.value, nameIndex, std::move(type)});
  }

  void readSchema() {
    advance();
    if (module_.schemas.size() >= compiler::limit::SCHEMAS.value)
      core(compiler::limit::SCHEMAS.code, compiler::limit::SCHEMAS.message());
    const std::size_t nameIndex = pos_;
    const SourceToken& n =
        declarationName({"Expected a non-reserved schema identifier", "Reserved schema name",
                         "Duplicate or builtin local schema"});
    localNames_.insert(n.value);
    expect(u"{");
    SchemaRecord schema{n.value, nameIndex, {}};
    if (!isWord(current(), u"}")) {
      while (true) {
        // Two bounds apply: the fields of this schema, and schemaFields_, which keeps counting
        // across all schemas of the file.
        if (schema.fields.size() >= compiler::NAMED_RECORD_SCHEMA_LIMITS.fields ||
            schemaFields_ >= compiler::NAMED_RECORD_SCHEMA_LIMITS.totalFields)
          core(compiler::limit::SCHEMA_FIELDS.code, compiler::limit::SCHEMA_FIELDS.message());
        // Reached with "}" only after a comma, since an empty body skips the loop.
        if (isWord(current(), u"}")) syntax("Schema fields do not permit a trailing comma");
        const SourceToken& key = current();
        const bool boundedText = key.kind == TokenKind::Text &&
                                 base::utf8Length(key.value) <= compiler::LIMITS.textBytes;
        // Reserved words pass as keys, because only the token kind is tested, unlike for
        // declaration names.
        if (!isIdentifier(key) && !boundedText)
          core("SCHEMA_FIELD", "Schema keys require a bounded identifier or literal Text");
        // Keys are compared by value alone, so an identifier and a text literal with the same
        // value collide.
        for (const SchemaFieldRecord& field : schema.fields)
          if (field.key == key.value) core("DUPLICATE", "Duplicate schema field key");
        advance();
        expect(u":");
        const char* domainMessage = "Schema fields require one required reader domain";
        if (!isIdentifier(current())) core("SCHEMA_FIELD_TYPE", domainMessage);
        const std::uint32_t domainAt = current().offset;
        std::u16string type = domainText();
        if (!compiler::isReaderDomain(type)) core("SCHEMA_FIELD_TYPE", domainMessage, domainAt);
        schema.fields.push_back({key.value, std::move(type)});
        ++schemaFields_;
        if (!accept(u",")) break;
      }
    }
    expect(u"}");
    accept(u";");
    // Tested after the closing brace, so the error is placed back at the schema's name rather than
    // at the cursor.
    if (schema.fields.empty())
      core("SCHEMA_LIMIT", "A schema requires at least one field", n.offset);
    module_.schemas.push_back(std::move(schema));
  }

  // Takes the index of a ":" or "->" and records the offset of the identifier after it. If
  // something else follows, nothing is recorded and no error is raised.
  void markTypeAfter(std::size_t i) {
    if (i + 1 < tokens().size() && isIdentifier(tokens()[i + 1]))
      module_.annotationOffsets.insert(tokens()[i + 1].offset);
  }

  void readFunction() {
    if (isWord(current(), u"effect")) {
      module_.effectMarkerOffsets.insert(current().offset);
      advance();
    }
    advance();  // fn
    const std::size_t nameIndex = pos_;
    const SourceToken& n = name();
    if (n.builtin || localNameUsed(n.value))
      refuse("PROJECT_DUPLICATE", "Duplicate or builtin local function", n.offset);
    localNames_.insert(n.value);
    if (!isWord(current(), u"(")) syntax("Function requires a parameter list");
    // The header is skimmed rather than parsed: everything up to the first "{" is skipped and only
    // type names are noted. In "fn f(x: T) -> T {" the offsets 8 and 14 are recorded.
    while (!atEnd() && !isWord(current(), u"{")) {
      base::pollInterrupt();
      if (isWord(current(), u":") || isWord(current(), u"->")) markTypeAfter(pos_);
      advance();
    }
    expect(u"{");
    const std::size_t bodyFirst = pos_;
    std::size_t returnAt = 0;
    bool sawReturn = false;
    // Starts at 1 for the brace just consumed. Returns and typed lets in nested braces are
    // ignored, and the last return at depth 1 wins.
    int depth = 1;
    while (!atEnd()) {
      base::pollInterrupt();
      const SourceToken& token = current();
      if (isWord(token, u"{")) {
        ++depth;
      } else if (isWord(token, u"}")) {
        if (--depth == 0) break;
      } else if (depth == 1) {
        if (isWord(token, u"return")) {
          returnAt = pos_;
          sawReturn = true;
        } else if (isWord(token, u"let") && isIdentifier(at(pos_ + 1)) &&
                   isWord(at(pos_ + 2), u":")) {
          markTypeAfter(pos_ + 2);
        }
      }
      advance();
    }
    if (atEnd()) syntax("Unclosed function body");
    const std::size_t close = pos_;
    // Without a return the compiler refuses the bundle; any range serves.
    const std::size_t first = sawReturn ? returnAt + 1 : bodyFirst;
    std::size_t last = close;  // one past the last expression token
    // Drops one closing semicolon from the expression. For "{ return x; }" the range covers just
    // "x"; for "{ return; }" first and last meet, leaving an empty range at the semicolon.
    if (last > first && isWord(tokens()[last - 1], u";")) --last;
    compiler::SourceRange range{tokens()[first].offset, tokens()[first].offset};
    if (last > first) range.end = tokenEnd(tokens()[last - 1]);
    advance();  // }
    accept(u";");
    module_.functions.push_back({n.value, nameIndex, range});
  }

  void readDeclarations() {
    while (true) {
      base::pollInterrupt();
      if (isWord(current(), u"result")) {
        readResult();
      } else if (isWord(current(), u"schema")) {
        // "effect" counts only when "fn" follows. Any other token ends the declarations, including
        // a late "import", and readEnd() then refuses it.
        readSchema();
      } else if (isWord(current(), u"fn") ||
                 (isWord(current(), u"effect") && isWord(at(pos_ + 1), u"fn"))) {
        readFunction();
      } else {
        return;
      }
    }
  }

  void readEnd() {
    if (!entry_) {
      if (!atEnd())
        refuse("PROJECT_IMPORT",
               "Imported libraries may contain imports and pure function declarations only");
      return;
    }
    if (!isWord(current(), u"kestusky"))
      syntax("Entry requires functions followed by one kestusky module");
    int depth = 0;
    // Scans with its own index and leaves the cursor alone. Only "input name:" and "derive name:"
    // directly inside the module's braces are marked; brace balance is not checked here.
    for (std::size_t i = pos_; i < tokens().size(); ++i) {
      base::pollInterrupt();
      const SourceToken& token = tokens()[i];
      if (isWord(token, u"{")) {
        ++depth;
      } else if (isWord(token, u"}")) {
        --depth;
      } else if (depth == 1 && (isWord(token, u"input") || isWord(token, u"derive")) &&
                 isIdentifier(at(i + 1)) && isWord(at(i + 2), u":")) {
        markTypeAfter(i + 2);
      }
    }
  }

  void bindImports() {
    auto declared = [this](std::u16string_view n) { return localNameUsed(n); };
    for (const ImportRecord& record : module_.imports) {
      for (const std::u16string& n : record.names) {
        // Finds the same name imported by two statements, even from different files. The refusal
        // is placed at the path text, as the record keeps no offset per name.
        const bool bound = std::any_of(module_.bindings.begin(), module_.bindings.end(),
                                       [&](const auto& b) { return b.first == n; });
        if (bound || declared(n))
          refuse("PROJECT_DUPLICATE",
                 "An imported binding conflicts with an import or local function", record.offset);
        module_.bindings.emplace_back(n, record.path);
      }
    }
  }

  void findReferences() {
    const std::vector<SourceToken>& t = tokens();
    // Starts at 3 because the pattern looks back three tokens: in "|> asSchema(Name" the token at
    // i is Name, with "(", "asSchema" and "|>" before it. Names are recorded by position, without
    // checking that they are declared.
    for (std::size_t i = 3; i < t.size(); ++i) {
      base::pollInterrupt();
      const SourceToken& token = t[i];
      if (isIdentifier(token) && isWord(t[i - 1], u"(") && isWord(t[i - 3], u"|>")) {
        if (isWord(t[i - 2], u"asSchema")) module_.schemaReferenceOffsets.insert(token.offset);
        if (isWord(t[i - 2], u"ok") || isWord(t[i - 2], u"err"))
          module_.resultReferenceOffsets.insert(token.offset);
      }
      // Here i is "match" itself. In "|> match(a, b)" the handlers a and b sit at i + 2 and i + 4;
      // a handler that is not a plain identifier is skipped.
      if (isWord(token, u"match") && isWord(t[i - 1], u"|>") && isWord(at(i + 1), u"(")) {
        if (i + 2 < t.size() && isIdentifier(t[i + 2]))
          module_.matchHandlerOffsets.insert(t[i + 2].offset);
        if (i + 4 < t.size() && isWord(t[i + 3], u",") && isIdentifier(t[i + 4]))
          module_.matchHandlerOffsets.insert(t[i + 4].offset);
      }
    }
  }

  ModuleRecord module_;
  bool entry_;
  std::size_t pos_ = 0;
  bool inImport_ = false;
  // Functions, schemas and results share this one set, so a schema and a function cannot have the
  // same name.
  std::set<std::u16string> localNames_;
  std::size_t schemaFields_ = 0;
};

}  // namespace

ModuleRecord parseFile(std::u16string_view path, std::u16string_view source, bool entry) {
  return FileParser(path, source, entry).run();
}

}  // namespace kestu::project
