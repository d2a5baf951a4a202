#ifndef COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_INTERNAL_CHECKS_H_
#define COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_INTERNAL_CHECKS_H_

// Small checks that several of the relay client's sources share.

#include "base/bytes.h"

namespace csprelayclientv2::detail {

// Two digests or key IDs of exactly 32 bytes each, equal, compared in constant time.
inline bool Equal32(base::ByteSpan got, base::ByteSpan want) {
  return got.size() == 32 && want.size() == 32 && base::ConstantTimeEqual(got, want);
}

}  // namespace csprelayclientv2::detail

#endif  // COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_INTERNAL_CHECKS_H_
