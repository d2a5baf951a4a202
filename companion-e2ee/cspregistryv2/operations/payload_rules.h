#ifndef COMPANION_E2EE_CSPREGISTRYV2_OPERATIONS_PAYLOAD_RULES_H_
#define COMPANION_E2EE_CSPREGISTRYV2_OPERATIONS_PAYLOAD_RULES_H_

// The payload rule of every Registry operation. The client checks each prepared request with it
// before sending and the Registry service each request it receives, so a payload this lets
// through is one the Registry acts on.

#include "base/result.h"
#include "companion-e2ee/cspregistryv2/service_request.h"

namespace cspregistryv2 {

inline const base::Error& ErrChallengePayload =
    base::Sentinel("Registry challenge payload rejected");
inline const base::Error& ErrCommitPayload = base::Sentinel("Registry commit payload rejected");
inline const base::Error& ErrLookupPayload = base::Sentinel("Registry lookup payload rejected");
inline const base::Error& ErrJoinLookupPayload =
    base::Sentinel("Registry join lookup payload rejected");
inline const base::Error& ErrRendezvousPayload =
    base::Sentinel("Registry rendezvous payload rejected");
inline const base::Error& ErrPostJoinRendezvousPayload =
    base::Sentinel("Registry post-Join rendezvous payload rejected");
inline const base::Error& ErrRelayRecommendationPayload =
    base::Sentinel("Registry Relay recommendation payload rejected");
inline const base::Error& ErrTargetRouteLookupPayload =
    base::Sentinel("Registry target route lookup rejected");
inline const base::Error& ErrTargetRoutePublicationPayload =
    base::Sentinel("Registry target route publication rejected");
inline const base::Error& ErrMediaTransportRequest =
    base::Sentinel("Registry Media transport request rejected");
inline const base::Error& ErrOperationRejected = base::Sentinel("Registry operation rejected");

// Request validation (its error unchanged), then the rule of the request's operation. A
// "security_node_trust" payload is refused with ErrSecurityNodeTrustRequest, the request
// record's own error. A time query has no payload rule here: its request validation is all, and
// it is sent by the time client, so this refuses it.
base::Status ValidateOperationPayload(const ServiceRequest& request);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_OPERATIONS_PAYLOAD_RULES_H_
