#ifndef COMPANION_E2EE_CSPREGISTRYTRUST_UNIX_TIME_H_
#define COMPANION_E2EE_CSPREGISTRYTRUST_UNIX_TIME_H_

// Conversions between wall times and the Unix milliseconds that Registry records carry. Records
// allow up to 2^63-1 ms, far beyond what nanosecond wall times can hold, so comparisons widen.

#include <cstdint>
#include <optional>

#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistrytrust {

// A wall time usable for validity: after the Unix epoch (the zero time and times before 1970
// are not).
inline bool IsSet(continuous::WallTime t) { return t.time_since_epoch().count() > 0; }

// The nanoseconds of the instant `ms`, widened so that every record time fits.
inline __int128 InstantNS(uint64_t ms) { return static_cast<__int128>(ms) * 1000000; }
inline __int128 TimeNS(continuous::WallTime t) { return t.time_since_epoch().count(); }

// not_before <= instant(ms) < not_after.
inline bool InstantWithin(uint64_t ms, continuous::WallTime not_before,
                          continuous::WallTime not_after) {
  return InstantNS(ms) >= TimeNS(not_before) && InstantNS(ms) < TimeNS(not_after);
}

}  // namespace cspregistrytrust

#endif  // COMPANION_E2EE_CSPREGISTRYTRUST_UNIX_TIME_H_
