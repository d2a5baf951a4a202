/*
 * Runs a four-byte socket read under a context and checks how it ends: by a cancel, by a passed
 * deadline, with its data, or with a failure of its own. The fixture supplies a connected pair of
 * local sockets on one io_context, and ReadUnder turns the coroutine into a blocking call. The
 * tests read from one socket and act on the other one or on the context.
 */
#include "base/asio_context.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

namespace base {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// One read of up to four bytes from `socket` under `ctx`, run to its end on `io`.
struct ReadOutcome {
  Status status;
  size_t bytes = 0;
};

ReadOutcome ReadUnder(asio::io_context& io, Socket& socket, const Context& ctx) {
  ReadOutcome out;
  char buffer[4];
  // The coroutine captures locals of this function by reference, which holds because run() below
  // does not return while the read is outstanding.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, n] = co_await UnderContext(
            ctx, [&](auto token) { return asio::async_read(socket, asio::buffer(buffer), token); });
        out.status = AsioStatus(ctx, ec, "read");
        out.bytes = n;
      },
      asio::detached);
  io.run();
  // run() leaves the io_context stopped once it is out of work. Without the restart, a second
  // ReadUnder on the same io would return before its read had run.
  io.restart();
  return out;
}

class UnderContextTest : public ::testing::Test {
 protected:
  UnderContextTest() : a_(io_), b_(io_) { asio::local::connect_pair(a_, b_); }
  // Declared before the sockets, so it is built before them and destroyed after them.
  asio::io_context io_;
  Socket a_, b_;
};

TEST_F(UnderContextTest, CancelFromAnotherThreadEndsAPendingRead) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The read can only end by the cancel: nobody writes to the socket.
  std::thread canceller([&, cancel = cancel] { cancel(); });
  // The cancel may come before the read starts or while it is pending; both must give the same
  // outcome.
  ReadOutcome out = ReadUnder(io_, a_, ctx);
  canceller.join();
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(Is(out.status.error(), ErrCanceled));
}

TEST_F(UnderContextTest, PassedDeadlineEndsTheReadAsDeadline) {
  auto [ctx, cancel] =
      Context::WithDeadline(Context::Background(), std::chrono::steady_clock::now());
  // The deadline was already reached when the context was made, so the read starts under an ended
  // context.
  ReadOutcome out = ReadUnder(io_, a_, ctx);
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(Is(out.status.error(), ErrDeadlineExceeded));
}

TEST_F(UnderContextTest, ACompletedOperationKeepsItsResult) {
  // Four bytes fill the reader's buffer exactly, so the read completes without waiting for more.
  asio::write(b_, asio::buffer("abcd", 4));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::hours(1));
  ReadOutcome out = ReadUnder(io_, a_, ctx);
  EXPECT_TRUE(out.status);
  EXPECT_EQ(out.bytes, 4u);
  // Ending the context afterwards touches nothing that is gone.
  cancel();
  asio::write(b_, asio::buffer("efgh", 4));
  // A late cancel must not reach the socket: the next read still succeeds.
  EXPECT_TRUE(ReadUnder(io_, a_, Context::Background()).status);
}

TEST_F(UnderContextTest, OtherFailuresKeepTheirOwnText) {
  // Closing the peer makes the read fail while its context is still live.
  b_.close();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ReadOutcome out = ReadUnder(io_, a_, ctx);
  ASSERT_FALSE(out.status);
  EXPECT_FALSE(Is(out.status.error(), ErrCanceled));
  // rfind from position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(out.status.error().Message().rfind("read: ", 0), 0u);
}

}  // namespace
}  // namespace base
