#include "companion-e2ee/e2ee/session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

#include "companion-e2ee/e2ee/channel_pair.h"
#include "companion-e2ee/e2ee/fake_frame_exchanger.h"
#include "companion-e2ee/e2ee/relay_exchanger.h"
#include "companion-e2ee/framedrelay/test_support.h"

namespace e2ee {
namespace {

using std::chrono::milliseconds;

std::string Inner(std::string_view request_id, std::string_view category, int64_t deadline_ms,
                  std::string_view type, std::string_view message) {
  NativeInner inner;
  inner.Version = 1;
  inner.Profile = kProfile;
  inner.SessionID = ChannelPair::kSession;
  inner.RequestID = request_id;
  inner.Category = category;
  inner.DeadlineUnixMS = deadline_ms;
  inner.Type = type;
  inner.CompanionMessage.text = message;
  return jsonrecord::Write(inner);
}

// An agent endpoint over the controller's side of a channel pair and a relay the test answers
// for; the request clock is the pair's wall clock, the poll waits run on its continuous clock.
struct EndpointFixture {
  EndpointFixture()
      : exchanger(std::make_shared<FakeFrameExchanger>()),
        endpoint(
            std::move(pair.controller), exchanger, [this] { return clock_value(); }, pair.clock) {}

  continuous::WallTime clock_value() {
    return zero_clock ? continuous::WallTime() : pair.wall.Now();
  }
  continuous::WallTime Deadline() { return pair.wall.Now() + std::chrono::seconds(30); }
  int64_t DeadlineMS() { return continuous::UnixMS(Deadline()); }

  base::Result<std::string> Call(std::string_view request_id, std::string_view message = "{}") {
    return endpoint.Call(base::Context(), request_id, "exec", Deadline(),
                         Inner(request_id, "exec", DeadlineMS(), "request", message));
  }
  // The target's reply to `request_id`, sealed next in its send order.
  Frame Reply(std::string_view request_id, std::string_view message = R"({"type":"result"})") {
    auto frame = pair.target->SealJSON(
        request_id, "exec", DeadlineMS(),
        base::AsBytes(Inner(request_id, "exec", DeadlineMS(), "result", message)));
    EXPECT_TRUE(frame) << frame.error().Message();
    return *frame;
  }

  ChannelPair pair;
  bool zero_clock = false;
  std::shared_ptr<FakeFrameExchanger> exchanger;
  AgentEndpoint endpoint;
};

TEST(AgentEndpoint, RepliesInReverseOrderBothOpen) {
  EndpointFixture f;
  base::Result<std::string> first, second;
  std::thread a([&] { first = f.Call("r-1"); });
  ASSERT_TRUE(f.exchanger->WaitForRequests(1));
  std::thread b([&] { second = f.Call("r-2"); });
  ASSERT_TRUE(f.exchanger->WaitForRequests(2));
  const std::vector<Frame> requests = f.exchanger->Requests();
  EXPECT_EQ(requests[0].Sequence, 0u);
  EXPECT_EQ(requests[1].Sequence, 1u);
  for (const Frame& request : requests) ASSERT_TRUE(f.pair.target->OpenJSON(request));
  const Frame reply_one = f.Reply("r-1", R"({"type":"result","n":1})");
  const Frame reply_two = f.Reply("r-2", R"({"type":"result","n":2})");

  // The second reply comes first and waits for its predecessor.
  f.exchanger->Answer("r-2", reply_two);
  ASSERT_TRUE(f.pair.clock->WaitForPending({milliseconds(5)}));
  f.exchanger->Answer("r-1", reply_one);
  a.join();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_NE(first->find(R"("n":1)"), std::string::npos);
  f.pair.clock->Advance(milliseconds(5));
  b.join();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(second->find(R"("n":2)"), std::string::npos);
  EXPECT_FALSE(f.endpoint.Closed());
}

TEST(AgentEndpoint, AGapFailsAtTheReplysDeadline) {
  EndpointFixture f;
  base::Result<std::string> first, second;
  std::thread a([&] { first = f.Call("r-1"); });
  ASSERT_TRUE(f.exchanger->WaitForRequests(1));
  std::thread b([&] { second = f.Call("r-2"); });
  ASSERT_TRUE(f.exchanger->WaitForRequests(2));
  (void)f.Reply("r-1");  // sealed, and lost on the way
  const Frame reply_two = f.Reply("r-2");
  f.exchanger->Answer("r-2", reply_two);

  // Polls go on while the reply's deadline is ahead on the request clock.
  ASSERT_TRUE(f.pair.clock->WaitForPending({milliseconds(5)}));
  f.pair.wall.Set(continuous::WallTime(milliseconds(reply_two.DeadlineUnixMS - 1)));
  f.pair.clock->Advance(milliseconds(5));
  ASSERT_TRUE(f.pair.clock->WaitForPending({milliseconds(5)}));
  f.pair.wall.Advance(milliseconds(1));
  f.pair.clock->Advance(milliseconds(5));
  b.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrSequenceGap)) << second.error().Message();
  EXPECT_TRUE(f.endpoint.Closed());

