#include "companion-e2ee/cspregistryv2/record_rules.h"

namespace cspregistryv2 {

bool IsNonZero32(const cspwire::ByteString& bytes) {
  return bytes.size() == kDigestSize && !base::AllZero(bytes);
}

}  // namespace cspregistryv2
