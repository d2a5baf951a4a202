#include <gtest/gtest.h>

#include <functional>

#include "companion-e2ee/cspconnectioninfo/connection_info.h"
#include "companion-e2ee/csplinkruntime/product_bootstrap_route.h"
#include "testing/trust/deployment.h"

namespace csplinkruntime {
namespace {

template <typename T>
std::string RouteText(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}
std::string RouteText(const base::Status& s) { return s ? "ok" : s.error().Message(); }

const trust::Deployment& Deployed() {
  static const trust::Deployment* d = new trust::Deployment(trust::MakeDeployment());
  return *d;
}

// The route the Registry names for the deployment's Companion.
cspregistryv2::TargetRoute RouteOf(const trust::Deployment& d) {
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
  cspconnectioninfo::FixedServiceEndpoint endpoint = Deployed().relay_endpoint;
  const continuous::WallTime at = trust::WallMS(Deployed().now_ms);
  endpoint.Host = "2001:db8::7";
  endpoint.Port = 443;
  auto route = newProductBootstrapRoute(at, endpoint);
  ASSERT_TRUE(route) << RouteText(route);
  EXPECT_EQ(route->Address(), "[2001:db8::7]:443");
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
  EXPECT_EQ((*carriers)[0].Now->Now(), at);
}

TEST(BootstrapRouteTest, OnlyARelayFrameServiceAtAKnownTimeIsARoute) {
  const continuous::WallTime at = trust::WallMS(Deployed().now_ms);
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
  EXPECT_EQ(RouteText(ProductBootstrapRoute().RelayCarriers()),
            "Link bootstrap Relay carrier unavailable");
}

TEST(BootstrapRouteTest, AFetchedCopyMustBeTheDiscoveredRoutes) {
  const trust::Deployment& d = Deployed();
  const continuous::WallTime at = trust::WallMS(d.now_ms);
  const std::string audience = d.connection.ServiceManifest.Audience;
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
  EXPECT_EQ(
      RouteText(requireDiscoveredProductCopy(d.copy_text, "another-audience", at, RouteOf(d))),
      "downloaded ConnectionInfo differs from the discovered target route");
  EXPECT_EQ(RouteText(requireDiscoveredProductCopy(d.copy_text, audience,
                                                   at + std::chrono::hours(1), RouteOf(d))),
            "downloaded ConnectionInfo differs from the discovered target route")
      << "the receipt has expired an hour later";
  EXPECT_EQ(RouteText(requireDiscoveredProductCopy("not a copy text", audience, at, RouteOf(d))),
            "downloaded ConnectionInfo differs from the discovered target route");
}

}  // namespace
}  // namespace csplinkruntime
