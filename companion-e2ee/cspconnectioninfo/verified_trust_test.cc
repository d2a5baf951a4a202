/*
 * Runs generated deployments through the verification of a connection against its build profile,
 * and checks both the resulting trust and the error text of each refusal. Deployment options
 * change a record before it is signed, so the checks behind the signatures are reached. Edits of a
 * decoded body and swapped contexts instead create states that receiving a copy would not give.
 * Received bundles a deployment with its parsed profile and verified connection. The freshness
 * context remembers the greatest readings it has seen, so the order of freshness calls within a
 * test matters.
 */
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"

#include <functional>
#include <limits>
#include <string>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspconnectioninfo/clock_validity_error.h"
#include "companion-e2ee/cspconnectioninfo/test_support.h"
#include "companion-e2ee/cspwire/exact.h"
#include "gtest/gtest.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "testing/trust/deployment.h"
#include "testing/trust/verified_deployment.h"

namespace cspconnectioninfo {

// Gives a verified connection another freshness context, as no verification would.
class VerifiedConnectionForTest {
 public:
  // The connection is taken by value, so the caller's original keeps its own context and can be
  // reused for the next case.
  static VerifiedConnection WithContext(VerifiedConnection c, std::shared_ptr<FreshContext> f) {
    c.fresh_ = std::move(f);
    return c;
  }
};

namespace {

using testing::Text;

using trust::Deployment;
using trust::DeploymentOptions;
using trust::MakeDeployment;

// The continuous reading at which the copies are received. Later readings are written as offsets
// from it, which makes steps forward and back easy to see.
constexpr int64_t kTrustK0 = 3'000'000'000;

template <typename T>
base::Bytes Exact(const T& record) {
  // Encoding gives a byte string in which whole records can be compared at once. The result is
  // dereferenced unchecked, so this is only for records that are known to encode.
  return *cspwire::MarshalExact(record);
}

// The deployment's copy text received at its time, and the build's verified profile.
struct Received {
  // Both results are dereferenced without a check, so the options must still give a profile that
  // parses and a copy that can be received. Tests that expect trouble at those steps have to call
  // the functions themselves.
  explicit Received(const DeploymentOptions& options = {})
      : d(MakeDeployment(options)),
        profile(*ParseArtifactTrustProfile(d.profile_bytes)),
        connection(*VerifyCopyAt(d.copy_text, d.now_ms, kTrustK0)) {}

  // Asks for the profile's own role, so a role mismatch cannot arise here. Tests of a wrong role
  // call VerifyArtifactTrust directly.
  base::Result<VerifiedTrust> Verify() const {
    return VerifyArtifactTrust(connection, profile, d.profile.ProductRole, d.now_ms);
  }

