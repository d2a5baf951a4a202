#ifndef COMPANION_E2EE_CSPREGISTRYV2_INTERNAL_BYTES_H_
#define COMPANION_E2EE_CSPREGISTRYV2_INTERNAL_BYTES_H_

// The byte comparisons that the Registry client and service share. Both run in constant time, so
// the time taken does not tell where two values differ.

#include "base/bytes.h"

namespace cspregistryv2::detail {

// A digest or key ID that decides trust: exactly 32 bytes equal to `want`, every byte visited.
inline bool Equal32(base::ByteSpan got, base::ByteSpan want) {
  if (want.size() != 32) return false;
  const bool sized = got.size() == 32;
  const bool same = base::ConstantTimeEqual(sized ? got : want, want);
  return sized && same;
}

// Equal bytes.
inline bool SameBytes(base::ByteSpan a, base::ByteSpan b) {
  return a.size() == b.size() && base::ConstantTimeEqual(a, b);
}

}  // namespace cspregistryv2::detail

#endif  // COMPANION_E2EE_CSPREGISTRYV2_INTERNAL_BYTES_H_
