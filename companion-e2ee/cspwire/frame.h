#ifndef COMPANION_E2EE_CSPWIRE_FRAME_H_
#define COMPANION_E2EE_CSPWIRE_FRAME_H_

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/io.h"
#include "base/result.h"

namespace cspwire {

using Kind = uint8_t;

// One received protocol frame.
struct Frame {
  cspwire::Kind Kind = 0;
  base::Bytes Payload;
};

inline constexpr size_t kFrameHeaderSize = 5;

inline const base::Error& ErrFrameHeaderUnavailable =
    base::Sentinel("protocol frame header unavailable");
inline const base::Error& ErrFrameHeaderTruncated =
    base::Sentinel("protocol frame header truncated");

// The payload length bounds of a frame kind; nothing for kinds that do not exist.
struct LengthRule {
  uint32_t min;
  uint32_t max;
};
std::optional<LengthRule> FrameLengthRule(Kind kind);

// Header and payload in one new buffer.
base::Result<base::Bytes> EncodeFrame(Kind kind, base::ByteSpan payload);

// Builds the frame and writes all of it.
base::Status WriteFrame(base::Writer* writer, Kind kind, base::ByteSpan payload);

// Writes a frame built in place, for a writer that keeps one buffer for its frames: `frame` is
// kFrameHeaderSize bytes for the header, which this fills in, then the payload.
base::Status WriteFrameInPlace(base::Writer* writer, Kind kind, base::MutableByteSpan frame);

// Reads exactly one frame of the expected kind and a length allowed for it. After "unexpected
// protocol frame" the stream stands behind the rejected header and is no longer usable.
base::Result<Frame> ReadExpectedFrame(base::Reader* reader, Kind expected);
// The same, reading the payload into `payload`, which keeps its storage for the next frame;
// wiped and empty on a failure.
base::Status ReadExpectedFrameInto(base::Reader* reader, Kind expected, base::Bytes& payload);

namespace internal {
// The rules shared by the blocking and the Asio frame functions.
base::Error InvalidExpectedKindError();
base::Error UnexpectedFrameError();
base::Error PayloadUnavailableError();
base::Error WriterUnavailableError();
base::Error NoProgressError();
// Checks a complete header against the expected kind; returns the payload length.
base::Result<uint32_t> CheckHeader(const uint8_t (&header)[kFrameHeaderSize], Kind expected);
}  // namespace internal

}  // namespace cspwire

#endif  // COMPANION_E2EE_CSPWIRE_FRAME_H_
