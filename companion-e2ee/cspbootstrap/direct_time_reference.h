#ifndef COMPANION_E2EE_CSPBOOTSTRAP_DIRECT_TIME_REFERENCE_H_
#define COMPANION_E2EE_CSPBOOTSTRAP_DIRECT_TIME_REFERENCE_H_

// The authenticated time of a LAN connection: the Companion's UTC, sent sealed, anchored on the
// continuous clock at the moment its reply was verified. No Registry takes part on the LAN, so
// this is the only trustworthy time there is; it is usable for 8 hours and never again once the
// clock fails or runs back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/result.h"
#include "streaming-worker/continuous/clock.h"

namespace cspbootstrap {

inline const base::Error& ErrLanTime = base::Sentinel("fresh authenticated LAN time unavailable");

inline constexpr std::chrono::seconds kMaxRoundTrip{3};
inline constexpr int64_t kMaxReferenceValidityMS = 120000;
inline constexpr std::chrono::hours kReferenceLifetime{8};

// Any number of tasks may read it at once; the one mutex keeps every answer at or after the last.
class DirectTimeReference {
 public:
  DirectTimeReference(const DirectTimeReference&) = delete;
  DirectTimeReference& operator=(const DirectTimeReference&) = delete;

  // The current authenticated UTC, or the zero time once the reference is no longer usable.
  continuous::WallTime Now();

 private:
  friend base::Result<std::shared_ptr<DirectTimeReference>> newDirectTimeReference(
      std::shared_ptr<continuous::Clock>, int64_t, int64_t, int64_t, int64_t);
  DirectTimeReference(std::shared_ptr<continuous::Clock> clock, int64_t anchor,
                      continuous::WallTime epoch)
      : clock_(std::move(clock)), anchor_(anchor), last_(anchor), epoch_(epoch) {}

  std::mutex mu_;
  const std::shared_ptr<continuous::Clock> clock_;
  const int64_t anchor_;
  int64_t last_;
  const continuous::WallTime epoch_;
  bool invalid_ = false;
};

// `request` and `reply` are readings of `clock`, the UTC and the Companion's expiry for it Unix
// milliseconds. The UTC is placed at the latest moment the round trip allows.
base::Result<std::shared_ptr<DirectTimeReference>> newDirectTimeReference(
    std::shared_ptr<continuous::Clock> clock, int64_t request, int64_t reply, int64_t utc_unix_ms,
    int64_t expires_unix_ms);

}  // namespace cspbootstrap

#endif  // COMPANION_E2EE_CSPBOOTSTRAP_DIRECT_TIME_REFERENCE_H_
