#ifndef COMPANION_E2EE_CSPLINKRUNTIME_FIRST_JOIN_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_FIRST_JOIN_H_

// The package-level steps before an agent works with a Companion: registering the local agent
// identity with the public identity Registry (once: a held identical binding is only looked up),
// preparing a controller rendezvous proof, and the first join and enrolment with a Companion over
// a given connection, its offer confirmed by the Registry.

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspjoinruntime/connection.h"
#include "companion-e2ee/cspjoinruntime/join_runtime.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/offer_authentication.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"

namespace csplinkruntime {

inline constexpr size_t kMaxRendezvousProofSize = 2048;

// The identity operations of the public Registry that these steps need, the join binding lookup
// among them. Each call blocks for one exchange.
class IdentityRegistry : public joinBindingResolver {
 public:
  virtual ~IdentityRegistry() = default;
  virtual base::Result<cspregistryv2::IdentityChallenge> Challenge(
      const base::Context& ctx, const cspidentity::Realm& realm, std::string_view action,
      cspidentity::PublicID public_id) = 0;
  virtual base::Result<cspidentity::Binding> Commit(const base::Context& ctx,
                                                    const cspregistryv2::SignedClaim& claim) = 0;
  virtual base::Result<cspidentity::Binding> Lookup(const base::Context& ctx,
                                                    const cspregistryv2::SignedLookup& lookup) = 0;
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

// A connection to a Companion that the first join owns: it is closed when the join returns, and
// from the context's own notification as soon as the context ends.
class FirstJoinConnection : public cspjoinruntime::Connection {
 public:
  // Makes every blocked and later read and write fail. Any thread, any number of times.
  virtual void Close() = 0;
};

struct FirstJoinConfig {
  IdentityRegistry* Registry = nullptr;
  // The Companion's verified connection information: its role, its binding and the Registry
  // authority it names.
  cspconnectioninfo::VerifiedTrust RegistryTrust;
  // Not all zero.
  std::array<uint8_t, 32> RequestedGrantDigest{};
  cspjoinruntime::AgentComparison Compare;
  std::chrono::nanoseconds Lifetime{0};
  std::chrono::nanoseconds Timeout{0};
  // The system's secure source when null.
  base::RandomSource* Random = nullptr;
  // The system wall clock when null.
  continuous::WallClock* Now = nullptr;
};

struct FirstJoinResult {
  cspidentity::Binding Agent;
  cspidentity::Binding Companion;
  std::array<uint8_t, 32> EffectiveGrantDigest{};
};

// Registers the agent, joins the Companion of `config.RegistryTrust` in mode "ENROLL" with its
// offer confirmed by the Registry, and enrols with it, the credential going to the package's agent
// store. A configuration refusal leaves `connection` untouched; after that it is the join's.
base::Result<FirstJoinResult> RunFirstJoin(LocalPackage& package, const base::Context& ctx,
                                           FirstJoinConnection* connection,
                                           const FirstJoinConfig& config);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_FIRST_JOIN_H_
