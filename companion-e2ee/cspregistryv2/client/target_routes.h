#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_TARGET_ROUTES_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_TARGET_ROUTES_H_

// The Registry client's target route operations: a target publishing its signed route, anyone
// looking up the latest route of a Computer ID, and the target looking up its own route under an
// owner proof.

#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/operations/target_route.h"

namespace cspregistryv2 {

inline const base::Error& ErrTargetRoutePublicationUnavailable =
    base::Sentinel("target route publication unavailable");
inline const base::Error& ErrTargetRouteLookupUnavailable =
    base::Sentinel("target route lookup unavailable");
// The Registry's signed "unavailable" answer to a lookup. A route the client refuses fails with
// ErrTargetRouteRefused, a different value of the same text.
inline const base::Error& ErrTargetRouteUnavailable = base::Sentinel("target route unavailable");
inline const base::Error& ErrTargetRouteRefused = base::Sentinel("target route unavailable");
inline const base::Error& ErrTargetRouteOwnerUnavailable =
    base::Sentinel("target route owner unavailable");
inline const base::Error& ErrTargetRouteOwnerMetadata =
    base::Sentinel("target route owner metadata rejected");

struct PreparedTargetRoutePublication {
  PreparedRequestPtr request;
};

struct PreparedTargetRouteLookup {
  PreparedRequestPtr request;
  TargetRouteLookup lookup;
};

// `body` is the encoded publication body and `signature` the target's signature over it.
base::Result<PreparedTargetRoutePublication> PrepareTargetRoutePublication(
    const Client& client, base::ByteSpan body, base::ByteSpan signature);
// The published route, once the Registry answered with exactly it.
cspcarrier::Task<base::Result<TargetRoute>> ExecuteTargetRoutePublication(
    const Client& client, const base::Context& ctx, const PreparedTargetRoutePublication& prepared);

base::Result<PreparedTargetRouteLookup> PrepareTargetRouteLookup(const Client& client,
                                                                 const cspidentity::Realm& realm,
                                                                 cspidentity::PublicID public_id,
                                                                 std::string_view channel);
cspcarrier::Task<base::Result<TargetRoute>> ExecuteTargetRouteLookup(
    const Client& client, const base::Context& ctx, const PreparedTargetRouteLookup& prepared);

// The owner's own route on `channel`: `private_key` is the 64-byte Ed25519 key of `owner`. The
// challenge and the lookup are each sent a second time after a failed first execution.
cspcarrier::Task<base::Result<TargetRoute>> LookupOwnedTargetRoute(
    const Client& client, const base::Context& ctx, std::string_view channel,
    base::ByteSpan private_key, const cspidentity::Binding& owner);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_TARGET_ROUTES_H_
