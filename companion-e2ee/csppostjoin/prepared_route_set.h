#ifndef COMPANION_E2EE_CSPPOSTJOIN_PREPARED_ROUTE_SET_H_
#define COMPANION_E2EE_CSPPOSTJOIN_PREPARED_ROUTE_SET_H_

// A RouteSet that the agent's route-set authority accepted: verified, bound to the Companion's
// connection information, with the exact encodings of its three context records. The one object
// the later post-Join steps work from: the login continuation carries it, the post-Join ticket
// client takes capabilities and their Registry projection from it, the relay client checks each
// post-Join relay ticket against it, and the status-2 reconciliation builds on its retry route.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/connection_snapshot.h"
#include "companion-e2ee/cspenroll/enrollment_consent.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csppostjoin/registry_capability.h"
#include "companion-e2ee/csppostjoin/route_capability.h"
#include "streaming-worker/continuous/clock.h"

namespace csppostjoin {

inline const base::Error& ErrRouteSetEnvelope =
    base::Sentinel("post-Join RouteSet envelope rejected");
inline const base::Error& ErrRouteSetSignature =
    base::Sentinel("post-Join RouteSet signature rejected");
inline const base::Error& ErrRouteSetExpired = base::Sentinel("post-Join RouteSet expired");
inline const base::Error& ErrRouteSetAuthorityTuple =
    base::Sentinel("post-Join RouteSet authority tuple rejected");
inline const base::Error& ErrRouteSetContextEncoding =
    base::Sentinel("post-Join RouteSet context encoding rejected");

inline const base::Error& ErrPrimaryRegistryCapabilityUnavailable =
    base::Sentinel("post-Join primary Registry capability unavailable");
inline const base::Error& ErrPrimaryRegistryCapability =
    base::Sentinel("post-Join primary Registry capability rejected");
inline const base::Error& ErrRetryRegistryCapabilityUnavailable =
    base::Sentinel("post-Join retry Registry capability unavailable");
inline const base::Error& ErrRetryRegistryCapability =
    base::Sentinel("post-Join retry Registry capability rejected");
inline const base::Error& ErrPrimaryTicketBindingUnavailable =
    base::Sentinel("post-Join primary Relay ticket binding unavailable");
inline const base::Error& ErrPrimaryTicketBinding =
    base::Sentinel("post-Join primary Relay ticket binding rejected");
inline const base::Error& ErrRetryTicketBindingUnavailable =
    base::Sentinel("post-Join retry Relay ticket binding unavailable");
inline const base::Error& ErrRetryTicketBinding =
    base::Sentinel("post-Join retry Relay ticket binding rejected");
inline const base::Error& ErrRegistrationDeadlineUnavailable =
    base::Sentinel("post-Join registration deadline unavailable");
inline const base::Error& ErrRegistrationDeadlineExpired =
    base::Sentinel("post-Join registration deadline expired");
inline const base::Error& ErrRegistrationDeadline =
    base::Sentinel("post-Join registration deadline rejected");
inline const base::Error& ErrPrimaryObservationUnavailable =
    base::Sentinel("post-Join primary waiting observation unavailable");
inline const base::Error& ErrPrimaryObservation =
    base::Sentinel("post-Join primary waiting observation rejected");
inline const base::Error& ErrRetryObservationUnavailable =
    base::Sentinel("post-Join retry waiting observation unavailable");
inline const base::Error& ErrRetryObservation =
    base::Sentinel("post-Join retry waiting observation rejected");

// The highest effect generation a post-Join relay ticket may carry.
inline constexpr uint64_t kMaxEffectGeneration = 4;

// Lent to a callback: a copy of the capability envelope, overwritten with zeros when the callback
// returns, and the capability's Registry projection.
using RegistryCapabilityCallback =
    std::function<base::Status(const LentBytes& envelope, const RegistryCapabilityProjection&)>;

// A handle over one immutable shared state; copies share it, the empty handle has none. Not a
// wire record: nothing encodes or decodes it. Every byte result is a fresh copy.
class PreparedRouteSet {
 public:
  PreparedRouteSet() = default;

  base::Bytes Bytes() const;
  csppostjoin::Digest Digest() const;
  base::Bytes EnrollmentContextBytes() const;
  base::Bytes PreparedBindingBytes() const;
  base::Bytes ArtifactAuthorityBytes() const;

  base::Status WithPrimaryRegistryCapability(const RegistryCapabilityCallback& fn) const;
  base::Status WithRetryRegistryCapability(const RegistryCapabilityCallback& fn) const;

  base::Status ValidatePrimaryRelayTicketBinding(base::ByteSpan route_authority_id,
                                                 base::ByteSpan route_handle,
                                                 base::ByteSpan capability_sha256,
                                                 base::ByteSpan agent_binding_sha256,
                                                 base::ByteSpan companion_binding_sha256,
                                                 uint64_t effect_generation) const;
  // `expected_release_sha256` is all zero when no release is expected.
  base::Status ValidateRetryRelayTicketBinding(
      base::ByteSpan route_authority_id, base::ByteSpan route_handle,
      base::ByteSpan capability_sha256, base::ByteSpan agent_binding_sha256,
      base::ByteSpan companion_binding_sha256, base::ByteSpan retry_release_sha256,
      uint64_t effect_generation, base::ByteSpan expected_release_sha256) const;

  // How long a relay registration may wait at `now`: the primary capability's remaining life.
  base::Result<std::chrono::milliseconds> RegistrationTimeout(continuous::WallTime now) const;

  base::Status ValidatePrimaryWaitingObservation(base::ByteSpan observation) const;
  base::Status ValidateRetryWaitingObservation(base::ByteSpan observation) const;

  // The route set the handle holds; absent members read as empty.
  const parentBoundRouteSet& routeSet() const;
  bool present() const { return state_ != nullptr && state_->routeSet.present(); }

 private:
  struct preparedRouteSetState {
    parentBoundRouteSet routeSet;
    base::Bytes enrollmentContextBytes;
    base::Bytes preparedBindingBytes;
    base::Bytes artifactAuthorityBytes;
  };

  friend base::Result<PreparedRouteSet> prepareReceivedRouteSet(
      const cspenroll::EnrollmentConsent&, const cspidentity::Binding&, const cspidentity::Binding&,
      const cspconnectioninfo::IssuanceSnapshot&, continuous::WallTime);

  base::Status WithRegistryCapability(bool primary, const RegistryCapabilityCallback& fn) const;
  base::Status ValidateWaitingObservation(bool primary, base::ByteSpan observation) const;

  std::shared_ptr<const preparedRouteSetState> state_;
};

// Verifies the consent's RouteSet at authority time `t` against the snapshot of the Companion's
// connection information and the agent's own view of the enrolment, and prepares it.
base::Result<PreparedRouteSet> prepareReceivedRouteSet(
    const cspenroll::EnrollmentConsent& consent, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion, const cspconnectioninfo::IssuanceSnapshot& snapshot,
    continuous::WallTime t);

}  // namespace csppostjoin

#endif  // COMPANION_E2EE_CSPPOSTJOIN_PREPARED_ROUTE_SET_H_
