/*
 * Checks the hashing functions against fixed expected digests, the stream against the one-shot
 * hash, and the comparison against digests that differ by a single bit.
 */
#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block), and the empty message.
TEST(HmacSha256, KnownVectors) {
  struct Case {
    std::string key;
    std::string message;
    const char* hex;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    // The message is printed on failure to tell which case broke.
    EXPECT_EQ(crypto::Hex(crypto::HmacSha256(c.key, c.message)), c.hex) << c.message;
  }
}

TEST(Sha256, KnownVector) {
  EXPECT_EQ(crypto::Hex(crypto::Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Pieces of any size give the one-shot digest.
TEST(Sha256Stream, PiecesGiveTheWholeDigest) {
  std::string data;
  // The cast keeps the low eight bits, so the values wrap; as 7 is odd, all 256 byte values occur
  // before the pattern repeats.
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 7);
  // SHA-256 works on 64-byte blocks: 63 makes pieces straddle them, 64 matches them exactly, and
  // 5000 is the whole data at once.
  for (std::size_t piece : {1u, 63u, 64u, 1000u, 5000u}) {
    crypto::Sha256Stream s;
    // The last piece may be short, as substr stops at the end: pieces of 63 leave 23 bytes.
    for (std::size_t at = 0; at < data.size(); at += piece) s.Update(data.substr(at, piece));
    EXPECT_EQ(crypto::Hex(s.Final()), crypto::Hex(crypto::Sha256(data))) << piece;
  }
}

TEST(DigestsEqual, TellsAnyDifference) {
  const crypto::Digest a = crypto::Sha256("a");
  crypto::Digest b = a;
  EXPECT_TRUE(crypto::DigestsEqual(a, b));
  // Flips one bit in the last byte, which a comparison ending early would miss.
  b.back() ^= 1;
  EXPECT_FALSE(crypto::DigestsEqual(a, b));
  // Restored first, so that the first byte is the only difference.
  b = a;
  b.front() ^= 0x80;
  EXPECT_FALSE(crypto::DigestsEqual(a, b));
}

}  // namespace
