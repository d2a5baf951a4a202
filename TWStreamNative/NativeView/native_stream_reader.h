#ifndef TWSTREAMNATIVE_NATIVEVIEW_NATIVE_STREAM_READER_H_
#define TWSTREAMNATIVE_NATIVEVIEW_NATIVE_STREAM_READER_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "TWStreamNative/NativeView/control_record.h"
#include "base/io.h"
#include "base/result.h"

namespace NativeView {

inline const base::Error& ErrNativeStreamHeaderMissing =
    base::Sentinel("native stream header missing");
inline const base::Error& ErrInvalidNativeStreamConfiguration =
    base::Sentinel("invalid native stream configuration");

inline constexpr size_t kNativeStreamHeaderSize = 12;
inline constexpr uint32_t kMaxPictureSide = 8192;
inline constexpr uint32_t kMaxExtraLength = 65536;
inline constexpr uint32_t kMinAv1ConfigLength = 4;
inline constexpr uint32_t kMaxFrameLength = 134217728;
inline constexpr uint32_t kMaxControlLength = 1048576;

enum class NativeCodec { kAV1, kVP8, kVP9 };

// The stream's header and the decoder's extra data.
struct NativeStreamConfiguration {
  NativeCodec codec;
  int64_t width;
  int64_t height;
  base::Bytes extra;
};

// Exactly `count` bytes, read with blocking reads that each ask for what is still missing, or
// nothing when the input ends (or fails) first. Reads nothing for a count of 0.
std::optional<base::Bytes> readExact(base::Reader& input, size_t count);

// Reads and checks the header and the extra data (the stream's first part).
base::Result<NativeStreamConfiguration> ReadNativeStreamConfiguration(base::Reader& input);

// Takes one frame record: a decoder or a raw renderer.
class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  virtual base::Status handleFrame(base::ByteSpan frame, int64_t frameNumber) = 0;
};

// What the reader needs of the application around it.
class NativeStreamHost {
 public:
  virtual ~NativeStreamHost() = default;
  // Runs the set-up for the configuration on the main queue and waits for it; returns the frame
  // handler it made, or null when it could make none (the set-up has reported why).
  virtual FrameHandler* setUpStream(const NativeStreamConfiguration& configuration) = 0;
  // Whether window-visible records apply.
  virtual bool ownedWindow() = 0;
  // Queues a control action on the main queue; actions run in the order posted.
  virtual void postControl(ControlRecord action) = 0;
  // Queues the application's termination; does not wait for it.
  virtual void requestTermination() = 0;
};

// Reads the native stream from its first byte to its end on the calling thread, handing frames
// to the handler and control actions to the host, and asks for termination once the stream
// ends or breaks. Diagnostic lines go to `diagnostics`.
void readStream(base::Reader& input, NativeStreamHost& host, base::Writer& diagnostics);

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_NATIVE_STREAM_READER_H_
