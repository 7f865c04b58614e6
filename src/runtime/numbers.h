// Numbers, truth and comparison: exact Int arithmetic that refuses to leave
// the safe-integer range, finite Float arithmetic, three-valued Truth, the
// comparisons, unsigned 32-bit bit operations and the two text-to-number
// parsers with their step charges.
#pragma once

#include <string>
#include <string_view>

#include "runtime/context.h"
#include "runtime/values.h"

namespace kestu::runtime {

// "+", "-", "*" or "/" on two typed numbers: Int, Float or UNKNOWN typed
// Unknown.
Typed numeric(std::u16string_view op, const Typed& a, const Typed& b);

// Exact "+", "-" or (any other operator) "*" of two safe integers; INT_OVERFLOW
// outside the safe range. Non-integers are misuse (std::invalid_argument).
double intOperation(std::u16string_view op, double a, double b);

// The value itself when it is UNKNOWN, "yes" or "no"; else VALUE_TYPE.
const Value& truthValue(const Value& v);

// "==", "!=", ">", ">=", "<", "<=": "yes"/"no" (or UNKNOWN) typed Truth.
Typed compare(std::u16string_view op, const Typed& a, const Typed& b);

// "and", "or", "xor", "not", "shl", "shr" on unsigned 32-bit values; costs
// 32 steps. `argument` is null for "not".
Typed intBits(std::u16string_view op, const Typed& receiver, const Typed& argument,
              EvaluationContext& ctx);

// The complete canonical decimal form of an Int; one step per code unit.
Value parseTextInt(const std::u16string& text, EvaluationContext& ctx);

// A complete decimal literal to the nearest binary64 (ties to even), with
// exact integer arithmetic and a fixed step cost model.
Typed textParseFloat(const Typed& receiver, EvaluationContext& ctx);

// The shared "yes" and "no" texts.
const Value& yesValue();
const Value& noValue();

}  // namespace kestu::runtime
