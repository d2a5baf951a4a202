// Bootstrap route discovery against tw-registry-service on PostgreSQL 15: the service's embedded
// engine keeps no target routes, so this program runs it on a database seeded with the lab
// deployment, its relay and two more security relays (one by DNS name, one on IPv6 with a "wss"
// carrier). The test Companion registers and publishes its route through its own side of the
// Registry; the fetch over the relay is the test's.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspconnectioninfo/connection_info.h"
#include "companion-e2ee/cspconnectioninfo/ip_address.h"
#include "companion-e2ee/csplinkruntime/embedded_material.h"
#include "companion-e2ee/csplinkruntime/lab_postgres_fixture.h"
#include "companion-e2ee/csplinkruntime/lab_registry_fixture.h"
#include "companion-e2ee/csplinkruntime/product_bootstrap_route.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "companion-e2ee/cspregistryv2/client/target_routes.h"
#include "testing/companion/registry/companion_registry.h"
#include "testing/postgres/registry_seed.h"
#include "testing/trust/deployment.h"
#include "testing/trust/lab_deployment.h"

namespace csplinkruntime {
namespace {

using testing::IPv6Relay;
using testing::LabRegistry;
using testing::Said;

constexpr char kDiffers[] = "downloaded ConnectionInfo differs from the discovered target route";

cspproductrelease::Verified LinkRelease() {
  namespace claims = cspproductrelease::testing;
  const auto key = claims::ReleaseKey::FromByte(0x42);
  auto verified = cspproductrelease::Verify(
      claims::SignBody(claims::NewBody("tw-link", 1000, base::Bytes(32, 0x11), key), key),
      key.public_key);
  EXPECT_TRUE(verified) << Said(verified);
  return verified.value_or(cspproductrelease::Verified());
}

class DiscoveredBootstrapRouteTest : public testing::LinkRegistryTime {
 protected:
  static void SetUpTestSuite() {
    PackageFixture::SetUpTestSuite();
    if (lab_ == nullptr && skip_.empty()) StopAtExit(lab_ = LabRegistry::Start(OnPostgres));
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    LinkRegistryTime::SetUp();
  }

  // The service on the program's PostgreSQL server, seeded for the lab deployment and the two
  // more security relays.
  static bool OnPostgres(LabRegistry& lab, std::vector<std::string>& argv) {
    return testing::OnSeededPostgres(lab, argv, &skip_, testing::SeedExtraRelays);
  }

  // The lab Companion, registered, publishes its route through the deployment's relay once for
  // the program.
  void PublishLabRoute() {
    if (route_published_) return;
    auto discovered = Discover();
    ASSERT_TRUE(discovered) << Said(discovered);
    const cspregistryv2::Client& client = *discovered->discovery->client().client();
    ASSERT_EQ(Said(RegisterLabCompanion(client)), "ok");
    const trust::Deployment& d = lab_->lab.deployment;
    const trust::TestKey key = trust::KeyFor(trust::kLabSeed, trust::kCompanionKey);
    auto published = testing::Run(companionregistry::PublishTargetRoute(
        base::Context::Background(), client, d.companion, key.secret, d.channel, d.relay_endpoint));
    ASSERT_TRUE(published) << Said(published);
    EXPECT_EQ(published->Revision, 1u);
    route_published_ = true;
  }

  productLinkRuntime Runtime() {
    auto profile = loadEmbeddedLinkProfileFrom(lab_->view);
    EXPECT_TRUE(profile) << Said(profile);
    return {.package = package_.get(),
            .profile = profile.value_or(base::Bytes{}),
            .role = std::string(kLinkRole),
            .texts = &lab_->view};
  }

  // The lab Companion's copy text from the lab deployment as `edit` changes it.
  std::string LabCopy(const std::function<void(trust::DeploymentOptions&)>& edit = {}) const {
    const uint64_t now_ms = lab_->lab.deployment.now_ms;
    auto from_now = [now_ms](auto& signed_update) {
      signed_update.IssuedAtMS = now_ms;
      signed_update.NotBeforeMS = now_ms;
      signed_update.ExpiresAtMS = now_ms + cspconnectioninfo::kMaxSignedUpdateLifetimeMS;
    };
    trust::DeploymentOptions options{.seed = trust::kLabSeed,
                                     .channel = "test",
                                     .role = "tw-link",
                                     .now_ms = now_ms,
                                     .registry_port = lab_->port,
                                     .edit_manifest = from_now,
                                     .edit_update = from_now};
    if (edit) edit(options);
    return trust::MakeDeployment(options).copy_text;
  }
  static std::function<void(trust::DeploymentOptions&)> EditBody(
      std::function<void(cspconnectioninfo::Body&)> edit) {
    return [edit](trust::DeploymentOptions& o) { o.edit_connection = edit; };
  }

  // Discovers the lab Companion with a fetch that answers `copy` and records the routes it saw.
  base::Result<std::string> DiscoverWith(base::Result<std::string> copy, uint32_t computer_id = 0) {
    if (computer_id == 0) computer_id = lab_->lab.deployment.companion.PublicID.value();
    productConnectionInfoFetch fetch =
        [&](const base::Context&,
            const ProductBootstrapRoute& route) -> cspcarrier::Task<base::Result<std::string>> {
      fetched_.push_back(route);
      co_return copy;
    };
    return testing::Run(
        discoverProductConnectionInfo(Runtime(), base::Context::Background(), computer_id, fetch));
  }

