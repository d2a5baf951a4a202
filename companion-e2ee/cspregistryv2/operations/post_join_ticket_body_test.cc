#include "companion-e2ee/cspregistryv2/operations/post_join_ticket_body.h"

#include <gtest/gtest.h>

#include "companion-e2ee/csppostjoin/context_records.h"
#include "companion-e2ee/cspregistryv2/test_records.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {
namespace {

using testing::Filled;
using testing::SamplePostJoinTicketBody;

PostJoinRelayTicketBody Sample(std::string_view requester = kRoleController,
                               std::string_view route = kRouteStatus2Retry) {
  return SamplePostJoinTicketBody(Filled(32, 0x30), requester, route);
}

TEST(PostJoinTicketBodyTest, AuthorityDigestIsTheDigestOfTheAuthorityTheTicketPins) {
  const PostJoinRelayTicketBody t = Sample();
  csppostjoin::ArtifactServiceAuthority a;
  a.Domain = "TW post-Join artifact service authority v1";
  a.Audience = cspidentity::Realm(t.Audience);
  a.ArtifactRootEpoch = t.ArtifactRootEpoch;
  a.ArtifactRootKeyID = t.ArtifactRootKeyID;
  a.ArtifactUpdateSHA256 = t.ArtifactUpdateSHA256;
  a.ArtifactBuildID = t.ArtifactBuildID;
  a.ArtifactChannel = t.ArtifactChannel;
  a.RegistryBundleRevision = t.RegistryBundleRevision;
  a.RegistryBundleSHA256 = t.RegistryBundleSHA256;
  a.PreferredRegistryKeyID = t.RegistryKeyID;
  a.ServiceManifestRevision = t.ServiceManifestRevision;
  a.ServiceManifestSHA256 = t.ServiceManifestSHA256;
  a.RegistryEndpointID = t.RegistryEndpointID;
  a.RelayEndpointID = t.RelayEndpointID;
  auto expected = csppostjoin::ArtifactServiceAuthorityDigest(a);
  ASSERT_TRUE(expected) << expected.error().Message();
  auto digest = artifactAuthorityDigest(t);
  ASSERT_TRUE(digest) << digest.error().Message();
  EXPECT_EQ(*digest, *expected);

  // The Registry key the ticket names is part of what it pins; the ticket's own identity is not.
  PostJoinRelayTicketBody other_key = t;
  other_key.RegistryKeyID = Filled(32, 0x31);
  EXPECT_NE(*artifactAuthorityDigest(other_key), *digest);
  PostJoinRelayTicketBody other_ticket = t;
  other_ticket.TicketID = Filled(32, 0x77);
  EXPECT_EQ(*artifactAuthorityDigest(other_ticket), *digest);
}

TEST(PostJoinTicketBodyTest, AuthorityDigestRefusesABodyOutsideItsRules) {
  PostJoinRelayTicketBody generation = Sample();
  generation.Generation = 5;
  PostJoinRelayTicketBody release = Sample(kRoleController, kRoutePrimaryLogin);
  release.RetryReleaseSHA256 = cspwire::ByteString::Empty();
  for (const PostJoinRelayTicketBody& body : {generation, release}) {
    auto digest = artifactAuthorityDigest(body);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().Message(), "post-Join ticket authority rejected");
  }
}

TEST(PostJoinTicketBodyTest, CloneOwnsItsBuffersAndClearResetsTheRecord) {
  PostJoinRelayTicketBody body = Sample(kRoleEndpoint, kRoutePrimaryLogin);
  ASSERT_TRUE(body.RetryReleaseSHA256.IsNull());
  PostJoinRelayTicketBody copy = clonePostJoinRelayTicketBody(body);
  EXPECT_EQ(*cspwire::MarshalExact(copy), *cspwire::MarshalExact(body));
  EXPECT_TRUE(copy.RetryReleaseSHA256.IsNull());
  EXPECT_NE(copy.TicketID.data(), body.TicketID.data());

  clearPostJoinRelayTicketBody(&copy);
  EXPECT_EQ(*cspwire::MarshalExact(copy), *cspwire::MarshalExact(PostJoinRelayTicketBody()));
  // The original keeps its own bytes.
  EXPECT_EQ(body.TicketID.span()[0], Sample().TicketID.span()[0]);
  EXPECT_TRUE(body.Validate());
  clearPostJoinRelayTicketBody(nullptr);
}

}  // namespace
}  // namespace cspregistryv2
