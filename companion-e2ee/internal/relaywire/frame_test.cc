/*
 * Checks framing against a writer that takes only a few bytes per call and readers over fixed byte
 * strings. The cases cover the exact bytes on the wire, the size limits in both directions, and
 * which error a cut stream or a stalled writer produces.
 */
#include "companion-e2ee/internal/relaywire/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace relaywire {
namespace {

// Accepts at most `step` bytes per call; a step of 0 makes no progress and reports nothing.
class TrickleWriter : public base::Writer {
 public:
  explicit TrickleWriter(size_t step) : step_(step) {}
  base::IoResult Write(base::ByteSpan data) override {
    const size_t n = std::min(step_, data.size());
    base::Append(out, data.first(n));
    return {static_cast<int64_t>(n), std::nullopt};
  }
  base::Bytes out;

 private:
  size_t step_;
};

TEST(Frame, RoundTripsThroughPartialWrites) {
  // Three bytes per call split the prefix into 3 + 1 and "hello" into 3 + 2, so both writes have
  // to resume.
  TrickleWriter writer(3);
  ASSERT_TRUE(WriteFrame(writer, base::AsBytes("hello"), 0));
  EXPECT_EQ(writer.out, (base::Bytes{0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'}));
  base::SpanReader reader(writer.out);
  // The maximum equals the payload's size, which shows that the limit is inclusive.
  auto payload = ReadFrame(reader, 5);
  ASSERT_TRUE(payload) << payload.error().Message();
  EXPECT_EQ(base::AsText(*payload), "hello");
}

TEST(Frame, SizeLimits) {
  TrickleWriter writer(100);
  auto empty = WriteFrame(writer, {}, 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "frame size 0 rejected");
  auto over = WriteFrame(writer, base::Bytes(6), 5);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "frame size 6 rejected");
  // Neither refused frame may leave even its prefix behind.
  EXPECT_TRUE(writer.out.empty());
  // The default maximum applies to zero and negative maxima alike.
  EXPECT_TRUE(WriteFrame(writer, base::Bytes(kDefaultMaxFrameBytes), -1));
  EXPECT_FALSE(WriteFrame(writer, base::Bytes(kDefaultMaxFrameBytes + 1), 0));

  // With a maximum of 5, these are a keepalive and a length one too large. No payload follows
  // either prefix, so the refusal must come from the length alone and not from a short read.
  for (base::Bytes prefix : {base::Bytes{0, 0, 0, 0}, base::Bytes{0, 0, 0, 6}}) {
    base::SpanReader reader(prefix);
    auto read = ReadFrame(reader, 5);
    ASSERT_FALSE(read);
    EXPECT_TRUE(base::Is(read.error(), ErrFrameSizeRejected));
  }
}

TEST(Frame, ShortStreamsAndStalledWriters) {
  // A stream that ends before the first prefix byte gives a plain EOF, which callers can tell
  // apart from a frame cut midway.
  base::SpanReader none({});
  auto eof = ReadFrame(none, 0);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(base::Is(eof.error(), base::ErrEOF));
  // Announces four payload bytes but carries one.
  const base::Bytes cut_bytes = {0, 0, 0, 4, 'a'};
  base::SpanReader cut(cut_bytes);
  auto truncated = ReadFrame(cut, 0);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(base::Is(truncated.error(), base::ErrUnexpectedEOF));

  TrickleWriter stalled(0);
  auto stall = WriteFrame(stalled, base::AsBytes("x"), 0);
  ASSERT_FALSE(stall);
  EXPECT_TRUE(base::Is(stall.error(), ErrShortWrite));
}

}  // namespace
}  // namespace relaywire
