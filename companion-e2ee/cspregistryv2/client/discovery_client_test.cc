#include "companion-e2ee/cspregistryv2/client/discovery_client.h"

#include <gtest/gtest.h>

#include "companion-e2ee/cspconnectioninfo/clock_validity_error.h"
#include "companion-e2ee/cspregistrytrust/authority/test_support.h"
#include "companion-e2ee/cspregistryv2/client/deployment_records.h"
#include "companion-e2ee/cspregistryv2/client/relay_operations.h"
#include "companion-e2ee/cspregistryv2/client/target_routes.h"
#include "companion-e2ee/cspregistryv2/client/test_world.h"
#include "testing/registry/responder.h"
#include "testing/registry/test_key_custody.h"
#include "testing/trust/deployment.h"

namespace cspregistryv2::clienttest {
namespace {

using std::chrono::milliseconds;

const std::string kTargetNode = "Registry discovery target node rejected";
const std::string kRecommendedNode = "Registry discovery recommended node rejected";

constexpr uint32_t kComputerID = 234567890;
constexpr uint64_t kT0 = trust::kDefaultNowMS;

primitives::Ed25519KeyPair RegistryKey() {
  const trust::TestKey key = trust::KeyFor(1, trust::kRegistryKey);
  return *primitives::Ed25519KeyPairFromSeed(base::ByteSpan(key.secret.data(), 32));
}

// The discovery client as the link program builds it: over a real vault and trust store holding
// the deployment's Registry authority, dialling the bootstrap's Registry endpoint with the system
// resolver and dialer. The endpoint is the test Registry on loopback, signing with the
// deployment's Registry key. Every clock is a fake the test moves: the store's wall clock, the
// client's continuous clock (the store's too) and the Registry's own wall clock.
class DiscoveryClientTest : public cspregistrytrust::AuthorityStoreTest {
 protected:
  void SetUp() override {
    AuthorityStoreTest::SetUp();
    if (HasFatalFailure()) return;
    responder = registry::Responder::Start(
        {.authority = custody.NewAuthority("tw-registry-test", trust::WallMS(kT0 - trust::kDayMS),
                                           trust::WallMS(kT0 + 60 * trust::kDayMS)),
         .public_key = custody.public_key(),
         .clock = registry_wall.Reading()});
    d = Deploy();
    bootstrap = cspregistrytrust::BootstrapOf(d);
    ASSERT_TRUE(store_.InstallBootstrapVerified(bootstrap));
    auto made = DiscoveryClient::newWithClock(&store_, bootstrap, continuous_);
    ASSERT_TRUE(made) << Text(made);
    discovery = *made;
  }
  void TearDown() override {
    discovery = DiscoveryClient();
    responder.reset();
    AuthorityStoreTest::TearDown();
  }

  // A deployment whose Registry endpoint is this test's Registry; the same keys and times as every
  // other, so statements of one verify under the bootstrap of another.
  trust::Deployment Deploy(trust::DeploymentOptions options = {}) const {
    options.registry_port = responder->port();
    return trust::MakeDeployment(options);
  }
  trust::Deployment WithNode(
      std::function<void(cspregistrytrust::SecurityNodeStatementBody&)> edit) const {
    return Deploy({.edit_node_statement = std::move(edit)});
  }

  TargetRoute Route() const {
    TargetRoute r;
    r.Domain = std::string(kTargetRouteDomain);
    r.Target = d.companion;
    r.Target.PublicID = cspidentity::PublicID(kComputerID);
    r.Channel = d.channel;
    r.SecurityRelay = d.relay_endpoint;
    r.MediaRelay.Status = std::string(kMediaRelayUnavailable);
    r.Revision = 1;
    r.PreparedAtMS = kT0;
    r.SecurityNodeStatement = d.node_statement_bytes;
    return r;
  }

  // A discovery client with no Registry time yet, asking a Registry whose clock stands
  // `registry_ahead_ms` ahead of the device's wall clock and whose time is known only within
  // `width`: the time answer takes that long on the client's clock, and so does every answer after
  // it, during which the Registry's clock moves along.
  void Fresh(uint64_t registry_ahead_ms, milliseconds width) {
    registry_wall.SetMS(kT0 + registry_ahead_ms);
    responder->Handle(kOpTimeReference, [this, width](const ServiceRequest& r) {
      return registry::Reply{
          .result = registry::TimeReferenceResultBytes(r.RequestID, registry_wall.MS()),
          .before = [this, width] { continuous_->Advance(width); }};
    });
    answer_takes = width;
    auto made = DiscoveryClient::newWithClock(&store_, bootstrap, continuous_);
    ASSERT_TRUE(made) << Text(made);
    discovery = *made;
    asked_before = responder->Received().size();
  }

