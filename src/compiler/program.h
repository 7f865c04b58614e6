// The compiled program form: the immutable tree that compileModule issues and
// that the project compiler, the wire checks and the runtime read.
//
// Nodes are owned by their program (an arena of unique nodes) and compared by
// identity. A node carries the fields of its kind, in the order the kind
// lists them; fields a kind does not have stay empty. The inferred type of a
// node lives beside the data (`inferredType`), is set by the checker and is
// never part of the rendered form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.h"

namespace kestu::compiler {

using base::Value;

// The 36 node kinds, in the order of the program form's table.
enum class NodeKind : std::uint8_t {
  Literal,
  Unary,
  Binary,
  Record,
  Array,
  Ref,
  Call,
  ResultValue,
  ResultMatch,
  IntBits,
  AsSchema,
  SchemaField,
  ToRecord,
  ToJson,
  CheckFields,
  Concat,
  WithField,
  WithoutField,
  TextOp,
  Keys,
  Slice,
  ParseInt,
  ParseFloat,
  ToText,
  Quotient,
  Remainder,
  Present,
  Require,
  OrElse,
  Append,
  At,
  SortBy,
  Filter,
  Each,
  Fold,
  Repeat,
};
inline constexpr int NODE_KIND_COUNT = 36;

// The `kind` text of a node kind ("literal", "schemaField", ...).
std::string_view nodeKindName(NodeKind kind);

struct Node;

// `record` literal field: key and expression.
struct RecordField {
  std::u16string key;
  const Node* expression = nullptr;
};

// `checkFields` entry: key and reader-domain type.
struct FieldType {
  std::u16string key;
  std::u16string type;
};

struct Node {
  NodeKind kind = NodeKind::Literal;

  // Text fields, by the name the form gives them:
  //   op      `operator` of unary/binary, `op` of intBits/textOp, `tag` of resultValue
  //   name    ref, call, resultValue (Result name), callback of sortBy/filter/each/fold/repeat
  //   schema  asSchema; schemaField and toRecord after checking (empty = null)
  //   field   schemaField key
  //   ok, err resultMatch handler names
  std::u16string op;
  std::u16string name;
  // Written by the checker for schemaField/toRecord while the program is
  // under construction (hence mutable); never written after issue.
  mutable std::u16string schema;
  std::u16string field;
  std::u16string ok;
  std::u16string err;

  // literal: `value` and `type` ("Int", "Float", "Text", "Truth", "Unknown").
  Value value;
  std::u16string type;

  // binary "+" on texts (set by the checker, like `schema`).
  mutable bool textConcat = false;

  // Node fields, in the kind's field order:
  //   unary: value | binary, concat, quotient, remainder: left right
  //   resultValue, resultMatch, schemaField, toRecord, keys, parseInt, parseFloat,
  //   toText, present, require: value | intBits, textOp: value argument (argument
  //   null for "not") | asSchema, toJson, checkFields: record | withField: record
  //   key value | withoutField: record key | slice: value start count | orElse:
  //   value fallback | append: array item | at: array index | sortBy, filter,
  //   each: array | fold: array initial | repeat: count initial
  const Node* first = nullptr;
  const Node* second = nullptr;
  const Node* third = nullptr;

  std::vector<const Node*> items;   // array items, call args
  std::vector<RecordField> fields;  // record literal
  std::vector<FieldType> checks;    // checkFields descriptor

  // Source range in UTF-16 code units of the module source: first token's
  // offset and the end of the last token.
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  // The node's location for diagnostics: the token that stands for it (the
  // operator of a binary or prefix node, the opening bracket of a literal
  // list or record, the first name token of a ref or call, the stage name of
  // most stages, the callback name of sortBy/filter/each/fold/repeat, the
  // "|>" of keep/map/sum/take, the sign of a signed stage literal).
  std::uint32_t offset = 0;

  // The checker's inferred type text (empty until typed); read through
  // getExpressionType. Mutable for the same reason as `schema`.
  mutable std::u16string inferredType;

  // A module makes up to 2000 nodes and frees them together: a free list of
  // node-sized blocks spares the general allocator (the toolchain has one
  // thread). Sanitizer builds use the general allocator to keep its checks.
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size) noexcept;
};

