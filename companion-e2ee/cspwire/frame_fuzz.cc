// Reads frames from arbitrary bytes: the first byte names the kind to expect, the rest is the
// stream. Frames must come back with an allowed length and nothing may crash.

#include <cstdlib>

#include "companion-e2ee/cspwire/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const cspwire::Kind expected = data[0];
  // Odd-sized pieces, so that partial reads are exercised too.
  base::SpanReader reader(base::ByteSpan(data + 1, size - 1), size_t{1} + data[0] % 7);
  for (int i = 0; i < 8; ++i) {
    auto frame = cspwire::ReadExpectedFrame(&reader, expected);
    if (!frame) break;
    auto rule = cspwire::FrameLengthRule(expected);
    if (!rule || frame->Kind != expected || frame->Payload.size() < rule->min ||
        frame->Payload.size() > rule->max) {
      std::abort();
    }
  }
  return 0;
}