  // The deployment must stay the first member: members are initialised in declaration order, and
  // the two below read from it.
  Deployment d;
  VerifiedArtifactProfile profile;
  VerifiedConnection connection;
};

// The chain of a generated deployment verifies for both channels, and the trust carries exactly
// the objects the deployment signed.
TEST(VerifiedTrustTest, DeploymentVerifies) {
  for (const char* channel : {"test", "production"}) {
    SCOPED_TRACE(channel);
    trust::Deployment d = trust::MakeDeployment({.channel = channel});
    trust::VerifiedDeployment v = trust::VerifyDeployment(d);
    const VerifiedTrust& t = v.trust;
    EXPECT_EQ(t.ProductRole(), "tw-link");
    EXPECT_EQ(t.ConnectionInfoID(), base::Bytes(d.connection.ConnectionInfoID.begin(),
                                                d.connection.ConnectionInfoID.end()));
    EXPECT_EQ(t.RouteHandle(),
              base::Bytes(d.connection.RouteHandle.begin(), d.connection.RouteHandle.end()));
    EXPECT_EQ(t.ConnectionExpiresAtMS(), d.connection.ExpiresAtMS);
    EXPECT_TRUE(t.MatchesCompanion(d.companion));
    EXPECT_EQ(*cspwire::MarshalExact(t.Root()), *cspwire::MarshalExact(d.profile.Roots[0]));
    EXPECT_EQ(*cspwire::MarshalExact(t.Manifest()), *cspwire::MarshalExact(d.manifest));
    EXPECT_EQ(*cspwire::MarshalExact(t.RegistryBundle()), *cspwire::MarshalExact(d.bundle));
    EXPECT_EQ(*cspwire::MarshalExact(t.RegistryEndpoint()),
              *cspwire::MarshalExact(d.registry_endpoint));
    EXPECT_EQ(*cspwire::MarshalExact(t.RelayEndpoint()), *cspwire::MarshalExact(d.relay_endpoint));
    EXPECT_EQ(t.SecurityNodeStatementBytes(), d.node_statement_bytes);
    EXPECT_TRUE(t.RequireFreshContext(d.Now(), 0));
    EXPECT_EQ(t.ArtifactUpdateSHA256(), primitives::Sha256(d.update_bytes));
  }
  // Together with tw-link above, these are the roles that may verify a connection. The trust
  // reports the profile's role in each case.
  for (const char* role : {"tw-mobile", "tw-companion"}) {
    Received r({.role = role});
    auto t = r.Verify();
    ASSERT_TRUE(t) << role << ": " << t.error().Message();
    EXPECT_EQ(t->ProductRole(), role);
  }
}

// One thing changed in an otherwise valid deployment (every signature made afresh) gives the text
// of the verification stage that refuses it.
TEST(VerifiedTrustTest, TamperTable) {
  // This text covers every refusal inside verifyConnectionAuthorityObjects, whatever the stage.
  // The one below comes from the later comparison of the body's references with the proven
  // objects.
  const std::string authority = "connection signed authority rejected";
  const std::string references = "connection authority references rejected";
  // Flips a single bit and keeps the length, so the value still passes as a digest or key ID and
  // only the comparison can fail.
  auto flip = [](cspwire::ByteString& b) { b.Mutable()[7] ^= 0x10; };
  struct Case {
    std::string name;
    DeploymentOptions options;
    std::string role;  // the role asked for; empty for the profile's own
    std::string error;
  } cases[] = {
      {"profile role tw-desktop", {.role = "tw-desktop"}, "", authority},
      {"profile role tw-relay", {.role = "tw-relay"}, "", authority},
      {"role asked for differs", {}, "tw-mobile", authority},
      {"no node statement",
       {.edit_connection = [](Body& b) { b.SecurityNodeStatement = cspwire::ByteString(); }},
       "",
       authority},
      {"relay endpoint is the registry endpoint",
       {.edit_connection = [](Body& b) { b.RelayEndpoint = b.RegistryEndpoint; }},
       "",
       authority},
      {"node expires 1 ms before the connection information",
       {.edit_node_statement =
            [](cspregistrytrust::SecurityNodeStatementBody& n) {
              // The connection lasts the full kMaxConnectionLifetimeMS. If it ends at T, the node
              // ends at T - 1, and T - 1 < T is refused; equal times would pass.
              n.ExpiresAtMS = trust::kDefaultNowMS + kMaxConnectionLifetimeMS - 1;
            }},
       "",
       authority},
      {"companion of another realm",
       {.edit_connection = [](Body& b) { b.Companion.Realm = cspidentity::Realm("tw-other"); }},
       "",
       authority},
      {"manifest digest",
       {.edit_connection = [&](Body& b) { flip(b.ServiceManifest.ManifestSHA256); }},
       "",
       references},
      {"bundle digest",
       {.edit_connection = [&](Body& b) { flip(b.RegistryTrust.BundleSHA256); }},
       "",
       references},
      {"preferred key",
       {.edit_connection = [&](Body& b) { flip(b.RegistryTrust.PreferredKeyID); }},
       "",
       references},
      {"manifest revision",
       {.edit_connection = [](Body& b) { b.ServiceManifest.ManifestRevision = 2; }},
       "",
       references},
      {"bundle revision",
       {.edit_connection = [](Body& b) { b.RegistryTrust.BundleRevision = 2; }},
       "",
       references},
      {"root epoch of both references",
       {.edit_connection =
            [](Body& b) {
              // Both references move together, so they still agree with each other and differ only
              // from the proven root and manifest.
              b.ServiceManifest.RootEpoch = 2;
              b.RegistryTrust.RootEpoch = 2;
            }},
       "",
       references},
      {"audience of both references",
       {.edit_connection =
            [](Body& b) {
              b.ServiceManifest.Audience = "tw-registry-other";
              b.RegistryTrust.Audience = "tw-registry-other";
            }},
       "",
       references},
      {"producer of the other channel",
       {.edit_connection = [](Body& b) { b.ProducerArtifactChannel = "production"; }},
       "",
       references},
  };
  for (const Case& c : cases) {
    Deployment d = MakeDeployment(c.options);
    auto profile = ParseArtifactTrustProfile(d.profile_bytes);
    ASSERT_TRUE(profile) << c.name;
    auto connection = VerifyCopyAt(d.copy_text, d.now_ms, kTrustK0);
    // Receiving has to succeed for every case. Otherwise the change would be caught too early and
    // the case would say nothing about the trust step.
    ASSERT_TRUE(connection) << c.name << ": " << connection.error().Message();
    FreshContext::State before = connection->fresh()->state();
    std::string role = c.role.empty() ? d.profile.ProductRole : c.role;
    EXPECT_EQ(Text(VerifyArtifactTrust(*connection, *profile, role, d.now_ms)), c.error) << c.name;
    // A refused verification must not advance the shared context, or a failed attempt would
    // influence later freshness checks on the same connection.
    EXPECT_EQ(connection->fresh()->state().greatestSeenContinuous, before.greatestSeenContinuous)
        << c.name;
  }
}

TEST(VerifiedTrustTest, TimeAndProfile) {
  Received r;
  auto verify_at = [&](uint64_t t) {
    return Text(VerifyArtifactTrust(r.connection, r.profile, "tw-link", t));
  };
  // 2^63 is one more than the largest signed 64-bit value, so it cannot stand as a signed
  // millisecond count.
  EXPECT_EQ(verify_at(uint64_t{1} << 63), "connection trust verification rejected");
  // The edge is inclusive: one millisecond past the expiry fails, while the expiry itself, on the
  // next line, still verifies.
  EXPECT_EQ(verify_at(r.d.connection.ExpiresAtMS + 1), "connection trust verification rejected");
  EXPECT_EQ(verify_at(r.d.connection.ExpiresAtMS), "ok");
  EXPECT_EQ(
      Text(VerifyArtifactTrust(r.connection, VerifiedArtifactProfile(), "tw-link", r.d.now_ms)),
      "artifact trust profile rejected");
  // An empty connection has no body to read and gives the same text as an expired one. The empty
  // profile above has a text of its own.
  EXPECT_EQ(Text(VerifyArtifactTrust(VerifiedConnection(), r.profile, "tw-link", r.d.now_ms)),
            "connection trust verification rejected");
}

// Every signature is valid, but the freshness context is not the one this connection information
// was received with.
TEST(VerifiedTrustTest, FreshnessBinding) {
  Received r;
  // The check compares ID and expiry, and each of these two deployments changes just one of them,
  // so neither comparison can hide a gap in the other.
  Received other({.edit_connection = [](Body& b) { b.ConnectionInfoID.Mutable()[0] ^= 1; }});
  Received shorter({.edit_connection = [](Body& b) { b.ExpiresAtMS -= 1; }});
  struct Case {
    std::string name;
    std::shared_ptr<FreshContext> fresh;
  } cases[] = {
      {"no context", nullptr},
      {"another connection information's", other.connection.fresh()},
      {"same id, other expiry", shorter.connection.fresh()},
  };
  // The missing context is stopped by the null check, the other two by the comparison of ID and
  // expiry. All three give the same text.
  for (const Case& c : cases) {
    VerifiedConnection swapped = VerifiedConnectionForTest::WithContext(r.connection, c.fresh);
    EXPECT_EQ(Text(VerifyArtifactTrust(swapped, r.profile, "tw-link", r.d.now_ms)),
              "connection freshness rejected")
        << c.name;
  }
}

TEST(VerifiedTrustTest, FreshnessThroughTheSharedContext) {
  Received r;
  auto t = r.Verify();
  ASSERT_TRUE(t);
  VerifiedTrust copy = *t;
  const uint64_t later = r.d.now_ms + 30000;
  // The call goes through the copy, and the check on the connection below then sees the advance.
  // From here on the context remembers wall time later and continuous reading kTrustK0 + 1.
  EXPECT_EQ(Text(copy.RequireFreshContext(trust::WallMS(later), kTrustK0 + 1)), "ok");
  // The connection, the trust and its copy see one context.
  EXPECT_EQ(r.connection.fresh()->state().greatestSeenWallMS, later);
  // The wall time falls 120001 ms behind the greatest one seen, which is 90001 ms before now_ms.
  // It is refused although the continuous reading moves forward.
  EXPECT_EQ(Text(t->RequireFreshContext(trust::WallMS(later - 120001), kTrustK0 + 2)),
            "phone-free connection freshness rejected");
  // The wall time is back at the accepted value, but the continuous reading is one behind the
  // kTrustK0 + 1 already seen, and that alone is enough for a refusal.
  EXPECT_EQ(Text(t->RequireFreshContext(trust::WallMS(later), kTrustK0)),
            "phone-free connection freshness rejected");

  for (continuous::WallTime bad :
       {continuous::WallTime(), continuous::WallTime(std::chrono::milliseconds(-5))}) {
    // An unset or negative wall time is refused by the trust itself, hence the text without
    // "phone-free", which marks errors that come from the context's side.
    EXPECT_EQ(Text(t->RequireFreshContext(bad, kTrustK0 + 3)), "connection freshness unavailable");
  }
  EXPECT_EQ(Text(VerifiedTrust().RequireFreshContext(r.d.Now(), kTrustK0)),
            "connection freshness unavailable");
  continuous::FakeClock clock(kTrustK0 + 10);
  continuous::FakeWallClock fake_wall(trust::WallMS(later + 1));
  continuous::WallClock* wall = &fake_wall;
  // An empty trust gives a different text on the sampling path than in the call above, because
  // that path returns another error.
  EXPECT_EQ(Text(VerifiedTrust().RequireFreshContextSample(wall, &clock)),
            "phone-free connection freshness unavailable");
  // The context reads the clocks itself, and both are ahead of what it has seen: later + 1 and
  // kTrustK0 + 10.
  EXPECT_EQ(Text(t->RequireFreshContextSample(wall, &clock)), "ok");
  EXPECT_EQ(r.connection.fresh()->state().greatestSeenContinuous, kTrustK0 + 10);
  // The wall clock stays where it was, so this refusal comes from the continuous deadline alone.
  clock.Set(r.connection.fresh()->state().effectiveContinuousDeadline + 1);
  EXPECT_EQ(Text(t->RequireFreshContextSample(wall, &clock)),
            "phone-free connection freshness rejected");
}

TEST(VerifiedTrustTest, AccessorsHandOutCopies) {
  Received r;
  auto verified = r.Verify();
  ASSERT_TRUE(verified);
  const VerifiedTrust& t = *verified;
  // Reads everything again through the accessors on each call, so a change that leaked into the
  // trust would show up in the second snapshot.
  auto snapshot = [&] {
    return std::vector<base::Bytes>{t.ConnectionInfoID(),          t.RouteHandle(),
                                    Exact(t.Companion()),          Exact(t.Root()),
                                    Exact(t.Manifest()),           Exact(t.RegistryBundle()),
                                    Exact(t.RegistryEndpoint()),   Exact(t.RelayEndpoint()),
                                    t.SecurityNodeStatementBytes()};
  };
  const std::vector<base::Bytes> before = snapshot();

  base::Bytes id = t.ConnectionInfoID();
  id[0] ^= 1;
  base::Bytes handle = t.RouteHandle();
  handle[0] ^= 1;
  cspidentity::Binding companion = t.Companion();
  companion.IdentityKey.Mutable()[0] ^= 1;
  companion.Fingerprint.Mutable()[0] ^= 1;
  ArtifactRootEntry root = t.Root();
  root.PublicKey.Mutable()[0] ^= 1;
  ServiceRoutingManifestBody manifest = t.Manifest();
  // This edit reaches bytes nested two lists deep, where a shallow copy of the manifest would
  // still share storage with the trust.
  manifest.RegistryEndpoints[0].AllowedTargets[0].NetworkBytes.Mutable()[0] ^= 1;
  cspregistrytrust::RegistryTrustBundle bundle = t.RegistryBundle();
  bundle.Keys[0].PublicKey.Mutable()[0] ^= 1;
  bundle.PreferredKeyID.Mutable()[0] ^= 1;
  FixedServiceEndpoint registry = t.RegistryEndpoint();
  registry.EndpointID.Mutable()[0] ^= 1;
  registry.AllowedTargets[0].NetworkBytes.Mutable()[0] ^= 1;
  FixedServiceEndpoint relay = t.RelayEndpoint();
  relay.NodeKeySHA256.Mutable()[0] ^= 1;
  base::Bytes statement = t.SecurityNodeStatementBytes();
  statement[0] ^= 1;

  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(t.MatchesCompanion(r.d.companion));
  // The edited copy no longer matches, which shows that the comparison above is able to fail.
  EXPECT_FALSE(t.MatchesCompanion(companion));
}

TEST(VerifiedTrustTest, RegistryAddressesOnly) {
  auto targets = [](std::string prefix) {
    // The prefix is captured by value because the returned function runs after targets has ended.
    // The endpoint is sealed last, once its targets have been replaced.
    return [prefix](FixedServiceEndpoint& e) {
      e.AllowedTargets = {IPPrefixOf(*Prefix::Parse(prefix))};
      trust::SealEndpoint(e);
    };
  };
  Received r({.edit_registry_endpoint = targets("127.0.0.0/16"),
              .edit_relay_endpoint = targets("127.1.0.0/16")});
  auto verified = r.Verify();
  ASSERT_TRUE(verified) << verified.error().Message();
  std::function<bool(const IPAddress&)> filter;
  {
    // The trust the filter is made from is destroyed at the end of this block, so the calls below
    // work only if the filter owns its copy.
    VerifiedTrust t = *verified;
    filter = t.RegistryAddressFilter();
  }
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true}, {"127.0.255.254", true}, {"127.1.0.1", false},  // the Relay's
      {"8.8.8.8", false},  {"::1", false},          {"::ffff:127.0.0.1", false}, {"0.0.0.0", false},
  };
  for (const Case& c : cases) {
    IPAddress address = *IPAddress::Parse(c.address);
    EXPECT_EQ(verified->AllowsRegistryResolvedAddress(address), c.allowed) << c.address;
    EXPECT_EQ(filter(address), c.allowed) << c.address;
  }
  // The address refused above is good for the Relay, so it was the choice of endpoint that
  // decided, not the address itself.
  EXPECT_TRUE(verified->RelayEndpoint().allowsResolvedAddress(*IPAddress::Parse("127.1.0.1")));

