// The login intent and offer: every rule of the two bodies, and the envelopes, with the offer
// made by the test Companion for an enrolled credential.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspjoin/join_profile.h"
#include "companion-e2ee/csplogin/login_intent.h"
#include "companion-e2ee/csplogin/login_offer.h"
#include "companion-e2ee/csplogin/test_fixture.h"
#include "companion-e2ee/csplogin/transcript.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/companion/login/companion_login.h"

namespace csplogin {
namespace {

using testing::Text;

// The enrolment, the intents and the Companion's offers all take this one instant, so the lifetime
// checks come out the same on each run whatever the wall clock says.
constexpr uint64_t kMessageNowMS = 1700000200000;

class LoginMessageTest : public ::testing::Test {
 protected:
  // Each test starts from a finished enrolment, because the sample intent and the Companion's
  // offer both refer to its credential. The ASSERT leaves SetUp before a failed run is
  // dereferenced, and gtest then skips the test body.
  void SetUp() override {
    auto enrollment = companion_.BeginEnrollment(agent_.join, {.now_ms = kMessageNowMS});
    auto run = cspenroll::testing::Enroll(companion_, *enrollment, agent_, false, random_);
    ASSERT_EQ(Text(run), "ok");
    enrolled_ = testing::FromEnrollment(*run, agent_);
  }

  // Returned by value, so a test can spoil one field of its own copy while the next call starts
  // again from a valid intent.
  LoginIntentBody Intent() const {
    return testing::SampleIntent(agent_, enrolled_, companion_.identity().PublicID, kMessageNowMS);
  }

  // The Companion's offer envelope for `intent`.
  base::Result<base::Bytes> OfferFor(const DecodedLoginIntent& intent,
                                     std::function<void(companionlogin::Offer&)> edit = {}) {
    // The intent is signed anew from its decoded body. The encoding is deterministic, so the
    // Companion hashes the same body bytes that the caller holds in `intent.BodyBytes`. `edit`, if
    // given, alters the offer this login makes.
    auto login = companion_.BeginLogin({.now_ms = kMessageNowMS, .edit_offer = std::move(edit)});
    TW_ASSIGN_OR_RETURN(base::Bytes envelope,
                        EncodeLoginIntent(agent_.keys.secret_key, intent.Body));
    return login->AcceptIntent(envelope);
  }

