#include "companion-e2ee/cspregistryv2/client/discovery_client.h"

#include <gtest/gtest.h>

#include "companion-e2ee/cspconnectioninfo/clock_validity_error.h"
#include "companion-e2ee/cspregistryv2/client/relay_operations.h"
#include "companion-e2ee/cspregistryv2/client/target_routes.h"
#include "companion-e2ee/cspregistryv2/client/test_world.h"
#include "testing/trust/deployment.h"

namespace cspregistryv2::clienttest {
namespace {

const std::string kTargetNode = "Registry discovery target node rejected";
const std::string kRecommendedNode = "Registry discovery recommended node rejected";

const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

const trust::Deployment& Deployed() {
  static const trust::Deployment d = trust::MakeDeployment();
  return d;
}

// The same deployment (same keys) with its node statement not valid until tomorrow.
const trust::Deployment& FutureNode() {
  static const trust::Deployment d = trust::MakeDeployment(
      {.edit_node_statement = [](cspregistrytrust::SecurityNodeStatementBody& b) {
        b.IssuedAtMS += kDayMS;
        b.NotBeforeMS += kDayMS;
        b.ExpiresAtMS += kDayMS;
      }});
  return d;
}

constexpr uint32_t kComputerID = 234567890;

struct Fixture {
  Fixture() {
    auto trust = cspconnectioninfo::verifyRegistryBootstrapArtifactsAt(
        Deployed().profile_bytes, Deployed().manifest_bytes, Deployed().update_bytes,
        Deployed().registry_endpoint.EndpointID, Deployed().now_ms, true);
    EXPECT_TRUE(trust) << Text(trust);
    auto made = DiscoveryClient::withClient(w.client, *trust);
    EXPECT_TRUE(made) << Text(made);
    discovery = *made;
  }

  TargetRoute Route() const {
    TargetRoute r;
    r.Domain = std::string(kTargetRouteDomain);
    r.Target = Deployed().companion;
    r.Target.PublicID = cspidentity::PublicID(kComputerID);
    r.Channel = Deployed().channel;
    r.SecurityRelay = Deployed().relay_endpoint;
    r.MediaRelay.Status = std::string(kMediaRelayUnavailable);
    r.Revision = 1;
    r.PreparedAtMS = kNowMS;
    r.SecurityNodeStatement = Deployed().node_statement_bytes;
    return r;
  }

  RelayRecommendation Recommended(const trust::Deployment& d) const {
    RelayRecommendation r;
    r.Domain = std::string(kRelayRecommendationDomain);
    r.Channel = d.channel;
    r.SecurityRelay = d.relay_endpoint;
    r.MediaRelay.Status = std::string(kMediaRelayUnavailable);
    r.SecurityNodeStatement = d.node_statement_bytes;
    return r;
  }

  void Answer(std::string_view operation, base::Bytes result, std::string status = "ok") {
    w.responder->Handle(operation, [result, status](const ServiceRequest&) {
      return registry::Reply{.status = status, .result = status == "ok" ? result : base::Bytes{}};
    });
  }

  std::string Lookup() {
    auto route = w.Run(discovery.LookupTargetRoute(Ctx(), kComputerID));
    if (!route) {
      return base::Is(route.error(), ErrTargetRouteUnavailable) ? "signed: " + Text(route)
                                                                : Text(route);
    }
    return *cspwire::MarshalExact(*route) == *cspwire::MarshalExact(Route()) ? "ok"
                                                                             : "another route";
  }

