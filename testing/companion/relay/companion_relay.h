#ifndef TESTING_COMPANION_RELAY_COMPANION_RELAY_H_
#define TESTING_COMPANION_RELAY_COMPANION_RELAY_H_

// The test Companion's side of a product rendezvous: it proves to the Registry that it is the
// Companion of its connection information waiting on its route, gets its own single-use endpoint
// ticket, and registers as the endpoint on the relay with proof of its identity key. The relay
// server and its admitting authority check both sides; what the link program sends is read
// through the returned stream. Its identity challenge comes from the Registry; each of its
// Registry requests goes at most twice, the second right after a failed first.
//
//   auto stream = co_await companionrelay::OpenRendezvousEndpoint(ctx, registry, endpoint);

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspproductadmission/admission.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "streaming-worker/continuous/clock.h"

namespace companionrelay {

struct Endpoint {
  // The Companion's own verified connection information (role "tw-companion").
  cspconnectioninfo::VerifiedTrust trust;
  cspidentity::Binding companion;
  // 64 bytes: seed, then public key.
  base::Bytes secret_key;
  // The Companion's time in Unix milliseconds: the proof's issue time and the challenge's base.
  uint64_t now_ms = 0;
  // The Companion's own release and the manufacturer keys it accepts the relay's under; empty for
  // a relay that answers with the plain acknowledgement.
  cspproductadmission::Admission admission;
  // Reads the relay's attempt bound; the system's continuous clock when null.
  std::shared_ptr<continuous::Clock> continuous;
};

// The registration body the Companion signs for the endpoint role of its route, under a
// challenge the Registry issued for it.
base::Bytes SignEndpointProof(const Endpoint& endpoint,
                              const cspregistryv2::IdentityChallenge& challenge);

// A challenge of the Registry for `action` in the name of `who`; the request goes at most twice,
// the second time right after a failed first while the context lives.
cspcarrier::Task<base::Result<cspregistryv2::IdentityChallenge>> RegistryChallenge(
    const base::Context& ctx, const cspregistryv2::Client& registry, const cspidentity::Binding& who,
    std::string_view action);

// The endpoint's relay stream, once the relay admitted it and a controller may pair with it.
// A coroutine: the context and the endpoint are its own copies.
cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> OpenRendezvousEndpoint(
    base::Context ctx, const cspregistryv2::Client& registry, Endpoint endpoint);

}  // namespace companionrelay

#endif  // TESTING_COMPANION_RELAY_COMPANION_RELAY_H_
