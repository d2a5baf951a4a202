/*
 * Appends stream records to one byte buffer; each method returns the builder, so that calls chain
 * in the order of the bytes. No method checks that the sequence forms a valid stream.
 */
#include "testing/nativestream/stream_builder.h"

#include <algorithm>

namespace nativestream {

StreamBuilder& StreamBuilder::Header(std::string_view tag, uint16_t width, uint16_t height,
                                     uint32_t extraLength) {
  for (size_t i = 0; i < 4; ++i)
    bytes_.push_back(i < tag.size() ? static_cast<uint8_t>(tag[i]) : 0);
  // Low byte first: a width of 1920 (0x0780) is written as 80 07.
  bytes_.push_back(static_cast<uint8_t>(width));
  bytes_.push_back(static_cast<uint8_t>(width >> 8));
  bytes_.push_back(static_cast<uint8_t>(height));
  bytes_.push_back(static_cast<uint8_t>(height >> 8));
  return U32(extraLength);
}

StreamBuilder& StreamBuilder::Av1Header(uint16_t width, uint16_t height, base::ByteSpan av1c) {
  Header("VAV1", width, height, static_cast<uint32_t>(av1c.size()));
  return Raw(av1c);
}

StreamBuilder& StreamBuilder::RawHeader(std::string_view tag, uint16_t width, uint16_t height) {
  return Header(tag, width, height, 0);
}

StreamBuilder& StreamBuilder::Frame(base::ByteSpan frame) {
  U32(static_cast<uint32_t>(frame.size()));
  return Raw(frame);
}

StreamBuilder& StreamBuilder::FilledFrame(uint32_t length, uint8_t value) {
  // Room for the 4 length bytes, the body and the 8 bytes of End, so that adding the end marker
  // does not reallocate and copy a large frame.
  bytes_.reserve(bytes_.size() + 4 + length + 8);
  U32(length);
  bytes_.resize(bytes_.size() + length, value);
  return *this;
}

StreamBuilder& StreamBuilder::Control(std::string_view json) {
  // A zero where a frame's length would stand marks a control record, so Frame with an empty span
  // writes this same prefix.
  U32(0);
  U32(static_cast<uint32_t>(json.size()));
  return Raw(base::AsBytes(json));
}

StreamBuilder& StreamBuilder::End() {
  U32(0);
  return U32(0);
}

StreamBuilder& StreamBuilder::U32(uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return *this;
}

StreamBuilder& StreamBuilder::Raw(base::ByteSpan bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

base::Bytes MinimalAv1Config() { return {0x81, 0x00, 0x0C, 0x00}; }

}  // namespace nativestream
