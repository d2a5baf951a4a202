#ifndef TWSTREAMNATIVE_NATIVEVIEW_NATIVE_RAW_RENDERER_H_
#define TWSTREAMNATIVE_NATIVEVIEW_NATIVE_RAW_RENDERER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "TWStreamNative/NativeView/native_stream_reader.h"
#include "TWStreamNative/NativeView/sample_presenter.h"
#include "TWStreamNative/NativeView/video_surface.h"
#include "TWStreamNative/NativeView/viewer_context.h"

namespace NativeView {

// Shows the raw NV12 pictures of a "VNV8" or "VNV9" stream, which the sender has decoded itself.
class NativeRawRenderer : public FrameHandler {
 public:
  // `codec` is the label of the sender's codec, "VP8" or "VP9".
  NativeRawRenderer(int64_t width, int64_t height, std::string codec, VideoSurface& surface,
                    const ViewerContext& context);
  NativeRawRenderer(const NativeRawRenderer&) = delete;
  NativeRawRenderer& operator=(const NativeRawRenderer&) = delete;

  // One NV12 picture of exactly width × height × 3 / 2 bytes.
  base::Status display(base::ByteSpan frame);
  base::Status handleFrame(base::ByteSpan frame, int64_t /*frameNumber*/) override {
    return display(frame);
  }

  SamplePresenter& presenter() { return *presenter_; }

 private:
  int64_t width_;
  int64_t height_;
  std::shared_ptr<SamplePresenter> presenter_;
};

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_NATIVE_RAW_RENDERER_H_
