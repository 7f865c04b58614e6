// Type texts and the language's limit tables.
//
// Types are texts: a base ("Int", "Float", "Text", "Truth", "Record"),
// optionally "[]" and then "?"; a schema or Result name; or the inferred-only
// "Unknown" and "EmptyArray". The limit tables are defined here once; the
// runtime and the project compiler read the same constants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kestu::compiler {

inline constexpr std::u16string_view UNKNOWN_TYPE = u"Unknown";
inline constexpr std::u16string_view EMPTY_ARRAY_TYPE = u"EmptyArray";

inline constexpr std::array<std::u16string_view, 4> PRIMITIVES{u"Int", u"Float", u"Text", u"Truth"};
inline constexpr std::array<std::u16string_view, 5> BASES{u"Int", u"Float", u"Text", u"Truth",
                                                          u"Record"};

// Views into the decomposed text; valid as long as that text.
struct TypeParts {
  bool optional = false;      // ends with "?"
  std::u16string_view plain;  // without that "?"
  bool array = false;         // `plain` ends with "[]"
  std::u16string_view base;   // `plain` without that "[]"
};

// Total: named types, "Unknown" and "EmptyArray" decompose to themselves.
TypeParts parts(std::u16string_view type);
bool isBase(std::u16string_view name);
// A base with optional "[]" and then optional "?".
bool validType(std::u16string_view type);
// Whether a value of inferred type `from` may be used where `to` is required.
bool assignable(std::u16string_view from, std::u16string_view to);
// The smallest type both may be widened to; nullopt when there is none.
std::optional<std::u16string> common(std::u16string_view a, std::u16string_view b);
// "Unknown", or a non-list whose base is "Int" or "Float" (optional allowed).
bool numeric(std::u16string_view type);
// Neither list nor optional, base one of BASES.
bool scalar(std::u16string_view type);
// Whether `type` is exactly one of the texts of `set`.
inline bool oneOf(std::u16string_view type, std::initializer_list<std::u16string_view> set) {
  for (std::u16string_view s : set)
    if (type == s) return true;
  return false;
}

struct RecordReadType {
  std::u16string_view builtin;
  std::u16string_view domain;
};

// The reader builtins and their domains; the domains, in this order, are the
// reader domains of the language.
inline constexpr std::array<RecordReadType, 10> RECORD_READ_TYPES{{
    {u"readInt", u"Int"},
    {u"readFloat", u"Float"},
    {u"readText", u"Text"},
    {u"readTruth", u"Truth"},
    {u"readRecord", u"Record"},
    {u"readInts", u"Int[]"},
    {u"readFloats", u"Float[]"},
    {u"readTexts", u"Text[]"},
    {u"readTruths", u"Truth[]"},
    {u"readRecords", u"Record[]"},
}};

bool isReaderDomain(std::u16string_view type);
// The domain a reader builtin yields; nullopt for any other name.
std::optional<std::u16string_view> readerDomain(std::u16string_view builtin);

// Compiler limits, used only inside the compiler.
struct CompilerLimits {
  std::size_t source = 65536;      // UTF-8 bytes of one module
  std::size_t tokens = 20000;      // tokens of one module, eof not counted
  std::size_t nodes = 2000;        // expression nodes of one module
  std::size_t functions = 64;      // functions of one module
  std::size_t derives = 256;       // derives; also inputs of one module
  std::size_t params = 16;         // parameters, call arguments, interface parameters
  std::size_t arrayItems = 4096;   // items of one list literal
  std::size_t recordFields = 256;  // fields of one record literal; also of a checkFields descriptor
  std::size_t identifier = 64;     // UTF-16 code units of one identifier
  std::size_t depth = 64;          // nesting of expressions (parser and checker)
  std::size_t interfaces = 256;    // entries of the adapter interface table
  std::size_t textBytes = 65536;   // UTF-8 bytes of a quoted key; of a Text value at run time
};
inline constexpr CompilerLimits LIMITS{};

// Published limit tables. Most bound run-time operations; the runtime
// enforces them and defines how each size is measured.
struct FunctionLocalLimits {
  std::size_t locals = 16;
};
inline constexpr FunctionLocalLimits FUNCTION_LOCAL_LIMITS{};

struct FunctionEachLimits {
  std::size_t items = 4096;
  std::size_t resultUtf8Bytes = 1048576;
};
inline constexpr FunctionEachLimits FUNCTION_EACH_LIMITS{};

struct FunctionFilterLimits {
  std::size_t items = 4096;
  std::size_t resultUtf8Bytes = 1048576;
};
inline constexpr FunctionFilterLimits FUNCTION_FILTER_LIMITS{};

struct FunctionFoldLimits {
  std::size_t items = 4096;
  std::size_t stateUtf8Bytes = 1048576;
};
inline constexpr FunctionFoldLimits FUNCTION_FOLD_LIMITS{};

struct FunctionRepeatLimits {
  std::size_t iterations = 4096;
  std::size_t stateUtf8Bytes = 1048576;
};
inline constexpr FunctionRepeatLimits FUNCTION_REPEAT_LIMITS{};

