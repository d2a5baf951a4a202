// The mailbox client against a scripted WebSocket server.
#include "stream-tools/wormhole/rendezvous.h"

#include <gtest/gtest.h>

#include <future>

#include "stream-tools/wormhole/scripted_server.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace wormhole::rendezvous {
namespace {

using nlohmann::json;

// The fixture's client runs under this side. The echo test sends one message with the same value,
// which the client must take for its own and skip.
constexpr const char* kSide = "0123456789";
constexpr const char* kApp = "test.example/app";

// Connects a client through the welcome and bind.
class RendezvousTest : public ::testing::Test {
 protected:
  // Connect blocks until the welcome has arrived and the bind is acknowledged, so it runs on a
  // second thread while the test thread plays the server in that order. The bind request is kept
  // for the first test to inspect.
  void SetUp() override {
    client_ = std::make_unique<Client>(server_.URL(), kSide, kApp, clock_);
    // The async policy matters: a deferred call would start only at get(), and Accept would wait
    // for a client that never dials.
    auto connected = std::async(std::launch::async, [&] { return client_->Connect(ctx_); });
    server_.Accept();
    server_.Send(json{{"type", "welcome"}, {"welcome", {{"motd", "hello"}}}, {"server_tx", 1}});
    bind_ = server_.ReadAndAck("bind");
    auto info = connected.get();
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->MOTD, "hello");
  }

  base::Context ctx_;
  std::shared_ptr<continuous::FakeClock> clock_ = std::make_shared<continuous::FakeClock>();
  ScriptedServer server_;
  // Declared after the server and the clock, so it is destroyed before them.
  std::unique_ptr<Client> client_;
  json bind_;
};

TEST_F(RendezvousTest, BindCarriesSideAppAndVersion) {
  EXPECT_EQ(bind_["side"], kSide);
  EXPECT_EQ(bind_["appid"], kApp);
  EXPECT_EQ(bind_["client_version"], json::array({kAgentName, kAgentVersion}));
  EXPECT_EQ(bind_["id"].get<std::string>().size(), 4u);
  // A second Connect is refused from the state alone. The script answers nothing here, so a call
  // that reached the wire would hang.
  auto again = client_->Connect(ctx_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "current client state Open != pending, cannot connect");
}

// Three requests go out in a fixed order, each acknowledged, and the answers feed the next one:
// nameplate 42 goes into the claim, mailbox mb1 into the open. The open needs no answer beyond its
// ack, and the caller gets the nameplate, not the mailbox.
TEST_F(RendezvousTest, CreateMailboxAllocatesClaimsAndOpens) {
  auto created = std::async(std::launch::async, [&] { return client_->CreateMailbox(ctx_); });
  server_.ReadAndAck("allocate");
  server_.Send(json{{"type", "allocated"}, {"nameplate", "42"}});
  json claim = server_.ReadAndAck("claim");
  EXPECT_EQ(claim["nameplate"], "42");
  server_.Send(json{{"type", "claimed"}, {"mailbox", "mb1"}});
  json open = server_.ReadAndAck("open");
  EXPECT_EQ(open["mailbox"], "mb1");
  auto nameplate = created.get();
  ASSERT_TRUE(nameplate) << nameplate.error().Message();
  EXPECT_EQ(*nameplate, "42");
}

TEST_F(RendezvousTest, EachWaitTakesTheOldestMessageOfItsType) {
  auto first = std::async(std::launch::async, [&] { return client_->AttachMailbox(ctx_, "7"); });
  // A plain Read holds back the ack so that both answers can be sent ahead of it.
  json claim = server_.Read();
  // The answers arrive before the acknowledgement is even waited for, and twice.
  server_.Send(json{{"type", "claimed"}, {"mailbox", "m1"}});
  server_.Send(json{{"type", "claimed"}, {"mailbox", "m2"}});
  server_.Ack(claim);
  EXPECT_EQ(server_.ReadAndAck("open")["mailbox"], "m1");
  ASSERT_TRUE(first.get());
  // No further "claimed" is sent for this attach. It can finish only by taking m2, which the first
  // attach left queued.
  auto second = std::async(std::launch::async, [&] { return client_->AttachMailbox(ctx_, "8"); });
  server_.ReadAndAck("claim");
  EXPECT_EQ(server_.ReadAndAck("open")["mailbox"], "m2");
  ASSERT_TRUE(second.get());
}

// An ack with a foreign id is an error, not something to wait past. The request's id is chosen by
// the client, so the expected text takes it from what the server read.
TEST_F(RendezvousTest, AnAckOfAnotherRequestFails) {
  auto added = std::async(std::launch::async, [&] { return client_->Add(ctx_, "pake", "beef"); });
  json add = server_.Read();
  server_.Send(json{{"type", "ack"}, {"id", "zzzz"}});
  auto result = added.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "got ack for different message. got zzzz send: {Type:add ID:" +
                add["id"].get<std::string>() + " Phase:pake Body:beef}");
}

