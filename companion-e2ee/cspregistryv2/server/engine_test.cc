/*
 * Runs the engine on an in-memory store and checks its signed answers, its exact error texts and
 * the number of writes each request costs. A typical test obtains a challenge, signs a claim or
 * lookup over it, executes the request and verifies the response. The hex byte given to the
 * request helpers sets the request ID, so new requests in one fixture need fresh bytes and a
 * reused one is a repeat. Where requests alone cannot bring about a condition, the test decodes
 * the stored state, edits it and puts it back before executing.
 */
#include "companion-e2ee/cspregistryv2/server/engine.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"
#include "companion-e2ee/cspregistryv2/operations/relay_recommendation.h"
#include "companion-e2ee/cspregistryv2/server/test_support.h"
#include "companion-e2ee/cspregistryv2/time_reference.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {
namespace {

using testing::EngineFixture;
using testing::kNowMS;
using testing::SampleIdentity;

// A success reads as "no error", so an unexpected one shows up as a plain text mismatch instead of
// touching an error that is not there.
std::string ErrorText(const base::Result<base::Bytes>& result) {
  return result ? "no error" : result.error().Message();
}

// Dereferences the decoded result unchecked, so it fits only stored states that are known to
// decode.
State Decoded(const testing::MemoryStore& store) { return *DecodeState(store.encoded()); }

// The honest payload: the claim is signed with the key that belongs to the claimed binding.
base::Bytes ClaimPayload(const testing::TestIdentity& who, const IdentityChallenge& challenge) {
  return *cspwire::MarshalExact(*SignClaim(challenge, who.binding, who.key.secret_key));
}

TEST(EngineTest, ChallengeCommitLookupAndByteIdenticalRepeat) {
  EngineFixture f;
  auto alice = SampleIdentity("agent", 123456789, 0x21);
  auto bob = SampleIdentity("companion", 234567891, 0x22);
  f.Register(alice, 0x01);
  f.Register(bob, 0x03);
  // Each registration takes two writes, one for the challenge and one for the commit, so two
  // identities make four.
  EXPECT_EQ(f.store->writes(), 4);

  IdentityChallenge challenge = f.Challenge(kActionLookup, alice.binding, 0x05);
  SignedLookup lookup = *SignLookup(challenge, alice.binding, bob.binding, alice.key.secret_key);
  base::Bytes raw = EngineFixture::Request(kOpLookup, *cspwire::MarshalExact(lookup), 0x06);
  auto first = f.Execute(raw);
  ASSERT_TRUE(first) << ErrorText(first);
  ServiceResponseBody body = f.Verify(raw, *first);
  EXPECT_EQ(body.Status, kStatusOK);
  // The lookup returns the target's binding, bob's, in its exact encoding, and not that of alice
  // who asked.
  EXPECT_EQ(base::ToBytes(body.Result), *cspwire::MarshalExact(bob.binding));
  // The challenge and the lookup add one write each: 4 + 2 = 6.
  EXPECT_EQ(f.store->writes(), 6);

  // Executed 5 ms later, a freshly signed answer would carry a later issue time. Equal bytes and
  // an unchanged write count therefore show that the stored answer was replayed.
  auto again = f.Execute(raw, kNowMS + 5);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(f.store->writes(), 6);

  // The same request ID with another body, or under another operation.
  ServiceRequest other = *ParseRequest(raw);
  // The ID stays while the payload, and with it the digest, changes. Such a request must get
  // neither the stored answer nor an execution of its own.
  other.Payload = cspwire::ByteString(base::Bytes(40, 0xA0));
  EXPECT_EQ(ErrorText(f.Execute(*EncodeRequest(other))), "Registry v2 request id unavailable");
  other.Operation = std::string(kOpCommit);
  EXPECT_EQ(ErrorText(f.Execute(*EncodeRequest(other))), "Registry v2 request id unavailable");
}

TEST(EngineTest, ChallengeIsConsumedByItsFirstUseEvenWhenRefused) {
  EngineFixture f;
  auto alice = SampleIdentity("agent", 123456789, 0x21);
  IdentityChallenge challenge = f.Challenge(kActionRegister, alice.binding, 0x01);
  // A broken signature: refused, and the challenge is gone.
  SignedClaim forged = *SignClaim(challenge, alice.binding, alice.key.secret_key);
  // One flipped bit leaves the claim well formed, so it is the signature check that refuses it.
  forged.Signature.Mutable()[5] ^= 1;
  base::Bytes raw = EngineFixture::Request(kOpCommit, *cspwire::MarshalExact(forged), 0x02);
  // The refusal is a signed answer and not an error, so the consumed challenge is committed along
  // with it.
  EXPECT_EQ(f.Verify(raw, *f.Execute(raw)).Status, kStatusUnavailable);
  // This claim is valid in itself and has its own request ID. It can fail only because the forged
  // attempt used up the challenge.
  base::Bytes honest = EngineFixture::Request(kOpCommit, ClaimPayload(alice, challenge), 0x03);
  EXPECT_EQ(f.Verify(honest, *f.Execute(honest)).Status, kStatusUnavailable);
  EXPECT_TRUE(Decoded(*f.store).Bindings.empty());
}

TEST(EngineTest, ChallengeExpiryIsInclusive) {
  // With 0 the commit runs exactly at ExpiresAtMS and succeeds; with 1 it runs a millisecond later
  // and is unavailable.
  for (uint64_t late : {0u, 1u}) {
    EngineFixture f;
    auto alice = SampleIdentity("agent", 123456789, 0x21);
    IdentityChallenge challenge = f.Challenge(kActionRegister, alice.binding, 0x01);
    // A request issued near the challenge's end, executed exactly at it or one ms after.
    const uint64_t at = challenge.ExpiresAtMS + late;
    ServiceRequest r =
        *ParseRequest(EngineFixture::Request(kOpCommit, ClaimPayload(alice, challenge), 0x02));
    // The request's own window is placed 1000 ms to either side of the execution time, so only the
    // challenge's expiry can decide the outcome.
    r.IssuedAtMS = at - 1000;
    r.ExpiresAtMS = at + 1000;
    base::Bytes raw = *EncodeRequest(r);
    EXPECT_EQ(f.Verify(raw, *f.Execute(raw, at)).Status, late ? kStatusUnavailable : kStatusOK);
  }
}

TEST(EngineTest, NinthAvailableChallengeOfOneIdentityIsUnavailable) {
  EngineFixture f;
  auto alice = SampleIdentity("agent", 123456789, 0x21);
  auto bob = SampleIdentity("agent", 234567891, 0x22);
  // Request IDs 0x10 to 0x17 give alice eight challenges, none of which is used, so all of them
  // still count when the ninth is asked for.
  for (uint8_t i = 0; i < 8; ++i) f.Challenge(kActionRegister, alice.binding, 0x10 + i);
  base::Bytes ninth = EngineFixture::ChallengeRequestBytes(kActionRegister, alice.binding, 0x30);
  EXPECT_EQ(f.Verify(ninth, *f.Execute(ninth)).Status, kStatusUnavailable);
  // The limit is counted per identity, not over the whole state.
  f.Challenge(kActionRegister, bob.binding, 0x31);  // others still get theirs
}

TEST(EngineTest, CommitRefusedForTombstonedIdentity) {
  EngineFixture f;
  auto alice = SampleIdentity("agent", 123456789, 0x21);
  State state = Decoded(*f.store);
  // The tombstone names alice by realm and public ID. Its time lies far before the execution, and
  // the refusal must hold all the same.
  cspidentity::PersistedTombstone tombstone{alice.binding.Realm, alice.binding.PublicID,
                                            base::Bytes(32, 0x44), 1};  // long past
  state.Tombstones = cspwire::List<cspidentity::PersistedTombstone>({tombstone});
  f.store->set(*EncodeState(state));
  // The challenge is still issued for a tombstoned identity; the refusal comes at the commit.
  IdentityChallenge challenge = f.Challenge(kActionRegister, alice.binding, 0x01);
  base::Bytes raw = EngineFixture::Request(kOpCommit, ClaimPayload(alice, challenge), 0x02);
  EXPECT_EQ(f.Verify(raw, *f.Execute(raw)).Status, kStatusUnavailable);
}

// Tells the two kinds of refusal apart: a signed "unavailable", which is stored and replayed like
// any other answer, and an error, which leaves no trace in the state. The post-Join ticket belongs
// to the first kind here because its filler payload is no valid proof.
TEST(EngineTest, OperationsThisRegistryDoesNotServe) {
  EngineFixture f;
  struct Case {
    std::string_view op;
    const char* outcome;
  } cases[] = {
      {kOpMediaTransport, "unavailable"},
      {kOpTargetRouteLookup, "unavailable"},
      {kOpTargetRoutePublish, "unavailable"},
      {kOpPostJoinRendezvousTicket, "unavailable"},
      {kOpSecurityNodeTrust, "Registry v2 operation rejected"},
  };
  uint8_t id = 0x40;
  for (const Case& c : cases) {
    base::Bytes raw = EngineFixture::Request(c.op, base::Bytes(40, 0xA0), id++);
    // The fixture is shared by all cases, so writes are compared with the count just before each
    // one.
    const int writes = f.store->writes();
    auto result = f.Execute(raw);
    if (std::string_view(c.outcome) == "unavailable") {
      ASSERT_TRUE(result) << c.op << ": " << ErrorText(result);
      EXPECT_EQ(f.Verify(raw, *result).Status, kStatusUnavailable) << c.op;
      EXPECT_EQ(f.store->writes(), writes + 1) << c.op;
      // The repeat must return the stored bytes, as it does for a successful answer.
      EXPECT_EQ(*f.Execute(raw), *result) << c.op;
    } else {
      EXPECT_EQ(ErrorText(result), c.outcome) << c.op;
      EXPECT_EQ(f.store->writes(), writes) << c.op;
    }
  }
}

TEST(EngineTest, RefusalsBeforeAndAroundTheState) {
  EngineFixture f;
  base::Bytes raw = EngineFixture::Request(kOpMediaTransport, base::Bytes(40, 0xA0), 0x50);
  // Executed exactly at the request's expiry.
  EXPECT_EQ(ErrorText(f.Execute(raw, kNowMS + 30000)), "Registry v2 request expired");
  // A receipt time of 0 is refused before the bytes are even parsed.
  EXPECT_EQ(ErrorText(f.engine->executeSourceAdmittedMode(raw, {.receipt_ms = 0})),
            "Registry v2 execution rejected");
  EXPECT_EQ(ErrorText(f.Execute(base::Bytes{0xA0})), "Registry v2 request unavailable");
  base::Bytes time = *EncodeRequest(testing::SampleRequest(kOpTimeReference));
  // The time query is well formed; it is refused only because it came through the entry that uses
  // the storage.
  EXPECT_EQ(ErrorText(f.Execute(time)), "Registry time request requires read-only dispatch");

  // A state written later than the execution time.
  State state = Decoded(*f.store);
  // One millisecond ahead of the execution time is enough for the whole state to be refused.
  state.WrittenAtMS = kNowMS + 1;
  f.store->set(*EncodeState(state));
  EXPECT_EQ(ErrorText(f.Execute(raw)), "Registry v2 durable state rejected");
  // Closing comes last because an engine cannot be reopened. The same request now fails before the
  // altered state is loaded.
  f.engine->Close();
  EXPECT_EQ(ErrorText(f.Execute(raw)), "Registry v2 engine closed");
}

TEST(EngineTest, SigningKeyWindow) {
  EngineFixture f;
  base::Bytes raw = EngineFixture::Request(kOpMediaTransport, base::Bytes(40, 0xA0), 0x50);
  // The fixture's key is valid until a day after kNowMS; a request then finds it inactive.
  ServiceRequest late = *ParseRequest(raw);
  // Issue and expiry both move a day ahead, 86400000 ms, so the request itself is current. The
  // execution falls exactly on the end of the key's validity, which signingActiveAt excludes.
  late.IssuedAtMS = kNowMS + 86400000;
  late.ExpiresAtMS = late.IssuedAtMS + 30000;
  EXPECT_EQ(ErrorText(f.Execute(*EncodeRequest(late), late.IssuedAtMS)),
            "Registry v2 signing key inactive");
}

TEST(EngineTest, GuardsAndContention) {
  base::Bytes raw = EngineFixture::Request(kOpMediaTransport, base::Bytes(40, 0xA0), 0x50);
  const RunGuard open = [] { return true; };
  {
    // Only the plain compare-and-swap: no new request commits under a run guard, repeats still
    // get their stored answers.
    EngineFixture f(/*plain_store=*/true);
    // Stored without a guard, so the plain swap is enough.
    auto stored = f.Execute(raw);
    ASSERT_TRUE(stored);
    base::Bytes other = EngineFixture::Request(kOpMediaTransport, base::Bytes(40, 0xA0), 0x51);
    // With a guard, the engine reaches the default CompareAndSwapGuarded, which refuses every
    // commit.
    EXPECT_EQ(ErrorText(f.engine->executeSourceAdmittedMode(other,
                                                            {.receipt_ms = kNowMS, .guard = open})),
              "Registry v2 durable commit gate unavailable");
    // A repeat has nothing to commit, so the missing commit gate does not matter to it.
    EXPECT_EQ(*f.engine->executeSourceAdmittedMode(raw, {.receipt_ms = kNowMS, .guard = open}),
              *stored);
  }
  {
    EngineFixture f;
    // Every pass loses its swap, so the engine gives up after kMaxExecutionPasses tries, which is
    // 128.
    f.store->lose_next(kMaxExecutionPasses);
    EXPECT_EQ(ErrorText(f.Execute(raw)), "Registry v2 transaction contention limit reached");
    EXPECT_EQ(f.store->swaps_tried(), kMaxExecutionPasses);
    // With 127 losses the last permitted pass wins, which pins the limit from the other side.
    f.store->lose_next(kMaxExecutionPasses - 1);
    EXPECT_TRUE(f.Execute(raw));
  }
  {
    // A guard that refuses the commit ends the execution at once, not after 128 passes.
    EngineFixture f;
    const RunGuard closed = [] { return false; };
    EXPECT_EQ(ErrorText(f.engine->executeSourceAdmittedMode(
                  raw, {.receipt_ms = kNowMS, .guard = closed})),
              "Registry v2 response deadline exceeded");
    // The refused commit was tried once and wrote nothing. A lost swap is retried, but a refusal
    // by the guard is final.
    EXPECT_EQ(f.store->swaps_tried(), 1);
    EXPECT_EQ(f.store->writes(), 0);
    // A repeat whose guard has closed is not answered either.
    ASSERT_TRUE(f.Execute(raw));
    EXPECT_EQ(ErrorText(f.engine->executeSourceAdmittedMode(
                  raw, {.receipt_ms = kNowMS, .guard = closed})),
              "Registry v2 response deadline exceeded");
  }
}

TEST(EngineTest, AdmissionsChargeTheRightWindow) {
  EngineFixture f;
  auto alice = SampleIdentity("agent", 123456789, 0x21);
  f.Register(alice, 0x01);
  std::vector<std::string> charged;
  bool admit = true;
  // Both callbacks record the charge before returning `admit`, so the list shows who was charged,
  // and in which order, even when the request is then refused.
  const BindingAdmission binding = [&](bool replay, const cspidentity::Binding& who) {
    charged.push_back(std::string(replay ? "replay " : "binding ") + who.PublicID.Wire());
    return admit;
  };
  const SourceAdmission source = [&] {
    charged.push_back("source");
    return admit;
  };
  auto run = [&](const base::Bytes& raw) {
    return f.engine->executeSourceAdmittedMode(
        raw, {.receipt_ms = kNowMS, .binding_admission = binding, .source_admission = source});
  };
  // A challenge asked in alice's own name is charged to her identity, a plain one to the source.
  ServiceRequest owned =
      *ParseRequest(EngineFixture::ChallengeRequestBytes(kActionLookup, alice.binding, 0x10));
  // The binding must be set before signing, because the ownership message is built from the
  // request that contains it.
  owned.OwnerBinding = *cspwire::MarshalExact(alice.binding);
  auto message = *signMessage(kChallengeOwnershipLabel, owned);
  owned.OwnerSignature =
      cspwire::ByteString(*primitives::Ed25519Sign(alice.key.secret_key, message));
  base::Bytes owned_raw = *EncodeRequest(owned);
  ASSERT_TRUE(run(owned_raw));
  // The very same bytes again: the identity is charged once more, this time as a replay.
  ASSERT_TRUE(run(owned_raw));
  // It asks for a challenge for alice but carries no proof that she is the one asking, so the
  // source pays.
  base::Bytes plain = EngineFixture::ChallengeRequestBytes(kActionLookup, alice.binding, 0x11);
  ASSERT_TRUE(run(plain));
  EXPECT_EQ(charged, (std::vector<std::string>{"binding 123456789", "replay 123456789", "source"}));
  admit = false;
  EXPECT_EQ(
      ErrorText(run(EngineFixture::ChallengeRequestBytes(kActionLookup, alice.binding, 0x12))),
      "Registry v2 request rate limited");
  // A request for another audience is charged to the source whatever the answer.
  charged.clear();
  ServiceRequest foreign = *ParseRequest(plain);
  // `admit` is still false here, yet the error is "request unavailable" and not "rate limited":
  // for a request refused this early the source's verdict is ignored.
  foreign.Audience = "other.registry";
  EXPECT_EQ(ErrorText(run(*EncodeRequest(foreign))), "Registry v2 request unavailable");
  EXPECT_EQ(charged, std::vector<std::string>{"source"});
}

TEST(EngineTest, StoredResponsesMustCarryTheEngineSignature) {
  EngineFixture f;
  base::Bytes raw = EngineFixture::Request(kOpMediaTransport, base::Bytes(40, 0xA0), 0x50);
  ASSERT_TRUE(f.Execute(raw));
  // A second stored response is needed so that the altered one at index 1 has an intact one beside
  // it.
  ASSERT_TRUE(f.Execute(EngineFixture::Request(kOpMediaTransport, base::Bytes(40, 0xA0), 0x51)));
  State state = Decoded(*f.store);
  // A stored response with a broken signature is caught however many good ones were checked.
  cspwire::Envelope envelope;
  ASSERT_TRUE(cspwire::UnmarshalExact(state.Idempotency[1].SignedResponse, envelope));
  envelope.Signature.Mutable()[0] ^= 1;
  state.Idempotency[1].SignedResponse = *cspwire::MarshalExact(envelope);
  f.store->set(*EncodeState(state));
  // validateEngineState checks the whole idempotency list, so one altered record makes the entire
  // state unusable, not just its own answer.
  EXPECT_EQ(ErrorText(f.Execute(raw)), "Registry v2 durable state rejected");
}

// Each stored response is verified once: what was checked is remembered by the digest of the
// whole signed response, so a response that changed in any byte is checked again, and the memory
// holds only what the state still holds.
TEST(EngineTest, StoredResponsesAreVerifiedOnce) {
  EngineFixture f;
  ASSERT_TRUE(f.Execute(EngineFixture::Request(kOpMediaTransport, base::Bytes(40, 0xA0), 0x50)));
  ASSERT_TRUE(f.Execute(EngineFixture::Request(kOpMediaTransport, base::Bytes(40, 0xA0), 0x51)));
  State state = Decoded(*f.store);
  const base::Bytes key = base::ToBytes(f.custody.public_key());
  // A set of the test's own, apart from the engine's verified_, so that its size can be inspected.
  std::set<std::array<uint8_t, 32>> verified;
  ASSERT_TRUE(validateIdempotencyTrust(state.Idempotency, f.engine->key_id(), key, &verified));
  EXPECT_EQ(verified.size(), 2u);

  cspwire::Envelope envelope;
  ASSERT_TRUE(cspwire::UnmarshalExact(state.Idempotency[1].SignedResponse, envelope));
  envelope.Signature.Mutable()[0] ^= 1;
  state.Idempotency[1].SignedResponse = *cspwire::MarshalExact(envelope);
  // The failing call works on a copy, which leaves `verified` as it was for the steps below.
  std::set<std::array<uint8_t, 32>> kept = verified;
  EXPECT_FALSE(validateIdempotencyTrust(state.Idempotency, f.engine->key_id(), key, &kept));
  // Remembered as checked, the same bytes are not checked again.
  verified.insert(primitives::Sha256(state.Idempotency[1].SignedResponse));
  EXPECT_TRUE(validateIdempotencyTrust(state.Idempotency, f.engine->key_id(), key, &verified));
  // Without a set nothing is remembered, so the same list fails on the broken signature again.
  EXPECT_FALSE(validateIdempotencyTrust(state.Idempotency, f.engine->key_id(), key, nullptr));

  // Once the altered record is gone from the list, its digest must leave the set too: of two
  // responses one remains. Otherwise the memory would grow for as long as the engine runs.
  state.Idempotency.Mutable().pop_back();
  ASSERT_TRUE(validateIdempotencyTrust(state.Idempotency, f.engine->key_id(), key, &verified));
  EXPECT_EQ(verified.size(), 1u);
}

TEST(EngineTest, RelayRecommendationNeedsTrustAndATrustedEndpoint) {
  EngineFixture f;
  // The payload is well formed, so the refusal rests on what the fixture lacks and not on a
  // decoding failure.
  base::Bytes payload = *cspwire::MarshalExact(
      RelayRecommendationRequest{std::string(kRelayRecommendationRequestDomain), "test"});
  base::Bytes raw = EngineFixture::Request(kOpRelayRecommendation, payload, 0x60);
  // Neither a recommendation nor a Relay trust: a signed "unavailable".
  EXPECT_EQ(f.Verify(raw, *f.Execute(raw)).Status, kStatusUnavailable);
}

TEST(EngineTest, TimeReference) {
  EngineFixture f;
  base::Bytes raw = *EncodeRequest(testing::SampleRequest(kOpTimeReference));
  const TimeHealth healthy = [] { return base::Ok(); };
  const RunGuard open = [] { return true; };
  auto first = f.engine->executeTimeReference(raw, kNowMS, healthy, open);
  // The same bytes asked 7 ms later must get a new answer. A replay, which is right for the other
  // operations, would hand out an old time.
  auto second = f.engine->executeTimeReference(raw, kNowMS + 7, healthy, open);
  ASSERT_TRUE(first && second);
  for (auto [response, at] : {std::pair{*first, kNowMS}, std::pair{*second, kNowMS + 7}}) {
    cspwire::Envelope envelope;
    ASSERT_TRUE(cspwire::UnmarshalExact(response, envelope));
    ServiceResponseBody body;
    ASSERT_TRUE(cspwire::UnmarshalExact(envelope.Body, body));
    EXPECT_EQ(body.IssuedAtMS, at);
    // The lifetime is counted from the answer's own time, so the second answer also ends 7 ms
    // after the first.
    EXPECT_EQ(body.ExpiresAtMS, at + 30000);
    TimeReferenceResult result;
    ASSERT_TRUE(cspwire::UnmarshalExact(body.Result, result));
    EXPECT_EQ(result.RegistryTimeMS, at);
  }
  // Time queries leave the store untouched, so there is no stored answer to replay.
  EXPECT_EQ(f.store->writes(), 0);

  EXPECT_EQ(ErrorText(f.engine->executeTimeReference(raw, 0, healthy, open)),
            "Registry reliable time unavailable");
  int checks = 0;
  // Healthy at the first check and bad at the second, which comes after signing. The finished
  // answer must then be withheld.
  const TimeHealth turns_bad = [&]() -> base::Status {
    if (++checks > 1) return base::Fail("clock stepped");
    return base::Ok();
  };
  EXPECT_EQ(ErrorText(f.engine->executeTimeReference(raw, kNowMS, turns_bad, open)),
            "Registry reliable time unavailable");
  // Exactly two calls show that the failure came from the check after signing and not from the one
  // before it.
  EXPECT_EQ(checks, 2);
  ServiceRequest late = testing::SampleRequest(kOpTimeReference);
  // Only the issue time differs from the request accepted above, so the refusal comes from
  // parsing. The bytes are made with MarshalExact directly, not with EncodeRequest as for the
  // valid request.
  late.IssuedAtMS = 2;
  EXPECT_EQ(ErrorText(f.engine->executeTimeReference(*cspwire::MarshalExact(late), kNowMS, healthy,
                                                     open)),
            "Registry time request rejected");
  // A day after kNowMS is the excluded end of the key's window, so time answers stop at the same
  // instant as the other operations.
  EXPECT_EQ(ErrorText(f.engine->executeTimeReference(raw, kNowMS + 86400000, healthy, open)),
            "Registry time signing authority inactive");
}

}  // namespace
}  // namespace cspregistryv2
