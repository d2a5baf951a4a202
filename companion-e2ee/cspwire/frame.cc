/*
 * Turns payloads into frames of one kind byte, a four-byte big-endian length and the payload, and
 * reads them back. One table of length bounds governs both directions: writers consult it before
 * any byte goes out, readers before the payload buffer is sized. The write functions share one
 * loop that copes with short writes, and the reading function that returns a frame wraps the one
 * that fills a caller's buffer. A reader must name the kind it expects, since any other kind is an
 * error.
 */
#include "companion-e2ee/cspwire/frame.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace cspwire {
namespace internal {

// The local static creates its sentinel on the first call and is reused by later ones; the
// functions below work the same way.
base::Error InvalidExpectedKindError() {
  static const base::Error& err = base::Sentinel("invalid expected frame kind");
  return err;
}
base::Error UnexpectedFrameError() {
  static const base::Error& err = base::Sentinel("unexpected protocol frame");
  return err;
}
base::Error PayloadUnavailableError() {
  static const base::Error& err = base::Sentinel("protocol frame payload unavailable");
  return err;
}
base::Error WriterUnavailableError() {
  static const base::Error& err = base::Sentinel("protocol frame writer unavailable");
  return err;
}
base::Error NoProgressError() {
  static const base::Error& err = base::Sentinel("protocol frame write made no progress");
  return err;
}

base::Result<uint32_t> CheckHeader(const uint8_t (&header)[kFrameHeaderSize], Kind expected) {
  // Bytes 00 00 01 40 give 320. Widening before the shift keeps a high first byte out of the sign
  // bit of int.
  const uint32_t length = uint32_t{header[1]} << 24 | uint32_t{header[2]} << 16 |
                          uint32_t{header[3]} << 8 | uint32_t{header[4]};
  const auto rule = FrameLengthRule(expected);
  // The test for a missing rule must come before the bounds, which dereference it. A wrong kind
  // and a bad length give the same error.
  if (header[0] != expected || !rule || length < rule->min || length > rule->max) {
    return base::Fail(UnexpectedFrameError());
  }
  return length;
}

}  // namespace internal

// Both bounds are inclusive, and equal bounds fix the length. A kind left out here can be neither
// written nor read.
std::optional<LengthRule> FrameLengthRule(Kind kind) {
  switch (kind) {
    case 0x01:
      return LengthRule{1, 8192};  // join intent envelope
    case 0x02:
      return LengthRule{1, 8192};  // join offer envelope
    case 0x10:
      return LengthRule{32, 32};  // Noise handshake message 1
    case 0x11:
      return LengthRule{48, 48};  // Noise handshake message 2
    case 0x20:
      return LengthRule{16, 16384};  // Noise transport message
    case 0x31:
      return LengthRule{1, 8192};  // login intent envelope
    case 0x32:
      return LengthRule{1, 8192};  // login offer envelope
    case 0x33:
      return LengthRule{96, 96};  // OPAQUE KE1
    case 0x34:
      return LengthRule{320, 320};  // OPAQUE KE2
    case 0x35:
      return LengthRule{64, 64};  // OPAQUE KE3
    case 0x36:
      return LengthRule{66, 65536};  // login secure payload
    default:
      return std::nullopt;
  }
}

