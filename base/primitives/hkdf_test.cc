/*
 * Checks HKDF against fixed vectors and at the edges of its allowed output length. The SHA-256
 * test compares the extracted key, the expanded output and the combined call; the SHA-512 test
 * checks Extract alone and then the combined call. The last test needs no expected bytes, since it
 * looks only at sizes, errors and how outputs of different length relate.
 */
#include "base/primitives/hkdf.h"

#include <gtest/gtest.h>

#include "base/primitives/test_hex.h"

namespace primitives {
namespace {

// One set of inputs with both expected stages. Keeping prk beside okm shows whether a mismatch
// began in Extract or only in Expand.
struct HkdfVector {
  const char* name;
  base::Bytes ikm;
  base::Bytes salt;
  base::Bytes info;
  size_t length;
  const char* prk;
  const char* okm;
};

TEST(HkdfTest, Rfc5869Sha256Vectors) {
  // The lengths exercise the block loop: 42 bytes need one full SHA-256 block and 10 bytes of a
  // second, while 82 need two full blocks and 18 bytes of a third. The 80-byte salt in case 2 is
  // longer than SHA-256's 64-byte block, so HMAC has to hash it first.
  const HkdfVector vectors[] = {
      {"case 1", base::Bytes(22, 0x0b), Hex("000102030405060708090a0b0c"),
       Hex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2",
       Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a"
           "2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f"),
       Hex("606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a"
           "8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf"),
       Hex("b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9da"
           "dbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
       82, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3 (empty salt and info)",
       base::Bytes(22, 0x0b),
       {},
       {},
       42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const HkdfVector& v : vectors) {
    SCOPED_TRACE(v.name);
    const auto prk = HkdfSha256Extract(v.salt, v.ikm);
    EXPECT_EQ(HexOf(prk), v.prk);
    auto okm = HkdfSha256Expand(prk, v.info, v.length);
    // This must be an ASSERT, because the next check dereferences the result.
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(HexOf(*okm), v.okm);
    auto one_call = HkdfSha256(v.salt, v.ikm, v.info, v.length);
    ASSERT_TRUE(one_call.has_value());
    EXPECT_EQ(*one_call, *okm);
  }
}

// RFC 5869 has no SHA-512 case; these are its case 1 and 3 inputs run through OpenSSL's HKDF.
TEST(HkdfTest, Sha512MatchesOpenSsl) {
  // Here 42 bytes fit in a single 64-byte block, so these vectors never reach a second round; the
  // 65-byte request in LengthBound does.
  const HkdfVector vectors[] = {
      {"case 1 inputs", base::Bytes(22, 0x0b), Hex("000102030405060708090a0b0c"),
       Hex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "665799823737ded04a88e47e54a5890bb2c3d247c7a4254a8e61350723590a26c36238127d8661b88cf80ef802"
       "d57e2f7cebcf1e00e083848be19929c61b4237",
       "832390086cda71fb47625bb5ceb168e4c8e26a1a16ed34d9fc7fe92c1481579338da362cb8d9f925d7cb"},
      {"case 3 inputs",
       base::Bytes(22, 0x0b),
       {},
       {},
       42,
       "fd200c4987ac491313bd4a2a13287121247239e11c9ef82802044b66ef357e5b194498d0682611382348572a7b"
       "1611de54764094286320578a863f36562b0df6",
       "f5fa02b18298a72a8c23898a8703472c6eb179dc204c03425c970e3b164bf90fff22d04836d0e2343bac"},
  };
  for (const HkdfVector& v : vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(HexOf(HkdfSha512Extract(v.salt, v.ikm)), v.prk);
    auto okm = HkdfSha512(v.salt, v.ikm, v.info, v.length);
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(HexOf(*okm), v.okm);
  }
}

TEST(HkdfTest, LengthBound) {
  const auto prk256 = HkdfSha256Extract({}, base::AsBytes("ikm"));
  const auto prk512 = HkdfSha512Extract({}, base::AsBytes("ikm"));
  // Exactly 255 blocks is still allowed: 8160 bytes here and 16320 for SHA-512. One byte more must
  // fail in both cases.
  auto longest256 = HkdfSha256Expand(prk256, {}, 255 * 32);
  ASSERT_TRUE(longest256.has_value());
  EXPECT_EQ(longest256->size(), 255u * 32);
  auto longest512 = HkdfSha512Expand(prk512, {}, 255 * 64);
  ASSERT_TRUE(longest512.has_value());
  // A shorter output is a prefix of a longer one.
  auto shorter = HkdfSha512Expand(prk512, {}, 65);
  ASSERT_TRUE(shorter.has_value());
  // The 65 bytes cover one whole block and the first byte of the next. The comparison reads as
  // many bytes from the longer output as the shorter one holds, so the longer one must be the
  // second range.
  EXPECT_TRUE(std::equal(shorter->begin(), shorter->end(), longest512->begin()));

  auto too_long256 = HkdfSha256Expand(prk256, {}, 255 * 32 + 1);
  ASSERT_FALSE(too_long256.has_value());
  EXPECT_TRUE(base::Is(too_long256.error(), ErrHkdfLength));
  // This goes through the combined function to show that it passes on the error from Expand. The
  // salt and key values do not matter, since the length alone causes the refusal.
  auto too_long512 = HkdfSha512(prk512, base::AsBytes("ikm"), {}, 255 * 64 + 1);
  ASSERT_FALSE(too_long512.has_value());
  EXPECT_TRUE(base::Is(too_long512.error(), ErrHkdfLength));

  // Zero length is a valid request that gives an empty result, not an error.
  auto empty = HkdfSha256Expand(prk256, {}, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace primitives
