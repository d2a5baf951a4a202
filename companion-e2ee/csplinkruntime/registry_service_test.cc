// The package's Registry time and agent registration against tw-registry-service, started once
// for the program on loopback from the files tw-lab-deployment wrote. The service answers each
// exchange after about a quarter of a second by design, so the tests keep their exchanges few;
// the rows that need no real service are in the other tests of the package.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "companion-e2ee/cspagentvault/store.h"
#include "companion-e2ee/csplinkruntime/fake_identity_registry.h"
#include "companion-e2ee/csplinkruntime/fake_registry_time_bounds.h"
#include "companion-e2ee/csplinkruntime/first_join.h"
#include "companion-e2ee/csplinkruntime/first_join_fixture.h"
#include "companion-e2ee/csplinkruntime/identity_fixture.h"
#include "companion-e2ee/csplinkruntime/lab_registry_fixture.h"
#include "companion-e2ee/csplinkruntime/registry_time.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"
#include "companion-e2ee/cspvault/remembered_stretch.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/companion/login/serve_enrollment.h"
#include "testing/companion/test_companion.h"
#include "testing/nativestream/child_process.h"
#include "testing/trust/lab_deployment.h"
#include "testing/trust/verified_deployment.h"

extern char** environ;

namespace csplinkruntime {
namespace {

using testing::LinkRegistryTime;
using testing::Said;

TEST_F(LinkRegistryTime, AuthenticatedDiscoveryBindsThePackage) {
  // A fresh package reads the coarse clock and has no request time.
  const continuous::WallTime opened = wall_.Now();
  EXPECT_GE(package_->registryNow(), opened);
  EXPECT_EQ(package_->registryRequestNow(), continuous::WallTime());

  auto discovered = Discover();
  ASSERT_TRUE(discovered) << Said(discovered);
  // Read in this order on a running clock, each bound of one reading lies within the other's.
  auto before = discovered->discovery->RegistryTimeBounds();
  const continuous::WallTime lower = package_->registryRequestNow();
  const continuous::WallTime upper = package_->registryNow();
  auto after = discovered->discovery->RegistryTimeBounds();
  ASSERT_TRUE(before && after);
  EXPECT_NE(lower, continuous::WallTime());
  EXPECT_LE(before->lower, lower);
  EXPECT_LE(lower, upper);
  EXPECT_LE(upper, after->upper);
  EXPECT_LT(upper, opened + std::chrono::hours(24));
  // The renewal task is an admitted operation of the package.
  EXPECT_EQ(package_->operationsInFlight(), 1);

  // Another endpoint does not replace the binding.
  auto other = std::make_shared<FakeRegistryTimeBounds>();
  other->Set(upper + std::chrono::hours(1), upper + std::chrono::hours(2));
  EXPECT_EQ(Said(package_->bindRegistryTime(other, base::Bytes(32, 0x5a))),
            "Link Registry time endpoint changed");
  EXPECT_LT(package_->registryNow(), other->RegistryTimeBounds()->lower);

  // The session clock of the same bootstrap trust, which Close stops.
  auto session =
      testing::Run(newSessionTime(base::Context::Background(), upper, discovered->trust, clock_));
  ASSERT_TRUE(session) << Said(session);
  EXPECT_NE((*session)->Now(), continuous::WallTime());
  (*session)->Close();
  EXPECT_EQ((*session)->Now(), continuous::WallTime());

  ASSERT_TRUE(package_->Close());
  EXPECT_EQ(package_->operationsInFlight(), 0);
  package_.reset();
}

// Registration of the package's agent at the same service, through the Registry client that
// authenticated discovery made.
class FirstJoin : public LinkRegistryTime {
 protected:
  // The package bound by authenticated discovery, with an agent identity of the lab's realm; the
  // identity Registry over the discovery's Registry client.
  void DiscoverWithAgent() {
    auto discovered = Discover();
    ASSERT_TRUE(discovered) << Said(discovered);
    LocalIdentityConfig config;
    config.Realm = cspidentity::Realm(lab_->realm);
    config.DisplayName = "Lab agent";
    ASSERT_TRUE(package_->EnsureAgentIdentity(config));
    service_ = NewClientIdentityRegistry(discovered->discovery->client().client());
    discovered_ = *discovered;
  }

