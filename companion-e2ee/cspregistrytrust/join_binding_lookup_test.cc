// The join binding lookup end to end: the agent's request built from a real intent and offer,
// the Registry's decision signed through the signing authority by a test key custody, and the
// agent's single-use verifier.

#include "companion-e2ee/cspregistrytrust/join_binding_lookup.h"

#include <gtest/gtest.h>

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspjoin/join_intent.h"
#include "companion-e2ee/cspjoin/join_offer.h"
#include "companion-e2ee/cspjoin/test_fixture.h"
#include "companion-e2ee/cspregistrytrust/join_lookup_decision.h"
#include "companion-e2ee/cspregistrytrust/join_lookup_response_verifier.h"
#include "companion-e2ee/cspregistrytrust/test_support.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/registry/registry_fixtures.h"
#include "testing/registry/test_key_custody.h"

namespace cspregistrytrust {
namespace {

using namespace std::chrono_literals;
using cspjoin::testing::kIssuedAtMS;
using registry::FromUnixMS;
using testing::kAudience;
using testing::kDayMS;

// The ASSERT leaves just this helper, not the calling test, and keeps error() from being read on a
// result that holds a value. Being a template, it takes both the value-carrying results and the
// plain Status that Verify returns.
template <typename R>
void ExpectError(const R& result, const base::Error& want) {
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::Is(result.error(), want)) << result.error().Message();
}

// Holds both ends of one lookup: the agent's keys, intent and binding on one side, and the
// Registry's custody, authority and trust bundle on the other. now_ sits 2 s after kIssuedAtMS.
// Tests change a copy of one piece and leave the rest matching, so a refusal can be traced to that
// change.
class JoinLookup : public ::testing::Test {
 protected:
  JoinLookup()
      : agent_key_(cspjoin::testing::KeyFromSeed(0x01)),
        companion_key_(cspjoin::testing::KeyFromSeed(0x02)),
        now_(FromUnixMS(kIssuedAtMS + 2000)) {
    // The order matters: the offer is built over the encoded body bytes of the intent, and those
    // are known only once the signed intent has been decoded again.
    intent_body_ = cspjoin::testing::SampleIntent(agent_key_);
    intent_ = *cspjoin::EncodeJoinIntent(agent_key_.secret, intent_body_);
    auto decoded = cspjoin::DecodeJoinIntent(intent_);
    offer_body_ = cspjoin::testing::SampleOffer(intent_body_, decoded->BodyBytes, companion_key_);
    intent_body_bytes_ = decoded->BodyBytes;
    offer_ = SignOffer(offer_body_);

    // The agent's binding is rebuilt from the intent's own fields, so that the requester in the
    // lookup and the party that signed the intent are the same identity.
    agent_ = *cspidentity::NewBinding(
        cspidentity::Realm(intent_body_.Realm), cspidentity::kKindAgent,
        *cspidentity::ParsePublicID(intent_body_.AgentPublicID), intent_body_.AgentDisplayName,
        agent_key_.public_key, intent_body_.AgentGeneration,
        std::chrono::system_clock::time_point(
            std::chrono::milliseconds(intent_body_.AgentRegisteredAtMS)));

    // The authority and the bundle's key entry share one key and one window, a day either side of
    // kIssuedAtMS. Changing one without the other would make good answers fail in the verifier.
    authority_ = custody_.NewAuthority(kAudience, FromUnixMS(kIssuedAtMS - kDayMS),
                                       FromUnixMS(kIssuedAtMS + kDayMS));
    bundle_ = registry::TrustBundle(
        kAudience, {registry::TrustKey(kAudience, custody_.public_key(), kIssuedAtMS - kDayMS,
                                       kIssuedAtMS + kDayMS)});
  }

  // Signs with the real companion key, so an offer with an altered field still carries a matching
  // signature and is refused for its content.
  base::Bytes SignOffer(const cspjoin::JoinOfferBody& body) {
    return cspjoin::testing::SignBody(body, cspjoin::kJoinOfferLabel, companion_key_);
  }

  // The default of 30 s is the longest lifetime the tests expect to be accepted; 31 s is refused
  // further down.
  base::Result<OfferJoinBindingLookup> Build(base::ByteSpan offer,
                                             std::chrono::nanoseconds lifetime = 30s) {
    return BuildOfferJoinBindingLookup(agent_key_.secret, intent_, offer, kAudience,
                                       bundle_.PreferredKeyID, lifetime,
                                       AgentContext{agent_, now_, &random_});
  }

