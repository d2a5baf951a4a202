/*
 * Checks key agreement on Curve25519 against known answers and against input that has to be
 * refused. The first test compares a single product in hex, then runs a whole exchange in which
 * the public value made by X25519Base for one side feeds the X25519 call of the other. The second
 * test expects failures and tells them apart with base::Is.
 */
#include "base/primitives/x25519.h"

#include <gtest/gtest.h>

#include "base/primitives/test_hex.h"

namespace primitives {
namespace {

// RFC 7748 section 5.2 (first vector) and the section 6.1 Diffie-Hellman example.
TEST(X25519Test, Rfc7748Vectors) {
  auto product = X25519(Hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                        Hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  // ASSERT stops the test here, because dereferencing a result that holds an error is undefined.
  ASSERT_TRUE(product.has_value());
  EXPECT_EQ(HexOf(*product), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  const base::Bytes alice = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const base::Bytes bob = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_public = X25519Base(alice);
  auto bob_public = X25519Base(bob);
  ASSERT_TRUE(alice_public.has_value());
  ASSERT_TRUE(bob_public.has_value());
  EXPECT_EQ(HexOf(*alice_public),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(HexOf(*bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Scalar multiplication commutes, so both sides reach the same secret, each from its own scalar
  // and the other's public value.
  auto alice_shared = X25519(alice, *bob_public);
  auto bob_shared = X25519(bob, *alice_public);
  ASSERT_TRUE(alice_shared.has_value());
  ASSERT_TRUE(bob_shared.has_value());
  EXPECT_EQ(HexOf(*alice_shared),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(HexOf(*bob_shared), HexOf(*alice_shared));
}

TEST(X25519Test, RefusesLowOrderPointsAndWrongSizes) {
  // X25519 clamps the scalar to a multiple of 8 (a low byte of 0x42 acts as 0x40), which cancels
  // any point whose order divides 8.
  const base::Bytes scalar(32, 0x42);
  // Points of small order give an all-zero product whatever the scalar.
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* point : low_order) {
    SCOPED_TRACE(point);
    auto shared = X25519(scalar, Hex(point));
    ASSERT_FALSE(shared.has_value());
    EXPECT_TRUE(base::Is(shared.error(), ErrX25519ZeroSecret));
  }
  // One length is wrong at a time, 31 bytes of scalar and then 33 bytes of point, so neither check
  // can hide behind the other.
  EXPECT_TRUE(base::Is(X25519(base::Bytes(31), base::Bytes(32, 9)).error(), ErrX25519KeySize));
  EXPECT_TRUE(base::Is(X25519(scalar, base::Bytes(33, 9)).error(), ErrX25519KeySize));
  EXPECT_TRUE(base::Is(X25519Base(base::Bytes(64)).error(), ErrX25519KeySize));
}

}  // namespace
}  // namespace primitives
