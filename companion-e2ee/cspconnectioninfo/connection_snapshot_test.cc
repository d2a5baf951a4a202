/*
 * Checks the projections that a verified connection gives for persistence, issuance and route
 * verification. Each test builds a deployment, verifies it at one fixed continuous time, and then
 * asks for snapshots with wall and continuous times of its own. The calls go through the
 * connection's freshness context, and an accepted one can advance its greatest-seen times, so the
 * tests also look at that state after a refusal. Refusals are compared by their whole text.
 */
#include "companion-e2ee/cspconnectioninfo/connection_snapshot.h"

#include <string>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspconnectioninfo/test_support.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "companion-e2ee/cspwire/exact.h"
#include "gtest/gtest.h"
#include "testing/trust/deployment.h"
#include "testing/trust/verified_deployment.h"

namespace cspconnectioninfo {
namespace {

using testing::kMsNs;
using testing::Text;

using trust::Deployment;
using trust::MakeDeployment;
using trust::VerifiedDeployment;
using trust::VerifyDeployment;
using trust::WallMS;

// Continuous reading at which the tests verify their deployments. Later calls use this value, one
// step after it, or the deadline reckoned from it.
constexpr int64_t kSnapshotK0 = 9'000'000'000;

// One text per kind of refusal: a wrong role, a foreign trust and a late reading are not told
// apart by the message, and the tests pin that.
const std::string kPersistence = "connection persistence projection rejected";
const std::string kIssuance = "connection issuance projection rejected";
const std::string kController = "connection controller projection rejected";

std::array<uint8_t, 32> A32(base::ByteSpan bytes) {
  std::array<uint8_t, 32> out{};
  // gtest's fatal assertions need a function returning void, so this check only records a failure
  // and the copy below must cope with a wrong length itself.
  EXPECT_EQ(bytes.size(), 32u);
  // Capped at 32 for longer input; a shorter one, say 20 bytes, fills 20 and leaves the last 12
  // zero.
  std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), 32), out.begin());
  return out;
}

// Recomputes the digest from the record itself, so the expected value does not come from the
// snapshot. The record must be encodable, because the result is dereferenced directly.
template <typename T>
std::array<uint8_t, 32> ExactSha256(const T& record) {
  return primitives::Sha256(*cspwire::MarshalExact(record));
}

// Looks at the two greatest-seen marks only; other members of the state, such as the effective
// deadline, may differ unnoticed.
bool SameGreatestSeen(const FreshContext::State& a, const FreshContext::State& b) {
  return a.greatestSeenWallMS == b.greatestSeenWallMS &&
         a.greatestSeenContinuous == b.greatestSeenContinuous;
}

TEST(PersistenceSnapshotTest, Fields) {
  Deployment d = MakeDeployment();
  VerifiedDeployment v = VerifyDeployment(d, kSnapshotK0);
  // Later than the receipt, so that the first-received and greatest-seen wall times must differ
  // and a mix-up of the two would show.
  const uint64_t now = d.now_ms + 10000;
  auto s = v.connection.PersistenceSnapshotAt(v.trust, WallMS(now), kSnapshotK0 + 1);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->ConnectionInfoID, A32(d.connection.ConnectionInfoID));
  EXPECT_EQ(s->EnvelopeSHA256, primitives::Sha256(d.connection_bytes));
  EXPECT_EQ(s->RouteHandle, A32(d.connection.RouteHandle));
  EXPECT_EQ(s->CompanionBindingSHA256, ExactSha256(d.companion));
  EXPECT_EQ(s->FirstReceivedWallMS, d.now_ms);
  // The snapshot's own freshness check advanced the context first.
  EXPECT_EQ(s->GreatestSeenWallMS, now);
  EXPECT_EQ(s->ExpiresAtMS, d.connection.ExpiresAtMS);
  // Counted from the verification reading, not from the snapshot's reading, which is one higher.
  EXPECT_EQ(s->EffectiveContinuousDeadline, kSnapshotK0 + 300000 * kMsNs);
  EXPECT_EQ(s->RegistryBundleRevision, d.bundle.Revision);
  EXPECT_EQ(s->RegistryBundleSHA256, primitives::Sha256(d.update.Bundle));
  EXPECT_EQ(v.connection.fresh()->state().greatestSeenContinuous, kSnapshotK0 + 1);
}

