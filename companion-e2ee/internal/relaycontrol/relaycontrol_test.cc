/*
 * Tests the message rules, the peer over a MemoryPair, and the node client over real sockets, for
 * the most part against a Python Registry process. One io_context, run only on the test's own
 * thread, drives the coroutines: Spawn queues one, and Settle, Finish or RunUntil lets it go on.
 * Settle never blocks, so it suits exchanges that stay inside the loop, while RunUntil waits for
 * sockets and the other process. Between these steps nothing moves, which lets a test look at a
 * peer in the middle of a call.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <string>

#include "companion-e2ee/cspcarrier/test_support.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/internal/relaycontrol/memory_pipe.h"
#include "companion-e2ee/internal/relaycontrol/message.h"
#include "companion-e2ee/internal/relaycontrol/node_client.h"
#include "companion-e2ee/internal/relaycontrol/peer.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "testing/nativestream/child_process.h"
#include "testing/nativestream/server_process.h"
#include "testing/testca/test_ca.h"

namespace relaycontrol {
namespace {

// A valid request that the cases alter one respect at a time. Its ID has the 16 bytes a request
// needs; the table shows 15 being refused.
Message Request() {
  return Message{.Version = 1,
                 .Kind = "request",
                 .ID = cspwire::ByteString(base::Bytes(16, 7)),
                 .Method = "registry.forward_request",
                 .Body = cspwire::ByteString(base::Bytes{1, 2, 3})};
}

// Turns a result into "ok" or its error's message, so one comparison checks both the outcome and
// the reason.
std::string Text(const base::Status& st) { return st ? "ok" : st.error().Message(); }
template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

class RelayControlTest : public ::testing::Test {
 protected:
  // The task makes no progress until the loop is next run, so several can be queued and then
  // started together.
  template <typename T>
  std::future<T> Spawn(cspcarrier::Task<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }
  // Runs what is ready until nothing is: every exchange that can go on has gone on.
  void Settle() {
    // A context that ran out of work counts as stopped, and poll would do nothing without the
    // restart.
    io_.restart();
    io_.poll();
  }
  // One Settle has to be enough: a task still waiting for something fails the expectation.
  template <typename T>
  T Finish(std::future<T>& f) {
    Settle();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    return f.get();
  }
  // Runs the loop until `f` is ready, while the peers' readers keep waiting for more.
  template <typename T>
  T RunUntil(std::future<T>& f) {
    // An earlier Settle may have left the context stopped; run_one would then return at once and
    // the loop would spin without doing anything.
    io_.restart();
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
    return f.get();
  }
  // Makes two authorities: `ca_` signs the Registry's certificate and is the CA handed to the
  // script, while `other_` is one the Registry is not given. Tests call this inside
  // ASSERT_NO_FATAL_FAILURE, because a failed ASSERT here returns only from this helper.
  void StartRegistry() {
    ca_ = std::move(*testca::Authority::Create(dir_.path(), "registry-ca"));
    other_ = std::move(*testca::Authority::Create(dir_.path(), "other-ca"));
    auto server = Issue(*ca_, "registry", "registry.test", "serverAuth");
    // Without the variable the script is looked up relative to the working directory.
    const char* source = getenv("TW_SOURCE_DIR");
    std::string script = std::string(source ? source : ".") +
                         "/companion-e2ee/internal/relaycontrol/peers/registry_control.py";
    ASSERT_TRUE(registry_.Launch(
        {"/usr/bin/python3", script, server.cert_file, server.key_file, ca_->ca_file()}, "port "));
  }

  // The wide dates matter because certificates are checked against the real date, even where a
  // test uses a fake clock.
  testca::Issued Issue(testca::Authority& ca, const std::string& stem, const std::string& name,
                       const std::string& usage) {
    auto issued = ca.Issue(stem, {.names = {name},
                                  .not_before = testca::Date(2020, 1, 1),
                                  .not_after = testca::Date(2099, 1, 1),
                                  .usage = usage});
    EXPECT_TRUE(issued);
    return *issued;
  }

  // Dials the loopback address but expects the name registry.test, so no name lookup is needed and
  // the certificate check still has a host name to match. The port is read here, so the Registry
  // has to be running first unless the test sets its own address.
  NodeClientConfig Config(const testca::Issued& node, const std::string& roots) {
    return NodeClientConfig{
        .Address = {boost::asio::ip::make_address("127.0.0.1"), registry_.port},
        .RegistryName = "registry.test",
        .RegistryRoots = roots,
        .Certificate = {node.cert_file, node.key_file}};
  }

  nativestream::TempDir dir_;
  std::unique_ptr<testca::Authority> ca_;
  std::unique_ptr<testca::Authority> other_;
  nativestream::ServerProcess registry_;
  // Declared last and so destroyed first: coroutines still suspended go before the server process
  // and the directory with the certificates.
  boost::asio::io_context io_;
};

// Each case changes a fresh Request and says whether Encode must accept it. Many sit on either
// side of a limit, such as methods of 64 and 65 bytes or extension values of 4096 and 4097, so a
// limit moved by one fails a case.
TEST_F(RelayControlTest, MessageRules) {
  const std::string rejected = "Relay control message rejected";
  struct Case {
    const char* what;
    std::function<void(Message&)> change;
    bool valid;
  } cases[] = {
      {"request", [](Message&) {}, true},
      {"64-byte method", [](Message& m) { m.Method = std::string(64, 'm'); }, true},
      {"65-byte method", [](Message& m) { m.Method = std::string(65, 'm'); }, false},
      {"upper case", [](Message& m) { m.Method = "Registry.forward"; }, false},
      {"slash", [](Message& m) { m.Method = "registry/forward"; }, false},
      {"leading punctuation", [](Message& m) { m.Method = "-._x"; }, true},
      {"empty method", [](Message& m) { m.Method.clear(); }, false},
      {"version 2", [](Message& m) { m.Version = 2; }, false},
      {"event with id", [](Message& m) { m.Kind = "event"; }, false},
      {"event", [](Message& m) { m.Kind = "event"; m.ID = cspwire::ByteString::Empty(); }, true},
      {"15-byte id", [](Message& m) { m.ID = cspwire::ByteString(base::Bytes(15, 1)); }, false},
      {"other kind", [](Message& m) { m.Kind = "notice"; }, false},
      {"code with body", [](Message& m) { m.Kind = "response"; m.Code = "busy"; }, false},
      {"code",
       [](Message& m) {
         m.Kind = "response";
         m.Code = "busy";
         // Emptied because a code with a body is refused, as the case before shows.
         m.Body = cspwire::ByteString::Empty();
       },
       true},
      {"unknown code",
       [](Message& m) {
         m.Kind = "response";
         // Same shape as the accepted "busy" response, so only the code's value can be the cause.
         m.Code = "later";
         m.Body = cspwire::ByteString::Empty();
       },
       false},
      {"request with code",
       [](Message& m) {
         m.Code = "denied";
         // With the body gone, the code on a request is the one thing left to refuse.
         m.Body = cspwire::ByteString::Empty();
       },
       false},
      {"16 extensions",
       [](Message& m) {
         // The keys run from x0 to x15, all short and valid, so only their number is tested.
         for (int i = 0; i < 16; ++i) m.Extensions["x" + std::to_string(i)] = cspwire::ByteString::Empty();
       },
       true},
      {"17 extensions",
       [](Message& m) {
         for (int i = 0; i < 17; ++i) m.Extensions["x" + std::to_string(i)] = cspwire::ByteString::Empty();
       },
       false},
      {"65-byte extension key",
       [](Message& m) { m.Extensions[std::string(65, 'k')] = cspwire::ByteString::Empty(); }, false},
      {"upper-case extension key",
       [](Message& m) { m.Extensions["Key"] = cspwire::ByteString::Empty(); }, false},
      {"4097-byte extension value",
       [](Message& m) { m.Extensions["k"] = cspwire::ByteString(base::Bytes(4097, 0)); }, false},
      {"4096-byte extension value",
       [](Message& m) { m.Extensions["k"] = cspwire::ByteString(base::Bytes(4096, 0)); }, true},
      // Within the body rule, but the whole message no longer fits in 65536 bytes.
      {"65536-byte body", [](Message& m) { m.Body = cspwire::ByteString(base::Bytes(65536, 0)); },
       false},
  };
  for (const Case& c : cases) {
    Message m = Request();
    c.change(m);
    auto encoded = Encode(m);
    EXPECT_EQ(Text(encoded), c.valid ? "ok" : rejected) << c.what;
    if (encoded) {
      // Valid cases also make the round trip: decoding and encoding again must give the same
      // bytes.
      auto decoded = Decode(*encoded);
      ASSERT_TRUE(decoded) << c.what;
      EXPECT_EQ(*Encode(*decoded), *encoded) << c.what;
    }
  }
}

// Keys are ordered by length first and then by bytes, so "c" comes before "bb", unlike in the
// std::map that holds them.
TEST_F(RelayControlTest, ExtensionKeysInDeterministicOrder) {
  Message m = Request();
  m.Extensions["bb"] = cspwire::ByteString({1});
  m.Extensions["a"] = cspwire::ByteString({2});
  m.Extensions["c"] = cspwire::ByteString({3});
  auto encoded = Encode(m);
  ASSERT_TRUE(encoded);
  std::string text(encoded->begin(), encoded->end());
  EXPECT_LT(text.find("a"), text.find("c"));
  EXPECT_LT(text.find("c"), text.find("bb"));
  // The same entries in map order ("bb" before "c") are not the exact form.
  base::Bytes swapped = *encoded;
  // Steps back from the key to the byte in front of it, where the entry starts. The "c" entry
  // takes 4 bytes and the "bb" entry, with its longer key, the 5 after it.
  size_t at = text.find("c") - 1;
  base::Bytes c_entry(swapped.begin() + at, swapped.begin() + at + 4);
  base::Bytes bb_entry(swapped.begin() + at + 4, swapped.begin() + at + 9);
  std::copy(bb_entry.begin(), bb_entry.end(), swapped.begin() + at);
  // The "bb" entry now fills the first 5 bytes, so "c" goes in at offset 5; the same 9 bytes are
  // covered and nothing around them moves.
  std::copy(c_entry.begin(), c_entry.end(), swapped.begin() + at + 5);
  // Nothing but the order changed, so Decode has to be checking the order itself.
  EXPECT_FALSE(Decode(swapped));
  // One byte more than the 65536 a message may take.
  EXPECT_FALSE(Decode(base::Bytes(65537, 0xA0)));
}

// Responses are matched to calls by this ID, so two equal ones would collide in a peer's pending
// map.
TEST_F(RelayControlTest, RequestIDsAreFresh) {
  auto a = NewRequestID();
  auto b = NewRequestID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

// Three calls are outstanding at once on one connection, and each has to get the reply that
// belongs to its own ID.
TEST_F(RelayControlTest, CallsAnswered) {
  auto [a, b] = testing::MemoryPair(io_.get_executor());
  PeerConfig answering;
  // Leaves the code empty, which marks success and lets Dispatch keep the body.
  answering.Requests["echo"] = [](const Message& m) { return Reply{.Body = m.Body}; };
  answering.Requests["refuse"] = [](const Message&) {
    return Reply{.Body = cspwire::ByteString::Empty(), .Code = "denied"};
  };
  auto caller = Peer::Start(std::move(a), PeerConfig{});
  auto answerer = Peer::Start(std::move(b), answering);
  const base::Context ctx = base::Context::Background();

  auto echo = Spawn(caller->Call(ctx, "echo", cspwire::ByteString({4, 5})));
  auto refuse = Spawn(caller->Call(ctx, "refuse", cspwire::ByteString({})));
  // The answerer has no handler by this name, so Dispatch's default reply comes back. Like
  // "refuse", it is a successful Call whose Reply carries a code, not an error.
  auto unknown = Spawn(caller->Call(ctx, "absent", cspwire::ByteString({})));
  auto e = Finish(echo);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Body, cspwire::ByteString({4, 5}));
  EXPECT_EQ(e->Code, "");
  auto r = Finish(refuse);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Code, "denied");
  auto u = Finish(unknown);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Code, "unsupported");
  // Every finished call has taken its entry out of the map.
  EXPECT_EQ(caller->PendingCount(), 0u);

  // This body is within the body rule, but the whole message is too large, so Call's trial Encode
  // refuses it before anything is registered or queued.
  auto big = Spawn(caller->Call(ctx, "echo", cspwire::ByteString(base::Bytes(65536, 0))));
  EXPECT_EQ(Text(Finish(big)), "Relay control message rejected");
  // The upper-case letter fails the method check at the very start of Call.
  auto bad = Spawn(caller->Call(ctx, "Echo", cspwire::ByteString({})));
  EXPECT_EQ(Text(Finish(bad)), "Relay control message rejected");
  caller->End(ErrChannelClosed);
  answerer->End(ErrChannelClosed);
  // Lets the loops notice the end and give up their hold on the peers.
  Settle();
}

// Follows one peer from a full pending map to its end. `silent` never answers, so the first call
// keeps the single place that MaxPending allows.
TEST_F(RelayControlTest, CapacityAndEnd) {
  auto [a, silent] = testing::MemoryPair(io_.get_executor());
  PeerConfig config;
  config.MaxPending = 1;
  auto peer = Peer::Start(std::move(a), config);
  const base::Context ctx = base::Context::Background();

  auto waiting = Spawn(peer->Call(ctx, "registry.forward_request", cspwire::ByteString({1})));
  // The first call must be registered before the second starts: with 1 pending and a limit of 1,
  // the second is refused.
  Settle();
  EXPECT_EQ(peer->PendingCount(), 1u);
  auto second = Spawn(peer->Call(ctx, "registry.forward_request", cspwire::ByteString({2})));
  EXPECT_EQ(Text(Finish(second)), "Relay control capacity unavailable");
  // The refused call left before it had an entry, so it must not have removed the waiting one.
  EXPECT_EQ(peer->PendingCount(), 1u);

  // The other end goes away under the waiting call.
  (void)silent->Close();
  // ReadLoop's read fails, it ends the peer, and End wakes the call.
  EXPECT_EQ(Text(Finish(waiting)), "Relay control channel closed");
  EXPECT_EQ(peer->PendingCount(), 0u);
  EXPECT_TRUE(peer->Done());
  // The end is lasting: a new call finds the stored reason when it tries to register.
  auto later = Spawn(peer->Call(ctx, "registry.forward_request", cspwire::ByteString({3})));
  EXPECT_EQ(Text(Finish(later)), "Relay control channel closed");
}

TEST_F(RelayControlTest, ContextEndsWaitingCall) {
  auto [a, silent] = testing::MemoryPair(io_.get_executor());
  auto peer = Peer::Start(std::move(a), PeerConfig{});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto waiting = Spawn(peer->Call(ctx, "registry.forward_request", cspwire::ByteString({1})));
  // Parks the call on its wake channel first. Cancelled any earlier, it would stop at Call's
  // opening context check and the wake would go untested.
  Settle();
  cancel();
  // The caller gets its context's own error, not the peer's.
  EXPECT_EQ(Text(Finish(waiting)), "context canceled");
  EXPECT_EQ(peer->PendingCount(), 0u);
  // Giving up on one call leaves the connection usable for others.
  EXPECT_FALSE(peer->Done());
  peer->End(ErrChannelClosed);
  Settle();
}

TEST_F(RelayControlTest, MalformedFrameEndsPeer) {
  auto [a, raw] = testing::MemoryPair(io_.get_executor());
  auto peer = Peer::Start(std::move(a), PeerConfig{});
  const base::Context ctx = base::Context::Background();
  auto waiting = Spawn(peer->Call(ctx, "m", cspwire::ByteString({})));
  Settle();
  // The prefix says 2 and two bytes follow, so the frame is complete and it is Decode that fails,
  // not the read.
  const base::Bytes frame{0, 0, 0, 2, 0xA0, 0xA0};
  auto wrote = Spawn(raw->Write(frame));
  // The caller learns only that the channel closed; the cause is kept in EndError.
  EXPECT_EQ(Text(Finish(waiting)), "Relay control channel closed");
  EXPECT_EQ(peer->EndError()->Message(), "Relay control message rejected");
  Finish(wrote);
}

TEST_F(RelayControlTest, NodeClientNeedsMutualTLSConfiguration) {
  NodeClientConfig config{.RegistryName = "registry.test",
                          .RegistryRoots = "/roots.pem",
                          .Certificate = {"/node.crt", "/node.key"}};
  // New opens none of these files, so made-up paths pass; they are first read in Connect.
  EXPECT_TRUE(NodeClient::New(config));
  for (auto change : std::vector<std::function<void(NodeClientConfig&)>>{
           [](NodeClientConfig& c) { c.Certificate = {}; },
           [](NodeClientConfig& c) { c.Certificate.KeyFile.clear(); },
           [](NodeClientConfig& c) { c.RegistryRoots.clear(); },
           [](NodeClientConfig& c) { c.RegistryName.clear(); },
       }) {
    // Starts again from the full configuration, so each round lacks only what its own change
    // removed.
    NodeClientConfig c = config;
    change(c);
    EXPECT_EQ(Text(NodeClient::New(c)), "Relay control node configuration rejected");
  }
}

TEST_F(RelayControlTest, CallOverMutualTLS) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  auto node = NodeClient::New(Config(Issue(*ca_, "node", "relay-7", "clientAuth"), ca_->ca_file()));
  ASSERT_TRUE(node);
  const base::Context ctx = base::Context::Background();
  // Before the first Connect there is no current peer, so the call fails at once.
  EXPECT_EQ(Text(cspcarrier::RunTask(io_, (*node)->Call(ctx, "registry.forward_request",
                                                         cspwire::ByteString({1})))),
            "Relay control Registry connection unavailable");
  auto connected = Spawn((*node)->Connect(ctx));
  ASSERT_EQ(Text(RunUntil(connected)), "ok");
  // The Registry prints the name from the node's certificate, which shows that the client side of
  // mutual TLS took place.
  EXPECT_TRUE(registry_.Printed("node relay-7\n")) << registry_.child->Stdout();
  auto call = Spawn((*node)->Call(ctx, "registry.forward_request", cspwire::ByteString({1, 2, 3})));
  auto reply = RunUntil(call);
  ASSERT_TRUE(reply) << reply.error().Message();
  // The script sends the bytes back reversed, so this cannot be the request's own body returned
  // unchanged.
  EXPECT_EQ(reply->Body, cspwire::ByteString({3, 2, 1}));
  EXPECT_TRUE((*node)->State().Connected);
  (*node)->Close();
  Settle();
}

// A Registry that takes the connection and never answers the handshake: the attempt ends at its
// bound on the clock handed in.
TEST_F(RelayControlTest, AnUnansweredConnectEndsAtItsBoundOnTheClockHandedIn) {
  ca_ = std::move(*testca::Authority::Create(dir_.path(), "registry-ca"));
  // Port 0 lets the system pick a free one. The connection is accepted below but nothing is ever
  // written to it, so the handshake cannot finish.
  boost::asio::ip::tcp::acceptor silent(io_,
                                        {boost::asio::ip::make_address("127.0.0.1"), uint16_t{0}});
  boost::asio::ip::tcp::socket taken(io_);
  bool accepted = false;
  silent.async_accept(taken, [&](boost::system::error_code ec) { accepted = !ec; });
  auto clock = std::make_shared<continuous::FakeClock>();
  NodeClientConfig config = Config(Issue(*ca_, "node", "relay-7", "clientAuth"), ca_->ca_file());
  // Replaces the address from Config, since no Registry process runs in this test.
  config.Address = silent.local_endpoint();
  config.Clock = clock;
  auto node = NodeClient::New(config);
  ASSERT_TRUE(node);
  const base::Context ctx = base::Context::Background();
  auto connected = Spawn((*node)->Connect(ctx));
  io_.restart();
  while (!accepted) io_.run_one();
  // Lets Connect go past the dial and into the handshake.
  Settle();
  // A single timer for the default ConnectTimeout: the dial and the handshake share it.
  ASSERT_EQ(clock->Pending(), std::vector<std::chrono::nanoseconds>{std::chrono::seconds(10)});
  // One nanosecond short of the bound, where the attempt must still be waiting; the last
  // nanosecond below ends it.
  clock->Advance(std::chrono::seconds(10) - std::chrono::nanoseconds(1));
  Settle();
  EXPECT_NE(connected.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  clock->Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(Text(RunUntil(connected)), "Relay control Registry connection unavailable");
  EXPECT_FALSE((*node)->State().Connected);
}

// The node's own certificate comes from the right CA and only the roots differ, so the refusal is
// the client's.
TEST_F(RelayControlTest, RegistryOutsideTheRootsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  // The Registry's certificate chains to the test CA, which these roots do not hold.
  auto node = NodeClient::New(
      Config(Issue(*ca_, "node", "relay-7", "clientAuth"), other_->ca_file()));
  ASSERT_TRUE(node);
  const base::Context ctx = base::Context::Background();
  auto connected = Spawn((*node)->Connect(ctx));
  EXPECT_EQ(Text(RunUntil(connected)), "Relay control Registry connection unavailable");
  EXPECT_FALSE((*node)->State().Connected);
}

// The reverse case: the roots are right, but another CA signed the node's certificate, so the
// Registry refuses.
TEST_F(RelayControlTest, RegistryRefusesNodeOutsideItsCA) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  auto node = NodeClient::New(
      Config(Issue(*other_, "stranger", "relay-8", "clientAuth"), ca_->ca_file()));
  ASSERT_TRUE(node);
  const base::Context ctx = base::Context::Background();
  auto connected = Spawn((*node)->Connect(ctx));
  // Under TLS 1.3 the node's handshake ends before the Registry has judged its certificate, so
  // the refusal shows as the end of the connection.
  if (auto st = RunUntil(connected); st) {
    // Connect got through, so the refusal reaches this call as the peer's end.
    auto call = Spawn((*node)->Call(ctx, "registry.forward_request", cspwire::ByteString({1})));
    EXPECT_EQ(Text(RunUntil(call)), "Relay control channel closed");
  } else {
    EXPECT_EQ(st.error().Message(), "Relay control Registry connection unavailable");
  }
  // Holds whichever branch ran, and shows that it was the Registry that turned the node away.
  EXPECT_TRUE(registry_.Printed("refused\n"));
  (*node)->Close();
  Settle();
}

}  // namespace
}  // namespace relaycontrol
