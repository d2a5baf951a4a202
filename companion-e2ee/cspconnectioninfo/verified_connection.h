#ifndef COMPANION_E2EE_CSPCONNECTIONINFO_VERIFIED_CONNECTION_H_
#define COMPANION_E2EE_CSPCONNECTIONINFO_VERIFIED_CONNECTION_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/connection_info.h"
#include "companion-e2ee/cspconnectioninfo/connection_snapshot.h"
#include "companion-e2ee/cspconnectioninfo/fresh_context.h"
#include "streaming-worker/continuous/clock.h"

namespace cspconnectioninfo {

inline const base::Error& ErrConnectionIntake =
    base::Sentinel("phone-free connection intake rejected");
inline const base::Error& ErrVerifiedConnectionToken =
    base::Sentinel("verified connection token rejected");

class VerifiedTrust;
class SnapshotChecks;

// A connection information accepted from a copy text: its exact envelope bytes and the freshness
// context created at receipt. Copies share the context, so a freshness check through any of them
// (or through a VerifiedTrust made from one) advances the same state. The body is not kept
// decoded: every read verifies the envelope again at the caller's time.
class VerifiedConnection {
 public:
  // The empty value: no envelope, no context; every read fails.
  VerifiedConnection() = default;

  // A copy of the exact envelope bytes.
  base::Bytes EnvelopeBytes() const { return envelope_bytes_; }
  // The shared freshness context; null for the empty value.
  std::shared_ptr<FreshContext> fresh() const { return fresh_; }

  // The body decoded afresh from the envelope, verified and within its receipt window at
  // `now_ms`. The context is not consulted.
  base::Result<cspconnectioninfo::Body> bodyAt(uint64_t now_ms) const;
  // bodyAt, as a copy the caller may keep and change.
  base::Result<cspconnectioninfo::Body> Body(uint64_t now_ms) const;

  // What a controller ("tw-link" or "tw-mobile") stores of this connection information. Verifies
  // the envelope again and checks freshness at `now` and `continuous_reading`, which advances the
  // shared context; `trust` must have been verified from this very connection (the same context
  // object).
  base::Result<PersistenceSnapshot> PersistenceSnapshotAt(const VerifiedTrust& trust,
                                                          continuous::WallTime now,
                                                          int64_t continuous_reading) const;
  // The chain as the issuing side ("tw-companion") records it.
  base::Result<IssuanceSnapshot> IssuanceSnapshotAt(const VerifiedTrust& trust,
                                                    continuous::WallTime now,
                                                    int64_t continuous_reading) const;
  // The chain as a controller records it, in the trust's own role.
  base::Result<IssuanceSnapshot> RouteVerificationSnapshotAt(const VerifiedTrust& trust,
                                                             continuous::WallTime now,
                                                             int64_t continuous_reading) const;

 private:
  friend base::Result<VerifiedConnection> VerifyCopyAt(std::string_view copy_text,
                                                       uint64_t receipt_ms,
                                                       int64_t continuous_reading);
  friend class SnapshotChecks;
  friend class VerifiedConnectionForTest;

  base::Result<IssuanceSnapshot> routeAuthoritySnapshotAt(const VerifiedTrust& trust,
                                                          continuous::WallTime now,
                                                          int64_t continuous_reading,
                                                          std::string_view role) const;

  base::Bytes envelope_bytes_;
  std::shared_ptr<FreshContext> fresh_;
};

// Accepts a pasted copy text received at `receipt_ms` (the caller's trusted time) and continuous
// reading `continuous_reading`, and creates its freshness context. A decoding failure is reported
// as one intake error; an invitation outside its time window gives the ClockValidityError that
// the user is shown.
base::Result<VerifiedConnection> VerifyCopyAt(std::string_view copy_text, uint64_t receipt_ms,
                                              int64_t continuous_reading);

}  // namespace cspconnectioninfo

#endif  // COMPANION_E2EE_CSPCONNECTIONINFO_VERIFIED_CONNECTION_H_
