/*
 * Exercises a producer trust record that is built in two steps: first from the signed manifest and
 * update envelopes, then by selecting a Security node that was verified against that same record.
 * The helpers follow this order, with Unselected giving the first stage, Node verifying the
 * deployment's statement against it, and Selected joining the two. A helper whose step fails
 * records a test failure and hands back an empty record. The tests then move the clock across the
 * edges of the validity windows and offer the record empty or foreign nodes.
 */
#include "companion-e2ee/cspconnectioninfo/verified_producer_trust.h"

#include "companion-e2ee/cspconnectioninfo/registry_bootstrap_trust.h"
#include "gtest/gtest.h"
#include "testing/trust/deployment.h"

namespace cspconnectioninfo {
namespace {

using trust::Deployment;
using trust::DeploymentOptions;
using trust::kDayMS;
using trust::MakeDeployment;
using trust::WallMS;

// The Companion's trust before a security node is selected.
VerifiedProducerTrust Unselected(const Deployment& d) {
  auto producer =
      NewVerifiedProducerTrust(d.companion_profile, d.companion, d.now_ms, d.manifest_envelope,
                               d.update_envelope, d.registry_endpoint.EndpointID, d.relay_endpoint);
  // The message after << is evaluated only when the expectation fails, so error() is not read on a
  // good result. A fatal ASSERT cannot be used here because the function returns a value.
  EXPECT_TRUE(producer) << producer.error().Message();
  return producer ? *producer : VerifiedProducerTrust();
}

VerifiedSecurityNodeTrust Node(const Deployment& d, const VerifiedProducerTrust& producer) {
  auto node = VerifySecurityNodeForProducerAt(d.node_statement_bytes, producer, d.Now());
  EXPECT_TRUE(node) << node.error().Message();
  return node ? *node : VerifiedSecurityNodeTrust();
}

VerifiedProducerTrust Selected(const Deployment& d) {
  VerifiedProducerTrust producer = Unselected(d);
  // The node has to be verified against the unselected record first. The selection is in the
  // returned record, so that result is the one to keep.
  auto selected = producer.SelectSecurityNodeAt(Node(d, producer), d.Now());
  EXPECT_TRUE(selected) << selected.error().Message();
  return selected ? *selected : VerifiedProducerTrust();
}

TEST(VerifiedProducerTrustTest, CompleteRecord) {
  Deployment d = MakeDeployment();
  VerifiedProducerTrust p = Selected(d);
  EXPECT_TRUE(p.RequireCurrentAt(d.Now()));
  EXPECT_EQ(p.ProductRole(), "tw-companion");
  EXPECT_EQ(p.Channel(), "test");
  EXPECT_TRUE(p.MatchesCompanion(d.companion));
  EXPECT_EQ(p.RelayEndpoint().EndpointID, d.relay_endpoint.EndpointID);
  // In the default deployment the node statement ends before the manifest does, so the node's
  // expiry is the bound.
  EXPECT_EQ(p.MaximumConnectionExpiryMS(), d.node_statement.ExpiresAtMS);
  auto envelopes = p.ProducerEnvelopeObjects();
  ASSERT_TRUE(envelopes);
  EXPECT_EQ(envelopes->first.Body, d.manifest_envelope.Body);
  EXPECT_EQ(envelopes->second.Signature, d.update_envelope.Signature);
  auto identity = p.AuthorityIdentity();
  ASSERT_TRUE(identity);
  // Selected(d) builds a second record from the same deployment, so equality shows that the
  // identity follows from the contents and not from the particular object.
  EXPECT_TRUE(identity->Equal(*Selected(d).AuthorityIdentity()));
  // Copies: changing what an accessor returned leaves the record as it was.
  auto manifest = p.Manifest();
  manifest.RegistryEndpoints[0].EndpointID.Mutable()[0] ^= 1;
  auto bundle = p.RegistryBundle();
  bundle.Keys[0].PublicKey.Mutable()[0] ^= 1;
  EXPECT_EQ(p.Manifest().RegistryEndpoints[0].EndpointID, d.registry_endpoint.EndpointID);
  EXPECT_TRUE(p.AuthorityIdentity()->Equal(*identity));
}

TEST(VerifiedProducerTrustTest, WithoutSecurityNodeTheStructureFails) {
  Deployment d = MakeDeployment();
  VerifiedProducerTrust p = Unselected(d);
  // Until a node is selected, plain getters fall back to empty or zero values, while methods that
  // return a result give an error.
  EXPECT_EQ(p.ProductRole(), "");
  EXPECT_EQ(p.Channel(), "");
  EXPECT_EQ(p.ArtifactUpdateSHA256(), (std::array<uint8_t, 32>{}));
  EXPECT_EQ(p.MaximumConnectionExpiryMS(), 0u);
  EXPECT_FALSE(p.MatchesCompanion(d.companion));
  EXPECT_EQ(p.ProducerEnvelopeObjects().error().Message(),
            "producer Registry authority unavailable");
  EXPECT_EQ(p.AuthorityIdentity().error().Message(), "producer Registry authority unavailable");
  EXPECT_EQ(p.RequireCurrentAt(d.Now()).error().Message(),
            "producer Security node authority unavailable");
  // The copies are still there.
  EXPECT_EQ(p.Companion().IdentityKey, d.companion.IdentityKey);
  EXPECT_EQ(p.Root().PublicKey, d.profile.Roots[0].PublicKey);
  EXPECT_EQ(p.RegistryEndpoint().EndpointID, d.registry_endpoint.EndpointID);

  // An empty record lacks the Registry part as well, and RequireCurrentAt names that first. The
  // record above had it and was refused for its missing node.
  VerifiedProducerTrust empty;
  EXPECT_EQ(empty.RequireCurrentAt(d.Now()).error().Message(),
            "producer Registry authority unavailable");
}

TEST(VerifiedProducerTrustTest, RequireCurrentAt) {
  Deployment d = MakeDeployment();
  VerifiedProducerTrust p = Selected(d);
  // An unset wall time gives "unavailable" instead of "expired", which tells an unusable reading
  // from one outside the window.
  EXPECT_EQ(p.RequireCurrentAt(continuous::WallTime()).error().Message(),
            "producer Registry authority unavailable");
  // Expiry is inclusive: the record is current at ExpiresAtMS itself and fails one millisecond
  // later.
  EXPECT_TRUE(p.RequireCurrentAt(WallMS(d.node_statement.ExpiresAtMS)));
  // The manifest's window has no skew tolerance here.
  EXPECT_EQ(p.RequireCurrentAt(WallMS(d.manifest.ExpiresAtMS + 1)).error().Message(),
            "producer Registry authority expired");
  EXPECT_EQ(p.RequireCurrentAt(WallMS(d.manifest.NotBeforeMS - 1)).error().Message(),
            "producer Registry authority expired");
  // Inside the service window but past the node statement: the node is what fails.
  EXPECT_EQ(p.RequireCurrentAt(WallMS(d.node_statement.ExpiresAtMS + 1)).error().Message(),
            "producer Security node authority unavailable");
}

TEST(VerifiedProducerTrustTest, NodeExpiryBoundsConnections) {
  Deployment d = MakeDeployment({.edit_node_statement = [](auto& s) {
    s.ExpiresAtMS = trust::kDefaultNowMS + trust::kHourMS;
  }});
  EXPECT_EQ(Selected(d).MaximumConnectionExpiryMS(), trust::kDefaultNowMS + trust::kHourMS);
  Deployment late = MakeDeployment(
      {.edit_manifest = [](auto& m) { m.ExpiresAtMS = trust::kDefaultNowMS + trust::kHourMS; }});
  // The manifest now ends the authority before the node does; a statement that outlives the
  // authority is refused.
  VerifiedProducerTrust p = Unselected(late);
  // Only the manifest was shortened, to one hour, and the first stage still builds. The call is
  // made directly because the Node helper would record the expected refusal as a failure.
  auto node = VerifySecurityNodeForProducerAt(late.node_statement_bytes, p, late.Now());
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().Message(), "Security node trust rejected");
}

TEST(VerifiedProducerTrustTest, SelectRefusesNodesOfOtherAuthorities) {
  Deployment d = MakeDeployment();
  VerifiedProducerTrust p = Selected(d);
  // A node verified under another deployment is current, but does not verify under this record.
  Deployment other = MakeDeployment({.seed = 2});
  VerifiedProducerTrust other_producer = Unselected(other);
  // The foreign node is verified against its own producer, so it is a complete node when it is
  // offered to p.
  VerifiedSecurityNodeTrust foreign = Node(other, other_producer);
  auto selected = p.SelectSecurityNodeAt(foreign, d.Now());
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error().Message(), "selected producer Security node rejected");
  // A refused selection leaves the node selected earlier in place.
  EXPECT_EQ(p.RelayEndpoint().EndpointID, d.relay_endpoint.EndpointID);

  // An empty node is reported as "unavailable", unlike the foreign one, which is "rejected".
  auto stale = p.SelectSecurityNodeAt(VerifiedSecurityNodeTrust(), d.Now());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "selected producer Security node unavailable");
}

TEST(ProducerAuthorityIdentityTest, ZeroIsNoIdentity) {
  ProducerAuthorityIdentity zero;
  // An all-zero digest does not even equal itself, so two records that both lack an identity
  // cannot pass for the same producer.
  EXPECT_FALSE(zero.Equal(zero));
  ProducerAuthorityIdentity one;
  // One nonzero byte is enough to make the digest count as an identity.
  one.digest[0] = 1;
  EXPECT_TRUE(one.Equal(one));
  EXPECT_FALSE(one.Equal(zero));
  // Different producers have different identities.
  EXPECT_FALSE(Selected(MakeDeployment())
                   .AuthorityIdentity()
                   ->Equal(*Selected(MakeDeployment({.seed = 2})).AuthorityIdentity()));
}

}  // namespace
}  // namespace cspconnectioninfo