namespace {

// Checks the payload length against the kind's rule and fills in the header.
base::Status PutHeader(Kind kind, size_t payload_size, uint8_t (&header)[kFrameHeaderSize]) {
  const auto rule = FrameLengthRule(kind);
  if (!rule || payload_size < rule->min || payload_size > rule->max) {
    char text[64];
    std::snprintf(text, sizeof text, "invalid payload length for frame kind 0x%02x", kind);
    return base::Fail(text);
  }
  // The largest bound in the table is 65536, so the checked size fits 32 bits. A 320-byte payload
  // of kind 0x34 gets the header 34 00 00 01 40.
  const auto length = static_cast<uint32_t>(payload_size);
  header[0] = kind;
  header[1] = static_cast<uint8_t>(length >> 24);
  header[2] = static_cast<uint8_t>(length >> 16);
  header[3] = static_cast<uint8_t>(length >> 8);
  header[4] = static_cast<uint8_t>(length);
  return base::Ok();
}

base::Status WriteAll(base::Writer* writer, base::ByteSpan frame) {
  size_t written = 0;
  while (written < frame.size()) {
    const size_t offered = frame.size() - written;
    base::IoResult r = writer->Write(frame.subspan(written));
    // A negative count must be caught before the cast, and one above the offer would push
    // `written` past the end. Zero without an error would loop forever; zero with an error goes on
    // to return that error.
    if (r.count < 0 || static_cast<uint64_t>(r.count) > offered || (r.count == 0 && !r.err)) {
      return base::Fail(internal::NoProgressError());
    }
    written += static_cast<size_t>(r.count);
    // Bytes accepted together with an error are counted, but the error still ends the write, even
    // if they completed the frame.
    if (r.err) return base::Fail(*r.err);
  }
  return base::Ok();
}

}  // namespace

base::Result<base::Bytes> EncodeFrame(Kind kind, base::ByteSpan payload) {
  uint8_t header[kFrameHeaderSize];
  TW_RETURN_IF_ERROR(PutHeader(kind, payload.size(), header));
  base::Bytes frame(kFrameHeaderSize + payload.size());
  std::copy(std::begin(header), std::end(header), frame.begin());
  std::copy(payload.begin(), payload.end(), frame.begin() + kFrameHeaderSize);
  return frame;
}

base::Status WriteFrame(base::Writer* writer, Kind kind, base::ByteSpan payload) {
  if (writer == nullptr) return base::Fail(internal::WriterUnavailableError());
  TW_ASSIGN_OR_RETURN(base::Bytes frame, EncodeFrame(kind, payload));
  return WriteAll(writer, frame);
}

base::Status WriteFrameInPlace(base::Writer* writer, Kind kind, base::MutableByteSpan frame) {
  if (writer == nullptr) return base::Fail(internal::WriterUnavailableError());
  // Without this check the subtraction below would wrap: a 4-byte buffer would give a huge payload
  // size instead of -1.
  if (frame.size() < kFrameHeaderSize) return base::Fail("protocol frame buffer lacks its header");
  uint8_t header[kFrameHeaderSize];
  // The header is built aside, so a length outside the rule leaves the caller's buffer unchanged.
  TW_RETURN_IF_ERROR(PutHeader(kind, frame.size() - kFrameHeaderSize, header));
  std::copy(std::begin(header), std::end(header), frame.begin());
  return WriteAll(writer, frame);
}

base::Result<Frame> ReadExpectedFrame(base::Reader* reader, Kind expected) {
  Frame frame{.Kind = expected};
  TW_RETURN_IF_ERROR(ReadExpectedFrameInto(reader, expected, frame.Payload));
  return frame;
}

base::Status ReadExpectedFrameInto(base::Reader* reader, Kind expected, base::Bytes& payload) {
  // Clearing comes before every check, so that no early return leaves the previous frame's payload
  // with the caller.
  base::Wipe(payload);
  payload.clear();
  if (reader == nullptr || !FrameLengthRule(expected)) {
    return base::Fail(internal::InvalidExpectedKindError());
  }
  uint8_t header[kFrameHeaderSize];
  base::IoResult got = base::ReadFull(*reader, header);
  if (got.err) {
    // Only an end of stream before the first header byte counts as unavailable; other read errors
    // are reported as truncation.
    if (base::Is(*got.err, base::ErrEOF)) return base::Fail(ErrFrameHeaderUnavailable);
    return base::Fail(ErrFrameHeaderTruncated);
  }
  TW_ASSIGN_OR_RETURN(uint32_t length, internal::CheckHeader(header, expected));
  // The length has passed the rule by now, so a peer cannot make this allocate more than the
  // kind's maximum.
  payload.resize(length);
  if (base::ReadFull(*reader, payload).err) {
    base::Wipe(payload);
    payload.clear();
    return base::Fail(internal::PayloadUnavailableError());
  }
  return base::Ok();
}

}  // namespace cspwire
