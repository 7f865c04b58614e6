// The one libcrypto call the command line's request code makes, answered by
// the portable digest in the WebAssembly build, which has no OpenSSL.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "base/sha256.h"

#define SHA256_DIGEST_LENGTH 32

inline unsigned char* SHA256(const unsigned char* data, std::size_t size, unsigned char* out) {
  auto digest =
      kestu::base::sha256Portable(std::string_view(reinterpret_cast<const char*>(data), size));
  std::memcpy(out, digest.data(), digest.size());
  return out;
}
