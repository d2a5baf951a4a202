#ifndef TESTING_COMPANION_RELAY_POST_JOIN_ENDPOINT_H_
#define TESTING_COMPANION_RELAY_POST_JOIN_ENDPOINT_H_

// The test Companion's side of a post-Join route: it asks the Registry for its own endpoint
// ticket of the primary or the retry route of the route set it issued, registers as the endpoint
// at the relay with proof of its identity key, and waits. What the relay observed of the waiting
// registration is told first (a status-2 answer names the retry route's), and the data stream
// comes back once a controller was paired. Written from the wire, beside the link program's
// controller.
//
//   auto stream = co_await companionrelay::OpenPostJoinEndpoint(ctx, registry, endpoint, seen);

#include <cstdint>
#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspconnectioninfo/connection_snapshot.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csppostjoin/prepared_route_set.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "streaming-worker/continuous/clock.h"

namespace companionrelay {

struct PostJoinEndpoint {
  // The route set the Companion issued in the enrolment, prepared as the agent received it.
  csppostjoin::PreparedRouteSet routes;
  cspidentity::Binding companion;
  cspidentity::Binding agent;
  // 64 bytes: seed, then public key.
  base::Bytes secret_key;
  // The retry route (after a status-2 answer) instead of the primary one.
  bool retry = false;
  // The relay on loopback.
  uint16_t relay_port = 0;
};

// The endpoint ticket, the registration and the possession proof; then `on_waiting` is told the
// relay's waiting observation as it came (false stops the endpoint there, which closes its socket),
// and once a controller was paired the framed data stream comes back; the end of the context ends
// the registration. A coroutine: the context and the endpoint are its own copies.
// The route set the Companion issued in its enrolment consent `consent` (as it sent it), prepared
// as the agent prepares it on receipt: checked at `t` against the snapshot of the connection
// information it issued and bound to the two parties.
base::Result<csppostjoin::PreparedRouteSet> PrepareIssuedRouteSet(
    base::ByteSpan consent, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion, const cspconnectioninfo::IssuanceSnapshot& snapshot,
    continuous::WallTime t);

cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> OpenPostJoinEndpoint(
    base::Context ctx, const cspregistryv2::Client& registry, PostJoinEndpoint endpoint,
    std::function<bool(base::ByteSpan observation)> on_waiting);

}  // namespace companionrelay

#endif  // TESTING_COMPANION_RELAY_POST_JOIN_ENDPOINT_H_
