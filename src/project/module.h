// One project file read into a module record: its imports, its declarations
// and the token positions the bundle rewrite needs.
//
// A file is: import statements, then declarations (fn, effect fn, schema,
// result) in any order, then - in the entry only - the kestusky module. Only
// the parts the project compiler needs are read here; the compiler checks the
// rest when it compiles the bundle.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compiler/lexer.h"
#include "compiler/program.h"

namespace kestu::project {

struct ImportRecord {
  std::u16string path;                // resolved virtual path
  std::vector<std::u16string> names;  // in written order
  std::uint32_t offset = 0;           // the import's path text token
};

struct FunctionRecord {
  std::u16string name;
  std::size_t token = 0;  // index of the name token
  compiler::SourceRange expressionRange;
};

struct SchemaFieldRecord {
  std::u16string key;
  std::u16string type;
};

struct SchemaRecord {
  std::u16string name;
  std::size_t token = 0;
  std::vector<SchemaFieldRecord> fields;
};

struct ResultRecord {
  std::u16string name;
  std::size_t token = 0;
  std::u16string successType;
};

// Replaces source[start, end) by `text`.
struct Replacement {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::u16string text;
};

struct ModuleRecord {
  std::u16string path;
  std::u16string source;
  std::vector<compiler::SourceToken> tokens;
  std::vector<ImportRecord> imports;
  std::vector<FunctionRecord> functions;  // fn and effect fn, in declaration order
  std::vector<SchemaRecord> schemas;
  std::vector<ResultRecord> results;
  std::set<std::uint32_t> annotationOffsets;
  std::set<std::uint32_t> schemaReferenceOffsets;
  std::set<std::uint32_t> resultReferenceOffsets;
  std::set<std::uint32_t> matchHandlerOffsets;
  // Imported name -> the virtual path it comes from, in import order.
  std::vector<std::pair<std::u16string, std::u16string>> bindings;
  // One blank per token of every import statement, line breaks kept.
  std::vector<Replacement> removals;
  std::set<std::uint32_t> effectMarkerOffsets;
  // Tokens [0, importTokens) are the import statements, which come first.
  std::size_t importTokens = 0;
};

// Reads one file. Raises CompileDiagnostic or ProjectDiagnostic, always tied
// to this file.
ModuleRecord parseFile(std::u16string_view path, std::u16string_view source, bool entry);

}  // namespace kestu::project