struct Input {
  std::u16string name;
  std::u16string type;
  // Absent when the declaration has no default; holds null for `unknown`.
  std::optional<Value> defaultValue;
};

struct Derive {
  std::u16string name;
  std::u16string type;
  const Node* expression = nullptr;
  std::vector<std::u16string> dependencies;
};

struct Param {
  std::u16string name;
  std::u16string type;
};

struct Local {
  std::u16string name;
  std::u16string type;
  const Node* expression = nullptr;
};

struct Function {
  std::u16string name;
  std::vector<Param> params;
  std::u16string returnType;
  std::vector<Local> locals;
  const Node* expression = nullptr;
  // The `effect` record's `adapter`, for `effect fn` only.
  std::optional<std::u16string> effectAdapter;
};

struct SchemaFieldDecl {
  std::u16string key;
  std::u16string type;
};

struct Schema {
  std::u16string name;
  std::vector<SchemaFieldDecl> fields;
};

struct ResultDecl {
  std::u16string name;
  std::u16string successType;
};

struct Interface {
  std::vector<std::u16string> params;
  std::u16string result;
  std::vector<std::u16string> effects;
};

struct SourceRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// Feature levels. `Program::version` is the level of the newest feature a
// program uses; featureLevel (parser.h) computes it from the first row that
// holds, highest first. Each level is named after the feature it adds.
namespace level {
inline constexpr int BASE = 1;
inline constexpr int FUNCTION_LOCALS = 2;
inline constexpr int EACH = 3;
inline constexpr int FOLD = 4;
inline constexpr int REPEAT = 5;
inline constexpr int TEXT_CONCAT = 6;
inline constexpr int AT = 7;
inline constexpr int APPEND = 8;
inline constexpr int OPTIONAL_DATA = 9;
inline constexpr int INT_DIVISION = 10;
inline constexpr int SCALAR_TEXT = 11;
inline constexpr int TEXT_SLICE = 12;
inline constexpr int RECORD_KEYS = 13;
inline constexpr int TEXT_OPS = 14;
inline constexpr int RECORD_FIELDS = 15;
inline constexpr int CONCAT = 16;
inline constexpr int FILTER = 17;
inline constexpr int SORT_BY = 18;
inline constexpr int TEXT_PARSE_INT = 19;
inline constexpr int RECORD_FIELD_CHECK = 20;
inline constexpr int RECORD_JSON = 21;
inline constexpr int SCHEMAS = 22;
inline constexpr int RESULTS = 23;
inline constexpr int INT_BITS = 24;
inline constexpr int TEXT_PARSE_FLOAT = 25;
inline constexpr int ONE_EFFECT = 26;
inline constexpr int EFFECTS = 27;  // two or more effect functions
inline constexpr int HIGHEST = EFFECTS;
}  // namespace level

// The program record. Created only by compileModule, which registers it;
// isCompiledProgram refuses any other instance, however equal.
struct Program {
  static constexpr std::u16string_view kind = u"kestu-program";
  int version = level::BASE;  // the feature level; rendered as `version`
  std::u16string name;
  std::u16string source;
  std::vector<Input> inputs;
  std::vector<Derive> derives;  // dependencies before dependants
  std::vector<std::u16string> outputs;
  std::vector<Function> functions;
  // Ascending code-point order of the names.
  std::vector<std::pair<std::u16string, Interface>> interfaces;
  std::vector<Schema> schemas;  // rendered only when non-empty
  std::vector<ResultDecl> results;

  // Every node of the program, including those of input defaults.
  std::vector<std::unique_ptr<Node>> nodes;
  // Expression range of each derive, in derive order.
  std::vector<std::pair<std::u16string, SourceRange>> deriveRanges;

  const Function* findFunction(std::u16string_view n) const;
  const Schema* findSchema(std::u16string_view n) const;
  const ResultDecl* findResult(std::u16string_view n) const;
  const Interface* findInterface(std::u16string_view n) const;
  const Input* findInput(std::u16string_view n) const;
  const Derive* findDerive(std::u16string_view n) const;
};

using ProgramPtr = std::shared_ptr<const Program>;

// Renders a program as its record form in the JSON text form, fields in the
// form's order (`schemas`/`results` only when non-empty, `argument` absent on
// intBits "not").
std::string renderProgram(const Program& program);
std::string renderNode(const Node& node);

}  // namespace kestu::compiler
