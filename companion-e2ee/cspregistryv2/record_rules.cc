#include "companion-e2ee/cspregistryv2/record_rules.h"

namespace cspregistryv2 {

bool IsNonZero32(const cspwire::ByteString& bytes) {
  if (bytes.size() != kDigestSize) return false;
  uint8_t any = 0;
  for (uint8_t b : bytes) any |= b;
  return any != 0;
}

}  // namespace cspregistryv2
