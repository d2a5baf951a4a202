// Feeds arbitrary bytes to the whole-state decoder, which reads the Registry's state file.
// Nothing may crash, and whatever decodes must encode back to the very same bytes.
//
// The seeds in corpus/state are written and kept valid by ServerSeedsTest.StaySeedsValid.

#include <cstdint>
#include <cstdlib>

#include "companion-e2ee/cspregistryv2/server/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = cspregistryv2::DecodeState(base::ByteSpan(data, size));
  if (!state) return 0;
  auto encoded = cspregistryv2::EncodeState(*state);
  if (!encoded || *encoded != base::Bytes(data, data + size)) std::abort();
  return 0;
}
