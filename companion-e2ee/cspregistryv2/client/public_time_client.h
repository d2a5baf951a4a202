#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_PUBLIC_TIME_CLIENT_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_PUBLIC_TIME_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/registry_bootstrap_trust.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/client/fixed_endpoint_dialer.h"
#include "companion-e2ee/cspregistryv2/client/registry_time.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspregistryv2 {

inline const base::Error& ErrTimeUnavailable = base::Sentinel("Registry time unavailable");
inline const base::Error& ErrTimeAuthorityUnavailable =
    base::Sentinel("Registry time authority unavailable");
inline const base::Error& ErrTimeAuthorityChanged =
    base::Sentinel("Registry time authority changed");
inline const base::Error& ErrTimeProjectionAuthority =
    base::Sentinel("Registry time projection authority unavailable");

// The longest span a local projection may be carried forward on the continuous clock.
inline constexpr std::chrono::nanoseconds kProjectionSpan = std::chrono::seconds(30);

// The trust source of the public time client: the packaged bootstrap's Registry bundle, while the
// bootstrap is current.
class packagedTimeTrust final : public ClientTrust {
 public:
  explicit packagedTimeTrust(cspconnectioninfo::VerifiedRegistryBootstrapTrust verified)
      : verified_(std::move(verified)) {}
  base::Result<std::optional<RegistryTrustBundle>> Load(continuous::WallTime now) override;
  base::Status RequireCurrent(const RegistryTrustBundle& bundle, continuous::WallTime now) override;

 private:
  const cspconnectioninfo::VerifiedRegistryBootstrapTrust verified_;
};

// An upper bound of Registry time and the continuous reading it belongs to: for a later reading
// c with c - reading <= span, upper + (c - reading) may be used as Registry time.
struct TimeProjection {
  continuous::WallTime upper;
  int64_t reading = 0;
  std::chrono::nanoseconds span{0};
};

// Authenticated Registry time before the link program holds any persisted Registry authority,
// from the packaged time bootstrap alone. Its wall clock is pinned to the bootstrap's anchor, so
// no decision of the first query depends on the device's displayed time; afterwards the
// reference takes over. Bounds and LocalProjection may run while Refresh replaces the reference.
class PublicTimeClient {
 public:
  PublicTimeClient(const PublicTimeClient&) = delete;
  PublicTimeClient& operator=(const PublicTimeClient&) = delete;

  // One synchronisation: the first at the anchor, later ones at the held reference's upper bound.
  cspcarrier::Task<base::Status> Refresh(const base::Context& ctx);
  // The authenticated interval, inside the bootstrap authority's validity at both ends.
  base::Result<TimeBounds> Bounds() const;
  base::Result<TimeProjection> LocalProjection() const;

  const cspconnectioninfo::VerifiedRegistryBootstrapTrust& verified() const { return verified_; }
  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  friend base::Result<std::unique_ptr<PublicTimeClient>> newPublicTimeClientWithClock(
      const cspconnectioninfo::VerifiedRegistryTimeBootstrap& bootstrap,
      base::Result<std::shared_ptr<continuous::Clock>> clock);

  explicit PublicTimeClient(continuous::WallTime anchor)
      : pinned_(continuous::WallClockAt(anchor)) {}

  const std::shared_ptr<continuous::WallClock> pinned_;
  std::optional<FixedRegistryEndpointDialer> dialer_;
  cspconnectioninfo::VerifiedRegistryBootstrapTrust verified_;
  std::shared_ptr<Client> client_;
};

// The upper bound of `time`'s interval as a wall clock, the zero time while it holds none; the
// clock keeps the client alive.
std::shared_ptr<continuous::WallClock> UpperBoundClock(
    std::shared_ptr<const PublicTimeClient> time);

base::Result<std::unique_ptr<PublicTimeClient>> NewPublicTimeClientFromBootstrap(
    const cspconnectioninfo::VerifiedRegistryTimeBootstrap& bootstrap);

// The same with another continuous clock, for tests.
base::Result<std::unique_ptr<PublicTimeClient>> newPublicTimeClientWithClock(
    const cspconnectioninfo::VerifiedRegistryTimeBootstrap& bootstrap,
    base::Result<std::shared_ptr<continuous::Clock>> clock);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_PUBLIC_TIME_CLIENT_H_
