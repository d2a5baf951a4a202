/*
 * Feeds the authority valid and deliberately altered inputs and compares the resulting sentence,
 * which pins down which rule answers first as well as whether the input is refused. The post-Join
 * tests start from the valid parts of a controller's proof and change what a case is about. Two
 * tests also build an authority for a Companion product, where the requester's role is the
 * endpoint's. Because sentences are compared literally, rewording an error in the header breaks
 * these tests.
 */
#include "companion-e2ee/cspregistryv2/client/client_authority.h"

#include <gtest/gtest.h>

#include "companion-e2ee/cspregistryv2/client/authority_test_world.h"

namespace cspregistryv2::authtest {
namespace {

using companionpostjoin::CapabilityBody;

class ClientAuthorityTest : public AuthorityWorld {
 protected:
  // Gives "ok" or the sentence of the rule that refused. A null `on` means the fixture's own
  // client. The client must carry an authenticated authority, since the looked-up pointer is
  // dereferenced at once.
  std::string PostJoin(const PostJoinProofParts& parts, const Client* on = nullptr) {
    const Client& c = on ? *on : *client;
    return Text(authenticatedAuthorityOf(c)->checkPostJoinProof(
        PostJoinPayload(parts), "tw-registry-test", trust::WallMS(NowMS()), clock->Now().value()));
  }
  // The controller's proof carrying the primary capability as the Companion signed it after
  // `edit`.
  PostJoinProofParts WithPrimary(const std::function<void(CapabilityBody&)>& edit) const {
    // The edit is made on a copy and signed afterwards, so the altered capability still has a good
    // signature. Changing the envelope after signing would end at the signed capability verdict
    // and never reach the field comparisons.
    CapabilityBody body = s.caps.primary;
    edit(body);
    PostJoinProofParts p = ControllerParts();
    p.capability = s.signer->SignCapability(body);
    return p;
  }
};

TEST_F(ClientAuthorityTest, PostJoinProofsInVerdictOrder) {
  // A signer with an unrelated key: its capabilities have the right form but do not verify under
  // the Companion's key.
  const companionpostjoin::PostJoinSigner stranger(base::Bytes(32, 0x3C));
  const pj::Status2Answer answer =
      pj::MakeStatus2Answer(s, s.d.now_ms, s.d.now_ms, s.d.now_ms + 60000);
  // Differs from the real Companion in the display name alone, which shows that the whole binding
  // is compared and not just its key.
  const auto other_companion = [&] {
    cspidentity::Binding c = s.companion;
    c.DisplayName = "Another Companion";
    return c;
  }();

  struct Case {
    std::string name;
    std::function<void(PostJoinProofParts&)> edit;
    std::string want;
  };
  // The refused rows follow the order of the verdicts in checkPostJoinProof, so a new row belongs
  // where its rule is tested. A null edit leaves the parts valid.
  const std::vector<Case> cases = {
      {"the connection's own primary route", nullptr, "ok"},
      {"another audience", [](auto& p) { p.audience = "tw-registry-other"; },
       "authenticated post-Join proof rejected"},
      {"an endpoint requester on a controller product",
       [](auto& p) { p.requester_role = std::string(kRoleEndpoint); },
       "authenticated post-Join proof rejected"},
      {"another Companion as target",
       [&](auto& p) { p.target_binding = *cspwire::MarshalExact(other_companion); },
       "authenticated post-Join identities rejected"},
      {"a bad signature and a bad capability",
       [&](auto& p) {
         // Two things are wrong at once: the stranger signs the capability, and the Companion's
         // key signs a proof whose requester is the agent. The signature sentence must win over
         // the capability's.
         p.capability = stranger.SignCapability(s.caps.primary);
         const auto key = CompanionKey();
         p.signer.assign(key.secret_key.data(), key.secret_key.data() + 64);
       },
       "authenticated post-Join requester signature rejected"},
      {"a capability the Companion did not sign",
       [&](auto& p) { p.capability = stranger.SignCapability(s.caps.primary); },
       "authenticated post-Join signed capability rejected"},
      {"a retry release that fails its signature",
       [&](auto& p) {
         p.route_role = std::string(kRouteStatus2Retry);
         p.capability = s.retry_envelope;
         p.release = answer.release;
         // Flips one bit and keeps the length. Route and capability are the matching retry pair,
         // so the release is the only part left to refuse.
         p.release.back() ^= 0x01;
       },
       "authenticated post-Join retry release rejected"},
      {"the retry route with its release",
       [&](auto& p) {
         // The same parts as in the row before but with the release intact, which proves that the
         // flipped bit alone caused that refusal.
         p.route_role = std::string(kRouteStatus2Retry);
         p.capability = s.retry_envelope;
         p.release = answer.release;
       },
       "ok"},
      {"the retry capability asked for the primary route",
       [&](auto& p) { p.capability = s.retry_envelope; },
       "authenticated post-Join capability rejected"},
  };
  for (const Case& c : cases) {
    PostJoinProofParts p = ControllerParts();
    // The first row has no edit, and calling an empty std::function would throw.
    if (c.edit) c.edit(p);
    EXPECT_EQ(PostJoin(p), c.want) << c.name;
  }

  struct CapabilityCase {
    std::string name;
    std::function<void(CapabilityBody&)> edit;
    std::string want;
  };
  // Puts a different value of 32 bytes in the field, so the refusal comes from the comparison and
  // not from a wrong length.
  const auto other = [](cspwire::ByteString& field) { field = cspwire::ByteString(Bytes32(0xE7)); };
  // These bodies go through WithPrimary and so pass the signature verdicts. The first three rows
  // fail on the parent connection or a party's binding, the other seven on the service and
  // artifact values. Adding 1 to a revision or epoch is enough, because those are compared for
  // equality.
  const std::vector<CapabilityCase> capability_cases = {
      {"another connection", [&](auto& b) { other(b.ParentConnectionInfoID); },
       "authenticated post-Join parent rejected"},
      {"another connection envelope", [&](auto& b) { other(b.ParentEnvelopeSHA256); },
       "authenticated post-Join parent rejected"},
      {"another Companion binding", [&](auto& b) { other(b.CompanionBindingSHA256); },
       "authenticated post-Join parent rejected"},
      {"another manifest", [&](auto& b) { other(b.ServiceManifestSHA256); },
       "authenticated post-Join context rejected"},
      {"another manifest revision", [](auto& b) { b.ServiceManifestRevision += 1; },
       "authenticated post-Join context rejected"},
      {"another bundle", [&](auto& b) { other(b.RegistryBundleSHA256); },
       "authenticated post-Join context rejected"},
      {"another Registry endpoint", [&](auto& b) { other(b.RegistryEndpointID); },
       "authenticated post-Join context rejected"},
      {"another Relay endpoint", [&](auto& b) { other(b.RelayEndpointID); },
       "authenticated post-Join context rejected"},
      {"another artifact build", [&](auto& b) { other(b.ArtifactBuildID); },
       "authenticated post-Join context rejected"},
      {"another artifact root", [](auto& b) { b.ArtifactRootEpoch += 1; },
       "authenticated post-Join context rejected"},
  };
  for (const CapabilityCase& c : capability_cases) {
    EXPECT_EQ(PostJoin(WithPrimary(c.edit)), c.want) << c.name;
  }

  // Without the connection information there is nothing to tie a capability to.
  auto bare = NewClient(/*with_connection=*/false);
  ASSERT_TRUE(bare) << bare.error().Message();
  // The proof is the one that gives "ok" in the first row above, so the missing connection alone
  // changes the answer.
  EXPECT_EQ(PostJoin(ControllerParts(), bare->get()),
            "authenticated post-Join ConnectionInfo rejected");
}

TEST_F(ClientAuthorityTest, TheCompanionsOwnRetryProofCarriesNoRelease) {
  // This deployment must hold the same Companion as the fixture's: the retry capability and the
  // bindings used below come from `s`, and the authority compares them with its own trust and
  // connection.
  trust::Deployment d = trust::MakeDeployment({.role = "tw-companion"});
  trust::VerifiedDeployment companion = trust::VerifyDeployment(d, 1);
  auto own = newAuthenticatedClientAuthority(d.Now(), companion.trust);
  ASSERT_TRUE(own) << own.error().Message();
  (*own)->setVerifiedConnection(companion.connection);

  // Turns the controller's parts into the Companion's own: endpoint role, bindings swapped, a
  // challenge for the endpoint action and the Companion's signing key. The changes belong
  // together; with the agent's key left in place, for example, the requester signature would fail.
  PostJoinProofParts p = ControllerParts();
  p.requester_role = std::string(kRoleEndpoint);
  p.route_role = std::string(kRouteStatus2Retry);
  p.capability = s.retry_envelope;
  std::swap(p.requester_binding, p.target_binding);
  p.challenge = *cspwire::MarshalExact(
      ChallengeFor(s.companion, kActionPostJoinEndpoint, s.d.now_ms + 300000));
  const auto key = CompanionKey();
  p.signer.assign(key.secret_key.data(), key.secret_key.data() + 64);
  const auto check = [&](const PostJoinProofParts& parts) {
    return Text((*own)->checkPostJoinProof(PostJoinPayload(parts), "tw-registry-test",
                                           trust::WallMS(NowMS()), clock->Now().value()));
  };
  // The retry route passes although no release was set here, because the release is asked of
  // controllers only.
  EXPECT_EQ(check(p), "ok");
  // The agent's own proof is not the Companion's to send.
  EXPECT_EQ(check(ControllerParts()), "authenticated post-Join proof rejected");
}

TEST_F(ClientAuthorityTest, RendezvousProofsNameTheConnectionAndTheProductsRole) {
  const authenticatedClientAuthority& a = Authority();
  const auto check = [&](base::ByteSpan proof) {
    return Text(a.checkRendezvousProof(proof, "tw-registry-test"));
  };
  EXPECT_EQ(check(RendezvousProof()), "ok");
  // One millisecond is enough to be refused, since the expiry must equal the connection's.
  EXPECT_EQ(check(RendezvousProof([](auto& b) { b.ExpiresAtMS += 1; })),
            "authenticated Rendezvous context rejected");
  EXPECT_EQ(check(RendezvousProof([](auto& b) { b.RouteHandle = Bytes32(0x44); })),
            "authenticated Rendezvous context rejected");
  // The body still names this connection, so the context comparison passes and the role is what
  // decides.
  EXPECT_EQ(check(RendezvousProof([&](auto& b) { AsEndpoint(b, s.companion); })),
            "authenticated Rendezvous controller role rejected");
  // An empty payload is answered before any verification, hence the unavailable sentence and not
  // the context one.
  EXPECT_EQ(Text(a.checkRendezvousProof({}, "tw-registry-test")),
            "authenticated Rendezvous authority unavailable");

  // On the Companion's own side the roles turn round.
  trust::Deployment d = trust::MakeDeployment({.role = "tw-companion"});
  trust::VerifiedDeployment companion = trust::VerifyDeployment(d, 1);
  auto own = newAuthenticatedClientAuthority(d.Now(), companion.trust);
  ASSERT_TRUE(own) << own.error().Message();
  const auto on_companion = [&](const std::function<void(RendezvousRegistrationBody&)>& edit) {
    // The proof is built from the Companion deployment's trust, so its context matches this
    // authority and the cases below differ in role alone.
    return Text(
        (*own)->checkRendezvousProof(RendezvousProof(edit, &companion.trust), "tw-registry-test"));
  };
  // Without an edit the proof is a controller's, which passed for the fixture's client above and
  // must be refused here.
  EXPECT_EQ(on_companion(nullptr), "authenticated Rendezvous endpoint role rejected");
  EXPECT_EQ(on_companion([&](auto& b) { AsEndpoint(b, companion.trust.Companion()); }), "ok");
}

TEST_F(ClientAuthorityTest, ValidUpToTheManifestsExpiry) {
  auto a = newAuthenticatedClientAuthority(s.d.Now(), v.trust);
  ASSERT_TRUE(a) << a.error().Message();
  const uint64_t expires = v.trust.Manifest().ExpiresAtMS;
  // The last valid millisecond is the expiry itself; the next one is refused.
  EXPECT_EQ(Text((*a)->validateAt(trust::WallMS(expires))), "ok");
  EXPECT_EQ(Text((*a)->validateAt(trust::WallMS(expires + 1))),
            "authenticated Registry authority expired");
  // A default WallTime gives no usable Unix time, so the answer is unavailable and no window is
  // compared.
  EXPECT_EQ(Text((*a)->validateAt(continuous::WallTime())),
            "authenticated Registry authority unavailable");
  // Built at a time it is not valid at, it is not built at all.
  EXPECT_EQ(Text(newAuthenticatedClientAuthority(trust::WallMS(expires + 1), v.trust)),
            "authenticated Registry authority rejected");
}

}  // namespace
}  // namespace cspregistryv2::authtest