  // Looks the route up; "ok" when it comes back as `sent`.
  std::string Lookup(const TargetRoute& sent) {
    auto route = Run(discovery.LookupTargetRoute(Ctx(), kComputerID));
    if (!route) {
      return base::Is(route.error(), ErrTargetRouteUnavailable) ? "signed: " + Text(route)
                                                                : Text(route);
    }
    return *cspwire::MarshalExact(*route) == *cspwire::MarshalExact(sent) ? "ok" : "another route";
  }

  template <typename T>
  T Run(cspcarrier::Task<T> task) {
    return cspcarrier::RunTask(io, std::move(task));
  }

  boost::asio::io_context io;
  registry::TestKeyCustody custody{RegistryKey()};
  cspregistrytrust::TestWall registry_wall{kT0};
  std::unique_ptr<registry::Responder> responder;
  trust::Deployment d;
  cspconnectioninfo::VerifiedRegistryBootstrapTrust bootstrap;
  DiscoveryClient discovery;
  milliseconds answer_takes{0};
  size_t asked_before = 0;
};

TEST_F(DiscoveryClientTest, TargetRoutes) {
  struct Case {
    std::string name;
    std::function<void(TargetRoute&)> edit;
    std::string want;
    std::string status = "ok";
    // How far the Registry's clock stands ahead of the device's wall clock.
    uint64_t registry_ahead_ms = 0;
    milliseconds uncertainty{0};
  };
  // The statements are signed for the endpoint of this test's Registry, so they are made here.
  const base::Bytes expired_at_3s =
      WithNode([](auto& b) { b.ExpiresAtMS = kT0 + 3000; }).node_statement_bytes;
  const base::Bytes expired_after_4s =
      WithNode([](auto& b) { b.ExpiresAtMS = kT0 + 4001; }).node_statement_bytes;
  const base::Bytes from_tomorrow = WithNode([](auto& b) {
                                      b.IssuedAtMS += trust::kDayMS;
                                      b.NotBeforeMS += trust::kDayMS;
                                      b.ExpiresAtMS += trust::kDayMS;
                                    }).node_statement_bytes;
  const Case cases[] = {
      {"node_verified", nullptr, "ok"},
      {"digest_without_statement",
       [](TargetRoute& r) { r.SecurityNodeStatement = cspwire::ByteString::Null(); }, kTargetNode},
      {"statement_of_another_endpoint",
       [](TargetRoute& r) {
         r.SecurityRelay.Port += 1;
         trust::SealEndpoint(r.SecurityRelay);
       },
       kTargetNode},
      {"statement_not_yet_valid", [&](TargetRoute& r) { r.SecurityNodeStatement = from_tomorrow; },
       kTargetNode},
      // The answer's time is known as [T0 + 2 s, T0 + 4 s]: the node must hold at both ends.
      {"statement_expires_inside_the_time_uncertainty",
       [&](TargetRoute& r) { r.SecurityNodeStatement = expired_at_3s; }, kTargetNode, "ok", 0,
       milliseconds(2000)},
      {"statement_expires_just_after_the_time_uncertainty",
       [&](TargetRoute& r) { r.SecurityNodeStatement = expired_after_4s; }, "ok", "ok", 0,
       milliseconds(2000)},
      // Without a node key the route is returned as sent, with no node check.
      {"route_without_node_key",
       [](TargetRoute& r) {
         r.SecurityRelay.NodeKeySHA256 = cspwire::ByteString::Null();
         trust::SealEndpoint(r.SecurityRelay);
         r.SecurityNodeStatement = cspwire::ByteString::Null();
       },
       "ok"},
      // Registry time, not the device's wall clock, decides: a statement the device would still
      // take is refused, and one the device would not yet take is accepted.
      {"statement_expired_at_registry_time", nullptr, kTargetNode, "ok", 3 * trust::kDayMS},
      {"statement_valid_only_at_registry_time",
       [&](TargetRoute& r) { r.SecurityNodeStatement = from_tomorrow; }, "ok", "ok",
       trust::kDayMS + trust::kHourMS},
      {"signed_unavailable", nullptr, "signed: target route unavailable", "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(c.registry_ahead_ms, c.uncertainty);
    TargetRoute route = Route();
    if (c.edit) c.edit(route);
    responder->Handle(
        kOpTargetRouteLookup, [this, route, status = c.status](const ServiceRequest&) {
          return registry::Reply{
              .status = status,
              .result = status == "ok" ? *cspwire::MarshalExact(route) : base::Bytes{},
              .before = [this] {
                continuous_->Advance(answer_takes);
                registry_wall.AdvanceMS(answer_takes.count());
              }};
        });
    EXPECT_EQ(Lookup(route), c.want);
    // The time is synchronised first, then the route asked for.
    auto received = responder->Received();
    ASSERT_EQ(received.size(), asked_before + 2);
    EXPECT_EQ(received[asked_before].Operation, kOpTimeReference);
    EXPECT_EQ(received[asked_before + 1].Operation, kOpTargetRouteLookup);
  }
}

TEST_F(DiscoveryClientTest, RecommendationCarriesTheNodeVerifiedUnderItsResponseTime) {
  responder->Handle(kOpRelayRecommendation, Answer(*cspwire::MarshalExact(Recommended(d))));
  auto got = Run(discovery.RecommendSecurityRelay(Ctx()));
  ASSERT_TRUE(got) << Text(got);
  ASSERT_TRUE(got->verifiedTime);
  auto node = VerifiedSecurityNode(*got);
  ASSERT_TRUE(node) << Text(node);
  EXPECT_TRUE(securityNodeMatchesEndpoint(*node, d.relay_endpoint));
  auto bounds = discovery.RegistryTimeBounds();
  ASSERT_TRUE(bounds) << Text(bounds);
  EXPECT_EQ(bounds->lower, trust::WallMS(kT0));
}

TEST_F(DiscoveryClientTest, ClockValidityOfTheRecommendedNodePassesUnchanged) {
  const trust::Deployment future = WithNode([](auto& b) {
    b.IssuedAtMS += trust::kDayMS;
    b.NotBeforeMS += trust::kDayMS;
    b.ExpiresAtMS += trust::kDayMS;
  });
  responder->Handle(kOpRelayRecommendation, Answer(*cspwire::MarshalExact(Recommended(future))));
  auto got = Run(discovery.RecommendSecurityRelay(Ctx()));
  ASSERT_FALSE(got);
  EXPECT_NE(base::As<cspconnectioninfo::ClockValidityError>(got.error()), nullptr) << Text(got);
  EXPECT_NE(Text(got), kRecommendedNode);
}

TEST_F(DiscoveryClientTest, RecommendationRefusals) {
  RelayRecommendation other = Recommended(d);
  other.SecurityRelay.Port += 1;
  trust::SealEndpoint(other.SecurityRelay);
  responder->Handle(kOpRelayRecommendation, Answer(*cspwire::MarshalExact(other)));
  EXPECT_EQ(Text(Run(discovery.RecommendSecurityRelay(Ctx()))), kRecommendedNode);
  responder->Handle(kOpRelayRecommendation, Answer({}, "unavailable"));
  EXPECT_EQ(Text(Run(discovery.RecommendSecurityRelay(Ctx()))),
            "Registry Relay recommendation unavailable");
}

TEST_F(DiscoveryClientTest, SecurityNodeByEndpointID) {
  responder->Handle(kOpSecurityNodeTrust, Answer(d.node_statement_bytes));
  auto node = Run(discovery.LookupSecurityNode(Ctx(), d.relay_endpoint.EndpointID));
  ASSERT_TRUE(node) << Text(node);
  EXPECT_TRUE(securityNodeMatchesEndpoint(*node, d.relay_endpoint));
  responder->Handle(kOpSecurityNodeTrust, Answer({}, "unavailable"));
  EXPECT_EQ(Text(Run(discovery.LookupSecurityNode(Ctx(), d.relay_endpoint.EndpointID))),
            "Registry Security node trust unavailable");
}

// A node named by a host name: the statement must name exactly the host that was asked for.
TEST_F(DiscoveryClientTest, SecurityNodeByAddressNamesTheHostExactly) {
  auto named = [this](std::string host) {
    return Deploy({.edit_relay_endpoint = [host](cspconnectioninfo::FixedServiceEndpoint& e) {
      e.HostKind = std::string(cspconnectioninfo::kHostKindDNS);
      e.Host = host;
      trust::SealEndpoint(e);
    }});
  };
  const trust::Deployment lower = named("relay.example.net");
  const trust::Deployment mixed = named("Relay.example.net");
  responder->Handle(kOpSecurityNodeTrust, Answer(lower.node_statement_bytes));
  auto node = Run(discovery.LookupSecurityNodeAddress(Ctx(), "relay.example.net", 7442));
  ASSERT_TRUE(node) << Text(node);
  EXPECT_TRUE(securityNodeMatchesEndpoint(*node, lower.relay_endpoint));
  responder->Handle(kOpSecurityNodeTrust, Answer(mixed.node_statement_bytes));
  EXPECT_EQ(Text(Run(discovery.LookupSecurityNodeAddress(Ctx(), "relay.example.net", 7442))),
            "Registry Security node trust unavailable");
  // Asked in another letter case, nothing is sent.
  const int before = responder->Connections();
  EXPECT_EQ(Text(Run(discovery.LookupSecurityNodeAddress(Ctx(), "Relay.example.net", 7442))),
            "Registry Security node address unavailable");
  EXPECT_EQ(responder->Connections(), before);
}

TEST_F(DiscoveryClientTest, WithoutAClientNothingIsAsked) {
  DiscoveryClient empty;
  EXPECT_EQ(Text(Run(empty.LookupTargetRoute(Ctx(), kComputerID))),
            "Registry discovery unavailable");
  EXPECT_EQ(Text(empty.RegistryTimeBounds()), "Registry time unavailable");
  EXPECT_EQ(responder->Connections(), 0);
}

}  // namespace
}  // namespace cspregistryv2::clienttest