  f.exchanger->Answer("r-1", base::Fail("relay gone"));
  a.join();
  EXPECT_FALSE(first);
  auto later = f.Call("r-3");
  EXPECT_TRUE(!later && base::Is(later.error(), ErrEndpointUnavailable));
}

TEST(AgentEndpoint, ACallGivenUpWhileItsReplyWaitsClosesIt) {
  EndpointFixture f;
  (void)f.Reply("r-0");  // a reply that never comes
  f.exchanger->Answer("r-1", f.Reply("r-1"));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  base::Result<std::string> reply;
  std::thread a([&, ctx = ctx] {
    reply = f.endpoint.Call(ctx, "r-1", "exec", f.Deadline(),
                            Inner("r-1", "exec", f.DeadlineMS(), "request", "{}"));
  });
  ASSERT_TRUE(f.pair.clock->WaitForPending({milliseconds(5)}));
  cancel();
  a.join();
  EXPECT_TRUE(!reply && base::Is(reply.error(), base::ErrCanceled));
  EXPECT_TRUE(f.endpoint.Closed());
}

TEST(AgentEndpoint, RefusalsBeforeSendingLeaveItOpen) {
  EndpointFixture f;
  auto now = f.endpoint.Call(base::Context(), "r-1", "exec", f.pair.wall.Now(),
                             Inner("r-1", "exec", f.DeadlineMS(), "request", "{}"));
  EXPECT_TRUE(!now && base::Is(now.error(), ErrEndpointUnavailable));
  auto zero = f.endpoint.Call(base::Context(), "r-1", "exec", continuous::WallTime(), "{}");
  EXPECT_TRUE(!zero && base::Is(zero.error(), ErrEndpointUnavailable));
  f.zero_clock = true;
  auto no_time = f.Call("r-1");
  EXPECT_TRUE(!no_time && base::Is(no_time.error(), ErrRequestTime));
  f.zero_clock = false;
  auto unbound = f.endpoint.Call(base::Context(), "r-1", "files", f.Deadline(),
                                 Inner("r-1", "files", f.DeadlineMS(), "request", "{}"));
  EXPECT_TRUE(!unbound && base::Is(unbound.error(), ErrOutboundRejected));
  auto mismatch = f.endpoint.Call(base::Context(), "r-1", "exec", f.Deadline(),
                                  Inner("r-2", "exec", f.DeadlineMS(), "request", "{}"));
  EXPECT_TRUE(!mismatch && base::Is(mismatch.error(), ErrMetadataMismatch));
  EXPECT_TRUE(f.exchanger->Requests().empty());
  EXPECT_FALSE(f.endpoint.Closed());

  f.exchanger->Answer("r-1", f.Reply("r-1"));
  auto sent = f.Call("r-1");
  EXPECT_TRUE(sent) << sent.error().Message();
}

