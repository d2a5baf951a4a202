/*
 * Exercises the raw renderer against a fake context, from its start-up lines through length checks
 * to the copied planes. Pictures reach the fake layer only through the main queue, so the tests
 * run the pending work before they look at it.
 */
#include "TWStreamNative/NativeView/native_raw_renderer.h"

#include <gtest/gtest.h>

#include "TWStreamNative/NativeView/fake_viewer_context.h"
#include "TWStreamNative/NativeView/native_view_error.h"

namespace NativeView {
namespace {

base::Bytes Frame(size_t size) {
  base::Bytes frame(size);
  // Neighbouring bytes differ, so a shifted or swapped row shows up. The neutral value 128 first
  // occurs at index 201, beyond the largest frame of the copy test (45 bytes).
  for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(i * 7 + 1);
  return frame;
}

TEST(NativeRawRendererTest, AnnouncesItself) {
  FakeViewerContext v;
  NativeRawRenderer renderer(640, 360, "VP9", v.surface, v.context);
  EXPECT_EQ(v.err.Text(), "native NV12 renderer ready: 640x360\n");
  EXPECT_EQ(v.out.Text(), "{\"type\":\"decoder\",\"name\":\"libvpx VP9\",\"hardware\":false}\n");
}

TEST(NativeRawRendererTest, FrameOfTheWrongLengthIsRefused) {
  FakeViewerContext v;
  NativeRawRenderer renderer(4, 4, "VP8", v.surface, v.context);
  // A 4x4 picture takes 4 * 4 * 3 / 2 = 24 bytes, so these are one short, one over and empty.
  for (size_t size : {23u, 25u, 0u}) {
    base::Status shown = renderer.display(Frame(size));
    ASSERT_FALSE(shown) << size;
    EXPECT_EQ(NativeViewErrorCode(shown.error()), -1);
    EXPECT_EQ(shown.error().Message(), "invalid NV12 frame length");
  }
  v.mainQueue.RunPending();
  EXPECT_TRUE(v.layer.enqueued.empty());
  ASSERT_TRUE(renderer.display(Frame(24)));
  v.mainQueue.RunPending();
  EXPECT_EQ(v.layer.enqueued.size(), 1u);
}

TEST(NativeRawRendererTest, CopiesLumaAndChromaRows) {
  struct Case {
    // Even and odd sides: 5x3 carries one chroma row and 1x1 carries none, so their last chroma
    // row must be grey.
    int width, height;
  } cases[] = {{4, 4}, {6, 5}, {5, 3}, {1, 1}};
  for (const auto& c : cases) {
    FakeViewerContext v;
    NativeRawRenderer renderer(c.width, c.height, "VP8", v.surface, v.context);
    const size_t w = c.width, h = c.height;
    base::Bytes frame = Frame(w * h * 3 / 2);
    ASSERT_TRUE(renderer.display(frame));
    v.mainQueue.RunPending();
    ASSERT_EQ(v.layer.enqueued.size(), 1u);
    const nativeplatform::Picture& p = *v.layer.enqueued[0].image;
    ASSERT_EQ(p.layout, nativeplatform::PixelLayout::kNV12);
    ASSERT_EQ(p.width, c.width);
    ASSERT_EQ(p.height, c.height);
    for (size_t r = 0; r < h; ++r) {
      for (size_t x = 0; x < w; ++x) ASSERT_EQ(p.planes[0][r * p.strides[0] + x], frame[r * w + x]);
    }
    // height / 2 chroma rows come from the frame; an odd height's last row stays neutral.
    for (size_t r = 0; r < static_cast<size_t>(p.ChromaHeight()); ++r) {
      for (size_t x = 0; x < w; ++x) {
        uint8_t want = r < h / 2 ? frame[w * h + r * w + x] : 128;
        ASSERT_EQ(p.planes[1][r * p.strides[1] + x], want) << c.width << "x" << c.height;
      }
    }
  }
}

}  // namespace
}  // namespace NativeView
