// The cursor built from a remote shape: sizes, hot spots and rasters for a remote picture 2560
// pixels wide fitted 1280 points wide, the refusals, and the drawn cursor's place on the surface.
#include "TWStreamNative/NativeView/mac_cursor_presentation.h"

#include <gtest/gtest.h>

#include "TWStreamNative/NativeView/fake_viewer_context.h"

namespace NativeView {
namespace {

CursorBitmap Opaque(int w, int h) { return {w, h, std::vector<uint8_t>(size_t(w) * h * 4, 0xFF)}; }

base::Bytes Png(int w, int h) { return *EncodeCursorPng(Opaque(w, h)); }

MacCursorPresentation Arrow(double sourceScale, bool pixelExact, int w = 32, int h = 32) {
  MacCursorPresentation p;
  p.png = Png(w, h);
  p.hotX = 4;
  p.hotY = 6;
  p.kind = "arrow";
  p.sourceScale = sourceScale;
  p.pixelExact = pixelExact;
  return p;
}

constexpr Rect kFitted{0, 0, 1280, 800};

TEST(CursorGeometryTest, SizesHotSpotsAndRasters) {
  struct Case {
    int w, h;
    double b, s;
    bool exact;
    double points_w, points_h;
    int pixels_w, pixels_h;
    double hot_x, hot_y;
  } cases[] = {
      // The 32 × 32 arrow with hot spot (4, 6).
      {32, 32, 2, 1, true, 16, 16, 32, 32, 2, 3},
      {32, 32, 2, 1, false, 14, 14, 28, 28, 1.75, 2.625},
      {32, 32, 1, 1, true, 16, 16, 16, 16, 2, 3},
      {32, 32, 1, 1, false, 14, 14, 14, 14, 4 * 0.425 * 14 / 13.6, 6 * 0.425 * 14 / 13.6},
      {32, 32, 2, 2, true, 32, 32, 64, 64, 4, 6},
      // A backing scale below 1 counts as 1.
      {32, 32, 0.5, 1, true, 16, 16, 16, 16, 2, 3},
      // The self-check's telling rows, a 40 × 32 image.
      {40, 32, 1, 1, false, 17, 14, 17, 14, 4 * 17 / 40.0, 6 * 14 / 32.0},
      {40, 32, 2, 0.5, false, 8.5, 7, 17, 14, 4 * 8.5 / 40, 6 * 7 / 32.0},
      {40, 32, 2, 2.5, true, 50, 40, 100, 80, 5, 7.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " b=" << c.b << " s=" << c.s
                                      << " exact=" << c.exact);
    std::optional<RemoteCursor> cursor = Arrow(c.s, c.exact, c.w, c.h).cursor(2560, kFitted, c.b);
    ASSERT_TRUE(cursor);
    EXPECT_NEAR(cursor->image.size.width, c.points_w, 1e-9);
    EXPECT_NEAR(cursor->image.size.height, c.points_h, 1e-9);
    EXPECT_EQ(cursor->image.bitmap.width, c.pixels_w);
    EXPECT_EQ(cursor->image.bitmap.height, c.pixels_h);
    EXPECT_NEAR(cursor->hot.x, c.hot_x, 1e-9);
    EXPECT_NEAR(cursor->hot.y, c.hot_y, 1e-9);
    // Opaque in, opaque out, corners included.
    const auto& px = cursor->image.bitmap.rgba;
    EXPECT_EQ(px[3], 0xFF);
    EXPECT_EQ(px[px.size() - 1], 0xFF);
  }
}

TEST(CursorGeometryTest, RefusesWhatCannotBeACursor) {
  // 512 image pixels at half a point each: exactly 256 points, accepted.
  EXPECT_TRUE(Arrow(1, true, 512, 8).cursor(2560, kFitted, 2));
  // 256.2 points round up to 256.5 at 2×: refused.
  EXPECT_FALSE(Arrow(256.2 / 256, true, 512, 8).cursor(2560, kFitted, 2));
  EXPECT_FALSE(Arrow(1, true).cursor(0, kFitted, 1)) << "no picture width yet";
  EXPECT_FALSE(Arrow(1, true).cursor(2560, Rect{}, 2)) << "no fitted picture";
  MacCursorPresentation garbage = Arrow(1, true);
  garbage.png = base::Bytes{1, 2, 3};
  EXPECT_FALSE(garbage.cursor(2560, kFitted, 1));
  EXPECT_FALSE(MacCursorPresentation{}.cursor(2560, kFitted, 1)) << "no image";
}

TEST(CursorGeometryTest, AnImageDeclaringMoreThan1024PixelsASideIsNotDecoded) {
  EXPECT_TRUE(DecodeCursorPng(Png(1024, 2)));
  EXPECT_TRUE(DecodeCursorPng(Png(2, 1024)));
  EXPECT_FALSE(DecodeCursorPng(Png(1025, 1)));
  EXPECT_FALSE(DecodeCursorPng(Png(1, 1025)));
  // A header that claims a huge picture over a few bytes of data.
  base::Bytes bomb = Png(1, 1);
  // Width and height sit at bytes 16..23 of the header chunk; the CRC no longer matches, which
  // the size refusal must not depend on, so both are refused whatever the order of checks.
  bomb[16] = 0x00, bomb[17] = 0x01, bomb[18] = 0x00, bomb[19] = 0x00;
  EXPECT_FALSE(DecodeCursorPng(bomb));
  EXPECT_EQ(DecodeCursorPng(Png(3, 2)), Opaque(3, 2));
}

TEST(CursorGeometryTest, TheIBeamIsScaledToItsInk) {
  // Ink of the viewer's own I-beam: 16 of its 18 rows. At half a point per remote pixel, 20
  // remote pixels of ink are 10 points: f = 0.625.
  MacCursorPresentation beam = Arrow(1, true);
  beam.kind = "ibeam";
  beam.inkHeight = 20;
  std::optional<RemoteCursor> c = beam.cursor(2560, kFitted, 1);
  ASSERT_TRUE(c);
  EXPECT_NEAR(c->image.size.width, 6, 1e-9);    // ceil(9 × 0.625)
  EXPECT_NEAR(c->image.size.height, 12, 1e-9);  // ceil(18 × 0.625)
  EXPECT_NEAR(c->hot.x, 4 * 0.625 * 6 / 5.625, 1e-9);
  EXPECT_NEAR(c->hot.y, 9 * 0.625 * 12 / 11.25, 1e-9);
  // The I-beam is drawn, not the white image: its corners are clear.
  EXPECT_EQ(c->image.bitmap.rgba[3], 0);

  // Without an ink height the image is used like any other.
  beam.inkHeight = 0;
  c = beam.cursor(2560, kFitted, 1);
  ASSERT_TRUE(c);
  EXPECT_NEAR(c->image.size.width, 16, 1e-9);
  // The image must still decode.
  beam.inkHeight = 20;
  beam.png = base::Bytes{0x89, 'P', 'N', 'G'};
  EXPECT_FALSE(beam.cursor(2560, kFitted, 1));
}

// A 2560 × 1600 picture in the fake 960 × 600 surface: fitted to all of it, 0.375 points a pixel.
class DrawnCursorTest : public ::testing::Test {
 protected:
  DrawnCursorTest() {
    fake.surface.imageWidth = 2560;
    fake.surface.imageHeight = 1600;
    fake.surface.cursorEmbedded = false;
    fake.host.pointer.reset();  // elsewhere on the screen
  }
  void Shape(int w, int h, double sourceScale = 1) {
    fake.surface.setRemoteCursorShape(Png(w, h), 4, 6, "arrow", 0, sourceScale, true);
  }
  void Position(double x, double y, bool visible = true) {
    fake.surface.remotePosition = RemoteCursorPosition{1, 1, x, y, visible};
    fake.surface.updateRemoteOverlay();
  }
  FakeViewerContext fake;
};

TEST_F(DrawnCursorTest, TheHotSpotSitsOnTheRemotePosition) {
  Shape(32, 32);  // 12 × 12 points, hot spot (1.5, 2.25)
  ASSERT_TRUE(fake.surface.remoteCursorHasShape);
  Position(0, 0);
  EXPECT_EQ(fake.surface.cursorClip, (Rect{0, 0, 960, 600}));
  // Hot spot on the clip's top left corner; the rest of the cursor hangs outside, clipped.
  EXPECT_EQ(fake.surface.drawnCursorFrame, (Rect{-1.5, 600 - 12 + 2.25, 12, 12}));
  Position(0.5, 0.25);
  EXPECT_EQ(fake.surface.drawnCursorFrame, (Rect{480 - 1.5, 450 - 9.75, 12, 12}));
}

TEST_F(DrawnCursorTest, NotDrawnWhenTheVideoOrTheLocalPointerShowsIt) {
  Shape(32, 32);
  Position(0.5, 0.5);
  ASSERT_TRUE(fake.surface.drawnCursorFrame);
  fake.surface.cursorEmbedded = true;
  fake.surface.updateRemoteOverlay();
  EXPECT_FALSE(fake.surface.drawnCursorFrame);
  fake.surface.cursorEmbedded = false;
  Position(0.5, 0.5, false);
  EXPECT_FALSE(fake.surface.drawnCursorFrame);
  fake.surface.remoteCursorVisible = false;
  Position(0.5, 0.5);
  EXPECT_FALSE(fake.surface.drawnCursorFrame);
  fake.surface.remoteCursorVisible = true;
  // The hover cursor stands in for it while the operator steers; the remote side taking the
  // pointer brings the drawn one back.
  fake.host.pointer = Point{480, 300};
  fake.surface.pollCursorPosition();
  ASSERT_TRUE(fake.surface.hoverCursorApplied);
  Position(0.5, 0.5);
  EXPECT_FALSE(fake.surface.drawnCursorFrame);
  fake.surface.remoteControlsPointer = true;
  fake.surface.updateRemoteOverlay();
  EXPECT_TRUE(fake.surface.drawnCursorFrame);
}

TEST_F(DrawnCursorTest, AnUnusableShapeKeepsThePreviousCursorAndARebuildCanUseItLater) {
  Shape(32, 32);
  ASSERT_TRUE(fake.surface.remoteCursor);
  double width = fake.surface.remoteCursor->image.size.width;
  // 1024 image pixels at 0.375 points with source scale 1: 384 points, refused.
  Shape(1024, 8);
  ASSERT_TRUE(fake.surface.remoteCursor);
  EXPECT_EQ(fake.surface.remoteCursor->image.size.width, width);
  EXPECT_EQ(fake.surface.cursorPresentation.png, Png(1024, 8)) << "the new shape is stored";
  // A picture twice as wide halves the scale, and the stored shape now fits.
  fake.surface.imageWidth = 5120;
  fake.surface.imageHeight = 3200;
  fake.surface.rebuildRemoteCursor();
  EXPECT_NEAR(fake.surface.remoteCursor->image.size.width, 192, 1e-9);
  // A source scale that is not above 0 counts as 1.
  fake.surface.setRemoteCursorShape(Png(32, 32), 4, 6, "arrow", 0, -2, true);
  EXPECT_EQ(fake.surface.cursorPresentation.sourceScale, 1);
}

}  // namespace
}  // namespace NativeView

