// The server in this process with what a deployment may put behind it: an identity registry (a
// fake one answering from the records), the Registry hand-off, a control handler, and the report
// of relay v2 lines. Clients reach it over loopback sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspidentity/service_records.h"
#include "companion-e2ee/cspidentity/signed_claim.h"
#include "companion-e2ee/cspidentity/signed_lookup.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/internal/relaywire/frame.h"
#include "companion-e2ee/internal/relaywire/test_client_hello.h"
#include "companion-e2ee/internetrelay/fake_hooks.h"
#include "companion-e2ee/internetrelay/fake_identity_registry.h"
#include "companion-e2ee/internetrelay/server.h"
#include "testing/relayserve/relay_peer.h"

namespace internetrelay {
namespace {

using namespace std::chrono_literals;
using relayserve::Peer;

// The server listening on loopback until the test ends.
class InProcessRelay {
 public:
  explicit InProcessRelay(Config config) : server_(Server::New(std::move(config))) {
    base::Status listening = server_->Listen("127.0.0.1:0");
    EXPECT_TRUE(listening) << listening.error().Message();
    if (!listening) return;
    const std::string& address = server_->Address();
    port_ = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }
  ~InProcessRelay() { (void)Finish(); }

  // Closes the server, as the owner does; then waits until its last connection has ended, which
  // succeeds when nothing is left open.
  base::Status Finish() {
    server_->Close();
    return server_->Drain(base::Context::Background());
  }
  Server& server() { return *server_; }

  std::unique_ptr<Peer> Dial() {
    auto peer = Peer::Connect("127.0.0.1", port_);
    EXPECT_TRUE(peer) << peer.error().Message();
    return peer ? std::move(*peer) : nullptr;
  }

 private:
  std::shared_ptr<Server> server_;
  uint16_t port_ = 0;
};

bool ClosedSilently(Peer& peer) {
  base::Bytes rest;
  return peer.ReadToEnd(&rest) && rest.empty();
}

std::string Handle(int n) {
  std::string h = "hooks-" + std::to_string(n);
  h.resize(24, 'x');
  return h;
}

struct Identity {
  primitives::Ed25519KeyPair keys;
  cspidentity::Binding binding;
};

Identity MakeIdentity(uint8_t seed, uint32_t public_id) {
  auto keys = primitives::Ed25519KeyPairFromSeed(base::Bytes(32, seed));
  EXPECT_TRUE(keys);
  auto binding = cspidentity::NewBinding(cspidentity::Realm("tarnwick.test"), "agent",
                                         cspidentity::PublicID(public_id), "Agent",
                                         keys->public_key, 1, std::chrono::system_clock::time_point());
  if (!binding) {
    ADD_FAILURE() << binding.error().Message();
    return Identity{*keys, {}};
  }
  return Identity{*keys, *binding};
}

cspidentity::Challenge ChallengeFor(std::string action) {
  return cspidentity::Challenge{"TW registry challenge v1", cspidentity::Realm("tarnwick.test"),
                                std::move(action), cspidentity::PublicID(731004256),
                                base::Bytes(24, 0x5A), 1700000060000};
}

cspidentity::ServiceRequest Request(std::string operation) {
  cspidentity::ServiceRequest r;
  r.Domain = "TW public identity service request v1";
  r.Version = 1;
  r.Operation = std::move(operation);
  return r;
}

// Sends the identity line and `request` in its frame; the response in its fixed-size answer, or
// nothing when the answer was not exactly one frame of 8192 bytes.
std::optional<cspidentity::ServiceResponse> Ask(InProcessRelay& relay,
                                                const cspidentity::ServiceRequest& request) {
  auto peer = relay.Dial();
  if (!peer) return std::nullopt;
  auto body = cspwire::MarshalExact(request);
  EXPECT_TRUE(body);
  if (!body) return std::nullopt;
  const std::string line = "TW-RELAY/1 identity client " + Handle(0) + "\n";
  base::Bytes sent(line.begin(), line.end());
  uint8_t prefix[relaywire::kFrameLengthSize];
  relaywire::PutFrameLength(static_cast<uint32_t>(body->size()), prefix);
  base::Append(sent, base::ByteSpan(prefix, relaywire::kFrameLengthSize));
  base::Append(sent, *body);
  EXPECT_TRUE(peer->Send(sent));
  base::Bytes answer;
  EXPECT_TRUE(peer->ReadToEnd(&answer));
  EXPECT_EQ(answer.size(), 8196u);
  if (answer.size() != 8196u) return std::nullopt;
  uint8_t length_bytes[4] = {answer[0], answer[1], answer[2], answer[3]};
  const uint32_t length = relaywire::FrameLength(length_bytes);
  cspidentity::ServiceResponse response;
  if (length < 1 || length > 8192 ||
      !cspwire::UnmarshalExact(base::ByteSpan(answer).subspan(4, length), response)) {
    ADD_FAILURE() << "answer holds no response";
    return std::nullopt;
  }
  EXPECT_EQ(response.Domain, "TW public identity service response v1");
  EXPECT_EQ(response.Version, 1u);
  return response;
}

// The listen address is "host:port" with a decimal port and an IP host; the address it reports
// names the port it got.
TEST(RelayListener, ListenAddresses) {
  auto bound = Server::New(Config{});
  base::Status listening = bound->Listen("127.0.0.1:0");
  ASSERT_TRUE(listening) << listening.error().Message();
  EXPECT_TRUE(bound->Address().starts_with("127.0.0.1:"));
  EXPECT_NE(bound->Address(), "127.0.0.1:0");
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:+80", "127.0.0.1: 80",
                          "127.0.0.1:65536", "localhost:0", ":0"}) {
    auto refused = Server::New(Config{})->Listen(bad);
    EXPECT_FALSE(refused) << bad;
    if (!refused) EXPECT_EQ(refused.error().Message(), "listen address rejected") << bad;
  }
  auto public_address = Server::New(Config{})->Listen("0.0.0.0:0");
  EXPECT_FALSE(public_address);
  if (!public_address) EXPECT_EQ(public_address.error().Message(), "listen address not loopback");
}