struct TextConcatLimits {
  std::size_t resultUtf8Bytes = 65536;
};
inline constexpr TextConcatLimits TEXT_CONCAT_LIMITS{};

struct ArrayAtLimits {
  std::size_t items = 4096;
};
inline constexpr ArrayAtLimits ARRAY_AT_LIMITS{};

struct ArrayAppendLimits {
  std::size_t items = 4096;
  std::size_t resultUtf8Bytes = 1048576;
};
inline constexpr ArrayAppendLimits ARRAY_APPEND_LIMITS{};

struct ArrayConcatLimits {
  std::size_t items = 4096;
  std::size_t resultUtf8Bytes = 1048576;
};
inline constexpr ArrayConcatLimits ARRAY_CONCAT_LIMITS{};

struct RecordKeysLimits {
  std::size_t fields = 4096;
  std::size_t resultUtf8Bytes = 1048576;
};
inline constexpr RecordKeysLimits RECORD_KEYS_LIMITS{};

struct NamedRecordSchemaLimits {
  std::size_t schemas = 16;
  std::size_t fields = 256;
  std::size_t totalFields = 256;
};
inline constexpr NamedRecordSchemaLimits NAMED_RECORD_SCHEMA_LIMITS{};

struct ResultLimits {
  std::size_t results = 16;
};
inline constexpr ResultLimits RESULT_LIMITS{};

// Operands are 32-bit unsigned; one operation costs `logicalSteps` steps.
struct IntBitsLimits {
  std::uint32_t bits = 32;
  std::uint32_t valueMin = 0;
  std::uint32_t valueMax = 4294967295u;
  std::uint32_t shiftMin = 0;
  std::uint32_t shiftMax = 31;
  std::uint32_t logicalSteps = 32;
};
inline constexpr IntBitsLimits INT_BITS_LIMITS{};

struct TextOpLimits {
  std::size_t splitItems = 4096;
  std::size_t splitResultUtf8Bytes = 1048576;
  std::size_t joinResultUtf8Bytes = 65536;
};
inline constexpr TextOpLimits TEXT_OP_LIMITS{};

// A counted limit of the language with the diagnostic it fails with: `code`
// and the message "<subject> limit is <value>[ <unit>]", built from the
// number itself.
struct LimitRule {
  std::size_t value;
  std::string_view code;
  std::string_view subject;
  std::string_view unit = {};
  std::string message() const;
};

namespace limit {
inline constexpr LimitRule SOURCE{LIMITS.source, "SOURCE_LIMIT", "Source", "UTF-8 bytes"};
inline constexpr LimitRule TOKENS{LIMITS.tokens, "TOKEN_LIMIT", "Token"};
inline constexpr LimitRule IDENTIFIER{LIMITS.identifier, "IDENTIFIER_LIMIT", "Identifier",
                                      "characters"};
inline constexpr LimitRule NODES{LIMITS.nodes, "NODE_LIMIT", "Expression node"};
inline constexpr LimitRule DEPTH{LIMITS.depth, "DEPTH_LIMIT", "Expression depth"};
inline constexpr LimitRule RECORD_FIELDS{LIMITS.recordFields, "RECORD_FIELD_LIMIT",
                                         "Record literal field"};
inline constexpr LimitRule ARRAY_ITEMS{LIMITS.arrayItems, "ARRAY_LIMIT", "Array literal", "items"};
inline constexpr LimitRule ARGUMENTS{LIMITS.params, "ARGUMENT_LIMIT", "Call argument"};
inline constexpr LimitRule PARAMETERS{LIMITS.params, "PARAMETER_LIMIT", "Parameter"};
inline constexpr LimitRule FUNCTIONS{LIMITS.functions, "FUNCTION_LIMIT", "Function"};
inline constexpr LimitRule LOCALS{FUNCTION_LOCAL_LIMITS.locals, "FUNCTION_LOCAL_LIMIT",
                                  "Local declaration"};
inline constexpr LimitRule INPUTS{LIMITS.derives, "INPUT_LIMIT", "Input"};
inline constexpr LimitRule DERIVES{LIMITS.derives, "DERIVE_LIMIT", "Derive"};
inline constexpr LimitRule INTERFACES{LIMITS.interfaces, "INTERFACE_LIMIT", "Interface"};
inline constexpr LimitRule RESULTS{RESULT_LIMITS.results, "RESULT_LIMIT", "Result"};
inline constexpr LimitRule SCHEMAS{NAMED_RECORD_SCHEMA_LIMITS.schemas, "SCHEMA_LIMIT", "Schema"};
// Fields of one schema and of all schemas together (the same number).
inline constexpr LimitRule SCHEMA_FIELDS{NAMED_RECORD_SCHEMA_LIMITS.fields, "SCHEMA_LIMIT",
                                         "Schema field"};
static_assert(NAMED_RECORD_SCHEMA_LIMITS.fields == NAMED_RECORD_SCHEMA_LIMITS.totalFields);
}  // namespace limit

}  // namespace kestu::compiler
