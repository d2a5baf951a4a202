// The relay server as the LAN rendezvous runs it, started as the program tw-relay-serve and
// reached over loopback sockets.
#include "companion-e2ee/internetrelay/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "companion-e2ee/cspidentity/service_records.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/internal/relaywire/frame.h"
#include "companion-e2ee/internal/relaywire/test_client_hello.h"
#include "testing/relayserve/relay_peer.h"
#include "testing/scale/scale.h"

namespace internetrelay {
namespace {

using relaywire::FrameLength;
using relaywire::kFrameLengthSize;
using relaywire::PutFrameLength;
using relaywire::TestClientHelloMessage;
using relaywire::TestHandshakeRecords;
using namespace std::chrono_literals;
using relayserve::Peer;
using relayserve::RelayProcess;

std::unique_ptr<RelayProcess> StartRelay(std::vector<std::string> args = {}) {
  auto relay = RelayProcess::Start(std::move(args));
  EXPECT_TRUE(relay) << relay.error().Message();
  return relay ? std::move(*relay) : nullptr;
}

std::unique_ptr<Peer> Dial(const RelayProcess& relay, const std::string& source = "") {
  auto peer = relay.Connect(source);
  EXPECT_TRUE(peer) << peer.error().Message();
  return peer ? std::move(*peer) : nullptr;
}

// A handle of 24 characters that differs by `n`.
std::string Handle(int n) {
  std::string h = "handle-" + std::to_string(n);
  h.resize(24, 'x');
  return h;
}

std::string Hex64(char c) { return std::string(64, c); }

base::Bytes Frame(std::string_view payload) {
  uint8_t prefix[kFrameLengthSize];
  PutFrameLength(static_cast<uint32_t>(payload.size()), prefix);
  base::Bytes out(prefix, prefix + kFrameLengthSize);
  base::Append(out, base::AsBytes(payload));
  return out;
}

const base::Bytes kKeepalive = {0, 0, 0, 0};

// Sends one line and returns the relay's reply line.
std::string Say(Peer& peer, const std::string& line) {
  EXPECT_TRUE(peer.Send(line + "\n"));
  return peer.ReadLine();
}

// The relay closed the connection without sending anything further.
void ExpectClosedSilently(Peer& peer, const std::string& what) {
  base::Bytes rest;
  EXPECT_TRUE(peer.ReadToEnd(&rest)) << what;
  EXPECT_TRUE(rest.empty()) << what << ": " << base::AsText(rest);
}

// Registers both sides of a frame pair under `handle`.
std::pair<std::unique_ptr<Peer>, std::unique_ptr<Peer>> FramePair(const RelayProcess& relay,
                                                                  const std::string& handle) {
  auto endpoint = Dial(relay);
  EXPECT_EQ(Say(*endpoint, "TW-RELAY/1 frame endpoint " + handle), "OK\n");
  auto controller = Dial(relay);
  EXPECT_EQ(Say(*controller, "TW-RELAY/1 frame controller " + handle), "OK\n");
  return {std::move(endpoint), std::move(controller)};
}

TEST(RelayServe, LinesAndExactReplies) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  const std::string h = Handle(0);
  const std::string loc = "sha256:" + Hex64('a');
  std::string padded = "TW-RELAY/1 frame endpoint " + Handle(3);
  padded.resize(4095, ' ');  // with its LF exactly the longest line read
  struct Case {
    std::string sent;  // LF added
    std::string reply;
  } cases[] = {
      {"TW-RELAY/1 frame endpoint " + std::string(23, 'a'), "ERR invalid registration\n"},
      {"TW-RELAY/1 frame endpoint " + Handle(1), "OK\n"},
      {"TW-RELAY/1 frame endpoint " + std::string(128, 'z'), "OK\n"},
      {"  TW-RELAY/1\tframe endpoint " + Handle(2) + " \r", "OK\n"},
      {padded, "OK\n"},
      {"TW-RELAY/1 frame endpoint Handle-with-upper-case", "ERR invalid registration\n"},
      {"TW-RELAY/1 raw controller " + h, "ERR invalid role\n"},
      {"TW-RELAY/1 raw endpoint " + h + " " + loc, "ERR invalid role\n"},
      {"TW-RELAY/1 frame endpoint " + h + " sha256:" + std::string(63, 'a'), "ERR invalid role\n"},
      {"TW-RELAY/1 frame endpoint " + h + " sha256:" + std::string(65, 'a'), "ERR invalid role\n"},
      {"TW-RELAY/1 frame endpoint " + h + " sha256:" + std::string(64, 'A'), "ERR invalid role\n"},
      {"TW-RELAY/1 resolve controller sha256:" + std::string(63, 'a'), "ERR locator unavailable\n"},
      {"TW-RELAY/1 resolve controller sha256:" + std::string(65, 'a'), "ERR locator unavailable\n"},
      {"TW-RELAY/1 resolve controller public:" + std::string(64, 'A'), "ERR locator unavailable\n"},
      {"TW-RELAY/1 resolve controller " + loc, "ERR locator unavailable\n"},
      {"TW-RELAY/1 frame endpoint " + h + " " + loc + " proof:!!", "ERR invalid registration\n"},
      {"TW-RELAY/1 identity client short", "ERR invalid registration\n"},
      {"", "ERR invalid registration\n"},
      {"TW-RELAY/3 frame endpoint " + h, "ERR invalid registration\n"},
  };
  std::vector<std::unique_ptr<Peer>> waiting;
  for (const Case& c : cases) {
    auto peer = Dial(*relay);
    ASSERT_TRUE(peer);
    EXPECT_EQ(Say(*peer, c.sent), c.reply) << c.sent;
    if (c.reply == "OK\n") {
      waiting.push_back(std::move(peer));
    } else {
      ExpectClosedSilently(*peer, c.sent);
    }
  }