// Shared by the issuing and the verifying side: both snapshots must carry the same set of fields,
// each compared with its own deployment. The checks are non-fatal, so one run lists every
// mismatch.
void ExpectIssuanceFields(const IssuanceSnapshot& s, const Deployment& d) {
  EXPECT_EQ(s.EnvelopeBytes, d.connection_bytes);
  EXPECT_EQ(s.EnvelopeSHA256, primitives::Sha256(d.connection_bytes));
  EXPECT_EQ(s.ConnectionInfoID, A32(d.connection.ConnectionInfoID));
  EXPECT_EQ(s.RouteHandle, A32(d.connection.RouteHandle));
  EXPECT_EQ(s.CompanionBindingSHA256, ExactSha256(d.companion));
  EXPECT_EQ(s.IssuedAtMS, d.connection.IssuedAtMS);
  EXPECT_EQ(s.ExpiresAtMS, d.connection.ExpiresAtMS);
  const ArtifactRootEntry& root = d.profile.Roots[0];
  EXPECT_EQ(s.Audience, root.Audience);
  EXPECT_EQ(s.RootEpoch, root.RootEpoch);
  EXPECT_EQ(s.RootKeyID, A32(root.RootKeyID));
  EXPECT_EQ(s.RootSHA256, ExactSha256(root));
  // Digest of the whole encoded update, whereas BundleSHA256 below covers just the bundle bytes
  // inside it.
  EXPECT_EQ(s.ArtifactUpdateSHA256, primitives::Sha256(d.update_bytes));
  // The issuing Companion's build, not the verifying one's.
  EXPECT_EQ(s.ArtifactBuildID, A32(d.companion_profile.ArtifactBuildID));
  // Without this, the check above would prove nothing if both profiles happened to share one build
  // identifier.
  EXPECT_NE(s.ArtifactBuildID, A32(d.profile.ArtifactBuildID));
  EXPECT_EQ(s.ArtifactChannel, d.channel);
  EXPECT_EQ(s.ManifestRevision, d.manifest.ManifestRevision);
  EXPECT_EQ(s.ManifestSHA256, d.manifest_sha256);
  EXPECT_EQ(s.BundleRevision, d.bundle.Revision);
  EXPECT_EQ(s.BundleSHA256, primitives::Sha256(d.update.Bundle));
  EXPECT_EQ(s.PreferredKeyID, A32(d.bundle.PreferredKeyID));
  EXPECT_EQ(s.RegistryEndpointID, A32(d.registry_endpoint.EndpointID));
  EXPECT_EQ(s.RelayEndpointID, A32(d.relay_endpoint.EndpointID));
}

TEST(IssuanceSnapshotTest, FieldsForIssuerAndController) {
  for (const char* channel : {"test", "production"}) {
    SCOPED_TRACE(channel);
    Deployment issuer = MakeDeployment({.channel = channel, .role = "tw-companion"});
    VerifiedDeployment vi = VerifyDeployment(issuer, kSnapshotK0);
    // The continuous reading is the same as at verification, so an equal reading has to be
    // accepted, not only a later one.
    auto issued = vi.connection.IssuanceSnapshotAt(vi.trust, issuer.Now(), kSnapshotK0);
    ASSERT_TRUE(issued) << issued.error().Message();
    ExpectIssuanceFields(*issued, issuer);

    Deployment controller = MakeDeployment({.channel = channel});
    VerifiedDeployment vc = VerifyDeployment(controller, kSnapshotK0);
    auto route = vc.connection.RouteVerificationSnapshotAt(vc.trust, controller.Now(), kSnapshotK0);
    ASSERT_TRUE(route) << route.error().Message();
    ExpectIssuanceFields(*route, controller);
  }
}

TEST(ConnectionSnapshotTest, Roles) {
  // Expected text of each projection by role, "ok" meaning success. Only the route projection has
  // a separate text for the wrong role.
  struct Case {
    std::string role;
    std::string persistence;
    std::string issuance;
    std::string route;
  } cases[] = {
      {"tw-link", "ok", kIssuance, "ok"},
      {"tw-mobile", "ok", kIssuance, "ok"},
      {"tw-companion", kPersistence, "ok", kController},
  };
  for (const Case& c : cases) {
    Deployment d = MakeDeployment({.role = c.role});
    VerifiedDeployment v = VerifyDeployment(d, kSnapshotK0);
    const VerifiedConnection& conn = v.connection;
    // All three projections are asked of one connection in turn, so a refusal must not spoil the
    // next call: for tw-companion, persistence is refused and issuance then succeeds.
    EXPECT_EQ(Text(conn.PersistenceSnapshotAt(v.trust, d.Now(), kSnapshotK0)), c.persistence)
        << c.role;
    EXPECT_EQ(Text(conn.IssuanceSnapshotAt(v.trust, d.Now(), kSnapshotK0)), c.issuance) << c.role;
    EXPECT_EQ(Text(conn.RouteVerificationSnapshotAt(v.trust, d.Now(), kSnapshotK0)), c.route)
        << c.role;
  }
}

