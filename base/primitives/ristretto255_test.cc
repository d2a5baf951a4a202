#include "base/primitives/ristretto255.h"

#include <gtest/gtest.h>

#include "base/primitives/hash.h"
#include "base/primitives/test_hex.h"

namespace primitives {
namespace {

base::Bytes ScalarOf(uint8_t value) {
  base::Bytes scalar(kRistrettoScalarSize, 0);
  scalar[0] = value;
  return scalar;
}

// RFC 9496 appendix A.1: small multiples of the generator.
TEST(RistrettoTest, GeneratorMultiples) {
  const char* multiples[] = {
      "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76",
      "6a493210f7499cd17fecb510ae0cea23a110e8d5b901f8acadd3095c73a3b919",
      "94741f5d5d52755ece4f23f044ee27d5d1ea1e2bd196b462166b16152a9d0259",
  };
  for (uint8_t k = 1; k <= 3; ++k) {
    auto point = RistrettoScalarMultBase(ScalarOf(k));
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(HexOf(*point), multiples[k - 1]);
    EXPECT_TRUE(RistrettoIsValidPoint(*point));
  }
  const base::Bytes g = Hex(multiples[0]), g2 = Hex(multiples[1]), g3 = Hex(multiples[2]);
  auto sum = RistrettoAdd(g, g2);
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(HexOf(*sum), multiples[2]);
  auto difference = RistrettoSub(g3, g);
  ASSERT_TRUE(difference.has_value());
  EXPECT_EQ(HexOf(*difference), multiples[1]);
  auto tripled = RistrettoScalarMult(ScalarOf(3), g);
  ASSERT_TRUE(tripled.has_value());
  EXPECT_EQ(HexOf(*tripled), multiples[2]);
  // P - P is the identity, which no other operation accepts as input.
  auto identity = RistrettoSub(g, g);
  ASSERT_TRUE(identity.has_value());
  EXPECT_FALSE(RistrettoIsValidPoint(*identity));
  EXPECT_TRUE(base::Is(RistrettoAdd(*identity, g).error(), ErrRistrettoInvalidPoint));
}

// RFC 9496 appendix A.2: encodings that must be refused, plus the identity and wrong sizes.
TEST(RistrettoTest, RefusesInvalidEncodings) {
  const char* invalid[] = {
      "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "f3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      // The generator with the top bit of its last byte set: a second encoding of a valid element.
      "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2df6",
  };
  for (const char* text : invalid) {
    SCOPED_TRACE(text);
    const base::Bytes point = Hex(text);
    EXPECT_FALSE(RistrettoIsValidPoint(point));
    EXPECT_TRUE(
        base::Is(RistrettoScalarMult(ScalarOf(5), point).error(), ErrRistrettoInvalidPoint));
  }
  EXPECT_FALSE(RistrettoIsValidPoint(base::Bytes(31, 1)));
  EXPECT_TRUE(base::Is(RistrettoFromHash(base::Bytes(32)).error(), ErrRistrettoSize));
  EXPECT_TRUE(base::Is(RistrettoScalarReduce(base::Bytes(32)).error(), ErrRistrettoSize));
  EXPECT_TRUE(base::Is(RistrettoScalarMultBase(base::Bytes(64)).error(), ErrRistrettoSize));
}

TEST(RistrettoTest, RefusesZeroScalarsAndIdentityResults) {
  auto g = RistrettoScalarMultBase(ScalarOf(1));
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(base::Is(RistrettoScalarMultBase(ScalarOf(0)).error(), ErrRistrettoZeroScalar));
  EXPECT_TRUE(base::Is(RistrettoScalarMult(ScalarOf(0), *g).error(), ErrRistrettoIdentity));
  EXPECT_TRUE(base::Is(RistrettoScalarInvert(ScalarOf(0)).error(), ErrRistrettoZeroScalar));

  // The group order reduces to zero.
  base::Bytes order_wide = Hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  order_wide.resize(kRistrettoWideSize, 0);
  auto reduced = RistrettoScalarReduce(order_wide);
  ASSERT_TRUE(reduced.has_value());
  EXPECT_EQ(base::ToBytes(*reduced), ScalarOf(0));

  // A source that only gives zeros for the first draw is drawn again, not accepted.
  base::FakeRandom random(base::Bytes(kRistrettoWideSize, 0), 1);
  auto scalar = RistrettoScalarRandom(random);
  ASSERT_TRUE(scalar.has_value());
  EXPECT_NE(base::ToBytes(*scalar), ScalarOf(0));
  base::FakeRandom failing(2);
  failing.FailFrom(0);
  EXPECT_FALSE(RistrettoScalarRandom(failing).has_value());
}

// expand_message_xmd with SHA-512 for one 64-byte output (RFC 9380 section 5.3.1), so that the
// OPRF vector below can prove the one-way map.
base::Bytes ExpandMessageXmd64(base::ByteSpan message, base::ByteSpan dst) {
  base::Bytes dst_prime = base::ToBytes(dst);
  dst_prime.push_back(static_cast<uint8_t>(dst.size()));
  base::Bytes b0_input(128, 0);
  base::Append(b0_input, message);
  base::Append(b0_input, base::Bytes{0, 64, 0});
  base::Append(b0_input, dst_prime);
  base::Bytes b1_input = base::ToBytes(Sha512(b0_input));
  b1_input.push_back(1);
  base::Append(b1_input, dst_prime);
  return base::ToBytes(Sha512(b1_input));
}

// RFC 9497 appendix A.1.1 (OPRF mode, first vector): the blind, evaluate and finalize steps use
// the one-way map, scalar multiplication and inversion.
TEST(RistrettoTest, OprfVector) {
  const base::Bytes input = Hex("00");
  const base::Bytes blind = Hex("64d37aed22a27f5191de1c1d69fadb899d8862b58eb4220029e036ec4c1f6706");
  const base::Bytes key = Hex("5ebcea5ee37023ccb9fc2d2019f9d7737be85591ae8652ffa9ef0f4d37063b0e");
  // "HashToGroup-OPRFV1-" 0x00 "-ristretto255-SHA512"
  const base::Bytes dst =
      Hex("48617368546f47726f75702d4f50524656312d002d72697374726574746f3235352d534841353132");

  auto element = RistrettoFromHash(ExpandMessageXmd64(input, dst));
  ASSERT_TRUE(element.has_value());
  auto blinded = RistrettoScalarMult(blind, *element);
  ASSERT_TRUE(blinded.has_value());
  EXPECT_EQ(HexOf(*blinded), "609a0ae68c15a3cf6903766461307e5c8bb2f95e7e6550e1ffa2dc99e412803c");
  auto evaluated = RistrettoScalarMult(key, *blinded);
  ASSERT_TRUE(evaluated.has_value());
  EXPECT_EQ(HexOf(*evaluated), "7ec6578ae5120958eb2db1745758ff379e77cb64fe77b0b2d8cc917ea0869c7e");

  auto inverse = RistrettoScalarInvert(blind);
  ASSERT_TRUE(inverse.has_value());
  auto unblinded = RistrettoScalarMult(*inverse, *evaluated);
  ASSERT_TRUE(unblinded.has_value());
  base::Bytes finalize{0, static_cast<uint8_t>(input.size())};
  base::Append(finalize, input);
  base::Append(finalize, base::Bytes{0, kRistrettoPointSize});
  base::Append(finalize, *unblinded);
  base::Append(finalize, base::AsBytes("Finalize"));
  EXPECT_EQ(HexOf(Sha512(finalize)),
            "527759c3d9366f277d8c6020418d96bb393ba2afb20ff90df23fb7708264e2f3ab9135e3bd69955851de4b"
            "1f9fe8a0973396719b7912ba9ee8aa7d0b5e24bcf6");
}

}  // namespace
}  // namespace primitives
