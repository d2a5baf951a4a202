/*
 * Checks key derivation, signing and verification against the RFC's vectors, then the refusal of
 * malformed keys and signatures. For each vector the seed is the only key input: the public key
 * and the secret key are derived from it and compared with the published values before they are
 * used to sign and verify.
 */
#include "base/primitives/ed25519.h"

#include <gtest/gtest.h>

#include "base/primitives/hash.h"
#include "base/primitives/test_hex.h"

namespace primitives {
namespace {

// The fixed-size fields stay hex text, so a mismatch prints in the form in which the vector is
// written; the message is held as bytes because it may be empty or computed.
struct SignVector {
  const char* name;
  const char* seed;
  const char* public_key;
  base::Bytes message;
  const char* signature;
};

// RFC 8032 section 7.1: tests 1-3 and SHA(abc).
TEST(Ed25519Test, Rfc8032Vectors) {
  const SignVector vectors[] = {
      {"test 1",
       "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       {},
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
       "f9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", Hex("72"),
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", Hex("af82"),
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76098"
       "4dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"test SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       base::ToBytes(Sha512(base::AsBytes("abc"))),
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c664"
       "31e0303dca179c138ac17ad9bef1177331a704"},
  };
  for (const SignVector& v : vectors) {
    SCOPED_TRACE(v.name);
    const base::Bytes seed = Hex(v.seed);
    auto public_key = Ed25519PublicKeyFromSeed(seed);
    ASSERT_TRUE(public_key.has_value());
    EXPECT_EQ(HexOf(*public_key), v.public_key);

    auto pair = Ed25519KeyPairFromSeed(seed);
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->public_key, *public_key);
    // The secret key is the 32-byte seed followed by the 32-byte public key, so its hex is the two
    // strings joined.
    EXPECT_EQ(HexOf(pair->secret_key), std::string(v.seed) + v.public_key);

    auto from_seed = Ed25519Sign(seed, v.message);
    auto from_secret = Ed25519Sign(pair->secret_key, v.message);
    ASSERT_TRUE(from_seed.has_value());
    ASSERT_TRUE(from_secret.has_value());
    EXPECT_EQ(HexOf(*from_seed), v.signature);
    // Ed25519 signatures are deterministic, so both key forms must give identical bytes, not
    // merely two signatures that verify.
    EXPECT_EQ(*from_secret, *from_seed);
    EXPECT_TRUE(Ed25519Verify(*public_key, v.message, *from_seed));

    // One flipped bit anywhere makes the signature fail.
    base::Bytes message = v.message;
    // Lengthening the message works for test 1 too, whose message is empty and has no bit to flip.
    message.push_back(0);
    EXPECT_FALSE(Ed25519Verify(*public_key, message, *from_seed));
    Ed25519Signature bent = *from_seed;
    // Byte 40 lies in the second half of the signature, the scalar S; the first 32 bytes encode
    // the point R and stay intact.
    bent[40] ^= 0x01;
    EXPECT_FALSE(Ed25519Verify(*public_key, v.message, bent));
  }
}

TEST(Ed25519Test, RefusesWrongSizesAndMismatchedSecretKey) {
  const base::Bytes seed(32, 7);
  EXPECT_TRUE(base::Is(Ed25519KeyPairFromSeed(base::Bytes(31, 7)).error(), ErrEd25519KeySize));
  // 64 bytes is a valid size for signing but not here: deriving a public key takes a seed only.
  EXPECT_TRUE(base::Is(Ed25519PublicKeyFromSeed(base::Bytes(64, 7)).error(), ErrEd25519KeySize));
  // 33 is neither of the two sizes that signing accepts.
  EXPECT_TRUE(base::Is(Ed25519Sign(base::Bytes(33, 7), {}).error(), ErrEd25519KeySize));

  auto pair = Ed25519KeyPairFromSeed(seed);
  ASSERT_TRUE(pair.has_value());
  base::Bytes secret = base::ToBytes(pair->secret_key);
  // The last byte belongs to the public half, so the seed still derives the right pair and only
  // the comparison can refuse the key.
  secret.back() ^= 0x01;
  EXPECT_TRUE(base::Is(Ed25519Sign(secret, {}).error(), ErrEd25519KeyMismatch));

  auto signature = Ed25519Sign(seed, base::AsBytes("m"));
  ASSERT_TRUE(signature.has_value());
  // The signature is genuine, so the truncated key alone must cause the refusal.
  EXPECT_FALSE(
      Ed25519Verify(base::ByteSpan(pair->public_key).first(31), base::AsBytes("m"), *signature));
  EXPECT_FALSE(
      Ed25519Verify(pair->public_key, base::AsBytes("m"), base::ByteSpan(*signature).first(63)));
  // The first 64 of these 65 bytes are a valid signature, so this fails only if the size is
  // compared exactly and extra bytes are not ignored.
  base::Bytes longer = base::ToBytes(*signature);
  longer.push_back(0);
  EXPECT_FALSE(Ed25519Verify(pair->public_key, base::AsBytes("m"), longer));
}

}  // namespace
}  // namespace primitives
