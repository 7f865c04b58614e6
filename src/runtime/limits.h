// The runtime's published constant tables. Every limit is checked before the
// work it bounds, with incremental counters, so it fails at the same point
// every time.
#pragma once

#include <cstddef>

#include "base/safe_integer.h"
#include "compiler/types.h"

namespace kestu::runtime {

// Largest safe integer: an Int's magnitude never exceeds it.
using base::isSafeInteger;
using base::MAX_SAFE_INT64;
using base::MAX_SAFE_INTEGER;

struct RuntimeLimits {
  std::size_t textBytes;  // largest Text value, UTF-8 bytes (unpaired surrogate = 3)
  std::size_t
      inputBytes;  // largest JSON size of a Record, of the inputs record, of a recordFields result
  std::size_t arrayLength;    // most elements of a typed list
  std::size_t recordDepth;    // deepest nesting level of a value inside a Record (root 0)
  std::size_t recordMembers;  // list elements plus map keys, summed over a Record tree
  std::size_t cacheBytes;     // default byte capacity of a runtime cache
};
inline constexpr RuntimeLimits RUNTIME_LIMITS{
    .textBytes = compiler::LIMITS.textBytes,
    .inputBytes = 1048576,
    .arrayLength = 4096,
    .recordDepth = 24,
    .recordMembers = 4096,
    .cacheBytes = 4194304,
};

struct RuntimeCacheLimits {
  std::size_t maxBytes;    // largest byte capacity a cache may be given
  std::size_t maxEntries;  // largest entry capacity a cache may be given
};
inline constexpr RuntimeCacheLimits RUNTIME_CACHE_LIMITS{
    .maxBytes = 64 * 1048576,
    .maxEntries = 4096,
};

struct FunctionSortByLimits {
  std::size_t items;            // most elements sorted by sortBy
  std::size_t keysUtf8Bytes;    // largest canonical size of the list of sort keys
  std::size_t resultUtf8Bytes;  // largest canonical size of the sorted result
};
inline constexpr FunctionSortByLimits FUNCTION_SORT_BY_LIMITS{
    .items = 4096,
    .keysUtf8Bytes = 1048576,
    .resultUtf8Bytes = 1048576,
};

struct TextParseIntLimits {
  std::size_t textUtf8Bytes;   // every Text already satisfies it
  std::uint64_t maxMagnitude;  // largest absolute value parseTextInt yields
};
inline constexpr TextParseIntLimits TEXT_PARSE_INT_LIMITS{
    .textUtf8Bytes = RUNTIME_LIMITS.textBytes,
    .maxMagnitude = MAX_SAFE_INT64,
};

struct RecordJsonLimits {
  std::size_t textUtf8Bytes;  // largest JSON text produced by encodeRecordJson
};
inline constexpr RecordJsonLimits RECORD_JSON_LIMITS{
    .textUtf8Bytes = RUNTIME_LIMITS.textBytes,
};

struct DefaultBudget {
  std::size_t maxSteps;
  std::size_t maxAdapterCalls;
  std::size_t maxConcurrent;
  std::size_t maxQueued;
  std::size_t maxOutputBytes;
  std::size_t deadlineMs;
};
inline constexpr DefaultBudget DEFAULT_BUDGET{
    .maxSteps = 100000,
    .maxAdapterCalls = 64,
    .maxConcurrent = 4,
    .maxQueued = 256,
    .maxOutputBytes = 1048576,
    .deadlineMs = 15000,
};

}  // namespace kestu::runtime
