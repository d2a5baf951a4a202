// The clients against the Registry service of this system, run in this process on loopback with
// its state and signing key files. Nothing in these tests waits for time to pass, and nothing
// depends on how fast a loaded machine runs them: the service's clock stands still at one instant,
// and the clients' wall and continuous clocks are fakes standing at the same instant, so every
// check on either side (receipt windows, the service's start deadline, the time answer, key and
// statement validity) sees one consistent time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "companion-e2ee/cmd/tw-registry-service/registry_server.h"
#include "companion-e2ee/cspregistrytrust/authority/test_support.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/client/deployment_records.h"
#include "companion-e2ee/cspregistryv2/client/discovery_client.h"
#include "companion-e2ee/cspregistryv2/client/fake_client_trust.h"
#include "companion-e2ee/cspregistryv2/client/relay_operations.h"
#include "companion-e2ee/cspregistryv2/client/target_routes.h"
#include "companion-e2ee/cspregistryv2/client/test_world.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/server/state.h"
#include "companion-e2ee/cspregistryv2/server/test_support.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "testing/nativestream/child_process.h"
#include "testing/nativestream/reserved_port.h"
#include "testing/trust/deployment.h"

namespace cspregistryv2::clienttest {
namespace {

using nativestream::ReservedPort;

// The service's files and how it is started.
struct ServiceSetup {
  std::string audience;
  // The 32-byte Ed25519 seed of the Registry key.
  base::Bytes seed;
  std::vector<std::string> realms;
  // The instant the service's clock stands at; the key signs from a day before to 60 days after.
  uint64_t now_ms = 0;
  uint16_t port = 0;
  std::optional<RelayRecommendation> recommendation;
  // Changes the fresh state written an hour before `now_ms`.
  std::function<void(State&)> edit_state;
};

class ServiceRun {
 public:
  explicit ServiceRun(const ServiceSetup& s) {
    twregistryservice::Options options;
    options.listen = "127.0.0.1:" + std::to_string(s.port);
    options.audience = s.audience;
    options.signing_key = dir_.path() + "/signing.key";
    options.state = dir_.path() + "/state.cbor";
    options.accept_realms = s.realms;
    options.inflight = 2;
    options.key_not_before = s.now_ms - trust::kDayMS;
    options.key_not_after = s.now_ms + 60 * trust::kDayMS;
    EXPECT_TRUE(ownerfile::WriteExclusive(options.signing_key, s.seed));
    auto state = NewState(s.realms, s.now_ms - trust::kHourMS);
    EXPECT_TRUE(state) << Text(state);
    if (!state) return;
    if (s.edit_state) s.edit_state(*state);
    EXPECT_TRUE(state->Validate()) << Text(state->Validate());
    EXPECT_TRUE(ownerfile::WriteExclusive(options.state, *EncodeState(*state)));
    if (s.recommendation) {
      options.relay_recommendation = dir_.path() + "/recommendation.cbor";
      EXPECT_TRUE(ownerfile::WriteExclusive(options.relay_recommendation,
                                            *cspwire::MarshalExact(*s.recommendation)));
    }
    auto started = twregistryservice::RegistryServer::Start(
        options, [](const std::string&) {},
        std::make_shared<testing::StillServiceClock>(trust::WallMS(s.now_ms)));
    EXPECT_TRUE(started) << Text(started);
    if (started) server_ = std::move(*started);
  }
  ~ServiceRun() {
    if (server_) server_->Stop();
    server_.reset();
  }
  twregistryservice::RegistryServer* server() const { return server_.get(); }

