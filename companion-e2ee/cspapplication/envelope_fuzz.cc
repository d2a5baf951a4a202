// Reads arbitrary bytes as an envelope. What Decode accepts must pass the message rules and encode
// back to exactly the same bytes, with one exception the reader allows: the empty payload of an
// error response, which the encoder writes as null (0xF6), may come as an empty byte string (0x40).
// Nothing else may differ, not even the length.

#include <algorithm>
#include <cstdlib>

#include "companion-e2ee/cspapplication/message.h"

namespace {

// The input and the re-encoding differ in exactly one byte, where the input has the empty byte
// string and the encoding null.
bool onlyTheEmptyPayloadDiffers(base::ByteSpan input, base::ByteSpan encoded) {
  if (input.size() != encoded.size()) return false;
  size_t differences = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == encoded[i]) continue;
    if (input[i] != 0x40 || encoded[i] != 0xF6 || ++differences > 1) return false;
  }
  return differences == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteSpan bytes(data, size);
  auto message = cspapplication::Decode(bytes);
  if (!message) return 0;
  if (!cspapplication::validateMessage(*message)) std::abort();
  auto encoded = cspapplication::Encode(*message);
  if (!encoded) std::abort();
  if (std::equal(encoded->begin(), encoded->end(), bytes.begin(), bytes.end())) return 0;
  if (!message->Payload.empty() || !onlyTheEmptyPayloadDiffers(bytes, *encoded)) std::abort();
  // The other form names the same message.
  auto again = cspapplication::Decode(*encoded);
  if (!again || again->Kind != message->Kind || again->RequestID != message->RequestID ||
      again->Method != message->Method || !again->Payload.empty() ||
      again->ErrorCode != message->ErrorCode || again->ErrorMessage != message->ErrorMessage) {
    std::abort();
  }
  return 0;
}
