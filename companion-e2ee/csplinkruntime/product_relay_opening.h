#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_RELAY_OPENING_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_RELAY_OPENING_H_

// The rendezvous of one product connection attempt: the agent proves to the Registry that it is
// the registered controller meeting this Companion on this route, gets one single-use ticket,
// opens the authenticated relay channel with it and publishes the stream into the attempt, from
// where exactly one Join or prepared reconciliation takes it. Until then the end of the caller's
// context cancels the relay context, and the end of the relay context finishes the attempt.

#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/csplinkruntime/product_connection_attempt.h"

namespace csplinkruntime {

inline const base::Error& ErrRelayTransition =
    base::Sentinel("portable Link Relay transition unavailable");
inline const base::Error& ErrRelayAgentKey =
    base::Sentinel("portable Link Relay Agent key unavailable");
inline const base::Error& ErrRelayChallenge =
    base::Sentinel("portable Link Relay challenge unavailable");
inline const base::Error& ErrRelayRequester =
    base::Sentinel("portable Link Relay requester unavailable");
inline const base::Error& ErrRelayCompanion =
    base::Sentinel("portable Link Relay Companion unavailable");
inline const base::Error& ErrRelayManifest =
    base::Sentinel("portable Link Relay manifest unavailable");
inline const base::Error& ErrRelayProofClock =
    base::Sentinel("portable Link Relay proof clock unavailable");
inline const base::Error& ErrRelayProof = base::Sentinel("portable Link Relay proof rejected");
inline const base::Error& ErrRelayTicketPreparation =
    base::Sentinel("portable Link Relay ticket preparation rejected");
inline const base::Error& ErrRelayTicket = base::Sentinel("portable Link Relay ticket unavailable");
inline const base::Error& ErrRelayAdmission =
    base::Sentinel("portable Link Relay product admission unavailable");
inline const base::Error& ErrRelayChannel = base::Sentinel("portable Link Relay channel rejected");
inline const base::Error& ErrRelayPublication =
    base::Sentinel("portable Link Relay channel publication rejected");

// On success the attempt is at stage 3 and the handle is the only way to the stream. A failure
// after the reservation finishes the attempt and carries the close and finish errors too.
base::Result<productRelayChannel> openAuthenticatedRelayChannel(const productAttempt& active,
                                                                const base::Context& ctx);

// The attempt's stage as its terminal state holds it, and every stage it was moved to in order
// from stage 1, for tests.
productConnectionStage productStageForTesting(const activeProductConnection& active);
std::vector<productConnectionStage> productStagesForTesting(const activeProductConnection& active);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_RELAY_OPENING_H_
