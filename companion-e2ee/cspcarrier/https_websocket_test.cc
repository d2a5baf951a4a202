#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "companion-e2ee/cspcarrier/endpoint_dial.h"
#include "companion-e2ee/cspcarrier/https_registry.h"
#include "companion-e2ee/cspcarrier/peer_fixture.h"
#include "companion-e2ee/cspcarrier/websocket.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace cspcarrier {
namespace {

std::string Text(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

class CarrierHTTPSTest : public CarrierPeerTest {
 protected:
  // The HTTPS Registry connection to a python3 peer answering as `mode` says.
  ConnectionPtr Adapter(const std::string& mode,
                        std::shared_ptr<continuous::Clock> clock = continuous::SystemClock()) {
    peer_ = PeerProcess::Python("https_peer.py", Leaf(*ca_, {"registry.test"}), mode);
    EXPECT_TRUE(peer_);
    if (!peer_) return nullptr;
    auto tls = SecureTo(peer_->port, "registry.test");
    EXPECT_TRUE(tls);
    if (!tls) return nullptr;
    return HTTPSRegistry(base::Context::Background(), std::move(*tls), "registry.test:443",
                         std::move(clock));
  }
  std::unique_ptr<PeerProcess> peer_;
};

TEST_F(CarrierHTTPSTest, TheHeaderWaitIsMeasuredOnTheClockHandedIn) {
  auto clock = std::make_shared<continuous::FakeClock>();
  ConnectionPtr conn = Adapter("silent", clock);
  ASSERT_TRUE(conn);
  ASSERT_EQ(RunTask(io_, conn->Write(Span("TW-REGISTRY/2 client"))).count, 20);
  // The peer never answers: once the 10 s wait for its header is armed, the clock reaches it,
  // and that alone ends the read.
  std::thread stepper([&] {
    if (!clock->WaitForPending({std::chrono::seconds(10)})) {
      ADD_FAILURE() << "the header wait was never armed on the clock handed in";
      (void)conn->Close();
      return;
    }
    clock->Advance(std::chrono::seconds(10));
  });
  uint8_t out[16];
  base::IoResult read = RunTask(io_, conn->Read(base::MutableByteSpan(out, sizeof out)));
  stepper.join();
  ASSERT_TRUE(read.err);
  EXPECT_TRUE(base::Is(*read.err, ErrTransportUnavailable));
}

TEST_F(CarrierHTTPSTest, OnePostCarriesTheWritesAndTheReplyIsTheBody) {
  ConnectionPtr conn = Adapter("ok");
  ASSERT_TRUE(conn);
  std::string request = "TW-REGISTRY/2 client " + std::string(kMaxRegistryPostBody - 21, 'r');
  auto first = RunTask(io_, conn->Write(Span(request.substr(0, 86))));
  auto rest = RunTask(io_, conn->Write(Span(request.substr(86))));
  EXPECT_EQ(first.count + rest.count, 16644);
  auto over = RunTask(io_, conn->Write(Span("x")));
  ASSERT_TRUE(over.err);
  EXPECT_TRUE(base::Is(*over.err, ErrTransportUnavailable));

  std::vector<uint8_t> reply(kRegistryReplyBody);
  ASSERT_TRUE(RunTask(io_, ReadFull(*conn, reply)));
  EXPECT_EQ(Text(reply.data(), 11), std::string("\0\0\0\x07\xA2\x01\x41\xB0\x02\x41\x5A", 11));
  EXPECT_EQ(reply.back(), 0xEE);
  uint8_t more[1];
  auto end = RunTask(io_, conn->Read(more));
  EXPECT_EQ(end.count, 0);
  ASSERT_TRUE(end.err);
  EXPECT_TRUE(base::Is(*end.err, base::ErrEOF));
  auto late = RunTask(io_, conn->Write(Span("x")));
  ASSERT_TRUE(late.err);
  EXPECT_TRUE(base::Is(*late.err, ErrTransportUnavailable));

  EXPECT_TRUE(peer_->Printed(
      "{\"method\": \"POST\", \"path\": \"/registry/\", \"host\": \"registry.test:443\", "
      "\"content_type\": \"application/octet-stream\", \"connection\": \"close\", "
      "\"accept_encoding\": null, \"length\": 16644, \"prefix\": \"TW-REGISTRY/2 client \"}"));
  EXPECT_TRUE(conn->RemoteAddress().has_value());
  EXPECT_TRUE(conn->Close());
  auto closed = RunTask(io_, conn->Read(more));
  ASSERT_TRUE(closed.err);
  EXPECT_TRUE(base::Is(*closed.err, ErrClosed));
}

TEST_F(CarrierHTTPSTest, AnyOtherResponseFailsTheFirstReadAndEveryLaterOne) {
  for (const char* mode : {"status201", "length8195", "length8197", "ctype-param", "encoding"}) {
    SCOPED_TRACE(mode);
    ConnectionPtr conn = Adapter(mode);
    ASSERT_TRUE(conn);
    ASSERT_FALSE(RunTask(io_, conn->Write(Span("TW-REGISTRY/2 client x"))).err);
    uint8_t byte[1];
    for (int read = 0; read < 2; ++read) {
      auto r = RunTask(io_, conn->Read(byte));
      EXPECT_EQ(r.count, 0);
      ASSERT_TRUE(r.err);
      EXPECT_TRUE(base::Is(*r.err, ErrTransportUnavailable)) << r.err->Message();
    }
  }
}

class CarrierWebSocketTest : public CarrierPeerTest {
 protected:
  base::Result<ConnectionPtr> Stream(const std::string& mode, const std::string& path,
                                     const std::string& subprotocol) {
    peer_ = PeerProcess::Python("websocket_peer.py", Leaf(*ca_, {"relay.test", "127.0.0.1"}),
                                mode);
    if (!peer_) return base::Fail(base::Error("peer did not start"));
    auto tls = SecureTo(peer_->port, "relay.test");
    if (!tls) return tls;
    return RunTask(io_, DialWebSocket(base::Context::Background(), std::move(*tls),
                                      "relay.test:" + std::to_string(peer_->port), path,
                                      subprotocol, continuous::SystemClock()));
  }
  std::unique_ptr<PeerProcess> peer_;
};

TEST_F(CarrierWebSocketTest, WritesAreMessagesOfAtMost65536AndCloseWriteSendsOneClose) {
  auto stream = Stream("record", "/relay/", "tw-stream-v1");
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_TRUE(peer_->Printed("open /relay/ tw-stream-v1\n"));
  std::vector<uint8_t> data(150000, 0x42);
  auto wrote = RunTask(io_, (*stream)->Write(data));
  EXPECT_EQ(wrote.count, 150000);
  EXPECT_FALSE(wrote.err);
  EXPECT_TRUE(RunTask(io_, (*stream)->Write({})).count == 0);
  ASSERT_TRUE(RunTask(io_, (*stream)->CloseWrite()));
  ASSERT_TRUE(RunTask(io_, (*stream)->CloseWrite()));
  auto after = RunTask(io_, (*stream)->Write(data));
  ASSERT_TRUE(after.err);
  EXPECT_TRUE(base::Is(*after.err, ErrClosed));
  // The peer answers the close; that is the end of the stream for the reader.
  uint8_t byte[1];
  auto end = RunTask(io_, (*stream)->Read(byte));
  ASSERT_TRUE(end.err);
  EXPECT_TRUE(base::Is(*end.err, base::ErrEOF)) << end.err->Message();
  EXPECT_TRUE(peer_->Printed("close 1000\n"));
  EXPECT_EQ(peer_->child->Stdout(),
            "port " + std::to_string(peer_->port) +
                "\nopen /relay/ tw-stream-v1\nbinary 65536\nbinary 65536\nbinary 18928\n"
                "close 1000\n");
  EXPECT_TRUE((*stream)->Close());
  EXPECT_TRUE((*stream)->Close());
}

TEST_F(CarrierWebSocketTest, MessagesJoinIntoOneByteStream) {
  auto stream = Stream("empties", "/media/", "tw-media-access-v1");
  ASSERT_TRUE(stream) << stream.error().Message();
  uint8_t got[64];
  auto read = RunTask(io_, (*stream)->Read(got));
  EXPECT_FALSE(read.err);
  ASSERT_EQ(read.count, 5);
  EXPECT_EQ(Text(got, 5), "hello");
  EXPECT_TRUE(peer_->Printed("open /media/ tw-media-access-v1\n"));
}

TEST_F(CarrierWebSocketTest, ATextMessageOrAnOversizedOneFailsTheRead) {
  {
    auto stream = Stream("text", "/relay/", "tw-stream-v1");
    ASSERT_TRUE(stream);
    uint8_t got[64];
    auto read = RunTask(io_, (*stream)->Read(got));
    ASSERT_TRUE(read.err);
    EXPECT_TRUE(base::Is(*read.err, ErrTransportUnavailable));
    auto next = RunTask(io_, (*stream)->Read(got));
    ASSERT_TRUE(next.err);
    EXPECT_TRUE(base::Is(*next.err, ErrClosed));
  }
  {
    auto stream = Stream("big", "/relay/", "tw-stream-v1");
    ASSERT_TRUE(stream);
    std::vector<uint8_t> got(70000);
    auto read = RunTask(io_, (*stream)->Read(got));
    ASSERT_TRUE(read.err);
    EXPECT_NE(read.err->Message().find("limit"), std::string::npos) << read.err->Message();
  }
}

TEST_F(CarrierWebSocketTest, TheHandshakeWantsTheSubprotocolAndNoExtension) {
  for (const char* mode : {"noproto", "deflate"}) {
    SCOPED_TRACE(mode);
    auto stream = Stream(mode, "/relay/", "tw-stream-v1");
    ASSERT_FALSE(stream);
    EXPECT_TRUE(stream.error().SameAs(ErrTransportUnavailable));
    // The scripted server saw the upgrade, then the connection end.
    EXPECT_TRUE(peer_->Printed("open /relay/ tw-stream-v1\n"));
  }
}

TEST_F(CarrierWebSocketTest, DialEndpointTakesTheWholeRoadToARelay) {
  peer_ = PeerProcess::Python("websocket_peer.py", Leaf(*ca_, {"127.0.0.1"}), "record");
  ASSERT_TRUE(peer_);
  cspconnectioninfo::FixedServiceEndpoint e;
  e.Domain = std::string(cspconnectioninfo::kFixedServiceEndpointDomain);
  e.Service = std::string(cspconnectioninfo::kServiceRelayFrame);
  e.HostKind = std::string(cspconnectioninfo::kHostKindIPLiteral);
  e.Host = "127.0.0.1";
  e.Port = peer_->port;
  e.NetworkPolicy = std::string(cspconnectioninfo::kPolicyTestLoopback);
  e.AllowedTargets = {cspconnectioninfo::IPPrefixOf(*cspconnectioninfo::Prefix::Parse("127.0.0.0/8"))};
  e.Carrier = std::string(cspconnectioninfo::kCarrierWSS);
  e.EndpointID = cspwire::ByteString(*cspconnectioninfo::EndpointID(e));
  auto stream = RunTask(
      io_, DialEndpoint(base::Context::Background(), &clock_, continuous::SystemClock(), e));
  ASSERT_TRUE(stream) << stream.error().Message();
  auto wrote = RunTask(io_, (*stream)->Write(Span("relay")));
  EXPECT_EQ(wrote.count, 5);
  EXPECT_TRUE(peer_->Printed("open /relay/ tw-stream-v1\nbinary 5\n"));
  EXPECT_TRUE((*stream)->Close());
  // The close frame and the close itself run on the executor. The frame has 5 ms to go out, which
  // a loaded machine may not give it; the peer then sees the connection end without it (1006).
  io_.restart();
  io_.run();
  EXPECT_TRUE(peer_->child->WaitForStdout(
      [](const std::string& out) {
        return out.find("close 1000\n") != std::string::npos ||
               out.find("close 1006\n") != std::string::npos;
      },
      nativestream::kServerBound))
      << peer_->child->Stdout();
}

}  // namespace
}  // namespace cspcarrier
