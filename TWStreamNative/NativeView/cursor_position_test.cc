// The position side channel through a real pipe, the presenter on a stepped clock and a main
// queue the test drains, and the pointer follow over a fake window: a 1920 × 1080 picture in the
// 960 × 600 surface, between bars 30 points high, the surface's top left at (160, 100).
#include "TWStreamNative/NativeView/cursor_position.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <latch>
#include <string>
#include <vector>

#include "TWStreamNative/NativeView/fake_viewer_context.h"
#include "base/job_runner.h"

namespace NativeView {
namespace {

using nlohmann::json;

std::string Line(uint64_t seq, double x = 0.5, double y = 0.5, bool visible = true) {
  return json{{"type", "cursor-position"}, {"seq", seq}, {"sentNs", 1000 + seq},
              {"x", x},                    {"y", y},     {"visible", visible}}
             .dump();
}

// Everything is in the pipe before the reader starts, so each read takes a full 4096 bytes
// until the end: the read boundaries are known.
std::vector<RemoteCursorPosition> ReadThroughPipe(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_LT(bytes.size(), 65536u);
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  std::vector<RemoteCursorPosition> got;
  readCursorPositions(fds[0], [&](const RemoteCursorPosition& p) { got.push_back(p); });
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "the reader closes its descriptor";
  return got;
}

// The channel stays open and silent after one position: the owner's stop ends the reader there,
// and the reader still closes its descriptor.
TEST(CursorPositionChannelTest, AReaderOnAnOpenChannelEndsWithItsOwner) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string line = Line(1) + "\n";
  ASSERT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  std::vector<RemoteCursorPosition> got;
  std::latch offered(1);
  {
    base::JobRunner runner(base::Context::Background());
    ASSERT_TRUE(runner.Start([&](const base::Context& ctx) {
      readCursorPositions(
          fds[0],
          [&](const RemoteCursorPosition& p) {
            got.push_back(p);
            offered.count_down();
          },
          ctx);
    }));
    offered.wait();
    ASSERT_TRUE(runner.Stop(base::JobRunner::kStopBound));
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 1u);
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "the reader closes its descriptor";
  ::close(fds[1]);
}

TEST(CursorPositionChannelTest, LineRules) {
  const std::string accepted =
      R"({"type":"cursor-position","seq":1,"sentNs":5,"x":1,"y":0,"visible":true})";
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {accepted, true},
      {R"({"extra":[1],"type":"cursor-position","seq":1,"sentNs":5,"x":1,"y":0,"visible":false})",
       true},
      {R"({"type":"cursor-position","seq":1,"sentNs":5,"x":1.0001,"y":0,"visible":true})", false},
      {R"({"type":"cursor-position","seq":0,"sentNs":5,"x":1,"y":0,"visible":true})", false},
      {R"({"type":"cursor-position","seq":1,"sentNs":0,"x":1,"y":0,"visible":true})", false},
      {R"({"type":"cursor-position","seq":1,"sentNs":5,"x":1,"y":0})", false},
      {R"({"type":"cursor-position","seq":1,"sentNs":5,"x":1,"y":0,"visible":"true"})", false},
      {R"({"type":"cursor-position","seq":1,"sentNs":5,"x":1,"y":-0.5,"visible":true})", false},
      {R"({"type":"cursor-position","seq":"1","sentNs":5,"x":1,"y":0,"visible":true})", false},
      {R"({"type":"cursor-shape","seq":1,"sentNs":5,"x":1,"y":0,"visible":true})", false},
      {R"([{"type":"cursor-position"}])", false},
      {"not json", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::vector<RemoteCursorPosition> got = ReadThroughPipe(c.line + "\n");
    EXPECT_EQ(got.size(), c.ok ? 1u : 0u) << c.line;
  }
  EXPECT_EQ(ReadThroughPipe(accepted + "\n"),
            (std::vector<RemoteCursorPosition>{{1, 5, 1.0, 0.0, true}}));
  // A line without its line feed at the end of the channel is never handled.
  EXPECT_TRUE(ReadThroughPipe(accepted).empty());
}

TEST(CursorPositionChannelTest, LinesCutByReadsArriveWhole) {
  std::string bytes;
  for (uint64_t seq = 1; seq <= 80; ++seq) bytes += Line(seq) + "\n";
  // A line of exactly 4096 bytes that straddles a read boundary.
  std::string big = Line(81);
  big.insert(1, "\"pad\":\"" + std::string(4096 - big.size() - 9, 'p') + "\",");
  ASSERT_EQ(big.size(), 4096u);
  bytes += big + "\n" + Line(82) + "\n";
  ASSERT_GT(bytes.size(), 8192u);
  std::vector<RemoteCursorPosition> got = ReadThroughPipe(bytes);
  ASSERT_EQ(got.size(), 82u);
  for (uint64_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].seq, i + 1);
}

