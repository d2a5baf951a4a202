#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_RELAY_AUTHORIZATION_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_RELAY_AUTHORIZATION_H_

// The client side of "rendezvous_ticket": a signed Relay registration proof becomes a prepared
// request, the Registry's signed ticket a RelayAuthorization, and that authorization exactly one
// relay registration attempt, run while it is still fresh and the client's Registry authority
// still current. Every authorization executed from one preparation shares its use flag, so a
// second attempt, or one from a stale or foreign authorization, never dials.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspregistryv2/client/async_mutex.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/client/relay_attempt.h"
#include "companion-e2ee/cspregistryv2/relay_ticket.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"

namespace cspregistryv2 {

inline const base::Error& ErrRelayAuthorizationUnavailable =
    base::Sentinel("Relay registration authorization unavailable");
inline const base::Error& ErrRelayAttemptFailed =
    base::Sentinel("Relay registration attempt failed");

// The single-use flag of one preparation. `mu` is held for a whole attempt; `claimed` is read and
// set only under it and never cleared.
struct relayAuthorizationUse {
  AsyncMutex mu;
  bool claimed = false;
};

struct PreparedRendezvousTicket {
  PreparedRequestPtr request;
  base::Bytes proof;
  RendezvousRegistrationBody body;
  std::shared_ptr<relayAuthorizationUse> use;
};

// A Registry ticket for one relay registration, with what the Registry answered and the marks of
// the request it answered. Copies share the client, the use flag and the prepared request.
struct RelayAuthorization {
  base::Bytes relayProof;
  base::Bytes relayTicket;
  RelayRegistrationTicketBody relayBody;
  const Client* relayVerifiedClient = nullptr;
  std::shared_ptr<relayAuthorizationUse> relayVerifiedUse;
  PreparedRequestPtr relayVerifiedPrepared;
  std::array<uint8_t, 32> relayVerifiedRequestSHA256{};
  std::array<uint8_t, 32> relayVerifiedProofSHA256{};
  std::array<uint8_t, 32> relayVerifiedRequestID{};
  uint64_t relayVerifiedRequestExpiresAtMS = 0;
  int64_t relayVerifiedContinuousDeadline = 0;
  continuous::WallTime relayVerifiedReceiptWallHighWater{};
  int64_t relayVerifiedReceiptContinuousHighWater = 0;
};

// The freshness check a relay dial may run as often as it likes.
using RelayFreshnessFunc = std::function<base::Status()>;
// Registers at the relay with the proof and the ticket. The byte spans and the body are copies
// that are wiped when the dial returns; it must not keep them.
using RelayDialFunc = std::function<cspcarrier::Task<RelayDialResult>(
    const base::Context&, base::ByteSpan proof, base::ByteSpan ticket, RelayFreshnessFunc,
    const RelayRegistrationTicketBody&)>;

base::Result<std::shared_ptr<PreparedRendezvousTicket>> PrepareRendezvousTicket(
    const Client& client, base::ByteSpan proof);
cspcarrier::Task<base::Result<RelayAuthorization>> ExecuteRendezvousTicket(
    const Client& client, const base::Context& ctx,
    std::shared_ptr<PreparedRendezvousTicket> prepared);
// The one attempt: `ctx` must end within 10 s. The connection the dial returned, or
// ErrRelayAuthorizationUnavailable.
cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> RunCurrentRelayAuthorizationAttempt(
    const Client& client, const base::Context& ctx, RelayDialFunc dial,
    const RelayAuthorization& authorization);

base::Result<RelayAuthorization> validateRelayAuthorization(
    const Client& client, const PreparedRendezvousTicket& prepared,
    const ServiceResponseBody& body);
base::Status validateFreshRelayAuthorization(const Client& client, const RelayAuthorization& a);
base::Status validateCurrentRelayAuthorization(const Client& client, const RelayAuthorization& a);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_RELAY_AUTHORIZATION_H_