  std::shared_ptr<IdentityRegistry> service_;
  std::optional<authenticatedRegistry> discovered_;
};

TEST_F(FirstJoin, TheAgentIsRegisteredOnceAtTheService) {
  ASSERT_NO_FATAL_FAILURE(DiscoverWithAgent());
  auto recording = std::make_shared<RecordingIdentityRegistry>(service_);
  auto first = EnsureAgentRegistered(*package_, base::Context::Background(), recording.get());
  ASSERT_TRUE(first) << Said(first);
  auto second = EnsureAgentRegistered(*package_, base::Context::Background(), recording.get());
  ASSERT_TRUE(second) << Said(second);
  EXPECT_TRUE(second->Equal(*first));
  // The second call finds the binding held and sends no commit.
  EXPECT_EQ(recording->Calls(),
            (std::vector<std::string>{"challenge:lookup", "lookup", "challenge:register", "commit",
                                      "challenge:lookup", "lookup"}));
}

TEST_F(FirstJoin, JoinsAndEnrolsWithTheTestCompanionWhoseBindingTheServiceConfirms) {
  ASSERT_NO_FATAL_FAILURE(DiscoverWithAgent());
  const trust::Deployment& d = lab_->lab.deployment;
  ASSERT_EQ(Said(RegisterLabCompanion(*discovered_->discovery->client().client())), "ok");
  RecordingIdentityRegistry recording(service_);
  const trust::VerifiedDeployment verified =
      trust::VerifyDeployment(d, *package_->continuousClock()->Now());

  // The Companion's side: the join, then the enrolment on the join's transport.
  base::FakeRandom companion_random(70);
  const companion::CompanionIdentity who = testing::CompanionOf(d, trust::kLabSeed);
  companion::TestCompanion join_peer(who, companion_random);
  companionlogin::LoginCompanion login_peer(who, companion_random);
  const uint64_t now_ms = continuous::UnixMSOrZero(continuous::SystemWallClock().Now());
  auto join = join_peer.BeginJoin({.now_ms = now_ms});
  std::unique_ptr<companionlogin::CompanionEnrollment> enrollment;
  cspjoinruntime::testing::Wire wire;
  wire.Serve([&](base::Reader& reader, base::Writer& writer) -> base::Status {
    TW_RETURN_IF_ERROR(companion::ServeJoin(*join, reader, writer));
    enrollment =
        login_peer.BeginEnrollment(companionlogin::JoinContextOf(*join), {.now_ms = now_ms});
    return companionlogin::ServeEnrollment(*join, *enrollment, reader, writer);
  });

  testing::WireConnection connection(wire);
  FirstJoinConfig config;
  config.Registry = &recording;
  config.RegistryTrust = verified.trust;
  config.RequestedGrantDigest = cspjoinruntime::testing::kGrant;
  config.Compare = [](const cspjoinflow::ClientOffer&, const std::string&) {
    return base::Result<cspjoinruntime::CodeReview>(cspjoinruntime::CodeReview{
        "", std::string(cspjoinruntime::kDisplayedWithoutHumanComparison)});
  };
  config.Timeout = std::chrono::seconds(60);
  auto joined = RunFirstJoin(*package_, base::Context::Background(), &connection, config);
  ASSERT_TRUE(joined) << Said(joined);
  EXPECT_EQ(Said(wire.Finish()), "ok");
  EXPECT_TRUE(connection.closed());
  EXPECT_TRUE(joined->Agent.Equal(*package_->AgentIdentity()));
  EXPECT_TRUE(joined->Companion.Equal(d.companion));
  EXPECT_EQ(joined->EffectiveGrantDigest, cspjoinruntime::testing::kGrant);
  ASSERT_NE(enrollment, nullptr);
  EXPECT_TRUE(enrollment->Done());
  // The agent registered (its first look-up finds nothing), then the service answered the lookup
  // of the offer.
  EXPECT_EQ(recording.Calls(),
            (std::vector<std::string>{"challenge:lookup", "lookup", "challenge:register", "commit",
                                      "join_lookup"}));
}

}  // namespace
}  // namespace csplinkruntime
