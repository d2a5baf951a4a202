/*
 * Checks how a bootstrap route is built from a relay endpoint and a time, how a fetched copy text
 * is held against the route the Registry named, and which inputs both lookups refuse up front.
 * Routes, endpoints and copy texts come from one shared deployment, so an unedited case matches
 * and each row breaks one thing. The refusal tests also look for side effects: no fetch, no
 * Registry time bound to the package, and no package directory created.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "companion-e2ee/cspconnectioninfo/connection_info.h"
#include "companion-e2ee/csplinkruntime/identity_fixture.h"
#include "companion-e2ee/csplinkruntime/package_fixture.h"
#include "companion-e2ee/csplinkruntime/product_bootstrap_route.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "testing/trust/deployment.h"

namespace csplinkruntime {
namespace {

template <typename T>
std::string RouteText(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}
std::string RouteText(const base::Status& s) { return s ? "ok" : s.error().Message(); }

// Built once on first use and never destroyed, so all tests share the same time and signed texts,
// and nothing depends on destruction order at exit.
const trust::Deployment& Deployed() {
  static const trust::Deployment* d = new trust::Deployment(trust::MakeDeployment());
  return *d;
}

// The route the Registry names for the deployment's Companion.
cspregistryv2::TargetRoute RouteOf(const trust::Deployment& d) {
  // Target, channel and security relay are copied from the deployment that signed copy_text, so
  // this route matches that copy until a test edits it.
  cspregistryv2::TargetRoute route;
  route.Domain = std::string(cspregistryv2::kTargetRouteDomain);
  route.Target = d.connection.Companion;
  route.Channel = d.channel;
  route.SecurityRelay = d.relay_endpoint;
  route.MediaRelay.Status = std::string(cspregistryv2::kMediaRelayUnavailable);
  route.Revision = 1;
  route.PreparedAtMS = d.now_ms;
  return route;
}

TEST(BootstrapRouteTest, AnIPv6RelayHostIsBracketedAndItsCarriersFollowTheEndpoint) {
  // A copy, since the shared deployment must stay unchanged for the other tests.
  cspconnectioninfo::FixedServiceEndpoint endpoint = Deployed().relay_endpoint;
  const continuous::WallTime at = trust::WallMS(Deployed().now_ms);
  endpoint.Host = "2001:db8::7";
  endpoint.Port = 443;
  auto route = newProductBootstrapRoute(at, endpoint);
  ASSERT_TRUE(route) << RouteText(route);
  // The brackets keep the colons of the IPv6 host apart from the one before the port.
  EXPECT_EQ(route->Address(), "[2001:db8::7]:443");
  // An empty carrier means a plain relay: RelayCarriers succeeds with an empty list, which is
  // different from failing.
  endpoint.Carrier = "";
  auto plain = newProductBootstrapRoute(at, endpoint);
  ASSERT_TRUE(plain);
  auto none = plain->RelayCarriers();
  ASSERT_TRUE(none) << RouteText(none);
  EXPECT_TRUE(none->empty());

  endpoint.Carrier = std::string(cspconnectioninfo::kCarrierWSS);
  auto wss = newProductBootstrapRoute(at, endpoint);
  ASSERT_TRUE(wss);
  auto carriers = wss->RelayCarriers();
  ASSERT_TRUE(carriers) << RouteText(carriers);
  ASSERT_EQ(carriers->size(), 1u);
  EXPECT_EQ((*carriers)[0].Endpoint.EndpointID, endpoint.EndpointID);
  // However long the fetch takes, the carrier judges at the discovery time.
  ASSERT_NE((*carriers)[0].Now, nullptr);
  EXPECT_EQ((*carriers)[0].Now->Now(), at);
  // Read a second time to show that the carrier holds a fixed time and not a running clock.
  EXPECT_EQ((*carriers)[0].Now->Now(), at);
}

TEST(BootstrapRouteTest, OnlyARelayFrameServiceAtAKnownTimeIsARoute) {
  const continuous::WallTime at = trust::WallMS(Deployed().now_ms);
  // Each row spoils one input and keeps the others valid. The time is a column of its own because
  // the first row has a good endpoint and only a zero time.
  const struct {
    const char* name;
    std::function<void(cspconnectioninfo::FixedServiceEndpoint&)> edit;
    continuous::WallTime at;
  } rows[] = {
      {"zero time", [](auto&) {}, continuous::WallTime()},
      {"another service", [](auto& e) { e.Service = "registry_service_v2"; }, at},
      {"no host", [](auto& e) { e.Host.clear(); }, at},
      {"https carrier", [](auto& e) { e.Carrier = "https"; }, at},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cspconnectioninfo::FixedServiceEndpoint endpoint = Deployed().relay_endpoint;
    row.edit(endpoint);
    EXPECT_EQ(RouteText(newProductBootstrapRoute(row.at, endpoint)),
              "Link bootstrap Relay route unavailable");
  }
  // A default-constructed route has no endpoint, and it must report an error here: an empty list
  // would read as a plain relay.
  EXPECT_EQ(RouteText(ProductBootstrapRoute().RelayCarriers()),
            "Link bootstrap Relay carrier unavailable");
}

TEST(BootstrapRouteTest, AFetchedCopyMustBeTheDiscoveredRoutes) {
  const trust::Deployment& d = Deployed();
  const continuous::WallTime at = trust::WallMS(d.now_ms);
  const std::string audience = d.connection.ServiceManifest.Audience;
  // Asserted first, because the refusals below mean something only if the unedited copy, audience,
  // time and route are accepted together.
  ASSERT_EQ(RouteText(requireDiscoveredProductCopy(d.copy_text, audience, at, RouteOf(d))), "ok");
  const struct {
    const char* name;
    std::function<void(cspregistryv2::TargetRoute&)> edit;
  } rows[] = {
      {"another Companion", [](auto& r) { r.Target.PublicID = cspidentity::PublicID(987654321); }},
      {"another channel", [](auto& r) { r.Channel = "production"; }},
      {"another relay endpoint",
       [](auto& r) {
         r.SecurityRelay.Port += 1;
         // The endpoint is sealed again after the port changes, so the row presents a different
         // endpoint that is consistent in itself, not one that contradicts its own seal.
         trust::SealEndpoint(r.SecurityRelay);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cspregistryv2::TargetRoute route = RouteOf(d);
    row.edit(route);
    EXPECT_EQ(RouteText(requireDiscoveredProductCopy(d.copy_text, audience, at, route)),
              "downloaded ConnectionInfo differs from the discovered target route");
  }
  // The route matches here; the audience alone differs from the one in the deployment's manifest.
  EXPECT_EQ(
      RouteText(requireDiscoveredProductCopy(d.copy_text, "another-audience", at, RouteOf(d))),
      "downloaded ConnectionInfo differs from the discovered target route");
  EXPECT_EQ(RouteText(requireDiscoveredProductCopy(d.copy_text, audience,
                                                   at + std::chrono::hours(1), RouteOf(d))),
            "downloaded ConnectionInfo differs from the discovered target route")
      << "the receipt has expired an hour later";
  // Text that cannot be decoded gives the same message as a mismatch, so callers cannot tell the
  // two apart by the text.
  EXPECT_EQ(RouteText(requireDiscoveredProductCopy("not a copy text", audience, at, RouteOf(d))),
            "downloaded ConnectionInfo differs from the discovered target route");
}

// Signs a test release and verifies it with the same key, so the product name is the only thing
// that varies between results. If verification fails, the expectation records it and an empty
// release is returned.
cspproductrelease::Verified Release(std::string_view product) {
  namespace claims = cspproductrelease::testing;
  const auto key = claims::ReleaseKey::FromByte(0x42);
  auto verified = cspproductrelease::Verify(
      claims::SignBody(claims::NewBody(product, 7, base::Bytes(32, 0x11), key), key),
      key.public_key);
  EXPECT_TRUE(verified) << RouteText(verified);
  return verified.value_or(cspproductrelease::Verified());
}

// The refusals that come before the Registry is asked; the discovery itself runs against the
// Registry service in its own program.
class BootstrapRouteRefusalTest : public testing::PackageFixture {};

TEST_F(BootstrapRouteRefusalTest, AnIDDiscoveryIsRefusedBeforeTheRegistryIsAsked) {
  auto package = Open();
  ASSERT_TRUE(package) << RouteText(package);
  int fetches = 0;
  // This fetch would answer with a valid copy, so a refusal cannot be blamed on it, and the
  // counter shows whether it was reached. It captures fetches by reference, which holds because
  // every task is run to its end inside this test.
  const productConnectionInfoFetch fetch =
      [&](const base::Context&,
          const ProductBootstrapRoute&) -> cspcarrier::Task<base::Result<std::string>> {
    ++fetches;
    co_return std::string(Deployed().copy_text);
  };
  auto [cancelled, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  const productLinkRuntime link{.package = package->get(), .role = "tw-link"};
  // The two number rows sit just outside the nine-digit range: 99999999 is one below 100000000,
  // and 1000000000 is one above 999999999. The other rows use a nine-digit ID, so their refusal
  // has to come from the package, role, context or fetch.
  const struct {
    const char* name;
    productLinkRuntime runtime;
    base::Context ctx;
    uint32_t id;
    bool with_fetch;
  } rows[] = {
      {"no package", {.role = "tw-link"}, base::Context::Background(), 234567890, true},
      {"a Companion's runtime",
       {.package = package->get(), .role = "tw-companion"},
       base::Context::Background(),
       234567890,
       true},
      {"an ended context", link, cancelled, 234567890, true},
      {"eight digits", link, base::Context::Background(), 99999999, true},
      {"ten digits", link, base::Context::Background(), 1000000000, true},
      {"no fetch", link, base::Context::Background(), 234567890, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A null fetch is passed for the last row. The temporary function made by the conditional
    // lives until Run has returned, so the task can use it throughout.
    EXPECT_EQ(RouteText(testing::Run(discoverProductConnectionInfo(
                  row.runtime, row.ctx, row.id, row.with_fetch ? fetch : nullptr))),
              "Link ID route discovery unavailable");
  }
  // Checked once after the loop, so it covers every row.
  EXPECT_EQ(fetches, 0);
  // No authenticated discovery ran: the package was never bound to a Registry time.
  EXPECT_EQ((*package)->registryRequestNow(), continuous::WallTime());
  EXPECT_TRUE((*package)->Close());
}

TEST_F(BootstrapRouteRefusalTest, AnInvitationIsRefusedBeforeThePackageIsTouched) {
  // Only a path: nothing creates this directory, so its existence after a lookup would show that
  // the package had been opened.
  const std::string root = dir_ / "untouched";
  const LocalPackageConfig config = ConfigFor(root);
  auto [cancelled, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  const cspproductrelease::Verified link = Release("tw-link");
  // The address rows cover the host and port syntax. 65536 is one more than a 16-bit port can
  // hold, "+7444" is a number but not plain digits, and "::1:7443" leaves it unclear where the
  // host ends. The Mobile release is properly signed, so it is refused for its product and not for
  // its signature.
  const struct {
    const char* name;
    std::string address;
    base::Context ctx;
    cspproductrelease::Verified release;
  } rows[] = {
      {"no port", "relay.example.net", base::Context::Background(), link},
      {"empty port", "relay.example.net:", base::Context::Background(), link},
      {"port 0", "relay.example.net:0", base::Context::Background(), link},
      {"port beyond 16 bits", "relay.example.net:65536", base::Context::Background(), link},
      {"signed port", "relay.example.net:+7444", base::Context::Background(), link},
      {"no host", ":7444", base::Context::Background(), link},
      {"IPv6 without brackets", "::1:7443", base::Context::Background(), link},
      {"nothing after the brackets", "[::1]7443", base::Context::Background(), link},
      {"an ended context", "relay.example.net:7444", cancelled, link},
      {"a Mobile release", "relay.example.net:7444", base::Context::Background(),
       Release("tw-mobile")},
      {"no release", "relay.example.net:7444", base::Context::Background(),
       cspproductrelease::Verified()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RouteText(testing::Run(LookupProductInvitationBootstrapRoute(
                  row.ctx, config, row.address, row.release))),
              "Link invitation bootstrap route unavailable");
    // Checked inside the loop, so the trace names the row that created the directory.
    EXPECT_FALSE(std::filesystem::exists(root));
  }
}

}  // namespace
}  // namespace csplinkruntime
