// The declaration parser: top-level Results, schemas and functions, then the
// one `kestusky` block. Expressions go to the expression parser, which shares
// this parser's cursor.
#include <utility>

#include "base/interrupt.h"
#include "base/text.h"
#include "compiler/expression_parser.h"
#include "compiler/parser.h"
#include "compiler/types.h"

namespace kestu::compiler {

namespace {

// Turns a module's tokens into a ParsedModule in one forward pass after a short scan ahead. file()
// lets preScan() settle whether type names beyond the base ones are permitted, then reads the
// top-level declarations in whatever order they come, and last the module block. Each declaration
// method moves the inherited cursor, leaves expressions to parseExpression(), and appends to a
// vector in out_ while an index maps the name to its position. Duplicates are found through those
// indexes. The first fault ends the parse; there is no recovery.
class DeclarationParser : public ExpressionParser {
 public:
  // `out` is filled in place: the base class gets its nodes and stages, so expressions land in the
  // same module as the declarations that point to them. It must outlive the parser.
  DeclarationParser(std::u16string_view source, const TokenList& tokens, ParsedModule& out)
      : ExpressionParser(source, tokens, out.nodes, out.stages), out_(out) {
    // Bounded by their limits; reserving spares the moves of regrowth.
    out.functions.reserve(LIMITS.functions);
    out.results.reserve(RESULT_LIMITS.results);
    out.schemas.reserve(NAMED_RECORD_SCHEMA_LIMITS.schemas);
  }

  // file := { top-declaration } module-block <end>
  void file() {
    // Must run first: type() reads schemaDeclarations, and a function may name a schema declared
    // further down. With `fn f(a: Foo) ...` ahead of `schema Foo {...}`, the annotation would
    // otherwise be refused with TYPE.
    preScan();
    for (;;) {
      base::pollInterrupt();
      if (at(u"result")) {
        resultDeclaration();
      } else if (at(u"schema")) {
        schemaDeclaration();
      } else if (at(u"fn") || effectPrefix()) {
        functionDeclaration();
      } else {
        break;
      }
    }
    moduleBlock();
  }

 private:
  bool isIdentifier(std::size_t i, std::u16string_view word) const {
    return tokens_[i].kind == TokenKind::Identifier && list_.text(tokens_[i]) == word;
  }
  bool isSymbol(std::size_t i, std::u16string_view word) const {
    return tokens_[i].kind == TokenKind::Symbol && list_.text(tokens_[i]) == word;
  }
  // pos_ + 1 is read only once the current token is known to be `effect`, so there is still a
  // token after it, at least eof.
  bool effectPrefix() const { return at(u"effect") && isIdentifier(pos_ + 1, u"fn"); }

  // Finds out, before parsing, whether any Result or schema is declared:
  // that decides how type annotations are read.
  void preScan() {
    // Needs a list holding at least its eof token, as size() - 1 would wrap on an empty one.
    // Stopping short of eof is what lets the loop read i + 1.
    const std::size_t last = tokens_.size() - 1;  // the eof token
    std::size_t i = 0;
    while (i < last) {
      base::pollInterrupt();
      if (isIdentifier(i, u"effect") && isIdentifier(i + 1, u"fn")) {
        ++i;
        continue;
      }
      if (isIdentifier(i, u"result")) {
        out_.schemaDeclarations = true;
        ++i;
        // Each part is skipped only if it is there, so a malformed Result raises nothing here and
        // is left for resultDeclaration() to report with its own code and place.
        if (tokens_[i].kind == TokenKind::Identifier) ++i;
        if (isSymbol(i, u":")) ++i;
        if (tokens_[i].kind == TokenKind::Identifier) ++i;
        if (isSymbol(i, u"[")) {
          ++i;
          if (isSymbol(i, u"]")) ++i;
        }
        if (isSymbol(i, u"?")) ++i;
        if (isSymbol(i, u";")) ++i;
        continue;
      }
      const bool schema = isIdentifier(i, u"schema");
      // Whatever starts no declaration, normally `kestusky`, ends the scan, because no declaration
      // may follow the module block. The flag keeps the value it has by then.
      if (!schema && !isIdentifier(i, u"fn")) return;
      if (schema) out_.schemaDeclarations = true;
      while (i < last && !isSymbol(i, u"{")) ++i;
      if (i == last) return;
      std::size_t braces = 0;
      // Entered on a "{", so the first round raises the depth to 1 and the count cannot drop below
      // zero. Nested braces are passed over: `{ { } }` goes 1, 2, 1, 0, and the loop stops just
      // past the last "}".
      do {
        if (isSymbol(i, u"{")) {
          ++braces;
        } else if (isSymbol(i, u"}")) {
          --braces;
        }
        ++i;
      } while (braces > 0 && i < last);
      if (isSymbol(i, u";")) ++i;
    }
  }

