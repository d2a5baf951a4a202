/*
 * Tests the ticket records from the inside out: proof body, request, ticket body, then the signed
 * ticket within a success result, and finally bare bindings. The tables start from a valid sample
 * and change at most one field, so the expected error can be traced to one rule. Nested records
 * are encoded again with fresh digests, which lets a fault deep inside get past the outer checks.
 * Several cases pin which error is reported when an outer record wraps a bad inner one.
 */
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistryv2/test_expect.h"
#include "companion-e2ee/cspregistryv2/test_records.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {
namespace {

using testing::ExpectError;
using testing::Filled;
using testing::kKeyID;
using testing::kNowMS;
using testing::SamplePostJoinTicketBody;
using testing::SampleProofBody;

// Covers both directions of the release rule and the edge of the lifetime, where 30000 ms pass and
// 30001 fail. The endpoint on the retry route needs no release, which shows that the route alone
// does not decide it.
TEST(PostJoinProofBody, Rules) {
  struct {
    const char* name;
    std::string_view requester, route;
    std::function<void(PostJoinRendezvousProofBody&)> change;
    // Null means that the record must validate.
    const base::Error* want;
  } cases[] = {
      {"controller primary", kRoleController, kRoutePrimaryLogin, [](auto&) {}, nullptr},
      {"controller retry", kRoleController, kRouteStatus2Retry, [](auto&) {}, nullptr},
      {"capability digest differs", kRoleEndpoint, kRoutePrimaryLogin,
       [](auto& p) { p.CapabilitySHA256 = Filled(32, 1); }, &ErrPostJoinProofBindings},
      {"controller retry without release", kRoleController, kRouteStatus2Retry,
       [](auto& p) { p.RetryRelease = cspwire::ByteString::Empty(); }, &ErrPostJoinProofBindings},
      {"endpoint retry without release", kRoleEndpoint, kRouteStatus2Retry, [](auto&) {}, nullptr},
      {"endpoint primary with release", kRoleEndpoint, kRoutePrimaryLogin,
       [](auto& p) { p.RetryRelease = Filled(10, 1); }, &ErrPostJoinProofBindings},
      {"release as null", kRoleEndpoint, kRoutePrimaryLogin,
       [](auto& p) { p.RetryRelease = cspwire::ByteString::Null(); }, &ErrPostJoinProofBody},
      {"lifetime 30000", kRoleEndpoint, kRoutePrimaryLogin,
       [](auto& p) { p.ExpiresAtMS = kNowMS + 30000; }, nullptr},
      {"lifetime 30001", kRoleEndpoint, kRoutePrimaryLogin,
       [](auto& p) { p.ExpiresAtMS = kNowMS + 30001; }, &ErrPostJoinProofBody},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sample already carries a release for the controller's retry, so the cases with an empty
    // change are valid as built.
    PostJoinRendezvousProofBody p = SampleProofBody(c.requester, c.route);
    c.change(p);
    ExpectError(p.Validate(), c.want);
  }
}

// The null/empty distinction of key 11 survives the wire, not only the in-memory record.
TEST(PostJoinProofBody, NullReleaseOnTheWireIsRefused) {
  PostJoinRendezvousProofBody p = SampleProofBody(kRoleEndpoint, kRoutePrimaryLogin);
  base::Bytes with_empty = *cspwire::MarshalExact(p);
  p.RetryRelease = cspwire::ByteString::Null();
  base::Bytes with_null = *cspwire::MarshalExact(p);
  PostJoinRendezvousProofBody decoded;
  // Both forms decode; it is Validate that refuses null. A decoder that turned null into empty
  // would make the second check fail.
  ASSERT_TRUE(cspwire::UnmarshalExact(with_empty, decoded));
  EXPECT_TRUE(decoded.Validate().has_value());
  ASSERT_TRUE(cspwire::UnmarshalExact(with_null, decoded));
  ExpectError(decoded.Validate(), &ErrPostJoinProofBody);
}

// The signature is filler, which is enough because the request's Validate looks only at its
// length. Another `signature_size` yields a proof that decodes but breaks that rule.
base::Bytes EncodedProof(const PostJoinRendezvousProofBody& body, size_t signature_size = 64) {
  PostJoinRendezvousProof proof{*cspwire::MarshalExact(body), Filled(signature_size, 0x61)};
  return *cspwire::MarshalExact(proof);
}

// The digest is computed from whatever bytes are passed, so even a malformed proof gets past the
// digest check and fails at a later one.
PostJoinRendezvousRequest RequestFor(base::ByteSpan proof) {
  return PostJoinRendezvousRequest{std::string(kPostJoinRequestDomain), kPostJoinVersion,
                                   cspwire::ByteString(proof), primitives::Sha256(proof)};
}

TEST(PostJoinRequest, Rules) {
  base::Bytes proof = EncodedProof(SampleProofBody(kRoleController, kRoutePrimaryLogin));
  ExpectError(RequestFor(proof).Validate(), nullptr);

  PostJoinRendezvousRequest digest = RequestFor(proof);
  // 32 non-zero bytes satisfy the field rule, which leaves the comparison with the proof as the
  // only cause of failure.
  digest.ProofSHA256 = Filled(32, 1);
  ExpectError(digest.Validate(), &ErrPostJoinRequestDigest);

  ExpectError(
      RequestFor(EncodedProof(SampleProofBody(kRoleController, kRoutePrimaryLogin), 63)).Validate(),
      &ErrPostJoinProof);

  // Whatever fails inside the proof body, the request reports the body sentence.
  PostJoinRendezvousProofBody bad = SampleProofBody(kRoleController, kRoutePrimaryLogin);
  // Checked by itself this body would give ErrPostJoinProofBindings.
  bad.CapabilitySHA256 = Filled(32, 1);
  ExpectError(RequestFor(EncodedProof(bad)).Validate(), &ErrPostJoinProofBody);

  // The size rule on the proof is checked before anything inside it.
  ExpectError(RequestFor(Filled(11456, 0xA0)).Validate(), &ErrPostJoinProof);
  // One byte over kMaxPostJoinProofSize changes the error: 11456 bytes pass the size and digest
  // checks and fail as a proof, 11457 are refused as a request.
  ExpectError(RequestFor(Filled(11457, 0xA0)).Validate(), &ErrPostJoinRequest);
}

// A bad release has its own error, while other bad fields share ErrPostJoinTicketBody. Generation
// is tried on both sides of its range: 4 passes, 0 and 5 fail.
TEST(PostJoinTicketBody, Rules) {
  struct {
    const char* name;
    std::string_view requester, route;
    std::function<void(PostJoinRelayTicketBody&)> change;
    const base::Error* want;
  } cases[] = {
      {"endpoint primary", kRoleEndpoint, kRoutePrimaryLogin, [](auto&) {}, nullptr},
      {"controller retry", kRoleController, kRouteStatus2Retry, [](auto&) {}, nullptr},
      {"empty release instead of null", kRoleEndpoint, kRoutePrimaryLogin,
       [](auto& t) { t.RetryReleaseSHA256 = cspwire::ByteString::Empty(); },
       &ErrPostJoinTicketRelease},
      {"controller retry without release", kRoleController, kRouteStatus2Retry,
       [](auto& t) { t.RetryReleaseSHA256 = cspwire::ByteString::Null(); },
       &ErrPostJoinTicketRelease},
      {"zero release", kRoleController, kRouteStatus2Retry,
       [](auto& t) { t.RetryReleaseSHA256 = Filled(32, 0); }, &ErrPostJoinTicketRelease},
      {"generation 4", kRoleEndpoint, kRoutePrimaryLogin, [](auto& t) { t.Generation = 4; },
       nullptr},
      {"generation 0", kRoleEndpoint, kRoutePrimaryLogin, [](auto& t) { t.Generation = 0; },
       &ErrPostJoinTicketBody},
      {"generation 5", kRoleEndpoint, kRoutePrimaryLogin, [](auto& t) { t.Generation = 5; },
       &ErrPostJoinTicketBody},
      {"lifetime 30001", kRoleEndpoint, kRoutePrimaryLogin,
       [](auto& t) { t.ExpiresAtMS = kNowMS + 30001; }, &ErrPostJoinTicketBody},
      {"channel staging", kRoleEndpoint, kRoutePrimaryLogin,
       [](auto& t) { t.ArtifactChannel = "staging"; }, &ErrPostJoinTicketBody},
      {"zero prepared binding context", kRoleEndpoint, kRoutePrimaryLogin,
       [](auto& t) { t.PreparedBindingContextSHA256 = Filled(32, 0); }, &ErrPostJoinTicketBody},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key ID only has to be well formed here, since Validate compares it with nothing.
    PostJoinRelayTicketBody t = SamplePostJoinTicketBody(kKeyID, c.requester, c.route);
    c.change(t);
    ExpectError(t.Validate(), c.want);
  }
}

// Supplies a signing key and the two wrapping steps, body to signed ticket and ticket to success
// result, so that a test can place a good or a bad body at the bottom.
class PostJoinTicket : public ::testing::Test {
 protected:
  // A fixed seed gives the same key pair on each run.
  PostJoinTicket() : key_(*primitives::Ed25519KeyPairFromSeed(Filled(32, 0x42))) {}

