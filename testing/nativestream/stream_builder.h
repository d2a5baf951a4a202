#ifndef TESTING_NATIVESTREAM_STREAM_BUILDER_H_
#define TESTING_NATIVESTREAM_STREAM_BUILDER_H_

#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/bytes.h"
#include "base/io.h"

namespace nativestream {

// Writes native viewer streams the way the outside stream receiver does (little-endian fields),
// and malformed ones on purpose.
class StreamBuilder {
 public:
  // The 12 header bytes; the tag is written as given (four bytes), the extra length as given.
  StreamBuilder& Header(std::string_view tag, uint16_t width, uint16_t height,
                        uint32_t extraLength);
  // A whole header with its extra data.
  StreamBuilder& Av1Header(uint16_t width, uint16_t height, base::ByteSpan av1c);
  StreamBuilder& RawHeader(std::string_view tag, uint16_t width, uint16_t height);

  StreamBuilder& Frame(base::ByteSpan frame);
  // A frame of `length` bytes of `value`, written in place with room left for the end marker, so
  // that a large one is touched once.
  StreamBuilder& FilledFrame(uint32_t length, uint8_t value);
  StreamBuilder& Control(std::string_view json);
  // The end marker: a control record with an empty body.
  StreamBuilder& End();

  StreamBuilder& U32(uint32_t value);
  StreamBuilder& Raw(base::ByteSpan bytes);

  const base::Bytes& bytes() const { return bytes_; }

 private:
  base::Bytes bytes_;
};

// The smallest codec configuration record a stream may carry: its four fixed bytes for 8-bit
// 4:2:0 main profile.
base::Bytes MinimalAv1Config();

}  // namespace nativestream

#endif  // TESTING_NATIVESTREAM_STREAM_BUILDER_H_
