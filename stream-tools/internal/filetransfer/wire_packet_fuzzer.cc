#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stream-tools/internal/filetransfer/wire_packet.h"

// Every packet that decodes must be written again into a text that decodes to the same packet;
// validation of whatever offer it carries must not fail on its own.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  filetransfer::DecodeBinaryChunk(base::ByteSpan(data, size));
  base::Result<filetransfer::WirePacket> packet = filetransfer::DecodePacket(text);
  if (!packet) return 0;
  if (packet->offer) filetransfer::validClipboardOffer(*packet->offer);
  const std::string again = filetransfer::EncodePacket(*packet);
  base::Result<filetransfer::WirePacket> back = filetransfer::DecodePacket(again);
  if (!back || filetransfer::EncodePacket(*back) != again) __builtin_trap();
  return 0;
}
