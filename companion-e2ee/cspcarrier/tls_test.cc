/*
 * Exercises Secure against live peers on the loopback address: openssl s_server for the handshakes
 * that should succeed or be refused, and a bare acceptor for one that never finishes. The fixture
 * supplies the authorities, the dialling and a fake clock set to June 2030, and the certificate
 * dates are chosen around that clock. Client and in-process peer share the fixture's io_, which
 * advances only inside RunTask.
 */
#include "companion-e2ee/cspcarrier/tls.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <memory>
#include <string>

#include "companion-e2ee/cspcarrier/peer_fixture.h"

namespace cspcarrier {
namespace {

// `openssl s_server` for one connection: it prints what it receives and sends what is written to
// its standard input.
std::unique_ptr<PeerProcess> OpensslServer(const testca::Issued& issued) {
  // Port 0 lets the system pick a free port, which is then read from the text after the marker.
  // With -naccept 1 the server exits after one connection, so each handshake needs a server of its
  // own.
  return PeerProcess::Start({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                             issued.cert_file, "-key", issued.key_file, "-naccept", "1", "-alpn",
                             "http/1.1"},
                            "ACCEPT 127.0.0.1:");
}

TEST_F(CarrierPeerTest, SecureTalksToOpensslAtTheCallersClock) {
  auto server = OpensslServer(Leaf(*ca_, {"registry.test"}, 2030, 2031));
  ASSERT_TRUE(server);
  auto tls = SecureTo(server->port, "registry.test");
  ASSERT_TRUE(tls) << tls.error().Message();
  EXPECT_TRUE(server->Printed("ALPN protocols advertised by the client: http/1.1"));

  const std::string ping = "ping from the carrier\n";
  auto wrote = RunTask(io_, (*tls)->Write(Span(ping)));
  EXPECT_EQ(wrote.count, static_cast<int64_t>(ping.size()));
  EXPECT_FALSE(wrote.err);
  EXPECT_TRUE(server->Printed(ping));

  // s_server forwards its standard input line by line, so the newline is part of the five bytes
  // read back.
  ASSERT_TRUE(server->child->WriteStdin(Span("pong\n")));
  uint8_t got[5];
  auto read = RunTask(io_, ReadFull(**tls, got));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 5), "pong\n");
  EXPECT_TRUE((*tls)->RemoteAddress().has_value());
  // Closing twice must succeed both times, and a read after that reports ErrClosed rather than an
  // end of stream.
  EXPECT_TRUE((*tls)->Close());
  EXPECT_TRUE((*tls)->Close());
  auto after = RunTask(io_, (*tls)->Read(got));
  ASSERT_TRUE(after.err);
  EXPECT_TRUE(base::Is(*after.err, ErrClosed));
}

TEST_F(CarrierPeerTest, SecureAcceptsAnIPLiteralName) {
  auto server = OpensslServer(Leaf(*ca_, {"127.0.0.1"}, 2030, 2031));
  ASSERT_TRUE(server);
  auto tls = SecureTo(server->port, "127.0.0.1");
  EXPECT_TRUE(tls) << tls.error().Message();
}

TEST_F(CarrierPeerTest, SecureRefusesWhatTheCertificateDoesNotProve) {
  // Each case breaks one condition and leaves the others good. With the clock at June 2030, a
  // certificate for 2020 to 2029 has expired and one for 2031 to 2032 has not begun.
  struct Case {
    const char* what;
    bool trusted;
    std::string name;
    int from_year, to_year;
  } cases[] = {
      {"another name", true, "other.test", 2030, 2031},
      {"an untrusted authority", false, "registry.test", 2030, 2031},
      {"expired at the caller's clock", true, "registry.test", 2020, 2029},
      {"not yet valid at the caller's clock", true, "registry.test", 2031, 2032},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = OpensslServer(
        Leaf(c.trusted ? *ca_ : *other_, {"registry.test"}, c.from_year, c.to_year));
    ASSERT_TRUE(server);
    auto tls = SecureTo(server->port, c.name);
    ASSERT_FALSE(tls);
    EXPECT_TRUE(base::Is(tls.error(), ErrTransportUnavailable));
  }
}

TEST_F(CarrierPeerTest, SecureRefusesMissingArgumentsAndClosesTheConnection) {
  auto server = OpensslServer(Leaf(*ca_, {"registry.test"}, 2030, 2031));
  ASSERT_TRUE(server);
  auto tcp = Dial(server->port);
  ASSERT_TRUE(tcp);
  // The connection is moved in, so only Secure can close it; the server's exit below is the proof
  // that it did.
  auto none = RunTask(io_, Secure(base::Context::Background(), std::move(*tcp), "", &clock_));
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrTransportUnavailable));
  // s_server sees the connection end without a handshake and exits.
  EXPECT_EQ(server->child->Wait(kPeerBound), 0);

  auto no_conn = RunTask(io_, Secure(base::Context::Background(), nullptr, "x", &clock_));
  EXPECT_FALSE(no_conn);
}

TEST_F(CarrierPeerTest, SecureEndsWhenTheContextEnds) {
  // A peer that takes the client's first handshake bytes, ends the context and never answers.
  namespace asio = boost::asio;
  asio::ip::tcp::acceptor silent(io_, {asio::ip::make_address("127.0.0.1"), 0});
  auto tcp = Dial(silent.local_endpoint().port());
  ASSERT_TRUE(tcp);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The peer socket lives outside the coroutine so that it stays open once the coroutine returns.
  // Were it closed there, the handshake could fail from the lost connection instead of the ended
  // context.
  asio::ip::tcp::socket peer(io_);
  uint8_t hello[16];
  // Nothing runs yet: the accept starts when RunTask below drives the loop, and the connection
  // made by Dial waits in the listen queue until then.
  asio::co_spawn(
      io_,
      [&]() -> Task<void> {
        peer = co_await silent.async_accept(asio::use_awaitable);
        co_await peer.async_read_some(asio::buffer(hello), asio::use_awaitable);
        cancel();
      },
      asio::detached);
  auto result = RunTask(io_, Secure(ctx, std::move(*tcp), "registry.test", &clock_));
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), ErrTransportUnavailable));
  EXPECT_EQ(hello[0], 0x16);  // a TLS handshake record had begun
}

}  // namespace
}  // namespace cspcarrier
