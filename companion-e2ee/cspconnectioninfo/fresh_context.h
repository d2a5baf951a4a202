#ifndef COMPANION_E2EE_CSPCONNECTIONINFO_FRESH_CONTEXT_H_
#define COMPANION_E2EE_CSPCONNECTIONINFO_FRESH_CONTEXT_H_

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspconnectioninfo {

inline const base::Error& ErrFreshnessUnavailable =
    base::Sentinel("phone-free connection freshness unavailable");
inline const base::Error& ErrFreshnessRejected =
    base::Sentinel("phone-free connection freshness rejected");

class VerifiedConnection;
base::Result<VerifiedConnection> VerifyCopyAt(std::string_view copy_text, uint64_t receipt_ms,
                                              int64_t continuous_reading);

// The freshness of one accepted connection information, shared by every VerifiedConnection and
// VerifiedTrust made from that one receipt. It is fresh for at most five minutes of continuous
// time after receipt, never past its expiry, and never once the wall clock has stepped back more
// than 120 s below the greatest wall time accepted: so a connection information cannot be
// replayed by holding it, nor kept alive by turning the wall clock back. Each accepted check
// moves the greatest-seen readings forward; a refused one changes nothing.
class FreshContext {
 public:
  // The context's values, read together under its lock.
  struct State {
    std::array<uint8_t, 32> connectionInfoID{};
    uint64_t firstReceivedWallMS = 0;
    uint64_t greatestSeenWallMS = 0;
    uint64_t expiresAtMS = 0;
    int64_t firstReceivedContinuous = 0;
    int64_t greatestSeenContinuous = 0;
    int64_t effectiveContinuousDeadline = 0;
  };

  FreshContext(const FreshContext&) = delete;
  FreshContext& operator=(const FreshContext&) = delete;

  // Checks the readings that the caller took before the lock: a reading another task overtook in
  // the meantime is refused by its continuous value.
  base::Status requireCurrent(base::ByteSpan connection_info_id, uint64_t now_ms,
                              int64_t continuous_reading);
  // Reads `wall` and then `clock` while the lock is held, so no other check runs between the
  // readings and the update of the greatest-seen values; `wall` is read under that lock.
  base::Status requireCurrentSample(base::ByteSpan connection_info_id, continuous::WallClock* wall,
                                    continuous::Clock* clock);

  State state() const;

 private:
  friend base::Result<VerifiedConnection> VerifyCopyAt(std::string_view copy_text,
                                                       uint64_t receipt_ms,
                                                       int64_t continuous_reading);
  FreshContext(base::ByteSpan connection_info_id, uint64_t received_wall_ms, uint64_t expires_at_ms,
               int64_t received_continuous, int64_t continuous_deadline);

  // The caller holds mu_.
  base::Status requireCurrentLocked(base::ByteSpan connection_info_id, uint64_t now_ms,
                                    int64_t continuous_reading);

  mutable std::mutex mu_;
  State state_;
};

}  // namespace cspconnectioninfo

#endif  // COMPANION_E2EE_CSPCONNECTIONINFO_FRESH_CONTEXT_H_
