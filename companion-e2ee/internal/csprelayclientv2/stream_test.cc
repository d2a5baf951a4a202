/*
 * Checks the bytes a Stream puts on its socket and what it makes of the bytes that come in. Most
 * tests use a fake socket with prepared input and recorded output; one uses a real TCP pair, to
 * take the gathered write. Keepalives tick on a fake clock, so none appears unless a test moves
 * that clock. The coroutines run on the fixture's io_context through `Run`, which returns a task's
 * result.
 */
#include "companion-e2ee/internal/csprelayclientv2/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "companion-e2ee/cspcarrier/fake_connection.h"
#include "companion-e2ee/internal/csprelayclientv2/test_support.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace csprelayclientv2 {
namespace {

using cspcarrier::FakeConnection;
using cspcarrier::Task;

// Builds a frame by hand, apart from the code under test: length 5 and fill 7 give 0, 0, 0, 5 and
// five sevens, 9 bytes in all.
base::Bytes Frame(size_t length, uint8_t fill) {
  base::Bytes f = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                   static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  f.insert(f.end(), length, fill);
  return f;
}

base::Bytes Concat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class StreamTest : public ::testing::Test {
 protected:
  // A stream over a fake socket that hands out `input` in pieces of `chunk` bytes, with the
  // keepalive rounds in the test's hand.
  std::unique_ptr<Stream> Open(base::Bytes input, size_t chunk = SIZE_MAX) {
    auto fake =
        std::make_shared<FakeConnection>(io_.get_executor(), std::nullopt, std::move(input), chunk);
    // A plain pointer: the stream's state owns the fake, so it may be used only while that state
    // lives.
    socket_ = fake.get();
    return newStream(std::make_unique<BufferedReader>(fake), keepalive_);
  }
  template <typename T>
  T Run(Task<T> task) {
    return RunUntilDone(io_, std::move(task));
  }

  boost::asio::io_context io_;
  std::shared_ptr<continuous::FakeClock> clock_ = std::make_shared<continuous::FakeClock>();
  std::shared_ptr<continuous::Ticker> keepalive_ =
      std::make_shared<continuous::Ticker>(clock_, kKeepaliveInterval);
  FakeConnection* socket_ = nullptr;
};

TEST_F(StreamTest, AWriteOfTheLargestPayloadIsOneFrameAndALargerOneIsRefusedWithoutHarm) {
  auto stream = Open({});
  const base::Bytes largest(kMaxFramePayload, 0x5a);
  const base::Bytes larger(kMaxFramePayload + 1, 0x5b);
  // The lambda's captures live until the end of this whole statement, and Run finishes the task
  // within it, so calling the lambda in place is sound.
  auto [big, refused, after] =
      Run([&]() -> Task<std::tuple<base::IoResult, base::IoResult, base::IoResult>> {
        auto a = co_await stream->Write(largest);
        auto b = co_await stream->Write(larger);
        // Shows that the refused write left the stream open and no stray bytes behind: the output
        // checked below goes straight from the largest frame to this one.
        auto c = co_await stream->Write(base::Bytes{1, 2, 3});
        co_return std::tuple{a, b, c};
      }());
  EXPECT_FALSE(big.err);
  EXPECT_EQ(big.count, static_cast<int64_t>(kMaxFramePayload));
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err->Message(), "Relay v2 frame write rejected");
  EXPECT_EQ(refused.count, 0);
  EXPECT_FALSE(after.err);
  EXPECT_FALSE(stream->Done());
  EXPECT_EQ(socket_->written(), Concat({Frame(kMaxFramePayload, 0x5a), {0, 0, 0, 3, 1, 2, 3}}));
  (void)stream->Close();
}

