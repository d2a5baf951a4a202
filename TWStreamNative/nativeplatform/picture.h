#ifndef TWSTREAMNATIVE_NATIVEPLATFORM_PICTURE_H_
#define TWSTREAMNATIVE_NATIVEPLATFORM_PICTURE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace nativeplatform {

// How the planes of a 4:2:0 picture are laid out: NV12 has a luma plane and one plane of
// interleaved Cb, Cr pairs; I420 (what dav1d hands out) has separate Cb and Cr planes.
enum class PixelLayout { kNV12, kI420 };

enum class ColorMatrix { kBT601, kBT709 };

// The matrix of a picture whose source does not say: the usual convention of its size.
inline ColorMatrix DefaultColorMatrix(int height) {
  return height >= 720 ? ColorMatrix::kBT709 : ColorMatrix::kBT601;
}

// One 8-bit 4:2:0 picture in video range, the stand-in for the platform's image buffer. The planes
// stay valid as long as the picture lives; `storage` owns whatever holds them.
struct Picture {
  int width = 0;
  int height = 0;
  PixelLayout layout = PixelLayout::kNV12;
  ColorMatrix matrix = ColorMatrix::kBT601;
  bool full_range = false;
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  ptrdiff_t strides[3] = {0, 0, 0};
  std::shared_ptr<void> storage;

  int ChromaWidth() const { return (width + 1) / 2; }
  int ChromaHeight() const { return (height + 1) / 2; }
};

// A picture ready for the display layer, with the one attachment the viewer sets.
struct SampleBuffer {
  std::shared_ptr<const Picture> image;
  bool display_immediately = false;
};

}  // namespace nativeplatform

#endif  // TWSTREAMNATIVE_NATIVEPLATFORM_PICTURE_H_