TEST(RelayHooks, IdentityOperationsThroughTheRegistry) {
  auto registry = std::make_shared<FakeIdentityRegistry>();
  Config config;
  config.IdentityRegistry = registry;
  config.JoinIdentityRegistry = registry;
  config.IdentityRetention = 3600s;
  InProcessRelay relay(config);
  const Identity me = MakeIdentity(1, 731004211);
  const Identity them = MakeIdentity(2, 731004222);

  auto challenge = Request("challenge");
  challenge.Realm = cspidentity::Realm("tarnwick.test");
  challenge.Action = "claim";
  challenge.PublicID = cspidentity::PublicID(731004211);
  auto commit = Request("commit");
  commit.Claim = *cspidentity::SignClaim(me.keys.secret_key, ChallengeFor("claim"), me.binding,
                                         cspidentity::PublicID(0));
  auto lookup = Request("lookup");
  lookup.Lookup =
      *cspidentity::SignLookup(me.keys.secret_key, ChallengeFor("lookup"), me.binding, them.binding);
  auto join = Request("join_lookup");
  join.JoinLookup = base::Bytes{1, 2, 3};

  {
    auto r = Ask(relay, challenge);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "ok");
    ASSERT_TRUE(r->Challenge);
    EXPECT_EQ(r->Challenge->Action, "claim");
    EXPECT_EQ(r->Challenge->PublicID.value(), 731004211u);
  }
  {
    auto r = Ask(relay, commit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "ok");
    ASSERT_TRUE(r->Binding);
    EXPECT_TRUE(r->Binding->Equal(me.binding));
    EXPECT_EQ(registry->retention, 3600s);
  }
  {
    auto r = Ask(relay, lookup);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "ok");
    ASSERT_TRUE(r->Binding);
    EXPECT_TRUE(r->Binding->Equal(them.binding));
  }
  {
    auto r = Ask(relay, join);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "ok");
    EXPECT_EQ(r->JoinLookup, cspwire::ByteString(base::Bytes{3, 2, 1}));
  }
  const int answered = registry->calls.load();
  EXPECT_EQ(answered, 4);

  // Requests the registry never sees, and one it fails: each answered "unavailable" in the same
  // fixed size.
  auto mixed = lookup;
  mixed.Claim = commit.Claim;
  auto challenge_args = commit;
  challenge_args.Action = "claim";
  auto wrong_domain = join;
  wrong_domain.Domain = "TW public identity service request v2";
  auto unknown = join;
  unknown.Operation = "delete";
  auto too_long = join;
  too_long.JoinLookup = base::Bytes(4097, 7);
  for (const auto* request : {&mixed, &challenge_args, &wrong_domain, &unknown, &too_long}) {
    auto r = Ask(relay, *request);
    ASSERT_TRUE(r) << request->Operation;
    EXPECT_EQ(r->Status, "unavailable") << request->Operation;
    EXPECT_FALSE(r->Binding || r->Challenge || !r->JoinLookup.IsNull()) << request->Operation;
  }
  EXPECT_EQ(registry->calls.load(), answered);
  // Answers of the join registry outside 1 to 4096 bytes are not passed on.
  for (size_t size : {size_t{0}, size_t{4097}}) {
    registry->join_answer = base::Bytes(size, 4);
    auto r = Ask(relay, join);
    ASSERT_TRUE(r) << size;
    EXPECT_EQ(r->Status, "unavailable") << size;
    EXPECT_TRUE(r->JoinLookup.IsNull()) << size;
  }
  registry->join_answer.reset();
  EXPECT_EQ(registry->calls.load(), answered + 2);
  registry->fail = true;
  auto failed = Ask(relay, commit);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Status, "unavailable");
  EXPECT_EQ(registry->calls.load(), answered + 3);
}

