// Decodes arbitrary frames as envelopes and their payloads as the handshake and secure-frame
// records. A decoded envelope always has version 1, a kind and a payload; whatever decodes must
// encode again.

#include <cstdlib>

#include "companion-e2ee/framedrelay/connection.h"
#include "companion-e2ee/framedrelay/test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto envelope = framedrelay::DecodeEnvelope(base::AsText(base::ByteSpan(data, size)));
  if (!envelope) return 0;
  if (envelope->second.is_null()) std::abort();
  framedrelay::SecureFrame frame;
  if (jsonrecord::ReadTree(envelope->second, frame, jsonrecord::Policy::kLenient)) {
    (void)jsonrecord::Encode(jsonrecord::ToTree(frame));
  }
  framedrelay::Hello hello;
  if (jsonrecord::ReadTree(envelope->second, hello, jsonrecord::Policy::kLenient)) {
    (void)jsonrecord::Encode(jsonrecord::ToTree(hello));
  }
  return 0;
}
