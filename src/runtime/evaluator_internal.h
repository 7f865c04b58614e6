// Pieces the evaluator's files share: label helpers and the rules that both
// the synchronous and the coroutine walk hand over to once their operands
// are known.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/program.h"
#include "runtime/context.h"
#include "runtime/values.h"

namespace kestu::runtime {

namespace detail {

extern const std::u16string TYPE_INT;
extern const std::u16string TYPE_FLOAT;
extern const std::u16string TYPE_TEXT;
extern const std::u16string TYPE_TRUTH;
extern const std::u16string TYPE_RECORD;
extern const std::u16string TYPE_UNKNOWN;
extern const std::u16string TYPE_EMPTY_ARRAY;
extern const std::u16string TYPE_TEXT_LIST;
extern const std::u16string TYPE_INT_LIST;
extern const std::u16string TYPE_FLOAT_LIST;
extern const std::u16string TYPE_TRUTH_LIST;

const base::Value& yes();
const base::Value& no();

// One of Int[], Float[], Text[], Truth[], Record[].
bool isTypedListLabel(std::u16string_view label);
// The label without one "?" and then without "[]".
std::u16string itemType(std::u16string_view label);
std::int64_t intOf(const base::Value& v);

}  // namespace detail

Typed arrayLiteral(const std::vector<Typed>& items);
Typed recordLiteral(EvaluationContext& ctx, const compiler::Node* node, const std::vector<Typed>& fields);

void atCheckArray(const TypedValueRecord& array);
Typed atFinish(EvaluationContext& ctx, const compiler::Node* node, const TypedValueRecord& array,
               const TypedValueRecord& index);

}  // namespace kestu::runtime
