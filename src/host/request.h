// Request intake: standard input read into one buffer reserved up front.
// Reading and checking are two steps so that the host can confine itself
// between them, before any request byte is interpreted.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/limits.h"

namespace kestu::host {

inline constexpr std::size_t REQUEST_LIMIT = base::TRANSPORT_LIMIT;
// The limit, one probe byte that proves it was exceeded, a terminating zero.
inline constexpr std::size_t REQUEST_BUFFER_SIZE = REQUEST_LIMIT + 2;

// The request stays in the buffer it was read into: the toolchain parses it
// from there, so it is never copied (nor counted against the memory cap).
struct Request {
  std::shared_ptr<const char> buffer;  // the intake mapping; null when `error` is set
  std::string_view text;               // empty when `error` is set
  std::optional<std::string> error;    // "NATIVE_TRANSPORT_LIMIT" or "NATIVE_REQUEST"
};

// The bytes of standard input, read but not yet looked at.
class Intake {
 public:
  // Reads `fd` to its end (or one byte past the limit). Throws
  // std::runtime_error when the buffer cannot be reserved, a read fails, or
  // a termination request interrupts the read.
  static Intake read(int fd);

  // The request as the driver sees it: within the limit and strict UTF-8,
  // or the error that refuses it. An accepted request shares this buffer,
  // which stays mapped while either holds it.
  Request check() const;
  std::size_t size() const { return held_; }

 private:
  Intake() = default;
  std::shared_ptr<char> data_;  // REQUEST_BUFFER_SIZE bytes, mapped
  std::size_t held_ = 0;
};

}  // namespace kestu::host
