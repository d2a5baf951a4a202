/*
 * Tests the frame functions against a byte-level writer that misbehaves on request, in-memory
 * streams, a blocking socket pair and Asio sockets. Most checks compare exact error texts, so
 * rewording an error breaks them. The Asio test expects the same texts as the blocking ones, which
 * holds the two implementations to the same rules.
 */
#include "companion-e2ee/cspwire/frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <thread>

#include "companion-e2ee/cspwire/frame_asio.h"

namespace cspwire {
namespace {

// Accepts at most `chunk` bytes per call and can be told to misbehave.
class ChunkWriter : public base::Writer {
 public:
  // `report_extra` is added to the reported count only, not to the bytes stored, so the writer can
  // claim more or less than it took.
  explicit ChunkWriter(int64_t chunk, int64_t report_extra = 0)
      : chunk_(chunk), report_extra_(report_extra) {}
  base::IoResult Write(base::ByteSpan data) override {
    int64_t n = std::min<int64_t>(chunk_, static_cast<int64_t>(data.size()));
    if (n > 0) written.insert(written.end(), data.begin(), data.begin() + n);
    ++calls;
    // Calls count from 1, so the default of 0 never fails. The failing call still stores and
    // reports its bytes.
    if (fail_at_call > 0 && calls == fail_at_call) return {n, base::Error("disk on fire")};
    return {n + report_extra_, std::nullopt};
  }
  base::Bytes written;
  int calls = 0;
  int fail_at_call = 0;

 private:
  int64_t chunk_;
  int64_t report_extra_;
};

// Spells out the header independently of the code under test, so a mistake in the byte order there
// cannot cancel out here.
base::Bytes Header(uint8_t kind, uint32_t length) {
  return {kind, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

TEST(FrameTest, EncodeFrameLengthRules) {
  struct Case {
    Kind kind;
    size_t length;
    bool ok;
  };
  // The lengths sit on the bounds or just outside them, such as 65 and 66 for 0x36. Kinds 0x00,
  // 0x07 and 0x37 have no rule, so they fail at any length.
  const Case cases[] = {
      {0x01, 0, false},    {0x01, 1, true},   {0x01, 8192, true},  {0x01, 8193, false},
      {0x10, 32, true},    {0x10, 33, false}, {0x11, 48, true},    {0x20, 15, false},
      {0x20, 16384, true}, {0x33, 96, true},  {0x34, 320, true},   {0x35, 64, true},
      {0x36, 65, false},   {0x36, 66, true},  {0x36, 65536, true}, {0x36, 65537, false},
      {0x07, 10, false},   {0x00, 1, false},  {0x37, 100, false},
  };
  for (const auto& c : cases) {
    base::Bytes payload(c.length, 0xAB);
    auto frame = EncodeFrame(c.kind, payload);
    EXPECT_EQ(frame.has_value(), c.ok) << int(c.kind) << " " << c.length;
    if (frame) {
      EXPECT_EQ(frame->size(), 5 + c.length);
      EXPECT_EQ(base::Bytes(frame->begin(), frame->begin() + 5), Header(c.kind, c.length));
    } else {
      char want[64];
      std::snprintf(want, sizeof want, "invalid payload length for frame kind 0x%02x", c.kind);
      EXPECT_EQ(frame.error().Message(), want);
    }
  }
}

TEST(FrameTest, ReadExpectedFrameOutcomes) {
  struct Case {
    const char* name;
    base::Bytes stream;
    Kind expected;
    const char* error;  // null for success
  };
  // Announces 320 payload bytes but carries only 100, so the header passes and the payload read
  // fails.
  base::Bytes ke2 = Header(0x34, 320);
  ke2.resize(5 + 100, 7);
  base::Bytes good = Header(0x10, 32);
  good.resize(5 + 32, 9);
  // In "wrong kind" the length 32 would suit 0x10, so only the kind byte is at fault. The kind
  // missing from the table fails although the stream holds a complete frame, because the rule is
  // looked up before anything is read.
  const Case cases[] = {
      {"at end", {}, 0x10, "protocol frame header unavailable"},
      {"three bytes", {0x10, 0, 0}, 0x10, "protocol frame header truncated"},
      {"wrong length", Header(0x10, 33), 0x10, "unexpected protocol frame"},
      {"wrong kind", Header(0x11, 32), 0x10, "unexpected protocol frame"},
      {"short payload", ke2, 0x34, "protocol frame payload unavailable"},
      {"expected kind not in table", good, 0x07, "invalid expected frame kind"},
      {"good", good, 0x10, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::SpanReader reader(c.stream);
    auto frame = ReadExpectedFrame(&reader, c.expected);
    if (c.error == nullptr) {
      ASSERT_TRUE(frame) << frame.error().Message();
      EXPECT_EQ(frame->Kind, 0x10);
      EXPECT_EQ(frame->Payload, base::Bytes(32, 9));
    } else {
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error().Message(), c.error);
    }
  }
  // The two header errors are shared values, returned as they are.
  base::SpanReader empty({});
  EXPECT_TRUE(ReadExpectedFrame(&empty, 0x10).error().SameAs(ErrFrameHeaderUnavailable));
  // These bytes would not match kind 0x10 either, but a header is judged only once all five bytes
  // have arrived.
  const base::Bytes three_bytes = {1, 2, 3};
  base::SpanReader three(three_bytes);
  EXPECT_TRUE(ReadExpectedFrame(&three, 0x10).error().SameAs(ErrFrameHeaderTruncated));
  // A null reader shares its error with an unknown kind.
  EXPECT_EQ(ReadExpectedFrame(nullptr, 0x10).error().Message(), "invalid expected frame kind");
}

TEST(FrameTest, WriteFrameCopesWithShortWritesAndStopsWithoutProgress) {
  base::Bytes payload(100, 0x5A);
  ChunkWriter shorts(7);
  ASSERT_TRUE(WriteFrame(&shorts, 0x20, payload));
  EXPECT_EQ(shorts.written, *EncodeFrame(0x20, payload));
  // The frame is 5 + 100 = 105 bytes, taken 7 at a time.
  EXPECT_EQ(shorts.calls, 15);

  ChunkWriter stuck(0);
  auto st = WriteFrame(&stuck, 0x20, payload);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "protocol frame write made no progress");

  // The first call reports 7 + 1000 = 1007 bytes of 105 offered; the next writer reports 7 - 100 =
  // -93. Both count as no progress.
  ChunkWriter liar(7, 1000);
  EXPECT_EQ(WriteFrame(&liar, 0x20, payload).error().Message(),
            "protocol frame write made no progress");
  ChunkWriter negative(7, -100);
  EXPECT_EQ(WriteFrame(&negative, 0x20, payload).error().Message(),
            "protocol frame write made no progress");

  ChunkWriter failing(7);
  failing.fail_at_call = 2;
  EXPECT_EQ(WriteFrame(&failing, 0x20, payload).error().Message(), "disk on fire");
  // Two calls of 7 bytes were stored, including the one that failed, and no third call followed.
  EXPECT_EQ(failing.written.size(), 14u);

  EXPECT_EQ(WriteFrame(nullptr, 0x20, payload).error().Message(),
            "protocol frame writer unavailable");
  // 100 bytes break the fixed length of 32 for this kind, so the error comes before the writer is
  // called.
  EXPECT_EQ(WriteFrame(&shorts, 0x10, payload).error().Message(),
            "invalid payload length for frame kind 0x10");
}

TEST(FrameTest, FramesOverARealSocketPair) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  base::Bytes big(65536);
  // A changing pattern, unlike a constant fill, exposes bytes that arrive shifted or out of order.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  // The writer needs its own thread: a blocking write of a frame this large may wait until the
  // other end reads.
  std::thread writer([&] {
    base::FdWriter out(fds[0]);
    EXPECT_TRUE(WriteFrame(&out, 0x36, big));
    EXPECT_TRUE(WriteFrame(&out, 0x33, base::Bytes(96, 1)));
    // Closing right after a whole frame gives the third read an end of stream with no header byte,
    // hence unavailable rather than truncated.
    close(fds[0]);
  });
  base::FdReader in(fds[1]);
  auto first = ReadExpectedFrame(&in, 0x36);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Payload, big);
  auto second = ReadExpectedFrame(&in, 0x33);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Payload, base::Bytes(96, 1));
  auto third = ReadExpectedFrame(&in, 0x33);
  EXPECT_TRUE(base::Is(third.error(), ErrFrameHeaderUnavailable));
  writer.join();
  close(fds[1]);
}

