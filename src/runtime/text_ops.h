// Text operations of the `textOp` kind: join, split, contains, startsWith,
// endsWith. Sizes are measured before anything is built, so an oversized
// join costs no allocation and split never collects more than one piece past
// its limit.
#pragma once

#include <string>
#include <string_view>

#include "runtime/context.h"
#include "runtime/values.h"

namespace kestu::runtime {

// `value` is a list of texts for "join" and a text otherwise; `argument` a
// text. Text for join, Text[] for split, Truth for the three tests.
Typed textOperation(std::u16string_view op, const Value& value, const Value& argument,
                    EvaluationContext& ctx);

// Raises TEXT_JOIN_BYTES when joining `values` with `separator` would pass
// 65536 UTF-8 bytes; counts a surrogate pair split across pieces as the pair
// the joined text will hold.
void textJoinBytes(const base::List& values, const std::u16string& separator,
                   EvaluationContext& ctx);

}  // namespace kestu::runtime
