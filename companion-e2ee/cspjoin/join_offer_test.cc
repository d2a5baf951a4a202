/*
 * Tests the offer's validation, its decoding from a signed envelope, and the byte layout of T0. A
 * shared fixture plays both sides: the agent signs a sample intent, and the Companion's sample
 * offer is made from that intent and its decoded body bytes. Tests then alter the offer, the
 * intent or the raw bytes and compare the error text, which shows the stage that refused.
 */
#include "companion-e2ee/cspjoin/join_offer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspjoin/join_profile.h"
#include "companion-e2ee/cspjoin/test_fixture.h"
#include "companion-e2ee/cspjoin/transcript.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspjoin {
namespace {

using testing::KeyFromSeed;

// Members are initialised in the order they are declared, and each initialiser uses earlier
// members: the keys, then the intent, its envelope and the body bytes. Reordering the declarations
// would read members before they are built.
class JoinOfferTest : public ::testing::Test {
 protected:
  JoinOfferTest()
      : agent_(KeyFromSeed(1)),
        companion_(KeyFromSeed(2)),
        intent_(testing::SampleIntent(agent_)),
        intent_envelope_(*EncodeJoinIntent(agent_.secret, intent_)),
        intent_body_(DecodeJoinIntent(intent_envelope_)->BodyBytes) {}

  JoinOfferBody Offer() const { return testing::SampleOffer(intent_, intent_body_, companion_); }
  // Signs as the Companion and also takes offers that do not validate, which the rejection tests
  // need.
  base::Bytes Sign(const JoinOfferBody& offer) const {
    return testing::SignBody(offer, kJoinOfferLabel, companion_);
  }
  // Validates against the fixture's own intent, so a refusal comes from the change made to the
  // offer.
  std::string Validation(const JoinOfferBody& offer) const {
    auto st = offer.Validate(intent_, intent_body_);
    return st ? "ok" : st.error().Message();
  }

  testing::TestKey agent_;
  testing::TestKey companion_;
  JoinIntentBody intent_;
  base::Bytes intent_envelope_;
  base::Bytes intent_body_;
};

// Rows with the form error break the offer by itself; rows with the binding error leave a
// well-formed offer that disagrees with the intent. The sample expires together with its intent,
// so adding 1 ms is already too late. A changed effective grant passes, because validation checks
// only its length and leaves its value to the Companion.
TEST_F(JoinOfferTest, ValidationTable) {
  const testing::TestKey stranger = KeyFromSeed(3);
  struct Case {
    const char* name;
    std::function<void(JoinOfferBody&)> change;
    const char* want;
  } cases[] = {
      {"sample", [](JoinOfferBody&) {}, "ok"},
      {"role controller", [](auto& b) { b.Role = "controller"; },
       "invalid link_join_v1 offer body"},
      {"boot generation of 32 bytes", [](auto& b) { b.BootGeneration = base::Bytes(32, 1); },
       "invalid link_join_v1 offer body"},
      {"offer ID of 31 bytes", [](auto& b) { b.OfferID = base::Bytes(31, 1); },
       "invalid link_join_v1 offer body"},
      {"effective grant null", [](auto& b) { b.EffectiveGrantDigest = cspwire::ByteString(); },
       "invalid link_join_v1 offer body"},
      {"lifetime one ms too long", [](auto& b) { b.AcceptedAtMS = b.ExpiresAtMS - 300001; },
       "invalid link_join_v1 offer body"},
      {"companion generation 0", [](auto& b) { b.CompanionGeneration = 0; },
       "invalid link_join_v1 offer body"},
      {"display name with tab", [](auto& b) { b.CompanionDisplayName = "Büro\tRechner"; },
       "invalid link_join_v1 offer body"},
      {"another mode, valid in itself", [](auto& b) { b.Mode = "RECONCILE_PREPARED"; },
       "join offer does not bind exact intent"},
      {"expires 1 ms after the intent", [](auto& b) { b.ExpiresAtMS += 1; },
       "join offer does not bind exact intent"},
      {"another realm", [](auto& b) { b.Realm = "tarnwick.other"; },
       "join offer does not bind exact intent"},
      {"another Companion", [](auto& b) { b.CompanionPublicID = "482913706"; },
       "join offer does not bind exact intent"},
      {"another agent", [](auto& b) { b.AgentPublicID = "731004257"; },
       "join offer does not bind exact intent"},
      {"another intent ID", [](auto& b) { b.IntentID.Mutable()[31] ^= 1; },
       "join offer does not bind exact intent"},
      {"another requested grant", [](auto& b) { b.RequestedGrantDigest.Mutable()[0] ^= 1; },
       "join offer does not bind exact intent"},
      {"another effective grant", [](auto& b) { b.EffectiveGrantDigest.Mutable()[0] ^= 1; }, "ok"},
      {"fingerprint of another key",
       [&](auto& b) { b.CompanionFingerprint = *JoinFingerprint(stranger.public_key); },
       "companion fingerprint mismatch"},
      {"hash of the intent envelope, not its body",
       [&](auto& b) { b.JoinIntentBodySHA256 = primitives::Sha256(intent_envelope_); },
       "join intent body hash mismatch"},
  };
  for (const auto& c : cases) {
    // Each row gets its own offer, so changes do not add up.
    JoinOfferBody offer = Offer();
    c.change(offer);
    EXPECT_EQ(Validation(offer), c.want) << c.name;
  }
}

TEST_F(JoinOfferTest, BindingChecksTheIntentValuesLengthsToo) {
  // An intent whose IntentID is short must never be matched, even by an offer with the same
  // short value.
  JoinIntentBody short_intent = intent_;
  short_intent.IntentID = base::Bytes(16, 0x11);
  // This offer keeps its 32-byte ID and so passes the form rules; the refusal has to come from the
  // length of the intent's ID.
  JoinOfferBody offer = Offer();
  auto st = offer.Validate(short_intent, intent_body_);
  EXPECT_EQ(st.error().Message(), "join offer does not bind exact intent");
}

// The body bytes must equal a fresh encoding of the offer, and the non-ASCII display name must
// come back unchanged.
TEST_F(JoinOfferTest, DecodeAcceptsTheSignedOfferAndKeepsItsBytes) {
  const JoinOfferBody offer = Offer();
  auto decoded = DecodeJoinOffer(Sign(offer), intent_body_, intent_);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->BodyBytes, *cspwire::MarshalExact(offer));
  EXPECT_EQ(decoded->Body.CompanionDisplayName, "Büro-Rechner");
  EXPECT_EQ(decoded->Signature.size(), 64u);
}

