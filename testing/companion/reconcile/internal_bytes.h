#ifndef TESTING_COMPANION_RECONCILE_INTERNAL_BYTES_H_
#define TESTING_COMPANION_RECONCILE_INTERNAL_BYTES_H_

// Byte comparison that the test Companion's reconciliation sources share; not its interface.

#include <algorithm>

#include "base/bytes.h"

namespace companionreconcile::detail {

// Equal length and content; nothing the test Companion compares is a secret of its own.
inline bool Equal(base::ByteSpan a, base::ByteSpan b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace companionreconcile::detail

#endif  // TESTING_COMPANION_RECONCILE_INTERNAL_BYTES_H_
