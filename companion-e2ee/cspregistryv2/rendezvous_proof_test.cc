/*
 * Tests the proof from its body rules through signing and verification to the match with a ticket.
 * Most tests start from a valid sample and change one thing, so the expected error can be traced
 * to a single rule. The body rules are tested on validateRendezvousBody directly because it tells
 * the failing groups apart, whereas verification reports one error for everything.
 */
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistryv2/test_expect.h"
#include "companion-e2ee/cspregistryv2/test_records.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {
namespace {

using cspidentity::Binding;
using testing::ExpectError;
using testing::Filled;
using testing::kAudience;
using testing::kNowMS;
using testing::SampleIdentity;
using testing::SampleRendezvousBody;
using testing::TestIdentity;

// The three identities differ in kind because the role rules turn on it: an agent may be a
// controller, a Companion may be an endpoint, and a mobile may be neither.
class RendezvousProofTest : public ::testing::Test {
 protected:
  TestIdentity agent_ = SampleIdentity(cspidentity::kKindAgent, 731004256, 0x01);
  TestIdentity companion_ = SampleIdentity(cspidentity::kKindCompanion, 482913705, 0x02);
  TestIdentity mobile_ = SampleIdentity(cspidentity::kKindMobile, 555000111, 0x03);
};

TEST_F(RendezvousProofTest, BodyRules) {
  using Body = RendezvousRegistrationBody;
  const Binding& agent = agent_.binding;
  const Binding& companion = companion_.binding;
  // A null change leaves the sample body as it is, and a null want marks a body that must pass.
  struct Case {
    const char* name;
    std::string_view role;
    const Binding* requester;
    std::function<void(Body&)> change;
    const base::Error* want;
  };
  // Puts another requester into the body and moves the challenge to that identity too. Without the
  // realm and public ID the body would already fail with ErrRendezvousBindings and never reach the
  // role rules. The identity is captured by reference and must outlive the case.
  auto requester_is = [](const Binding& who) {
    return [&who](Body& b) {
      b.RequesterBinding = *cspwire::MarshalExact(who);
      b.Challenge.Realm = who.Realm;
      b.Challenge.PublicID = who.PublicID;
    };
  };
  // The cases follow the order of the checks: shape, bindings, Companion digest, then role. Since
  // the first failing group decides the error, each case has to satisfy all the groups before the
  // one it aims at.
  const Case cases[] = {
      {"controller", kRoleController, &agent, nullptr, nullptr},
      {"endpoint", kRoleEndpoint, &companion, nullptr, nullptr},
      {"issued at its expiry", kRoleController, &agent,
       [](Body& b) { b.ExpiresAtMS = b.IssuedAtMS; }, &ErrRendezvousBody},
      {"zero route handle", kRoleController, &agent, [](Body& b) { b.RouteHandle = Filled(32, 0); },
       &ErrRendezvousBody},
      {"challenge with a zero nonce", kRoleController, &agent,
       [](Body& b) { b.Challenge.Nonce = Filled(32, 0); }, &ErrRendezvousBody},
      {"role in another case", kRoleController, &agent, [](Body& b) { b.Role = "Controller"; },
       &ErrRendezvousBody},
      {"requester binding not exact", kRoleController, &agent,
       [](Body& b) {
         base::Bytes bytes(b.RequesterBinding.begin(), b.RequesterBinding.end());
         // One trailing byte leaves the binding within its size limits, so the shape group passes
         // and the exact decoding has to refuse it.
         bytes.push_back(0x00);
         b.RequesterBinding = bytes;
       },
       &ErrRendezvousBindings},
      {"Companion binding of an agent", kRoleController, &agent,
       [&](Body& b) {
         b.CompanionBinding = *cspwire::MarshalExact(agent);
         // The digest is renewed to fit the replaced bytes, which leaves the kind of the binding
         // as the broken rule.
         b.CompanionBindingSHA256 = primitives::Sha256(b.CompanionBinding);
       },
       &ErrRendezvousBindings},
      {"challenge for another public ID", kRoleController, &agent,
       [](Body& b) { b.Challenge.PublicID = cspidentity::PublicID(731004257); },
       &ErrRendezvousBindings},
      {"Companion digest over a re-encoding", kRoleController, &agent,
       [](Body& b) {
         // The field as the body carries it: with its byte-string head.
         b.CompanionBindingSHA256 = primitives::Sha256(*cspwire::MarshalExact(b.CompanionBinding));
       },
       &ErrRendezvousCompanionDigest},
      {"endpoint whose requester differs in its display name", kRoleEndpoint, &companion,
       [&](Body& b) {
         // Realm, public ID and kind stay those of the Companion, so the body gets as far as the
         // comparison of whole bindings, where the name alone makes it fail.
         Binding renamed = companion;
         renamed.DisplayName = "Other name";
         b.RequesterBinding = *cspwire::MarshalExact(renamed);
       },
       &ErrRendezvousEndpoint},
      {"endpoint with the controller action", kRoleEndpoint, &companion,
       [](Body& b) { b.Challenge.Action = std::string(kActionRendezvousController); },
       &ErrRendezvousEndpoint},
      {"controller of kind companion", kRoleController, &agent, requester_is(companion),
       &ErrRendezvousController},
      {"controller of kind mobile", kRoleController, &agent, requester_is(mobile_.binding),
       &ErrRendezvousController},
      {"controller with the post-join action", kRoleController, &agent,
       [](Body& b) { b.Challenge.Action = std::string(kActionPostJoinController); },
       &ErrRendezvousController},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Body body = SampleRendezvousBody(c.role, *c.requester, companion);
    // An empty std::function must not be called, and the two valid cases carry one.
    if (c.change) c.change(body);
    auto got = validateRendezvousBody(body);
    ExpectError(got, c.want);
    if (got) {
      EXPECT_TRUE(got->Requester.Equal(*c.requester));
      EXPECT_TRUE(got->Companion.Equal(companion));
    }
  }
}

TEST_F(RendezvousProofTest, SignedProofVerifiesForItsChallengesAudience) {
  RendezvousRegistrationBody body =
      SampleRendezvousBody(kRoleController, agent_.binding, companion_.binding);
  auto proof = SignRendezvousProof(agent_.key.secret_key, body);
  ASSERT_TRUE(proof.has_value()) << proof.error().Message();
  auto verified = VerifyRendezvousProof(*proof, kAudience);
  ASSERT_TRUE(verified.has_value()) << verified.error().Message();
  // The body type declares no equality operator, so the two bodies are compared by their
  // encodings.
  EXPECT_EQ(*cspwire::MarshalExact(verified->Body), *cspwire::MarshalExact(body));
  EXPECT_TRUE(verified->Requester.Equal(agent_.binding));
  EXPECT_TRUE(verified->Companion.Equal(companion_.binding));

  ExpectError(VerifyRendezvousProof(*proof, "registry.other"), &ErrRendezvousProof);
  // The body names the agent as requester, so the public half of the Companion's key does not
  // match the identity key in the binding.
  ExpectError(SignRendezvousProof(companion_.key.secret_key, body), &ErrRendezvousProofSigning);
  // The lookup action fits neither role. The signer validates the body before signing, and reports
  // its failure as a signing error rather than as ErrRendezvousController.
  body.Challenge.Action = std::string(kActionLookup);
  ExpectError(SignRendezvousProof(agent_.key.secret_key, body), &ErrRendezvousProofSigning);
}

TEST_F(RendezvousProofTest, ProofEnvelopeBounds) {
  // For an endpoint the Companion is both requester and Companion, so its own key signs the proof.
  RendezvousRegistrationBody body =
      SampleRendezvousBody(kRoleEndpoint, companion_.binding, companion_.binding);
  base::Bytes body_bytes = *cspwire::MarshalExact(body);
  base::Bytes proof = *SignRendezvousProof(companion_.key.secret_key, body);
  // Builds an envelope around any body with a filler signature of the chosen length, which
  // SignRendezvousProof would not produce.
  auto envelope = [&](base::ByteSpan b, size_t signature_size) {
    return *cspwire::MarshalExact(
        RendezvousRegistrationProof{cspwire::ByteString(b), Filled(signature_size, 0x11)});
  };
  // A body of 3073 bytes is refused before it is read; so is a proof of 4097 bytes.
  base::Bytes padded = body_bytes;
  padded.resize(3073, 0x00);
  // In order: a body one byte over 3072, a signature one byte short of 64, a proof one byte over
  // 4096, and an empty proof, which falls below the minimum of 1.
  for (const base::Bytes& bad :
       {envelope(padded, 64), envelope(body_bytes, 63), Filled(4097, 0xA2), base::Bytes{}}) {
    ExpectError(VerifyRendezvousProof(bad, kAudience), &ErrRendezvousProof);
  }
  // The rules cap both bindings at 1024 bytes and the texts at 128, so a body that passes them
  // stays well below its 3072-byte bound.
  EXPECT_LT(body_bytes.size(), kMaxRendezvousBodySize / 2);
  base::Bytes tampered = proof;
  // Flipping one bit keeps the length unchanged, so no size bound can account for the refusal.
  tampered[tampered.size() - 1] ^= 0x01;
  ExpectError(VerifyRendezvousProof(tampered, kAudience), &ErrRendezvousProof);
}

TEST_F(RendezvousProofTest, TicketMatchesItsProof) {
  RendezvousRegistrationBody body =
      SampleRendezvousBody(kRoleController, agent_.binding, companion_.binding);
  base::Bytes proof = *SignRendezvousProof(agent_.key.secret_key, body);
  // The key ID, like the audience and ticket identifier, plays no part in the match; the lines
  // below set the fields that do.
  RelayRegistrationTicketBody ticket = testing::SampleRelayTicketBody(Filled(32, 0x77));
  // The hash covers the whole encoded proof, signature included, and not just its body.
  ticket.RegistrationProofHash = primitives::Sha256(proof);
  ticket.Role = body.Role;
  ticket.ConnectionInfoID = body.ConnectionInfoID;
  ticket.RouteHandle = body.RouteHandle;
  ticket.ServiceManifestSHA256 = body.ServiceManifestSHA256;
  ticket.RelayEndpointID = body.RelayEndpointID;
  ticket.CompanionBindingSHA256 = body.CompanionBindingSHA256;
  ticket.RequesterBindingSHA256 = primitives::Sha256(body.RequesterBinding);
  ticket.IssuedAtMS = body.IssuedAtMS;
  // The longest window a ticket may have: 30000 ms passes Validate, 30001 would not.
  ticket.ExpiresAtMS = body.IssuedAtMS + 30000;
  ASSERT_TRUE(ticket.Validate());

  // The two challenge cases sit on either side of one bound: a challenge that expires 1 ms before
  // the ticket breaks the match, while one that expires in the same millisecond keeps it.
  struct {
    const char* name;
    std::function<void(RelayRegistrationTicketBody&, RendezvousRegistrationBody&)> change;
    bool matches;
  } cases[] = {
      {"as issued", [](auto&, auto&) {}, true},
      {"issued before the proof", [](auto& t, auto&) { t.IssuedAtMS -= 1; }, false},
      {"expiring after the proof", [](auto& t, auto& p) { p.ExpiresAtMS = t.ExpiresAtMS - 1; },
       false},
      {"expiring after the challenge",
       [](auto& t, auto& p) { p.Challenge.ExpiresAtMS = t.ExpiresAtMS - 1; }, false},
      {"expiring with the challenge",
       [](auto& t, auto& p) { p.Challenge.ExpiresAtMS = t.ExpiresAtMS; }, true},
      {"another role", [](auto& t, auto&) { t.Role = std::string(kRoleEndpoint); }, false},
      {"another relay", [](auto& t, auto&) { t.RelayEndpointID = Filled(32, 0x75); }, false},
      {"requester digest over the Companion",
       [](auto& t, auto& p) { t.RequesterBindingSHA256 = primitives::Sha256(p.CompanionBinding); },
       false},
      {"hash of another proof", [](auto& t, auto&) { t.RegistrationProofHash = Filled(32, 1); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes fresh copies, so none affects the next. The proof bytes are not signed
    // again, so a change to the body copy reaches only the field and time comparisons, never the
    // proof hash.
    RelayRegistrationTicketBody t = ticket;
    RendezvousRegistrationBody p = body;
    c.change(t, p);
    EXPECT_EQ(ticketMatchesProof(proof, t, p), c.matches);
  }
}

}  // namespace
}  // namespace cspregistryv2