  // A line and the first frame in one packet.
  auto early = Dial(*relay);
  const std::string line = "TW-RELAY/1 frame endpoint " + Handle(4) + "\n";
  base::Bytes packet(line.begin(), line.end());
  base::Append(packet, Frame("first"));
  ASSERT_TRUE(early->Send(packet));
  EXPECT_EQ(early->ReadLine(), "ERR early payload\n");
  ExpectClosedSilently(*early, "early payload");

  // A raw and a frame endpoint under one handle.
  auto raw = Dial(*relay);
  EXPECT_EQ(Say(*raw, "TW-RELAY/1 raw endpoint " + Handle(5)), "OK\n");
  auto frame = Dial(*relay);
  EXPECT_EQ(Say(*frame, "TW-RELAY/1 frame endpoint " + Handle(5)),
            "ERR route already registered\n");
}

TEST(RelayServe, SilentCloses) {
  auto relay = StartRelay({"-fake-clock"});
  ASSERT_TRUE(relay);
  std::string too_long = "TW-RELAY/1 frame endpoint " + Handle(0);
  too_long.resize(4096, ' ');  // 4097 bytes with the LF
  const std::string route = std::string(42, 'A') + "E";
  const std::string lines[] = {
      too_long,
      "TW-REGISTRY/2 client " + Hex64('0'),
      "TW-RELAY/2 frame endpoint " + route,
  };
  for (const std::string& line : lines) {
    auto peer = Dial(*relay);
    ASSERT_TRUE(peer->Send(line + "\n"));
    ExpectClosedSilently(*peer, line.substr(0, 40));
  }
  // A line without its LF before the stream ends, and no line at all until the handshake time.
  auto cut = Dial(*relay);
  ASSERT_TRUE(cut->Send("TW-RELAY/1 frame endpoint " + Handle(1)));
  cut->CloseWrite();
  ExpectClosedSilently(*cut, "no LF");
  auto silent = Dial(*relay);
  auto slow = Dial(*relay);
  ASSERT_TRUE(slow->Send("TW-RELAY/1 frame"));
  ASSERT_TRUE(slow->WaitRelayHasRead(relay->port()));
  ASSERT_TRUE(relay->Advance(10s));
  ExpectClosedSilently(*silent, "no line");
  ExpectClosedSilently(*slow, "half a line");
}

TEST(RelayServe, ReplacementCapacityAndExpiry) {
  auto relay = StartRelay({"-fake-clock", "-max-waiting=2", "-registration-ttl-ms=1000"});
  ASSERT_TRUE(relay);
  auto first = Dial(*relay);
  EXPECT_EQ(Say(*first, "TW-RELAY/1 frame endpoint " + Handle(1)), "OK\n");
  auto second = Dial(*relay);
  EXPECT_EQ(Say(*second, "TW-RELAY/1 frame endpoint " + Handle(1)), "OK\n");
  ExpectClosedSilently(*first, "replaced endpoint");

  auto other = Dial(*relay);
  EXPECT_EQ(Say(*other, "TW-RELAY/1 frame controller " + Handle(2)), "OK\n");
  auto refused = Dial(*relay);
  EXPECT_EQ(Say(*refused, "TW-RELAY/1 frame endpoint " + Handle(3)),
            "ERR relay capacity reached\n");
  ExpectClosedSilently(*refused, "capacity");

  // Pairing with a waiting registration needs no room; the pair forwards both ways.
  auto controller = Dial(*relay);
  EXPECT_EQ(Say(*controller, "TW-RELAY/1 frame controller " + Handle(1)), "OK\n");
  ASSERT_TRUE(controller->Send(Frame("to endpoint")));
  EXPECT_EQ(second->Read(4 + 11), Frame("to endpoint"));
  ASSERT_TRUE(second->Send(Frame("back")));
  EXPECT_EQ(controller->Read(4 + 4), Frame("back"));

  // The one still waiting expires with its lifetime and is closed without a further byte.
  ASSERT_TRUE(relay->Advance(1000ms));
  ExpectClosedSilently(*other, "expired");
  // The pair is not a waiting registration and lives on.
  ASSERT_TRUE(controller->Send(Frame("still")));
  EXPECT_EQ(second->Read(4 + 5), Frame("still"));
}

TEST(RelayServe, KeepalivesAndFrameLimit) {
  auto relay = StartRelay({"-fake-clock", "-idle-timeout-ms=1000", "-max-frame-bytes=1024"});
  ASSERT_TRUE(relay);
  auto [endpoint, controller] = FramePair(*relay, Handle(1));
  const std::string exact(1024, 'f');
  base::Bytes sent = kKeepalive;
  base::Append(sent, Frame(exact));
  ASSERT_TRUE(controller->Send(sent));
  EXPECT_EQ(endpoint->Read(4 + 1024), Frame(exact));  // the keepalive never arrives

  // Keepalives alone keep both directions alive past the idle time.
  ASSERT_TRUE(relay->Advance(600ms));
  ASSERT_TRUE(endpoint->Send(kKeepalive));
  ASSERT_TRUE(controller->Send(kKeepalive));
  ASSERT_TRUE(endpoint->WaitRelayHasRead(relay->port()));
  ASSERT_TRUE(controller->WaitRelayHasRead(relay->port()));
  ASSERT_TRUE(relay->Advance(600ms));
  ASSERT_TRUE(endpoint->Send(Frame("alive")));
  EXPECT_EQ(controller->Read(4 + 5), Frame("alive"));

  // One byte over the limit ends the pair.
  ASSERT_TRUE(endpoint->Send(Frame(std::string(1025, 'g'))));
  ExpectClosedSilently(*controller, "oversized frame");
  base::Bytes ignored;
  EXPECT_TRUE(endpoint->ReadToEnd(&ignored));
}

// Frames sent back to back, one larger than what the relay reads at once among them, arrive
// whole and in order without the keepalive between them; a frame the sender leaves unfinished
// never reaches the peer, which sees the end right behind the last whole frame.
TEST(RelayServe, OnlyWholeFramesArriveInTheOrderSent) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto [endpoint, controller] = FramePair(*relay, Handle(3));
  const base::Bytes first = Frame("first");
  const base::Bytes large = Frame(std::string(300000, 'l'));
  const base::Bytes last = Frame(std::string(70000, 'z'));
  base::Bytes sent = first;
  base::Append(sent, kKeepalive);
  base::Append(sent, large);
  base::Append(sent, last);
  base::Append(sent, base::Bytes{0, 0, 0, 10, 'c', 'u', 't'});
  ASSERT_TRUE(controller->Send(sent));
  controller->CloseWrite();
  base::Bytes expected = first;
  base::Append(expected, large);
  base::Append(expected, last);
  base::Bytes got;
  EXPECT_TRUE(endpoint->ReadToEnd(&got));
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// A direction that stays silent for the idle time ends the pair, even while the other keeps
// talking. The first frame shows that forwarding has begun, so the silent side's idle time is
// counted from before the first step of the clock.
TEST(RelayServe, SilentDirectionEndsThePairAfterTheIdleTime) {
  auto relay = StartRelay({"-fake-clock", "-idle-timeout-ms=1000"});
  ASSERT_TRUE(relay);
  auto [endpoint, controller] = FramePair(*relay, Handle(2));
  ASSERT_TRUE(controller->Send(Frame("hi")));
  EXPECT_EQ(endpoint->Read(4 + 2), Frame("hi"));
  ASSERT_TRUE(relay->Advance(999ms));
  ASSERT_TRUE(controller->Send(Frame("still")));
  EXPECT_EQ(endpoint->Read(4 + 5), Frame("still"));
  ASSERT_TRUE(relay->Advance(1ms));
  ExpectClosedSilently(*controller, "idle endpoint");
  base::Bytes ignored;
  EXPECT_TRUE(endpoint->ReadToEnd(&ignored));
}

TEST(RelayServe, RawPairReplaysAndHalfCloses) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto nobody = Dial(*relay);
  ASSERT_TRUE(nobody->Send(
      TestHandshakeRecords(TestClientHelloMessage(Handle(9) + ".relay.invalid"), 100)));
  ExpectClosedSilently(*nobody, "no raw endpoint");

