/*
 * Drives the presenter with a fake clock, main queue and layer, so time moves and drains run only
 * when a test says so. Most cases go through ShowAfter, then read the layer's pictures, the drop
 * counts and the emitted report lines. Since a report needs a successful enqueue at least 10
 * seconds into the window, tests advance the clock and then show one more picture to get it.
 */
#include "TWStreamNative/NativeView/sample_presenter.h"

#include <gtest/gtest.h>

#include "TWStreamNative/NativeView/fake_viewer_context.h"

namespace NativeView {
namespace {

// The tag travels as the picture's width, so a test can tell which picture arrived.
nativeplatform::SampleBuffer Picture(int tag) {
  auto image = std::make_shared<nativeplatform::Picture>();
  image->width = tag;
  return {image, true};
}

class SamplePresenterTest : public ::testing::Test {
 protected:
  // Declared before the presenter and so destroyed after it; the presenter keeps a reference to
  // v.surface.
  FakeViewerContext v;
  std::shared_ptr<SamplePresenter> presenter = SamplePresenter::Create(v.surface, "AV1", v.context);

  // Submits one picture and lets the main queue run after `ms`.
  void ShowAfter(double ms, int tag = 1) {
    // The clock moves between submit and drain, so ms is the wait in the main queue and also part
    // of the gap since the previous drain.
    presenter->submit(Picture(tag));
    v.clock.AdvanceMilliseconds(ms);
    v.mainQueue.RunPending();
  }
};

TEST_F(SamplePresenterTest, OnlyTheNewestWaitingPictureIsShown) {
  presenter->submit(Picture(1));
  presenter->submit(Picture(2));
  presenter->submit(Picture(3));
  EXPECT_EQ(v.mainQueue.RunPending(), 1);  // one drain for the three
  ASSERT_EQ(v.layer.enqueued.size(), 1u);
  EXPECT_EQ(v.layer.enqueued[0].image->width, 3);
  EXPECT_TRUE(v.layer.enqueued[0].display_immediately);
  EXPECT_EQ(presenter->droppedTotal(), 2);

  // The window's count is the same two when it reports.
  v.clock.AdvanceSeconds(10);
  // The first drain opened the window, and exactly 10 s later is enough, as the comparison is >=.
  ShowAfter(0);
  auto lines = v.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["droppedWindow"], 2);
  EXPECT_EQ(lines[0]["droppedTotal"], 2);
}

TEST_F(SamplePresenterTest, ReportsAfterTenSecondsWithGapStatistics) {
  ShowAfter(0);                                    // starts the window, adds no gap
  for (int i = 0; i < 20; ++i) ShowAfter(10 + i);  // gaps of 10..29 ms
  v.clock.AdvanceMilliseconds(10'000);
  ShowAfter(5);  // the 21st gap (10005 ms) closes the window
  auto lines = v.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto& line = lines[0];
  EXPECT_EQ(line["type"], "native-enqueue");
  // Sorted gaps: 10..29 then the long one; index floor(20 * 0.95) = 19 is 29 ms.
  EXPECT_DOUBLE_EQ(line["gapP95Ms"].get<double>(), 29.0);
  EXPECT_DOUBLE_EQ(line["gapMaxMs"].get<double>(), 10005.0);
  EXPECT_EQ(line["droppedWindow"], 0);
  // Gaps of 200 + 190 + 10005 ms make 10.395 s. The 22 pictures include the one that opened the
  // window, so the rate is about 2.12 fps.
  double seconds = (10 * 20 + (19 * 20) / 2 + 10005 + 0) / 1000.0 + 0.0;
  EXPECT_NEAR(line["fps"].get<double>(), 22 / seconds, 1e-9);
  EXPECT_NE(v.err.Text().find("native AV1 enqueue: 22 total, "), std::string::npos);
  // The 10 s advance passed with nothing queued, so it lengthens a gap but not the queue wait; the
  // longest wait stays at 29 ms.
  EXPECT_NE(v.err.Text().find(", max 10005.0 ms, main queue max 29.0 ms"), std::string::npos)
      << v.err.Text();
  EXPECT_NE(v.err.Text().find("stale frames dropped 0 (0 total)\n"), std::string::npos);

  // The next window starts afresh: one more gap of 7 ms and ten seconds later a second report.
  ShowAfter(7);
  v.clock.AdvanceMilliseconds(10'000);
  ShowAfter(0);
  lines = v.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Two gaps, 7 and 10000 ms: the index 1 * 0.95 is cut to 0, which picks the smaller.
  EXPECT_DOUBLE_EQ(lines[1]["gapP95Ms"].get<double>(), 7.0);
  EXPECT_DOUBLE_EQ(lines[1]["gapMaxMs"].get<double>(), 10'000.0);
}

TEST_F(SamplePresenterTest, SingleGapIsBothPercentileAndMaximum) {
  ShowAfter(0);
  v.clock.AdvanceSeconds(10);
  ShowAfter(0);
  auto lines = v.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_DOUBLE_EQ(lines[0]["gapP95Ms"].get<double>(), 10'000.0);
  EXPECT_DOUBLE_EQ(lines[0]["gapMaxMs"].get<double>(), 10'000.0);
}

TEST_F(SamplePresenterTest, RendererNotReadyDropsAndDelaysTheReport) {
  ShowAfter(0);
  v.layer.ready = false;
  v.clock.AdvanceSeconds(11);
  ShowAfter(0);
  ShowAfter(0);
  // 11 s have passed, but both drains return at the readiness test before they can report.
  EXPECT_TRUE(v.Lines().empty());
  EXPECT_EQ(presenter->droppedTotal(), 2);
  v.layer.ready = true;
  ShowAfter(0);
  auto lines = v.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["droppedWindow"], 2);
  EXPECT_EQ(v.layer.enqueued.size(), 2u);
}

TEST_F(SamplePresenterTest, FailedRendererIsFlushedFirst) {
  v.layer.status = nativeplatform::DisplayLayer::Status::kFailed;
  ShowAfter(0);
  EXPECT_EQ(v.layer.flushes, 1);
  EXPECT_EQ(v.layer.enqueued.size(), 1u);
}

TEST_F(SamplePresenterTest, PresenterReleasedBeforeTheDrainIsNotDrained) {
  presenter->submit(Picture(1));
  presenter.reset();
  // The posted task still runs and is counted, but its weak pointer has expired, so it does
  // nothing.
  EXPECT_EQ(v.mainQueue.RunPending(), 1);
  EXPECT_TRUE(v.layer.enqueued.empty());
}

TEST_F(SamplePresenterTest, SubmitsFromAnotherThreadReachTheMainQueue) {
  std::thread decoder([&] {
    for (int i = 0; i < 100; ++i) presenter->submit(Picture(i));
  });
  // With all submits finished before the queue runs, a single drain shows picture 99 and the other
  // 99 count as dropped.
  decoder.join();
  v.mainQueue.RunPending();
  ASSERT_FALSE(v.layer.enqueued.empty());
  EXPECT_EQ(v.layer.enqueued.back().image->width, 99);
  EXPECT_EQ(presenter->droppedTotal() + presenter->enqueuedTotal(), 100);
}

}  // namespace
}  // namespace NativeView
