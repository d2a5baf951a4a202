#ifndef COMPANION_E2EE_CSPCARRIER_ENDPOINT_DIAL_H_
#define COMPANION_E2EE_CSPCARRIER_ENDPOINT_DIAL_H_

#include <memory>
#include <string_view>

#include "base/context.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspcarrier/dialing.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspcarrier {

inline constexpr std::string_view kRelayPath = "/relay/";
inline constexpr std::string_view kRelaySubprotocol = "tw-stream-v1";
inline constexpr std::string_view kMediaPath = "/media/";
inline constexpr std::string_view kMediaSubprotocol = "tw-media-access-v1";

// The whole road from a relay's fixed service endpoint (carrier "wss", valid for service
// "relay_frame_service_v2" under the public or the test loopback policy) to a WebSocket stream on
// `/relay/` with subprotocol "tw-stream-v1": resolution, the address rules of
// SortedAllowedAddresses under the endpoint's policy and targets, one TCP connection to the lowest
// address only, a check that the peer reached is that address and port, TLS for the endpoint's
// host at `clock`'s time, and the WebSocket handshake, all within 10 s on `continuous` and within
// `ctx`. Any failure is ErrTransportUnavailable, and whatever was opened is closed.
Task<base::Result<ConnectionPtr>> DialEndpoint(
    const base::Context& ctx, continuous::WallClock* clock,
    std::shared_ptr<continuous::Clock> continuous,
    const cspconnectioninfo::FixedServiceEndpoint& endpoint, Resolver& resolver = SystemResolver(),
    NetworkDialer& dialer = SystemDialer());

// The peer a TCP dial reached, when it is exactly `ip` at `port`.
bool ReachedAddress(Connection& connection, const IPAddress& ip, uint16_t port);

}  // namespace cspcarrier

#endif  // COMPANION_E2EE_CSPCARRIER_ENDPOINT_DIAL_H_