  auto endpoint = Dial(*relay);
  EXPECT_EQ(Say(*endpoint, "TW-RELAY/1 raw endpoint " + Handle(1)), "OK\n");
  // A dot inside the handle part names no handle, and the endpoint goes on waiting.
  auto dotted = Dial(*relay);
  ASSERT_TRUE(dotted->Send(
      TestHandshakeRecords(TestClientHelloMessage("x." + Handle(1) + ".relay.invalid"), 100)));
  ExpectClosedSilently(*dotted, "dot inside the handle part");
  std::string upper = Handle(1) + ".relay.invalid.";
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const base::Bytes records = TestHandshakeRecords(TestClientHelloMessage(upper), 30);
  base::Bytes sent = records;
  base::Append(sent, base::AsBytes("behind the hello"));
  auto controller = Dial(*relay);
  ASSERT_TRUE(controller->Send(sent));
  EXPECT_EQ(endpoint->Read(sent.size()), sent);

  controller->CloseWrite();
  base::Bytes rest;
  EXPECT_TRUE(endpoint->ReadToEnd(&rest));
  EXPECT_TRUE(rest.empty());
  ASSERT_TRUE(endpoint->Send("after the half-close"));
  EXPECT_EQ(base::AsText(controller->Read(20)), "after the half-close");
  endpoint->CloseWrite();
  ExpectClosedSilently(*controller, "both halves closed");
}

