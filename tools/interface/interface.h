// The interface of a compiled program as JSON Schema (draft 2020-12): the
// inputs as the brokers take them, the outputs as the brokers return them,
// and the reply contract: what the program reads from the tool's reply,
// found by following the reply through the compiled program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "compiler/program.h"

namespace kestu::tools {

inline constexpr std::string_view JSON_SCHEMA_DIALECT =
    "https://json-schema.org/draft/2020-12/schema";

// One value of a declared type ("Int", "Text[]?", "Truth"): as an input takes
// it (a Truth as "yes", "no", "unknown", true, false or null) and as an output
// comes back (a Truth as true, false or null). A type that is no plain type
// (a schema or Result name) accepts anything.
base::Value inputValueSchema(std::u16string_view type);
base::Value outputValueSchema(std::u16string_view type);

// An object of the inputs: each by its type, `default` where declared, and
// required when it has no default (the brokers refuse a missing input, even
// an optional one, when it has no default); no other members.
base::Value inputsSchema(const compiler::Program& program);
// An object of every output, each by its type; no other members.
base::Value outputsSchema(const compiler::Program& program);

struct ReplyContract {
  base::Value schema;
  // The places the contract cannot see into, as "PATH: why" ("results[]: a
  // field read through a computed name"); the schema is partial there.
  std::vector<std::string> unseen;
};
// What the program reads from the reply of its tool call: each reader
// builtin, `asSchema`, `field`, `checkFields` and `hasField` applied to the
// reply or to a record or list taken from it, through functions, stages,
// locals, derives, record literals and `choose`.
ReplyContract replyContract(const compiler::Program& program);

// The comment an entry file starts with: its leading `//` lines without the
// slashes, joined by spaces; empty when it starts with something else.
std::string leadingComment(std::string_view source);

// The interface document's schemas as TypeScript declarations (interfaces
// NAMEInputs, NAMEOutputs and NAMEReply, with NAME the program's name in
// PascalCase, and the aliases Inputs, Outputs, Reply), for the kestu Node
// package's run<Inputs, Outputs>; and as a Python module of TypedDicts of the
// same names, for the kestu Python package's run(..., outputs=NAMEOutputs).
std::string typescriptTypes(const base::Value& interfaceDoc);
std::string pythonTypes(const base::Value& interfaceDoc);

// {"name", "description", "inputs", "outputs", "reply", "replyPartial",
// "replyUnseen"}: the document `kestu schema` prints.
base::Value interfaceDocument(const compiler::Program& program, std::string_view description);

}  // namespace kestu::tools
