// Enrolment against the test Companion: the agent's checks accept what the Companion sends, and
// each rule refuses the message that breaks it with its own text.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspenroll/enrollment_profile.h"
#include "companion-e2ee/cspenroll/test_fixture.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspenroll {
namespace {

using testing::Agent;
using testing::EnrollmentRun;

// Gives the sentinel's text or "ok", so a test pins which rule refused and not merely that one
// did.
std::string Text(const base::Status& s) { return s ? "ok" : s.error().Message(); }
template <typename T>
std::string Text(const base::Result<T>& r) {
  // The value inside the Result is ignored, so a whole run, an upload's decoded record and a
  // receipt can all be compared by outcome alone.
  return r ? "ok" : r.error().Message();
}

// gtest builds a new fixture for each test, so no test sees random state or credentials left by
// another.
class EnrollmentTest : public ::testing::Test {
 protected:
  // One enrolment; post-Join when `route_set` is not empty.
  EnrollmentRun Run(base::Bytes route_set = {}) {
    // Read before route_set is moved from in the next statement; afterwards its emptiness would no
    // longer tell the profile.
    const bool post_join = !route_set.empty();
    auto enrollment = companion_.BeginEnrollment(
        agent_.join, {.now_ms = 1700000000000, .route_set = std::move(route_set)});
    auto run = testing::Enroll(companion_, *enrollment, agent_, post_join, random_);
    EXPECT_EQ(Text(run), "ok");
    // EXPECT_EQ does not stop the test, so a failed run must not be dereferenced; the caller then
    // gets a default one.
    return run ? std::move(*run) : EnrollmentRun{};
  }