// A raw endpoint that stops reading holds the controller's bytes in the relay's write; that write
// ends at the idle time like any other, and the pair with it. The controller keeps every buffer on
// the way full, so the relay ends up writing, not reading; the clock steps until the relay has
// given up on the pair, which the controller sees as a reset or a refused send. The loop ends at
// the hang bound.
TEST(RelayServe, RawWriteToAStalledPeerEndsAtTheIdleTime) {
  auto relay = StartRelay({"-fake-clock", "-idle-timeout-ms=1000"});
  ASSERT_TRUE(relay);
  auto endpoint = Dial(*relay);
  EXPECT_EQ(Say(*endpoint, "TW-RELAY/1 raw endpoint " + Handle(1)), "OK\n");
  const base::Bytes records =
      TestHandshakeRecords(TestClientHelloMessage(Handle(1) + ".relay.invalid"), 100);
  auto controller = Dial(*relay);
  ASSERT_TRUE(controller->Send(records));
  EXPECT_EQ(endpoint->Read(records.size()), records);

  const int fd = controller->fd();
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  const std::string chunk(65536, 'r');
  // Sends until the buffers are full; false once the relay has closed the connection.
  auto fill = [&] {
    for (;;) {
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n > 0) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
  };
  const auto until = std::chrono::steady_clock::now() + relayserve::kBound;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < until) {
    if (!fill()) {
      ended = true;
      break;
    }
    ASSERT_TRUE(relay->Advance(1000ms));
    pollfd p{fd, 0, 0};
    ended = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
  }
  EXPECT_TRUE(ended) << "relay kept writing to a stalled endpoint";
  EXPECT_TRUE(endpoint->ReadToEnd()) << "stalled endpoint kept open";
}