  // The name token `t` (the current one) and its suffixes: `t` [ "[" "]" ]
  // [ "?" ] as one type text.
  std::u16string typeSuffixes(const Token& t) {
    advance();
    std::u16string result(text(t));
    // The suffix order is fixed: `Int[]?` is read whole, while in `Int?[]` the "[" stays unread
    // for the caller. Unlike in domain(), a "[" once taken must be closed at once.
    if (accept(u"[")) {
      expect(u"]");
      result += u"[]";
    }
    if (accept(u"?")) result += u"?";
    return result;
  }

  // type := base-or-named [ "[" "]" ] [ "?" ]
  std::u16string type() {
    const Token& t = peek();
    const bool named =
        out_.schemaDeclarations && t.kind == TokenKind::Identifier && !isBase(text(t));
    if (!named && (t.kind != TokenKind::Identifier || !isBase(text(t)))) {
      failAtToken(t, "TYPE", "Expected Int, Float, Text, Truth, or Record type");
    }
    std::u16string result = typeSuffixes(t);
    // Nothing here checks that the name is declared, since its declaration may still follow. The
    // text is kept with its suffixes, such as `Foo[]`, next to the offset of the name.
    if (named) out_.annotationRefs.push_back(AnnotationRef{result, t.offset});
    return result;
  }

  // domain := IDENT [ "[" "]" ] [ "?" ], which must name a reader domain. Only
  // the pair "[" "]" is a list suffix: a "[" not closed at once is left for
  // what follows, so an unknown name is refused before a stray bracket.
  std::u16string domain(std::string_view code, std::string_view message) {
    const Token& t = peek();
    if (t.kind != TokenKind::Identifier) failAtToken(t, code, std::string(message));
    advance();
    std::u16string result(text(t));
    if (at(u"[") && isSymbol(pos_ + 1, u"]")) {
      pos_ += 2;
      result += u"[]";
    }
    if (accept(u"?")) result += u"?";
    if (!isReaderDomain(result)) failAtToken(t, code, std::string(message));
    return result;
  }

  // Names that Results and schemas may not take.
  bool reservedOrTaken(std::u16string_view name) const {
    // Results, schemas and functions share one set of names, whichever is declared first.
    // functionDeclaration() makes its own check, which leaves out UNKNOWN_TYPE and
    // EMPTY_ARRAY_TYPE.
    return name == UNKNOWN_TYPE || name == EMPTY_ARRAY_TYPE || isBuiltinName(name) ||
           out_.resultIndex.count(name) || out_.schemaIndex.count(name) ||
           out_.functionIndex.count(name);
  }

  // result-declaration := "result" NAME ":" domain [ ";" ]
  void resultDeclaration() {
    advance();
    if (out_.results.size() >= limit::RESULTS.value)
      failAtToken(peek(), limit::RESULTS.code, limit::RESULTS.message());
    const Token& nameToken = identifier();
    std::u16string name(text(nameToken));
    if (reservedOrTaken(name))
      failAtToken(nameToken, "DUPLICATE", "Duplicate or reserved Result " + base::toUtf8(name));
    expect(u":");
    std::u16string success =
        domain("RESULT_SUCCESS_TYPE", "Result success requires one required old domain");
    accept(u";");
    // size() is read before the push, which makes it the position of the new element; with the two
    // steps swapped, the index would point one too far. Schemas and functions are registered the
    // same way.
    out_.resultIndex.emplace(text(nameToken), out_.results.size());
    out_.results.push_back(ResultDecl{std::move(name), std::move(success)});
  }

