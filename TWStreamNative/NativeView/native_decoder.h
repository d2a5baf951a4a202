#ifndef TWSTREAMNATIVE_NATIVEVIEW_NATIVE_DECODER_H_
#define TWSTREAMNATIVE_NATIVEVIEW_NATIVE_DECODER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "TWStreamNative/NativeView/decode_meter.h"
#include "TWStreamNative/NativeView/native_stream_reader.h"
#include "TWStreamNative/NativeView/sample_presenter.h"
#include "TWStreamNative/NativeView/video_surface.h"
#include "TWStreamNative/NativeView/viewer_context.h"
#include "TWStreamNative/nativeplatform/decompression_session.h"

namespace NativeView {

// The description of a session that could not be made; its code is the session's status.
inline constexpr std::string_view kAv1DecoderFailed = "VideoToolbox AV1 decoder failed";

// Decodes the AV1 temporal units of a "VAV1" stream, one at a time on the reader's thread, and
// hands every picture to its presenter; announces the decoder in use once on standard output.
class NativeDecoder : public FrameHandler {
 public:
  // Fails with kAv1DecoderFailed when no session can be made.
  static base::Result<std::unique_ptr<NativeDecoder>> Create(
      int64_t width, int64_t height, base::Bytes av1c, VideoSurface& surface,
      const ViewerContext& context, const nativeplatform::DecompressionSessionFactory& sessions);
  NativeDecoder(const NativeDecoder&) = delete;
  NativeDecoder& operator=(const NativeDecoder&) = delete;

  // One complete temporal unit; `frameNumber` is the stream's count, which decoding ignores.
  base::Status decode(base::ByteSpan frame, int64_t frameNumber);
  base::Status handleFrame(base::ByteSpan frame, int64_t frameNumber) override {
    return decode(frame, frameNumber);
  }

  // The session's output for one frame.
  void handleDecoded(int32_t status, std::shared_ptr<const nativeplatform::Picture> image,
                     nativeplatform::MediaTime time);

  SamplePresenter& presenter() { return *presenter_; }
  int64_t decoded() const { return decoded_; }
  int64_t failures() const { return failures_; }

 private:
  NativeDecoder(int64_t width, int64_t height, base::Bytes av1c, VideoSurface& surface,
                const ViewerContext& context);

  ViewerContext context_;
  std::shared_ptr<SamplePresenter> presenter_;
  nativeplatform::VideoFormatDescription format_;
  std::unique_ptr<nativeplatform::DecompressionSession> session_;
  // Touched only by the session's output, which runs within decode.
  int64_t decoded_ = 0;
  int64_t failures_ = 0;
  std::chrono::system_clock::time_point started_;
  DecodeMeter decodeMeter_;
};

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_NATIVE_DECODER_H_
