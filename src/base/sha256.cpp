#include "base/sha256.h"

// The low-level digest computes in place: no provider lookup, no library
// initialisation and no configuration file, so a digest opens nothing.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <new>
#include <stdexcept>

namespace kestu::base {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, bytes.data(), bytes.size()) != 1 ||
      SHA256_Final(out.data(), &ctx) != 1)
    throw std::runtime_error("SHA256");
  return out;
}

std::string toHex(const Sha256Digest& digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = DIGITS[digest[i] >> 4];
    hex[2 * i + 1] = DIGITS[digest[i] & 15];
  }
  return hex;
}

std::string sha256Hex(std::string_view bytes) { return toHex(sha256(bytes)); }

Future<Sha256Digest> digest(std::string bytes) {
  Promise<Sha256Digest> promise;
  // Refusals settle on a later turn too, so callers see one order either way.
  loop().post([promise, bytes = std::move(bytes)]() mutable {
    if (bytes.size() > SHA256_INPUT_LIMIT) {
      promise.reject(std::make_exception_ptr(std::invalid_argument("SHA256 buffer")));
      return;
    }
    try {
      promise.resolve(sha256(bytes));
    } catch (const std::exception&) {
      promise.reject(std::current_exception());
    }
  });
  return promise.future();
}

}  // namespace kestu::base
