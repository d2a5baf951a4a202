/*
 * Checks three pure calculations on plain numbers: which window-list entry is taken for the
 * control window, where the viewer goes beside it, and how a picture is fitted into a rectangle. A
 * control window's y counts down from the top of the screen, while the resulting top edge counts
 * up from the bottom, so y 50 on the 1080-point screen gives 1030. The size 960 × 628 already
 * includes the 28 points passed after it.
 */
#include "TWStreamNative/NativeView/window_placement.h"

#include <gtest/gtest.h>

namespace NativeView {
namespace {

using nativeplatform::Rect;
using nativeplatform::Size;
using nativeplatform::WindowListEntry;

// A 1920 × 1080 screen with a 25-point menu bar at its top.
const PlacementScreen kScreen{Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1055}};

WindowListEntry Control(double x, double y, double width) {
  return {std::string(kControlWindowName), std::string("TW Stream Control"), x, y, width};
}

TEST(WindowPlacementTest, FindsTheFirstMatchingControlWindow) {
  // The first four entries each fail one condition: no second string, a second string without the
  // phrase, another first string, no y. The fifth matches because the phrase need only occur
  // within its second string. The last would match too, but list order decides.
  std::vector<WindowListEntry> windows = {
      {std::string(kControlWindowName), std::nullopt, 1.0, 2.0, 3.0},
      {std::string(kControlWindowName), std::string("Other App"), 1.0, 2.0, 3.0},
      {std::string("Tarnwick · streamsteuerung"), std::string("TW Stream Control"), 1.0, 2.0, 3.0},
      {std::string(kControlWindowName), std::string("TW Stream Control"), 1.0, std::nullopt, 3.0},
      {std::string(kControlWindowName), std::string("My TW Stream Control Helper"), 10.0, 20.0,
       30.0},
      Control(100, 200, 700),
  };
  auto found = FindControlWindow(windows);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->x, 10);
  EXPECT_EQ(found->width, 30);
  EXPECT_FALSE(FindControlWindow({}));
}

TEST(WindowPlacementTest, RightOfTheControlWindowWhenThereIsRoom) {
  // 100 + 700 + a gap of 16 gives 816, and 816 + 960 = 1776 still fits within 1920.
  auto p = PlaceBesideControlWindow({100, 50, 700}, kScreen, Size{960, 628}, Size{0, 28});
  EXPECT_EQ(p.x, 816);
  EXPECT_FALSE(p.shrunkContent);
  EXPECT_EQ(p.top, 1030);  // 1080 − 50
}

TEST(WindowPlacementTest, NarrowControlWindowCountsAsSixHundredTwentyWide) {
  // 100 + 620 + 16 = 736; the real width of 300 would have given 416.
  auto p = PlaceBesideControlWindow({100, 50, 300}, kScreen, Size{960, 628}, Size{0, 28});
  EXPECT_EQ(p.x, 736);
}

TEST(WindowPlacementTest, LeftWhenTheRightIsFull) {
  // The right side would start at 1816 and leave only 104 points, while the left side starts at
  // 124, still on screen.
  auto p = PlaceBesideControlWindow({1100, 50, 700}, kScreen, Size{960, 628}, Size{0, 28});
  EXPECT_EQ(p.x, 1100 - 16 - 960);
  EXPECT_FALSE(p.shrunkContent);
}

TEST(WindowPlacementTest, ShrinksWhenNeitherSideHasRoom) {
  // The left side would start at −476, so the viewer stays on the right and takes what is left:
  // 688 wide after a 16-point margin, and 430 high.
  auto p = PlaceBesideControlWindow({500, 50, 700}, kScreen, Size{960, 628}, Size{0, 28});
  EXPECT_EQ(p.x, 1216);
  ASSERT_TRUE(p.shrunkContent);
  EXPECT_EQ(*p.shrunkContent, (Size{1920 - 1216 - 16, (1920 - 1216 - 16) * 0.625}));
  // Never below 320 × 200.
  auto tiny = PlaceBesideControlWindow({900, 50, 700}, kScreen, Size{960, 628}, Size{0, 28});
  // Only 288 points remain here, under the minimum width, so the minimum size applies and x stays
  // where the gap puts it.
  EXPECT_EQ(tiny.x, 1616);
  EXPECT_EQ(*tiny.shrunkContent, (Size{320, 200}));
}

TEST(WindowPlacementTest, TopEdgeStaysOnTheVisibleFrame) {
  // A control window near the bottom: the viewer is raised so that it ends on screen.
  auto low = PlaceBesideControlWindow({100, 900, 700}, kScreen, Size{960, 628}, Size{0, 28});
  // 1080 − 900 would put the top at 180, too low for a height of 628.
  EXPECT_EQ(low.top, 628);
  // One above the menu bar: the viewer is lowered to the visible top.
  auto high = PlaceBesideControlWindow({100, 0, 700}, kScreen, Size{960, 628}, Size{0, 28});
  EXPECT_EQ(high.top, 1055);
  // The shrunk height counts.
  auto shrunk = PlaceBesideControlWindow({900, 1000, 700}, kScreen, Size{960, 628}, Size{0, 28});
  // The top would be 80; it is raised to 200 + 28, not to the 628 of the full size.
  EXPECT_EQ(shrunk.top, 228);
}

TEST(AspectFitTest, FitsAndCentres) {
  EXPECT_EQ(nativeplatform::AspectFitRect(1728, 1116, Rect{0, 0, 1728, 1116}),
            (Rect{0, 0, 1728, 1116}));
  // The width limits the scale: 1080 × 1000 / 1920 = 562.5, and half of the remaining 437.5 lies
  // below the picture.
  Rect fitted = nativeplatform::AspectFitRect(1920, 1080, Rect{0, 0, 1000, 1000});
  EXPECT_NEAR(fitted.x, 0, 1e-9);
  EXPECT_NEAR(fitted.y, 218.75, 1e-9);
  EXPECT_NEAR(fitted.width, 1000, 1e-9);
  EXPECT_NEAR(fitted.height, 562.5, 1e-9);
  // A source without width, or a target without area, gives an empty rectangle.
  EXPECT_TRUE(nativeplatform::AspectFitRect(0, 1080, Rect{0, 0, 10, 10}).empty());
  EXPECT_TRUE(nativeplatform::AspectFitRect(640, 480, Rect{0, 0, 0, 0}).empty());
}

}  // namespace
}  // namespace NativeView
