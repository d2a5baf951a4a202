/*
 * Runs the media credential exchange end to end: a test Registry answers the transport request,
 * and a separate Python process plays the media access service whose certificate that answer pins.
 * A test sets the answer with Answer, then Request builds a client, dials the peer on loopback and
 * supplies a permit signed by the test parties. The fixture's world owns the clocks, so expiry is
 * staged by moving wall time rather than by waiting. Outcomes are compared by message text, and
 * the peer's printed lines show how far an exchange got. Reply lengths and description rules are
 * also tested directly, without a connection.
 */
#include "companion-e2ee/cspregistryv2/client/media_credentials.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <fstream>
#include <iterator>
#include <thread>

#include "companion-e2ee/cspcarrier/websocket.h"
#include "companion-e2ee/cspregistryv2/client/test_world.h"
#include "companion-e2ee/internal/turnaccess/test_permits.h"
#include "testing/nativestream/child_process.h"
#include "testing/nativestream/server_process.h"

namespace cspregistryv2::clienttest {
namespace {

// A rejection means the admission itself was refused, by the service's reply or because the
// request names another connection's binding. Failed handshakes, malformed replies and expired
// answers give the unavailable text instead.
const std::string kRejected = "Media session admission rejected";
const std::string kUnavailable = "Media Relay credential issuer unavailable";

// The independent media access service, with the certificate it made for itself.
struct MediaPeer {
  // The peer writes its own certificate, so the file is read only after Launch returns. Tests
  // assert started before they use the certificate.
  explicit MediaPeer(std::vector<std::string> options) {
    const char* source = getenv("TW_SOURCE_DIR");
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        std::string(source ? source : ".") + "/testing/registry/media_access_peer.py", dir.path(),
        "ws"};
    argv.insert(argv.end(), options.begin(), options.end());
    started = server.Launch(argv, "port ");
    std::ifstream in(dir.path() + "/cert.der", std::ios::binary);
    certificate.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Creates the file that a peer started with "hold" waits for. The temporary stream closes at the
  // end of the statement, so the byte is written before this returns.
  void Release() { std::ofstream(dir.path() + "/go").put('1'); }

  // Declared before the server so that it is destroyed after it: the process's directory outlives
  // the process object.
  nativestream::TempDir dir;
  nativestream::ServerProcess server;
  base::Bytes certificate;
  bool started = false;
};

// Does not call ValidateAt, so a test can serve a description that breaks the rules, such as the
// 254-byte name in TLSNameLengths.
base::Bytes Description(base::ByteSpan certificate, const std::string& name = "media.test") {
  MediaTransportDescription d{.Domain = std::string(kMediaTransportDomain),
                              .TLSName = name,
                              .ALPN = std::string(kMediaAccessALPN),
                              .Certificate = cspwire::ByteString(certificate)};
  return *cspwire::MarshalExact(d);
}

class MediaCredentialsTest : public ::testing::Test {
 protected:
  // A client of the test Registry whose media dial reaches `peer` at /media/.
  std::shared_ptr<Client> MediaClient(uint16_t port) {
    // The random source and both clocks belong to world_, so the client must not outlive the
    // fixture.
    ClientParts parts;
    parts.trust = world_.trust;
    parts.dial = LoopbackDial(world_.responder->port());
    // The port is captured by value because the dial runs after MediaClient has returned.
    parts.mediaDial = [port](const base::Context& ctx,
                             const CheckFunc&) -> cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> {
      auto tcp = co_await cspcarrier::DialTcp(ctx, {boost::asio::ip::make_address("127.0.0.1"), port});
      if (!tcp) co_return base::Fail(tcp.error());
      co_return co_await cspcarrier::DialWebSocket(ctx, std::move(*tcp),
                                                   "127.0.0.1:" + std::to_string(port), "/media/",
                                                   "tw-media-access-v1", continuous::SystemClock());
    };
    parts.random = &world_.random;
    ClientClocks clocks;
    clocks.continuous = world_.clock;
    clocks.wall = continuous::BorrowedWallClock(world_.wall);
    return Client::newWithClocks(std::move(parts), std::move(clocks));
  }

  void Answer(base::Bytes description, uint64_t life_ms = 0) {
    world_.responder->Handle(kOpMediaTransport, [description, life_ms](const ServiceRequest&) {
      return registry::Reply{.result = description, .life_ms = life_ms};
    });
  }

  // The peer's permit for the connection's binding, signed by the agent.
  MediaRequestBuilder Builder(std::optional<turnaccess::Bytes32> use_binding = std::nullopt) {
    return [this, use_binding](const base::Context&, const std::string& audience,
                               const turnaccess::Bytes32& binding)
               -> cspcarrier::Task<base::Result<MediaSessionRequest>> {
      // Recorded before any override, so it is the connection's own binding even when use_binding
      // replaces it in the signed request.
      seen_binding_ = binding;
      MediaSessionRequest out;
      // One call makes the request and fills the grant, so the grant the client expects matches
      // the permit that was signed.
      base::Bytes request = parties_.SessionRequestFor(world_.wall.Now(), audience,
                                                       use_binding.value_or(binding), &out.grant);
      out.request.assign(request.begin(), request.end());
      co_return out;
    };
  }

