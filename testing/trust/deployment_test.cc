/*
 * Feeds generated deployments to the verifiers and checks that the parts agree with each other,
 * that seeds separate them and that edits reach later records. The first test follows the order of
 * trust, where each step needs the verified result of the one before: embedded profile, Registry
 * bootstrap, Relay node, producer trust, connection information. The lab tests check that a
 * manifest text is enough to find the day a deployment was made for. ASSERT guards each result
 * that is dereferenced afterwards, while EXPECT lets the remaining checks run.
 */
#include "testing/trust/deployment.h"

#include <vector>

#include "base/encoding.h"
#include "companion-e2ee/cspconnectioninfo/registry_bootstrap_trust.h"
#include "companion-e2ee/cspconnectioninfo/verified_producer_trust.h"
#include "companion-e2ee/cspproducttrust/embedded_trust.h"
#include "companion-e2ee/cspwire/exact.h"
#include "gtest/gtest.h"
#include "testing/trust/lab_deployment.h"

namespace trust {
namespace {

using namespace cspconnectioninfo;

// The whole chain of a generated deployment verifies: the build's embedded texts, the Registry
// bootstrap from the carried material, the Relay node under it, the Companion's producer trust
// with that node selected, and the Companion's signed connection information, whose references
// name exactly the objects it carries.
TEST(DeploymentTest, GeneratedChainVerifies) {
  // The two channels take different branches for the endpoints: loopback addresses with chosen
  // ports for "test", DNS hosts on port 443 for "production".
  for (const char* channel : {"test", "production"}) {
    SCOPED_TRACE(channel);
    Deployment d = MakeDeployment({.channel = channel});

    // "tw-link" is the default role in DeploymentOptions; the channel and role passed here have to
    // match the profile.
    auto embedded =
        cspproducttrust::VerifyEmbedded(d.profile_text, d.build_id_text, channel, "tw-link");
    ASSERT_TRUE(embedded) << embedded.error().Message();
    EXPECT_EQ(embedded->Encoded(), d.profile_bytes);

    // Starts from the encoded bytes and not from the structs in `d`, so encoding and signatures
    // are tested as well.
    auto bootstrap = verifyRegistryBootstrapArtifactsAt(
        d.profile_bytes, d.manifest_bytes, d.update_bytes, d.registry_endpoint.EndpointID, d.now_ms,
        /*registry_discovery=*/true);
    ASSERT_TRUE(bootstrap) << bootstrap.error().Message();
    EXPECT_TRUE(bootstrap->RequireCurrentAt(d.Now()));
    EXPECT_EQ(bootstrap->RegistryEndpoint().EndpointID, d.registry_endpoint.EndpointID);

    // The statement is signed by a Registry key, not by the root, so it can be checked only with
    // the bundle that the bootstrap has verified.
    auto node = VerifySecurityNodeForBootstrapAt(d.node_statement_bytes, *bootstrap, d.Now());
    ASSERT_TRUE(node) << node.error().Message();
    EXPECT_EQ(node->Endpoint().EndpointID, d.relay_endpoint.EndpointID);

    auto time_bootstrap = bootstrap->TimeQueryBootstrapAt(d.Now());
    ASSERT_TRUE(time_bootstrap) << time_bootstrap.error().Message();
    auto authority = time_bootstrap->TimeQueryAuthority();
    ASSERT_TRUE(authority);
    EXPECT_EQ(authority->second, d.Now());

    // Takes the Companion's profile, since the Companion produced the connection information; the
    // build under test has another role and build identifier.
    auto producer = NewVerifiedProducerTrust(d.companion_profile, d.companion, d.now_ms,
                                             d.manifest_envelope, d.update_envelope,
                                             d.registry_endpoint.EndpointID, d.relay_endpoint);
    ASSERT_TRUE(producer) << producer.error().Message();
    auto selected = producer->SelectSecurityNodeAt(*node, d.Now());
    ASSERT_TRUE(selected) << selected.error().Message();
    EXPECT_TRUE(selected->RequireCurrentAt(d.Now()));
    EXPECT_TRUE(selected->MatchesCompanion(d.companion));
    // The connection must not outlive the trust it rests on.
    EXPECT_GE(selected->MaximumConnectionExpiryMS(), d.connection.ExpiresAtMS);

    // The copy text as a controller reads it.
    std::string_view copy = d.copy_text;
    ASSERT_TRUE(copy.starts_with(kCopyTextPrefix));
    // Cutting off the prefix is valid only after the check above has shown that it is there.
    auto envelope_bytes = base::Base64UrlDecode(copy.substr(kCopyTextPrefix.size()));
    ASSERT_TRUE(envelope_bytes);
    EXPECT_EQ(*envelope_bytes, d.connection_bytes);
    Envelope envelope;
    ASSERT_TRUE(cspwire::UnmarshalExact(*envelope_bytes, envelope));
    // The signature is checked against the identity key of the binding in `d`, and the body is
    // decoded from the envelope afterwards.
    EXPECT_TRUE(cspwire::VerifyEnvelope(envelope, kConnectionInfoDomain, d.companion.IdentityKey));
    Body body;
    ASSERT_TRUE(cspwire::UnmarshalExact(envelope.Body, body));
    EXPECT_TRUE(body.Companion.Validate());
    // The expected digests come from the verified bootstrap and not from `d`, so a reference to a
    // stale or different object would fail here.
    EXPECT_EQ(body.ServiceManifest.ManifestSHA256,
              cspwire::ByteString(bootstrap->material().manifestSHA256));
    EXPECT_EQ(body.RegistryTrust.BundleSHA256,
              cspwire::ByteString(bootstrap->material().bundleSHA256));
    EXPECT_EQ(body.RegistryTrust.PreferredKeyID, bootstrap->RegistryBundle().PreferredKeyID);
    EXPECT_EQ(body.RelayEndpoint.EndpointID, node->Endpoint().EndpointID);
    EXPECT_EQ(body.RegistryEndpoint.EndpointID, d.registry_endpoint.EndpointID);
    EXPECT_EQ(base::Bytes(body.SecurityNodeStatement.begin(), body.SecurityNodeStatement.end()),
              d.node_statement_bytes);
    EXPECT_LE(body.ExpiresAtMS - body.IssuedAtMS, kMaxConnectionLifetimeMS);
    // The size limit applies to the encoded payload, so the prefix is subtracted.
    EXPECT_LE(d.copy_text.size() - kCopyTextPrefix.size(), kMaxCopyPayloadSize);
  }
}

TEST(DeploymentTest, TestEndpointsListenOnLoopback) {
  // Ports other than the defaults show that both options reach their own endpoint and are not
  // swapped.
  Deployment d = MakeDeployment({.registry_port = 40001, .relay_port = 40002});
  for (const FixedServiceEndpoint* e : {&d.registry_endpoint, &d.relay_endpoint}) {
    EXPECT_EQ(e->Host, "127.0.0.1");
    EXPECT_TRUE(e->allowsResolvedAddress(*IPAddress::Parse("127.0.0.1")));
    EXPECT_FALSE(e->allowsResolvedAddress(*IPAddress::Parse("8.8.8.8")));
  }
  EXPECT_EQ(d.registry_endpoint.Port, 40001u);
  EXPECT_EQ(d.relay_endpoint.Port, 40002u);
}

TEST(DeploymentTest, SeedsAreIndependentAndRepeatable) {
  Deployment a = MakeDeployment({.seed = 1});
  Deployment b = MakeDeployment({.seed = 1});
  Deployment c = MakeDeployment({.seed = 2});
  // The copy text ends the chain and carries the signed records before it, so equal texts mean
  // that keys, identifiers and signatures all repeated.
  EXPECT_EQ(a.copy_text, b.copy_text);
  EXPECT_NE(a.profile.Roots[0].PublicKey, c.profile.Roots[0].PublicKey);
  EXPECT_NE(a.connection.ConnectionInfoID, c.connection.ConnectionInfoID);
  // One deployment's material does not verify under another's profile.
  EXPECT_FALSE(verifyRegistryBootstrapArtifactsAt(c.profile_bytes, a.manifest_bytes, a.update_bytes,
                                                  a.registry_endpoint.EndpointID, a.now_ms, true));
}

// The edit runs before encoding and signing, so the new revision must appear both in the
// connection's reference and in the manifest that the bootstrap verified.
TEST(DeploymentTest, EditsAreSignedAndFollowed) {
  Deployment d = MakeDeployment(
      {.edit_manifest = [](ServiceRoutingManifestBody& m) { m.ManifestRevision = 9; }});
  EXPECT_EQ(d.connection.ServiceManifest.ManifestRevision, 9u);
  auto bootstrap =
      verifyRegistryBootstrapArtifactsAt(d.profile_bytes, d.manifest_bytes, d.update_bytes,
                                         d.registry_endpoint.EndpointID, d.now_ms, true);
  ASSERT_TRUE(bootstrap);
  EXPECT_EQ(bootstrap->Manifest().ManifestRevision, 9u);
  // The node statement names the edited manifest's digest, so it verifies too.
  EXPECT_TRUE(VerifySecurityNodeForBootstrapAt(d.node_statement_bytes, *bootstrap, d.Now()));
}

// A lab deployment is made again, file for file, from its manifest text alone: how a lab run on a
// later day than the build serves the deployment that the build embedded.
TEST(LabDeploymentTest, ItsManifestNamesTheDayAndPortItIsMadeAgainFrom) {
  // The argument is 07:00 UTC on 2026-01-06, deliberately not a day boundary, so the helper has
  // something to round.
  const uint64_t build_day = LabDayStartMS(kDefaultNowMS + 5 * kDayMS + 7 * kHourMS);
  const LabDeployment built = MakeLabDeployment(build_day, 7541, 7542);
  const auto manifest = DecodeLabManifest(built.manifest_text);
  ASSERT_TRUE(manifest.has_value());
  // The manifest's issue time is the exact day value that MakeLabDeployment was given, which is
  // why it can be passed back in below.
  EXPECT_EQ(manifest->IssuedAtMS, build_day);
  ASSERT_FALSE(manifest->RegistryEndpoints.empty());
  EXPECT_EQ(manifest->RegistryEndpoints[0].Port, 7541);

  // Reduces a deployment to an ordered list of names and contents, so the comparison also catches
  // a missing, extra, renamed or reordered file.
  const auto names_and_bytes = [](const LabDeployment& lab) {
    std::vector<std::pair<std::string, base::Bytes>> files;
    for (const LabFile& f : lab.Files()) {
      files.emplace_back(f.name, base::Bytes(f.contents.begin(), f.contents.end()));
    }
    return files;
  };
  // The day is taken from the decoded manifest; the ports are repeated as constants, the first of
  // them having been matched against the manifest above.
  EXPECT_EQ(names_and_bytes(MakeLabDeployment(manifest->IssuedAtMS, 7541, 7542)),
            names_and_bytes(built));
  // The next day's deployment is another one: it is not the build's.
  EXPECT_NE(MakeLabDeployment(build_day + kDayMS, 7541, 7542).manifest_text, built.manifest_text);
}

TEST(LabDeploymentTest, ATextThatIsNoManifestNamesNoDeployment) {
  const LabDeployment lab = MakeLabDeployment(kDefaultNowMS);
  // Covers empty text, text with characters outside the base64url alphabet, and two texts of the
  // same deployment that hold other records, which must not pass for a manifest.
  for (const std::string& text :
       {std::string(), std::string("not base64url!"), lab.endpoint_text, lab.bundle_update_text}) {
    EXPECT_FALSE(DecodeLabManifest(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace trust
