// Record JSON (`toJson`): a Record as deterministic JSON text — keys sorted
// by UTF-16 code units, no whitespace, the record JSON number form — built
// piece by piece so that its size and step cost are charged as it grows.
#pragma once

#include <string>

#include "runtime/context.h"
#include "runtime/values.h"

namespace kestu::runtime {

// The JSON text of a Record value, admitted as Text. JSON_TEXT_BYTES at the
// piece that would pass 65536 UTF-8 bytes.
Value encodeRecordJson(const Value& record, EvaluationContext& ctx);

// A map's keys sorted by UTF-16 code units (stable merge sort, charged).
Value jsonRecordNames(const Value& map, EvaluationContext& ctx);

// The record JSON number form: "-0.0" for negative zero, decimal digits for a
// safe integer, otherwise the shortest round-tripping significand and a
// decimal exponent ("5e-1", "1.5e0", "9.007199254740992e15"). Charges one
// step per precision tried for numbers of the last kind.
std::u16string jsonNumberText(double value, EvaluationContext& ctx);

}  // namespace kestu::runtime
