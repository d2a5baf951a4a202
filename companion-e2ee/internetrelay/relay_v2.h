#ifndef COMPANION_E2EE_INTERNETRELAY_RELAY_V2_H_
#define COMPANION_E2EE_INTERNETRELAY_RELAY_V2_H_

// The relay server's pure steps of a relay v2 registration: the route field, the transcript,
// the pair handles the two sides meet under, the acknowledgement and the waiting wire of a
// post-join endpoint.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/relay_ticket.h"
#include "companion-e2ee/internetrelay/relay_v2_authority.h"

namespace internetrelay {

inline constexpr size_t kMaxRelayV2Proof = 4096;
inline constexpr size_t kMaxRelayV2Ticket = 3072;
inline constexpr size_t kMaxRelayV2PostJoinObject = 20480;
inline constexpr std::string_view kModeFrameV2 = "frame-v2";
inline constexpr std::string_view kModePostJoinV2 = "post-join-v2";
inline constexpr std::string_view kRelayV2FrameCompletionLabel = "TW Relay possession completion v2";
inline constexpr std::string_view kRelayV2PostJoinCompletionLabel =
    "TW post-Join Relay possession completion v1";

inline const base::Error& ErrRelayV2Registration =
    base::Sentinel("Relay v2 registration rejected");
inline const base::Error& ErrRelayV2Role = base::Sentinel("Relay v2 role rejected");
inline const base::Error& ErrPostJoinRole = base::Sentinel("post-Join Relay role rejected");
inline const base::Error& ErrRelayV2Route = base::Sentinel("Relay v2 route rejected");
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
inline const base::Error& ErrRelayV2PairKey = base::Sentinel("Relay v2 pair key rejected");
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

// Strict unpadded base64url of 32 bytes that are not all zero.
base::Result<std::array<uint8_t, 32>> decodeRelayV2Route(std::string_view field);

// SHA-256 of the trimmed line, one LF and each object as sent (with its length prefix).
std::array<uint8_t, 32> relayV2Transcript(std::string_view line,
                                          std::initializer_list<base::ByteSpan> framed);

// The length prefix of an object of `size` bytes, followed by the object.
base::Bytes framedObject(base::ByteSpan object);

// "v2:" and unpadded base64url of SHA-256 of the pair-key record of the admitted body; the two
// sides of one route meet under it whatever their roles, tickets and times.
base::Result<std::string> initialRelayV2PairHandle(
    const cspregistryv2::RelayRegistrationTicketBody& body);
base::Result<std::string> postJoinRelayV2PairHandle(
    const cspregistryv2::PostJoinRelayTicketBody& body);

// SHA-256 of the completion label, one zero byte, the transcript, the challenge and SHA-256 of
// the ticket: what the requester checks its acknowledgement against.
std::array<uint8_t, 32> relayV2CompletionIdentity(std::string_view label, base::ByteSpan ticket,
                                                  base::ByteSpan transcript,
                                                  base::ByteSpan challenge);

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
