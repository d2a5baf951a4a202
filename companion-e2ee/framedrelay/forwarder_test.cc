/*
 * Runs a Forwarder over a real loopback TCP connection while the test itself plays the peer,
 * choosing when, in what order and under which ID to reply. Open builds both ends; exchanges then
 * run as Spawned tasks, so several can be in flight before a result is awaited. The peer helpers
 * check their own reads and writes and hand back only what a test compares. Keepalives run on a
 * fake clock, so they come due when a test advances it. Apart from the missing-connection case,
 * each test is one coroutine on its own io_context.
 */
#include "companion-e2ee/framedrelay/forwarder.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "companion-e2ee/cspcarrier/test_support.h"
#include "companion-e2ee/framedrelay/test_support.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace framedrelay {
namespace {

using cspcarrier::RunTask;
using Result = base::Result<SecureFrame>;

// A forwarder on one end of a loopback pair and a framed connection on the other, standing in
// for the peer behind the relay.
struct Fixture {
  std::shared_ptr<Forwarder<SecureFrame>> forwarder;
  ConnectionPtr peer;
  // Shared with the forwarder: advancing it here makes a keepalive due, and its pending waits show
  // what the forwarder is waiting for.
  std::shared_ptr<continuous::FakeClock> clock = std::make_shared<continuous::FakeClock>();
};

// The forwarder takes over the connecting end, and the accepted end stays with the test. Both are
// wrapped the same way, so the two sides speak the same framing.
Task<Fixture> Open() {
  auto [left, right] = co_await SocketPair();
  Fixture f;
  auto local = WrapDirect(std::move(left), 0);
  auto peer = WrapDirect(std::move(right), 0);
  EXPECT_TRUE(local && peer);
  auto forwarder = NewForwarder<SecureFrame>(std::move(*local), f.clock);
  EXPECT_TRUE(forwarder);
  f.forwarder = *forwarder;
  f.peer = std::move(*peer);
  co_return f;
}

// Returns the ID of the next frame to arrive, so successive calls show the order in which
// exchanges were written.
Task<std::string> PeerReadsRequest(Connection& peer) {
  SecureFrame request;
  auto read = co_await peer.Read(base::Context(), kKindSecureFrame, &request);
  EXPECT_TRUE(read) << read.error().Message();
  co_return request.RequestID;
}

// The ID is the one thing that differs between replies, so it alone decides which exchange a reply
// ends.
Task<void> PeerReplies(Connection& peer, const std::string& id) {
  auto written = co_await peer.Write(base::Context(), kKindSecureFrame, Secure(id, "response"));
  EXPECT_TRUE(written) << written.error().Message();
}

TEST(FramedRelayForwarder, RepliesInReverseOrderReachTheirCallers) {
  boost::asio::io_context io;
  RunTask(io, []() -> Task<void> {
    Fixture f = co_await Open();
    auto ex = co_await boost::asio::this_coro::executor;
    const base::Context ctx;
    // Both exchanges are in flight before any reply, so r2's answer arrives while r1 still waits.
    // Pairing replies with requests by arrival order would hand r2's frame to the first caller.
    Spawned<Result> first(ex, f.forwarder->Exchange(ctx, Secure("r1", "request")));
    Spawned<Result> second(ex, f.forwarder->Exchange(ctx, Secure("r2", "request")));
    EXPECT_EQ(co_await PeerReadsRequest(*f.peer), "r1");
    EXPECT_EQ(co_await PeerReadsRequest(*f.peer), "r2");
    co_await PeerReplies(*f.peer, "r2");
    // The peer's keepalives are invisible to exchanges.
    EXPECT_TRUE(co_await f.peer->WriteTree(ctx, kKindKeepalive, jsonrecord::Tree::object()));
    co_await PeerReplies(*f.peer, "r1");
    Result a = co_await first.Get();
    Result b = co_await second.Get();
    EXPECT_TRUE(a && b);
    // The if guards the dereference, since a failed EXPECT lets the test go on. ASSERT macros
    // cannot be used here: they leave through a plain return, which a coroutine does not allow.
    if (a) EXPECT_EQ(a->RequestID, "r1");
    if (b) EXPECT_EQ(b->RequestID, "r2");
    // The forwarder's own keepalive reaches the peer, which skips it too.
    f.clock->Advance(kKeepaliveInterval);
    Spawned<Result> third(ex, f.forwarder->Exchange(ctx, Secure("r3", "request")));
    EXPECT_EQ(co_await PeerReadsRequest(*f.peer), "r3");
    co_await PeerReplies(*f.peer, "r3");
    EXPECT_TRUE(co_await third.Get());
    // The keepalive task went round and waits for the next.
    EXPECT_EQ(f.clock->Pending(), std::vector<std::chrono::nanoseconds>{kKeepaliveInterval});
    f.forwarder->Close();
  }());
}

TEST(FramedRelayForwarder, DuplicateRequestIDIsRefusedWithoutWriting) {
  boost::asio::io_context io;
  RunTask(io, []() -> Task<void> {
    Fixture f = co_await Open();
    auto ex = co_await boost::asio::this_coro::executor;
    const base::Context ctx;
    Spawned<Result> first(ex, f.forwarder->Exchange(ctx, Secure("same", "request")));
    // Reading the request shows that the first exchange was written and is still unanswered, so
    // the next use of its ID is a true duplicate.
    EXPECT_EQ(co_await PeerReadsRequest(*f.peer), "same");
    // Awaited directly, with no reply on its way: the refusal has to come from the forwarder
    // itself, or this line would keep waiting.
    Result duplicate = co_await f.forwarder->Exchange(ctx, Secure("same", "request"));
    EXPECT_FALSE(duplicate);
    if (!duplicate) EXPECT_EQ(duplicate.error().Message(), "duplicate in-flight request ID");
    // Nothing of the duplicate reached the peer: the next request it reads is a new one.
    Spawned<Result> other(ex, f.forwarder->Exchange(ctx, Secure("other", "request")));
    // TCP keeps the order of writes, so a duplicate that had been sent would be read here as a
    // second "same" ahead of "other".
    EXPECT_EQ(co_await PeerReadsRequest(*f.peer), "other");
    // The first exchange must still own its ID after the refusal. Had the duplicate replaced or
    // removed its entry, this reply would not reach it.
    co_await PeerReplies(*f.peer, "same");
    co_await PeerReplies(*f.peer, "other");
    Result a = co_await first.Get();
    EXPECT_TRUE(a);
    if (a) EXPECT_EQ(a->RequestID, "same");
    EXPECT_TRUE(co_await other.Get());
    f.forwarder->Close();
  }());
}

TEST(FramedRelayForwarder, LateReplyToACancelledExchangeEndsEveryWaiter) {
  boost::asio::io_context io;
  RunTask(io, []() -> Task<void> {
    Fixture f = co_await Open();
    auto ex = co_await boost::asio::this_coro::executor;
    auto [cancelled_ctx, cancel] = base::Context::WithCancel(base::Context());
    const base::Context ctx;
    Spawned<Result> cancelled(ex, f.forwarder->Exchange(cancelled_ctx, Secure("gone", "request")));
    Spawned<Result> waiting(ex, f.forwarder->Exchange(ctx, Secure("waits", "request")));
    EXPECT_EQ(co_await PeerReadsRequest(*f.peer), "gone");
    EXPECT_EQ(co_await PeerReadsRequest(*f.peer), "waits");
    cancel();
    Result c = co_await cancelled.Get();
    EXPECT_FALSE(c);
    if (!c) EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled)) << c.error().Message();
    // The cancelled exchange no longer waits for its ID, so this reply counts as unknown. That
    // ends "waits" as well, although no reply to it was ever sent.
    co_await PeerReplies(*f.peer, "gone");
    Result w = co_await waiting.Get();
    EXPECT_FALSE(w);
    if (!w) EXPECT_EQ(w.error().Message(), "relay returned unknown request ID");
    // The pump has stopped: the connection names the cause and later exchanges fail at once.
    auto err = f.forwarder->Err();
    EXPECT_TRUE(err && base::Is(*err, ErrUnknownRequestID));
    EXPECT_TRUE(f.forwarder->Done());
    // The peer neither reads nor answers this request, so the exchange can finish only by failing
    // with the stored cause.
    Result later = co_await f.forwarder->Exchange(ctx, Secure("later", "request"));
    EXPECT_FALSE(later);
    if (!later) EXPECT_EQ(later.error().Message(), "relay returned unknown request ID");
    f.forwarder->Close();
  }());
}