TEST(CursorPositionChannelTest, OverflowDropsEverythingBufferedThenRecovers) {
  // Two reads of an unfinished line: 8192 bytes, still kept.
  std::string bytes(8192, 'a');
  // The third read ends that line and holds a whole valid one: all of it goes.
  std::string third = "a\n" + Line(1) + "\n";
  third += std::string(4096 - third.size(), 'b');
  bytes += third;
  // The fourth starts with the rest of the cut line, then valid lines.
  bytes += "bbb\n" + Line(2) + "\n" + Line(3) + "\n";
  std::vector<RemoteCursorPosition> got = ReadThroughPipe(bytes);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seq, 2u);
  EXPECT_EQ(got[1].seq, 3u);
}

TEST(CursorPositionChannelTest, TheLimitIsOnTheBufferedBytes) {
  CursorPositionLineBuffer kept;
  EXPECT_TRUE(kept.append(std::string(8190, 'x')).empty());
  // 8192 bytes buffered is not over the limit: the line ends normally.
  std::vector<std::string> lines = kept.append("y\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 8191u);

  CursorPositionLineBuffer dropped;
  EXPECT_TRUE(dropped.append(std::string(8191, 'x')).empty());
  EXPECT_TRUE(dropped.append("y\n").empty());
  EXPECT_EQ(dropped.append("z\n"), std::vector<std::string>{"z"});
}

// A presenter over a fake surface with the pointer resting at the surface's centre.
struct PresenterFixture {
  PresenterFixture() {
    fake.surface.imageWidth = 1920;
    fake.surface.imageHeight = 1080;
    fake.host.pointer = Point{480, 300};
  }
  void Offer(uint64_t seq, double x = 0.5, double y = 0.5, bool visible = true) {
    presenter->offer(*ParseCursorPositionLine(Line(seq, x, y, visible)));
  }
  int Drain() { return fake.mainQueue.RunPending(); }
  std::vector<json> Lines() {
    std::vector<json> all = fake.Lines();
    std::vector<json> out(all.begin() + static_cast<ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return out;
  }
  static json Applied(uint64_t seq, int64_t appliedNs) {
    return json{{"type", "cursor-applied"},
                {"seq", seq},
                {"sentNs", 1000 + seq},
                {"appliedNs", appliedNs}};
  }
  // The fake wall clock at an uptime of one second.
  static constexpr int64_t kWallNs = 1'704'164'645'000'000'000;

  FakeViewerContext fake;
  std::shared_ptr<CursorPositionPresenter> presenter =
      std::make_shared<CursorPositionPresenter>(fake.context, &fake.surface);
  size_t seen_ = 0;
};

class PresenterTest : public ::testing::Test, public PresenterFixture {};

TEST_F(PresenterTest, ABurstPresentsOnlyTheNewestAndStalePositionsAreOnlyReported) {
  Offer(5);
  Offer(7);
  Offer(6);
  EXPECT_EQ(Drain(), 1);
  ASSERT_TRUE(fake.surface.remotePosition);
  EXPECT_EQ(fake.surface.remotePosition->seq, 6u);
  EXPECT_EQ(Lines(), std::vector<json>{Applied(6, kWallNs)});

  // Seq 6 is stored; an equal or lower one is not applied, but reported once 0.2 s are past.
  fake.clock.AdvanceSeconds(0.2);
  Offer(4, 0.9, 0.9);
  EXPECT_EQ(Drain(), 1);
  EXPECT_EQ(fake.surface.remotePosition->seq, 6u);
  EXPECT_EQ(Lines(), std::vector<json>{Applied(4, kWallNs + 200'000'000)});
  EXPECT_EQ(Drain(), 0) << "nothing left queued";
}

TEST_F(PresenterTest, CursorAppliedAtMostEveryFifthOfASecond) {
  Offer(1, 0.5, 0.5, false);
  Drain();
  fake.clock.AdvanceSeconds(0.1);
  Offer(2, 0.5, 0.5, false);
  Drain();
  EXPECT_EQ(fake.surface.remotePosition->seq, 2u) << "applied even when not reported";
  fake.clock.AdvanceSeconds(0.1);
  Offer(3, 0.5, 0.5, false);
  Drain();
  EXPECT_EQ(Lines(), (std::vector<json>{Applied(1, kWallNs), Applied(3, kWallNs + 200'000'000)}));
}

TEST_F(PresenterTest, NothingHappensOnceTheSurfaceIsGone) {
  presenter->detachSurface();
  Offer(1);
  Drain();
  EXPECT_FALSE(fake.surface.remotePosition);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(PresenterTest, AVisiblePositionMovesTheRestingPointerInsideTheCorner) {
  fake.surface.pollCursorPosition();  // the pointer is over the picture: hover cursor in force
  ASSERT_TRUE(fake.surface.hoverCursorApplied);
  Lines();
  Offer(1, 0, 0);
  Drain();
  // Target (0.096, 569.946) in the surface: the pointer moves by (-479.904, +269.946) points,
  // from (640, 400) to (160.096, 130.054) in the display space, rounded.
  EXPECT_EQ(fake.host.moves, std::vector<Point>{Point(160, 130)});
  EXPECT_EQ(Lines(), (std::vector<json>{json{{"type", "cursor-target"}, {"pixelX", 160},
                                             {"pixelY", 130}},
                                        Applied(1, kWallNs)}));
  EXPECT_TRUE(fake.surface.remoteControlsPointer);
  EXPECT_NEAR(fake.surface.lastX, 0, 1e-9);
  EXPECT_NEAR(fake.surface.lastY, 0, 1e-9);
  // The window sees the warp as a move: it is not sent.
  fake.surface.dispatchMouseMoved(*fake.host.pointer);
  EXPECT_TRUE(Lines().empty());
  // A real move after it is.
  fake.host.pointer = Point{300, 200};
  fake.surface.dispatchMouseMoved(*fake.host.pointer);
  std::vector<json> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["type"], "pointer");
  EXPECT_FALSE(fake.surface.remoteControlsPointer);
}

TEST_F(PresenterTest, NoMoveWhileTheOperatorHoldsOrThePointerIsElsewhere) {
  struct Case {
    const char* name;
    std::function<void(PresenterFixture&)> set;
  } cases[] = {
      {"left held", [](PresenterFixture& t) { t.fake.surface.leftHeld = true; }},
      {"right held", [](PresenterFixture& t) { t.fake.surface.rightHeld = true; }},
      {"in the letterbox", [](PresenterFixture& t) { t.fake.host.pointer = Point{480, 10}; }},
      {"no hover cursor", [](PresenterFixture& t) { t.fake.surface.restoreCursorOnExit(); }},
      {"pointer not movable", [](PresenterFixture& t) { t.fake.host.movable = false; }},
      {"pointer not readable", [](PresenterFixture& t) { t.fake.host.pixelReadable = false; }},
      {"over the toolbar",
       [](PresenterFixture& t) {
         auto& toolbar = t.fake.surface.fullscreenToolbar;
         t.fake.surface.setRemoteFullscreen(true);
         toolbar.finishReveal(t.fake.clock.UptimeSeconds(), true, true);
         ASSERT_FALSE(toolbar.panel.hidden);
         t.fake.host.pointer = Point{toolbar.panel.frame.x + 5, toolbar.panel.frame.y + 5};
         ASSERT_TRUE(RectContains(t.fake.surface.fittedPicture(), *t.fake.host.pointer));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PresenterFixture t;
    t.fake.surface.pollCursorPosition();
    ASSERT_TRUE(t.fake.surface.hoverCursorApplied);
    c.set(t);
    t.Lines();
    t.fake.clock.AdvanceSeconds(1);
    t.Offer(3, 0.25, 0.75);
    t.Drain();
    EXPECT_TRUE(t.fake.host.moves.empty());
    ASSERT_TRUE(t.fake.surface.remotePosition) << "still stored";
    EXPECT_EQ(t.fake.surface.remotePosition->seq, 3u);
    std::vector<json> lines = t.Lines();
    ASSERT_EQ(lines.size(), 1u) << "still reported";
    EXPECT_EQ(lines[0]["type"], "cursor-applied");
  }
}

TEST_F(PresenterTest, AnInvisiblePositionIsStoredWithoutAMove) {
  fake.surface.pollCursorPosition();
  Offer(1, 0.2, 0.2, false);
  Drain();
  EXPECT_TRUE(fake.host.moves.empty());
  EXPECT_FALSE(fake.surface.remoteControlsPointer);
  EXPECT_EQ(fake.surface.remotePosition->seq, 1u);
}

TEST_F(PresenterTest, ATargetUnderTheToolbarIsNotMovedTo) {
  auto& toolbar = fake.surface.fullscreenToolbar;
  fake.surface.setRemoteFullscreen(true);
  toolbar.finishReveal(fake.clock.UptimeSeconds(), true, true);
  fake.host.pointer = Point{480, 100};  // over the picture, below the panel
  fake.surface.pollCursorPosition();
  ASSERT_TRUE(fake.surface.hoverCursorApplied);
  ASSERT_FALSE(toolbar.panel.hidden);
  Rect r = fake.surface.fittedPicture();
  Point on{toolbar.panel.frame.x + 5, toolbar.panel.frame.y + 5};
  Offer(1, (on.x - r.x) / r.width, (r.maxY() - on.y) / r.height);
  Drain();
  EXPECT_TRUE(fake.host.moves.empty());
}

}  // namespace
}  // namespace NativeView