  World w;
  DiscoveryClient discovery;
};

TEST(DiscoveryClientTest, TargetRoutes) {
  struct Case {
    std::string name;
    std::function<void(TargetRoute&)> edit;
    std::string status = "ok";
    std::string want;
  };
  const Case cases[] = {
      {"node_verified", nullptr, "ok", "ok"},
      {"digest_without_statement",
       [](TargetRoute& r) { r.SecurityNodeStatement = cspwire::ByteString::Null(); }, "ok",
       kTargetNode},
      {"statement_of_another_endpoint",
       [](TargetRoute& r) {
         r.SecurityRelay.Port += 1;
         trust::SealEndpoint(r.SecurityRelay);
       },
       "ok", kTargetNode},
      {"statement_not_yet_valid",
       [](TargetRoute& r) { r.SecurityNodeStatement = FutureNode().node_statement_bytes; }, "ok",
       kTargetNode},
      {"signed_unavailable", nullptr, "unavailable", "signed: target route unavailable"},
  };
  for (const Case& c : cases) {
    Fixture f;
    TargetRoute route = f.Route();
    if (c.edit) c.edit(route);
    f.Answer(kOpTargetRouteLookup, *cspwire::MarshalExact(route), c.status);
    EXPECT_EQ(f.Lookup(), c.want) << c.name;
    // The time is synchronised first, then the route asked for.
    auto received = f.w.responder->Received();
    ASSERT_EQ(received.size(), 2u) << c.name;
    EXPECT_EQ(received[0].Operation, kOpTimeReference) << c.name;
    EXPECT_EQ(received[1].Operation, kOpTargetRouteLookup) << c.name;
  }
}

TEST(DiscoveryClientTest, RecommendationCarriesTheNodeVerifiedUnderItsResponseTime) {
  Fixture f;
  f.Answer(kOpRelayRecommendation, *cspwire::MarshalExact(f.Recommended(Deployed())));
  auto got = f.w.Run(f.discovery.RecommendSecurityRelay(Ctx()));
  ASSERT_TRUE(got) << Text(got);
  ASSERT_TRUE(got->verifiedTime);
  auto node = VerifiedSecurityNode(*got);
  ASSERT_TRUE(node) << Text(node);
  EXPECT_TRUE(securityNodeMatchesEndpoint(*node, Deployed().relay_endpoint));
  EXPECT_TRUE(f.discovery.RegistryTimeBounds());
}

TEST(DiscoveryClientTest, ClockValidityOfTheRecommendedNodePassesUnchanged) {
  Fixture f;
  f.Answer(kOpRelayRecommendation, *cspwire::MarshalExact(f.Recommended(FutureNode())));
  auto got = f.w.Run(f.discovery.RecommendSecurityRelay(Ctx()));
  ASSERT_FALSE(got);
  EXPECT_NE(base::As<cspconnectioninfo::ClockValidityError>(got.error()), nullptr) << Text(got);
  EXPECT_NE(Text(got), kRecommendedNode);
}

TEST(DiscoveryClientTest, RecommendedNodeOfAnotherEndpointIsRejected) {
  Fixture f;
  RelayRecommendation r = f.Recommended(Deployed());
  r.SecurityRelay.Port += 1;
  trust::SealEndpoint(r.SecurityRelay);
  f.Answer(kOpRelayRecommendation, *cspwire::MarshalExact(r));
  EXPECT_EQ(Text(f.w.Run(f.discovery.RecommendSecurityRelay(Ctx()))), kRecommendedNode);
}

TEST(DiscoveryClientTest, SecurityNodeByEndpointID) {
  Fixture f;
  f.Answer(kOpSecurityNodeTrust, Deployed().node_statement_bytes);
  auto node = f.w.Run(f.discovery.LookupSecurityNode(Ctx(), Deployed().relay_endpoint.EndpointID));
  ASSERT_TRUE(node) << Text(node);
  EXPECT_TRUE(securityNodeMatchesEndpoint(*node, Deployed().relay_endpoint));
  f.Answer(kOpSecurityNodeTrust, {}, "unavailable");
  EXPECT_EQ(
      Text(f.w.Run(f.discovery.LookupSecurityNode(Ctx(), Deployed().relay_endpoint.EndpointID))),
      "Registry Security node trust unavailable");
}

TEST(DiscoveryClientTest, WithoutAClientNothingIsAsked) {
  DiscoveryClient empty;
  World w;
  EXPECT_EQ(Text(w.Run(empty.LookupTargetRoute(Ctx(), kComputerID))),
            "Registry discovery unavailable");
  EXPECT_EQ(Text(empty.RegistryTimeBounds()), "Registry time unavailable");
  EXPECT_EQ(w.responder->Connections(), 0);
}

}  // namespace
}  // namespace cspregistryv2::clienttest