  // schema-declaration := "schema" NAME "{" [ schema-field { "," schema-field } ] "}" [ ";" ]
  // schema-field := KEY ":" domain
  void schemaDeclaration() {
    advance();
    if (out_.schemas.size() >= limit::SCHEMAS.value) {
      failAtToken(peek(), limit::SCHEMAS.code, limit::SCHEMAS.message());
    }
    const Token& nameToken = identifier();
    std::u16string name(text(nameToken));
    if (reservedOrTaken(name))
      failAtToken(nameToken, "DUPLICATE", "Duplicate or reserved schema " + base::toUtf8(name));
    expect(u"{");
    std::vector<SchemaFieldDecl> fields;
    if (!at(u"}")) {
      for (;;) {
        // Two ceilings share one diagnostic: the fields of this schema and those of all schemas so
        // far. As this test precedes the one for "}", a trailing comma after the last permitted
        // field is reported as a limit fault, not as SYNTAX.
        if (fields.size() >= NAMED_RECORD_SCHEMA_LIMITS.fields ||
            schemaFieldTotal_ >= NAMED_RECORD_SCHEMA_LIMITS.totalFields) {
          failAtToken(peek(), limit::SCHEMA_FIELDS.code, limit::SCHEMA_FIELDS.message());
        }
        if (at(u"}")) failAtToken(peek(), "SYNTAX", "Schema fields do not permit a trailing comma");
        const Token& key = peek();
        // The limit counts UTF-8 bytes while the text is UTF-16: U+00E9 is one code unit but two
        // bytes. Identifiers get no length test here.
        const bool keyOk =
            key.kind == TokenKind::Identifier ||
            (key.kind == TokenKind::Text && base::utf8Length(text(key)) <= LIMITS.textBytes);
        if (!keyOk) {
          failAtToken(key, "SCHEMA_FIELD",
                      "Schema keys require a bounded identifier or literal Text");
        }
        advance();
        const std::u16string_view keyText = text(key);
        for (const SchemaFieldDecl& f : fields) {
          if (f.key == keyText) failAtToken(key, "DUPLICATE", "Duplicate schema field key");
        }
        expect(u":");
        std::u16string fieldType =
            domain("SCHEMA_FIELD_TYPE", "Schema fields require one required reader domain");
        fields.push_back(SchemaFieldDecl{std::u16string(keyText), std::move(fieldType)});
        ++schemaFieldTotal_;
        if (!accept(u",")) break;
      }
    }
    expect(u"}");
    accept(u";");
    // Tested only after the closing brace, so a syntax fault inside the braces is reported first.
    if (fields.empty())
      failAtToken(nameToken, "SCHEMA_LIMIT", "A schema requires at least one field");
    out_.schemaIndex.emplace(text(nameToken), out_.schemas.size());
    out_.schemas.push_back(Schema{std::move(name), std::move(fields)});
  }

  // function-declaration := [ "effect" ] "fn" NAME "(" [ parameter { "," parameter } ] ")"
  //                         "->" type "{" { local } "return" EXPR [ ";" ] "}" [ ";" ]
  // parameter := NAME ":" type
  // local := "let" NAME ":" type "=" EXPR ";"
  void functionDeclaration() {
    const bool marked = accept(u"effect");
    expect(u"fn");
    if (out_.functions.size() >= limit::FUNCTIONS.value)
      failAtToken(peek(), limit::FUNCTIONS.code, limit::FUNCTIONS.message());
    const Token& nameToken = identifier();
    ParsedFunction parsed;
    Function& fn = parsed.function;
    fn.name = std::u16string(text(nameToken));
    if (isBuiltinName(fn.name) || out_.functionIndex.count(fn.name) ||
        out_.schemaIndex.count(fn.name) || out_.resultIndex.count(fn.name)) {
      failAtToken(nameToken, "DUPLICATE",
                  "Duplicate or reserved function " + base::toUtf8(fn.name));
    }
    expect(u"(");
    if (!at(u")")) {
      for (;;) {
        if (fn.params.size() >= limit::PARAMETERS.value)
          failAtToken(peek(), limit::PARAMETERS.code, limit::PARAMETERS.message());
        const Token& paramToken = identifier();
        expect(u":");
        const std::u16string_view paramName = text(paramToken);
        for (const Param& p : fn.params) {
          if (p.name == paramName)
            failAtToken(paramToken, "DUPLICATE", "Duplicate parameter " + base::toUtf8(paramName));
        }
        std::u16string paramType = type();
        fn.params.push_back(Param{std::u16string(paramName), std::move(paramType)});
        if (!accept(u",")) break;
      }
    }
    expect(u")");
    expect(u"->");
    fn.returnType = type();
    expect(u"{");
    while (accept(u"let")) {
      if (fn.locals.size() >= limit::LOCALS.value) {
        failAtToken(peek(), limit::LOCALS.code, limit::LOCALS.message());
      }
      const Token& localToken = identifier();
      const std::u16string_view localName = text(localToken);
      bool taken = false;
      // Parameters and locals share one scope: a local can shadow neither a parameter nor an
      // earlier local.
      for (const Param& p : fn.params) taken = taken || p.name == localName;
      for (const Local& l : fn.locals) taken = taken || l.name == localName;
      if (taken)
        failAtToken(localToken, "DUPLICATE",
                    "Duplicate parameter or local " + base::toUtf8(localName));
      expect(u":");
      std::u16string localType = type();
      expect(u"=");
      const Node* expression = parseExpression();
      expect(u";");
      fn.locals.push_back(Local{std::u16string(localName), std::move(localType), expression});
    }
    expect(u"return");
    fn.expression = parseExpression();
    accept(u";");
    expect(u"}");
    accept(u";");
    parsed.nameOffset = nameToken.offset;
    parsed.effect = marked;
    out_.functionIndex.emplace(text(nameToken), out_.functions.size());
    out_.functions.push_back(std::move(parsed));
  }