  // The order of these members matters: they are built top to bottom, companion_ is given random_,
  // and agent_ is made from companion_.
  base::FakeRandom random_{11};
  companionlogin::LoginCompanion companion_{companion::CompanionIdentity{}, random_};
  Agent agent_ = testing::SampleAgent(companion_);
};

TEST_F(EnrollmentTest, WholeEnrolmentValidatesAndTheCompanionKeepsTheCredential) {
  for (bool post_join : {false, true}) {
    // The 300 bytes stay below kMaxRouteSetSize, 9216; the empty vector makes Run choose the plain
    // profile.
    const EnrollmentRun run = Run(post_join ? base::Bytes(300, 0x52) : base::Bytes{});
    const companionlogin::EnrolledCredential* kept =
        companion_.FindByEnrollment(run.consent.EnrollmentID);
    // ASSERT and not EXPECT, because kept is dereferenced from here on.
    ASSERT_NE(kept, nullptr);
    // Holds because this run went on to the ack; a run stopped before it leaves the flag false, as
    // AckInputsAndTheCompanionsCheck shows.
    EXPECT_TRUE(kept->Acknowledged);
    EXPECT_TRUE(
        base::ConstantTimeEqual(kept->CredentialIdentifier, run.binding.CredentialIdentifier));
    EXPECT_EQ(base::ByteSpan(kept->ReceiptHash).size(), 32u);
    EXPECT_TRUE(base::ConstantTimeEqual(kept->ReceiptHash, run.receipt.Hash));
    // With post_join false the digest must be empty (true == !false); with post_join true it must
    // be present.
    EXPECT_EQ(run.receipt.Body.RouteSetSHA256.empty(), !post_join);
    // The receipt names the binding record by the same hash as the upload, which ties it to the
    // record of this run.
    EXPECT_TRUE(
        base::ConstantTimeEqual(run.receipt.Body.BindingRecordHash, run.upload.BindingRecordHash));
    EXPECT_EQ(run.binding_record.AgentDisplayName, agent_.display_name);
  }
}

TEST_F(EnrollmentTest, ConsentRules) {
  const EnrollmentRun run = Run();
  const cspopaque::Binding& binding = run.binding;
  // Each edited pair goes through three calls, so a row shows which check sees the edit and which
  // is blind to it.
  struct Case {
    const char* name;
    std::function<void(EnrollmentConsent&, cspopaque::Binding&)> edit;
    const char* validate;
    const char* profile_plain;
    const char* profile_post_join;
  };
  const char* kRejected = "enrollment consent rejected";
  const char* kRouteSet = "enrollment consent route set rejected";
  // This local name hides cspenroll::kProfile, the header's profile string, for the rest of the
  // test.
  const char* kProfile = "enrollment consent route-set profile rejected";
  // ValidateRouteSetProfile reads just the two route-set fields, so edits elsewhere leave its
  // results as in the first row. In the digest-only row both of its calls give kRouteSet, because
  // the pair is judged before its presence is compared with the profile.
  const Case cases[] = {
      {"as sent", [](auto&, auto&) {}, "ok", "ok", kProfile},
      {"32-byte boot generation", [](auto& c, auto&) { c.BootGeneration = base::Bytes(32, 1); },
       kRejected, "ok", kProfile},
      {"context differs by one byte", [](auto& c, auto&) { c.Context.Mutable()[5] ^= 1; },
       kRejected, "ok", kProfile},
      {"binding's context differs", [](auto&, auto& b) { b.Context[5] ^= 1; }, kRejected, "ok",
       kProfile},
      {"digest without route set",
       [](auto& c, auto&) { c.RouteSetSHA256 = primitives::Sha256(base::Bytes(3, 3)); }, kRejected,
       kRouteSet, kRouteSet},
      {"valid route set",
       [](auto& c, auto&) {
         // Must be set before the digest, which is taken from the field itself. With 40 bytes
         // present, empty() is false, which differs from true (post-Join, accepted) but not from
         // false (plain, refused).
         c.RouteSet = base::Bytes(40, 4);
         c.RouteSetSHA256 = primitives::Sha256(c.RouteSet);
       },
       "ok", kProfile, "ok"},
      {"wrong kind", [](auto& c, auto&) { c.Kind = kRequestKind; }, kRejected, "ok", kProfile},
      {"short login handle", [](auto& c, auto&) { c.LoginHandle = base::Bytes(31, 1); }, kRejected,
       "ok", kProfile},
      {"setup generation 0", [](auto& c, auto&) { c.ServerSetupGeneration = 0; }, kRejected, "ok",
       kProfile},
      {"other credential identifier",
       [](auto& c, auto&) { c.CredentialIdentifier.Mutable()[0] ^= 1; }, kRejected, "ok", kProfile},
  };
  for (const Case& c : cases) {
    // Fresh copies keep one row's edit out of the next. The binding is copied too, since one row
    // changes it and leaves the consent alone.
    EnrollmentConsent consent = run.consent;
    cspopaque::Binding b = binding;
    c.edit(consent, b);
    EXPECT_EQ(Text(consent.Validate(b)), c.validate) << c.name;
    EXPECT_EQ(Text(consent.ValidateRouteSetProfile(false)), c.profile_plain) << c.name;
    EXPECT_EQ(Text(consent.ValidateRouteSetProfile(true)), c.profile_post_join) << c.name;
  }
}

TEST(RouteSetTest, OptionalRouteSet) {
  // These two sit on either side of the limit: 9216 bytes pass, and 9217 fail although their
  // digest is right.
  const base::Bytes largest(kMaxRouteSetSize, 0x33);
  const base::Bytes too_large(kMaxRouteSetSize + 1, 0x33);
  const auto digest = primitives::Sha256(largest);
  EXPECT_EQ(Text(validateOptionalRouteSet({}, {})), "ok");
  EXPECT_EQ(Text(validateOptionalRouteSet(largest, digest)), "ok");
  EXPECT_EQ(Text(validateOptionalRouteSet(too_large, primitives::Sha256(too_large))),
            "post-Join route set rejected");
  // Half a pair is refused from either side, and with the shape's text, not the digest's: here the
  // route set is empty, in the next check the digest is.
  EXPECT_EQ(Text(validateOptionalRouteSet({}, digest)), "post-Join route set rejected");
  EXPECT_EQ(Text(validateOptionalRouteSet(largest, {})), "post-Join route set rejected");
  // The 31 bytes are a correct prefix of the digest; length refuses them before any hash is
  // compared.
  EXPECT_EQ(Text(validateOptionalRouteSet(largest, base::ByteSpan(digest).first(31))),
            "post-Join route set rejected");
  // Same length as the accepted one but other content, which leaves the hash comparison as the one
  // thing that can refuse it.
  EXPECT_EQ(Text(validateOptionalRouteSet(base::Bytes(kMaxRouteSetSize, 0x34), digest)),
            "post-Join route set digest rejected");
}

TEST_F(EnrollmentTest, RequestAndResponseRules) {
  const EnrollmentRun run = Run();
  const char* kRequest = "OPAQUE registration request rejected";
  const char* kRequestHash = "OPAQUE registration request hash rejected";
  // The first refused row stores a SHA-256 digest of the right bytes, 32 long where a 64-byte
  // SHA-512 is expected; index 63 in the next row is the last byte of that hash.
  const std::pair<std::function<void(RegistrationRequest&)>, const char*> requests[] = {
      {[](auto&) {}, "ok"},
      {[](auto& r) { r.RequestHash = primitives::Sha256(r.OpaqueRequest); }, kRequestHash},
      {[](auto& r) { r.RequestHash.Mutable()[63] ^= 1; }, kRequestHash},
      {[](auto& r) {
         // The hash is redone after the byte is appended, so it is not stale, and the expected
         // text is that of the request and not of its hash.
         r.OpaqueRequest.Mutable().push_back(0);
         r.RequestHash = primitives::Sha512(r.OpaqueRequest);
       },
       kRequest},
      {[](auto& r) { r.OfferID.Mutable()[0] ^= 1; }, kRequest},
      {[](auto& r) { r.CredentialGeneration = 2; }, kRequest},
      {[](auto& r) { r.TranscriptHash.Mutable()[31] ^= 1; }, kRequest},
      {[](auto& r) { r.Suite += " "; }, kRequest},
  };
  for (const auto& [edit, error] : requests) {
    // The consent stays unedited, so each refusal comes from the change to this copy of the
    // request.
    RegistrationRequest r = run.request;
    edit(r);
    EXPECT_EQ(Text(r.Validate(run.consent)), error);
  }

  const char* kResponse = "OPAQUE registration response rejected";
  // A response is judged against the request it answers: the generation and RequestHash rows each
  // break that tie. The 63-byte row leaves ResponseHash alone and still expects kResponse, not the
  // hash's text.
  const std::pair<std::function<void(RegistrationResponse&)>, const char*> responses[] = {
      {[](auto&) {}, "ok"},
      {[](auto& r) { r.CredentialGeneration += 1; }, kResponse},
      {[](auto& r) { r.RequestHash.Mutable()[0] ^= 1; }, kResponse},
      {[](auto& r) { r.OpaqueResponse = base::Bytes(63, 1); }, kResponse},
      {[](auto& r) { r.ResponseHash.Mutable()[10] ^= 1; },
       "OPAQUE registration response hash rejected"},
      {[](auto& r) {
         // The sizes are acceptable, 10 bytes and a 32-byte digest, but the digest is not that of
         // the bytes.
         r.RouteSet = base::Bytes(10, 1);
         r.RouteSetSHA256 = base::Bytes(32, 0);
       },
       "OPAQUE registration response route set rejected"},
  };
  for (const auto& [edit, error] : responses) {
    RegistrationResponse r = run.response;
    edit(r);
    EXPECT_EQ(Text(r.Validate(run.request)), error);
  }
}

TEST_F(EnrollmentTest, ResponseRouteSetProfile) {
  const EnrollmentRun plain = Run();
  const EnrollmentRun post_join = Run(base::Bytes(64, 0x21));
  const char* kRejected = "registration response route set rejected";
  EXPECT_EQ(Text(plain.response.ValidateRouteSetProfile(plain.consent, false)), "ok");
  // A missing route set under post-Join and a present one under the plain profile get the same
  // text.
  EXPECT_EQ(Text(plain.response.ValidateRouteSetProfile(plain.consent, true)), kRejected);
  EXPECT_EQ(Text(post_join.response.ValidateRouteSetProfile(post_join.consent, true)), "ok");
  EXPECT_EQ(Text(post_join.response.ValidateRouteSetProfile(post_join.consent, false)), kRejected);

  // A route set of its own, valid by itself, is not the consent's.
  RegistrationResponse other = post_join.response;
  other.RouteSet = base::Bytes(64, 0x22);
  // Redoing the digest keeps the response consistent in itself. Validate, which is given the
  // request and not the consent, therefore accepts the swap, and the profile check has to catch
  // it.
  other.RouteSetSHA256 = primitives::Sha256(other.RouteSet);
  EXPECT_EQ(Text(other.Validate(post_join.request)), "ok");
  EXPECT_EQ(Text(other.ValidateRouteSetProfile(post_join.consent, true)), kRejected);
  // So is a response that drops it.
  other.RouteSet = cspwire::ByteString();
  // With both fields cleared the pair is well formed again, as in a plain enrolment, so the
  // refusal comes from the post-Join demand.
  other.RouteSetSHA256 = cspwire::ByteString();
  EXPECT_EQ(Text(other.ValidateRouteSetProfile(post_join.consent, true)), kRejected);
}

TEST_F(EnrollmentTest, BindingRecordRules) {
  const EnrollmentRun run = Run();
  const char* kRejected = "OPAQUE binding record rejected";
  struct Case {
    // The consent can be edited as well because the last row has to change both sides alike.
    std::function<void(OpaqueBindingRecord&, EnrollmentConsent&)> edit;
    const char* error;
  };
  // Names are limited but not trimmed: 129 letters or an empty name are refused, a leading space
  // is accepted. A tab in the realm is refused. The consent hash and setup generation rows depart
  // from the consent's values, while the 31-byte digest is wrong by its size.
  const Case cases[] = {
      {[](auto&, auto&) {}, "ok"},
      {[](auto& r, auto&) { r.AgentDisplayName = std::string(129, 'a'); }, kRejected},
      {[](auto& r, auto&) { r.CompanionDisplayName.clear(); }, kRejected},
      {[](auto& r, auto&) { r.AgentDisplayName = " Agent"; }, "ok"},
      {[](auto& r, auto&) { r.Realm = cspidentity::Realm("a\tb"); }, kRejected},
      {[](auto& r, auto&) { r.AgentPublicID = cspidentity::PublicID(99999999); }, kRejected},
      {[](auto& r, auto&) { r.Domain = "TW Link OPAQUE binding v2"; }, kRejected},
      {[](auto& r, auto&) { r.ConsentRecordHash.Mutable()[0] ^= 1; }, kRejected},
      {[](auto& r, auto&) { r.ServerSetupGeneration += 1; }, kRejected},
      {[](auto& r, auto&) { r.RegistrationRecordHash = base::Bytes(32, 1); }, kRejected},
      {[](auto& r, auto&) { r.RouteSetSHA256 = base::Bytes(31, 1); }, kRejected},
      // Both carry the same identifier, but it is not the one of the identities and context.
      {[](auto& r, auto& c) {
         // Copying the flipped identifier to the consent keeps the two equal, so a comparison
         // between them cannot be what refuses the record.
         r.CredentialIdentifier.Mutable()[3] ^= 1;
         c.CredentialIdentifier = r.CredentialIdentifier;
       },
       "OPAQUE binding context rejected"},
  };
  for (const Case& c : cases) {
    OpaqueBindingRecord record = run.binding_record;
    EnrollmentConsent consent = run.consent;
    c.edit(record, consent);
    EXPECT_EQ(Text(record.Validate(consent)), c.error);
  }
  // The record of a plain run fits the plain profile alone; the same unedited record is refused as
  // soon as post-Join is asked for.
  EXPECT_EQ(Text(run.binding_record.ValidateRouteSetProfile(run.consent, false)), "ok");
  EXPECT_EQ(Text(run.binding_record.ValidateRouteSetProfile(run.consent, true)),
            "OPAQUE binding route set rejected");

  const EnrollmentRun post_join = Run(base::Bytes(64, 0x21));
  OpaqueBindingRecord dropped = post_join.binding_record;
  // Checked once before the edit, so the refusal that follows is due to the emptied digest.
  EXPECT_EQ(Text(dropped.ValidateRouteSetProfile(post_join.consent, true)), "ok");
  dropped.RouteSetSHA256 = cspwire::ByteString();
  EXPECT_EQ(Text(dropped.ValidateRouteSetProfile(post_join.consent, true)),
            "OPAQUE binding route set rejected");
}

TEST_F(EnrollmentTest, UploadRules) {
  const EnrollmentRun run = Run();
  const char* kUpload = "OPAQUE registration upload rejected";
  const char* kBinding = "OPAQUE registration upload binding rejected";
  // Makes the hash agree again after BindingRecord is edited; without it a row would stop at the
  // stale hash and not reach the rule it aims at.
  auto rehash = [](RegistrationUpload& u) {
    u.BindingRecordHash = primitives::Sha256(u.BindingRecord);
  };
  // kUpload marks faults in the upload's own fields or in their tie to the consent, request and
  // response. kBinding marks disagreement between the upload and the binding record inside it, or
  // a record that does not decode exactly.
  const std::pair<std::function<void(RegistrationUpload&)>, const char*> cases[] = {
      {[](auto&) {}, "ok"},
      // The record's map header (26 pairs) in a longer form than needed.
      {[&](auto& u) {
         // In CBOR 0xB8 0x1A opens a map with a one-byte count of 26, and 0xB9 0x00 0x1A is the
         // same map with a two-byte count. The content is equal, so the refusal shows that the
         // shortest form is required.
         base::SecureBytes& b = u.BindingRecord.Mutable();
         // The asserts pin the header that the edit relies on. When one fails it leaves just this
         // lambda, and the loop below goes on with the upload unedited.
         ASSERT_EQ(b[0], 0xB8);
         ASSERT_EQ(b[1], 26);
         b[0] = 0xB9;
         // Goes in after the first byte, so the old count 26 moves up and becomes the low byte of
         // the new count.
         b.insert(b.begin() + 1, 0x00);
         rehash(u);
       },
       kBinding},
      {[](auto& u) { u.BindingRecordHash.Mutable()[7] ^= 0x10; }, kBinding},
      {[](auto& u) { u.RegistrationRecordHash.Mutable()[0] ^= 1; }, kBinding},
      {[&](auto& u) {
         // One byte over the limit with a matching hash. The text is the upload's and not the
         // binding's, so size is refused as a fault of the upload itself.
         u.BindingRecord = base::Bytes(kMaxBindingRecordSize + 1, 0xA0);
         rehash(u);
       },
       kUpload},
      {[](auto& u) { u.RegistrationRecord = base::Bytes(191, 1); }, kUpload},
      {[](auto& u) { u.ResponseHash.Mutable()[1] ^= 1; }, kUpload},
      {[](auto& u) { u.ClientCommitNonce.Mutable()[0] ^= 1; }, kBinding},
      {[](auto& u) { u.EnrollmentID.Mutable()[0] ^= 1; }, kUpload},
  };
  for (const auto& [edit, error] : cases) {
    RegistrationUpload u = run.upload;
    edit(u);
    // On success this yields the decoded binding record, the form in which ValidateRouteSetProfile
    // takes it; here the outcome alone is compared.
    auto record = u.Validate(run.consent, run.request, run.response);
    EXPECT_EQ(Text(record), error);
  }

  EXPECT_EQ(Text(run.upload.ValidateRouteSetProfile(run.consent, run.binding_record, true)),
            "registration upload route set rejected");
  const EnrollmentRun post_join = Run(base::Bytes(64, 0x21));
  RegistrationUpload u = post_join.upload;
  EXPECT_EQ(Text(u.ValidateRouteSetProfile(post_join.consent, post_join.binding_record, true)),
            "ok");
  // The consent and the binding record still agree with each other, so this shows that the
  // upload's own copy of the digest is checked too.
  u.RouteSetSHA256 = cspwire::ByteString();
  EXPECT_EQ(Text(u.ValidateRouteSetProfile(post_join.consent, post_join.binding_record, true)),
            "registration upload route set rejected");
}

// Adds a way to sign an edited body again; otherwise an edit would be refused for its signature
// before the body's own rules came into play.
class ReceiptTest : public EnrollmentTest {
 protected:
  // The receipt envelope over `body`, signed with the Companion's identity key.
  base::Bytes Sign(const AuthorizedReceiptBody& body, uint8_t other_key = 0) const {
    // A copy, so that replacing the seed below leaves the Companion's identity as it was.
    base::Bytes seed(companion_.identity().KeySeed.begin(), companion_.identity().KeySeed.end());
    // 0 selects the Companion's own key; another value stands for a seed of 32 such bytes, so
    // Sign(body, 9) signs with 32 bytes of 9.
    if (other_key != 0) seed.assign(32, other_key);
    // The body is encoded first and signed in that form under kReceiptLabel, then the envelope
    // around it is encoded in turn. The results are dereferenced directly, so the body must be one
    // that can be encoded.
    auto envelope = cspwire::SignEnvelope(kReceiptLabel, *cspwire::MarshalExact(body), seed);
    return *cspwire::MarshalExact(*envelope);
  }
};

TEST_F(ReceiptTest, SignatureBodyAndHash) {
  const EnrollmentRun run = Run();
  const auto key = companion_.PublicKey();
  AuthorizedReceiptBody body = run.receipt.Body;

  // The hash is over body and signature run together.
  cspwire::Envelope envelope;
  ASSERT_TRUE(cspwire::UnmarshalExact(run.receipt_bytes, envelope));
  // Body comes first, then the signature, with no length or separator between them. The envelope's
  // own encoding is left out, so this is not a hash of receipt_bytes.
  base::Bytes joined = base::ToBytes(envelope.Body);
  base::Append(joined, envelope.Signature);
  EXPECT_EQ(base::ToBytes(run.receipt.Hash), base::ToBytes(primitives::Sha256(joined)));

  // A valid signature over the body of another kind.
  AuthorizedReceiptBody ack_kind = body;
  ack_kind.Kind = kAckKind;
  // The signature holds, so the kind has to be what refuses it. VerifyAuthorizedReceipt reports
  // its one general text; the body's own text shows when Validate is called directly.
  EXPECT_EQ(Text(VerifyAuthorizedReceipt(Sign(ack_kind), key)), "authorized receipt rejected");
  EXPECT_EQ(Text(ack_kind.Validate()), "authorized receipt body rejected");

  AuthorizedReceiptBody short_digest = body;
  // 16 bytes is neither absent nor the 32 of a SHA-256 digest, and this fault has a text apart
  // from that of the rest of the body.
  short_digest.RouteSetSHA256 = base::Bytes(16, 1);
  EXPECT_EQ(Text(short_digest.Validate()), "authorized receipt route set rejected");

  base::Bytes flipped = run.receipt_bytes;
  flipped[flipped.size() - 1] ^= 1;  // the signature's last byte
  EXPECT_EQ(Text(VerifyAuthorizedReceipt(flipped, key)), "authorized receipt rejected");
  base::Bytes trailing = run.receipt_bytes;
  // The receipt before the added byte is unchanged and still signed; it is refused because the
  // input must end where the record ends.
  trailing.push_back(0);
  EXPECT_EQ(Text(VerifyAuthorizedReceipt(trailing, key)), "authorized receipt rejected");
  // A 31-byte key gets the same text as a bad signature, not an error of its own.
  EXPECT_EQ(Text(VerifyAuthorizedReceipt(run.receipt_bytes, base::ByteSpan(key).first(31))),
            "authorized receipt rejected");

  // The same body under another signature has another hash.
  auto other_key = primitives::Ed25519PublicKeyFromSeed(base::Bytes(32, 9));
  // The 9 here and the 32 bytes of 9 above are the same seed, so this receipt verifies under
  // other_key.
  auto resigned = VerifyAuthorizedReceipt(Sign(body, 9), *other_key);
  ASSERT_EQ(Text(resigned), "ok");
  // Ed25519 signatures are deterministic, so the hash differs because of the key and not because
  // the body was signed twice.
  EXPECT_NE(base::ToBytes(resigned->Hash), base::ToBytes(run.receipt.Hash));
  EXPECT_EQ(Text(VerifyAuthorizedReceipt(Sign(body, 9), key)), "authorized receipt rejected");
}

TEST_F(ReceiptTest, RouteSetProfile) {
  const char* kRejected = "authorized receipt route set rejected";
  const EnrollmentRun plain = Run();
  const EnrollmentRun post_join = Run(base::Bytes(64, 0x21));
  const AuthorizedReceiptBody& p = plain.receipt.Body;
  const AuthorizedReceiptBody& j = post_join.receipt.Body;
  // The receipt is compared with an expected digest and not with the consent; a plain enrolment
  // has none, hence the empty span.
  EXPECT_EQ(Text(p.ValidateRouteSetProfile({}, false)), "ok");
  EXPECT_EQ(Text(p.ValidateRouteSetProfile({}, true)), kRejected);
  EXPECT_EQ(Text(j.ValidateRouteSetProfile(post_join.consent.RouteSetSHA256, true)), "ok");
  // The digest matches, but the plain profile allows none at all.
  EXPECT_EQ(Text(j.ValidateRouteSetProfile(post_join.consent.RouteSetSHA256, false)), kRejected);
  // Right length but another value; the next check gets the length wrong as well.
  EXPECT_EQ(Text(j.ValidateRouteSetProfile(base::Bytes(32, 0), true)), kRejected);
  EXPECT_EQ(Text(j.ValidateRouteSetProfile(base::Bytes(16, 0), true)), kRejected);
}

TEST_F(EnrollmentTest, AckInputsAndTheCompanionsCheck) {
  auto enrollment = companion_.BeginEnrollment(agent_.join, {.now_ms = 1});
  // Stopping early leaves the enrolment waiting for its ack, so the test can hand it one of its
  // own.
  auto run = testing::Enroll(companion_, *enrollment, agent_, false, random_,
                             /*stop_before_ack=*/true);
  ASSERT_EQ(Text(run), "ok");
  const base::Bytes hash = base::ToBytes(run->receipt.Hash);
  // Lengths are checked when the ack is made: a 31-byte key here and a 64-byte transcript hash
  // next are refused before there is anything to send.
  EXPECT_EQ(Text(EncodeAuthorizedAck(run->consent.TranscriptHash, hash, base::Bytes(31, 1))),
            "authorized ack inputs rejected");
  EXPECT_EQ(Text(EncodeAuthorizedAck(base::Bytes(64, 1), hash, base::Bytes(32, 1))),
            "authorized ack inputs rejected");
  // Under a key other than the join's the Companion refuses it.
  auto wrong = EncodeAuthorizedAck(run->consent.TranscriptHash, hash, base::Bytes(32, 1));
  // Encoding succeeds because a 32-byte key has the right shape; that it is not the join's key
  // comes out at the Companion.
  ASSERT_EQ(Text(wrong), "ok");
  EXPECT_EQ(Text(enrollment->AcceptAck(*wrong)), "test companion: authorized ack rejected");
  // The credential was kept with the receipt, but never acknowledged.
  EXPECT_FALSE(companion_.FindByEnrollment(run->consent.EnrollmentID)->Acknowledged);
}

TEST_F(EnrollmentTest, TamperedCompanionMessagesAreRefused) {
  // Each row pairs the message that is changed with the text of the agent's check on that same
  // message.
  struct Case {
    companionlogin::EnrollmentOutgoing where;
    const char* error;
  } cases[] = {
      {companionlogin::EnrollmentOutgoing::kReceipt, "authorized receipt rejected"},
      {companionlogin::EnrollmentOutgoing::kResponse, "OPAQUE registration response hash rejected"},
  };
  for (const Case& c : cases) {
    // The callback leaves messages other than the row's own as they are, so the enrolment reaches
    // the changed one normally. It holds c by reference, which is valid because Enroll runs within
    // the same iteration.
    auto enrollment = companion_.BeginEnrollment(
        agent_.join, {.tamper = [&](companionlogin::EnrollmentOutgoing where, base::Bytes& m) {
          // The last byte: a signature byte, or the last byte of the response hash.
          if (where == c.where) m.back() ^= 1;
        }});
    // Enroll passes on the error of the check that failed, so its text can be compared directly.
    EXPECT_EQ(Text(testing::Enroll(companion_, *enrollment, agent_, false, random_)), c.error);
  }
}

}  // namespace
}  // namespace cspenroll
