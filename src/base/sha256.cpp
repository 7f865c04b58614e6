/*
 * Hashes bytes with SHA-256, either incrementally through an object or in one call, and offers
 * versions that deliver the result through a future. update passes whole 64-byte blocks to
 * compress and keeps the remainder in the buffer; finish pads that remainder and writes out the
 * state words. compress chooses between two block functions that take and leave the state in the
 * same word order, so the buffering and padding code serves both. Between calls to update the
 * buffer holds fewer than 64 bytes, and finish relies on that.
 */
#include "base/sha256.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

// glibc's <sys/platform/x86.h> uses C's _Bool, which clang refuses in C++
// (the fuzz build): there the portable rounds run.
#if defined(__x86_64__) && !defined(__clang__) && __has_include(<sys/platform/x86.h>)
#include <immintrin.h>
// The C library's header is C: clang's C++ has no _Bool (g++ takes it).
#if defined(__clang__)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#define KESTU_SHA_INSTRUCTIONS 1
#endif

namespace kestu::base {
namespace {

// One constant per round, in round order. The instruction path loads them four at a time, so they
// must stay contiguous.
constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t INITIAL[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds count whole blocks into state in place. The sums are meant to wrap modulo 2^32, which
// unsigned arithmetic guarantees.
void compressPortable(std::uint32_t* state, const std::uint8_t* p, std::size_t count) {
  for (; count > 0; --count, p += 64) {
    std::uint32_t w[64];
    // Words are read big-endian whatever the CPU's byte order: the bytes 61 62 63 80 become
    // 0x61626380.
    for (int i = 0; i < 16; ++i)
      w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
             (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
    // Each further word depends on earlier ones only, so the schedule is filled in ascending
    // order; w[16] uses w[0], w[1], w[9] and w[14].
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4],
                  f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 =
          h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
      const std::uint32_t t2 =
          (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The variables shift down starting from h, so that each takes its neighbour's old value
      // before that is overwritten.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef KESTU_SHA_INSTRUCTIONS
// The rounds by the SHA extensions: the state is kept as the two halves
// ABEF and CDGH, and each instruction pair does four rounds.
__attribute__((target("sha,sse4.1,ssse3"))) void compressInstructions(std::uint32_t* state,
                                                                      const std::uint8_t* p,
                                                                      std::size_t count) {
  // Reverses the bytes within each 32-bit lane, turning the big-endian message words into native
  // ones.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // Unaligned loads are used throughout, as neither the state nor the caller's bytes are
  // guaranteed 16-byte alignment.
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
  for (; count > 0; --count, p += 64) {
    const __m128i savedAbef = state0, savedCdgh = state1;
    __m128i msg[4];
#pragma GCC unroll 16
    // Sixteen steps of four rounds. msg is a ring of the last sixteen schedule words: at i = 4 the
    // new W[16..19] replace W[0..3] in msg[0], built from msg[0], msg[1], words 9 to 12 and
    // msg[3].
    for (int i = 0; i < 16; ++i) {
      if (i < 4) {
        msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)),
                                  byteSwap);
      } else {
        // W[t..t+3] from the four words 16, 15, 7 and 2 back.
        const __m128i next = _mm_add_epi32(_mm_sha256msg1_epu32(msg[i % 4], msg[(i + 1) % 4]),
                                           _mm_alignr_epi8(msg[(i + 3) % 4], msg[(i + 2) % 4], 4));
        msg[i % 4] = _mm_sha256msg2_epu32(next, msg[(i + 3) % 4]);
      }
      __m128i words =
          _mm_add_epi32(msg[i % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&K[4 * i])));
      // Two rounds turn the old ABEF into the new CDGH, so only the other half is computed and the
      // operands swap for the next pair. After both pairs state0 and state1 have their original
      // roles again.
      state1 = _mm_sha256rnds2_epu32(state1, state0, words);
      // The round instruction reads only the low two words, so the upper two are moved down for
      // the second pair.
      words = _mm_shuffle_epi32(words, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, words);
    }
    state0 = _mm_add_epi32(state0, savedAbef);
    state1 = _mm_add_epi32(state1, savedCdgh);
  }
  // Undoes the shuffles made on entry, restoring the a to h order that finish reads.
  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}
#endif

}  // namespace

bool sha256Instructions() {
#ifdef KESTU_SHA_INSTRUCTIONS
  // Read once, lazily, from the C library's own probe made at start-up: no
  // second cpuid. 0: not read yet, 1: present, 2: absent.
  static std::atomic<int> known{0};
  // Relaxed order suffices: threads that race here compute the same answer, and no other data
  // depends on the flag.
  int state = known.load(std::memory_order_relaxed);
  if (state == 0) {
    state =
        CPU_FEATURE_ACTIVE(SHA) && CPU_FEATURE_ACTIVE(SSE4_1) && CPU_FEATURE_ACTIVE(SSSE3) ? 1 : 2;
    known.store(state, std::memory_order_relaxed);
  }
  return state == 1;
#else
  return false;
#endif
}

// The code path is fixed per object here; asking for the portable one skips the probe altogether.
Sha256::Sha256(bool portable) : instructions_(!portable && sha256Instructions()) {
  std::memcpy(state_, INITIAL, sizeof state_);
}

void Sha256::compress(const std::uint8_t* blocks, std::size_t count) {
#ifdef KESTU_SHA_INSTRUCTIONS
  if (instructions_) return compressInstructions(state_, blocks, count);
#endif
  compressPortable(state_, blocks, count);
}

void Sha256::update(std::string_view bytes) {
  auto p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t n = bytes.size();
  length_ += n;
  // A partly filled block has to be completed first, since its bytes precede the new ones in the
  // message.
  if (buffered_ > 0) {
    const std::size_t take = std::min(n, sizeof buffer_ - buffered_);
    std::memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    // Still short of a block, so all the input has been absorbed and nothing can be compressed
    // yet.
    if (buffered_ < sizeof buffer_) return;
    compress(buffer_, 1);
    buffered_ = 0;
  }
  // Full blocks are hashed straight from the caller's memory without copying. With an empty
  // buffer, 150 bytes give two blocks and leave 22 to be kept.
  if (n >= 64) {
    compress(p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  if (n > 0) std::memcpy(buffer_, p, n);
  buffered_ = n;
}

Sha256Digest Sha256::finish() {
  // The padding in place: 0x80, zeros to 56 bytes of the last block (one more
  // block when there is no room), then the length in bits, big-endian.
  const std::uint64_t bits = length_ * 8;
  // There is room for this byte because fewer than 64 are buffered.
  buffer_[buffered_++] = 0x80;
  // The length needs the last 8 bytes. A 55-byte message reaches exactly 56 with the marker and
  // fits in one block; a 56-byte message reaches 57 and takes a second.
  if (buffered_ > 56) {
    std::memset(buffer_ + buffered_, 0, sizeof buffer_ - buffered_);
    compress(buffer_, 1);
    buffered_ = 0;
  }
  std::memset(buffer_ + buffered_, 0, 56 - buffered_);
  // For a 3-byte message bits is 24, so buffer_[63] becomes 0x18 and the seven bytes before it are
  // zero.
  for (int i = 0; i < 8; ++i) buffer_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  compress(buffer_, 1);
  buffered_ = 0;
  Sha256Digest out;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j)
      out[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string toHex(const Sha256Digest& digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High nibble first, so the byte 0xab yields "ab".
    hex[2 * i] = DIGITS[digest[i] >> 4];
    hex[2 * i + 1] = DIGITS[digest[i] & 15];
  }
  return hex;
}

std::string sha256Hex(std::string_view bytes) { return toHex(sha256(bytes)); }

Future<Sha256Digest> digest(std::string bytes) {
  // The copy captured by the job shares its state with the returned future, so it can settle that
  // future after this function has returned.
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

// hash is taken by value, so finishing it here leaves the caller's own object unspent.
Future<Sha256Digest> digest(Sha256 hash) {
  Promise<Sha256Digest> promise;
  // The bytes are all in: the digest is finished now, and only it waits for
  // the later turn.
  const bool tooLarge = hash.size() > SHA256_INPUT_LIMIT;
  const Sha256Digest result = hash.finish();
  // The job carries the 32-byte result and the size verdict, not the hashing state.
  loop().post([promise, result, tooLarge]() mutable {
    if (tooLarge) {
      promise.reject(std::make_exception_ptr(std::invalid_argument("SHA256 buffer")));
      return;
    }
    try {
      promise.resolve(result);
    } catch (const std::exception&) {
      promise.reject(std::current_exception());
    }
  });
  return promise.future();
}

}  // namespace kestu::base
