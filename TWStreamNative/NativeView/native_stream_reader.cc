/*
 * Parses the viewer's input stream: a header with optional extra data, then length-prefixed
 * records until an end marker, a bad record or the end of input. readStream drives it: the checked
 * configuration goes to the host, which supplies the frame handler, and readRecord then passes
 * frames to that handler and control actions to the host. Whichever way it leaves, readStream
 * requests termination once.
 */
#include "TWStreamNative/NativeView/native_stream_reader.h"

#include <string>

namespace NativeView {
namespace {

uint32_t LittleEndian32(const uint8_t* p) {
  // The lowest byte comes first: 0, 0, 1, 0 reads as 65536. Widening before the shift keeps the
  // top byte out of a signed int's sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t LittleEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void WriteLine(base::Writer& out, std::string line) {
  line.push_back('\n');
  out.Write(base::AsBytes(line));
}

std::optional<uint32_t> readLength(base::Reader& input) {
  std::optional<base::Bytes> bytes = readExact(input, 4);
  if (!bytes) return std::nullopt;
  return LittleEndian32(bytes->data());
}

// One record; false once the stream is over.
bool readRecord(base::Reader& input, NativeStreamHost& host, FrameHandler& handler,
                int64_t& frameCounter, base::Writer& diagnostics) {
  std::optional<uint32_t> length = readLength(input);
  if (!length) return false;

  // A zero length introduces a control record, whose own length follows. A second zero is the end
  // marker, so a handler never receives an empty frame.
  if (*length == 0) {
    std::optional<uint32_t> json_length = readLength(input);
    if (!json_length || *json_length == 0 || *json_length > kMaxControlLength) return false;
    std::optional<base::Bytes> json = readExact(input, *json_length);
    if (!json) return false;
    ControlRecord record = ParseControlRecord(*json, host.ownedWindow());
    // A malformed body ends the stream, while an ignored one is dropped and reading goes on with
    // the next record.
    if (std::holds_alternative<MalformedControl>(record)) return false;
    if (!std::holds_alternative<IgnoredControl>(record)) host.postControl(std::move(record));
    return true;
  }

  if (*length > kMaxFrameLength) return false;
  std::optional<base::Bytes> frame = readExact(input, *length);
  if (!frame) return false;
  base::Status handled = handler.handleFrame(*frame, frameCounter);
  // A refused frame is reported but does not end the stream, and it still uses up its number.
  if (!handled) {
    WriteLine(diagnostics, "native decode frame " + std::to_string(frameCounter) + ": " +
                               handled.error().Message());
  }
  ++frameCounter;
  return true;
}

}  // namespace

std::optional<base::Bytes> readExact(base::Reader& input, size_t count) {
  // The whole buffer is allocated before any byte arrives, so lengths taken from the stream are
  // checked against their limits before they get here.
  base::Bytes out(count);
  if (count == 0) return out;
  base::IoResult r = base::ReadFull(input, out);
  // Any failure of the input counts as its end.
  if (r.err || static_cast<size_t>(r.count) != count) return std::nullopt;
  return out;
}

base::Result<NativeStreamConfiguration> ReadNativeStreamConfiguration(base::Reader& input) {
  std::optional<base::Bytes> header = readExact(input, kNativeStreamHeaderSize);
  if (!header) return base::Fail(ErrNativeStreamHeaderMissing);
  std::string_view tag = base::AsText(base::ByteSpan(*header).first(4));
  NativeStreamConfiguration config{};
  if (tag == "VAV1") {
    config.codec = NativeCodec::kAV1;
  } else if (tag == "VNV8") {
    config.codec = NativeCodec::kVP8;
  } else if (tag == "VNV9") {
    config.codec = NativeCodec::kVP9;
  } else {
    return base::Fail(ErrNativeStreamHeaderMissing);
  }
  // Header layout: tag in bytes 0 to 3, width in 4 and 5, height in 6 and 7, extra length in 8 to
  // 11.
  config.width = LittleEndian16(header->data() + 4);
  config.height = LittleEndian16(header->data() + 6);
  uint32_t extra_length = LittleEndian32(header->data() + 8);
  if (config.width == 0 || config.width > kMaxPictureSide || config.height == 0 ||
      config.height > kMaxPictureSide || extra_length > kMaxExtraLength) {
    return base::Fail(ErrInvalidNativeStreamConfiguration);
  }
  // AV1 needs at least kMinAv1ConfigLength bytes of extra data; the raw codecs must declare none.
  if (config.codec == NativeCodec::kAV1 ? extra_length < kMinAv1ConfigLength : extra_length != 0) {
    return base::Fail(ErrInvalidNativeStreamConfiguration);
  }
  std::optional<base::Bytes> extra = readExact(input, extra_length);
  if (!extra) return base::Fail(ErrInvalidNativeStreamConfiguration);
  config.extra = std::move(*extra);
  return config;
}

void readStream(base::Reader& input, NativeStreamHost& host, base::Writer& diagnostics) {
  base::Result<NativeStreamConfiguration> config = ReadNativeStreamConfiguration(input);
  if (!config) {
    WriteLine(diagnostics, config.error().Message());
    host.requestTermination();
    return;
  }
  FrameHandler* handler = host.setUpStream(*config);
  if (handler == nullptr) {
    host.requestTermination();
    return;
  }
  int64_t frameCounter = 0;
  // Each record's buffers live only within its call, so memory stays bounded by one record.
  while (readRecord(input, host, *handler, frameCounter, diagnostics)) {
  }
  host.requestTermination();
}

}  // namespace NativeView