TEST(RelayServe, ResolveAndLocatorPairing) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  const std::string opaque = "public:" + Hex64('1');
  const std::string named = "sha256:" + Hex64('2');
  auto opaque_endpoint = Dial(*relay);
  EXPECT_EQ(Say(*opaque_endpoint, "TW-RELAY/1 frame endpoint " + Handle(1) + " " + opaque), "OK\n");
  auto named_endpoint = Dial(*relay);
  EXPECT_EQ(Say(*named_endpoint, "TW-RELAY/1 frame endpoint " + Handle(2) + " " + named), "OK\n");

  auto resolver = Dial(*relay);
  EXPECT_EQ(Say(*resolver, "TW-RELAY/1 resolve controller " + opaque), "OK " + Hex64('0') + "\n");
  ExpectClosedSilently(*resolver, "resolve");
  resolver = Dial(*relay);
  EXPECT_EQ(Say(*resolver, "TW-RELAY/1 resolve controller " + named), "OK " + Handle(2) + "\n");

  // The resolve leaves the endpoint waiting; a controller with the locator and its own handle
  // pairs with it.
  auto controller = Dial(*relay);
  EXPECT_EQ(Say(*controller, "TW-RELAY/1 frame controller " + Handle(7) + " " + opaque), "OK\n");
  ASSERT_TRUE(controller->Send(Frame("via locator")));
  EXPECT_EQ(opaque_endpoint->Read(4 + 11), Frame("via locator"));
  // A controller may wait under a locator; a second one there, or one under its handle, may not.
  const std::string third = "sha256:" + Hex64('3');
  auto first = Dial(*relay);
  EXPECT_EQ(Say(*first, "TW-RELAY/1 frame controller " + Handle(8) + " " + third), "OK\n");
  auto second = Dial(*relay);
  EXPECT_EQ(Say(*second, "TW-RELAY/1 frame controller " + Handle(9) + " " + third),
            "ERR locator unavailable\n");
  auto same_handle = Dial(*relay);
  EXPECT_EQ(Say(*same_handle, "TW-RELAY/1 frame controller " + Handle(8) + " " + named),
            "ERR route already registered\n");
  // An endpoint that comes to the waiting controller's locator pairs with it.
  auto endpoint = Dial(*relay);
  EXPECT_EQ(Say(*endpoint, "TW-RELAY/1 frame endpoint " + Handle(10) + " " + third), "OK\n");
  ASSERT_TRUE(endpoint->Send(Frame("to controller")));
  EXPECT_EQ(first->Read(4 + 13), Frame("to controller"));
}

TEST(RelayServe, IdentityAnswersUnavailableInFixedSize) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto peer = Dial(*relay);
  const auto sent_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer->Send("TW-RELAY/1 identity client " + Handle(1) + "\n"));
  base::Bytes answer;
  ASSERT_TRUE(peer->ReadToEnd(&answer));
  EXPECT_GE(std::chrono::steady_clock::now() - sent_at, 75ms);
  ASSERT_EQ(answer.size(), 8196u);
  uint8_t prefix[4] = {answer[0], answer[1], answer[2], answer[3]};
  const uint32_t length = FrameLength(prefix);
  ASSERT_GE(length, 1u);
  ASSERT_LE(length, 8192u);
  cspidentity::ServiceResponse response;
  ASSERT_TRUE(cspwire::UnmarshalExact(base::ByteSpan(answer).subspan(4, length), response));
  EXPECT_EQ(response.Domain, "TW public identity service response v1");
  EXPECT_EQ(response.Version, 1u);
  EXPECT_EQ(response.Status, "unavailable");
}