class FailingRandom : public base::RandomSource {
 public:
  base::Status Fill(base::MutableByteSpan) override { return base::Fail("no randomness"); }
};

// Without a response time, or once the server closes during it, no response is written at all.
TEST(RelayHooks, IdentityResponseWithheld) {
  const std::string line = "TW-RELAY/1 identity client " + Handle(0) + "\n";
  {
    Config config;
    config.IdentityResponseRandom = std::make_shared<FailingRandom>();
    InProcessRelay relay(config);
    auto peer = relay.Dial();
    ASSERT_TRUE(peer->Send(line));
    EXPECT_TRUE(ClosedSilently(*peer)) << "failing random source";
  }
  auto registry = std::make_shared<FakeIdentityRegistry>();
  Config config;
  config.JoinIdentityRegistry = registry;
  config.IdentityResponseDelay = 3600s;
  InProcessRelay relay(config);
  auto join = Request("join_lookup");
  join.JoinLookup = base::Bytes{1};
  auto body = *cspwire::MarshalExact(join);
  uint8_t prefix[relaywire::kFrameLengthSize];
  relaywire::PutFrameLength(static_cast<uint32_t>(body.size()), prefix);
  base::Bytes sent(line.begin(), line.end());
  base::Append(sent, base::ByteSpan(prefix, relaywire::kFrameLengthSize));
  base::Append(sent, body);
  auto peer = relay.Dial();
  ASSERT_TRUE(peer->Send(sent));
  // Once the registry has answered, the response waits for its time, or sees the close first.
  const auto until = std::chrono::steady_clock::now() + relayserve::kBound;
  while (registry->calls.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_EQ(registry->calls.load(), 1);
  EXPECT_TRUE(relay.Finish());
  EXPECT_TRUE(ClosedSilently(*peer)) << "closed while the response waited";
}

// A locator registration proves, with a lookup signed for the rendezvous, that the locator is
// the one of the binding the identity registry vouches for.
TEST(RelayHooks, LocatorRegistrationNeedsItsSignedLookup) {
  auto registry = std::make_shared<FakeIdentityRegistry>();
  Config config;
  config.IdentityRegistry = registry;
  config.AllowPublicOpaqueLocator = true;  // ignored once an identity registry is configured
  InProcessRelay relay(config);
  const Identity me = MakeIdentity(1, 731004211);
  const Identity them = MakeIdentity(2, 731004222);
  const Identity other = MakeIdentity(3, 731004233);
  const std::string locator = "sha256:" + *cspidentity::BindingLocator(them.binding);
  const std::string other_locator = "sha256:" + *cspidentity::BindingLocator(other.binding);
  const std::string my_locator = "sha256:" + *cspidentity::BindingLocator(me.binding);

  auto proof = [&](const std::string& action, const Identity& target) {
    auto lookup = cspidentity::SignLookup(me.keys.secret_key, ChallengeFor(action), me.binding,
                                          target.binding);
    EXPECT_TRUE(lookup);
    return " proof:" + base::Base64UrlEncode(*cspwire::MarshalExact(*lookup));
  };
  struct Case {
    std::string what;
    std::string line;
    std::string reply;
  } cases[] = {
      {"endpoint", "endpoint " + Handle(1) + " " + locator + proof("rendezvous_endpoint", them),
       "OK\n"},
      {"controller", "controller " + Handle(2) + " " + my_locator +
                         proof("rendezvous_controller", me),
       "OK\n"},
      {"no proof", "endpoint " + Handle(3) + " " + locator, "ERR registration unavailable\n"},
      {"action of the other role",
       "endpoint " + Handle(4) + " " + locator + proof("rendezvous_controller", them),
       "ERR registration unavailable\n"},
      {"locator of another binding",
       "endpoint " + Handle(5) + " " + other_locator + proof("rendezvous_endpoint", them),
       "ERR registration unavailable\n"},
      {"public locator", "endpoint " + Handle(6) + " public:" + std::string(64, '1') +
                             proof("rendezvous_endpoint", them),
       "ERR registration unavailable\n"},
  };
  std::vector<std::unique_ptr<Peer>> waiting;
  for (const Case& c : cases) {
    auto peer = relay.Dial();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->Send("TW-RELAY/1 frame " + c.line + "\n"));
    EXPECT_EQ(peer->ReadLine(), c.reply) << c.what;
    if (c.reply == "OK\n") {
      waiting.push_back(std::move(peer));
    } else {
      EXPECT_TRUE(ClosedSilently(*peer)) << c.what;
    }
  }
  // Resolve is for public locator mode only.
  auto resolver = relay.Dial();
  ASSERT_TRUE(resolver->Send("TW-RELAY/1 resolve controller " + locator + "\n"));
  EXPECT_EQ(resolver->ReadLine(), "ERR locator unavailable\n");

  // The registry vouching for another binding than the lookup's target.
  registry->lookup_binding = other.binding;
  auto peer = relay.Dial();
  ASSERT_TRUE(peer->Send("TW-RELAY/1 frame endpoint " + Handle(7) + " " + other_locator +
                         proof("rendezvous_endpoint", other) + "\n"));
  EXPECT_EQ(peer->ReadLine(), "OK\n") << "the registry's binding matches the target";
  auto mismatch = relay.Dial();
  ASSERT_TRUE(mismatch->Send("TW-RELAY/1 frame endpoint " + Handle(8) + " " + locator +
                             proof("rendezvous_endpoint", them) + "\n"));
  EXPECT_EQ(mismatch->ReadLine(), "ERR registration unavailable\n");
}