TEST_F(RendezvousTest, PeerEventsSkipTheEchoAndReleaseOnce) {
  auto attached = std::async(std::launch::async, [&] { return client_->AttachMailbox(ctx_, "5"); });
  server_.ReadAndAck("claim");
  server_.Send(json{{"type", "claimed"}, {"mailbox", "mb"}});
  server_.ReadAndAck("open");
  ASSERT_TRUE(attached.get());
  // Messages before MsgChan: the own echo, then two of the peer.
  server_.Send(json{{"type", "message"}, {"side", kSide}, {"phase", "pake"}, {"body", "00"}});
  server_.Send(json{{"type", "message"}, {"side", "peer"}, {"phase", "pake"}, {"body", "01"}});
  server_.Send(json{{"type", "message"}, {"side", "peer"}, {"phase", "version"}, {"body", "02"}});
  auto events = client_->MsgChan(ctx_);
  // Next needs its own thread because the script still has to read and answer the release while
  // the call may be waiting.
  auto first = std::async(std::launch::async, [&] { return events->Next(ctx_); });
  json release = server_.ReadAndAck("release");
  EXPECT_EQ(release["nameplate"], "5");
  server_.Send(json{{"type", "released"}});
  auto one = first.get();
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->Side, "peer");
  EXPECT_EQ(one->Body, "01");
  // This one needs no exchange with the server, so it can run on the test thread.
  auto two = events->Next(ctx_);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Phase, "version");
  // No second release: the next request on the wire is the close.
  auto closed = std::async(std::launch::async, [&] { return client_->Close(ctx_, ""); });
  json close = server_.ReadAndAck("close");
  // The empty mood passed to Close goes out as "happy".
  EXPECT_EQ(close["mood"], "happy");
  EXPECT_EQ(close["mailbox"], "mb");
  server_.Send(json{{"type", "closed"}});
  // The client's Close also waits for the WebSocket close frame to be answered, which happens
  // inside this read loop. It must therefore run before closed.get().
  server_.DrainUntilClosed();
  EXPECT_TRUE(closed.get());
  // Closing twice gives the closed sentinel, unlike closing a client that was never open.
  auto after = client_->Close(ctx_, "scary");
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrRendezvousClosed));
}

TEST_F(RendezvousTest, CloseSendsTheMood) {
  auto closed = std::async(std::launch::async, [&] { return client_->Close(ctx_, "scary"); });
  EXPECT_EQ(server_.ReadAndAck("close")["mood"], "scary");
  server_.Send(json{{"type", "closed"}});
  server_.DrainUntilClosed();
  EXPECT_TRUE(closed.get());
}

// A server that never answers the WebSocket close frame holds the close for 2 s of the clock
// handed in, not longer.
TEST_F(RendezvousTest, AnUnansweredCloseFrameIsGivenUpOnTheClockHandedIn) {
  auto closed = std::async(std::launch::async, [&] { return client_->Close(ctx_, "happy"); });
  server_.ReadAndAck("close");
  server_.Send(json{{"type", "closed"}});
  // The timer must be registered before the clock moves. An earlier Advance would pass it by, and
  // it would then start its full 2 s from the later time. There is no DrainUntilClosed in this
  // test, so the close frame stays unanswered.
  ASSERT_TRUE(clock_->WaitForPending({std::chrono::seconds(2)}));
  clock_->Advance(std::chrono::seconds(2) - std::chrono::nanoseconds(1));
  // After 2 s less 1 ns the timer must still be pending with exactly 1 ns left; the next Advance
  // releases Close.
  EXPECT_EQ(clock_->Pending(), std::vector<std::chrono::nanoseconds>{std::chrono::nanoseconds(1)});
  clock_->Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(closed.get());
}

TEST_F(RendezvousTest, ServerErrorEndsTheWaitingRequestAtOnce) {
  auto claimed = std::async(std::launch::async, [&] { return client_->AttachMailbox(ctx_, "9"); });
  json claim = server_.Read();
  // The claim was never acknowledged, so the error has to end the wait for the ack itself, not
  // just the wait for "claimed".
  server_.Send(json{{"type", "error"}, {"error", "reclaimed"}, {"orig", claim}});
  auto result = claimed.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "server error: reclaimed");
  EXPECT_EQ(client_->State(), Error);
}

TEST_F(RendezvousTest, TheLargestMessageIsTakenOneMoreByteStopsTheReader) {
  auto events = client_->MsgChan(ctx_);
  json message = {{"type", "message"}, {"side", "peer"}, {"phase", "1"}, {"body", ""}};
  // The size with an empty body, 54 bytes here. The letter 'a' needs no JSON escape, so each one
  // adds exactly one byte and the first message comes to kMaxServerMessage, the second to one
  // more.
  size_t overhead = message.dump().size();
  message["body"] = std::string(kMaxServerMessage - overhead, 'a');
  server_.Send(message);
  auto taken = events->Next(ctx_);
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_EQ(taken->Body.size(), kMaxServerMessage - overhead);
  auto waiting = std::async(std::launch::async, [&] { return events->Next(ctx_); });
  message["body"] = std::string(kMaxServerMessage - overhead + 1, 'a');
  server_.Send(message);
  // The client refuses the message and closes the WebSocket; the server answers the close.
  server_.DrainUntilClosed();
  auto stopped = waiting.get();
  ASSERT_FALSE(stopped);
  // rfind with position 0 tests for a prefix; the text after it comes from the layer below and is
  // not pinned.
  EXPECT_EQ(stopped.error().Message().rfind("WS Read: ", 0), 0u) << stopped.error().Message();
  EXPECT_EQ(client_->State(), Error);
}

TEST(RendezvousStateTest, NamesAndClosedBeforeConnect) {
  EXPECT_EQ(ClientStateName(Pending), "Pending");
  EXPECT_EQ(ClientStateName(7), "Unknown client state: 7");
  // No fixture and no server: the dial to port 1 on loopback is expected to fail. The refused
  // Close must leave the client pending, or Connect would stop at its state check and never report
  // a dial error.
  Client client("ws://127.0.0.1:1/v1", kSide, kApp);
  auto closed = client.Close(base::Context(), "happy");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "Close called on non-open rendezvous connection");
  auto failed = client.Connect(base::Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().rfind("dial ws://127.0.0.1:1/v1: ", 0), 0u);
  EXPECT_EQ(client.State(), Error);
}

}  // namespace
}  // namespace wormhole::rendezvous
