// What the language server knows about one file from its text alone: the
// tokens, the declarations with their ranges and every name occurrence with
// the role it plays. Built by a tolerant scanner and a shallow declaration
// reader, so a file that is half typed (an unclosed string, a missing brace)
// still answers completion, symbols and navigation for the parts that read.
//
// The compiler stays the judge of correctness; nothing here reports errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::lsp {

enum class ScanKind : std::uint8_t { Identifier, Number, Text, Symbol, Comment };

struct ScanToken {
  ScanKind kind = ScanKind::Symbol;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool closed = true;  // false for a Text literal or block comment that runs to the end
};

// Every token and comment of `text`, never failing: a character the language
// does not know becomes a one-unit symbol.
std::vector<ScanToken> scan(std::u16string_view text);

enum class SymbolKind : std::uint8_t {
  Function,
  EffectFunction,
  Schema,
  Result,
  Module,  // the kestusky block
  Input,
  Derive,
  Output,
  Param,
  Local,
  SchemaField,
};

struct Range {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

struct Symbol {
  SymbolKind kind = SymbolKind::Function;
  std::u16string name;
  std::u16string type;    // declared type; a function's return type
  std::u16string detail;  // one-line signature as written ("fn f(x: Int) -> Int")
  Range nameRange;
  Range fullRange;  // the whole declaration
  int owner = -1;   // params, locals, fields: index of their function or schema
  Range scope;      // functions: parameter list to closing brace
};

// The role of a name where it stands.
enum class Role : std::uint8_t {
  Declaration,  // the declared name itself
  Value,        // a name read in an expression, a callback or handler name
  Type,         // a type annotation or the schema/Result named in a stage
  Output,       // `output NAME`
  Import,       // a name in an import list
  Stage,        // the stage name after `|>`
  Builtin,      // a builtin function called by name
  Key,          // a record literal key, a schema field key, `tools` of tools.call
  Keyword,
};

struct Occurrence {
  Range range;
  std::u16string name;
  Role role = Role::Value;
  int symbol = -1;  // Declaration: the index of the symbol declared here
};

struct Import {
  std::u16string specifier;  // as written
  std::u16string path;       // resolved virtual path; empty when it cannot be resolved
  Range specifierRange;
  std::vector<std::u16string> names;
};

struct SourceIndex {
  std::u16string text;
  std::vector<ScanToken> tokens;
  std::vector<Symbol> symbols;
  std::vector<Occurrence> occurrences;  // in text order
  std::vector<Import> imports;
  std::optional<Range> moduleKeyword;  // the `kestusky NAME` of the entry
  std::optional<Range> moduleBlock;    // its braces

  bool hasModule() const { return moduleKeyword.has_value(); }
  // The occurrence whose range contains `offset` (an end position counts, so
  // a cursor just after a name finds it).
  const Occurrence* occurrenceAt(std::uint32_t offset) const;
  // The function whose scope holds `offset`, or -1.
  int functionAt(std::uint32_t offset) const;
  // The declaration of `name` visible at `offset` in this file (parameters
  // and locals first, then the file's own declarations), or -1. `types`
  // selects schemas and Results instead of values.
  int lookup(std::u16string_view name, std::uint32_t offset, bool types) const;
  // The import that binds `name`, or null.
  const Import* importOf(std::u16string_view name) const;
};

// `path`: the file's virtual path, used to resolve import specifiers (empty
// for a file outside any project: imports stay unresolved).
SourceIndex indexSource(std::u16string text, std::u16string_view path);

}  // namespace kestu::lsp
