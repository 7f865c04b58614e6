/*
 * Checks SHA-256 digests in three ways: against known vectors, between the default and portable
 * code with input fed whole or in pieces, and through the asynchronous digest call. That call
 * reports its outcome, including refusal of oversized input, through a future that settles only
 * when the loop runs.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kestu::base {
namespace {

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  // The 56-byte input leaves no room in its 64-byte block for the padding and length, so a second
  // block is needed. The last input gives its length explicitly because a plain "\0" would convert
  // to an empty string.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("\0", 1), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(c.input), c.hex) << c.input.size();
    EXPECT_EQ(toHex(sha256(c.input)), c.hex);
  }
}

// The SHA instructions (where this CPU has them) and the portable code give
// the same digest for every length around the block and padding boundaries,
// however the bytes are fed in.
TEST(Sha256, InstructionsPortableAndStreamedAgree) {
  std::string bytes;
  // 131 is odd, so the pattern repeats only after 256 bytes and neighbouring blocks differ.
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) & 0xff));
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string_view input(bytes.data(), n);
    // Passing true selects the portable code.
    Sha256 portable(true);
    portable.update(input);
    const Sha256Digest expected = portable.finish();
    EXPECT_EQ(sha256(input), expected) << n;
    // Pieces just below, at and above the 64-byte block, besides very small ones.
    for (std::size_t piece : {1, 3, 63, 64, 65}) {
      Sha256 streamed;
      for (std::size_t at = 0; at < n; at += piece) streamed.update(input.substr(at, piece));
      EXPECT_EQ(streamed.size(), n);
      EXPECT_EQ(streamed.finish(), expected) << n << " in pieces of " << piece;
    }
  }
  // The portable code against a known vector too, where the default is the instructions.
  Sha256 portable(true);
  portable.update("abc");
  EXPECT_EQ(toHex(portable.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, DigestSettlesOnALaterTurn) {
  auto f = digest("abc");
  EXPECT_FALSE(f.settled());
  loop().runUntilIdle();
  ASSERT_TRUE(f.fulfilled());
  EXPECT_EQ(toHex(f.get()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, DigestLimit) {
  auto atLimit = digest(std::string(SHA256_INPUT_LIMIT, 'x'));
  // One byte over the limit: the call itself does not throw, and the refusal arrives later as a
  // rejected future.
  auto over = digest(std::string(SHA256_INPUT_LIMIT + 1, 'x'));
  EXPECT_FALSE(over.settled());
  loop().runUntilIdle();
  ASSERT_TRUE(atLimit.fulfilled());
  EXPECT_EQ(atLimit.get(), sha256(std::string(SHA256_INPUT_LIMIT, 'x')));
  ASSERT_TRUE(over.rejected());
  try {
    over.get();
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "SHA256 buffer");
  }
}

}  // namespace
}  // namespace kestu::base