  // The callback ignores both bindings and returns the fixed decision. registry_now is separate
  // from now_ so that a test can set the Registry's clock apart from the agent's.
  base::Result<base::Bytes> Decide(base::ByteSpan request, bool decision,
                                   continuous::WallTime registry_now) {
    return SignJoinBindingLookupDecisionWithAuthority(
        request, authority_.get(), registry_now,
        [decision](std::string_view, const cspidentity::Binding&, const cspidentity::Binding&) {
          return decision;
        });
  }

  // Each call makes a verifier with an empty record of accepted answers, so a test about replays
  // has to keep using the same one.
  std::unique_ptr<JoinLookupResponseVerifier> Verifier() {
    return *NewJoinLookupResponseVerifier(bundle_, 1, now_);
  }

  // Decodes both layers without checking the signature. EXPECT is used because gtest's ASSERT
  // macros can't appear in a function that returns a value.
  static JoinBindingLookupResponse ResponseBody(base::ByteSpan signed_response) {
    SignedJoinBindingLookupResponse envelope;
    JoinBindingLookupResponse body;
    EXPECT_TRUE(cspwire::UnmarshalExact(signed_response, envelope));
    EXPECT_TRUE(cspwire::UnmarshalExact(envelope.Body, body));
    return body;
  }

  cspjoin::testing::TestKey agent_key_;
  cspjoin::testing::TestKey companion_key_;
  continuous::WallTime now_;
  base::FakeRandom random_{7};
  cspjoin::JoinIntentBody intent_body_;
  base::Bytes intent_body_bytes_;
  base::Bytes intent_;
  cspjoin::JoinOfferBody offer_body_;
  base::Bytes offer_;
  cspidentity::Binding agent_;
  registry::TestKeyCustody custody_;
  // Declared after custody_, so on teardown the fixture lets go of the authority before the
  // custody it was made from is destroyed.
  std::shared_ptr<RegistrySigningAuthority> authority_;
  RegistryTrustBundle bundle_;
};

TEST_F(JoinLookup, AnswerIsAcceptedOnceAndTheReplayIsRefused) {
  auto lookup = Build(offer_);
  ASSERT_TRUE(lookup.has_value()) << lookup.error().Message();
  EXPECT_EQ(lookup->Subject.PublicID.Wire(), offer_body_.CompanionPublicID);
  EXPECT_EQ(lookup->Subject.Generation, offer_body_.CompanionGeneration);

  // The Registry side reads the same request, and so does its protocol's payload check.
  auto decoded = DecodeJoinBindingLookupRequest(lookup->SignedRequest);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  EXPECT_TRUE(decoded->Requester.Equal(agent_));
  EXPECT_EQ(decoded->Request.Purpose, kPurposeAgentVerifiesCompanion);

  auto response = Decide(lookup->SignedRequest, true, now_ + 5ms);
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  // One decision costs exactly one signature from the custody.
  EXPECT_EQ(custody_.sign_calls(), 1);
  EXPECT_TRUE(ValidateJoinLookupReceiptWindow(now_, now_ + 6ms).has_value());

  auto verifier = Verifier();
  auto first = verifier->Verify(lookup->SignedRequest, *response, now_ + 6ms, lookup->Subject);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto replay = verifier->Verify(lookup->SignedRequest, *response, now_ + 7ms, lookup->Subject);
  // Nothing about the answer has gone stale 1 ms later; the verifier's record of the request
  // digest is what turns it away.
  ExpectError(replay, ErrLookupResponseConsumed);
  EXPECT_EQ(replay.error().Message(), "join binding response already consumed");

  // A second valid answer, signed anew, to the same request is refused just the same.
  auto second = Decide(lookup->SignedRequest, true, now_ + 8ms);
  ASSERT_TRUE(second.has_value());
  // The second answer is issued 3 ms after the first (8 ms against 5 ms), so its body and bytes
  // differ. This shows that the verifier remembers the request and not the response bytes.
  ASSERT_NE(*second, *response);
  ExpectError(verifier->Verify(lookup->SignedRequest, *second, now_ + 9ms, lookup->Subject),
              ErrLookupResponseConsumed);
}

TEST_F(JoinLookup, NegativeDecisionIsASignedAnswerThatTheAgentRefuses) {
  auto lookup = Build(offer_);
  ASSERT_TRUE(lookup.has_value());
  auto negative = Decide(lookup->SignedRequest, false, now_ + 5ms);
  ASSERT_TRUE(negative.has_value()) << negative.error().Message();

  // Signed by the Registry key like any answer, saying Status 0 with no generation.
  SignedJoinBindingLookupResponse envelope;
  ASSERT_TRUE(cspwire::UnmarshalExact(*negative, envelope));
  EXPECT_TRUE(cspwire::VerifyEnvelope(envelope, kLookupResponseLabel, custody_.public_key()));
  JoinBindingLookupResponse body = ResponseBody(*negative);
  EXPECT_EQ(body.Status, 0u);
  EXPECT_EQ(body.SubjectGeneration, cspwire::ByteString(base::Bytes(8, 0)));

  auto verifier = Verifier();
  auto refused = verifier->Verify(lookup->SignedRequest, *negative, now_ + 6ms, lookup->Subject);
  // The verifier demands Status 1 among its field checks, which run before its record of accepted
  // requests is touched.
  ExpectError(refused, ErrLookupResponseRejected);
  EXPECT_EQ(refused.error().Message(), "join binding response rejected");
  // A refused answer spends nothing: the positive answer is still accepted.
  auto positive = Decide(lookup->SignedRequest, true, now_ + 7ms);
  EXPECT_TRUE(verifier->Verify(lookup->SignedRequest, *positive, now_ + 8ms, lookup->Subject));
}

TEST_F(JoinLookup, AnswerMustConfirmTheExpectedSubjectAndComeFromTheBundle) {
  auto lookup = Build(offer_);
  ASSERT_TRUE(lookup.has_value());
  auto response = Decide(lookup->SignedRequest, true, now_ + 5ms);
  ASSERT_TRUE(response.has_value());
  auto verifier = Verifier();

  // Only the display name differs, which is enough to fail the comparison with the request's
  // subject before the response is even decoded.
  cspidentity::Binding other_subject = lookup->Subject;
  other_subject.DisplayName = "Anderer Rechner";
  ExpectError(verifier->Verify(lookup->SignedRequest, *response, now_, other_subject),
              ErrLookupResponseRejected);

  // Re-signed by the same key with another generation: the generation check refuses it.
  SignedJoinBindingLookupResponse envelope;
  ASSERT_TRUE(cspwire::UnmarshalExact(*response, envelope));
  JoinBindingLookupResponse body = ResponseBody(*response);
  // These eight bytes read big-endian as 4. The width stays at eight, so the size check passes and
  // the comparison with the expected generation is reached.
  body.SubjectGeneration = base::Bytes{0, 0, 0, 0, 0, 0, 0, 4};
  base::Bytes body_bytes = *cspwire::MarshalExact(body);
  auto signature = authority_->signJoinLookupResponse(body_bytes);
  ASSERT_TRUE(signature.has_value());
  base::Bytes regenerated =
      *cspwire::MarshalExact(SignedJoinBindingLookupResponse{body_bytes, *signature});
  // The answer was issued at now_ + 5 ms but is checked at now_. The clock tolerance allows that,
  // as the last line of this test confirms, so the date isn't the cause of this refusal.
  ExpectError(verifier->Verify(lookup->SignedRequest, regenerated, now_, lookup->Subject),
              ErrLookupResponseRejected);

  // An answer by a key outside the bundle.
  registry::TestKeyCustody stranger(0x6B);
  auto stranger_authority = stranger.NewAuthority(kAudience, FromUnixMS(kIssuedAtMS - kDayMS),
                                                  FromUnixMS(kIssuedAtMS + kDayMS));
  ExpectError(SignJoinBindingLookupDecisionWithAuthority(
                  lookup->SignedRequest, stranger_authority.get(), now_,
                  [](auto, const auto&, const auto&) { return true; }),
              ErrJoinDecisionUnavailable);  // the request names the bundle's key, not this one
  // The same verifier accepts the untouched answer after two refusals, so neither of them used up
  // the request.
  EXPECT_TRUE(verifier->Verify(lookup->SignedRequest, *response, now_, lookup->Subject));
}

TEST_F(JoinLookup, BuildRefusesOffersThatDoNotAnswerTheIntent) {
  cspjoin::JoinOfferBody other_id = offer_body_;
  other_id.CompanionPublicID = "482913706";
  ExpectError(Build(SignOffer(other_id)), ErrOfferLookupRejected);
  cspjoin::JoinOfferBody role = offer_body_;
  role.Role = "controller";
  ExpectError(Build(SignOffer(role)), ErrOfferLookupRejected);

  // The offer expires 118 s after now, so a lookup that would outlive it is refused.
  cspjoin::JoinOfferBody short_lived = offer_body_;
  // This offer ends 29,999 ms after now_, and the default 30,000 ms lookup would outlast it by 1
  // ms. The error differs from the one for mismatched offers above.
  short_lived.ExpiresAtMS = kIssuedAtMS + 2000 + 29999;
  ExpectError(Build(SignOffer(short_lived)), ErrLookupSigningRejected);
  // Both ends of the range: zero and anything above 30 s are refused, while 1 ns, far below the
  // millisecond steps of the wire format, is accepted.
  for (auto lifetime : {0ns, std::chrono::nanoseconds(31s)}) {
    ExpectError(Build(offer_, lifetime), ErrLookupSigningRejected);
  }
  ASSERT_TRUE(Build(offer_, 1ns).has_value());
}

TEST_F(JoinLookup, RequestsSignedByAnotherKeyAreRefusedOnBothSides) {
  auto lookup = Build(offer_);
  ASSERT_TRUE(lookup.has_value());
  auto decoded = DecodeJoinBindingLookupRequest(lookup->SignedRequest);
  ASSERT_TRUE(decoded.has_value());
  cspjoin::testing::TestKey other = cspjoin::testing::KeyFromSeed(0x09);
  // The body is byte for byte the genuine one; only the signing key differs from the one in the
  // requester's binding.
  base::Bytes forged =
      cspjoin::testing::SignedEnvelopeBytes(decoded->Body, kLookupRequestLabel, other);
  ExpectError(DecodeJoinBindingLookupRequest(forged), ErrLookupRequestRejected);
  ExpectError(Decide(forged, true, now_), ErrJoinDecisionUnavailable);
  // The request is refused before the custody is asked to sign anything.
  EXPECT_EQ(custody_.sign_calls(), 0);
}

// A lookup lives at most 30 s, so one issued 120 s before the Registry's clock has always
// expired; the tolerance shows on requests dated ahead of it.
TEST_F(JoinLookup, RegistryToleratesRequestsDatedUpTo120SecondsAhead) {
  // Build always dates the request now_, so this goes to the lower-level builder, which takes the
  // issue time as an argument.
  auto build_at = [&](continuous::WallTime issued) {
    return *buildJoinBindingLookup(kPurposeAgentVerifiesCompanion, agent_key_.secret, offer_,
                                   kAudience, bundle_.PreferredKeyID, issued, agent_,
                                   Build(offer_)->Subject, 30s, kIssuedAtMS + kDayMS, &random_);
  };
  EXPECT_TRUE(Decide(build_at(now_ + 120s), true, now_).has_value());
  ExpectError(Decide(build_at(now_ + 120s + 1ms), true, now_), ErrJoinDecisionUnavailable);
  // Issued 121 s back with a 30 s life, this request ran out 91 s ago.
  ExpectError(Decide(build_at(now_ - 121s), true, now_), ErrJoinDecisionUnavailable);
  // Expired by 1 ms.
  ExpectError(Decide(build_at(now_ - 30s - 1ms), true, now_), ErrJoinDecisionUnavailable);
}

TEST_F(JoinLookup, AnswerExpiresWithTheRequest) {
  auto lookup = Build(offer_, 10s);
  ASSERT_TRUE(lookup.has_value());
  auto response = Decide(lookup->SignedRequest, true, now_);
  ASSERT_TRUE(response.has_value());
  auto request = DecodeJoinBindingLookupRequest(lookup->SignedRequest);
  EXPECT_EQ(ResponseBody(*response).ExpiresAtMS, request->Request.ExpiresAtMS);
  // The Registry would allow now_ + 30 s, but the request ends at now_ + 10 s and the earlier of
  // the two wins: 2000 + 10000 ms after kIssuedAtMS.
  EXPECT_EQ(ResponseBody(*response).ExpiresAtMS, kIssuedAtMS + 2000 + 10000);
}

TEST(JoinLookupReceiptWindow, ThirtySecondsIncluded) {
  continuous::WallTime issued = FromUnixMS(1700000000000);
  EXPECT_TRUE(ValidateJoinLookupReceiptWindow(issued, issued + 30s).has_value());
  ExpectError(ValidateJoinLookupReceiptWindow(issued, issued + 30s + 1ms),
              ErrReceiptDeadlineExceeded);
  // A receipt dated before the request was issued counts as a missed deadline, while an unset
  // issue time gets an error of its own.
  ExpectError(ValidateJoinLookupReceiptWindow(issued, issued - 1ms), ErrReceiptDeadlineExceeded);
  ExpectError(ValidateJoinLookupReceiptWindow(continuous::WallTime{}, issued),
              ErrReceiptTimeRejected);
}

}  // namespace
}  // namespace cspregistrytrust