// Over TCP each frame is one gathered write of its prefix and payload: the peer sees the frames
// exactly as over any other carrier, the largest among them.
TEST_F(StreamTest, FramesOverTcpArriveWhole) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context peer_io;
  // Port 0 lets the system choose a free port, which `local_endpoint()` then reports to the
  // connecting side.
  tcp::acceptor acceptor(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket mine(io_);
  mine.connect(acceptor.local_endpoint());
  tcp::socket peer = acceptor.accept();
  auto stream =
      newStream(std::make_unique<BufferedReader>(cspcarrier::WrapTcp(std::move(mine))), keepalive_);
  base::Bytes largest(kMaxFramePayload);
  // A running pattern, 0, 13, 26 and so on modulo 256, shows lost or swapped bytes that a constant
  // fill would hide.
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<uint8_t>(i * 13);
  // The prefix is written out: 0x200000 is 2097152, so the test also pins the value of
  // `kMaxFramePayload`.
  const base::Bytes expected = Concat({{0, 0x20, 0, 0}, largest, {0, 0, 0, 2, 7, 8}});
  base::Bytes got(expected.size());
  // The peer has to read while the stream writes, because a frame of this size may not fit the
  // socket buffers and the write would then wait for ever. `got` may be looked at only after the
  // join.
  std::thread reader([&] {
    boost::system::error_code ec;
    asio::read(peer, asio::buffer(got), ec);
  });
  auto [big, small] = Run([&]() -> Task<std::pair<base::IoResult, base::IoResult>> {
    auto a = co_await stream->Write(largest);
    auto b = co_await stream->Write(base::Bytes{7, 8});
    co_return std::pair{a, b};
  }());
  reader.join();
  EXPECT_FALSE(big.err);
  EXPECT_EQ(big.count, static_cast<int64_t>(kMaxFramePayload));
  EXPECT_FALSE(small.err);
  EXPECT_EQ(small.count, 2);
  EXPECT_EQ(got, expected);
  (void)stream->Close();
  // Gives io_ another run after Close, in which the keepalive task can end.
  Run([]() -> Task<void> { co_return; }());
}

TEST_F(StreamTest, IncomingFrameLengths) {
  struct Case {
    size_t length;
    bool read;
  };
  // The two lengths lie on either side of the limit, and `out` has room for both, so a refusal
  // comes from the limit and not from the buffer.
  for (const Case c : {Case{kMaxFramePayload, true}, Case{kMaxFramePayload + 1, false}}) {
    auto stream = Open(Frame(c.length, 0x33));
    base::Bytes out(kMaxFramePayload + 8);
    base::IoResult r = Run(stream->Read(out));
    if (c.read) {
      EXPECT_FALSE(r.err) << c.length;
      EXPECT_EQ(r.count, static_cast<int64_t>(c.length));
      EXPECT_FALSE(stream->Done());
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err->Message(), "Relay v2 frame length rejected");
      EXPECT_TRUE(stream->Done());
      EXPECT_TRUE(*socket_->closed());
      // The first failure names its cause; once the stream has ended, later reads get the closed
      // error instead.
      base::IoResult again = Run(stream->Read(out));
      ASSERT_TRUE(again.err);
      EXPECT_TRUE(base::Is(*again.err, cspcarrier::ErrClosed));
    }
    (void)stream->Close();
  }
}

TEST_F(StreamTest, AFrameIsReadInPiecesThatNeverSpanTwoFramesAndKeepalivesVanish) {
  base::Bytes ten = {0, 0, 0, 10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Keepalives before, between and after data frames; the socket hands out 3 bytes at a time.
  auto stream = Open(
      Concat({{0, 0, 0, 0}, ten, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 2, 42, 43}, {0, 0, 0, 0}}),
      3);
  std::vector<base::Bytes> pieces;
  std::optional<base::Error> end;
  Run([&]() -> Task<void> {
    for (;;) {
      // Smaller than the first frame, so that one goes through the stream's own buffer in pieces
      // of 4, 4 and 2; the 2-byte frame fits and is read directly.
      base::Bytes buffer(4);
      base::IoResult r = co_await stream->Read(buffer);
      if (r.err) {
        end = r.err;
        co_return;
      }
      buffer.resize(static_cast<size_t>(r.count));
      pieces.push_back(buffer);
    }
  }());
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0], (base::Bytes{0, 1, 2, 3}));
  EXPECT_EQ(pieces[1], (base::Bytes{4, 5, 6, 7}));
  // Two bytes, though the buffer had room for four: a read stops at the end of its frame.
  EXPECT_EQ(pieces[2], (base::Bytes{8, 9}));
  EXPECT_EQ(pieces[3], (base::Bytes{42, 43}));
  ASSERT_TRUE(end);
  // The input runs out after the last keepalive, so the end shows up while the next prefix is
  // being read.
  EXPECT_TRUE(base::Is(*end, base::ErrEOF));
  EXPECT_TRUE(stream->Done());
}