TEST(FrameTest, AsioFramesFollowTheSameRules) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  base::Bytes payload(40000, 3);
  std::vector<std::string> outcomes;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await WriteFrame(a, 0x36, payload));
        // Encoding fails before anything is sent, so the stream still stands at a frame boundary
        // for the partial header that follows.
        auto bad = co_await WriteFrame(a, 0x10, base::Bytes(3));
        EXPECT_EQ(bad.error().Message(), "invalid payload length for frame kind 0x10");
        // Half a header, then the end.
        co_await asio::async_write(a, asio::buffer(Header(0x10, 32).data(), 3),
                                   asio::use_awaitable);
        // Ends only the sending direction, so the peer sees the end of the stream after the three
        // bytes.
        a.shutdown(asio::socket_base::shutdown_send);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto frame = co_await ReadExpectedFrame(b, 0x36);
        EXPECT_TRUE(frame && frame->Payload == payload);
        auto truncated = co_await ReadExpectedFrame(b, 0x10);
        outcomes.push_back(truncated ? "ok" : truncated.error().Message());
        // The truncated read has used up the three bytes, so this one meets the end with nothing
        // read and reports the other error.
        auto at_end = co_await ReadExpectedFrame(b, 0x10);
        outcomes.push_back(at_end ? "ok" : at_end.error().Message());
      },
      asio::detached);
  // Runs both coroutines on this thread and returns once they have finished, so `outcomes` needs
  // no lock.
  io.run();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"protocol frame header truncated",
                                                "protocol frame header unavailable"}));
}

}  // namespace
}  // namespace cspwire
