#ifndef COMPANION_E2EE_INTERNETRELAY_RELAY_V2_H_
#define COMPANION_E2EE_INTERNETRELAY_RELAY_V2_H_

// The relay server's pure steps of a relay v2 registration beyond the shared wire
// (internal/relaywire/relay_v2.h): the pair handles of admitted bodies, the acknowledgement and
// the waiting wire of a post-join endpoint.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/relay_ticket.h"
#include "companion-e2ee/internal/relaywire/relay_v2.h"
#include "companion-e2ee/internetrelay/relay_v2_authority.h"

namespace internetrelay {

// The tables' modes of admitted relay v2 registrations, apart from every relay v1 mode.
inline constexpr std::string_view kModeFrameV2 = "frame-v2";
inline constexpr std::string_view kModePostJoinV2 = "post-join-v2";

inline const base::Error& ErrRelayV2Registration =
    base::Sentinel("Relay v2 registration rejected");
inline const base::Error& ErrRelayV2Role = base::Sentinel("Relay v2 role rejected");
inline const base::Error& ErrPostJoinRole = base::Sentinel("post-Join Relay role rejected");
inline const base::Error& ErrRelayV2ObjectLength =
    base::Sentinel("Relay v2 object length rejected");
inline const base::Error& ErrRelayV2ObjectUnavailable =
    base::Sentinel("Relay v2 object unavailable");
inline const base::Error& ErrRelayV2Framing =
    base::Sentinel("Relay v2 registration framing rejected");
inline const base::Error& ErrPostJoinFraming = base::Sentinel("post-Join Relay framing rejected");
inline const base::Error& ErrPostJoinRegistration =
    base::Sentinel("post-Join Relay registration rejected");
inline const base::Error& ErrRelayV2Challenge = base::Sentinel("Relay v2 challenge unavailable");
inline const base::Error& ErrRelayV2Possession = base::Sentinel("Relay v2 possession unavailable");
inline const base::Error& ErrRelayV2Admission =
    base::Sentinel("Relay v2 registration unavailable");
inline const base::Error& ErrPostJoinAdmission =
    base::Sentinel("post-Join Relay registration unavailable");
inline const base::Error& ErrRelayV2RouteBinding =
    base::Sentinel("Relay v2 route binding rejected");
inline const base::Error& ErrPostJoinRouteBinding =
    base::Sentinel("post-Join Relay route binding rejected");
inline const base::Error& ErrRelayV2Expiry =
    base::Sentinel("Relay v2 invitation expiry unavailable");
inline const base::Error& ErrRelayV2Acknowledgement =
    base::Sentinel("Relay v2 acknowledgement unavailable");
inline const base::Error& ErrPostJoinWaitingObservation =
    base::Sentinel("post-Join Relay waiting observation rejected");
inline const base::Error& ErrPostJoinAcknowledgement =
    base::Sentinel("post-Join Relay acknowledgement rejected");
inline const base::Error& ErrPostJoinWaitingAcknowledgement =
    base::Sentinel("post-Join Relay waiting acknowledgement unavailable");
inline const base::Error& ErrPostJoinPairedAcknowledgement =
    base::Sentinel("post-Join Relay paired acknowledgement unavailable");

// The pair handle (relaywire::relayV2PairHandle) of the key fields of the admitted body.
base::Result<std::string> initialRelayV2PairHandle(
    const cspregistryv2::RelayRegistrationTicketBody& body);
base::Result<std::string> postJoinRelayV2PairHandle(
    const cspregistryv2::PostJoinRelayTicketBody& body);

// "OK\n" while the relay holds no product acknowledgement (or exactly that line); otherwise the
// bound acknowledgement for the completion identity, made by the authority's bound face when it
// has one, else bound here with the authority's signature.
base::Result<base::Bytes> boundRelayV2Acknowledgement(base::ByteSpan product_acknowledgement,
                                                      RelayV2Authority& authority,
                                                      std::string_view label,
                                                      base::ByteSpan ticket,
                                                      base::ByteSpan transcript,
                                                      base::ByteSpan challenge);

// The waiting line ("WAITING\n", or "WAITING " and the acknowledgement behind its "OK "), the
// observation's length and the observation of the admitted post-join body.
base::Result<base::Bytes> postJoinRelayV2WaitingWire(
    uint64_t route_expires_at_ms, uint64_t waiting_at_ms, base::ByteSpan acknowledgement,
    const cspregistryv2::PostJoinRelayTicketBody& body);

}  // namespace internetrelay

#endif  // COMPANION_E2EE_INTERNETRELAY_RELAY_V2_H_