  // The order of these members matters: they are initialized from top to bottom, companion_ takes
  // random_, and agent_ is built from companion_.
  base::FakeRandom random_{31};
  companionlogin::LoginCompanion companion_{companion::CompanionIdentity{}, random_};
  cspenroll::testing::Agent agent_ = cspenroll::testing::SampleAgent(companion_);
  testing::Enrolled enrolled_;
};

// Each case edits a valid intent and names the exact error text. The unedited first case shows
// that the starting point passes, so a later refusal is due to the edit alone.
TEST_F(LoginMessageTest, IntentRules) {
  const char* kInvalid = "invalid link_login_v1 intent body";
  const char* kPartial = "partial login recovery reference rejected";
  const base::Bytes id(32, 0x99);
  // The boundary cases come in pairs. A lifetime of 300000 ms passes and 300001 fails; a 31-byte
  // attachment hint fails while a null one counts as absent; a public ID of nine digits passes,
  // while eight digits or a letter in it fail. Times of 2^63 fail although issue and expiry are
  // equal, so the lifetime is not what refuses them.
  const std::pair<std::function<void(LoginIntentBody&)>, const char*> cases[] = {
      {[](auto&) {}, "ok"},
      {[&](auto& b) {
         // Two of the three recovery fields are as wrong as one: they are given together or not at
         // all.
         b.RecoveryEnrollmentID = id;
         b.RecoveryCommitNonce = id;
       },
       kPartial},
      {[&](auto& b) { b.RecoveryReceiptHash = id; }, kPartial},
      {[&](auto& b) { b.ChannelSlotHint = id; }, "channel slot without attachment rejected"},
      {[&](auto& b) {
         // A slot hint is accepted only next to an attachment hint; the case before this one gives
         // the slot alone.
         b.ChannelSlotHint = id;
         b.AttachmentHint = id;
       },
       "ok"},
      {[&](auto& b) {
         // The recovery fields are complete here, so the attachment hint is the only reason for
         // the refusal; the next case drops it and passes.
         b.RecoveryEnrollmentID = b.RecoveryCommitNonce = b.RecoveryReceiptHash = id;
         b.AttachmentHint = id;
       },
       "recovery cannot carry attachment or channel-slot hints"},
      {[&](auto& b) {
         b.RecoveryEnrollmentID = b.RecoveryCommitNonce = b.RecoveryReceiptHash = id;
       },
       "ok"},
      {[](auto& b) { b.AttachmentHint = base::Bytes(31, 1); }, kInvalid},
      {[](auto& b) { b.AttachmentHint = cspwire::ByteString::Null(); }, "ok"},
      {[](auto& b) { b.ExpiresAtMS = b.IssuedAtMS + 300000; }, "ok"},
      {[](auto& b) { b.ExpiresAtMS = b.IssuedAtMS + 300001; }, kInvalid},
      {[](auto& b) { b.ExpiresAtMS = b.IssuedAtMS - 1; }, kInvalid},
      {[](auto& b) { b.IssuedAtMS = b.ExpiresAtMS = uint64_t{1} << 63; }, kInvalid},
      {[](auto& b) { b.CompanionPublicID = "48291370"; }, kInvalid},
      {[](auto& b) { b.AgentPublicID = "00000000a"; }, kInvalid},
      {[](auto& b) { b.AgentPublicID = "000000001"; }, "ok"},
      {[](auto& b) { b.AgentDisplayName = "Agent\n7"; }, kInvalid},
      {[](auto& b) { b.Realm = ""; }, kInvalid},
      {[](auto& b) { b.LoginHandle = base::Bytes(33, 1); }, kInvalid},
      {[](auto& b) { b.AgentFingerprint.Mutable()[0] ^= 1; }, "login agent fingerprint mismatch"},
  };
  for (const auto& [edit, error] : cases) {
    // A fresh body for each case keeps one edit from leaking into the next.
    LoginIntentBody body = Intent();
    edit(body);
    EXPECT_EQ(Text(body.Validate()), error);
  }
}

// Follows an intent through signing and decoding, then breaks it layer by layer. The error text
// tells which layer refused: the envelope's own shape, the signature or body rules, or the exact
// decoding of the body.
TEST_F(LoginMessageTest, IntentEnvelope) {
  const LoginIntentBody body = Intent();
  EXPECT_EQ(Text(EncodeLoginIntent(agent_.keys.secret_key,
                                   [&] {
                                     // The wrong version goes into a copy, as `body` is still
                                     // needed intact below. The encoder refuses an invalid body
                                     // itself, so no such intent gets signed.
                                     LoginIntentBody b = body;
                                     b.Version = 2;
                                     return b;
                                   }())),
            "invalid link_login_v1 intent body");
  auto envelope = EncodeLoginIntent(agent_.keys.secret_key, body);
  ASSERT_EQ(Text(envelope), "ok");
  auto decoded = DecodeLoginIntent(*envelope);
  ASSERT_EQ(Text(decoded), "ok");
  // The decoder hands back the body bytes as they were signed; the offer's hash is taken over
  // these.
  EXPECT_EQ(decoded->BodyBytes, *cspwire::MarshalExact(body));
  EXPECT_EQ(decoded->Signature.size(), 64u);

  base::Bytes flipped = *envelope;
  // The last byte belongs to a value and not to the CBOR framing, so the envelope still opens and
  // the refusal comes from the later check.
  flipped.back() ^= 1;
  EXPECT_EQ(Text(DecodeLoginIntent(flipped)), "login intent signature or body rejected");
  base::Bytes trailing = *envelope;
  // Exact decoding must use up its whole input, so a single extra byte is refused before any
  // signature is looked at.
  trailing.push_back(0);
  EXPECT_EQ(Text(DecodeLoginIntent(trailing)), "login intent envelope rejected");
  EXPECT_EQ(Text(DecodeLoginIntent({})), "login intent envelope rejected");

  // Signed by a key other than the one the body carries.
  auto other = primitives::Ed25519KeyPairFromSeed(base::Bytes(32, 0x42));
  // This signature is valid for the label and the bytes, but the decoder verifies with the key
  // inside the body, which is the agent's.
  auto foreign = cspwire::SignEnvelope(kLoginIntentLabel, decoded->BodyBytes, other->secret_key);
  EXPECT_EQ(Text(DecodeLoginIntent(*cspwire::MarshalExact(*foreign))),
            "login intent signature or body rejected");

  // A body that is not exact: the decoder's own text comes through.
  base::Bytes longer = decoded->BodyBytes;
  ASSERT_EQ(longer[0], 0xB4);  // a map of 20 pairs
  // 0xB4 is 0xA0 + 20, a map header with its count inline. 0xB8 followed by 20 states the same
  // count in a longer form, which plain CBOR allows and the deterministic encoding forbids for
  // counts below 24.
  longer[0] = 0xB8;
  longer.insert(longer.begin() + 1, 20);
  // Signed with the agent's real key over the altered bytes, so the encoding is the only thing
  // wrong.
  auto inexact = cspwire::SignEnvelope(kLoginIntentLabel, longer, agent_.keys.secret_key);
  EXPECT_EQ(Text(DecodeLoginIntent(*cspwire::MarshalExact(*inexact))),
            "non-canonical deterministic CBOR encoding");
}

TEST_F(LoginMessageTest, OfferRules) {
  // With hints, the offer must name this very attachment and slot; the plain intent beside it
  // leaves both to the Companion.
  LoginIntentBody hinted = Intent();
  hinted.AttachmentHint = base::Bytes(32, 0xA1);
  hinted.ChannelSlotHint = base::Bytes(32, 0x51);
  // Both intents pass through encoding and decoding because Validate needs the body bytes as well
  // as the decoded fields.
  auto intent = DecodeLoginIntent(*EncodeLoginIntent(agent_.keys.secret_key, Intent()));
  auto hinted_intent = DecodeLoginIntent(*EncodeLoginIntent(agent_.keys.secret_key, hinted));
  auto envelope = OfferFor(*intent);
  ASSERT_EQ(Text(envelope), "ok");
  auto offer = DecodeLoginOffer(*envelope, intent->BodyBytes, intent->Body);
  ASSERT_EQ(Text(offer), "ok");

  const char* kInvalid = "invalid link_login_v1 offer body";
  const char* kBinding = "login offer does not bind exact intent";
  struct Case {
    std::function<void(LoginOfferBody&)> edit;
    bool hinted;
    const char* error;
  };
  // `hinted` picks the intent that the edited offer is judged against. The cases also show the
  // order of the checks: with nothing changed the attachment hint fails first, and once that
  // matches, the slot hint does.
  const Case cases[] = {
      {[](auto&) {}, false, "ok"},
      {[](auto& o) { o.AttachmentID = base::Bytes(32, 0x77); }, false, "ok"},
      {[](auto& o) { o.LocalYRequired = true; }, false, "ok"},
      {[](auto&) {}, true, "login attachment hint mismatch"},
      {[](auto& o) { o.AttachmentID = base::Bytes(32, 0xA1); }, true,
       "login channel-slot hint mismatch"},
      {[](auto& o) {
         o.AttachmentID = base::Bytes(32, 0xA1);
         o.ChannelSlotID = base::Bytes(32, 0x51);
       },
       true, "ok"},
      {[](auto& o) { o.ChannelGeneration = 0; }, false, kInvalid},
      {[](auto& o) { o.CredentialGeneration = uint64_t{1} << 63; }, false, kInvalid},
      {[](auto& o) { o.BootGeneration = base::Bytes(32, 1); }, false, kInvalid},
      {[](auto& o) { o.CompanionDisplayName = std::string(129, 'c'); }, false, kInvalid},
      {[](auto& o) { o.ExpiresAtMS = o.AcceptedAtMS + 300001; }, false, kInvalid},
      {[&](auto& o) { o.ExpiresAtMS = intent->Body.ExpiresAtMS + 1; }, false, kBinding},
      {[](auto& o) { o.Realm = "other.test"; }, false, kBinding},
      {[](auto& o) { o.AgentPublicID = "999999999"; }, false, kBinding},
      {[](auto& o) { o.LoginIntentID.Mutable()[0] ^= 1; }, false, kBinding},
      {[](auto& o) { o.CompanionFingerprint.Mutable()[0] ^= 1; }, false,
       "login companion fingerprint mismatch"},
      {[&](auto& o) {
         // This hashes the whole signed envelope, where the offer must carry the hash of the body
         // alone.
         o.LoginIntentBodySHA256 =
             primitives::Sha256(*EncodeLoginIntent(agent_.keys.secret_key, intent->Body));
       },
       false, "login intent body hash mismatch"},
  };
  for (const Case& c : cases) {
    const DecodedLoginIntent& i = c.hinted ? *hinted_intent : *intent;
    LoginOfferBody body = offer->Body;
    // The offer was made for the plain intent. Without a new hash the hinted cases would stop at
    // the hash mismatch and never reach the hint checks. The edit comes afterwards so that a case
    // can still spoil the hash.
    body.LoginIntentBodySHA256 = primitives::Sha256(i.BodyBytes);
    c.edit(body);
    EXPECT_EQ(Text(body.Validate(i.Body, i.BodyBytes)), c.error);
  }
}

TEST_F(LoginMessageTest, OfferEnvelope) {
  auto intent = DecodeLoginIntent(*EncodeLoginIntent(agent_.keys.secret_key, Intent()));
  auto envelope = OfferFor(*intent);
  ASSERT_EQ(Text(DecodeLoginOffer(*envelope, intent->BodyBytes, intent->Body)), "ok");

  base::Bytes flipped = *envelope;
  flipped.back() ^= 1;
  EXPECT_EQ(Text(DecodeLoginOffer(flipped, intent->BodyBytes, intent->Body)),
            "login offer signature or body rejected");
  // 0xA0 is an empty CBOR map: well-formed, but without a body or a signature.
  EXPECT_EQ(Text(DecodeLoginOffer(base::Bytes{0xA0}, intent->BodyBytes, intent->Body)),
            "login offer envelope rejected");
  // An offer for another intent, signed by the Companion.
  auto other = OfferFor(*intent, [](companionlogin::Offer& o) { o.Realm = "other.test"; });
  // The binding error seen in OfferRules does not come through here: DecodeLoginOffer reports a
  // body that fails Validate and a bad signature with the same text.
  EXPECT_EQ(Text(DecodeLoginOffer(*other, intent->BodyBytes, intent->Body)),
            "login offer signature or body rejected");
}

TEST(TranscriptTest, InputsAndHash) {
  const base::Bytes body(100, 1), sig(64, 2), ke1(96, 3), ke2(320, 4), ke3(64, 5), id(30, 6);
  // Filled by position, with a different fill byte for nearly every input; these lengths are ones
  // the transcript accepts.
  TranscriptInputs in{body, sig, body, sig, ke1, ke2, ke3, id, id, id};
  auto t = LoginTranscript(in);
  ASSERT_EQ(Text(t), "ok");
  // 0x8A is 0x80 + 10, a CBOR array header with its count inline.
  EXPECT_EQ(t->Composite[0], 0x8A);  // an array of ten
  // The expected hash is put together by hand as SHA-512 over the label, one zero byte and the
  // composite, so a change to the label or the separator shows up here.
  base::Bytes hashed(kTranscriptLabel.begin(), kTranscriptLabel.end());
  hashed.push_back(0);
  base::Append(hashed, t->Composite);
  EXPECT_EQ(base::ToBytes(t->T), base::ToBytes(primitives::Sha512(hashed)));

  const char* kIncomplete = "complete link_login_v1 transcript inputs required";
  TranscriptInputs short_ke1 = in;
  // One byte less than the 96 that pass above.
  const base::Bytes ke1_95(95, 3);
  short_ke1.ke1 = ke1_95;
  EXPECT_EQ(Text(Transcript(short_ke1)), kIncomplete);
  TranscriptInputs no_context = in;
  no_context.context = {};
  EXPECT_EQ(Text(Transcript(no_context)), kIncomplete);
}

}  // namespace
}  // namespace csplogin