TEST_F(StreamTest, BytesTheRegistrationLeftInTheReaderStartTheFirstFrame) {
  auto fake = std::make_shared<FakeConnection>(io_.get_executor(), std::nullopt,
                                               Concat({base::Bytes{'O', 'K', '\n'}, Frame(5, 7)}));
  auto reader = std::make_unique<BufferedReader>(fake);
  std::string ack;
  Run([&]() -> Task<void> {
    // Takes just the three bytes of the acknowledgement, as a registration would, and leaves the
    // rest buffered.
    for (int i = 0; i < 3; ++i) ack.push_back(static_cast<char>(*co_await reader->ReadByte()));
  }());
  EXPECT_EQ(ack, "OK\n");
  // The 4-byte prefix and 5 payload bytes have already left the socket, so a new reader on it
  // would miss them; the stream must take over this one.
  EXPECT_EQ(reader->Buffered(), 9u);
  auto stream = newStream(std::move(reader), keepalive_);
  base::Bytes out(16);
  base::IoResult r = Run(stream->Read(out));
  EXPECT_EQ(r.count, 5);
  (void)stream->Close();
}

TEST_F(StreamTest, EachIdleRoundWritesFourZeroBytesBetweenDataFrames) {
  auto stream = Open({});
  // Lets the keepalive task run until it waits for its next round.
  auto until_waiting = [&]() -> Task<void> {
    while (clock_->Pending().empty()) co_await boost::asio::post(io_, boost::asio::use_awaitable);
  };
  Run([&]() -> Task<void> {
    clock_->Advance(kKeepaliveInterval);
    // The keepalive task waits again only after its frame is written, so this keeps the data frame
    // below from overtaking the keepalive.
    co_await until_waiting();
    (void)co_await stream->Write(base::Bytes{9});
    clock_->Advance(kKeepaliveInterval);
    co_await until_waiting();
    clock_->Advance(kKeepaliveInterval);
    co_await until_waiting();
  }());
  // A keepalive, the data frame with its single byte 9, then two more keepalives: 4 + 5 + 4 + 4 =
  // 17 bytes.
  const base::Bytes expected = {0, 0, 0, 0, 0, 0, 0, 1, 9, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(socket_->written(), expected);
  (void)stream->Close();
  // The task ends with the stream, withdraws its wait and takes no further round.
  Run([]() -> Task<void> { co_return; }());
  EXPECT_TRUE(clock_->Pending().empty());
  // A further interval must add nothing to the output, which is compared with the same bytes
  // again.
  clock_->Advance(kKeepaliveInterval);
  Run([]() -> Task<void> { co_return; }());
  EXPECT_EQ(socket_->written(), expected);
}

TEST_F(StreamTest, WithoutATickerTheKeepaliveIsOnTheClockHandedIn) {
  auto fake = std::make_shared<FakeConnection>(io_.get_executor(), std::nullopt, base::Bytes{});
  // With no ticker given, the stream makes its own on `clock_`.
  auto stream = newStream(std::make_unique<BufferedReader>(fake), nullptr, clock_);
  Run([&]() -> Task<void> {
    while (clock_->Pending().empty()) co_await boost::asio::post(io_, boost::asio::use_awaitable);
    // One wait of exactly 10 s shows both the period and that the task sleeps on this clock, not
    // the system's.
    EXPECT_EQ(clock_->Pending(), std::vector<std::chrono::nanoseconds>{kKeepaliveInterval});
    clock_->Advance(kKeepaliveInterval);
    while (clock_->Pending().empty()) co_await boost::asio::post(io_, boost::asio::use_awaitable);
  }());
  EXPECT_EQ(fake->written(), (base::Bytes{0, 0, 0, 0}));
  (void)stream->Close();
}

TEST_F(StreamTest, AfterCloseReadsAndWritesFailAndASecondCloseSucceeds) {
  // A whole frame is ready on the socket, so the failing read below shows that Close wins over
  // input not yet delivered.
  auto stream = Open(Frame(3, 1));
  EXPECT_TRUE(stream->Close());
  EXPECT_TRUE(*socket_->closed());
  base::Bytes out(8);
  auto [read, write] = Run([&]() -> Task<std::pair<base::IoResult, base::IoResult>> {
    auto r = co_await stream->Read(out);
    auto w = co_await stream->Write(base::Bytes{1});
    co_return std::pair{r, w};
  }());
  ASSERT_TRUE(read.err && write.err);
  EXPECT_TRUE(base::Is(*read.err, cspcarrier::ErrClosed));
  EXPECT_TRUE(base::Is(*write.err, cspcarrier::ErrClosed));
  // The repeated Close returns success and does not close the socket again.
  EXPECT_TRUE(stream->Close());
}

}  // namespace
}  // namespace csprelayclientv2
