// SHA-256 (FIPS 180-4) for source digests and version hashes. Computed with
// the CPU's SHA instructions where the C library's start-up probe found
// them, by portable code otherwise; nothing here runs before it is used.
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

// An incremental digest: bytes are taken in as they are produced, so a text
// need not be held whole to be hashed.
class Sha256 {
 public:
  // With `portable`, the portable code even where the SHA instructions are
  // present (tests compare the two).
  explicit Sha256(bool portable = false);
  void update(std::string_view bytes);
  // The digest of everything taken in; the object is spent afterwards.
  Sha256Digest finish();
  std::uint64_t size() const { return length_; }

 private:
  void compress(const std::uint8_t* blocks, std::size_t count);

  std::uint32_t state_[8];
  std::uint8_t buffer_[64];
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;
  bool instructions_;
};

// Whether this CPU's SHA instructions are used.
bool sha256Instructions();

Sha256Digest sha256(std::string_view bytes);
// 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);
std::string toHex(const Sha256Digest& digest);

// Asynchronous digest: the hash is computed and the future settled on a
// later turn of the loop. More than SHA256_INPUT_LIMIT bytes rejects the
// future with std::invalid_argument("SHA256 buffer").
Future<Sha256Digest> digest(std::string bytes);
// The same for bytes `hash` has already taken in as they were produced:
// settles on a later turn, and rejects past SHA256_INPUT_LIMIT bytes alike.
Future<Sha256Digest> digest(Sha256 hash);

}  // namespace kestu::base
