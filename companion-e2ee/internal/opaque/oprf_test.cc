/*
 * Checks the OPRF against a file of published vectors, then checks what its decoders and Blind
 * refuse. The vector test chains the calls as a protocol run does: the derived key evaluates the
 * output of Blind, and Finalize takes that evaluation with the same input and blind. The remaining
 * tests use values at the edge of what is allowed and look at the error code as well as at the
 * failure.
 */
#include "companion-e2ee/internal/opaque/oprf.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "companion-e2ee/internal/opaque/errors.h"
#include "companion-e2ee/internal/opaque/vector_file.h"

namespace opaque {
namespace {

using base::Bytes;

// The group order L, little-endian: the smallest non-canonical scalar.
const Bytes kOrder =
    *base::HexDecode("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

TEST(OprfTest, PublishedVectors) {
  const nlohmann::json file = LoadVectorFile("oprf-ristretto255-sha512.json");
  const auto& suites = file.value("suites", nlohmann::json::array());
  // A missing "suites" key yields an empty array, so this has to stop the test before suites[0] is
  // read.
  ASSERT_EQ(suites.size(), 1u);
  const auto& suite = suites[0];
  ASSERT_EQ(suite["identifier"], "ristretto255-SHA512");
  ASSERT_EQ(suite["mode"], 0);

  auto key = DeriveKeyPair(HexField(suite, "seed"), HexField(suite, "keyInfo"));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(B(key->private_key), HexField(suite, "skSm"));

  ASSERT_EQ(suite["vectors"].size(), 2u);
  for (const auto& vector : suite["vectors"]) {
    SCOPED_TRACE(vector["Input"].get<std::string>());
    const Bytes input = HexField(vector, "Input");
    auto blind = DeserializeScalar(HexField(vector, "Blind"));
    ASSERT_TRUE(blind.has_value());
    auto blinded = Blind(input, *blind);
    ASSERT_TRUE(blinded.has_value());
    EXPECT_EQ(B(*blinded), HexField(vector, "BlindedElement"));
    auto evaluated = BlindEvaluate(key->private_key, *blinded);
    ASSERT_TRUE(evaluated.has_value());
    EXPECT_EQ(B(*evaluated), HexField(vector, "EvaluationElement"));
    auto output = Finalize(input, *blind, *evaluated);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(B(*output), HexField(vector, "Output"));
  }
}

TEST(OprfTest, ScalarsMustBeCanonical) {
  // The lowest byte of the order is 0xed, so this gives 0xec without a borrow: L - 1, the largest
  // canonical scalar.
  Bytes below = kOrder;
  below[0] -= 1;
  EXPECT_TRUE(DeserializeScalar(below).has_value());
  EXPECT_TRUE(DeserializeScalar(Bytes(32, 0)).has_value());
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"the order itself", kOrder},
      {"top bit set",
       [] {
         Bytes b(32, 0);
         // This is 2^255, well above the order, which lies just over 2^252.
         b[31] = 0x80;
         return b;
       }()},
      {"31 bytes", Bytes(31, 1)},
      {"33 bytes", Bytes(33, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scalar = DeserializeScalar(c.bytes);
    ASSERT_FALSE(scalar.has_value());
    EXPECT_TRUE(base::Is(scalar.error(), ErrDeserialize));
  }
}

TEST(OprfTest, ElementsMustBeCanonicalAndNotTheIdentity) {
  // The generator's encoding, then encodings that are not points or are the identity.
  const Bytes generator =
      *base::HexDecode("e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76");
  EXPECT_TRUE(DeserializeElement(generator).has_value());
  Bytes negative = generator;
  negative[0] |= 1;  // an odd field element is never a canonical encoding
  Bytes high = generator;
  // The last byte goes from 0x76 to 0xf6 while the low 255 bits still name the generator, so a
  // decoder that ignores the top bit would accept it.
  high[31] |= 0x80;
  // Thirty-two zero bytes encode the identity. The 31-byte case relies on the point check coming
  // first in DeserializeElement, which then skips its read of byte 31.
  for (const Bytes& bad : {Bytes(32, 0), negative, high, Bytes(31, 1)}) {
    SCOPED_TRACE(base::HexEncode(bad));
    auto element = DeserializeElement(bad);
    ASSERT_FALSE(element.has_value());
    EXPECT_TRUE(base::Is(element.error(), ErrDeserialize));
  }
}

TEST(OprfTest, ZeroBlindIsRefused) {
  // A default Scalar is zero. Zero times an element is the identity whatever the input, and zero
  // has no inverse for Finalize to use.
  auto blinded = Blind(base::AsBytes("input"), Scalar());
  ASSERT_FALSE(blinded.has_value());
  EXPECT_TRUE(base::Is(blinded.error(), ErrBlind));
}

}  // namespace
}  // namespace opaque