TEST(RelayHooks, RegistryLinesAreHandedOffWithWhatFollows) {
  for (bool registry_only : {false, true}) {
    SCOPED_TRACE(registry_only ? "registry only" : "relay and registry");
    auto registry = std::make_shared<FakeRegistryService>(16);
    std::vector<std::string> reported;
    std::mutex reported_mu;
    Config config;
    config.RegistryV2 = registry;
    config.RegistryOnly = registry_only;
    config.ProtocolError = [&](const base::Error& err) {
      std::lock_guard lock(reported_mu);
      reported.push_back(err.Message());
    };
    InProcessRelay relay(config);

    const std::string line = "TW-REGISTRY/2 client " + std::string(64, 'e');
    auto client = relay.Dial();
    ASSERT_TRUE(client);
    // Leading white space and the CR are trimmed; the request rides in the line's packet.
    ASSERT_TRUE(client->Send(" " + line + "\r\n" + "sixteen bytes..."));
    EXPECT_EQ(client->ReadLine(), "REGISTRY\n");
    EXPECT_TRUE(ClosedSilently(*client));
    ASSERT_TRUE(registry->record.WaitFor(1));
    EXPECT_EQ(registry->record.Line(0), line + "\n");
    EXPECT_EQ(base::AsText(registry->record.Bytes(0)), "sixteen bytes...");

    auto v1 = relay.Dial();
    ASSERT_TRUE(v1->Send("TW-RELAY/1 frame endpoint " + Handle(1) + "\n"));
    if (registry_only) {
      EXPECT_TRUE(ClosedSilently(*v1)) << "relay v1 line";
    } else {
      EXPECT_EQ(v1->ReadLine(), "OK\n");
    }
    auto v2 = relay.Dial();
    ASSERT_TRUE(v2->Send("TW-RELAY/2 frame endpoint " + std::string(43, 'A') + "\n"));
    EXPECT_TRUE(ClosedSilently(*v2)) << "relay v2 line";
    std::lock_guard lock(reported_mu);
    EXPECT_EQ(reported, registry_only ? std::vector<std::string>{}
                                      : std::vector<std::string>{"Relay v2 unavailable"});
  }
}

