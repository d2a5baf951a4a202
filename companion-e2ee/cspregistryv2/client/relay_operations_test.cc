#include "companion-e2ee/cspregistryv2/client/relay_operations.h"

#include <gtest/gtest.h>

#include "companion-e2ee/cspregistrytrust/authority/test_support.h"
#include "companion-e2ee/cspregistryv2/client/deployment_records.h"
#include "companion-e2ee/cspregistryv2/client/test_world.h"
#include "testing/trust/deployment.h"

namespace cspregistryv2::clienttest {
namespace {

using cspconnectioninfo::VerifiedSecurityNodeTrust;
using std::chrono::seconds;

const std::string kRecommendationUnavailable = "Registry Relay recommendation unavailable";
const std::string kNodeUnavailable = "Registry Security node trust unavailable";
const std::string kAddressUnavailable = "Registry Security node address unavailable";

const trust::Deployment& Production() {
  static const trust::Deployment d = trust::MakeDeployment({.channel = "production"});
  return d;
}

struct RelayCase {
  std::string name;
  std::function<std::string(World&)> run;
  std::string want;
  int connections = 1;
};

void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class RelayRecommendationTest : public ::testing::TestWithParam<RelayCase> {};

TEST_P(RelayRecommendationTest, AgainstTheResponder) {
  const RelayCase& c = GetParam();
  World w;
  EXPECT_EQ(c.run(w), c.want);
  EXPECT_EQ(w.responder->Connections(), c.connections);
}

std::string Recommend(World& w, std::string_view channel = "production") {
  auto prepared = PrepareRelayRecommendation(*w.client, channel);
  if (!prepared) return Text(prepared);
  auto got = w.Run(ExecuteRelayRecommendation(*w.client, Ctx(), *prepared));
  if (!got) return Text(got);
  if (*cspwire::MarshalExact(*got) != *cspwire::MarshalExact(Recommended(Production()))) {
    return "another recommendation";
  }
  // Nothing is verified until the discovery client attaches the node and its time.
  if (got->verifiedTime || got->verifiedNode.sealed()) return "verified members filled";
  return Text(VerifiedSecurityNode(*got));
}

// Asks for the node by endpoint ID (`host` empty) or by address.
std::string Node(World& w, std::string host = "", uint64_t port = 0,
                 std::optional<base::Bytes> asked = std::nullopt) {
  const base::Bytes id = asked ? *asked : base::ToBytes(Production().relay_endpoint.EndpointID);
  auto prepared = host.empty()
                      ? PrepareSecurityNodeTrust(*w.client, "production", id)
                      : PrepareSecurityNodeAddressTrust(*w.client, "production", host, port);
  if (!prepared) return Text(prepared);
  auto node = w.Run(ExecuteSecurityNodeTrust(*w.client, Ctx(), *prepared,
                                             cspregistrytrust::BootstrapOf(Production())));
  if (!node) return Text(node);
  return node->Endpoint().Host;
}

INSTANTIATE_TEST_SUITE_P(
    Operations, RelayRecommendationTest,
    ::testing::Values(
        RelayCase{"recommendation_before_verification",
                  [](World& w) {
                    w.responder->Handle(kOpRelayRecommendation,
                                        Answer(*cspwire::MarshalExact(Recommended(Production()))));
                    return Recommend(w);
                  },
                  "Relay recommendation has no authenticated node/time proof"},
        RelayCase{"recommendation_signed_unavailable",
                  [](World& w) {
                    w.responder->Handle(kOpRelayRecommendation, Answer({}, "unavailable"));
                    return Recommend(w);
                  },
                  kRecommendationUnavailable},
        RelayCase{"recommendation_for_another_channel",
                  [](World& w) {
                    w.responder->Handle(kOpRelayRecommendation,
                                        Answer(*cspwire::MarshalExact(Recommended(Production()))));
                    return Recommend(w, "test");
                  },
                  kRecommendationUnavailable},
        RelayCase{"recommendation_without_its_statement",
                  [](World& w) {
                    RelayRecommendation bare = Recommended(Production());
                    bare.SecurityNodeStatement = cspwire::ByteString::Null();
                    w.responder->Handle(kOpRelayRecommendation,
                                        Answer(*cspwire::MarshalExact(bare)));
                    return Recommend(w);
                  },
                  kRecommendationUnavailable},
        RelayCase{"recommendation_unknown_channel",
                  [](World& w) { return Recommend(w, "staging"); }, kRecommendationUnavailable, 0},
        RelayCase{"recommendation_dropped",
                  [](World& w) {
                    w.responder->Handle(kOpRelayRecommendation, [](const ServiceRequest&) {
                      return registry::Reply{.drop = true};
                    });
                    return Recommend(w);
                  },
                  "public identity service unavailable"},
        RelayCase{"node_by_endpoint_id",
                  [](World& w) {
                    w.responder->Handle(kOpSecurityNodeTrust,
                                        Answer(Production().node_statement_bytes));
                    return Node(w);
                  },
                  "relay.example.net"},
        RelayCase{"node_by_address",
                  [](World& w) {
                    w.responder->Handle(kOpSecurityNodeTrust,
                                        Answer(Production().node_statement_bytes));
                    return Node(w, "relay.example.net", 443);
                  },
                  "relay.example.net"},
        RelayCase{"node_statement_of_another_host",
                  [](World& w) {
                    w.responder->Handle(kOpSecurityNodeTrust,
                                        Answer(Production().node_statement_bytes));
                    return Node(w, "relay2.example.net", 443);
                  },
                  kNodeUnavailable},
        RelayCase{"node_statement_of_another_port",
                  [](World& w) {
                    w.responder->Handle(kOpSecurityNodeTrust,
                                        Answer(Production().node_statement_bytes));
                    return Node(w, "relay.example.net", 8443);
                  },
                  kNodeUnavailable},
        RelayCase{"node_statement_of_another_endpoint",
                  [](World& w) {
                    w.responder->Handle(kOpSecurityNodeTrust,
                                        Answer(Production().node_statement_bytes));
                    return Node(w, "", 0, base::Bytes(32, 0x42));
                  },
                  kNodeUnavailable},
        RelayCase{"node_host_in_another_letter_case",
                  [](World& w) { return Node(w, "Relay.example.net", 443); }, kAddressUnavailable,
                  0},
        RelayCase{"node_all_zero_endpoint_id",
                  [](World& w) { return Node(w, "", 0, base::Bytes(32, 0)); }, kNodeUnavailable, 0},
        RelayCase{"node_signed_unavailable",
                  [](World& w) {
                    w.responder->Handle(kOpSecurityNodeTrust, Answer({}, "unavailable"));
                    return Node(w);
                  },
                  kNodeUnavailable},
        RelayCase{"node_tampered_statement",
                  [](World& w) {
                    base::Bytes bad = Production().node_statement_bytes;
                    bad[bad.size() - 1] ^= 0x01;
                    w.responder->Handle(kOpSecurityNodeTrust, Answer(bad));
                    return Node(w);
                  },
                  kNodeUnavailable}),
    [](const ::testing::TestParamInfo<RelayCase>& info) { return info.param.name; });

TEST(RelayRecommendationTest, AttachedNodeHoldsOnlyWithinItsTime) {
  World w;
  auto node = cspconnectioninfo::VerifySecurityNodeForBootstrapAt(
      Production().node_statement_bytes, cspregistrytrust::BootstrapOf(Production()), w.wall.Now());
  ASSERT_TRUE(node) << Text(node);
  RelayRecommendation r = Recommended(Production());
  r.verifiedNode = *node;
  r.verifiedTime = std::make_shared<AuthenticatedTime>(w.clock, *w.clock->Now(), w.wall.Now(),
                                                       std::chrono::milliseconds(500));
  auto attached = VerifiedSecurityNode(r);
  ASSERT_TRUE(attached) << Text(attached);
  EXPECT_EQ(attached->StatementBytes(), Production().node_statement_bytes);
  // The reference outlives its 600 s.
  w.clock->Advance(seconds(601));
  EXPECT_EQ(Text(VerifiedSecurityNode(r)), "Relay recommendation node/time proof expired");
  // A node never verified is not current at any time.
  RelayRecommendation empty_node = Recommended(Production());
  empty_node.verifiedTime = std::make_shared<AuthenticatedTime>(
      w.clock, *w.clock->Now(), w.wall.Now(), std::chrono::milliseconds(500));
  EXPECT_EQ(Text(VerifiedSecurityNode(empty_node)), "Relay recommendation node/time proof expired");
}

}  // namespace
}  // namespace cspregistryv2::clienttest
