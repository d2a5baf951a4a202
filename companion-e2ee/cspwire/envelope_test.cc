/*
 * Checks how labels are framed, then follows a signature from signing through exact CBOR and back
 * to verification. The tampered envelopes start from the decoded copy that has just verified, so
 * each rejection rests on the one field changed.
 */
#include "companion-e2ee/cspwire/envelope.h"

#include <gtest/gtest.h>

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspwire {
namespace {

TEST(LabelTest, LabelZeroPayload) {
  EXPECT_EQ(base::ToBytes(LabeledInput("TW x v1", base::Bytes{7})),
            (base::Bytes{'T', 'W', ' ', 'x', ' ', 'v', '1', 0, 7}));
  // Each part ends with its own zero byte: 19 + 1, then 5 + 1 for "agent", then one payload byte,
  // 27 in all.
  EXPECT_EQ(base::ToBytes(LabeledInput({"TW link_join_v1 PoP", "agent"}, base::Bytes{9})).size(),
            19 + 1 + 5 + 1 + 1u);
}

TEST(EnvelopeTest, SignsTheExactBodyUnderItsLabel) {
  base::Bytes seed(32, 0x42);
  auto public_key = primitives::Ed25519PublicKeyFromSeed(seed);
  ASSERT_TRUE(public_key);
  base::Bytes body = {0xa1, 0x01, 0x01};
  auto envelope = SignEnvelope("TW link_join_v1 intent", body, seed);
  ASSERT_TRUE(envelope);
  EXPECT_TRUE(VerifyEnvelope(*envelope, "TW link_join_v1 intent", *public_key));
  EXPECT_FALSE(VerifyEnvelope(*envelope, "TW link_join_v1 offer", *public_key));

  // The envelope travels as exact CBOR and verifies again after decoding.
  auto wire = MarshalExact(*envelope);
  ASSERT_TRUE(wire);
  Envelope back;
  ASSERT_TRUE(UnmarshalExact(*wire, back));
  EXPECT_TRUE(VerifyEnvelope(back, "TW link_join_v1 intent", *public_key));

  Envelope altered = back;
  // Still a well-formed one-entry map, now 1 to 2 instead of 1 to 1, so the signature has to catch
  // it.
  altered.Body = base::Bytes{0xa1, 0x01, 0x02};
  EXPECT_FALSE(VerifyEnvelope(altered, "TW link_join_v1 intent", *public_key));
  Envelope short_signature = back;
  short_signature.Signature = base::Bytes(63, 0);
  EXPECT_FALSE(VerifyEnvelope(short_signature, "TW link_join_v1 intent", *public_key));
}

}  // namespace
}  // namespace cspwire