  // module-block := "kestusky" NAME "{" { module-declaration [ ";" ] } "}" [ ";" ]
  // module-declaration := "use" NAME | "input" NAME ":" type [ "=" EXPR ]
  //                     | "derive" NAME ":" type "=" EXPR | "output" NAME
  void moduleBlock() {
    expect(u"kestusky");
    const Token& moduleName = identifier();
    out_.name = std::u16string(text(moduleName));
    out_.nameOffset = moduleName.offset;
    expect(u"{");
    while (!at(u"}")) {
      base::pollInterrupt();
      if (accept(u"use")) {
        const Token& nameToken = identifier();
        std::u16string name(text(nameToken));
        if (!out_.useIndex.emplace(text(nameToken), out_.uses.size()).second) {
          failAtToken(nameToken, "DUPLICATE", "Duplicate use " + base::toUtf8(name));
        }
        out_.uses.push_back(ParsedUse{std::move(name), nameToken.offset});
      } else if (at(u"input") || at(u"derive")) {
        const bool input = at(u"input");
        advance();
        const Token& nameToken = identifier();
        expect(u":");
        std::u16string declared = type();
        std::u16string name(text(nameToken));
        // Inputs and derives share this index, so one of each cannot have the same name. The type
        // has been read by now, so a bad annotation is reported before a duplicate.
        if (out_.symbolIndex.count(name)) {
          failAtToken(nameToken, "DUPLICATE", "Duplicate input or derive " + base::toUtf8(name));
        }
        if (input) {
          if (out_.inputs.size() >= limit::INPUTS.value)
            failAtToken(nameToken, limit::INPUTS.code, limit::INPUTS.message());
          const Node* defaultExpression = accept(u"=") ? parseExpression() : nullptr;
          out_.symbolIndex.emplace(text(nameToken),
                                   static_cast<std::ptrdiff_t>(out_.inputs.size()));
          out_.inputs.push_back(ParsedInput{std::move(name), std::move(declared), defaultExpression,
                                            nameToken.offset});
        } else {
          if (out_.derives.size() >= limit::DERIVES.value)
            failAtToken(nameToken, limit::DERIVES.code, limit::DERIVES.message());
          expect(u"=");
          // Both ends follow the cursor: the start is taken before the expression is parsed, the
          // end before another token is consumed. For `= a + b;` the range runs from `a` to the
          // end of `b`, without the ";".
          const std::uint32_t start = peek().offset;
          const Node* expression = parseExpression();
          const SourceRange range{start, previous().end};
          // Derives are stored as -1 - position, so positions 0, 1, 2 become -1, -2, -3 and cannot
          // meet the inputs, stored as 0, 1, 2. The same formula gives the position back: -1 -
          // (-3) = 2.
          out_.symbolIndex.emplace(text(nameToken),
                                   -1 - static_cast<std::ptrdiff_t>(out_.derives.size()));
          out_.derives.push_back(ParsedDerive{std::move(name), std::move(declared), expression,
                                              nameToken.offset, range});
        }
      } else if (accept(u"output")) {
        const Token& nameToken = identifier();
        std::u16string name(text(nameToken));
        if (!out_.outputIndex.emplace(text(nameToken), out_.outputs.size()).second) {
          failAtToken(nameToken, "DUPLICATE", "Duplicate output " + base::toUtf8(name));
        }
        out_.outputs.push_back(ParsedOutput{std::move(name), nameToken.offset});
      } else {
        // Also what ends the loop when the "}" is missing: eof matches no keyword and fails here.
        // So does a second ";" in a row, as one at most is accepted after a declaration.
        failAtToken(peek(), "UNSUPPORTED",
                    "Expected use, input, derive, or output; received " + list_.display(peek()));
      }
      accept(u";");
    }
    expect(u"}");
    accept(u";");
    if (!atEnd()) {
      failAtToken(peek(), "UNSUPPORTED",
                  "Only functions followed by one kestusky module are supported");
    }
    // Comes last, so faults met while parsing are reported first. No single token is to blame for
    // a missing output, so the module's name carries the diagnostic.
    if (out_.outputs.empty())
      failAtToken(moduleName, "OUTPUT", "Module requires at least one output");
  }

  ParsedModule& out_;
  // Runs on across all schemas of the module and is not reset between them.
  std::size_t schemaFieldTotal_ = 0;
};

}  // namespace

// The caller gets a whole module or none: the parser fills a local one, and a fault leaves before
// the return. Whether outputs name an existing input or derive is not checked during this parse.
ParsedModule parseModule(std::u16string_view source, const TokenList& tokens) {
  ParsedModule module;
  DeclarationParser(source, tokens, module).file();
  return module;
}

}  // namespace kestu::compiler
