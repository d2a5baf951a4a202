#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_FIXED_ENDPOINT_DIALER_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_FIXED_ENDPOINT_DIALER_H_

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspcarrier/dialing.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspregistryv2/client/exchange.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspregistryv2 {

inline const base::Error& ErrRegistryEndpointRejected =
    base::Sentinel("authenticated Registry endpoint rejected");
inline const base::Error& ErrRegistryTargetRejected =
    base::Sentinel("authenticated Registry target rejected");
inline const base::Error& ErrRegistryResolutionRejected =
    base::Sentinel("authenticated Registry resolution rejected");
inline const base::Error& ErrRegistryEndpointUnavailable =
    base::Sentinel("authenticated Registry endpoint unavailable");
inline const base::Error& ErrRegistryRemoteAddressUnavailable =
    base::Sentinel("Registry remote address unavailable");
inline const base::Error& ErrRegistryRemoteAddressRejected =
    base::Sentinel("Registry remote address rejected");
inline const base::Error& ErrRegistryHTTPSUnavailable =
    base::Sentinel("authenticated Registry HTTPS unavailable");
inline const base::Error& ErrRegistryMediaHTTPSUnavailable =
    base::Sentinel("authenticated Registry Media HTTPS unavailable");
inline const base::Error& ErrRegistryMediaWSSUnavailable =
    base::Sentinel("authenticated Registry Media WSS unavailable");

using cspcarrier::IPAddress;

// The only road to the one Registry endpoint that verified trust names: resolution under the
// endpoint's rules, one TCP connection to the lowest allowed address and nowhere else, a check
// that the peer reached is that address, and for carrier "https" TLS with the HTTPS Registry
// connection (DialContext) or the `/media/` WebSocket tunnel (DialMediaContext). Immutable once
// built, so several tasks may dial at once; the resolver, network dialer and TLS clock must outlive
// it. Every dial opens a new connection, which the caller owns.
class FixedRegistryEndpointDialer {
 public:
  using Allows = std::function<bool(const IPAddress&)>;

  // ErrRegistryEndpointRejected unless the endpoint is a "public_identity_service_v2" endpoint
  // whose identifier is the one computed for it, with a port, host and 1 to 8 target prefixes, and
  // a carrier that is absent or "https"; a literal host must be allowed by `allows`.
  static base::Result<FixedRegistryEndpointDialer> New(
      Allows allows, cspcarrier::Resolver* resolver, cspcarrier::NetworkDialer* dialer,
      const cspconnectioninfo::FixedServiceEndpoint& endpoint);

  // The time at which TLS certificates are checked; without one an "https" endpoint cannot be
  // reached.
  FixedRegistryEndpointDialer WithTLSClock(continuous::WallClock* clock) const;
  // The clock that bounds the HTTPS header wait and the WebSocket closes: the client's continuous
  // clock; the system's until one is set.
  FixedRegistryEndpointDialer WithContinuousClock(std::shared_ptr<continuous::Clock> clock) const;

  cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> DialContext(
      const base::Context& ctx, const CheckFunc& alive) const;
  cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> DialMediaContext(
      const base::Context& ctx, const CheckFunc& alive) const;
  cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> DialTCPContext(
      const base::Context& ctx, const CheckFunc& alive) const;
  // The addresses that may be dialled, lowest first.
  cspcarrier::Task<base::Result<std::vector<IPAddress>>> Resolve(const base::Context& ctx) const;

  // DialContext as the exchange's dial function; the dialer must outlive its use.
  DialFunc AsDialFunc() const;

  const cspconnectioninfo::FixedServiceEndpoint& endpoint() const { return endpoint_; }

 private:
  FixedRegistryEndpointDialer() = default;
  // DialTCPContext, and TLS for an "https" endpoint; `tls_failure` when TLS fails.
  cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> Secured(
      const base::Context& ctx, const CheckFunc& alive, const base::Error& tls_failure) const;

  cspconnectioninfo::FixedServiceEndpoint endpoint_;
  Allows allows_;
  cspcarrier::Resolver* resolver_ = nullptr;
  cspcarrier::NetworkDialer* dialer_ = nullptr;
  continuous::WallClock* tls_clock_ = nullptr;
  std::shared_ptr<continuous::Clock> continuous_ = continuous::SystemClock();
};

// The IP (IPv4 for the mapped form) and port of a TCP peer address without zone.
base::Result<std::pair<IPAddress, uint16_t>> RemoteIP(
    const std::optional<cspcarrier::Address>& address);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_FIXED_ENDPOINT_DIALER_H_
