/*
 * Builds four-colour test frames in NV12 and I420 and converts colours between RGB and video-range
 * Y'CbCr. Both frame builders pick a pixel's colour through QuadrantOf and convert it with
 * ToVideoRange, so the two layouts carry the same values. FromVideoRange and Near serve to compare
 * a decoded colour with the expected one.
 */
#include "testing/nativestream/test_pattern.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace nativestream {
namespace {

struct Coefficients {
  double kr;
  double kb;
};

// Every matrix other than kBT709 gets the second pair.
Coefficients Of(nativeplatform::ColorMatrix matrix) {
  return matrix == nativeplatform::ColorMatrix::kBT709 ? Coefficients{0.2126, 0.0722}
                                                       : Coefficients{0.299, 0.114};
}

// Rounds first, then clamps, so that values such as -3.6 or 255.7 become 0 and 255 instead of
// wrapping in the cast.
uint8_t Clamp8(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

int QuadrantOf(int x, int y, int width, int height) {
  // In a 4 x 4 picture, (3, 0) gives 1 and (0, 2) gives 2, matching the order of Quadrants.
  return (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
}

}  // namespace

Yuv ToVideoRange(Rgb rgb, nativeplatform::ColorMatrix matrix) {
  auto [kr, kb] = Of(matrix);
  double r = rgb.r / 255.0, g = rgb.g / 255.0, b = rgb.b / 255.0;
  double y = kr * r + (1 - kr - kb) * g + kb * b;
  double cb = (b - y) / (2 * (1 - kb));
  double cr = (r - y) / (2 * (1 - kr));
  // Luma spans 16 to 235 and chroma 16 to 240 around 128. With kr 0.299 and kb 0.114, the colour
  // (200, 40, 40) becomes Y 91, Cb 104, Cr 198.
  return {Clamp8(16 + 219 * y), Clamp8(128 + 224 * cb), Clamp8(128 + 224 * cr)};
}

Rgb FromVideoRange(Yuv yuv, nativeplatform::ColorMatrix matrix) {
  auto [kr, kb] = Of(matrix);
  double y = (yuv.y - 16) / 219.0, cb = (yuv.cb - 128) / 224.0, cr = (yuv.cr - 128) / 224.0;
  double r = y + 2 * (1 - kr) * cr;
  double b = y + 2 * (1 - kb) * cb;
  // Green follows from solving the luma sum for g once red and blue are known.
  double g = (y - kr * r - kb * b) / (1 - kr - kb);
  return {Clamp8(r * 255), Clamp8(g * 255), Clamp8(b * 255)};
}

Quadrants TestQuadrants() {
  return {Rgb{200, 40, 40}, Rgb{40, 180, 60}, Rgb{40, 60, 200}, Rgb{220, 200, 40}};
}

base::Bytes Nv12Quadrants(int width, int height, const Quadrants& colors,
                          nativeplatform::ColorMatrix matrix) {
  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  // The fill of 128 is neutral chroma; with an odd width it remains in the last byte of each
  // chroma row, which has no partner.
  base::Bytes frame(w * h * 3 / 2, 128);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      frame[y * w + x] = ToVideoRange(colors[QuadrantOf(x, y, width, height)], matrix).y;
    }
  }
  // Each chroma row holds `width` bytes of Cb, Cr pairs for two picture rows.
  for (size_t row = 0; row < h / 2; ++row) {
    for (size_t pair = 0; 2 * pair + 1 < w; ++pair) {
      // Chroma comes from the top-left pixel of each 2 x 2 block, without averaging.
      Yuv c = ToVideoRange(
          colors[QuadrantOf(static_cast<int>(2 * pair), static_cast<int>(2 * row), width, height)],
          matrix);
      frame[w * h + row * w + 2 * pair] = c.cb;
      frame[w * h + row * w + 2 * pair + 1] = c.cr;
    }
  }
  return frame;
}

base::Bytes I420Quadrants(int width, int height, const Quadrants& colors,
                          nativeplatform::ColorMatrix matrix) {
  // Odd sizes round up: a 5 x 3 picture has chroma planes of 3 x 2, and 15 + 2 * 6 = 27 bytes in
  // all.
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  base::Bytes frame(static_cast<size_t>(width * height + 2 * cw * ch));
  uint8_t* cbPlane = frame.data() + width * height;
  uint8_t* crPlane = cbPlane + cw * ch;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      frame[y * width + x] = ToVideoRange(colors[QuadrantOf(x, y, width, height)], matrix).y;
    }
  }
  for (int y = 0; y < ch; ++y) {
    for (int x = 0; x < cw; ++x) {
      Yuv c = ToVideoRange(colors[QuadrantOf(2 * x, 2 * y, width, height)], matrix);
      cbPlane[y * cw + x] = c.cb;
      crPlane[y * cw + x] = c.cr;
    }
  }
  return frame;
}

bool Near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

}  // namespace nativestream