 private:
  nativestream::TempDir dir_;
  std::unique_ptr<twregistryservice::RegistryServer> server_;
};

TEST(RegistryClientTest, AgainstTheRegistryService) {
  ServiceRun run({.audience = kAudience,
                  .seed = base::Bytes(32, 0x5A),  // the seed of TestKeyCustody's default key
                  .realms = {"tw-test"},
                  .now_ms = kNowMS});
  ASSERT_NE(run.server(), nullptr);

  registry::TestKeyCustody custody;
  ClientParts parts;
  parts.trust = std::make_shared<FakeClientTrust>(BundleFor(kAudience, custody.public_key()));
  parts.dial = LoopbackDial(run.server()->port());
  continuous::FakeWallClock wall(registry::FromUnixMS(kNowMS));
  auto client = Client::newWithClocks(
      parts, {std::make_shared<continuous::FakeClock>(1000), continuous::BorrowedWallClock(wall)});

  boost::asio::io_context io;
  ASSERT_EQ(
      Text(cspcarrier::RunTask(io, client->synchronizeRegistryTime(base::Context::Background()))),
      "ok");
  auto bounds = client->registryTimeReference()->bounds();
  ASSERT_TRUE(bounds) << Text(bounds);
  EXPECT_EQ(bounds->lower, registry::FromUnixMS(kNowMS));

  ChallengeRequest challenge;
  challenge.Realm = cspidentity::Realm("tw-test");
  challenge.Action = std::string(kActionRegister);
  challenge.PublicID = cspidentity::PublicID(123456789);
  auto prepared = client->prepare(kOpChallenge, *cspwire::MarshalExact(challenge));
  ASSERT_TRUE(prepared) << Text(prepared);
  auto body = cspcarrier::RunTask(io, client->execute(base::Context::Background(), *prepared));
  ASSERT_TRUE(body) << Text(body);
  EXPECT_EQ(body->Status, "ok");
  IdentityChallenge issued;
  ASSERT_TRUE(cspwire::UnmarshalExact(body->Result, issued));
  EXPECT_EQ(issued.ExpiresAtMS, kNowMS + 300000);
  EXPECT_TRUE((*prepared)->authenticatedResponseTime());
}

// The discovery client as the link program builds it, over a real vault and trust store holding
// the test deployment's Registry authority, reaching the service at the deployment's Registry
// endpoint through the system resolver and dialer.
class DiscoveryClientTest : public cspregistrytrust::AuthorityStoreTest {};

TEST_F(DiscoveryClientTest, AgainstTheRegistryService) {
  ReservedPort reserved;
  ASSERT_NE(reserved.port(), 0);
  const trust::Deployment deployed = trust::MakeDeployment({.registry_port = reserved.port()});
  const trust::TestKey registry_key = trust::KeyFor(1, trust::kRegistryKey);

  // The Registry serves Relays under the deployment's trust, with its Relay among them.
  auto relay_trust = [&](State& s) {
    RelayTrustState& t = s.RelayTrust;
    t.Domain = std::string(kRelayTrustDomain);
    t.Audience = deployed.bundle.Audience;
    t.ArtifactRootEpoch = deployed.profile.Roots[0].RootEpoch;
    t.ArtifactRootKeyID = deployed.profile.Roots[0].RootKeyID;
    t.ServiceManifestRevision = deployed.manifest.ManifestRevision;
    t.ServiceManifestSHA256 = cspwire::ByteString(deployed.manifest_sha256);
    t.RegistryBundleRevision = deployed.bundle.Revision;
    t.RegistryBundleSHA256 = deployed.update.BundleSHA256;
    t.PreferredRegistryKeyID = deployed.bundle.PreferredKeyID;
    t.PreferredRegistryPublicKey = cspwire::ByteString(registry_key.public_key);
    s.RelayEndpointIDs = cspwire::List<cspwire::ByteString>({deployed.relay_endpoint.EndpointID});
  };
  ServiceRun run({.audience = deployed.bundle.Audience,
                  .seed = base::Bytes(registry_key.secret.data(), registry_key.secret.data() + 32),
                  .realms = {deployed.manifest.Realm.text()},
                  .now_ms = deployed.now_ms,
                  .port = reserved.port(),
                  .recommendation = Recommended(deployed),
                  .edit_state = relay_trust});
  reserved.Release();
  ASSERT_NE(run.server(), nullptr);

  const auto bootstrap = cspregistrytrust::BootstrapOf(deployed);
  ASSERT_TRUE(store_.InstallBootstrapVerified(bootstrap));
  auto discovery = DiscoveryClient::newWithClock(&store_, bootstrap, continuous_);
  ASSERT_TRUE(discovery) << Text(discovery);

  boost::asio::io_context io;
  const base::Context& ctx = base::Context::Background();
  // This Registry keeps no target routes: a signed "unavailable", after the time was asked.
  auto route = cspcarrier::RunTask(io, discovery->LookupTargetRoute(ctx, 234567890));
  ASSERT_FALSE(route);
  EXPECT_TRUE(base::Is(route.error(), ErrTargetRouteUnavailable)) << Text(route);
  auto bounds = discovery->RegistryTimeBounds();
  ASSERT_TRUE(bounds) << Text(bounds);
  EXPECT_EQ(bounds->lower, deployed.Now());
  EXPECT_EQ(bounds->upper, deployed.Now());

  // The configured recommendation, its node verified under the time of the answer that carried it.
  auto recommended = cspcarrier::RunTask(io, discovery->RecommendSecurityRelay(ctx));
  ASSERT_TRUE(recommended) << Text(recommended);
  ASSERT_TRUE(recommended->verifiedTime);
  auto node = VerifiedSecurityNode(*recommended);
  ASSERT_TRUE(node) << Text(node);
  EXPECT_TRUE(securityNodeMatchesEndpoint(*node, deployed.relay_endpoint));
  EXPECT_EQ(node->StatementBytes(), deployed.node_statement_bytes);
}

}  // namespace
}  // namespace cspregistryv2::clienttest
