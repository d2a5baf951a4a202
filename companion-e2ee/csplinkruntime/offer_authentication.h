#ifndef COMPANION_E2EE_CSPLINKRUNTIME_OFFER_AUTHENTICATION_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_OFFER_AUTHENTICATION_H_

// The agent's proof that a Companion's join offer stands for the Companion its verified connection
// information names: a signed lookup that the Registry answers for exactly that public binding,
// received within the lookup's 30 s and judged on the Registry's time, and the trust still current
// in the package before and after. Product connections and the first join use it.

#include "base/bytes.h"
#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspjoinflow/client.h"
#include "companion-e2ee/cspjoinruntime/join_runtime.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace csplinkruntime {

// The Registry's answer to a join binding lookup. Each call blocks for one exchange.
class joinBindingResolver {
 public:
  virtual ~joinBindingResolver() = default;
  // The encoded signed lookup response to the encoded request.
  virtual base::Result<base::Bytes> ResolveJoinBinding(const base::Context& ctx,
                                                       base::ByteSpan request) = 0;
};

// What the caller knows of the offer besides its bytes.
struct offerAuthenticationInput {
  cspconnectioninfo::VerifiedTrust trust;
  cspidentity::Binding agent;
  // When the offer arrived; the answer is judged against the bundle as of then.
  continuous::WallTime offerReceivedAt;
  // The time the lookup is stamped with, from which its 30 s run.
  continuous::WallTime lookupRequestTime;
  // The system's secure source when null.
  base::RandomSource* random = nullptr;
};

// The Companion binding that the Registry confirmed for the offer, carrying `effect` (or, when it
// is empty, one that accepts the offer inside the package's current-authority step for the trust).
// `clock` reads the time at which the answer is judged; the product flows hand in the package's
// registryNow.
base::Result<cspjoinruntime::AuthenticatedBinding> authenticateOfferWithAuthority(
    LocalPackage& package, const base::Context& ctx, joinBindingResolver* resolver,
    base::ByteSpan agent_private_key, base::ByteSpan intent, base::ByteSpan offer,
    continuous::WallClock* clock, cspjoinruntime::AuthorityEffect effect,
    const offerAuthenticationInput& input);

// As above with the receipt time as the lookup's time and the default effect.
base::Result<cspjoinruntime::AuthenticatedBinding> authenticateOfferWithCurrentTrust(
    LocalPackage& package, const base::Context& ctx, joinBindingResolver* resolver,
    base::ByteSpan agent_private_key, base::ByteSpan intent, base::ByteSpan offer,
    continuous::WallClock* clock, offerAuthenticationInput input);

// Ends an enrolment context that nobody will use: its transport closed and dropped, its secrets
// zeroed. The transcript hash and the offer stay, for the caller's report.
void closeEnrollmentContext(cspjoinflow::EnrollmentContext* context);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_OFFER_AUTHENTICATION_H_
