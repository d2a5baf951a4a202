#ifndef TESTING_COMPANION_REGISTRY_COMPANION_REGISTRY_H_
#define TESTING_COMPANION_REGISTRY_COMPANION_REGISTRY_H_

// The test Companion's side of the public Registry: it registers its identity binding, as a
// Companion does once before it issues connection information, and publishes its target route,
// through a Registry client of its own connection information. Each prepared request is executed
// at most twice, the second time only after a failed first. Written against the Registry client
// alone, never the agent's side.

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/operations/target_route.h"

namespace companionregistry {

// A challenge for "register", the claim signed with the Companion's 64-byte Ed25519 key, and the
// commit; the binding the Registry confirmed.
cspcarrier::Task<base::Result<cspidentity::Binding>> RegisterCompanion(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const cspidentity::Binding& binding, base::ByteSpan private_key);

// The route through which peers reach the Companion on `channel`: its security relay, no media
// relay, revision `expected_revision` + 1 over the one the Registry holds, prepared at the
// earliest instant the client's Registry time allows, signed with the Companion's 64-byte Ed25519
// key. The route the Registry stored.
cspcarrier::Task<base::Result<cspregistryv2::TargetRoute>> PublishTargetRoute(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const cspidentity::Binding& binding, base::ByteSpan private_key, std::string_view channel,
    const cspconnectioninfo::FixedServiceEndpoint& security_relay, uint64_t expected_revision = 0);

}  // namespace companionregistry

#endif  // TESTING_COMPANION_REGISTRY_COMPANION_REGISTRY_H_
