// The relay's limits with many connections at once: pending admission, the per-source rate
// window, the handshake time of silent clients, and drain and close while pairs forward. Every
// wait for time is a step of the runner's fake clock.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "companion-e2ee/internal/relaywire/frame.h"
#include "testing/relayserve/relay_peer.h"
#include "testing/scale/scale.h"

namespace internetrelay {
namespace {

using relaywire::kFrameLengthSize;
using relaywire::PutFrameLength;
using namespace std::chrono_literals;
using relayserve::Peer;
using relayserve::RelayProcess;

constexpr int kPendingSlots = 512;
constexpr int kPerMinute = 240;
// The most this test holds open at once: the pending slots, one refused, a few others.
constexpr rlim_t kDescriptorsNeeded = 1100;

std::string Handle(const std::string& stem, int n) {
  std::string h = stem + "-" + std::to_string(n);
  h.resize(24, 'x');
  return h;
}

base::Bytes Frame(std::string_view payload) {
  uint8_t prefix[kFrameLengthSize];
  PutFrameLength(static_cast<uint32_t>(payload.size()), prefix);
  base::Bytes out(prefix, prefix + kFrameLengthSize);
  base::Append(out, base::AsBytes(payload));
  return out;
}

std::unique_ptr<Peer> Dial(const RelayProcess& relay, const std::string& source) {
  auto peer = relay.Connect(source);
  EXPECT_TRUE(peer) << peer.error().Message();
  return peer ? std::move(*peer) : nullptr;
}

// Whether the relay closed the connection without sending a byte.
bool ClosedSilently(Peer& peer) {
  base::Bytes rest;
  return peer.ReadToEnd(&rest) && rest.empty();
}

// A resolve for a locator nobody registered: one relay v1 line with a fixed reply.
const std::string kResolve = "TW-RELAY/1 resolve controller sha256:" + std::string(64, 'c') + "\n";
const std::string kResolveReply = "ERR locator unavailable\n";

bool Resolved(const RelayProcess& relay, const std::string& source) {
  auto peer = Dial(relay, source);
  return peer && peer->Send(kResolve) && peer->ReadLine() == kResolveReply;
}

struct FramePair {
  std::unique_ptr<Peer> endpoint;
  std::unique_ptr<Peer> controller;
};

std::vector<FramePair> FramePairs(const RelayProcess& relay, const std::string& stem, int count,
                                  const std::string& source) {
  std::vector<FramePair> pairs;
  for (int i = 0; i < count; ++i) {
    FramePair pair{Dial(relay, source), Dial(relay, source)};
    if (!pair.endpoint || !pair.controller) break;
    // Every other pair has its controller wait for the endpoint.
    auto say = [&](Peer& peer, const std::string& role) {
      EXPECT_TRUE(peer.Send("TW-RELAY/1 frame " + role + " " + Handle(stem, i) + "\n"));
      EXPECT_EQ(peer.ReadLine(), "OK\n");
    };
    if (i % 2 == 0) {
      say(*pair.endpoint, "endpoint");
      say(*pair.controller, "controller");
    } else {
      say(*pair.controller, "controller");
      say(*pair.endpoint, "endpoint");
    }
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

// One frame each way through every pair.
void ExpectForwarding(std::vector<FramePair>& pairs, const std::string& what) {
  for (size_t i = 0; i < pairs.size(); ++i) {
    const std::string there = what + " " + std::to_string(i);
    ASSERT_TRUE(pairs[i].controller->Send(Frame(there)));
    ASSERT_EQ(pairs[i].endpoint->Read(4 + there.size()), Frame(there)) << there;
    ASSERT_TRUE(pairs[i].endpoint->Send(Frame("back " + there)));
    ASSERT_EQ(pairs[i].controller->Read(9 + there.size()), Frame("back " + there)) << there;
  }
}

bool EnoughDescriptors(std::string* why) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    *why = "cannot read the descriptor limit";
    return false;
  }
  if (limit.rlim_cur < kDescriptorsNeeded && limit.rlim_max >= kDescriptorsNeeded) {
    limit.rlim_cur = kDescriptorsNeeded;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur >= kDescriptorsNeeded) return true;
  *why = "ulimit -n is " + std::to_string(limit.rlim_cur) + ", the test needs " +
         std::to_string(kDescriptorsNeeded);
  return false;
}

TEST(RelayServeLoad, LimitsHoldUnderManyConnections) {
  std::string why;
  if (!EnoughDescriptors(&why)) GTEST_SKIP() << why;
  auto started = RelayProcess::Start({"-fake-clock", "-drain-limit-ms=60000"});
  ASSERT_TRUE(started) << started.error().Message();
  RelayProcess& relay = **started;

  // Every pending slot taken by a connection that sent the first byte of a line. Connections are
  // accepted in the order they were made, so once the relay has read the last one's byte, all of
  // them hold a slot.
  std::vector<std::unique_ptr<Peer>> pending;
  for (int i = 0; i < kPendingSlots; ++i) {
    pending.push_back(Dial(relay, "127.0.0.3"));
    ASSERT_TRUE(pending.back());
    ASSERT_TRUE(pending.back()->Send("T"));
  }
  ASSERT_TRUE(pending.back()->WaitRelayHasRead(relay.port()));
  auto refused = Dial(relay, "127.0.0.3");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(ClosedSilently(*refused)) << "connection beyond the pending slots";
  refused.reset();

  // A registration gives its slot back, and the next connection is admitted.
  ASSERT_TRUE(pending[0]->Send("W-RELAY/1 frame endpoint " + Handle("pending", 0) + "\n"));
  EXPECT_EQ(pending[0]->ReadLine(), "OK\n");
  auto admitted = Dial(relay, "127.0.0.3");
  ASSERT_TRUE(admitted);
  ASSERT_TRUE(admitted->Send("TW-RELAY/1 frame endpoint " + Handle("admitted", 0) + "\n"));
  EXPECT_EQ(admitted->ReadLine(), "OK\n");

  // The silent ones are closed at the handshake time (10 s), not before.
  ASSERT_TRUE(relay.Advance(9999ms));
  ASSERT_TRUE(pending[1]->Send("W-RELAY/1 frame endpoint " + Handle("pending", 1) + "\n"));
  EXPECT_EQ(pending[1]->ReadLine(), "OK\n");
  ASSERT_TRUE(relay.Advance(1ms));
  int closed = 0;
  for (int i = 2; i < kPendingSlots; ++i) closed += ClosedSilently(*pending[i]) ? 1 : 0;
  EXPECT_EQ(closed, kPendingSlots - 2);
  std::vector<std::unique_ptr<Peer>> waiting;
  waiting.push_back(std::move(pending[0]));
  waiting.push_back(std::move(pending[1]));
  waiting.push_back(std::move(admitted));
  pending.clear();

  // The per-source window: the 241st relay v1 connection from one address in a minute is closed
  // without a reply while another address is served, and the first is served again a minute on.
  for (int i = 0; i < kPerMinute; ++i) ASSERT_TRUE(Resolved(relay, "127.0.0.1")) << i;
  auto over = Dial(relay, "127.0.0.1");
  ASSERT_TRUE(over);
  ASSERT_TRUE(over->Send(kResolve));
  EXPECT_TRUE(ClosedSilently(*over)) << "connection over the per-minute limit";
  EXPECT_TRUE(Resolved(relay, "127.0.0.2"));
  ASSERT_TRUE(relay.Advance(60s));
  EXPECT_TRUE(Resolved(relay, "127.0.0.1"));

  // Draining: waiting registrations end, pairs go on forwarding, and the drain ends once the
  // last pair has ended, well before its limit.
  const int pair_count = std::min(100, scale::Count(32));
  auto pairs = FramePairs(relay, "drain", pair_count, "127.0.0.4");
  ASSERT_EQ(static_cast<int>(pairs.size()), pair_count);
  ExpectForwarding(pairs, "before the drain");
  ASSERT_TRUE(relay.BeginStop());
  for (auto& peer : waiting) EXPECT_TRUE(ClosedSilently(*peer)) << "waiting while draining";
  ExpectForwarding(pairs, "while draining");
  pairs.clear();
  EXPECT_EQ(relay.Stop(), 0);

  // Closing after a drain that may not wait ends the pairs in the middle of their forwarding.
  auto second = RelayProcess::Start({"-drain-limit-ms=0"});
  ASSERT_TRUE(second) << second.error().Message();
  auto closing = FramePairs(**second, "close", pair_count, "127.0.0.5");
  ASSERT_EQ(static_cast<int>(closing.size()), pair_count);
  ExpectForwarding(closing, "before the close");
  EXPECT_EQ((*second)->Stop(), 0);
  int ended = 0;
  for (auto& pair : closing) {
    base::Bytes ignored;
    ended += pair.endpoint->ReadToEnd(&ignored) && pair.controller->ReadToEnd(&ignored) ? 1 : 0;
  }
  EXPECT_EQ(ended, pair_count);
}

}  // namespace
}  // namespace internetrelay