TEST(AgentEndpoint, TerminalMessagesAndExchangeFailuresClose) {
  struct Case {
    const char* name;
    std::string request_message;
    std::optional<std::string> reply_message;  // none: the exchange fails
    bool closes;
  };
  const std::vector<Case> cases = {
      {"result", "{}", R"({"type":"result","payload":{"ok":true}})", false},
      {"other error", "{}", R"({"type":"result","payload":{"error":{"code":"DENIED"}}})", false},
      {"goodbye", "{}", R"({"TYPE":"goodbye"})", true},
      {"session.end answered", "{}", R"({"payload":{"operation":"session.end"}})", true},
      {"session.end asked", R"({"payload":{"operation":"session.end"},"x":[1]})",
       R"({"type":"result"})", true},
      {"ended", "{}", R"({"payload":{"error":{"code":"SESSION_ENDED"}}})", true},
      {"dormant", "{}", R"({"payload":{"error":{"code":"SESSION_DORMANT"}}})", true},
      {"expired", "{}", R"({"payload":{"error":{"code":"SESSION_EXPIRED"}}})", true},
      {"message no object", "{}", R"("goodbye")", false},
      {"exchange fails", "{}", std::nullopt, true},
  };
  for (const Case& c : cases) {
    EndpointFixture f;
    if (c.reply_message) {
      f.exchanger->Answer("r-1", f.Reply("r-1", *c.reply_message));
    } else {
      f.exchanger->Answer("r-1", base::Fail("relay gone"));
    }
    auto reply = f.Call("r-1", c.request_message);
    EXPECT_EQ(reply.has_value(), c.reply_message.has_value()) << c.name;
    EXPECT_EQ(f.endpoint.Closed(), c.closes) << c.name;
    if (c.closes) {
      auto after = f.Call("r-2");
      EXPECT_TRUE(!after && base::Is(after.error(), ErrEndpointUnavailable)) << c.name;
    }
  }
}

TEST(AgentEndpoint, AReplyBehindTheReceiveSequenceIsStale) {
  EndpointFixture f;
  const Frame reply = f.Reply("r-1");
  f.exchanger->Answer("r-1", reply);
  ASSERT_TRUE(f.Call("r-1"));
  f.exchanger->Answer("r-2", reply);
  auto stale = f.Call("r-2");
  EXPECT_TRUE(!stale && base::Is(stale.error(), ErrStaleSequence));
  EXPECT_TRUE(f.endpoint.Closed());
}

// The frame record as the framed relay forwarder carries it, over a direct socket pair whose far
// end is the target.
// The controller's side of a channel pair over a framed relay forwarder on a socket pair, whose
// other end the test's target reads and writes on the same loop.
struct RelayFixture {
  RelayFixture() : guard(boost::asio::make_work_guard(io)), runner([this] { io.run(); }) {
    auto sockets =
        boost::asio::co_spawn(io, framedrelay::SocketPair(), boost::asio::use_future).get();
    auto local = framedrelay::WrapDirect(std::move(sockets.first), 0);
    auto other = framedrelay::WrapDirect(std::move(sockets.second), 0);
    EXPECT_TRUE(local && other);
    if (!local || !other) return;
    peer = std::move(*other);
    auto made = framedrelay::NewForwarder<Frame>(std::move(*local), pair.clock);
    EXPECT_TRUE(made);
    if (made) forwarder = std::move(*made);
  }
  ~RelayFixture() {
    if (peer) boost::asio::post(io, [this] { peer->Close(); });
    guard.reset();
    runner.join();
  }

  // The target's reply to `request` with `message` as its companion message.
  base::Result<Frame> Reply(const Frame& request, std::string_view message) {
    const std::string inner =
        Inner(request.RequestID, request.Category, request.DeadlineUnixMS, "result", message);
    return pair.target->SealJSON(request.RequestID, request.Category, request.DeadlineUnixMS,
                                 base::AsBytes(inner));
  }

  ChannelPair pair;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::thread runner;
  framedrelay::ConnectionPtr peer;
  std::shared_ptr<RelayForwarder> forwarder;
};