  Received production({.channel = "production"});
  auto public_trust = production.Verify();
  ASSERT_TRUE(public_trust) << public_trust.error().Message();
  EXPECT_TRUE(public_trust->AllowsRegistryResolvedAddress(*IPAddress::Parse("2a00:1450::1")));
  EXPECT_FALSE(public_trust->AllowsRegistryResolvedAddress(*IPAddress::Parse("127.0.0.1")));
  // A public address outside the endpoint's targets is refused as well, so being public is not
  // enough in the production channel.
  EXPECT_FALSE(public_trust->AllowsRegistryResolvedAddress(*IPAddress::Parse("2a01::1")));
}

TEST(ConnectionAuthorityObjectsTest, StageTexts) {
  const std::string node = "connection Security node authority rejected";
  // Three cases share this text, one for each part of the check: the binding must be valid, its
  // kind must be companion, and the profile's role must be a permitted one.
  const std::string role = "connection Security node role rejected";
  struct Case {
    std::string name;
    DeploymentOptions options;
    std::function<void(Body&)> edit;  // after signing: the function takes the body as decoded
    std::string role;
    std::string error;
  } cases[] = {
      {"complete", {}, nullptr, "tw-link", "ok"},
      {"no statement",
       {},
       [](Body& b) { b.SecurityNodeStatement = cspwire::ByteString(); },
       "tw-link",
       "connection Security node statement required"},
      {"not a companion", {}, [](Body& b) { b.Companion.Kind = "mobile"; }, "tw-link", role},
      {"invalid binding", {}, [](Body& b) { b.Companion.Generation = 0; }, "tw-link", role},
      {"desktop profile", {.role = "tw-desktop"}, nullptr, "tw-desktop", role},
      // The signed authority's own text comes through.
      {"role asked for differs", {}, nullptr, "tw-mobile", "Registry update rejected"},
      {"statement not yet valid",
       {.edit_node_statement =
            [](cspregistrytrust::SecurityNodeStatementBody& n) {
              // The statement starts one millisecond after the time of the check, and that is
              // already too early to be accepted.
              n.NotBeforeMS = trust::kDefaultNowMS + 1;
            }},
       nullptr,
       "tw-link",
       node},
      {"another relay endpoint",
       {},
       [](Body& b) { b.RelayEndpoint.EndpointID.Mutable()[0] ^= 1; },
       "tw-link",
       node},
      {"statement expires before the connection information",
       {.edit_node_statement =
            [](cspregistrytrust::SecurityNodeStatementBody& n) {
              // The same edge as in the tamper table, seen here with the specific text that
              // VerifyArtifactTrust replaces.
              n.ExpiresAtMS = trust::kDefaultNowMS + kMaxConnectionLifetimeMS - 1;
            }},
       nullptr,
       "tw-link",
       node},
  };
  for (const Case& c : cases) {
    Deployment d = MakeDeployment(c.options);
    // The body is taken straight from the deployment and is not received as a copy, so edits made
    // after signing get as far as the function under test.
    Body body = d.connection;
    if (c.edit) c.edit(body);
    auto objects = verifyConnectionAuthorityObjects(d.profile, c.role, d.now_ms, body);
    EXPECT_EQ(Text(objects), c.error) << c.name;
    if (!objects) {
      // None of these refusals may carry a ClockValidityError, not even the statement that is not
      // yet valid.
      EXPECT_EQ(base::As<ClockValidityError>(objects.error()), nullptr) << c.name;
      // A failed result holds no objects, so the checks below apply only to the complete case.
      continue;
    }
    EXPECT_EQ(Exact(objects->relayEndpoint), Exact(d.relay_endpoint)) << c.name;
    EXPECT_TRUE(objects->securityNode.RequireCurrentAt(d.Now())) << c.name;
    EXPECT_EQ(objects->securityNode.StatementBytes(), d.node_statement_bytes) << c.name;
  }
}

}  // namespace
}  // namespace cspconnectioninfo
