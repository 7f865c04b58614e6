// The parsers' public entries and what they hand to the module checks.
//
// parseModule reads one module (declarations, then the `kestusky` block) from
// its tokens; every expression goes through the one precedence-climbing
// expression parser. The result is the program under construction: records in
// the program form plus the source offsets and flags that the checks need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compiler/lexer.h"
#include "compiler/program.h"

namespace kestu::compiler {

// Pipe stages met while parsing, anywhere in the module (for `version`).
// Text concatenation is found by the checker, not here.
struct StageUse {
  bool hasIntBits = false;           // bitAnd bitOr bitXor bitNot shiftLeft shiftRight
  bool hasRecordJson = false;        // toJson
  bool hasRecordFieldCheck = false;  // checkFields
  bool hasConcat = false;            // concat
  bool hasRecordFields = false;      // withField withoutField
  bool hasTextOps = false;           // contains startsWith endsWith split join
  bool hasRecordKeys = false;        // keys
  bool hasTextSlice = false;         // slice
  bool hasTextParseInt = false;      // parseInt
  bool hasTextParseFloat = false;    // parseFloat
  bool hasScalarText = false;        // toText
  bool hasIntDivision = false;       // quotient remainder
  bool hasOptionalData = false;      // present require orElse
  bool hasAppend = false;
  bool hasAt = false;
  bool hasSortBy = false;
  bool hasFilter = false;
  bool hasEach = false;
  bool hasFold = false;
  bool hasRepeat = false;
};

// A type annotation that is not a base type (a schema or Result name, maybe
// with "[]" / "?"), checked after parsing.
struct AnnotationRef {
  std::u16string type;   // full text, suffixes included
  std::uint32_t offset;  // the annotation's first token
};

struct ParsedFunction {
  // The program's function record: name, params, returnType, locals (with
  // their expressions), expression. `effectAdapter` is left empty: the checks
  // fill it from the one adapter call they find.
  Function function;
  std::uint32_t nameOffset = 0;  // the function's name token
  bool effect = false;           // declared with the `effect` prefix (`markedFunctions`)
};

struct ParsedUse {
  std::u16string name;
  std::uint32_t offset = 0;  // name token
};

struct ParsedInput {
  std::u16string name;
  std::u16string type;
  // Root of the default expression; null when the input has no default. The
  // checks turn it into the program input's `defaultValue`.
  const Node* defaultExpression = nullptr;
  std::uint32_t nameOffset = 0;
};

struct ParsedDerive {
  std::u16string name;
  std::u16string type;
  const Node* expression = nullptr;
  std::uint32_t nameOffset = 0;
  // First token of the expression to the end of its last token.
  SourceRange range;
};

struct ParsedOutput {
  std::u16string name;
  std::uint32_t offset = 0;  // name token
};

struct ParsedModule {
  // Every node of the module's trees, children before parents. (The nodes of
  // a checkFields descriptor counted against the node limit but are dropped.)
  // Ownership passes to the program at issue; pointers stay valid across moves.
  std::vector<std::unique_ptr<Node>> nodes;
  StageUse stages;

  // True when the pre-scan found a `result` or `schema` declaration: then
  // any identifier is read as a (named) type annotation.
  bool schemaDeclarations = false;

  std::vector<ResultDecl> results;            // declaration order
  std::vector<Schema> schemas;                // declaration order
  std::vector<ParsedFunction> functions;      // declaration order, effect and plain mixed
  std::vector<AnnotationRef> annotationRefs;  // source order

  std::u16string name;           // the identifier after `kestusky`
  std::uint32_t nameOffset = 0;  // its token
  std::vector<ParsedUse> uses;   // declaration order, names unique
  std::vector<ParsedInput> inputs;
  std::vector<ParsedDerive> derives;  // declaration order, `dependencies` empty
  std::vector<ParsedOutput> outputs;  // declaration order, names unique

  // Lookups by name (the parser's `resultMap`, `schemaMap`, `fnMap`, `symbols`).
  const ResultDecl* findResult(std::u16string_view n) const;
  const Schema* findSchema(std::u16string_view n) const;
  const ParsedFunction* findFunction(std::u16string_view n) const;
  bool hasUse(std::u16string_view module) const;
  // Declared type of an input or derive; null when there is none of the name.
  const std::u16string* findSymbol(std::u16string_view n) const;
  const ParsedInput* findInput(std::u16string_view n) const;
  const ParsedDerive* findDerive(std::u16string_view n) const;

  // Index maps behind the lookups, filled by the parser. Every declared name
  // is an identifier, so the keys are views of its spelling in the source
  // text: the source must outlive the module (as it does in compileModule).
  std::unordered_map<std::u16string_view, std::size_t> resultIndex;
  std::unordered_map<std::u16string_view, std::size_t> schemaIndex;
  std::unordered_map<std::u16string_view, std::size_t> functionIndex;
  // Input or derive name to its position: >= 0 inputs[i], < 0 derives[-1 - i].
  std::unordered_map<std::u16string_view, std::ptrdiff_t> symbolIndex;
  std::unordered_map<std::u16string_view, std::size_t> useIndex;
  std::unordered_map<std::u16string_view, std::size_t> outputIndex;
};

// Parses a module from its tokens (tokenize(source) first; the source limit
// is the caller's check). Raises the first CompileDiagnostic for `source`.
ParsedModule parseModule(std::u16string_view source, const TokenList& tokens);

// The feature level of the program form: the first matching row of the
// version table. `textConcat` is the checker's finding.
int featureLevel(const ParsedModule& module, bool textConcat);

// One expression alone (the whole text, then the end), for tools and tests.
struct ParsedExpression {
  std::vector<std::unique_ptr<Node>> nodes;
  const Node* root = nullptr;
  StageUse stages;
};
ParsedExpression parseExpression(std::u16string_view source);

}  // namespace kestu::compiler
