#ifndef COMPANION_E2EE_LINKRUNTIME_LINK_TEST_SUPPORT_H_
#define COMPANION_E2EE_LINKRUNTIME_LINK_TEST_SUPPORT_H_

// What the link session's tests share: cheap key stretching for every handshake but one.

#include "companion-e2ee/internal/opaque/configuration.h"

namespace linkruntime::testing {

inline constexpr opaque::Argon2idParameters kCheap{.passes = 1, .memory_kib = 256, .lanes = 4};

}  // namespace linkruntime::testing

#endif  // COMPANION_E2EE_LINKRUNTIME_LINK_TEST_SUPPORT_H_