  // Does not validate the body, so a test can sign one that breaks the rules and be sure the
  // signature is not what fails.
  base::Bytes Sign(const PostJoinRelayTicketBody& body) {
    base::Bytes bytes = *cspwire::MarshalExact(body);
    // The label must be the one verifyPostJoinTicketSignature uses, or no ticket made here would
    // verify.
    auto envelope = cspwire::SignEnvelope(kPostJoinTicketDomain, bytes, key_.secret_key);
    return *cspwire::MarshalExact(*envelope);
  }
  // The digest matches the ticket passed in; a test that wants a mismatch must overwrite it
  // afterwards.
  static base::Bytes Success(base::ByteSpan ticket) {
    PostJoinRendezvousSuccess s{std::string(kPostJoinSuccessDomain), kPostJoinVersion,
                                cspwire::ByteString(ticket), primitives::Sha256(ticket)};
    return *cspwire::MarshalExact(s);
  }

  primitives::Ed25519KeyPair key_;
};

// Decoding and signature checking are separate calls, so both are made on the same ticket.
TEST_F(PostJoinTicket, SuccessDecodesAndItsTicketVerifies) {
  PostJoinRelayTicketBody body =
      SamplePostJoinTicketBody(kKeyID, kRoleController, kRouteStatus2Retry);
  base::Bytes ticket = Sign(body);
  auto decoded = decodePostJoinSuccess(Success(ticket));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  EXPECT_EQ(decoded->TicketBody.RetryReleaseSHA256, body.RetryReleaseSHA256);
  EXPECT_EQ(decoded->Success.SignedTicket, cspwire::ByteString(ticket));
  EXPECT_TRUE(verifyPostJoinTicketSignature(ticket, kKeyID, key_.public_key).has_value());

  // A correct signature under a ticket that names another key is still refused.
  base::Bytes other =
      Sign(SamplePostJoinTicketBody(Filled(32, 0x78), kRoleEndpoint, kRoutePrimaryLogin));
  ExpectError(verifyPostJoinTicketSignature(other, kKeyID, key_.public_key),
              &ErrPostJoinTicketSignature);
  base::Bytes altered = ticket;
  // Flipping one bit leaves the length as it was, so the size limits still hold and the refusal
  // comes from a later check.
  altered[altered.size() - 1] ^= 1;
  ExpectError(verifyPostJoinTicketSignature(altered, kKeyID, key_.public_key),
              &ErrPostJoinTicketSignature);
}

TEST_F(PostJoinTicket, SuccessRules) {
  base::Bytes ticket = Sign(SamplePostJoinTicketBody(kKeyID, kRoleEndpoint, kRoutePrimaryLogin));
  PostJoinRendezvousSuccess s;
  ASSERT_TRUE(cspwire::UnmarshalExact(Success(ticket), s));
  // The ticket stays intact, so only the comparison of digests can fail.
  s.TicketSHA256 = Filled(32, 1);
  ExpectError(s.Validate(), &ErrPostJoinSuccessDigest);

  PostJoinRelayTicketBody bad = SamplePostJoinTicketBody(kKeyID, kRoleEndpoint, kRoutePrimaryLogin);
  // One above kMaxTicketGeneration. The ticket is then signed and hashed correctly, so the fault
  // lies in the body alone.
  bad.Generation = 5;
  ASSERT_TRUE(cspwire::UnmarshalExact(Success(Sign(bad)), s));
  ExpectError(s.Validate(), &ErrPostJoinTicketBody);
  // The same bad ticket is reported differently here: decodePostJoinSuccess replaces the error
  // from Validate with its own.
  auto decoded = decodePostJoinSuccess(Success(Sign(bad)));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_TRUE(base::Is(decoded.error(), ErrPostJoinResponsePayload));

  // One byte over kMaxPostJoinResultSize, 6144.
  auto large = decodePostJoinSuccess(Filled(6145, 0xA0));
  ASSERT_FALSE(large.has_value());
  EXPECT_TRUE(base::Is(large.error(), ErrPostJoinResponsePayload));
}

// Makes a real binding, encodes it and expects an equal one back, then tries one that breaks a
// rule and one that is too long.
TEST(DecodeBindingExact, AcceptsOnlyAnExactValidBinding) {
  auto key = *primitives::Ed25519KeyPairFromSeed(Filled(32, 0x44));
  auto binding =
      cspidentity::NewBinding(cspidentity::Realm("tarnwick.test"), cspidentity::kKindAgent,
                              cspidentity::PublicID(123456789), "Agent", key.public_key, 1,
                              std::chrono::system_clock::time_point{});
  ASSERT_TRUE(binding.has_value()) << binding.error().Message();
  base::Bytes bytes = *cspwire::MarshalExact(*binding);
  auto decoded = decodeBindingExact(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  EXPECT_TRUE(decoded->Equal(*binding));

  cspidentity::Binding zero_generation = *binding;
  // The altered binding still encodes, so the refusal falls to the decoding side.
  zero_generation.Generation = 0;
  ExpectError(decodeBindingExact(*cspwire::MarshalExact(zero_generation)), &ErrPostJoinBinding);
  // One byte over kMaxBindingSize, 1024.
  ExpectError(decodeBindingExact(Filled(1025, 0xA0)), &ErrPostJoinBinding);
}

}  // namespace
}  // namespace cspregistryv2
