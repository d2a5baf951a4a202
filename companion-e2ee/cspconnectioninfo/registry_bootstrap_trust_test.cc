/*
 * Runs bootstrap verification, anchor selection and later currency checks against generated
 * deployments whose times are set relative to kNow. Each case edits one part of a deployment
 * before it is built, or swaps one argument, and compares the resulting anchor or error text. The
 * texts matter because they show which stage rejected the material, and so pin the order of the
 * checks as well as their outcome. Many cases come in pairs one millisecond apart, to fix which
 * side of a limit is inclusive.
 */
#include "companion-e2ee/cspconnectioninfo/registry_bootstrap_trust.h"

#include <string>

#include "companion-e2ee/cspconnectioninfo/test_support.h"
#include "companion-e2ee/cspwire/exact.h"
#include "gtest/gtest.h"
#include "testing/trust/deployment.h"

namespace cspconnectioninfo {
namespace {

using testing::kNow;

using trust::Deployment;
using trust::DeploymentOptions;
using trust::kDayMS;
using trust::kHourMS;
using trust::MakeDeployment;
using trust::WallMS;

// Discovery defaults to true because the default deployment carries a discovery role; relay cases
// must pass false.
base::Result<VerifiedRegistryBootstrapTrust> Bootstrap(const Deployment& d, uint64_t at_ms,
                                                       bool discovery = true) {
  return verifyRegistryBootstrapArtifactsAt(d.profile_bytes, d.manifest_bytes, d.update_bytes,
                                            d.registry_endpoint.EndpointID, at_ms, discovery);
}

// The time passed is what the device clock shows, which may differ from the anchor that gets
// chosen.
base::Result<VerifiedRegistryTimeBootstrap> TimeBootstrap(const Deployment& d, uint64_t device_ms,
                                                          bool discovery = true) {
  return verifyRegistryTimeBootstrapArtifactsAt(d.profile_bytes, d.manifest_bytes, d.update_bytes,
                                                d.registry_endpoint.EndpointID, WallMS(device_ms),
                                                discovery);
}

// The anchor the time bootstrap chose, or the error text.
std::string Anchor(const Deployment& d, uint64_t device_ms) {
  // Folds a failed bootstrap, a failed authority query and a chosen anchor into one string, so a
  // single comparison covers all three. The division brings the clock's tick count down to
  // milliseconds, the unit of kNow.
  auto t = TimeBootstrap(d, device_ms);
  if (!t) return t.error().Message();
  auto authority = t->TimeQueryAuthority();
  if (!authority) return authority.error().Message();
  return std::to_string(authority->second.time_since_epoch().count() / 1000000);
}

// A deployment whose material is valid together exactly in [kNow, kNow + length].
Deployment WindowOf(uint64_t length) {
  // Only the manifest is narrowed. The other windows in the deployment must stay wider than this
  // one, or they would set the bounds instead.
  return MakeDeployment({.edit_manifest = [=](auto& m) {
    m.IssuedAtMS = kNow;
    m.NotBeforeMS = kNow;
    m.ExpiresAtMS = kNow + length;
  }});
}

TEST(TimeBootstrapTest, WindowLength) {
  // At the minimum length, start and end - 4000 coincide, so kNow is the only possible anchor. One
  // millisecond less leaves none.
  EXPECT_EQ(Anchor(WindowOf(4000), kNow), std::to_string(kNow));
  EXPECT_EQ(Anchor(WindowOf(3999), kNow), "Registry time bootstrap validity rejected");
}

// The time-anchor bounds: the device clock may be up to 24 hours away from the window.
TEST(TimeBootstrapTest, AnchorBounds) {
  Deployment d = WindowOf(kHourMS);
  const uint64_t start = kNow, end = kNow + kHourMS;
  // A clock that runs early is moved up to the start of the window. Exactly 24 hours of correction
  // is allowed, and one millisecond more is refused.
  EXPECT_EQ(Anchor(d, start - kDayMS), std::to_string(start));
  EXPECT_EQ(Anchor(d, start - kDayMS - 1), "Registry time bootstrap clock outside supported range");
  // On the late side the 24 hours count from the last permitted anchor, end - 4000, and not from
  // the end of the window itself.
  EXPECT_EQ(Anchor(d, end - 4000 + kDayMS), std::to_string(end - 4000));
  EXPECT_EQ(Anchor(d, end - 4000 + kDayMS + 1),
            "Registry time bootstrap clock outside supported range");
  EXPECT_EQ(Anchor(d, start + 1234), std::to_string(start + 1234));
  EXPECT_EQ(Anchor(d, end - 4000), std::to_string(end - 4000));
  // One millisecond past the last permitted anchor is pulled back by that millisecond, which keeps
  // the full 4000 ms before the end.
  EXPECT_EQ(Anchor(d, end - 3999), std::to_string(end - 4000));
  // Zero does not count as a usable device time, so it fails as rejected material before a window
  // is computed, not as a clock out of range.
  EXPECT_EQ(Anchor(d, 0), "Registry time bootstrap material rejected");
}

TEST(TimeBootstrapTest, EveryRootAndThePreferredKeyBoundTheWindow) {
  // A root that does not sign but expires first ends the window.
  Deployment secondary = MakeDeployment({.edit_profile = [](auto& p) {
    p.Roots.push_back(trust::MakeRoot(trust::KeyFor(1, trust::kSecondaryRootKey), "tw-secondary", 1,
                                      kNow - kDayMS, kNow + kHourMS));
  }});
  // The device clock is past the secondary root's expiry at one hour, so the anchor falls back to
  // 4000 ms before that expiry. The correction is one hour and four seconds, well within the
  // limit.
  EXPECT_EQ(Anchor(secondary, kNow + 2 * kHourMS), std::to_string(kNow + kHourMS - 4000));
  // An expired secondary root leaves no window at all.
  Deployment expired = MakeDeployment({.edit_profile = [](auto& p) {
    p.Roots.push_back(trust::MakeRoot(trust::KeyFor(1, trust::kSecondaryRootKey), "tw-secondary", 1,
                                      kNow - 2 * kDayMS, kNow - kDayMS));
  }});
  // The window would have to end a day before kNow, which is earlier than the start set by the
  // other material.
  EXPECT_EQ(Anchor(expired, kNow), "Registry time bootstrap validity rejected");
  // Judged by the carried windows alone, before any signature.
  Deployment no_preferred =
      MakeDeployment({.edit_bundle = [](auto& b) { b.PreferredKeyID.Mutable()[0] ^= 1; }});
  // The changed id matches no key in the bundle, so no preferred key is found.
  EXPECT_EQ(Anchor(no_preferred, kNow), "Registry time bootstrap validity rejected");

  // Replaces the whole root list with n entries made from the same key. The first keeps the
  // deployment's audience and the rest get distinct ones, so the count is what varies between the
  // cases.
  auto roots = [](size_t n) {
    return MakeDeployment({.edit_profile = [=](auto& p) {
      p.Roots = cspwire::List<ArtifactRootEntry>::Empty();
      for (size_t i = 0; i < n; ++i) {
        p.Roots.push_back(trust::MakeRoot(trust::KeyFor(1, trust::kRootKey),
                                          i == 0 ? "tw-registry-test" : "aud" + std::to_string(i),
                                          1, kNow - kDayMS, kNow + kDayMS));
      }
    }});
  };
  EXPECT_EQ(Anchor(roots(0), kNow), "Registry time bootstrap material rejected");
  EXPECT_EQ(Anchor(roots(17), kNow), "Registry time bootstrap material rejected");
  // Sixteen roots is the largest accepted count. This case also passes the full verification at
  // the anchor, so the extra roots do not disturb the choice of the signing one.
  EXPECT_EQ(Anchor(roots(16), kNow), std::to_string(kNow));
}

TEST(BootstrapTrustTest, RolesAndDiscovery) {
  Deployment relay = MakeDeployment({.role = "tw-relay"});
  // The flag has to agree with the profile's role in both directions: a relay profile is refused
  // with discovery on, and below a link profile is refused with it off.
  EXPECT_EQ(Bootstrap(relay, kNow, true).error().Message(), "Registry bootstrap artifact rejected");
  auto trust = Bootstrap(relay, kNow, false);
  ASSERT_TRUE(trust) << trust.error().Message();
  EXPECT_TRUE(trust->RequireCurrentAt(WallMS(kNow)));
  EXPECT_EQ(trust->ProductRole(), "tw-relay");
  // Its time bootstrap keeps product root selection.
  EXPECT_TRUE(trust->TimeQueryBootstrapAt(WallMS(kNow)));

  Deployment link = MakeDeployment();
  EXPECT_EQ(Bootstrap(link, kNow, false).error().Message(), "Registry bootstrap artifact rejected");
  for (const char* role : {"tw-mobile", "tw-desktop"}) {
    EXPECT_TRUE(Bootstrap(MakeDeployment({.role = role}), kNow, true)) << role;
  }
}

TEST(BootstrapTrustTest, CarriedBytes) {
  Deployment d = MakeDeployment();
  // One byte over the cap. The size check comes before decoding, so the filler content plays no
  // part; the two entry points report the same fault with different errors.
  base::Bytes big(kMaxBundleUpdateEnvelopeSize + 1, 0xA0);
  EXPECT_EQ(verifyRegistryBootstrapArtifactsAt(d.profile_bytes, d.manifest_bytes, big,
                                               d.registry_endpoint.EndpointID, kNow, true)
                .error()
                .Message(),
            "Registry bootstrap artifact rejected");
  EXPECT_EQ(
      verifyRegistryTimeBootstrapArtifactsAt(d.profile_bytes, d.manifest_bytes, big,
                                             d.registry_endpoint.EndpointID, WallMS(kNow), true)
          .error()
          .Message(),
      "Registry time bootstrap material rejected");
  // The update has an acceptable size but does not decode as a manifest, so it gets past the
  // artifact checks and fails as signed material.
  EXPECT_EQ(verifyRegistryBootstrapArtifactsAt(d.profile_bytes, d.update_bytes, d.update_bytes,
                                               d.registry_endpoint.EndpointID, kNow, true)
                .error()
                .Message(),
            "Registry bootstrap signed material rejected");
  // A manifest in the profile's place fails at the token, which is decoded first, hence the
  // artifact error.
  EXPECT_EQ(verifyRegistryBootstrapArtifactsAt(d.manifest_bytes, d.manifest_bytes, d.update_bytes,
                                               d.registry_endpoint.EndpointID, kNow, true)
                .error()
                .Message(),
            "Registry bootstrap artifact rejected");
  // The authority verification's own texts come through unchanged.
  base::Bytes other_id(32, 7);
  // The id has the required 32 bytes and so passes the length check; it is refused only when the
  // authority verification compares endpoints.
  EXPECT_EQ(verifyRegistryBootstrapArtifactsAt(d.profile_bytes, d.manifest_bytes, d.update_bytes,
                                               other_id, kNow, true)
                .error()
                .Message(),
            "Registry endpoint rejected");
}

// Later re-checks: the update's window (with its skew) and the authority's least expiry.
TEST(BootstrapTrustTest, RequireCurrentAtLifetimes) {
  Deployment d = MakeDeployment();
  auto trust = Bootstrap(d, kNow);
  ASSERT_TRUE(trust);
  const uint64_t exp = d.update.ExpiresAtMS;
  // The expiry millisecond itself still counts as current.
  EXPECT_TRUE(trust->RequireCurrentAt(WallMS(exp)));
  EXPECT_EQ(trust->RequireCurrentAt(WallMS(exp + 1)).error().Message(),
            "Registry bootstrap authority expired or rejected");
  // Two minutes past expiry is the last moment the update's window still holds, thanks to its
  // skew, so the authority expiry is what rejects it. One millisecond later the update check,
  // which runs first, fails instead.
  EXPECT_EQ(trust->RequireCurrentAt(WallMS(exp + 120000)).error().Message(),
            "Registry bootstrap authority expired or rejected");
  EXPECT_EQ(trust->RequireCurrentAt(WallMS(exp + 120001)).error().Message(),
            "Registry bootstrap update inactive or expired");
  EXPECT_EQ(trust->RequireCurrentAt(continuous::WallTime()).error().Message(),
            "Registry bootstrap authority unavailable");

  // The update starts two minutes after kNow, so kNow is accepted only through the skew and kNow -
  // 1 falls outside it.
  Deployment ahead = MakeDeployment({.edit_update = [](auto& u) {
    u.IssuedAtMS = kNow + 120000;
    u.NotBeforeMS = kNow + 120000;
  }});
  auto early = Bootstrap(ahead, kNow);
  ASSERT_TRUE(early) << early.error().Message();
  EXPECT_TRUE(early->RequireCurrentAt(WallMS(kNow)));
  EXPECT_EQ(early->RequireCurrentAt(WallMS(kNow - 1)).error().Message(),
            "Registry bootstrap update inactive or expired");
}

TEST(BootstrapTrustTest, SecurityNodeUnderBootstrap) {
  Deployment d = MakeDeployment();
  auto trust = Bootstrap(d, kNow);
  ASSERT_TRUE(trust);
  auto node = VerifySecurityNodeForBootstrapAt(d.node_statement_bytes, *trust, WallMS(kNow));
  ASSERT_TRUE(node) << node.error().Message();
  // The node trust records the cap inherited from the bootstrap trust, not the expiry written in
  // the statement.
  EXPECT_EQ(node->authorityExpiresMS(), trust->MaximumStatementExpiryMS());
  // The trust itself would report an inactive update at this time, but the node verification
  // replaces that with its own error.
  EXPECT_EQ(VerifySecurityNodeForBootstrapAt(d.node_statement_bytes, *trust,
                                             WallMS(d.update.ExpiresAtMS + 120001))
                .error()
                .Message(),
            "Security node bootstrap authority unavailable");
}

TEST(BootstrapTrustTest, EmptyTrust) {
  VerifiedRegistryBootstrapTrust empty;
  // A default-constructed trust must fail through the seal even at a perfectly usable time, and
  // the getters below that look at the seal must give empty values.
  EXPECT_EQ(empty.RequireCurrentAt(WallMS(kNow)).error().Message(),
            "Registry bootstrap authority unavailable");
  EXPECT_EQ(empty.TimeQueryBootstrapAt(WallMS(kNow)).error().Message(),
            "Registry time bootstrap unavailable");
  EXPECT_EQ(empty.MaximumStatementExpiryMS(), 0u);
  EXPECT_EQ(empty.ArtifactUpdateSHA256(), (std::array<uint8_t, 32>{}));
  EXPECT_EQ(VerifiedRegistryTimeBootstrap().TimeQueryAuthority().error().Message(),
            "Registry time bootstrap unavailable");
}

TEST(BootstrapTrustTest, AccessorsHandOutCopies) {
  Deployment d = MakeDeployment();
  auto trust = Bootstrap(d, kNow);
  ASSERT_TRUE(trust);
  EXPECT_EQ(trust->Realm(), d.manifest.Realm);
  EXPECT_EQ(trust->Channel(), "test");
  auto endpoint = trust->RegistryEndpoint();
  // Changes bytes in the returned values and reads the trust again. If a getter shared its storage
  // with the caller, the comparisons below would fail.
  endpoint.EndpointID.Mutable()[0] ^= 1;
  auto root = trust->Root();
  root.PublicKey.Mutable()[0] ^= 1;
  EXPECT_EQ(trust->RegistryEndpoint().EndpointID, d.registry_endpoint.EndpointID);
  EXPECT_EQ(trust->Root().PublicKey, d.profile.Roots[0].PublicKey);
  EXPECT_TRUE(trust->RequireCurrentAt(WallMS(kNow)));
}

}  // namespace
}  // namespace cspconnectioninfo
