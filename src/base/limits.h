// The transport limits the runner publishes and enforces, in one place below
// both the wire codec (which publishes them in the profile's limits record)
// and the host (which reads requests, writes responses and moves frames
// against them): the host may not include wire headers, and no copy of a
// figure can drift from the published one.
#pragma once

#include <cstddef>

namespace kestu::base {

inline constexpr std::size_t TRANSPORT_LIMIT = 16777216;  // bytes of one request or response line
inline constexpr std::size_t FRAME_LIMIT = 65536;         // bytes of one frame body

}  // namespace kestu::base
