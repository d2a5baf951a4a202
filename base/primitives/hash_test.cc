/*
 * Checks SHA-256 and SHA-512 against fixed digests, hashing each input once in a single call and
 * once through a hasher fed in pieces, so both paths must give the same hex. A second test covers
 * copying a hasher midway and using it again after Final.
 */
#include "base/primitives/hash.h"

#include <gtest/gtest.h>

#include <string>

#include "base/primitives/test_hex.h"

namespace primitives {
namespace {

struct HashVector {
  std::string message;
  size_t repeat;
  const char* sha256;
  const char* sha512;
};

// FIPS 180-2 examples and the classic empty input.
const HashVector kVectors[] = {
    {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877e"
     "ec2f63b931bd47417a81a538327af927da3e"},
    {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
     "ebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577"
     "c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

TEST(HashTest, PublishedVectorsOneShotAndIncremental) {
  for (const HashVector& v : kVectors) {
    std::string whole;
    for (size_t i = 0; i < v.repeat; ++i) whole += v.message;
    EXPECT_EQ(HexOf(Sha256(base::AsBytes(whole))), v.sha256);
    EXPECT_EQ(HexOf(Sha512(base::AsBytes(whole))), v.sha512);

    // Uneven pieces cross the block boundaries at odd places.
    Sha256Hasher h256;
    Sha512Hasher h512;
    // The empty vector skips this loop, so it also checks Final with no Update before it.
    for (size_t at = 0; at < whole.size();) {
      // Sizes stay between 1 and 97: offset 0 takes 1 byte, 1 takes 2, 3 takes 4, and 127 takes
      // 31. The min keeps the last piece inside the input.
      const size_t piece = std::min<size_t>(at % 97 + 1, whole.size() - at);
      const base::ByteSpan bytes = base::AsBytes(whole).subspan(at, piece);
      h256.Update(bytes);
      h512.Update(bytes);
      at += piece;
    }
    EXPECT_EQ(HexOf(h256.Final()), v.sha256);
    EXPECT_EQ(HexOf(h512.Final()), v.sha512);
  }
}

TEST(HashTest, CopyForksAndFinalStartsOver) {
  Sha256Hasher a;
  a.Update(base::AsBytes("ab"));
  // The copy needs its own state. If the two shared it, the different last letters would mix and
  // both digests would be wrong.
  Sha256Hasher fork = a;
  a.Update(base::AsBytes("c"));
  fork.Update(base::AsBytes("x"));
  EXPECT_EQ(a.Final(), Sha256(base::AsBytes("abc")));
  EXPECT_EQ(fork.Final(), Sha256(base::AsBytes("abx")));
  // After Final the hasher holds an empty input again.
  EXPECT_EQ(a.Final(), Sha256({}));

  Sha512Hasher b;
  b.Update(base::AsBytes("abc"));
  EXPECT_EQ(b.Final(), Sha512(base::AsBytes("abc")));
  EXPECT_EQ(b.Final(), Sha512({}));
}

}  // namespace
}  // namespace primitives
