// Reads arbitrary bytes as a bulk message. What Decode accepts must validate and encode back to
// exactly the same bytes.

#include <algorithm>
#include <cstdlib>

#include "companion-e2ee/cspbulk/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteSpan bytes(data, size);
  auto message = cspbulk::Decode(bytes);
  if (!message) return 0;
  if (!cspbulk::Validate(*message)) std::abort();
  auto encoded = cspbulk::Encode(*message);
  if (!encoded || !std::equal(encoded->begin(), encoded->end(), bytes.begin(), bytes.end())) {
    std::abort();
  }
  return 0;
}
