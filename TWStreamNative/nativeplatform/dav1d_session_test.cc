/*
 * Runs the dav1d session on clips encoded on the spot and checks statuses, time stamps, picture
 * layout and colours. Each test collects what the output callback delivers, then compares it with
 * what was submitted. The callbacks write to locals without a lock, which works because they run
 * inside DecodeFrame on the test's own thread.
 */
#include <gtest/gtest.h>

#include <vector>

#include "TWStreamNative/nativeplatform/decompression_session.h"
#include "testing/nativestream/av1_clip.h"
#include "testing/nativestream/child_process.h"
#include "testing/nativestream/test_pattern.h"

namespace nativeplatform {
namespace {

using nativestream::Rgb;

// One callback result. Holding the image keeps its pixels alive while later frames are decoded.
struct Output {
  int32_t status;
  std::shared_ptr<const Picture> image;
  MediaTime time;
};

// The colour at a point of a decoded I420 picture.
Rgb ColourAt(const Picture& p, int x, int y) {
  // Chroma planes have half the size in both directions, so the point (40, 24) reads chroma at
  // (20, 12).
  nativestream::Yuv yuv{p.planes[0][y * p.strides[0] + x],
                        p.planes[1][(y / 2) * p.strides[1] + x / 2],
                        p.planes[2][(y / 2) * p.strides[2] + x / 2]};
  return nativestream::FromVideoRange(yuv, p.matrix);
}

// One 64 × 64 key frame of the pattern.
base::Result<nativestream::Av1Clip> OneFrameClip() {
  nativestream::TempDir dir;
  std::vector<base::Bytes> frames(
      1, nativestream::I420Quadrants(64, 64, nativestream::TestQuadrants(), ColorMatrix::kBT601));
  return nativestream::EncodeAv1(frames, 64, 64, dir.path());
}

TEST(Dav1dSessionTest, DecodesEncoderOutputWithItsTimeStamps) {
  nativestream::TempDir dir;
  const int w = 160, h = 96;
  auto colors = nativestream::TestQuadrants();
  // The frames use the matrix that the session falls back on for this height, so a stream that
  // names none is still converted back correctly.
  std::vector<base::Bytes> frames(6,
                                  nativestream::I420Quadrants(w, h, colors, DefaultColorMatrix(h)));
  auto clip = nativestream::EncodeAv1(frames, w, h, dir.path());
  ASSERT_TRUE(clip) << clip.error().Message();

  std::vector<Output> outputs;
  auto session = CreateDav1dSession({w, h, clip->av1c}, [&](int32_t s, auto image, MediaTime t) {
    outputs.push_back({s, image, t});
  });
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)->UsingHardwareAcceleratedVideoDecoder(), false);
  EXPECT_EQ((*session)->DecoderName(), "dav1d AV1");

  for (size_t i = 0; i < clip->temporalUnits.size(); ++i) {
    // Stamps start at 1000, so a lost stamp that came back as 0 would be noticed, and each
    // differs, so a swapped one would be too.
    ASSERT_EQ((*session)->DecodeFrame(clip->temporalUnits[i], MediaTime::Nanoseconds(1000 + i)), 0);
    // Each unit's picture is out by the time the call returns.
    ASSERT_EQ(outputs.size(), i + 1);
    const Output& out = outputs.back();
    EXPECT_EQ(out.status, 0);
    ASSERT_NE(out.image, nullptr);
    EXPECT_EQ(out.time.value, static_cast<int64_t>(1000 + i));
    EXPECT_EQ(out.time.timescale, 1'000'000'000);
    EXPECT_EQ(out.image->width, w);
    EXPECT_EQ(out.image->height, h);
    EXPECT_EQ(out.image->layout, PixelLayout::kI420);
  }
  // Pictures stay readable after later decoding, and show the pattern.
  const Picture& first = *outputs.front().image;
  // Samples the centre of each quadrant, (40, 24) to (120, 72), well away from the edges where
  // colours blend. The tolerance of 12 allows for lossy coding and rounding.
  EXPECT_TRUE(nativestream::Near(ColourAt(first, w / 4, h / 4), colors[0], 12));
  EXPECT_TRUE(nativestream::Near(ColourAt(first, 3 * w / 4, h / 4), colors[1], 12));
  EXPECT_TRUE(nativestream::Near(ColourAt(first, w / 4, 3 * h / 4), colors[2], 12));
  EXPECT_TRUE(nativestream::Near(ColourAt(first, 3 * w / 4, 3 * h / 4), colors[3], 12));
}

TEST(Dav1dSessionTest, UnitWithoutTimeComesBackWithoutTime) {
  auto clip = OneFrameClip();
  ASSERT_TRUE(clip) << clip.error().Message();
  std::vector<Output> outputs;
  auto session = CreateDav1dSession({64, 64, clip->av1c}, [&](int32_t s, auto image, MediaTime t) {
    outputs.push_back({s, image, t});
  });
  ASSERT_TRUE(session);
  // The missing time goes through dav1d as its smallest value and must be turned back into an
  // invalid time, not into a huge negative one.
  ASSERT_EQ((*session)->DecodeFrame(clip->temporalUnits[0], MediaTime::Invalid()), 0);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_FALSE(outputs[0].time.valid);
}

TEST(Dav1dSessionTest, GarbageIsRefusedAndTheSessionStaysUsable) {
  auto clip = OneFrameClip();
  ASSERT_TRUE(clip) << clip.error().Message();
  int pictures = 0;
  // The empty configuration record is enough, because CreateDav1dSession ignores the format. Only
  // successful pictures are counted, so an error delivered for the garbage would not disturb the
  // total.
  auto session = CreateDav1dSession({64, 64, {}}, [&](int32_t s, auto image, MediaTime) {
    if (s == 0 && image) ++pictures;
  });
  ASSERT_TRUE(session);
  base::Bytes garbage = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_NE((*session)->DecodeFrame(garbage, MediaTime::Invalid()), 0);
  // The same session must take a good key frame straight after the refusal, without being
  // recreated.
  EXPECT_EQ((*session)->DecodeFrame(clip->temporalUnits[0], MediaTime::Invalid()), 0);
  EXPECT_EQ(pictures, 1);
}

}  // namespace
}  // namespace nativeplatform
