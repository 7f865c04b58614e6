// The largest safe integer and the one test for it. Every integer of
// magnitude up to 2^53 - 1 is exact in binary64 and distinct from its
// neighbours; Int values, counters and published sizes stay within it.
#pragma once

#include <cstdint>

namespace kestu::base {

inline constexpr std::int64_t MAX_SAFE_INT64 = 9007199254740991;  // 2^53 - 1
inline constexpr double MAX_SAFE_INTEGER = static_cast<double>(MAX_SAFE_INT64);

// True for an integral number of magnitude at most MAX_SAFE_INTEGER; false
// for NaN and the infinities. Tested without a libm call: within the range
// the conversion to a 64-bit integer is exact.
inline bool isSafeInteger(double x) {
  return x >= -MAX_SAFE_INTEGER && x <= MAX_SAFE_INTEGER &&
         x == static_cast<double>(static_cast<std::int64_t>(x));
}

}  // namespace kestu::base
