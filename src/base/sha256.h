// SHA-256 (FIPS 180-4) for source digests and version hashes, computed by
// OpenSSL's libcrypto.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/loop.h"

namespace kestu::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The most bytes digest() accepts, as the host's digest service.
inline constexpr std::size_t SHA256_INPUT_LIMIT = 16777216;

Sha256Digest sha256(std::string_view bytes);
// 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);
std::string toHex(const Sha256Digest& digest);

// Asynchronous digest: the hash is computed and the future settled on a
// later turn of the loop. More than SHA256_INPUT_LIMIT bytes rejects the
// future with std::invalid_argument("SHA256 buffer").
Future<Sha256Digest> digest(std::string bytes);

}  // namespace kestu::base
