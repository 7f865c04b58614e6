// Collection and record helpers shared by the list and record kinds:
// record work (members, for step charges), the canonical-bytes family that
// bounds a list's canonical size before it is built, `keys`, and the field
// updates of `withField` / `withoutField`.
//
// Every limit is checked with incremental counters before the result is
// built, so a limit fails at the same point every time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/context.h"
#include "runtime/values.h"

namespace kestu::runtime {

// Members of a value: list elements and map entries over the whole tree.
// RECORD_LIMIT "Record depth limit" past depth 24, "Record member limit"
// past 4096 members. Charges nothing.
std::size_t recordWork(const Value& value);

// A caller-owned canonical byte count that runs over several elements.
struct CanonicalByteState {
  std::size_t bytes = 0;
};

// Each adds exactly the UTF-8 length of canonical(value) to `state.bytes`,
// failing at the first addition that passes its kind's result limit
// (1048576) with the kind's own code.
void appendCanonicalBytes(const Value& value, CanonicalByteState& state, EvaluationContext& ctx);
void concatCanonicalBytes(const Value& value, CanonicalByteState& state, EvaluationContext& ctx);
void filterCanonicalBytes(const Value& value, CanonicalByteState& state, EvaluationContext& ctx);
void sortByCanonicalBytes(const Value& value, CanonicalByteState& state, EvaluationContext& ctx);

// The list kinds whose whole result is bounded before it is built.
enum class ListResult { Append, Concat, Filter, SortBy };

// Counts the canonical size of a list of `count` elements about to be built
// (`element(source, i)` is element i): the brackets, a comma between
// elements and each element's canonical text, failing at the first byte past
// the kind's limit with its code. Checks the signal before every element.
void listResultBytes(ListResult kind, std::size_t count,
                     const Value& (*element)(const void* source, std::size_t i), const void* source,
                     EvaluationContext& ctx);

// The `keys` operation: the record's keys sorted by UTF-16 code units, as an
// immutable list of texts. Charges one step per key and per comparison step.
Value recordKeys(const Value& record, EvaluationContext& ctx);

// `withField` (value present, remove false) and `withoutField` (remove true):
// a new Record typed `Record`. The record itself is never changed.
Typed recordFields(const Value& record, const std::u16string& key, const Value* value, bool remove,
                   EvaluationContext& ctx);

// Stable bottom-up merge sort of texts by UTF-16 code units, with the step
// charges of `keys` and record JSON: one step per comparison plus one per
// code-unit position examined. `checkAfterCompare` adds the check that
// record JSON makes after every comparison.
void sortKeysCharged(std::vector<const std::u16string*>& keys, EvaluationContext& ctx,
                     bool checkAfterCompare);

}  // namespace kestu::runtime