  inline static std::string skip_;
  inline static bool route_published_ = false;
  std::vector<ProductBootstrapRoute> fetched_;
};

TEST_F(DiscoveredBootstrapRouteTest, TheCopyFetchedOverTheRoutesRelayIsReturned) {
  ASSERT_NO_FATAL_FAILURE(PublishLabRoute());
  const std::string copy = LabCopy();
  ASSERT_EQ(copy, lab_->lab.deployment.copy_text);
  auto discovered = DiscoverWith(copy);
  ASSERT_TRUE(discovered) << Said(discovered);
  EXPECT_EQ(*discovered, copy);
  ASSERT_EQ(fetched_.size(), 1u);
  EXPECT_EQ(fetched_[0].Address(), "127.0.0.1:7442");
  EXPECT_EQ(fetched_[0].endpoint().EndpointID, lab_->lab.deployment.relay_endpoint.EndpointID);
  EXPECT_NE(fetched_[0].registryTime(), continuous::WallTime());
  auto carriers = fetched_[0].RelayCarriers();
  ASSERT_TRUE(carriers) << Said(carriers);
  EXPECT_TRUE(carriers->empty()) << "a plain relay is fetched from at its address";
}

TEST_F(DiscoveredBootstrapRouteTest, ACopyOfAnotherRouteOrAFailedFetchIsRefused) {
  ASSERT_NO_FATAL_FAILURE(PublishLabRoute());
  const struct {
    const char* name;
    std::function<void(trust::DeploymentOptions&)> edit;
  } rows[] = {
      {"another Companion",
       EditBody([](auto& b) { b.Companion.PublicID = cspidentity::PublicID(987654321); })},
      {"another channel", EditBody([](auto& b) { b.ProducerArtifactChannel = "production"; })},
      {"another relay endpoint", EditBody([](auto& b) {
         b.RelayEndpoint.EndpointID = cspwire::ByteString(base::Bytes(32, 0x5a));
       })},
      // The same Companion and relay under the artifact roots of another deployment.
      {"another manifest audience", [](auto& o) { o.audience = "tw-registry-other"; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string copy = LabCopy(row.edit);
    // A well-signed copy: only its difference from the route refuses it.
    ASSERT_TRUE(cspconnectioninfo::DecodeCopy(copy));
    EXPECT_EQ(Said(DiscoverWith(copy)), kDiffers);
  }
  // The fetch's own error, and the Registry's answer for a Computer ID without a route, pass
  // unchanged; without a route nothing is fetched.
  fetched_.clear();
  EXPECT_EQ(Said(DiscoverWith(base::Fail("relay closed the bootstrap stream"))),
            "relay closed the bootstrap stream");
  EXPECT_EQ(fetched_.size(), 1u);
  fetched_.clear();
  auto unknown = DiscoverWith(LabCopy(), 987654321);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), cspregistryv2::ErrTargetRouteUnavailable)) << Said(unknown);
  EXPECT_TRUE(fetched_.empty());
}

TEST_F(DiscoveredBootstrapRouteTest, AnInvitationAddressMustRebuildTheNodesRouteExactly) {
  // The lookup opens the package itself.
  ASSERT_TRUE(package_->Close());
  package_.reset();
  const productLinkSeams seams{.texts = &lab_->view,
                               .package = {.vault = &options_,
                                           .random = &random_,
                                           .continuous = continuous::SystemClock(),
                                           .wall = &wall_}};
  const cspproductrelease::Verified release = LinkRelease();
  auto lookup = [&](std::string_view address) {
    return testing::Run(lookupProductInvitationBootstrapRouteWith(
        base::Context::Background(), Config(), address, release, seams));
  };
  const struct {
    std::string address;
    std::string want;
  } rows[] = {
      {"relay.example.net:7444", "ok"},
      {"127.0.0.1:7442", "ok"},
      {"Relay.Example.net:7444", "Registry Security node address unavailable"},
      {"relay.example.net:07444", "Link invitation bootstrap carrier differs from its exact route"},
      {"[::1]:07443", "Link invitation bootstrap carrier differs from its exact route"},
      {"127.0.0.1:7449", "Registry Security node trust unavailable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    auto route = lookup(row.address);
    ASSERT_EQ(Said(route), row.want);
    if (!route) continue;
    EXPECT_EQ(route->Address(), row.address);
    auto carriers = route->RelayCarriers();
    ASSERT_TRUE(carriers) << Said(carriers);
    EXPECT_TRUE(carriers->empty());
  }

  // An IPv6 relay is named in brackets, and its "wss" carrier judges the relay's credentials at
  // the discovery time, not at the time it is read.
  auto ipv6 = lookup("[::1]:7443");
  ASSERT_TRUE(ipv6) << Said(ipv6);
  EXPECT_EQ(ipv6->Address(), "[::1]:7443");
  EXPECT_EQ(ipv6->endpoint().EndpointID, IPv6Relay(lab_->lab.deployment).EndpointID);
  auto carriers = ipv6->RelayCarriers();
  ASSERT_TRUE(carriers) << Said(carriers);
  ASSERT_EQ(carriers->size(), 1u);
  EXPECT_EQ((*carriers)[0].Endpoint.Carrier, cspconnectioninfo::kCarrierWSS);
  ASSERT_NE((*carriers)[0].Now, nullptr);
  EXPECT_EQ((*carriers)[0].Now->Now(), ipv6->registryTime());
  // Another lookup later reads a later Registry time; the carrier's clock has not moved.
  auto later = lookup("[::1]:7443");
  ASSERT_TRUE(later) << Said(later);
  EXPECT_GE(later->registryTime(), ipv6->registryTime());
  EXPECT_EQ((*carriers)[0].Now->Now(), ipv6->registryTime());
}

}  // namespace
}  // namespace csplinkruntime
