#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_INTERNAL_CHECKS_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_INTERNAL_CHECKS_H_

// Small checks that several of the client's sources share.

#include "companion-e2ee/cspregistryv2/internal_bytes.h"
#include "streaming-worker/continuous/clock.h"

namespace cspregistryv2::detail {

// A wall time that was given: the zero time stands for none.
inline bool Set(continuous::WallTime t) { return t != continuous::WallTime(); }

}  // namespace cspregistryv2::detail

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_INTERNAL_CHECKS_H_
