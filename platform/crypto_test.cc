/*
 * Compares the digests with known answers, and checks random bytes for their length and for
 * differing between calls.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(CryptoTest, Sha256HexOfKnownInputs) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // "abc" pins the byte order and the lower-case digits of the hexadecimal form as well as the
  // digest.
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoTest, HmacSha256HexMatchesTheStandardVectors) {
  struct Case {
    std::string key;
    std::string data;
    const char* want;
  } cases[] = {
      // RFC 4231, test cases 1, 2 and 6 (a key longer than the block).
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // Empty inputs, and data holding zero bytes.
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) EXPECT_EQ(HmacSha256Hex(c.key, c.data), c.want) << c.data;
  // The explicit length 3 keeps the zero byte and the "b" after it. If hashing stopped at the
  // zero, both sides would be the HMAC of "a" and come out equal.
  EXPECT_NE(HmacSha256Hex("k", std::string("a\0b", 3)), HmacSha256Hex("k", "a"));
  EXPECT_NE(HmacSha256Hex("k1", "a"), HmacSha256Hex("k2", "a"));
}

TEST(CryptoTest, RandomBytesHaveTheLengthAsked) {
  EXPECT_EQ(RandomBytes(32).size(), 32u);
  // Two draws of 32 bytes agree by chance with a probability of 1 in 2^256, so equality means a
  // broken source.
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
}

}  // namespace
}  // namespace platform
