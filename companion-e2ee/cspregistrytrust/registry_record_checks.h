#ifndef COMPANION_E2EE_CSPREGISTRYTRUST_REGISTRY_RECORD_CHECKS_H_
#define COMPANION_E2EE_CSPREGISTRYTRUST_REGISTRY_RECORD_CHECKS_H_

// The checks a record must pass before the Registry signing authority signs it. Each is a step of
// a signing operation, whose own error replaces the texts here; they are separate so that each
// can be tested on its own.

#include <array>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "streaming-worker/continuous/clock.h"

namespace cspregistrytrust {

inline constexpr std::string_view kOpRelayAnchorCAS = "relay_anchor_cas";
inline constexpr std::string_view kOpRelayAnchorRead = "relay_anchor_read";
inline constexpr std::string_view kOpRelayAnchorEnroll = "relay_anchor_enroll";

inline const base::Error& ErrResponseFraming = base::Sentinel("Registry response framing rejected");
inline const base::Error& ErrResponseEncoding =
    base::Sentinel("Registry response encoding rejected");
inline const base::Error& ErrResponseSemantics =
    base::Sentinel("Registry response semantics rejected");
inline const base::Error& ErrTimeRequestSigning =
    base::Sentinel("Registry time request signing rejected");
inline const base::Error& ErrTimeResponseSigning =
    base::Sentinel("Registry time response signing rejected");
inline const base::Error& ErrResponseAuthority =
    base::Sentinel("Registry response authority rejected");
inline const base::Error& ErrResponseAuthorityInactive =
    base::Sentinel("Registry response authority inactive");
inline const base::Error& ErrTicketFraming = base::Sentinel("Registry ticket framing rejected");
inline const base::Error& ErrTicketSemantics = base::Sentinel("Registry ticket semantics rejected");
inline const base::Error& ErrTicketAuthorityInactive =
    base::Sentinel("Registry ticket authority inactive");
inline const base::Error& ErrPostJoinTicketFraming =
    base::Sentinel("Registry post-Join ticket framing rejected");
inline const base::Error& ErrPostJoinTicketSemantics =
    base::Sentinel("Registry post-Join ticket semantics rejected");
inline const base::Error& ErrPostJoinReleaseBinding =
    base::Sentinel("Registry post-Join release binding rejected");
inline const base::Error& ErrPostJoinTicketAuthorityInactive =
    base::Sentinel("Registry post-Join ticket authority inactive");

bool isRelayAnchorOperation(std::string_view operation);

// The request and body of a service response, the relay-anchor operations allowed instead of
// the twelve when `relay_anchor` is set.
base::Status validateRegistryServiceResponse(base::ByteSpan request, base::ByteSpan body,
                                             bool relay_anchor);

// The fixed times and the echoed nonce of an authenticated time exchange.
base::Status validateRegistryTimeExchange(const cspregistryv2::ServiceRequest& request,
                                          const cspregistryv2::ServiceResponseBody& body);

// A response body against the authority: its audience, its key and its validity.
base::Status validateRegistryServiceAuthority(base::ByteSpan body, std::string_view audience,
                                              continuous::WallTime not_before,
                                              continuous::WallTime not_after,
                                              base::ByteSpan key_id);

base::Status validateRegistryRelayTicket(base::ByteSpan ticket, std::string_view audience,
                                         continuous::WallTime not_before,
                                         continuous::WallTime not_after, base::ByteSpan key_id);

base::Status validateRegistryPostJoinTicket(base::ByteSpan ticket, std::string_view audience,
                                            continuous::WallTime not_before,
                                            continuous::WallTime not_after, base::ByteSpan key_id);

}  // namespace cspregistrytrust

#endif  // COMPANION_E2EE_CSPREGISTRYTRUST_REGISTRY_RECORD_CHECKS_H_
