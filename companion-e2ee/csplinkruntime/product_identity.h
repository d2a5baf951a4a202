#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_IDENTITY_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_IDENTITY_H_

// The Registry's confirmations of the two identities a product connection relies on: this
// program's Agent (registered under the Companion's realm, or already known there) and the
// Companion named in the connection information. Each request is prepared once, signed, and
// executed at most twice while the context lives; a signed rejection is final.

#include <functional>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/client/identity_operations.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"

namespace csplinkruntime {

class LocalPackage;

inline const base::Error& ErrLookupChallenge =
    base::Sentinel("identity lookup challenge unavailable");
inline const base::Error& ErrLookupSignature =
    base::Sentinel("identity lookup signature unavailable");
inline const base::Error& ErrLookupPreparation =
    base::Sentinel("identity lookup preparation unavailable");
inline const base::Error& ErrLookupRegistry =
    base::Sentinel("identity lookup Registry unavailable");
inline const base::Error& ErrAgentRegistration =
    base::Sentinel("portable Link Agent registration unavailable");
inline const base::Error& ErrAgentRegistrationRejected =
    base::Sentinel("portable Link Agent registration rejected");
inline const base::Error& ErrCompanionIdentity =
    base::Sentinel("portable Link Companion identity unavailable");

// Told each step of a lookup: an event name and the error it carries, if any.
using identityLookupObserver =
    std::function<void(std::string_view event, const std::optional<base::Error>& err)>;

// A challenge asked for in the owner's name; nothing when it could not be had (the errors reach
// only the observer).
cspcarrier::Task<std::optional<cspregistryv2::IdentityChallenge>> executeIdentityChallengeV2(
    const base::Context& ctx, const cspregistryv2::Client* client, const cspidentity::Realm& realm,
    std::string_view action, cspidentity::PublicID public_id, base::ByteSpan private_key,
    const identityLookupObserver* observer, const cspidentity::Binding& binding);

cspcarrier::Task<base::Result<cspregistryv2::VerifiedLookupBindings>> lookupIdentityPairV2Observed(
    const base::Context& ctx, const cspregistryv2::Client* client, base::ByteSpan private_key,
    const identityLookupObserver* observer, const cspidentity::Binding& requester,
    const cspidentity::Binding& target);

// The target's receipt, or nothing when the lookup did not succeed.
cspcarrier::Task<std::optional<cspregistryv2::VerifiedIdentityBinding>> lookupIdentityV2(
    const base::Context& ctx, const cspregistryv2::Client* client, base::ByteSpan private_key,
    const cspidentity::Binding& requester, const cspidentity::Binding& target);

// The package's Agent, found at the Registry or registered there; its key is read for the call
// alone and wiped on every return.
cspcarrier::Task<base::Result<cspregistryv2::VerifiedIdentityBinding>> registerAgentV2(
    LocalPackage& package, const base::Context& ctx, const cspregistryv2::Client* client,
    const cspidentity::Binding& agent);
cspcarrier::Task<base::Result<cspregistryv2::VerifiedIdentityBinding>> lookupCompanionV2(
    LocalPackage& package, const base::Context& ctx, const cspregistryv2::Client* client,
    const cspidentity::Binding& agent, const cspidentity::Binding& companion);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_IDENTITY_H_