// The control handler reads the ClientHello records exactly as sent, then what followed them,
// on a Registry-only relay too. The control name matches only as configured, in lower case.
TEST(RelayHooks, ControlNameGoesToTheControlHandler) {
  const base::Bytes records = relaywire::TestHandshakeRecords(
      relaywire::TestClientHelloMessage("control.relay.invalid"), 30);
  const std::string after = "after the hello";
  auto handler = std::make_shared<FakeControlHandler>(records.size() + after.size());
  Config config;
  config.ControlTLSName = "Control.Relay.Invalid";
  config.ControlHandler = handler;
  config.RegistryOnly = true;
  config.MaxControlConnections = 1;
  InProcessRelay relay(config);

  auto upper = relay.Dial();
  ASSERT_TRUE(upper);
  ASSERT_TRUE(upper->Send(relaywire::TestHandshakeRecords(
      relaywire::TestClientHelloMessage("CONTROL.RELAY.INVALID"), 30)));
  EXPECT_TRUE(ClosedSilently(*upper)) << "control name in upper case";

  auto client = relay.Dial();
  ASSERT_TRUE(client);
  base::Bytes sent = records;
  base::Append(sent, base::AsBytes(after));
  ASSERT_TRUE(client->Send(sent));
  ASSERT_TRUE(handler->record.WaitFor(1));
  EXPECT_EQ(handler->record.Bytes(0), sent);
  // The handler holds the one control slot.
  auto beyond = relay.Dial();
  ASSERT_TRUE(beyond->Send(sent));
  EXPECT_TRUE(ClosedSilently(*beyond)) << "control connection beyond the limit";
  client->CloseWrite();
  EXPECT_TRUE(ClosedSilently(*client));
}

TEST(RelayHooks, DrainWaitsForPairsUntilItsCallerGivesUp) {
  {
    InProcessRelay idle{Config{}};
    // One answered connection shows that the server is serving before it closes.
    auto resolver = idle.Dial();
    ASSERT_TRUE(resolver);
    ASSERT_TRUE(resolver->Send("TW-RELAY/1 resolve controller x\n"));
    EXPECT_EQ(resolver->ReadLine(), "ERR locator unavailable\n");
    EXPECT_TRUE(ClosedSilently(*resolver));
    EXPECT_TRUE(idle.server().Drain(base::Context::Background())) << "drain with no connection";
    base::Status served = idle.Finish();
    EXPECT_TRUE(served) << "after Close: " << served.error().Message();
  }
  InProcessRelay relay{Config{}};
  auto endpoint = relay.Dial();
  auto controller = relay.Dial();
  ASSERT_TRUE(endpoint && controller);
  ASSERT_TRUE(endpoint->Send("TW-RELAY/1 frame endpoint " + Handle(1) + "\n"));
  EXPECT_EQ(endpoint->ReadLine(), "OK\n");
  ASSERT_TRUE(controller->Send("TW-RELAY/1 frame controller " + Handle(1) + "\n"));
  EXPECT_EQ(controller->ReadLine(), "OK\n");
  auto forwards = [&](const std::string& text) {
    uint8_t prefix[relaywire::kFrameLengthSize];
    relaywire::PutFrameLength(static_cast<uint32_t>(text.size()), prefix);
    base::Bytes frame(prefix, prefix + relaywire::kFrameLengthSize);
    base::Append(frame, base::AsBytes(text));
    return controller->Send(frame) && endpoint->Read(frame.size()) == frame;
  };
  EXPECT_TRUE(forwards("before"));

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Status drained = base::Ok();
  std::thread drain([&, ctx = ctx] { drained = relay.server().Drain(ctx); });
  while (!relay.server().Draining()) std::this_thread::yield();
  EXPECT_TRUE(forwards("while draining"));
  auto late = relay.Dial();
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->Send("TW-RELAY/1 frame endpoint " + Handle(2) + "\n"));
  EXPECT_TRUE(ClosedSilently(*late)) << "registration while draining";
  cancel();
  drain.join();
  ASSERT_FALSE(drained) << "drain ended with the pair still forwarding";
  EXPECT_TRUE(base::Is(drained.error(), base::ErrCanceled)) << drained.error().Message();
  EXPECT_TRUE(forwards("after the drain gave up"));

  EXPECT_TRUE(relay.Finish());
  EXPECT_TRUE(ClosedSilently(*endpoint));
  EXPECT_TRUE(ClosedSilently(*controller));
}

}  // namespace
}  // namespace internetrelay
