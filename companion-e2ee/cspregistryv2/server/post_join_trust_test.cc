/*
 * Checks two kinds of digest: one over a state's current trust, which must move when one of four
 * inputs moves, and one over a capability record, taken with and without its ticket attempts. Both
 * tests start from the shared TrustState fixture, change a copy and compare digests, so no
 * expected bytes are written down.
 */
#include "companion-e2ee/cspregistryv2/server/post_join_trust.h"

#include <gtest/gtest.h>

#include "companion-e2ee/cspregistryv2/server/post_join_test_records.h"
#include "companion-e2ee/cspregistryv2/test_records.h"

namespace cspregistryv2 {
namespace {

using testing::Filled;
using testing::kNowMS;
using testing::TrustState;

TEST(PostJoinTicketIssueTrust, CurrentTrustDigestFollowsEveryPart) {
  const State s = TrustState();
  const PostJoinDigest base = *postJoinCurrentTrustDigest(s);
  // A clone must give the same digest, so the digest depends on the content of the state and not
  // on the object that holds it.
  EXPECT_EQ(*postJoinCurrentTrustDigest(cloneState(s)), base);

  State manifest = s;
  manifest.RelayTrust.ServiceManifestRevision += 1;
  State registry = s;
  registry.RegistryEndpointIDs = cspwire::List<cspwire::ByteString>({Filled(32, 0x01)});
  State relay = s;
  relay.RelayEndpointIDs = cspwire::List<cspwire::ByteString>({Filled(32, 0x02)});
  State node = s;
  node.currentSecurityNodeID.fill(0x5A);
  // Each variant differs from s in one part only, so an unequal digest shows that this part alone
  // counts.
  for (const State* changed : {&manifest, &registry, &relay, &node}) {
    EXPECT_NE(*postJoinCurrentTrustDigest(*changed), base);
  }
}

TEST(PostJoinTicketIssueTrust, RecordDigests) {
  State s = TrustState();
  PostJoinCapabilityRecord r = testing::SamplePostJoinRecord(1, 2);
  // The record is not in the state yet, so the lookup must return nothing.
  EXPECT_FALSE(postJoinRecordIdentity(s, r));
  ASSERT_TRUE(testing::AddPostJoinRecord(s, r));
  const auto identity = postJoinRecordIdentity(s, r);
  ASSERT_TRUE(identity);

  // The verified digest ignores the attempts; the stored identity does not.
  PostJoinCapabilityRecord issued = r;
  issued.EndpointAttempts = cspwire::List<PostJoinTicketAttempt>(
      {testing::SampleIssuedAttempt(r, "endpoint", 1, kNowMS + 30000)});
  EXPECT_EQ(*postJoinVerifiedRecordDigest(issued), *postJoinVerifiedRecordDigest(r));
  PostJoinCapabilityRecord other = r;
  other.AttachmentID = Filled(32, 0x61);
  EXPECT_NE(*postJoinVerifiedRecordDigest(other), *postJoinVerifiedRecordDigest(r));

  State after = TrustState();
  ASSERT_TRUE(testing::AddPostJoinRecord(after, issued));
  // The lookup passes r without attempts and still succeeds; the new digest comes from the stored
  // record, not from the argument.
  ASSERT_TRUE(postJoinRecordIdentity(after, r));
  EXPECT_NE(*postJoinRecordIdentity(after, r), *identity);
}

}  // namespace
}  // namespace cspregistryv2
