// The Registry's identity records: challenges, claims and lookups signed over them, the
// ownership proof of a "challenge" request, the durable challenge and idempotency records, and
// the error that names a failed relay node admission step.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistryv2/durable_records.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"
#include "companion-e2ee/cspregistryv2/node_authority_failure.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "companion-e2ee/cspregistryv2/test_expect.h"
#include "companion-e2ee/cspregistryv2/test_records.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspregistryv2 {
namespace {

using cspidentity::Binding;
using testing::ExpectError;
using testing::Filled;
using testing::kAudience;
using testing::kNowMS;
using testing::SampleChallenge;
using testing::SampleIdentity;
using testing::SampleRequest;
using testing::TestIdentity;

// Ed25519 over exactly `message`, as a signer that forgot a rule would sign.
cspwire::ByteString RawSignature(const TestIdentity& who, base::ByteSpan message) {
  return cspwire::ByteString(*primitives::Ed25519Sign(who.key.secret_key, message));
}

class IdentityRecordsTest : public ::testing::Test {
 protected:
  // The two identities share a realm, which a lookup needs, but have different keys, so that one
  // can serve as the wrong signer for the other.
  TestIdentity agent_ = SampleIdentity(cspidentity::kKindAgent, 731004256, 0x01);
  TestIdentity companion_ = SampleIdentity(cspidentity::kKindCompanion, 482913705, 0x02);
};

TEST_F(IdentityRecordsTest, ChallengeRequestAndIssueWindow) {
  // The first three IDs sit at the edges of the nine-digit range: 100000000 and 999999999 pass,
  // 99999999 has eight digits and fails. The last two have a good ID, so the action alone is
  // refused: "Register" differs in case, and "rendezvous" is only the start of a known action.
  struct {
    uint32_t public_id;
    std::string_view action;
    bool valid;
  } requests[] = {{999999999, kActionRegister, true},
                  {99999999, kActionRegister, false},
                  {100000000, kActionPostJoinController, true},
                  {123456789, "Register", false},
                  {123456789, "rendezvous", false}};
  for (auto c : requests) {
    SCOPED_TRACE(c.public_id);
    ChallengeRequest r{cspidentity::Realm(std::string(testing::kRealm)), std::string(c.action),
                       cspidentity::PublicID(c.public_id)};
    ExpectError(r.Validate(), c.valid ? nullptr : &ErrChallengeRequest);
  }

  IdentityChallenge challenge = SampleChallenge(kActionLookup, agent_.binding);
  // This is the earliest issue time allowed, exactly the full lifetime before expiry.
  const uint64_t issued = challenge.ExpiresAtMS - 300000;
  ExpectError(challenge.ValidateAtIssue(issued), nullptr);
  ExpectError(challenge.ValidateAtIssue(issued - 1), &ErrIdentityChallenge);  // 300001 ms
  // A challenge issued at the very moment it expires still passes, with a lifetime of 0 ms; one
  // millisecond later it does not.
  ExpectError(challenge.ValidateAtIssue(challenge.ExpiresAtMS), nullptr);
  ExpectError(challenge.ValidateAtIssue(challenge.ExpiresAtMS + 1), &ErrIdentityChallenge);
  // The length is right, so it is the rule against an all-zero nonce that refuses.
  challenge.Nonce = Filled(32, 0);
  ExpectError(challenge.validateShape(), &ErrIdentityChallenge);
}

TEST_F(IdentityRecordsTest, ClaimIsSignedAndVerifiedOverItsUnsignedForm) {
  IdentityChallenge challenge = SampleChallenge(kActionRegister, agent_.binding);
  auto claim = SignClaim(challenge, agent_.binding, agent_.key.secret_key);
  ASSERT_TRUE(claim.has_value()) << claim.error().Message();
  ExpectError(VerifyClaim(kAudience, *claim), nullptr);

  // The signature covers the three fields under the label and its zero byte.
  base::SecureBytes message = cspwire::LabeledInput(
      kClaimLabel, *cspwire::MarshalExact(unsignedClaim{challenge, agent_.binding, 0}));
  // The message is built with LabeledInput rather than signMessage, so the test does not merely
  // repeat the code that signed it.
  EXPECT_TRUE(primitives::Ed25519Verify(agent_.key.public_key, message, claim->Signature));

  // Realm and public ID still match the challenge and the key matches the binding, which leaves
  // generation 2 as the reason for refusal.
  TestIdentity second = SampleIdentity(cspidentity::kKindAgent, 731004256, 0x01, 2);
  ExpectError(SignClaim(challenge, second.binding, second.key.secret_key), &ErrClaimSigning);
  // This key has the right size, but its public half is not the one in the binding.
  ExpectError(SignClaim(challenge, agent_.binding, companion_.key.secret_key), &ErrClaimSigning);
  // Binding and key are both right here; the challenge was issued for a lookup and cannot back a
  // claim.
  ExpectError(SignClaim(SampleChallenge(kActionLookup, agent_.binding), agent_.binding,
                        agent_.key.secret_key),
              &ErrClaimSigning);

  // The first four cases break the form and must give ErrClaim. Changing the audience, the
  // previous ID or the public ID also spoils the signature, so that error shows the form is
  // checked first. The last two keep a valid form and a 64-byte signature, and so reach the
  // Ed25519 check.
  struct {
    const char* name;
    std::function<void(SignedClaim&)> change;
    const base::Error* want;
  } cases[] = {
      {"challenge of another audience",
       [](SignedClaim& c) { c.Challenge.Audience = "registry.other"; }, &ErrClaim},
      {"previous ID", [](SignedClaim& c) { c.PreviousID = 123456789; }, &ErrClaim},
      {"challenge for another public ID",
       [](SignedClaim& c) { c.Challenge.PublicID = cspidentity::PublicID(731004257); }, &ErrClaim},
      {"signature of 63 bytes", [](SignedClaim& c) { c.Signature = Filled(63, 1); }, &ErrClaim},
      {"signature without the zero byte",
       [&](SignedClaim& c) {
         // The label runs straight into the encoding; everything else is as a correct signer would
         // have it.
         base::Bytes message(kClaimLabel.begin(), kClaimLabel.end());
         base::Append(message, *cspwire::MarshalExact(unsignedClaim{c.Challenge, c.Binding, 0}));
         c.Signature = RawSignature(agent_, message);
       },
       &ErrClaimSignature},
      {"signature over the claim with its signature field",
       [&](SignedClaim& c) {
         // The field is filled first so that the signed encoding contains a signature of full
         // length. VerifyClaim rebuilds the three-field form, which gives other bytes.
         c.Signature = Filled(64, 0);
         c.Signature = RawSignature(agent_, *signMessage(kClaimLabel, c));
       },
       &ErrClaimSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh copy, so no change carries over into the next.
    SignedClaim changed = *claim;
    c.change(changed);
    ExpectError(VerifyClaim(kAudience, changed), c.want);
  }
}

TEST_F(IdentityRecordsTest, LookupRules) {
  // The challenge names the agent, so the agent is the requester and signs; the companion is only
  // looked up.
  IdentityChallenge challenge = SampleChallenge(kActionLookup, agent_.binding);
  auto lookup = SignLookup(challenge, agent_.binding, companion_.binding, agent_.key.secret_key);
  ASSERT_TRUE(lookup.has_value()) << lookup.error().Message();
  ExpectError(VerifyLookup(kAudience, *lookup), nullptr);
  // The signature is still good for this lookup; the verifier's own audience is what differs.
  ExpectError(VerifyLookup("registry.other", *lookup), &ErrLookup);

  // Only a claim must be a first generation.
  TestIdentity third = SampleIdentity(cspidentity::kKindAgent, 731004256, 0x03, 3);
  // The challenge was made from the first-generation binding. It still fits, because only its
  // realm and public ID are compared.
  auto by_third = SignLookup(challenge, third.binding, companion_.binding, third.key.secret_key);
  ASSERT_TRUE(by_third.has_value());
  ExpectError(VerifyLookup(kAudience, *by_third), nullptr);

  Binding elsewhere = companion_.binding;
  elsewhere.Realm = cspidentity::Realm("tarnwick.other");
  ExpectError(SignLookup(challenge, agent_.binding, elsewhere, agent_.key.secret_key),
              &ErrLookupSigning);
  // SignLookup will not produce a lookup across realms, so a signed one is altered to bring the
  // case before the verifier.
  SignedLookup changed = *lookup;
  changed.Target.Realm = elsewhere.Realm;
  ExpectError(VerifyLookup(kAudience, changed), &ErrLookup);
  // A new display name leaves every form rule satisfied, so only the signature can reveal the
  // change.
  changed = *lookup;
  changed.Target.DisplayName = "Someone else";
  ExpectError(VerifyLookup(kAudience, changed), &ErrLookupSignature);
}

TEST_F(IdentityRecordsTest, ChallengeOwnership) {
  const Binding& owner = agent_.binding;
  ServiceRequest request = SampleRequest(kOpChallenge);
  // The payload has to name the same realm and public ID as the owner binding added below.
  request.Payload = *cspwire::MarshalExact(
      ChallengeRequest{owner.Realm, std::string(kActionLookup), owner.PublicID});
  ASSERT_TRUE(request.Validate());
  // Without owner fields the request is valid, but names no owner.
  ExpectError(request.challengeOwner(), &ErrChallengeOwnership);

  request.OwnerBinding = *cspwire::MarshalExact(owner);
  // The signed form leaves key 10 out and keeps key 9.
  base::SecureBytes message = *signMessage(kChallengeOwnershipLabel, request);
  // The signature is not set yet, so encoding the whole request gives the size of the signed form.
  // The other 50 bytes are a label of 49 and its zero byte.
  ASSERT_EQ(message.size(), 50 + cspwire::MarshalExact(request)->size());
  request.OwnerSignature = RawSignature(agent_, message);
  auto got = request.challengeOwner();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The owner comes back decoded from the request's own bytes, and must equal the binding that was
  // encoded.
  EXPECT_TRUE(got->Equal(owner));

  // The table has no column for the error, since challengeOwner gives the same one for each of
  // these refusals.
  struct {
    const char* name;
    std::function<void(ServiceRequest&)> change;
  } refused[] = {
      {"signed with key 10 present",
       [&](ServiceRequest& r) {
         // Key 10 needs a value to appear in the encoding, so it gets 64 bytes before the message
         // is made.
         r.OwnerSignature = Filled(64, 0);
         r.OwnerSignature = RawSignature(agent_, *signMessage(kChallengeOwnershipLabel, r));
       }},
      {"signed without the zero byte",
       [&](ServiceRequest& r) {
         // The signature is cleared in a copy, so the missing zero byte is the only departure from
         // the right message.
         ServiceRequest bare = r;
         bare.OwnerSignature = cspwire::ByteString::Null();
         base::Bytes m(kChallengeOwnershipLabel.begin(), kChallengeOwnershipLabel.end());
         base::Append(m, *cspwire::MarshalExact(bare));
         r.OwnerSignature = RawSignature(agent_, m);
       }},
      {"payload for another identity",
       [&](ServiceRequest& r) {
         // The ID is one above the agent's 731004256: valid in itself, but not the owner's.
         r.Payload = *cspwire::MarshalExact(ChallengeRequest{
             owner.Realm, std::string(kActionLookup), cspidentity::PublicID(731004257)});
       }},
      {"owner binding of another key",
       [&](ServiceRequest& r) {
         // The binding now carries the companion's key, while the signature was made with the
         // agent's.
         Binding other = owner;
         other.IdentityKey = companion_.key.public_key;
         r.OwnerBinding = *cspwire::MarshalExact(other);
       }},
      {"not a challenge", [](ServiceRequest& r) { r.Operation = std::string(kOpLookup); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ServiceRequest changed = request;
    c.change(changed);
    ExpectError(changed.challengeOwner(), &ErrChallengeOwnership);
  }
}

TEST_F(IdentityRecordsTest, ChallengeRecord) {
  IdentityChallenge challenge = SampleChallenge(kActionRegister, agent_.binding);
  // This is the latest expiry that can be recorded: adding 120000 ms lands exactly on kMaxUnixMS.
  challenge.ExpiresAtMS = continuous::kMaxUnixMS - 120000;
  auto [record, status] = NewChallengeRecord(challenge);
  ExpectError(status, nullptr);
  EXPECT_EQ(record.RetireAfterMS, continuous::kMaxUnixMS);
  EXPECT_EQ(record.State, kChallengeAvailable);
  EXPECT_EQ(record.Nonce, challenge.Nonce);
  // Equal bytes at different addresses show that the record holds a copy of the nonce.
  EXPECT_NE(record.Nonce.data(), challenge.Nonce.data());

  // One millisecond more would put retirement at kMaxUnixMS + 1, so the caller gets an empty
  // record along with the error.
  challenge.ExpiresAtMS += 1;
  auto [empty, refused] = NewChallengeRecord(challenge);
  ExpectError(refused, &ErrChallengeRecord);
  EXPECT_TRUE(empty.Domain.empty());

  // States are compared exactly, so a capital letter is enough to be refused.
  for (std::string_view state : {"Available", "used", ""}) {
    ChallengeRecord changed = record;
    changed.State = std::string(state);
    ExpectError(changed.Validate(), &ErrChallengeRecord);
  }
  // Consuming a challenge changes only its state; the retirement time must still be expiry plus
  // 120000 ms, and 119999 fails.
  ChallengeRecord consumed = record;
  consumed.State = std::string(kChallengeConsumed);
  ExpectError(consumed.Validate(), nullptr);
  consumed.RetireAfterMS -= 1;
  ExpectError(consumed.Validate(), &ErrChallengeRecord);
}

TEST_F(IdentityRecordsTest, IdempotencyRecord) {
  ServiceRequest request = SampleRequest(kOpLookup);
  ServiceResponseBody body = testing::SampleResponseBody(request, Filled(32, 0x77));
  // The signature is mere filler. That is enough here because the record's checks look at its size
  // and do not verify it.
  auto response = [](const ServiceResponseBody& b, size_t signature_size = 64) {
    return *cspwire::MarshalExact(
        ServiceResponse{*cspwire::MarshalExact(b), Filled(signature_size, 0x5E)});
  };
  IdempotencyRecord record;
  record.Domain = std::string(kIdempotencyRecordDomain);
  record.Audience = request.Audience;
  record.RequestID = request.RequestID;
  record.RequestSHA256 = *RequestDigest(request);
  record.Operation = request.Operation;
  record.SignedResponse = response(body);
  record.RetireAfterMS = request.ExpiresAtMS + 120000;
  // The unchanged record must pass, or the refusals below would prove nothing.
  ExpectError(record.Validate(request), nullptr);

  // Two bodies with an empty result: under an "ok" status that is refused, under "unavailable" it
  // is accepted.
  ServiceResponseBody ok_but_empty = body;
  ok_but_empty.Result = cspwire::ByteString::Empty();
  ServiceResponseBody unavailable = body;
  unavailable.Status = std::string(kStatusUnavailable);
  unavailable.Result = cspwire::ByteString::Empty();
  // A null `structure` means the record is sound on its own, and any fault shows only against the
  // request. The oversized response gives ErrIdempotencyRecord, not ErrIdempotencyResponse,
  // because its size is tested before it is decoded.
  struct {
    const char* name;
    std::function<void(IdempotencyRecord&)> change;
    const base::Error* structure;  // from validateStructure; Validate always says record
  } cases[] = {
      {"retired 119999 ms after expiry", [](IdempotencyRecord& r) { r.RetireAfterMS -= 1; },
       nullptr},
      {"response of 7169 bytes", [](IdempotencyRecord& r) { r.SignedResponse = Filled(7169, 1); },
       &ErrIdempotencyRecord},
      {"response with a 63-byte signature",
       [&](IdempotencyRecord& r) { r.SignedResponse = response(body, 63); },
       &ErrIdempotencyResponse},
      {"ok with an empty result",
       [&](IdempotencyRecord& r) { r.SignedResponse = response(ok_but_empty); },
       &ErrIdempotencyResponseBody},
      {"body for another operation",
       [&](IdempotencyRecord& r) { r.Operation = std::string(kOpCommit); },
       &ErrIdempotencyResponseBody},
      {"unavailable with an empty result",
       [&](IdempotencyRecord& r) { r.SignedResponse = response(unavailable); }, nullptr},
      {"another request ID", [](IdempotencyRecord& r) { r.RequestID = Filled(32, 0x12); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdempotencyRecord changed = record;
    c.change(changed);
    ExpectError(changed.validateStructure(), c.structure);
    // The "unavailable" response is the one change that still answers the request, since Validate
    // compares no status with it. The case is found by its name, so the two strings must stay the
    // same.
    bool answers = std::string_view(c.name) == "unavailable with an empty result";
    ExpectError(changed.Validate(request), answers ? nullptr : &ErrIdempotencyRecord);
  }

  // A request whose retirement would not fit is never recorded.
  ServiceRequest late = request;
  // The expiry is one millisecond past kMaxRetiringExpiryMS: 120000 - 119999 = 1, so retirement
  // would fall at kMaxUnixMS + 1.
  late.IssuedAtMS = continuous::kMaxUnixMS - 130000;
  late.ExpiresAtMS = continuous::kMaxUnixMS - 119999;
  ExpectError(record.Validate(late), &ErrIdempotencyRecord);
}

TEST_F(IdentityRecordsTest, NodeAuthorityFailureCarriesItsStage) {
  static const base::Error& cause = base::Sentinel("Registry Relay node not admitted");
  base::Error err = NewNodeAuthorityFailure("node statement", cause);
  // The stage does not appear in the message, which stays that of the cause; code that wants the
  // stage has to ask for the type.
  EXPECT_EQ(err.Message(), cause.Message());
  EXPECT_TRUE(base::Is(err, cause));
  // A further wrap around the error must not hide the stage from base::As.
  const auto* failure = base::As<nodeAuthorityFailure>(base::Wrap("admission: %w", err));
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->stage, "node statement");
  // The bare cause has no stage, so the lookup gives null rather than an empty failure.
  EXPECT_EQ(base::As<nodeAuthorityFailure>(cause), nullptr);
}

}  // namespace
}  // namespace cspregistryv2
