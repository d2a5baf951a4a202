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

using testing::Said;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A loopback port held bound, but not listening, until the service listens on it: the lab
// deployment must name the Registry's port before the service starts.
class ReservedPort {
 public:
  ReservedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~ReservedPort() { Release(); }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The lab deployment and its Registry, shared by every test of the program. The deployment is
// made valid from a minute ago rather than from the day's start, so that its Companion's
// connection information (five minutes long) is still current while the program runs; the same
// deployment is made in the program too, for the Companion's side and the verified trust.
struct LabRegistry {
  nativestream::TempDir dir;
  std::string texts[6];
  embeddedTexts view;
  std::string realm;
  trust::LabDeployment lab;
  std::unique_ptr<nativestream::ChildProcess> service;

  static LabRegistry* Start() {
    auto lab = std::make_unique<LabRegistry>();
    ReservedPort reserved;
    if (reserved.port() == 0) return nullptr;
    const uint64_t now_ms = continuous::UnixMSOrZero(continuous::SystemWallClock().Now()) - 60000;
    lab->lab = trust::MakeLabDeployment(now_ms, reserved.port());
    const std::string out = lab->dir.path() + "/lab";
    const std::string make = std::string(TW_LAB_DEPLOYMENT_EXECUTABLE) + " -out " + out +
                             " -registry-port " + std::to_string(reserved.port()) + " -now-ms " +
                             std::to_string(now_ms);
    if (std::system(make.c_str()) != 0) return nullptr;
    const char* names[6] = {trust::kLabProfileFile,      trust::kLabBuildIDFile,
                            trust::kLabChannelFile,      trust::kLabManifestFile,
                            trust::kLabBundleUpdateFile, trust::kLabEndpointFile};
    for (int i = 0; i < 6; ++i) lab->texts[i] = ReadFile(out + "/" + names[i]);
    lab->view = {lab->texts[0], lab->texts[1], lab->texts[2],
                 lab->texts[3], lab->texts[4], lab->texts[5]};
    lab->realm = ReadFile(out + "/" + trust::kLabRealmFile);
    nativestream::ChildOptions child;
    child.argv = {TW_REGISTRY_SERVICE_EXECUTABLE,
                  "-listen",
                  "127.0.0.1:" + std::to_string(reserved.port()),
                  "-audience",
                  ReadFile(out + "/" + trust::kLabAudienceFile),
                  "-signing-key",
                  out + "/" + trust::kLabRegistryKeyFile,
                  "-state",
                  lab->dir.path() + "/state.cbor",
                  "-accept-realm",
                  lab->realm};
    for (char** e = environ; *e != nullptr; ++e) child.env.emplace_back(*e);
    auto started = nativestream::ChildProcess::Start(child);
    if (!started) return nullptr;
    lab->service = std::move(*started);
    if (!lab->service->WaitForStdout(
            [](const std::string& s) { return s.find('\n') != std::string::npos; },
            std::chrono::seconds(60)) ||
        lab->service->Stdout().rfind("listening on 127.0.0.1:", 0) != 0) {
      return nullptr;
    }
    return lab.release();
  }
};

class LinkRegistryTime : public testing::PackageFixture {
 protected:
  static void SetUpTestSuite() {
    PackageFixture::SetUpTestSuite();
    if (lab_ == nullptr) lab_ = LabRegistry::Start();
  }
  void SetUp() override {
    ASSERT_NE(lab_, nullptr) << "the lab Registry did not start";
    PackageFixture::SetUp();
    // The Registry signs its own time as it passes: the device is where that time is, and its
    // continuous clock runs.
    wall_.Set(continuous::SystemWallClock().Now());
    options_.stretch = cspvault::RememberedArgon2id();
    auto opened = openLocalPackageWith(Config(), {.vault = &options_,
                                                  .random = &random_,
                                                  .continuous = continuous::SystemClock(),
                                                  .wall = &wall_});
    ASSERT_TRUE(opened) << Said(opened);
    package_ = std::move(*opened);
  }
  void TearDown() override {
    if (package_) EXPECT_TRUE(package_->Close());
  }
  base::Result<authenticatedRegistry> Discover() {
    productLinkRuntime runtime{package_.get(), {}, std::string(kLinkRole), &lab_->view};
    return testing::Run(runtime.authenticatedDiscovery(base::Context::Background()));
  }

  inline static LabRegistry* lab_ = nullptr;
  std::unique_ptr<LocalPackage> package_;
};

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
  }

  std::shared_ptr<IdentityRegistry> service_;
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

// The Companion's own registration of its binding, signed with its key.
base::Status RegisterCompanion(IdentityRegistry& registry, const cspidentity::Binding& binding,
                               const trust::TestKey& key) {
  TW_ASSIGN_OR_RETURN(auto challenge,
                      registry.Challenge(base::Context::Background(), binding.Realm,
                                         cspregistryv2::kActionRegister, binding.PublicID));
  TW_ASSIGN_OR_RETURN(auto claim, cspregistryv2::SignClaim(challenge, binding, key.secret));
  TW_ASSIGN_OR_RETURN(auto registered, registry.Commit(base::Context::Background(), claim));
  if (!registered.Equal(binding)) return base::Fail("the service registered another binding");
  return base::Ok();
}

TEST_F(FirstJoin, JoinsAndEnrolsWithTheTestCompanionWhoseBindingTheServiceConfirms) {
  ASSERT_NO_FATAL_FAILURE(DiscoverWithAgent());
  const trust::Deployment& d = lab_->lab.deployment;
  ASSERT_TRUE(RegisterCompanion(*service_, d.companion,
                                trust::KeyFor(trust::kLabSeed, trust::kCompanionKey)));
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
