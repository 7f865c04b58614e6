// Named records and Results: values of a schema or Result type that the
// runtime itself made, from this very program, through the operation that
// checked them. The proof is an evidence entry in the plan's identity-keyed
// side tables (keyed by the typed value, holding a weak reference, so the
// evidence never keeps a value alive); a look-alike value built any other
// way, or carried to another program's plan, has none and is refused.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/loop.h"
#include "compiler/program.h"
#include "runtime/context.h"
#include "runtime/plan.h"
#include "runtime/values.h"

namespace kestu::runtime {

// Moves a typed value into a declared type: evidence-carrying values pass
// unchanged (and must carry matching evidence), everything else is
// re-admitted at the type.
Typed typedTransition(const Typed& item, const std::u16string& type, EvaluationContext& ctx);

// The schema entry, when `item` is a value admitted under schema `name` of
// this plan; else VALUE_TYPE.
const SchemaEntry& requireNamed(const Typed& item, const std::u16string& name,
                                EvaluationContext& ctx);

// `asSchema`: checks the schema's fields in declaration order and records
// evidence for a new typed value holding the very same Record.
Typed admitNamed(const Typed& record, const std::u16string& name, EvaluationContext& ctx);

// Raises `code` with "Schema <name>, field <quoted key>, expected <type>,
// index=<index>." after a check.
[[noreturn]] void schemaFailure(std::string_view code, const SchemaEntry& schema,
                                const compiler::SchemaFieldDecl& field, EvaluationContext& ctx,
                                std::int64_t index = -1);

struct RequiredResult {
  const ResultEntry* descriptor = nullptr;
  const ResultEvidence* evidence = nullptr;
};

// The Result entry and evidence, when `item` was made by `resultValue` for
// declaration `name` of this plan; else VALUE_TYPE.
RequiredResult requireResult(const Typed& item, const std::u16string& name, EvaluationContext& ctx);

// The work of copying a payload of reader domain `type`, charged as steps by
// the callers.
std::size_t resultCopyWork(const Value& value, std::u16string_view type, EvaluationContext& ctx);

// `resultValue`: the map {tag, value} typed with the Result's name, with
// evidence {token, tag, payload}.
Typed constructResult(const Typed& child, const std::u16string& name, const std::u16string& tag,
                      EvaluationContext& ctx);

// `resultMatch`, up to the handler call: checks the Result (named by the
// static type of the node's `value` operand), charges the match, and
// returns the handler to call (the program function named by `ok` or `err`)
// and its one argument. The evaluator invokes it and checks afterwards.
struct ResultMatch {
  const PlanFunction* handler = nullptr;
  Typed argument;
};
ResultMatch matchResult(const Typed& item, const compiler::Node& expression,
                        EvaluationContext& ctx);

// Reuse counters of a run that resultDependencyVersion feeds.
struct DependencyMetrics {
  std::int64_t dependencyHashes = 0;
};

// The content version "h:<hash>" of a Result-typed derive: equal for equal
// tag and payload of the same program and declaration, whatever their
// identities. Completes on a later turn; every failure arrives through the
// task. `ctx` and `metrics` must outlive it.
base::Task<std::u16string> resultDependencyVersion(Typed item, std::u16string type,
                                                   EvaluationContext& ctx,
                                                   DependencyMetrics& metrics);

// Whether `value` matches the scalar reader domain `type` (2 steps before a
// map is examined as an unknown Truth).
bool matchesFieldType(const Value& value, std::u16string_view type, EvaluationContext& ctx);

// The `checkFields` report of a mismatch (`code` FIELD_MISSING, FIELD_TYPE
// or FIELD_ITEM_TYPE, the field's key and type, the item's index or -1), or
// of none (code "OK", empty key and type, index -1), admitted as a Record.
Value fieldReport(std::u16string_view code, std::u16string_view field, std::u16string_view expected,
                  std::int64_t index);
// The longest code a report can hold.
inline constexpr std::u16string_view LONGEST_FIELD_CODE = u"FIELD_ITEM_TYPE";

// `checkFields`: the first mismatch in declaration order, reported as the
// Record {valid, code, field, expected, index}; never raises for one.
Value checkRecordFields(const Value& record, const std::vector<compiler::FieldType>& fields,
                        EvaluationContext& ctx);

}  // namespace kestu::runtime
