#ifndef TESTING_NATIVESTREAM_TEST_PATTERN_H_
#define TESTING_NATIVESTREAM_TEST_PATTERN_H_

#include <array>
#include <cstdint>

#include "TWStreamNative/nativeplatform/picture.h"
#include "base/bytes.h"

namespace nativestream {

struct Rgb {
  int r;
  int g;
  int b;
};

struct Yuv {
  uint8_t y;
  uint8_t cb;
  uint8_t cr;
};

// Video-range Y'CbCr of a colour, and back, with the coefficients of the matrix.
Yuv ToVideoRange(Rgb rgb, nativeplatform::ColorMatrix matrix);
Rgb FromVideoRange(Yuv yuv, nativeplatform::ColorMatrix matrix);

// Four flat quadrants, in the order top-left, top-right, bottom-left, bottom-right: flat areas
// survive a lossy encoder, and their positions show orientation and placement on screen.
using Quadrants = std::array<Rgb, 4>;

// The colours the tests use; far apart and well inside the gamut.
Quadrants TestQuadrants();

// The pattern as one NV12 frame (width × height × 3 / 2 bytes) and as one I420 frame.
base::Bytes Nv12Quadrants(int width, int height, const Quadrants& colors,
                          nativeplatform::ColorMatrix matrix);
base::Bytes I420Quadrants(int width, int height, const Quadrants& colors,
                          nativeplatform::ColorMatrix matrix);

// Whether two colours lie within `tolerance` of each other in every channel.
bool Near(Rgb a, Rgb b, int tolerance);

}  // namespace nativestream

#endif  // TESTING_NATIVESTREAM_TEST_PATTERN_H_
