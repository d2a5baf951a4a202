#ifndef TWSTREAMNATIVE_NATIVEPLATFORM_DECOMPRESSION_SESSION_H_
#define TWSTREAMNATIVE_NATIVEPLATFORM_DECOMPRESSION_SESSION_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TWStreamNative/nativeplatform/picture.h"
#include "base/bytes.h"

namespace nativeplatform {

// A time stamp as a value over a timescale; an invalid one carries no time.
struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;
  bool valid = false;

  static MediaTime Invalid() { return {}; }
  static MediaTime Nanoseconds(int64_t ns) { return {ns, 1'000'000'000, true}; }
};

// What the AV1 decoder is set up from: the picture size of the stream header and the codec
// configuration record (av1C) that came with it.
struct VideoFormatDescription {
  int32_t width = 0;
  int32_t height = 0;
  base::Bytes av1c;
};

// Called for every decoded picture, or with a non-zero status and no image when decoding one
// failed; `time` is the time stamp that the frame was submitted with.
using DecompressionOutputCallback =
    std::function<void(int32_t status, std::shared_ptr<const Picture> image, MediaTime time)>;

// An AV1 decompression session. Frames are decoded synchronously: the output callback has run
// for the frame's picture by the time DecodeFrame returns.
class DecompressionSession {
 public:
  virtual ~DecompressionSession() = default;
  // One temporal unit; a non-zero result is the status of a frame that could not be submitted.
  virtual int32_t DecodeFrame(base::ByteSpan unit, MediaTime time) = 0;
  // Whether the session decodes in hardware, or nothing when it cannot say.
  virtual std::optional<bool> UsingHardwareAcceleratedVideoDecoder() = 0;
  // The decoder's name as the viewer announces it.
  virtual std::string DecoderName() = 0;
};

// Creates a session for a format; fails with a non-zero status.
using DecompressionSessionFactory =
    std::function<std::expected<std::unique_ptr<DecompressionSession>, int32_t>(
        const VideoFormatDescription& format, DecompressionOutputCallback output)>;

// The viewer's decoder: dav1d in software.
std::expected<std::unique_ptr<DecompressionSession>, int32_t> CreateDav1dSession(
    const VideoFormatDescription& format, DecompressionOutputCallback output);

}  // namespace nativeplatform

#endif  // TWSTREAMNATIVE_NATIVEPLATFORM_DECOMPRESSION_SESSION_H_