// While draining, the rate check refuses every relay v1 line, so a connection admitted before the
// drain is closed without a reply when its line arrives.
TEST(RelayServe, DrainRefusesNewRegistrations) {
  auto relay = StartRelay({"-drain-limit-ms=20000"});
  ASSERT_TRUE(relay);
  auto waiting = Dial(*relay);
  EXPECT_EQ(Say(*waiting, "TW-RELAY/1 frame endpoint " + Handle(1)), "OK\n");
  auto admitted = Dial(*relay);
  ASSERT_TRUE(admitted->Send("T"));
  ASSERT_TRUE(admitted->WaitRelayHasRead(relay->port()));
  ASSERT_TRUE(relay->BeginStop());
  ExpectClosedSilently(*waiting, "drained registration");
  ASSERT_TRUE(admitted->Send("W-RELAY/1 frame endpoint " + Handle(2) + "\n"));
  ExpectClosedSilently(*admitted, "registration while draining");
  auto late = relay->Connect();
  if (late) ExpectClosedSilently(**late, "connection while draining");
  EXPECT_EQ(relay->Stop(), 0);
}

// What a client sends that the relay never expects ends that client's connection only: after
// each, and beside a crowd of unfinished lines, an honest registration is still answered.
TEST(RelayServe, HostileClientsEndOnlyTheirOwnConnection) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  std::string binary;
  for (int i = 0; i < 512; ++i) binary.push_back(static_cast<char>((i * 131 + 7) & 0xff));
  struct Case {
    std::string name, bytes;
    bool end_sending;
  } cases[] = {
      {"a megabyte without a line end", std::string(1 << 20, 'a'), false},
      {"a megabyte registration line",
       "TW-RELAY/1 frame endpoint " + std::string(1 << 20, 'h') + "\n", false},
      {"bytes that are no line", binary + "\n", false},
      {"an HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"half a line, then the end", "TW-RELAY/1 frame", true},
  };
  int registrations = 0;
  auto honest = [&] {
    auto peer = Dial(*relay);
    return peer &&
           Say(*peer, "TW-RELAY/1 frame endpoint " + Handle(100 + registrations++)) == "OK\n";
  };
  for (const Case& c : cases) {
    auto peer = Dial(*relay);
    ASSERT_TRUE(peer);
    // The relay may end the connection before it has read everything.
    (void)peer->Send(c.bytes);
    if (c.end_sending) peer->CloseWrite();
    EXPECT_TRUE(peer->ReadToEnd()) << c.name;
    EXPECT_TRUE(honest()) << "after " << c.name;
  }
  {
    auto gone = Dial(*relay);
    ASSERT_TRUE(gone->Send("TW-RELAY/1 frame endp"));
    ASSERT_TRUE(gone->WaitRelayHasRead(relay->port()));
  }
  EXPECT_TRUE(honest()) << "after a client went away mid-line";
  // Beyond the relay's admission slots new connections are turned away by design.
  const int count = std::min(scale::Count(300), Server::kPendingAdmissionSlots - 12);
  std::vector<std::unique_ptr<Peer>> crowd;
  for (int i = 0; i < count; ++i) {
    crowd.push_back(Dial(*relay));
    ASSERT_TRUE(crowd.back() && crowd.back()->Send("TW-RELAY/1 frame")) << i;
  }
  EXPECT_TRUE(honest()) << "beside " << count << " unfinished lines";
  crowd.clear();
  EXPECT_TRUE(honest()) << "after " << count << " unfinished lines";
  EXPECT_EQ(relay->Stop(), 0);
}

}  // namespace
}  // namespace internetrelay