// Envelope failures keep their own text, while a wrong binding, a wrong label and a wrong signer
// all end in the same one.
TEST_F(JoinOfferTest, DecodeReplacesValidationAndSignatureFailures) {
  // RECONCILE_PREPARED is a valid mode, so this offer is well formed and correctly signed, and
  // fails only because the intent names another mode.
  JoinOfferBody unbound = Offer();
  unbound.Mode = "RECONCILE_PREPARED";
  const base::Bytes body = *cspwire::MarshalExact(Offer());
  struct Case {
    const char* name;
    base::Bytes envelope;
    const char* want;
  } cases[] = {
      {"empty signature", testing::EnvelopeBytes(body, base::Bytes{}),
       "join offer envelope rejected"},
      {"body of 8065 bytes", testing::EnvelopeBytes(base::Bytes(8065, 0), base::Bytes(64, 1)),
       "join offer envelope rejected"},
      {"unbound offer", Sign(unbound), "join offer signature or body rejected"},
      {"signed under the intent label",
       testing::SignedEnvelopeBytes(body, kJoinIntentLabel, companion_),
       "join offer signature or body rejected"},
      {"signed by the agent", testing::SignedEnvelopeBytes(body, kJoinOfferLabel, agent_),
       "join offer signature or body rejected"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeJoinOffer(c.envelope, intent_body_, intent_);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().Message(), c.want) << c.name;
  }
  // Against the bytes of another intent body the offer's hash no longer holds.
  base::Bytes other_body = intent_body_;
  // Only the raw bytes change while intent_ stays the same, so the field comparisons still hold
  // and the hash alone refuses the offer.
  other_body.back() ^= 1;
  EXPECT_EQ(DecodeJoinOffer(Sign(Offer()), other_body, intent_).error().Message(),
            "join offer signature or body rejected");
}

// Flips the lowest bit of one body byte at a time and keeps the original signature, so no altered
// body may be accepted, whichever stage notices it.
TEST_F(JoinOfferTest, EveryChangedByteOfTheSignedBodyIsRejected) {
  const base::Bytes envelope = Sign(Offer());
  auto decoded = DecodeJoinOffer(envelope, intent_body_, intent_);
  ASSERT_TRUE(decoded);
  const base::Bytes body = decoded->BodyBytes;
  const base::Bytes signature = decoded->Signature;
  // Counts the changes that got past the codec. Without it the test would also pass if the codec
  // refused everything and the later checks never ran.
  size_t signature_failures = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    base::Bytes changed = body;
    changed[i] ^= 0x01;
    auto result =
        DecodeJoinOffer(testing::EnvelopeBytes(changed, signature), intent_body_, intent_);
    ASSERT_FALSE(result) << "byte " << i;
    // A change that keeps the CBOR exact reaches validation or the signature, whose single text
    // hides which of the two failed; other changes fail in the codec.
    const std::string& text = result.error().Message();
    if (text == "join offer signature or body rejected") {
      ++signature_failures;
    } else {
      EXPECT_TRUE(text.starts_with("deterministic CBOR rejected: ") ||
                  text == "non-canonical deterministic CBOR encoding")
          << "byte " << i << ": " << text;
    }
  }
  // Every byte inside a value (the fixed-size byte strings alone are over 300 bytes) reaches the
  // signature check.
  EXPECT_GT(signature_failures, 300u);
}

// Signatures of 63 and 65 bytes are refused, one in each signature position, so both arguments are
// shown to be checked. The second check compares the error itself and not just its text.
TEST(JoinT0Test, FourByteStringsInOrder) {
  const base::Bytes sig(64, 0xEE);
  EXPECT_EQ(JoinT0(base::Bytes{1}, base::Bytes(63, 0), base::Bytes{2}, sig).error().Message(),
            "signed join envelopes required");
  EXPECT_TRUE(base::Is(JoinT0(base::Bytes{1}, sig, base::Bytes{2}, base::Bytes(65, 0)).error(),
                       ErrSignedEnvelopesRequired));
  auto t0 = JoinT0(base::Bytes{0xA1, 0x01}, sig, base::Bytes{0xB2}, sig);
  ASSERT_TRUE(t0);
  // 0x84 opens a CBOR array of four items. 0x42 and 0x41 start byte strings of two bytes and one
  // byte, and 0x58 0x40 starts one whose length, 64, stands in a byte of its own. The order is
  // intent body, intent signature, offer body, offer signature.
  base::Bytes want = {0x84, 0x42, 0xA1, 0x01, 0x58, 0x40};
  want.insert(want.end(), sig.begin(), sig.end());
  want.insert(want.end(), {0x41, 0xB2, 0x58, 0x40});
  want.insert(want.end(), sig.begin(), sig.end());
  EXPECT_EQ(*t0, want);
}

}  // namespace
}  // namespace cspjoin
