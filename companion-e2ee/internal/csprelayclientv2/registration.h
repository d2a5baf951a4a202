#ifndef COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_REGISTRATION_H_
#define COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_REGISTRATION_H_

// What the two relay v2 entries share: the network seams of one attempt, the attempt itself
// (its 10 s limits, aborter and continuous watch around the Registry's single-use call) and the
// road to the relay endpoint.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspcarrier/dialing.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "companion-e2ee/internal/csprelayclientv2/attempt.h"
#include "companion-e2ee/internal/csprelayclientv2/wire.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/io_deadline.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace csprelayclientv2 {

// The network and the clocks of one attempt. The entries fill it with the system's resolver and
// dialer, the system continuous clock and the Registry client's time; tests put in their own,
// and the tickers of the watch and the stream's keepalive (null: every 10 ms and every 10 s on
// `continuous`).
struct clientConfig {
  cspcarrier::Resolver* resolver = nullptr;
  cspcarrier::NetworkDialer* dialer = nullptr;
  std::shared_ptr<continuous::Clock> continuous;
  std::shared_ptr<continuous::WallClock> wall;
  std::shared_ptr<continuous::Ticker> watch;
  std::shared_ptr<continuous::Ticker> keepalive;
};

// The readings an attempt began with.
struct attemptStart {
  int64_t reading = 0;
  continuous::WallTime wall{};
};

// Everything the attempt's body needs to consult: whether the attempt is still inside its
// limits (its cancellation, 10 s on the continuous clock, a usable wall time and the trust
// still fresh), the aborter that holds the socket, and the socket it bound.
struct attemptScope {
  const clientConfig& config;
  const cspconnectioninfo::VerifiedTrust& trust;
  attemptStart start;
  base::Context ctx;
  std::shared_ptr<attemptAborter> aborter;
  const cspcarrier::Connection* bound = nullptr;

  base::Status fresh() const;
};

// Takes the start readings (a continuous reading that is not negative, a usable wall time) and
// requires the trust to be fresh then.
base::Result<attemptStart> startAttempt(const clientConfig& config,
                                        const cspconnectioninfo::VerifiedTrust& trust);

// Runs `body` as one attempt under the caller's `ctx`: a 10 s time-out, the aborter bound to
// its end, the continuous watch; the connection `body` returns is handed out only when the
// aborter still holds the socket the body bound (which is then released to it) and the attempt
// is still fresh. Every other way out aborts, and closes what `body` returned.
cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> runAttempt(
    const base::Context& ctx, const clientConfig& config,
    const cspconnectioninfo::VerifiedTrust& trust, attemptStart start,
    const std::function<cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>>(attemptScope&)>&
        body);

// The relay's addresses: an IP literal the endpoint allows, or 1 to 16 resolved addresses, each
// allowed and none repeated, sorted.
cspcarrier::Task<base::Result<std::vector<cspconnectioninfo::IPAddress>>> resolveOnce(
    const base::Context& ctx, cspcarrier::Resolver& resolver,
    const cspconnectioninfo::FixedServiceEndpoint& endpoint);
// The IP (IPv4 form for IPv4) and port of a TCP address without zone; an IPv4-mapped IPv6
// address is refused.
base::Result<std::pair<cspconnectioninfo::IPAddress, uint16_t>> remoteIP(
    const std::optional<cspcarrier::Address>& address);
// One TCP connection to the lowest address, checked to have reached it, and for the "wss"
// carrier TLS at `wall`'s time and the WebSocket stream on "/relay/", whose closes are bounded on
// `continuous`.
cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> dialOnce(
    const base::Context& ctx, cspcarrier::Resolver& resolver, cspcarrier::NetworkDialer& dialer,
    const AttemptCheck& check, continuous::WallClock* wall,
    std::shared_ptr<continuous::Clock> continuous,
    const cspconnectioninfo::FixedServiceEndpoint& endpoint);

// The check before every step of an attempt on a Registry ticket: a usable wall time no later
// than the ticket's expiry `expires_at_ms`, the Registry's freshness `valid` and the attempt's.
AttemptCheck ticketCheck(const attemptScope& scope, std::function<base::Status()> valid,
                         uint64_t expires_at_ms);

// `dialOnce` to `endpoint` on the attempt's network, the socket then bound to the attempt's
// aborter (which closes it when the attempt is aborted) and recorded as the attempt's own.
cspcarrier::Task<base::Result<std::shared_ptr<cspcarrier::Connection>>> dialBound(
    const base::Context& ctx, attemptScope& scope, const AttemptCheck& check,
    const cspconnectioninfo::FixedServiceEndpoint& endpoint);

// Bounds the registration's I/O on `socket`: 10 s from now on the attempt's `clock`, or the
// cancellation's deadline when that is earlier, for as long as the result is held.
base::Result<continuous::IoDeadline> boundRegistrationIo(cspcarrier::Connection& socket,
                                                         continuous::Clock& clock,
                                                         const base::Context& ctx);

}  // namespace csprelayclientv2

#endif  // COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_REGISTRATION_H_
