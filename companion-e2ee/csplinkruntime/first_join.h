#ifndef COMPANION_E2EE_CSPLINKRUNTIME_FIRST_JOIN_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_FIRST_JOIN_H_

// The package-level steps before an agent works with a Companion: registering the local agent
// identity with the public identity Registry (once: a held identical binding is only looked up)
// and preparing a controller rendezvous proof.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"

namespace csplinkruntime {

inline constexpr size_t kMaxRendezvousProofSize = 2048;

// The identity operations of the public Registry that these steps need. Each call blocks for one
// exchange.
class IdentityRegistry {
 public:
  virtual ~IdentityRegistry() = default;
  virtual base::Result<cspregistryv2::IdentityChallenge> Challenge(
      const base::Context& ctx, const cspidentity::Realm& realm, std::string_view action,
      cspidentity::PublicID public_id) = 0;
  virtual base::Result<cspidentity::Binding> Commit(const base::Context& ctx,
                                                    const cspregistryv2::SignedClaim& claim) = 0;
  virtual base::Result<cspidentity::Binding> Lookup(const base::Context& ctx,
                                                    const cspregistryv2::SignedLookup& lookup) = 0;
  virtual base::Result<base::Bytes> ResolveJoinBinding(const base::Context& ctx,
                                                       base::ByteSpan request) = 0;
};

// The identity operations over a Registry client: each one prepared and executed once.
std::shared_ptr<IdentityRegistry> NewClientIdentityRegistry(
    std::shared_ptr<const cspregistryv2::Client> client);

// Both bindings validate and agree in every field; the key and fingerprint in constant time.
bool samePublicBinding(const cspidentity::Binding& a, const cspidentity::Binding& b);

// The agent's binding once the Registry holds exactly it, registering it when it holds none.
base::Result<cspidentity::Binding> EnsureAgentRegistered(LocalPackage& package,
                                                         const base::Context& ctx,
                                                         IdentityRegistry* registry);

struct controllerRendezvous {
  std::string locator;
  // The exact signed lookup that proves the agent asks for this Companion.
  base::Bytes proof;
};
base::Result<controllerRendezvous> PrepareControllerRendezvous(
    LocalPackage& package, const base::Context& ctx, IdentityRegistry* registry,
    const cspidentity::Binding& companion);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_FIRST_JOIN_H_