  base::Result<turnaccess::Credentials> Request(const MediaPeer& peer,
                                                std::optional<turnaccess::Bytes32> use = {}) {
    auto client = MediaClient(peer.server.port);
    // The task takes its builder by reference, and the temporary lives until Run returns only
    // because both stand in one expression. Storing the task and running it in a later statement
    // would leave that reference dangling.
    return world_.Run(RequestMediaCredentials(client, base::Context::Background(), Builder(use)));
  }

  World world_;
  turnaccess::testing::Parties parties_;
  // Empty until a builder has run, so a value also shows that the exchange got as far as asking
  // for a session request.
  std::optional<turnaccess::Bytes32> seen_binding_;
};

TEST_F(MediaCredentialsTest, CredentialsForTheAdmittedGrant) {
  MediaPeer peer({});
  ASSERT_TRUE(peer.started);
  Answer(Description(peer.certificate));
  auto credentials = Request(peer);
  ASSERT_TRUE(credentials) << credentials.error().Message();
  EXPECT_EQ(credentials->NodeID, "turn-1.test");
  EXPECT_EQ(credentials->URLs.size(), 2u);
  // The printable form must not give away the credential.
  EXPECT_EQ(credentials->String(), "TURN credentials [redacted]");
  EXPECT_TRUE(peer.server.Printed("closed\n"));
  ASSERT_EQ(world_.responder->Received().size(), 1u);
  EXPECT_EQ(world_.responder->Received()[0].Operation, kOpMediaTransport);
}

TEST_F(MediaCredentialsTest, RepliesOfTheService) {
  // Lengths 0 and 4097 lie just outside the accepted 1 to 4096, and "trailing" breaks the exact
  // decoding. Only the service's own refusal comes back as a rejection.
  struct Case {
    std::string reply;
    std::string error;
  } cases[] = {
      {"len0", kUnavailable},     {"len4097", kUnavailable}, {"trailing", kUnavailable},
      {"digest", kUnavailable},   {"rejected", kRejected},
  };
  for (const Case& c : cases) {
    MediaPeer peer({"reply=" + c.reply});
    ASSERT_TRUE(peer.started);
    Answer(Description(peer.certificate));
    EXPECT_EQ(Text(Request(peer)), c.error) << c.reply;
  }
}

TEST_F(MediaCredentialsTest, ReplyLengths) {
  // The header is big-endian: 00 00 10 00 is 4096 and passes, 00 00 10 01 is 4097 and fails. The
  // last case has the top bit set, which a signed 32-bit reading would turn negative.
  struct Case {
    base::Bytes header;
    bool valid;
  } cases[] = {
      {{0, 0, 0, 0}, false},    {{0, 0, 0, 1}, true},       {{0, 0, 0x10, 0}, true},
      {{0, 0, 0x10, 1}, false}, {{0x80, 0, 0, 1}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(static_cast<bool>(mediaReplyLength(c.header)), c.valid);
}

TEST_F(MediaCredentialsTest, ServicesThatFailTheHandshake) {
  MediaPeer other({});
  ASSERT_TRUE(other.started);
  struct Case {
    const char* what;
    std::vector<std::string> options;
    // Makes the Registry pin a different peer's certificate, while the dialled peer itself is
    // started without options.
    bool pin_other;
  } cases[] = {
      {"TLS 1.2", {"tls12"}, false},
      {"another protocol", {"alpn=tw-media-access/2"}, false},
      {"another certificate", {}, true},
      {"no serverAuth usage", {"noeku"}, false},
  };
  for (const Case& c : cases) {
    MediaPeer peer(c.options);
    ASSERT_TRUE(peer.started);
    Answer(Description(c.pin_other ? other.certificate : peer.certificate));
    EXPECT_EQ(Text(Request(peer)), kUnavailable) << c.what;
    // The handshake has to fail before a session request is written. The leading newline makes the
    // search match only a line that begins with "request".
    EXPECT_FALSE(peer.server.child->Stdout().find("\nrequest ") != std::string::npos) << c.what;
  }
}

TEST_F(MediaCredentialsTest, TLSNameLengths) {
  // Four labels of 63, 63, 63 and 61 bytes: 253 in all.
  const std::string label(63, 'm');
  const std::string longest = label + "." + label + "." + label + "." + std::string(61, 'm');
  ASSERT_EQ(longest.size(), 253u);
  MediaPeer peer({"name=" + longest});
  ASSERT_TRUE(peer.started);
  Answer(Description(peer.certificate, longest));
  EXPECT_EQ(Text(Request(peer)), "ok");
  // One more byte makes 254 in all, while the last label, now 62 bytes, still fits the 63 allowed
  // for a DNS label.
  Answer(Description(peer.certificate, longest + "m"));
  EXPECT_EQ(Text(Request(peer)), kUnavailable);
}

TEST_F(MediaCredentialsTest, DescriptionRules) {
  MediaPeer peer({});
  ASSERT_TRUE(peer.started);
  MediaTransportDescription good;
  ASSERT_TRUE(cspwire::UnmarshalExact(Description(peer.certificate), good));
  const continuous::WallTime now = world_.wall.Now();
  // The unchanged description must pass first, otherwise the refusals below would prove nothing
  // about the faults.
  ASSERT_TRUE(good.ValidateAt(now));
  std::vector<std::pair<const char*, std::function<void(MediaTransportDescription&)>>> faults = {
      {"colon", [](auto& d) { d.TLSName = "media.test:443"; }},
      {"at", [](auto& d) { d.TLSName = "user@media.test"; }},
      {"another name", [](auto& d) { d.TLSName = "other.test"; }},
      {"alpn", [](auto& d) { d.ALPN = "tw-media-access/2"; }},
      {"node with dash", [](auto& d) { d.RecommendedNode = "-turn"; }},
      {"node upper", [](auto& d) { d.RecommendedNode = "Turn"; }},
      {"not a certificate", [](auto& d) { d.Certificate = cspwire::ByteString({0x30, 0x01, 0x00}); }},
      {"certificate over 4096",
       [](auto& d) { d.Certificate = cspwire::ByteString(base::Bytes(4097, 0x30)); }},
  };
  for (auto& [what, fault] : faults) {
    MediaTransportDescription d = good;
    fault(d);
    auto st = d.ValidateAt(now);
    ASSERT_FALSE(st) << what;
    // The faults share one message, so the caller is not told which rule failed.
    EXPECT_EQ(st.error().Message(), "Media Relay credential configuration rejected");
  }
  MediaTransportDescription node = good;
  node.RecommendedNode = "t0-._x";
  EXPECT_TRUE(node.ValidateAt(now));
  // The certificate is valid from 2025 to 2028 only.
  EXPECT_FALSE(good.ValidateAt(registry::FromUnixMS(1893456000000)));
  // A default-constructed time is refused too.
  EXPECT_FALSE(good.ValidateAt(continuous::WallTime()));
}

TEST_F(MediaCredentialsTest, RequestFromAnEarlierConnectionRefusedBeforeWriting) {
  MediaPeer peer({});
  ASSERT_TRUE(peer.started);
  Answer(Description(peer.certificate));
  ASSERT_EQ(Text(Request(peer)), "ok");
  ASSERT_TRUE(seen_binding_);
  // Copied, because the second request overwrites seen_binding_.
  const turnaccess::Bytes32 earlier = *seen_binding_;
  EXPECT_EQ(Text(Request(peer, earlier)), kRejected);
  EXPECT_NE(*seen_binding_, earlier);
  // The client itself refuses the stale binding: the peer sees the connection but no request on
  // it.
  EXPECT_TRUE(peer.server.Printed("no request\n"));
}

TEST_F(MediaCredentialsTest, AnswerExpiringMidExchange) {
  MediaPeer peer({"hold"});
  ASSERT_TRUE(peer.started);
  Answer(Description(peer.certificate), /*life_ms=*/5000);
  base::Result<turnaccess::Credentials> result = base::Fail(base::Error("not run"));
  // Runs on its own thread because the call blocks while the peer holds its reply.
  std::thread call([&] { result = Request(peer); });
  // The service has read the request and holds its reply; the answer expires meanwhile.
  const bool read = peer.server.Printed("request ");
  // The answer lives 5 seconds, so 6 puts it one second past its end. Moving the clock before the
  // peer has read the request would test expiry at an earlier step.
  world_.wall.Set(world_.wall.Now() + std::chrono::seconds(6));
  peer.Release();
  // Joined before the assertion below, since a failed ASSERT returns at once and destroying a
  // joinable thread ends the process.
  call.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(Text(result), kUnavailable);
}

TEST_F(MediaCredentialsTest, UnavailableAnswerAndMissingClient) {
  world_.responder->Handle(kOpMediaTransport, [](const ServiceRequest&) {
    return registry::Reply{.status = "unavailable"};
  });
  MediaPeer peer({});
  ASSERT_TRUE(peer.started);
  EXPECT_EQ(Text(Request(peer)), kUnavailable);
  EXPECT_FALSE(peer.server.child->Stdout().find("\nrequest ") != std::string::npos);
  // A null Registry client has to come back as an error from the call rather than a crash.
  auto none = MediaCredentialClient::Over(nullptr);
  EXPECT_EQ(Text(world_.Run(none.RequestMediaCredentials(base::Context::Background(), Builder()))),
            "Registry Media client unavailable");
}

}  // namespace
}  // namespace cspregistryv2::clienttest