TEST(AgentEndpoint, CallsThroughTheRelayForwarder) {
  static_assert(framedrelay::SecureFrameRecord<Frame>);
  RelayFixture f;
  ASSERT_TRUE(f.peer && f.forwarder);
  // The target reads one request and says goodbye.
  auto answered = boost::asio::co_spawn(
      f.io,
      [&]() -> cspcarrier::Task<base::Status> {
        auto request = co_await f.peer->ReadSecureFrame<Frame>(base::Context());
        if (!request) co_return base::Fail(request.error());
        auto opened = f.pair.target->OpenJSON(*request);
        if (!opened) co_return base::Fail(opened.error());
        auto reply = f.Reply(*request, R"({"type":"goodbye"})");
        if (!reply) co_return base::Fail(reply.error());
        co_return co_await f.peer->WriteSecureFrame(base::Context(), *reply);
      },
      boost::asio::use_future);
  AgentEndpoint endpoint(
      std::move(f.pair.controller), std::make_shared<RelayExchanger>(f.forwarder),
      [&] { return f.pair.wall.Now(); }, f.pair.clock);
  const continuous::WallTime deadline = f.pair.wall.Now() + std::chrono::seconds(30);
  auto reply = endpoint.Call(
      base::Context(), "r-1", "session", deadline,
      Inner("r-1", "session", continuous::UnixMS(deadline), "request", R"({"type":"request"})"));
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_NE(reply->find("goodbye"), std::string::npos);
  EXPECT_TRUE(endpoint.Closed());
  EXPECT_TRUE(answered.get());
}

// The target opens requests only in the order of their sequence: calls made at once from many
// threads must leave in the order they were sealed, or the first one out of turn ends the session.
TEST(AgentEndpoint, CallsFromManyThreadsLeaveInTheOrderTheyWereSealed) {
  constexpr int kCalls = 8;
  RelayFixture f;
  ASSERT_TRUE(f.peer && f.forwarder);
  // Every request is opened as it arrives; the answers go out once all have been. A failure
  // closes the target's end, which ends every call.
  auto serve = [&]() -> cspcarrier::Task<base::Status> {
    std::vector<Frame> requests;
    for (int i = 0; i < kCalls; ++i) {
      auto request = co_await f.peer->ReadSecureFrame<Frame>(base::Context());
      if (!request) co_return base::Fail(request.error());
      if (auto opened = f.pair.target->OpenJSON(*request); !opened) {
        co_return base::Fail(opened.error());
      }
      requests.push_back(std::move(*request));
    }
    for (const Frame& request : requests) {
      auto reply = f.Reply(request, R"({"type":"result"})");
      if (!reply) co_return base::Fail(reply.error());
      base::Status written = co_await f.peer->WriteSecureFrame(base::Context(), *reply);
      if (!written) co_return written;
    }
    co_return base::Ok();
  };
  auto answered = boost::asio::co_spawn(
      f.io,
      [&]() -> cspcarrier::Task<base::Status> {
        base::Status served = co_await serve();
        if (!served) f.peer->Close();
        co_return served;
      },
      boost::asio::use_future);
  // A caller whose reply came before an earlier one's was opened waits its turn on this clock.
  AgentEndpoint endpoint(
      std::move(f.pair.controller), std::make_shared<RelayExchanger>(f.forwarder),
      [&] { return f.pair.wall.Now(); }, continuous::SystemClock());
  const continuous::WallTime deadline = f.pair.wall.Now() + std::chrono::seconds(30);
  std::vector<base::Result<std::string>> replies(kCalls, base::Fail("not called"));
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      const std::string id = "r-" + std::to_string(i);
      replies[i] = endpoint.Call(
          base::Context(), id, "session", deadline,
          Inner(id, "session", continuous::UnixMS(deadline), "request", R"({"type":"request"})"));
    });
  }
  for (std::thread& caller : callers) caller.join();
  const base::Status served = answered.get();
  EXPECT_TRUE(served) << served.error().Message();
  for (const auto& reply : replies) EXPECT_TRUE(reply) << reply.error().Message();
  EXPECT_FALSE(endpoint.Closed());
}

}  // namespace
}  // namespace e2ee
