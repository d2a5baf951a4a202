// Reads arbitrary bytes as an envelope. What Decode accepts must pass the message rules and encode
// back to exactly the same bytes.

#include <algorithm>
#include <cstdlib>

#include "companion-e2ee/cspapplication/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteSpan bytes(data, size);
  auto message = cspapplication::Decode(bytes);
  if (!message) return 0;
  if (!cspapplication::validateMessage(*message)) std::abort();
  auto encoded = cspapplication::Encode(*message);
  if (!encoded || !std::equal(encoded->begin(), encoded->end(), bytes.begin(), bytes.end())) {
    std::abort();
  }
  return 0;
}
