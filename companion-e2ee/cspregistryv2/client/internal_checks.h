#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_INTERNAL_CHECKS_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_INTERNAL_CHECKS_H_

// Small checks that several of the client's sources share.

#include "base/bytes.h"
#include "streaming-worker/continuous/clock.h"

namespace cspregistryv2::detail {

// A digest or key ID that decides trust: exactly 32 bytes equal to `want`, every byte visited.
inline bool Equal32(base::ByteSpan got, base::ByteSpan want) {
  if (want.size() != 32) return false;
  const bool sized = got.size() == 32;
  const bool same = base::ConstantTimeEqual(sized ? got : want, want);
  return sized && same;
}

// Equal bytes, compared in constant time.
inline bool SameBytes(base::ByteSpan a, base::ByteSpan b) {
  return a.size() == b.size() && base::ConstantTimeEqual(a, b);
}

// A wall time that was given: the zero time stands for none.
inline bool Set(continuous::WallTime t) { return t != continuous::WallTime(); }

}  // namespace cspregistryv2::detail

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_INTERNAL_CHECKS_H_
