/*
 * Checks NV12 frames, copies them into pictures and passes those to a presenter. The constructor
 * creates the presenter first, then writes one diagnostic line and one decoder line. Each display
 * call stands alone: it refuses a frame of the wrong length before allocating, and otherwise fills
 * new planes and submits them for immediate display.
 */
#include "TWStreamNative/NativeView/native_raw_renderer.h"

#include <cstring>
#include <vector>

#include "TWStreamNative/NativeView/native_view_error.h"
#include "TWStreamNative/NativeView/output_lines.h"

namespace NativeView {

NativeRawRenderer::NativeRawRenderer(int64_t width, int64_t height, std::string codec,
                                     VideoSurface& surface, const ViewerContext& context)
    : width_(width), height_(height), presenter_(SamplePresenter::Create(surface, codec, context)) {
  WriteDiagnostic(context, "native NV12 renderer ready: " + std::to_string(width) + "x" +
                               std::to_string(height));
  context.output.emitLine(DecoderLine{.name = "libvpx " + codec});
}

base::Status NativeRawRenderer::display(base::ByteSpan frame) {
  const auto width = static_cast<size_t>(width_);
  const auto height = static_cast<size_t>(height_);
  // Multiplying before dividing rounds an odd total down: 5x3 gives 15 * 3 / 2 = 22 bytes, and 1x1
  // gives 1, which is luma alone.
  if (frame.size() != width * height * 3 / 2) {
    return base::Fail(NativeViewError(-1, "invalid NV12 frame length"));
  }

  auto image = std::make_shared<nativeplatform::Picture>();
  image->width = static_cast<int>(width);
  image->height = static_cast<int>(height);
  image->layout = nativeplatform::PixelLayout::kNV12;
  image->matrix = nativeplatform::DefaultColorMatrix(image->height);
  // The chroma plane holds whole Cb, Cr pairs for every second row and column; rows the frame
  // does not carry (an odd height's last) stay neutral grey.
  const size_t chromaStride = 2 * static_cast<size_t>(image->ChromaWidth());
  const size_t chromaRows = static_cast<size_t>(image->ChromaHeight());
  auto planes = std::make_shared<std::vector<uint8_t>>(width * height + chromaStride * chromaRows);
  uint8_t* luma = planes->data();
  uint8_t* chroma = luma + width * height;
  std::memset(chroma, 128, chromaStride * chromaRows);

  for (size_t r = 0; r < height; ++r)
    std::memcpy(luma + r * width, frame.data() + r * width, width);
  const uint8_t* frameChroma = frame.data() + width * height;
  for (size_t r = 0; r < height / 2; ++r) {
    // Source rows are packed at `width` bytes while the target stride covers whole pairs, so an
    // odd width leaves the last byte of the row at 128.
    std::memcpy(chroma + r * chromaStride, frameChroma + r * width, width);
  }

  image->planes[0] = luma;
  image->planes[1] = chroma;
  image->strides[0] = static_cast<ptrdiff_t>(width);
  image->strides[1] = static_cast<ptrdiff_t>(chromaStride);
  // The plane pointers point into this vector, so the picture must hold it for as long as they are
  // used.
  image->storage = planes;
  presenter_->submit({std::move(image), /*display_immediately=*/true});
  return base::Ok();
}

}  // namespace NativeView
