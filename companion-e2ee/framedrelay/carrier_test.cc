// The relay's WebSocket carrier: a real WebSocket front over TLS before the relay server.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "companion-e2ee/cspcarrier/peer_fixture.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/framedrelay/connection.h"
#include "companion-e2ee/framedrelay/test_support.h"
#include "testing/relayserve/relay_peer.h"

namespace framedrelay {
namespace {

using cspcarrier::RunTask;

class FramedRelayOverServerCarrier : public cspcarrier::CarrierPeerTest {};

TEST_F(FramedRelayOverServerCarrier, ControllerThroughTheWebSocketFront) {
  auto relay = relayserve::RelayProcess::Start();
  ASSERT_TRUE(relay) << relay.error().Message();
  const char* source = getenv("TW_SOURCE_DIR");
  const std::string script =
      std::string(source ? source : ".") + "/companion-e2ee/framedrelay/peers/relay_front.py";
  auto issued = Leaf(*ca_, {"127.0.0.1"});
  auto front = cspcarrier::PeerProcess::Start({"/usr/bin/python3", script, issued.cert_file,
                                               issued.key_file, std::to_string((*relay)->port())},
                                              "port ");
  ASSERT_TRUE(front);

  Carrier carrier;
  cspconnectioninfo::FixedServiceEndpoint& e = carrier.Endpoint;
  e.Domain = std::string(cspconnectioninfo::kFixedServiceEndpointDomain);
  e.Service = std::string(cspconnectioninfo::kServiceRelayFrame);
  e.HostKind = std::string(cspconnectioninfo::kHostKindIPLiteral);
  e.Host = "127.0.0.1";
  e.Port = front->port;
  e.NetworkPolicy = std::string(cspconnectioninfo::kPolicyTestLoopback);
  e.AllowedTargets = {
      cspconnectioninfo::IPPrefixOf(*cspconnectioninfo::Prefix::Parse("127.0.0.0/8"))};
  e.Carrier = std::string(cspconnectioninfo::kCarrierWSS);
  e.EndpointID = cspwire::ByteString(*cspconnectioninfo::EndpointID(e));
  carrier.Now = &clock_;

  const std::string locator(64, '5');
  const std::string direct_address = "127.0.0.1:" + std::to_string((*relay)->port());
  const std::string front_address = "127.0.0.1:" + std::to_string(front->port);
  RunTask(io_, [&]() -> Task<void> {
    const base::Context ctx;
    auto endpoint = co_await DialEndpointWithProductAdmission(
        ctx, direct_address, "endpoint-handle-000000000", locator, 0, nullptr);
    EXPECT_TRUE(endpoint) << endpoint.error().Message();
    auto handle = co_await resolve(ctx, front_address, locator, {&carrier, 1}, nullptr);
    EXPECT_TRUE(handle) << handle.error().Message();
    if (handle) EXPECT_EQ(*handle, "endpoint-handle-000000000");
    auto controller =
        co_await DialWithCarrier(ctx, front_address, "controller", "controller-handle-0000000",
                                 locator, 0, nullptr, carrier);
    EXPECT_TRUE(controller) << controller.error().Message();
    if (!endpoint || !controller) co_return;
    EXPECT_TRUE(co_await (*endpoint)->Write(ctx, kKindOffer, Hello{"offer", 1}));
    Hello got;
    EXPECT_TRUE(co_await (*controller)->Read(ctx, kKindOffer, &got));
    EXPECT_EQ(got.name, "offer");
    EXPECT_TRUE(co_await (*controller)->Write(ctx, kKindSecureFrame, Secure("w1", "request")));
    SecureFrame frame;
    EXPECT_TRUE(co_await (*endpoint)->Read(ctx, kKindSecureFrame, &frame));
    EXPECT_EQ(frame.RequestID, "w1");
    (*controller)->Close();
    (*endpoint)->Close();
  }());
  io_.restart();
  io_.run();
}

}  // namespace
}  // namespace framedrelay
