/*
 * Checks digests against known values, Base64 in both directions with malformed input, and the
 * length and variation of random bytes.
 */
#include "base/crypto.h"

#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace velloran::base {
namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  // Feeding the text in pieces must give the digest of the whole.
  Hasher h(Hasher::Kind::MD5);
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finishHex(), md5Hex("abc"));

  testing::TempDir dir;
  testing::writeAll(dir / "f", "abc");
  auto d = fileDigestHex((dir / "f").string(), Hasher::Kind::SHA256);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, sha256Hex("abc"));
  EXPECT_FALSE(fileDigestHex((dir / "missing").string(), Hasher::Kind::MD5).ok());
}

TEST(Crypto, Base64RoundTripAndRejects) {
  // Lengths 0 to 4 cover each padding case. The last string needs an explicit length because it
  // starts with a NUL byte.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\x10", 3)}) {
    auto back = base64Decode(base64Encode(s));
    ASSERT_TRUE(back.ok()) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(base64Encode("foob"), "Zm9vYg==");
  EXPECT_EQ(*base64Decode("Zm9vYg"), "foob");  // padding optional
  // In order: a foreign character, a lone digit with too few bits for a byte, padding inside the
  // data, and too much padding.
  for (const char* bad : {"Zm9v!", "Z", "Zm=9", "Zm9vY==="}) EXPECT_FALSE(base64Decode(bad).ok()) << bad;
}

TEST(Crypto, RandomBytesDiffer) {
  auto a = secureRandomBytes(32), b = secureRandomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(randomHex(16).size(), 32u);
}

}  // namespace
}  // namespace velloran::base
