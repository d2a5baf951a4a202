/*
 * Feeds compressed AV1 frames to a decompression session and passes the resulting pictures to a
 * presenter. Creation wires the session's callback to the decoder and announces the decoder only
 * once a session exists. Each frame is stamped with the uptime at submission, and the callback
 * gets that stamp back to measure decoding time. A refused frame is returned to the caller as an
 * error, whereas a failure reported by the callback is only counted and logged.
 */
#include "TWStreamNative/NativeView/native_decoder.h"

#include <algorithm>
#include <cstdio>

#include "TWStreamNative/NativeView/native_view_error.h"
#include "TWStreamNative/NativeView/output_lines.h"

namespace NativeView {

base::Result<std::unique_ptr<NativeDecoder>> NativeDecoder::Create(
    int64_t width, int64_t height, base::Bytes av1c, VideoSurface& surface,
    const ViewerContext& context, const nativeplatform::DecompressionSessionFactory& sessions) {
  std::unique_ptr<NativeDecoder> decoder(
      new NativeDecoder(width, height, std::move(av1c), surface, context));
  // The callback keeps a plain pointer: the decoder lives on the heap at a fixed address, cannot
  // be copied and owns the session that calls back.
  NativeDecoder* self = decoder.get();
  auto session = sessions(
      decoder->format_, [self](int32_t status, std::shared_ptr<const nativeplatform::Picture> image,
                               nativeplatform::MediaTime time) {
        self->handleDecoded(status, std::move(image), time);
      });
  if (!session || *session == nullptr) {
    // A factory error keeps its own status; a success that carries a null session has none, so -1
    // stands in.
    int32_t status = session ? -1 : session.error();
    return base::Fail(NativeViewError(status, std::string(kAv1DecoderFailed)));
  }
  decoder->session_ = std::move(*session);

  std::optional<bool> hardware = decoder->session_->UsingHardwareAcceleratedVideoDecoder();
  // The line keeps the shape its readers know and names the decoder actually in use.
  context.output.emitLine(DecoderLine{.name = decoder->session_->DecoderName(),
                                       .hardware = hardware.value_or(false)});
  return decoder;
}

NativeDecoder::NativeDecoder(int64_t width, int64_t height, base::Bytes av1c, VideoSurface& surface,
                             const ViewerContext& context)
    : context_(context),
      presenter_(SamplePresenter::Create(surface, "AV1", context)),
      format_{static_cast<int32_t>(width), static_cast<int32_t>(height), std::move(av1c)},
      started_(context.clock.WallTime()),
      decodeMeter_(context) {}

base::Status NativeDecoder::decode(base::ByteSpan frame, int64_t /*frameNumber*/) {
  auto submitted = nativeplatform::MediaTime::Nanoseconds(
      static_cast<int64_t>(context_.clock.UptimeNanoseconds()));
  int32_t status = session_->DecodeFrame(frame, submitted);
  if (status != 0) return base::Fail(NativeViewError(status));
  return base::Ok();
}

void NativeDecoder::handleDecoded(int32_t status,
                                  std::shared_ptr<const nativeplatform::Picture> image,
                                  nativeplatform::MediaTime time) {
  // A zero status without a picture is a failure too, and its diagnostic then shows 0.
  if (status != 0 || image == nullptr) {
    ++failures_;
    if (failures_ <= 5) {
      WriteDiagnostic(context_, "VideoToolbox callback failed: " + std::to_string(status));
    }
    return;
  }
  // The subtraction works only on nanosecond stamps. Others go unmeasured, but their pictures are
  // still counted and shown.
  if (time.valid && time.timescale == 1'000'000'000) {
    auto now = static_cast<int64_t>(context_.clock.UptimeNanoseconds());
    // Skips a stamp later than the present, so no negative duration is recorded. A difference of
    // 2,000,000 ns is recorded as 2.0 ms.
    if (now >= std::max<int64_t>(time.value, 0)) {
      decodeMeter_.record(static_cast<double>(now - time.value) / 1'000'000.0);
    }
  }
  ++decoded_;
  if (decoded_ % 300 == 0) {
    double seconds = std::chrono::duration<double>(context_.clock.WallTime() - started_).count();
    char line[128];
    // The rate is the average since creation, not since the last line: 300 pictures in 10 seconds
    // give 30.0. The lower bound of 0.001 avoids dividing by zero or by a negative time.
    std::snprintf(line, sizeof line, "native decoded %lld frames, %.1f fps, failures %lld",
                  static_cast<long long>(decoded_),
                  static_cast<double>(decoded_) / std::max(seconds, 0.001),
                  static_cast<long long>(failures_));
    context_.output.writeTextLine(line);
  }
  presenter_->submit({std::move(image), /*display_immediately=*/true});
}

}  // namespace NativeView
