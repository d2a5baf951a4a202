/*
 * Drives the meter on a stepped clock and reads back the lines it wrote, covering the accepted
 * range of durations, the exact end of a window and the start of the next.
 */
#include "TWStreamNative/NativeView/decode_meter.h"

#include <gtest/gtest.h>

#include "TWStreamNative/NativeView/fake_viewer_context.h"

namespace NativeView {
namespace {

TEST(DecodeMeterTest, WritesTheWindowOnTheFirstRecordTenSecondsIn) {
  FakeViewerContext v;
  DecodeMeter meter(v.context);
  meter.record(5000);    // ignored
  meter.record(-0.1);    // ignored
  meter.record(4999.9);  // starts the window
  meter.record(3.5);
  // Exactly 9,999,999,999 ns in, the window is still open and 1.0 joins it silently; one
  // nanosecond later 2.25 closes it and is written with the rest.
  v.clock.AdvanceNanoseconds(9'999'999'999);
  meter.record(1.0);
  EXPECT_TRUE(v.Lines().empty());
  v.clock.AdvanceNanoseconds(1);
  meter.record(2.25);
  auto lines = v.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            (nlohmann::json{{"type", "decode-times"}, {"durationMs", {4999.9, 3.5, 1.0, 2.25}}}));
  // The next window began with that report.
  v.clock.AdvanceSeconds(5);
  meter.record(7);
  EXPECT_EQ(v.Lines().size(), 1u);
  v.clock.AdvanceSeconds(5);
  meter.record(8);
  ASSERT_EQ(v.Lines().size(), 2u);
  EXPECT_EQ(v.Lines()[1]["durationMs"], nlohmann::json({7.0, 8.0}));
}

TEST(DecodeMeterTest, QuietWindowWritesNothing) {
  FakeViewerContext v;
  DecodeMeter meter(v.context);
  v.clock.AdvanceSeconds(60);
  EXPECT_TRUE(v.Lines().empty());
  // NaN is dropped before it could start a window.
  meter.record(NAN);
  EXPECT_TRUE(v.Lines().empty());
}

}  // namespace
}  // namespace NativeView
