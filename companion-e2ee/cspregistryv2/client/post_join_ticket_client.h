#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_POST_JOIN_TICKET_CLIENT_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_POST_JOIN_TICKET_CLIENT_H_

// The client side of "post_join_rendezvous_ticket": for one of the four pairs of requester role
// and post-Join route, a signed proof around a route capability of the prepared route set becomes
// a prepared request; executing it turns the Registry's signed ticket into a single-use
// PostJoinRelayAuthorization. A prepared ticket may be executed again (the connection flows retry
// once); every authorization from it shares one use marker, so at most one relay attempt runs.

#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csppostjoin/prepared_route_set.h"
#include "companion-e2ee/csppostjoin/registry_capability.h"
#include "companion-e2ee/csppostjoin/status2_release.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/client/post_join_relay_authorization.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"

namespace cspregistryv2 {

inline const base::Error& ErrPostJoinEndpointPreparation =
    base::Sentinel("post-Join endpoint ticket preparation rejected");
inline const base::Error& ErrPostJoinEndpointChallenge =
    base::Sentinel("post-Join endpoint challenge rejected");
inline const base::Error& ErrPostJoinRetryEndpointPreparation =
    base::Sentinel("post-Join retry endpoint ticket preparation rejected");
inline const base::Error& ErrPostJoinRetryEndpointChallenge =
    base::Sentinel("post-Join retry endpoint challenge rejected");
inline const base::Error& ErrPostJoinPrimaryControllerPreparation =
    base::Sentinel("post-Join primary controller ticket preparation rejected");
inline const base::Error& ErrPostJoinPrimaryControllerChallenge =
    base::Sentinel("post-Join primary controller challenge rejected");
inline const base::Error& ErrPostJoinRetryControllerPreparation =
    base::Sentinel("post-Join retry controller ticket preparation rejected");
inline const base::Error& ErrPostJoinRetryControllerChallenge =
    base::Sentinel("post-Join retry controller challenge rejected");

// What the shared preparation says; callers see only the role's preparation sentence.
inline const base::Error& ErrPostJoinCapabilityRejected =
    base::Sentinel("post-Join capability rejected");
inline const base::Error& ErrPostJoinPrimaryRequester =
    base::Sentinel("post-Join primary requester rejected");
inline const base::Error& ErrPostJoinPrimaryTarget =
    base::Sentinel("post-Join primary target rejected");
inline const base::Error& ErrPostJoinPrimaryChallenge =
    base::Sentinel("post-Join primary challenge rejected");
inline const base::Error& ErrPostJoinProofClock =
    base::Sentinel("post-Join primary proof clock unavailable");
inline const base::Error& ErrPostJoinProofExpired =
    base::Sentinel("post-Join primary proof expired");
inline const base::Error& ErrPostJoinPrimaryProof =
    base::Sentinel("post-Join primary proof rejected");
inline const base::Error& ErrPostJoinPrimaryRequest =
    base::Sentinel("post-Join primary request rejected");

// Owned by the caller that prepared it.
struct PreparedPostJoinTicket {
  PreparedRequestPtr request;
  base::Bytes outer;
  base::Bytes proof;
  csppostjoin::RegistryCapabilityProjection projection;
  std::shared_ptr<relayAuthorizationUse> use;
};

// `private_key` is the requester's 64-byte Ed25519 key (seed, then public key).
base::Result<std::shared_ptr<PreparedPostJoinTicket>> PreparePostJoinEndpointTicket(
    const Client& client, const csppostjoin::PreparedRouteSet& route_set,
    base::ByteSpan private_key, const cspidentity::Binding& requester,
    const cspidentity::Binding& target, const IdentityChallenge& challenge);
base::Result<std::shared_ptr<PreparedPostJoinTicket>> PreparePostJoinRetryEndpointTicket(
    const Client& client, const csppostjoin::PreparedRouteSet& route_set,
    base::ByteSpan private_key, const cspidentity::Binding& requester,
    const cspidentity::Binding& target, const IdentityChallenge& challenge);
base::Result<std::shared_ptr<PreparedPostJoinTicket>> PreparePostJoinPrimaryControllerTicket(
    const Client& client, const csppostjoin::PreparedRouteSet& route_set,
    base::ByteSpan private_key, const cspidentity::Binding& requester,
    const cspidentity::Binding& target, const IdentityChallenge& challenge);
base::Result<std::shared_ptr<PreparedPostJoinTicket>> PreparePostJoinRetryControllerTicket(
    const Client& client, const csppostjoin::PreparedRouteSet& route_set,
    base::ByteSpan private_key, const cspidentity::Binding& requester,
    const cspidentity::Binding& target, const IdentityChallenge& challenge,
    const csppostjoin::PreparedStatus2Reconciliation& status2);

// Every failure is ErrPostJoinRelayAuthorizationUnavailable with a zero authorization.
cspcarrier::Task<base::Result<PostJoinRelayAuthorization>> ExecutePostJoinTicket(
    const Client& client, const base::Context& ctx,
    std::shared_ptr<PreparedPostJoinTicket> prepared);

// A time-reference failure keeps only its kind; every other failure becomes `sentence`.
base::Error redactedPostJoinPreparationError(const std::optional<base::Error>& error,
                                             const base::Error& sentence);
bool postJoinTicketMatchesPrepared(const PreparedPostJoinTicket* prepared,
                                   const PostJoinRelayTicketBody& body);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_POST_JOIN_TICKET_CLIENT_H_