namespace NativeView {
namespace {

// The hover cursor over the fake window: one pointer, never one left hidden.
TEST_F(DrawnCursorTest, HoverShowsTheRemoteShapeOrHidesThePointerAndAlwaysGivesItBack) {
  auto& host = fake.host;
  auto& surface = fake.surface;
  Shape(32, 32);
  ASSERT_TRUE(surface.remoteCursor);
  host.pointer = Point{480, 300};
  surface.pollCursorPosition();
  // The video does not carry the pointer and the operator steers: the remote shape, its hot
  // spot (1.5, 2.25) points at 1× in whole pixels.
  EXPECT_EQ(host.cursor, "image");
  EXPECT_EQ(host.imageCursor,
            (nativeplatform::FakeSurfaceHost::ImageCursor{surface.remoteCursorGeneration, 12, 12,
                                                          2, 2}));
  EXPECT_FALSE(host.cursorHidden());

  // The remote side steers: hidden once, however often re-applied; the drawn cursor shows it.
  surface.remoteControlsPointer = true;
  Position(0.5, 0.5);
  surface.pollCursorPosition();
  surface.pollCursorPosition();
  EXPECT_EQ(host.hides, 1);
  EXPECT_TRUE(host.cursorHidden());
  EXPECT_TRUE(surface.drawnCursorFrame);

  // Focus loss lets go: visible, the arrow.
  surface.reportWindowFocus(false);
  EXPECT_FALSE(host.cursorHidden());
  EXPECT_EQ(host.cursor, "arrow");
  surface.restoreCursorOnExit();
  EXPECT_EQ(host.unhides, 1) << "no second unhide";

  // Video carrying the pointer: hidden over the picture, the arrow over a covering window.
  surface.remoteControlsPointer = false;
  surface.cursorEmbedded = true;
  surface.pollCursorPosition();
  EXPECT_TRUE(host.cursorHidden());
  host.above.push_back({5, 0, Rect{0, 0, 2000, 2000}});
  surface.pollCursorPosition();
  EXPECT_FALSE(host.cursorHidden());
  EXPECT_EQ(host.cursor, "arrow");
  host.above.clear();
  surface.pollCursorPosition();
  EXPECT_TRUE(host.cursorHidden());
  // The window goes away under the pointer.
  host.visible = false;
  surface.refreshHoverCursor();
  EXPECT_FALSE(host.cursorHidden());
  EXPECT_EQ(host.hides, host.unhides);
}

TEST_F(DrawnCursorTest, ANewSurfaceSizeOrBackingScaleRebuildsTheCursor) {
  Shape(32, 32);
  fake.surface.pollCursorPosition();  // the geometry as first seen
  ASSERT_NEAR(fake.surface.remoteCursor->image.size.width, 12, 1e-9);
  uint64_t generation = fake.surface.remoteCursorGeneration;
  fake.surface.pollCursorPosition();
  EXPECT_EQ(fake.surface.remoteCursorGeneration, generation) << "nothing moved, nothing built";
  fake.host.bounds = {1280, 800};  // 0.5 points a pixel
  fake.surface.pollCursorPosition();
  EXPECT_NEAR(fake.surface.remoteCursor->image.size.width, 16, 1e-9);
  EXPECT_EQ(fake.surface.cursorClip, (Rect{0, 0, 1280, 800}));
  fake.host.backing = 2;
  fake.surface.pollCursorPosition();
  EXPECT_EQ(fake.surface.remoteCursor->image.bitmap.width, 32);
  EXPECT_EQ(fake.surface.remoteCursorGeneration, generation + 2);
}

class ViewOnlyHoverTest : public ::testing::Test {
 protected:
  ViewOnlyHoverTest()
      : fake([](const char* name) -> std::optional<std::string> {
          if (std::string_view(name) == "TW_VIEW_ONLY") return "1";
          return std::nullopt;
        }) {
    fake.surface.imageWidth = 2560;
    fake.surface.imageHeight = 1600;
  }
  FakeViewerContext fake;
};

TEST_F(ViewOnlyHoverTest, TheArrowStays) {
  fake.surface.cursorEmbedded = true;
  fake.host.pointer = Point{480, 300};
  fake.surface.pollCursorPosition();
  fake.surface.refreshHoverCursor();
  EXPECT_EQ(fake.host.hides, 0);
  EXPECT_EQ(fake.host.cursor, "arrow");
  EXPECT_FALSE(fake.surface.hoverCursorApplied);
}

}  // namespace
}  // namespace NativeView
