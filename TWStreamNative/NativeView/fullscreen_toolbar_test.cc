/*
 * Drives the toolbar through layout, ticks, presses and releases with plain numbers; time is an
 * argument, so no window or real clock is needed. The fixture lays out and enables a toolbar for a
 * 1728 × 1117 surface, and the tests check frames, panel visibility, written lines and callback
 * counts.
 */
#include "TWStreamNative/NativeView/fullscreen_toolbar.h"

#include <gtest/gtest.h>

namespace NativeView {
namespace {

class ToolbarTest : public ::testing::Test {
 protected:
  ToolbarTest() {
    toolbar.setDiagnostics(&err);
    toolbar.layout(bounds, 0);
    toolbar.setEnabled(true);
  }

  // One tick at `now` seconds with the pointer at the top edge or in the middle of the surface.
  void Tick(double now, bool atEdge, bool dragging = false, bool gate = true) {
    // The second point is clear of the edge, the panel and the reveal button, so a tick there
    // counts as the pointer being away.
    Point p = atEdge ? Point{500, 1117} : Point{500, 500};
    toolbar.tick({p, bounds, now, dragging, gate});
  }

  base::StringWriter err;
  Rect bounds{0, 0, 1728, 1117};
  LocalFullscreenToolbar toolbar;
};

TEST_F(ToolbarTest, LaysOutBelowTheSafeTop) {
  toolbar.layout({0, 0, 960, 600}, 24);
  // The width is capped at 350, so x is 480 - 175 = 305; the 52 is the 8-point gap plus the
  // panel's height of 44.
  EXPECT_EQ(toolbar.panel.frame, (Rect{305, 600 - 24 - 52, 350, 44}));
  EXPECT_EQ(toolbar.revealButton.frame, (Rect{918, 600 - 24 - 26, 30, 18}));
  // The split lies at 0.6 × 350 = 210, which gives 210 - 12 = 198 here and 350 - 210 - 8 = 132 for
  // the other button.
  EXPECT_EQ(toolbar.exitButton.frame, (Rect{8, 8, 198, 28}));
  EXPECT_EQ(toolbar.minimizeButton.frame, (Rect{210, 8, 132, 28}));
  toolbar.layout({0, 0, 10, 600}, 0);  // narrower than the margins
  EXPECT_EQ(toolbar.panel.frame.width, 0);
  EXPECT_EQ(toolbar.exitButton.frame.width, 0);
  EXPECT_EQ(toolbar.minimizeButton.frame.width, 0);
}

TEST(ToolbarEdgeTest, TopEightPointsAndOneAbove) {
  Rect b{0, 0, 1728, 1117};
  for (Point in : {Point{500, 1117}, Point{0, 1117}, Point{1728, 1117}, Point{500, 1109},
                   Point{500, 1118}}) {
    EXPECT_TRUE(AtTopEdge(b, in)) << in.x << "," << in.y;
  }
  for (Point out : {Point{1729, 1117}, Point{500, 1100}, Point{500, 1108.9}, Point{500, 1118.1}}) {
    EXPECT_FALSE(AtTopEdge(b, out)) << out.x << "," << out.y;
  }
  // The origin would pass the comparisons for a zero-sized rectangle, so this checks the test for
  // empty bounds.
  EXPECT_FALSE(AtTopEdge(Rect{}, Point{0, 0}));
}

// The steps fall on either side of the limits. Leaving the edge at 0.2 makes the wait start again
// at 0.3, so 0.65 is the first tick that shows the panel. In the grace case the pointer was last
// at the edge at 1.0, so 1.79 still shows and 1.8 hides. A drag does not renew the grace but only
// holds off the hiding: the first tick after it, at 5.01, hides the panel at once.
TEST_F(ToolbarTest, VisibilityFollowsThePolicyOnItsClock) {
  struct Step {
    double now;
    bool atEdge, dragging, gate;
    bool shown;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* lines;
  } cases[] = {
      {"delayed reveal",
       {{0, true, false, true, false}, {0.34, true, false, true, false},
        {0.35, true, false, true, true}},
       "Local fullscreen toolbar shown\n"},
      {"leaving the edge disarms",
       {{0, true, false, true, false}, {0.2, false, false, true, false},
        {0.3, true, false, true, false}, {0.64, true, false, true, false},
        {0.65, true, false, true, true}},
       "Local fullscreen toolbar shown\n"},
      {"grace after leaving",
       {{0, true, false, true, false}, {0.35, true, false, true, true},
        {1.0, true, false, true, true}, {1.79, false, false, true, true},
        {1.8, false, false, true, false}},
       "Local fullscreen toolbar shown\nLocal fullscreen toolbar hidden\n"},
      {"a held button keeps it shown",
       {{0, true, false, true, false}, {0.35, true, false, true, true},
        {5, false, true, true, true}, {5.01, false, false, true, false}},
       "Local fullscreen toolbar shown\nLocal fullscreen toolbar hidden\n"},
      {"dragging to the edge does not arm",
       {{0, true, true, true, false}, {1, true, true, true, false},
        {1.2, true, false, true, false}, {1.55, true, false, true, true}},
       "Local fullscreen toolbar shown\n"},
      {"a closed focus gate hides at once",
       {{0, true, false, true, false}, {0.35, true, false, true, true},
        {0.36, true, false, false, false}, {0.5, true, false, true, false}},
       "Local fullscreen toolbar shown\nLocal fullscreen toolbar hidden\n"},
  };
  for (const auto& c : cases) {
    // Enabling again resets the policy and hides the panel, so no case inherits the state of the
    // one before.
    toolbar.setEnabled(true);
    LocalFullscreenToolbar fresh;
    base::StringWriter lines;
    toolbar.setDiagnostics(&lines);
    for (const auto& s : c.steps) {
      Tick(s.now, s.atEdge, s.dragging, s.gate);
      // The panel and the policy are separate state that has to agree after every tick.
      EXPECT_EQ(!toolbar.panel.hidden, s.shown) << c.name << " at " << s.now;
      EXPECT_EQ(toolbar.policy.visible, s.shown) << c.name << " at " << s.now;
    }
    EXPECT_EQ(lines.Text(), c.lines) << c.name;
  }
}

TEST_F(ToolbarTest, RevealButtonOpensForTwoPointEightSeconds) {
  int requests = 0;
  toolbar.requestReveal = [&] { ++requests; };
  Point reveal{toolbar.revealButton.frame.x + 15, toolbar.revealButton.frame.y + 9};
  EXPECT_TRUE(toolbar.onToolbar(reveal));
  EXPECT_TRUE(toolbar.mouseDown(reveal));
  EXPECT_TRUE(toolbar.mouseUp(reveal));
  EXPECT_EQ(requests, 1);
  toolbar.finishReveal(10, true, false);  // the window did not become key
  EXPECT_TRUE(toolbar.panel.hidden);
  toolbar.finishReveal(10, true, true);
  EXPECT_FALSE(toolbar.panel.hidden);
  EXPECT_EQ(err.Text(), "Local fullscreen toolbar opened by local button\n");
  // finishReveal at 10 put lastInside at 12, so this tick is 0.79 s past it and the next one
  // reaches 0.8.
  Tick(12.79, false);
  EXPECT_FALSE(toolbar.panel.hidden);
  Tick(12.8, false);
  EXPECT_TRUE(toolbar.panel.hidden);
  // No "shown" line appears, because the panel opened between ticks and a tick reports only a
  // change that it made itself.
  EXPECT_EQ(err.Text(),
            "Local fullscreen toolbar opened by local button\nLocal fullscreen toolbar hidden\n");
}

TEST_F(ToolbarTest, ButtonsActOnAReleaseOverThemselves) {
  int exits = 0, minimizes = 0;
  toolbar.exitFullscreen = [&] { ++exits; };
  toolbar.minimize = [&] { ++minimizes; };
  toolbar.finishReveal(0, true, true);
  const Rect& panel = toolbar.panel.frame;
  Point exit{panel.x + 20, panel.y + 20}, minimize{panel.x + 300, panel.y + 20};
  // At offset 208 this is in the 4-point gap between the exit button, which ends at 206, and the
  // minimize button, which starts at 210; the panel takes the click without any action.
  Point between{panel.x + 0.6 * panel.width - 2, panel.y + 20};
  EXPECT_TRUE(toolbar.mouseDown(exit));
  EXPECT_TRUE(toolbar.mouseUp(minimize));  // moved off the button: no action
  EXPECT_TRUE(toolbar.mouseDown(between));
  EXPECT_TRUE(toolbar.mouseUp(between));
  EXPECT_TRUE(toolbar.mouseDown(minimize));
  EXPECT_TRUE(toolbar.mouseUp(minimize));
  EXPECT_TRUE(toolbar.mouseDown(exit));
  EXPECT_TRUE(toolbar.mouseUp(exit));
  // Exit was pressed twice but released over itself once, so it ran once.
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(minimizes, 1);
  // A press elsewhere is not the toolbar's, nor its release on it.
  EXPECT_FALSE(toolbar.mouseDown({500, 500}));
  // The refused press left nothing remembered, so a release over the exit button runs no action.
  EXPECT_FALSE(toolbar.mouseUp(exit));
  toolbar.setEnabled(false);
  EXPECT_TRUE(toolbar.panel.hidden);
  EXPECT_TRUE(toolbar.revealButton.hidden);
  EXPECT_FALSE(toolbar.onToolbar(exit));
}

}  // namespace
}  // namespace NativeView
