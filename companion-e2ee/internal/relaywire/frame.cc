/*
 * Moves length-prefixed frames over blocking streams. Sizes are checked before any payload moves:
 * the write side refuses before sending the prefix, the read side right after decoding it. Partial
 * writes are absorbed by one loop that sends prefix and payload in turn.
 */
#include "companion-e2ee/internal/relaywire/frame.h"

#include <string>

namespace relaywire {

namespace {
// Shared by both directions, so they agree on what a maximum of 0 or less means.
int64_t EffectiveMaximum(int64_t maximum) { return maximum <= 0 ? kDefaultMaxFrameBytes : maximum; }
}  // namespace

uint32_t FrameLength(const uint8_t (&prefix)[kFrameLengthSize]) {
  return uint32_t{prefix[0]} << 24 | uint32_t{prefix[1]} << 16 | uint32_t{prefix[2]} << 8 |
         uint32_t{prefix[3]};
}

void PutFrameLength(uint32_t length, uint8_t (&prefix)[kFrameLengthSize]) {
  prefix[0] = static_cast<uint8_t>(length >> 24);
  prefix[1] = static_cast<uint8_t>(length >> 16);
  prefix[2] = static_cast<uint8_t>(length >> 8);
  prefix[3] = static_cast<uint8_t>(length);
}

base::Status WriteFull(base::Writer& writer, base::ByteSpan data) {
  while (!data.empty()) {
    base::IoResult r = writer.Write(data);
    if (r.err) return base::Fail(*r.err);
    // A writer that reports neither progress nor an error would otherwise keep this loop running
    // forever.
    if (r.count <= 0) return base::Fail(ErrShortWrite);
    data = data.subspan(static_cast<size_t>(r.count));
  }
  return base::Ok();
}

base::Status WriteFrame(base::Writer& writer, base::ByteSpan payload, int64_t maximum) {
  if (payload.empty() || static_cast<int64_t>(payload.size()) > EffectiveMaximum(maximum)) {
    return base::Fail("frame size " + std::to_string(payload.size()) + " rejected");
  }
  uint8_t prefix[kFrameLengthSize];
  PutFrameLength(static_cast<uint32_t>(payload.size()), prefix);
  TW_RETURN_IF_ERROR(WriteFull(writer, prefix));
  return WriteFull(writer, payload);
}

base::Result<base::Bytes> ReadFrame(base::Reader& reader, int64_t maximum) {
  uint8_t prefix[kFrameLengthSize];
  if (base::IoResult r = base::ReadFull(reader, prefix); r.err) return base::Fail(*r.err);
  const uint32_t length = FrameLength(prefix);
  // Must come before the allocation, since the peer chooses `length` and could announce nearly 4
  // GiB in four bytes.
  if (length == 0 || length > EffectiveMaximum(maximum)) return base::Fail(ErrFrameSizeRejected);
  base::Bytes payload(length);
  if (base::IoResult r = base::ReadFull(reader, payload); r.err) return base::Fail(*r.err);
  return payload;
}

}  // namespace relaywire
