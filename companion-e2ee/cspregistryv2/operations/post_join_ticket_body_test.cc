/*
 * Tests the authority digest, the copy and the wipe of a post-Join ticket body. The digest is
 * compared with one that the test Companion computes through separate code, and then shown to
 * change with the Registry key and not with the ticket ID. Copy and wipe are judged by the encoded
 * record, by null fields and by buffer addresses.
 */
#include "companion-e2ee/cspregistryv2/operations/post_join_ticket_body.h"

#include <gtest/gtest.h>

#include <string>

#include "companion-e2ee/csppostjoin/context_records.h"
#include "companion-e2ee/cspregistryv2/test_records.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/companion/postjoin/post_join_signer.h"
#include "testing/companion/postjoin/records.h"

namespace cspregistryv2 {
namespace {

using testing::Filled;
using testing::SamplePostJoinTicketBody;

// The defaults give a body that passes its rules, and the tests below then change single fields of
// it.
PostJoinRelayTicketBody Sample(std::string_view requester = kRoleController,
                               std::string_view route = kRouteStatus2Retry) {
  return SamplePostJoinTicketBody(Filled(32, 0x30), requester, route);
}

// The authority as the test Companion issues and digests it, with its own encoder and label: a
// ticket that carries those values pins that digest.
TEST(PostJoinTicketBodyTest, AuthorityDigestIsTheCompanionsDigestOfTheAuthorityTheTicketPins) {
  companionpostjoin::ArtifactAuthorityRecord a;
  a.Domain = companionpostjoin::labels::kArtifactAuthority;
  a.Audience = std::string(testing::kAudience);
  a.ArtifactRootEpoch = 7;
  // Each byte field gets its own fill value, from 0x61 to 0x68, so that two fields mixed up in the
  // digest code would change the result.
  a.ArtifactRootKeyID = Filled(32, 0x61);
  a.ArtifactUpdateSHA256 = Filled(32, 0x62);
  a.ArtifactBuildID = Filled(32, 0x63);
  a.ArtifactChannel = std::string(csppostjoin::kChannelTest);
  a.RegistryBundleRevision = 8;
  a.RegistryBundleSHA256 = Filled(32, 0x64);
  a.PreferredRegistryKeyID = Filled(32, 0x65);
  a.ServiceManifestRevision = 9;
  a.ServiceManifestSHA256 = Filled(32, 0x66);
  a.RegistryEndpointID = Filled(32, 0x67);
  a.RelayEndpointID = Filled(32, 0x68);

  // The Registry key ID goes in through the sample's first argument. The other pinned values are
  // copied one by one below, and one left out would keep the sample's value and make the digests
  // differ.
  PostJoinRelayTicketBody t = SamplePostJoinTicketBody(a.PreferredRegistryKeyID.span(),
                                                       kRoleController, kRouteStatus2Retry);
  t.Audience = a.Audience;
  t.ArtifactRootEpoch = a.ArtifactRootEpoch;
  t.ArtifactRootKeyID = a.ArtifactRootKeyID;
  t.ArtifactUpdateSHA256 = a.ArtifactUpdateSHA256;
  t.ArtifactBuildID = a.ArtifactBuildID;
  t.ArtifactChannel = a.ArtifactChannel;
  t.RegistryBundleRevision = a.RegistryBundleRevision;
  t.RegistryBundleSHA256 = a.RegistryBundleSHA256;
  t.ServiceManifestRevision = a.ServiceManifestRevision;
  t.ServiceManifestSHA256 = a.ServiceManifestSHA256;
  t.RegistryEndpointID = a.RegistryEndpointID;
  t.RelayEndpointID = a.RelayEndpointID;
  auto digest = artifactAuthorityDigest(t);
  // Must stop here on failure, since the checks below read the digest.
  ASSERT_TRUE(digest) << digest.error().Message();
  EXPECT_EQ(*digest, companionpostjoin::ArtifactAuthorityDigest(a));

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
  // Empty is not null: the field now counts as present with no bytes, which the primary login
  // route does not accept.
  release.RetryReleaseSHA256 = cspwire::ByteString::Empty();
  for (const PostJoinRelayTicketBody& body : {generation, release}) {
    auto digest = artifactAuthorityDigest(body);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().Message(), "post-Join ticket authority rejected");
  }
}

TEST(PostJoinTicketBodyTest, CloneOwnsItsBuffersAndClearResetsTheRecord) {
  PostJoinRelayTicketBody body = Sample(kRoleEndpoint, kRoutePrimaryLogin);
  // Makes sure that the sample really has an absent field, or the null check on the copy would
  // prove nothing.
  ASSERT_TRUE(body.RetryReleaseSHA256.IsNull());
  PostJoinRelayTicketBody copy = clonePostJoinRelayTicketBody(body);
  EXPECT_EQ(*cspwire::MarshalExact(copy), *cspwire::MarshalExact(body));
  EXPECT_TRUE(copy.RetryReleaseSHA256.IsNull());
  // Equal contents at a different address show a buffer of its own. TicketID is checked for all
  // the byte fields, since they pass through the same loop.
  EXPECT_NE(copy.TicketID.data(), body.TicketID.data());

  clearPostJoinRelayTicketBody(&copy);
  // A cleared record must encode exactly like a new one, so the fields that are not bytes have to
  // be reset as well.
  EXPECT_EQ(*cspwire::MarshalExact(copy), *cspwire::MarshalExact(PostJoinRelayTicketBody()));
  // The original keeps its own bytes.
  EXPECT_EQ(body.TicketID.span()[0], Sample().TicketID.span()[0]);
  // The body must still pass its rules after its copy was wiped, which would fail if the two
  // shared a buffer that now holds zeros.
  EXPECT_TRUE(body.Validate());
  clearPostJoinRelayTicketBody(nullptr);
}

}  // namespace
}  // namespace cspregistryv2
