// Request intake: standard input read into one buffer reserved up front.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kestu::host {

inline constexpr std::size_t REQUEST_LIMIT = 16777216;
// The limit, one probe byte that proves it was exceeded, a terminating zero.
inline constexpr std::size_t REQUEST_BUFFER_SIZE = REQUEST_LIMIT + 2;

struct Request {
  std::string text;                  // empty when `error` is set
  std::optional<std::string> error;  // "NATIVE_TRANSPORT_LIMIT" or "NATIVE_REQUEST"
};

// Reads `fd` to its end (or one byte past the limit). Throws
// std::runtime_error when the buffer cannot be reserved or a read fails.
Request readRequest(int fd);

}  // namespace kestu::host
