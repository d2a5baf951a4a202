#ifndef COMPANION_E2EE_INTERNAL_RELAYWIRE_FRAME_H_
#define COMPANION_E2EE_INTERNAL_RELAYWIRE_FRAME_H_

// The 4-byte length frames of a relay's data phase and of the objects before it, for every
// blocking user of them (the framed relay connection among them). The relay server forwards
// frames itself, keepalives included.

#include <cstdint>

#include "base/bytes.h"
#include "base/io.h"
#include "base/result.h"

namespace relaywire {

// The frame: a big-endian 32-bit length, then that many bytes. A length of 0 is a keepalive in
// the data phase; a relay forwards frames up to its configured maximum, by default 2 MiB.
inline constexpr size_t kFrameLengthSize = 4;
inline constexpr int64_t kDefaultMaxFrameBytes = 2097152;

inline const base::Error& ErrFrameSizeRejected = base::Sentinel("frame size rejected");
inline const base::Error& ErrShortWrite = base::Sentinel("short write");

// Writes the length prefix and the payload, each completely. A maximum of 0 or less means the
// default; a payload outside 1..maximum fails with "frame size N rejected" and writes nothing.
base::Status WriteFrame(base::Writer& writer, base::ByteSpan payload, int64_t maximum);

// Reads one frame and returns its payload. Keepalives (length 0) are refused like lengths above
// the maximum; a short read returns the reader's error.
base::Result<base::Bytes> ReadFrame(base::Reader& reader, int64_t maximum);

// Writes all of `data`, calling the writer again with the rest after each partial write.
base::Status WriteFull(base::Writer& writer, base::ByteSpan data);

// The big-endian length prefix.
uint32_t FrameLength(const uint8_t (&prefix)[kFrameLengthSize]);
void PutFrameLength(uint32_t length, uint8_t (&prefix)[kFrameLengthSize]);

}  // namespace relaywire

#endif  // COMPANION_E2EE_INTERNAL_RELAYWIRE_FRAME_H_