// The same copy text received twice gives two contexts; a trust of the one is refused by the
// other, although every signature and value agrees.
TEST(ConnectionSnapshotTest, TrustOfAnotherReceiptIsRefused) {
  // Between them the two roles are entitled to all three projections, so each projection is
  // refused at least once for the foreign trust and not for the role.
  for (const char* role : {"tw-link", "tw-companion"}) {
    Deployment d = MakeDeployment({.role = role});
    VerifiedDeployment v = VerifyDeployment(d, kSnapshotK0);
    auto again = VerifyCopyAt(d.copy_text, d.now_ms, kSnapshotK0);
    ASSERT_TRUE(again);
    FreshContext::State before = again->fresh()->state();
    // One step past the receipt, so that a refused call which still advanced the context would be
    // caught by the comparison below.
    EXPECT_EQ(Text(again->PersistenceSnapshotAt(v.trust, d.Now(), kSnapshotK0 + 1)), kPersistence);
    EXPECT_EQ(Text(again->IssuanceSnapshotAt(v.trust, d.Now(), kSnapshotK0 + 1)), kIssuance);
    // For a companion the role refusal wins over the foreign trust, hence the controller text.
    EXPECT_EQ(Text(again->RouteVerificationSnapshotAt(v.trust, d.Now(), kSnapshotK0 + 1)),
              std::string(role) == "tw-link" ? kIssuance : kController);
    EXPECT_TRUE(SameGreatestSeen(before, again->fresh()->state()));
    // The marks were taken from the other receipt; they can be compared here because both receipts
    // used the same wall and continuous times.
    EXPECT_TRUE(SameGreatestSeen(before, v.connection.fresh()->state()));
  }
}

// Identifier and route handle are the issuer's choice; equal ones can be stored, but a chain
// record in which they coincide is refused.
TEST(ConnectionSnapshotTest, RouteHandleEqualToTheIdentifier) {
  auto same = [](Body& b) { b.RouteHandle = b.ConnectionInfoID; };
  Deployment link = MakeDeployment({.edit_connection = same});
  VerifiedDeployment vl = VerifyDeployment(link, kSnapshotK0);
  EXPECT_EQ(Text(vl.connection.PersistenceSnapshotAt(vl.trust, link.Now(), kSnapshotK0)), "ok");
  // The role is allowed here, so the refusal carries the issuance text and not the controller one.
  EXPECT_EQ(Text(vl.connection.RouteVerificationSnapshotAt(vl.trust, link.Now(), kSnapshotK0)),
            kIssuance);

  Deployment issuer = MakeDeployment({.role = "tw-companion", .edit_connection = same});
  VerifiedDeployment vi = VerifyDeployment(issuer, kSnapshotK0);
  EXPECT_EQ(Text(vi.connection.IssuanceSnapshotAt(vi.trust, issuer.Now(), kSnapshotK0)), kIssuance);
}

TEST(ConnectionSnapshotTest, FreshnessDecides) {
  Deployment d = MakeDeployment();
  VerifiedDeployment v = VerifyDeployment(d, kSnapshotK0);
  const VerifiedConnection& c = v.connection;
  // Read from the context instead of being recomputed, so the boundary checks below follow
  // whatever deadline verification set.
  const int64_t deadline = c.fresh()->state().effectiveContinuousDeadline;

  // Refused before the freshness check: the context is untouched.
  FreshContext::State before = c.fresh()->state();
  EXPECT_EQ(Text(c.PersistenceSnapshotAt(v.trust, d.Now(), -1)), kPersistence);
  EXPECT_EQ(Text(c.PersistenceSnapshotAt(v.trust, continuous::WallTime(), kSnapshotK0 + 1)),
            kPersistence);
  EXPECT_EQ(Text(c.RouteVerificationSnapshotAt(v.trust, d.Now(), -1)), kIssuance);
  EXPECT_EQ(Text(c.RouteVerificationSnapshotAt(v.trust, continuous::WallTime(), kSnapshotK0 + 1)),
            kIssuance);
  EXPECT_TRUE(SameGreatestSeen(before, c.fresh()->state()));

  // The deadline is inclusive: a reading equal to it passes, and one step more is refused in the
  // loop below.
  EXPECT_EQ(Text(c.PersistenceSnapshotAt(v.trust, d.Now(), deadline)), "ok");
  for (int64_t after : {deadline + 1, deadline + 1000 * kMsNs}) {
    EXPECT_EQ(Text(c.PersistenceSnapshotAt(v.trust, d.Now(), after)), kPersistence);
    EXPECT_EQ(Text(c.RouteVerificationSnapshotAt(v.trust, d.Now(), after)), kIssuance);
  }
  // After the expiry the envelope itself is no longer acceptable.
  EXPECT_EQ(Text(c.PersistenceSnapshotAt(v.trust, WallMS(d.connection.ExpiresAtMS + 1), deadline)),
            kPersistence);
}

}  // namespace
}  // namespace cspconnectioninfo
