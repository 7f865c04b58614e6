// The fixed step charges of evaluation, in one place, so that the evaluator
// that charges them and the cost bound (cost.h) that predicts them read the
// same numbers. Charges that follow a size (code units, elements, members)
// are stated where they are charged; the fixed parts are named here.
#pragma once

#include <cstdint>

namespace kestu::runtime::charges {

// Every expression node evaluated, before its kind is examined.
inline constexpr std::int64_t NODE = 1;
// Every derive of a run, whether computed or served from the cache.
inline constexpr std::int64_t DERIVE = 1;
// `present`, `orElse` and `require`, after their operand.
inline constexpr std::int64_t OPTIONAL_TEST = 1;
// `at`, for reading the element; `schemaField`, for the lookup.
inline constexpr std::int64_t ELEMENT_READ = 1;
// Each element visited by a stage, a numeric list built-in or a repeat
// iteration; each element, key or piece counted by a text or record helper.
inline constexpr std::int64_t PER_ELEMENT = 1;
// The bit operations (`INT_BITS_LIMITS.logicalSteps`).
inline constexpr std::int64_t INT_BITS = 32;
// A Truth field check that finds a map examines it first.
inline constexpr std::int64_t TRUTH_MAP_TEST = 2;
// `checkFields` building its report.
inline constexpr std::int64_t FIELD_REPORT = 5;
// `resultValue` wrapping its payload, on top of the copy work.
inline constexpr std::int64_t RESULT_WRAP = 2;
// `resultMatch` taking the Result apart, on top of the copy work.
inline constexpr std::int64_t RESULT_UNWRAP = 1;

}  // namespace kestu::runtime::charges