TEST(FramedRelayForwarder, CloseEndsWaitersAndTheConnectionOnce) {
  boost::asio::io_context io;
  RunTask(io, []() -> Task<void> {
    Fixture f = co_await Open();
    auto ex = co_await boost::asio::this_coro::executor;
    const base::Context ctx;
    Spawned<Result> a(ex, f.forwarder->Exchange(ctx, Secure("a", "request")));
    Spawned<Result> b(ex, f.forwarder->Exchange(ctx, Secure("b", "request")));
    EXPECT_EQ(co_await PeerReadsRequest(*f.peer), "a");
    EXPECT_EQ(co_await PeerReadsRequest(*f.peer), "b");
    f.forwarder->Close();
    // The second Close must change nothing: the waiters below still end with the closing error.
    f.forwarder->Close();
    Result ra = co_await a.Get();
    Result rb = co_await b.Get();
    EXPECT_FALSE(ra);
    EXPECT_FALSE(rb);
    if (!ra) EXPECT_EQ(ra.error().Message(), "framed relay forwarder closed");
    EXPECT_TRUE(f.forwarder->Done());
    // The peer sees the connection end.
    SecureFrame none;
    EXPECT_FALSE(co_await f.peer->Read(ctx, kKindSecureFrame, &none));
    Result after = co_await f.forwarder->Exchange(ctx, Secure("c", "request"));
    EXPECT_FALSE(after);
  }());
}

TEST(FramedRelayForwarder, RequiresAConnection) {
  // The refusal needs no io_context or coroutine, so this is a plain test body and may use ASSERT.
  auto forwarder = NewForwarder<SecureFrame>(nullptr);
  ASSERT_FALSE(forwarder);
  EXPECT_EQ(forwarder.error().Message(), "framed relay connection required");
}

}  // namespace
}  // namespace framedrelay
