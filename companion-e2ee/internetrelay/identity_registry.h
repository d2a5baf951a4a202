#ifndef COMPANION_E2EE_INTERNETRELAY_IDENTITY_REGISTRY_H_
#define COMPANION_E2EE_INTERNETRELAY_IDENTITY_REGISTRY_H_

#include <chrono>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspidentity/challenge.h"
#include "companion-e2ee/cspidentity/signed_claim.h"
#include "companion-e2ee/cspidentity/signed_lookup.h"
#include "streaming-worker/continuous/clock.h"

namespace internetrelay {

// The identity registry a relay deployment may put behind its public identity service and its
// locator authorisation. Calls block; the relay makes them on its worker pool.
class IdentityRegistry {
 public:
  virtual ~IdentityRegistry() = default;
  virtual base::Result<cspidentity::Challenge> Challenge(const cspidentity::Realm& realm,
                                                         std::string_view action,
                                                         cspidentity::PublicID public_id,
                                                         continuous::WallTime now) = 0;
  virtual base::Result<cspidentity::Binding> Commit(const cspidentity::SignedClaim& claim,
                                                    continuous::WallTime now,
                                                    std::chrono::nanoseconds retention) = 0;
  // Checks the lookup and returns the binding of its target.
  virtual base::Result<cspidentity::Binding> LookupWithProof(
      const cspidentity::SignedLookup& lookup, continuous::WallTime now) = 0;
};

// Answers the identity service's join lookups.
class JoinIdentityRegistry {
 public:
  virtual ~JoinIdentityRegistry() = default;
  virtual base::Result<base::Bytes> Resolve(base::ByteSpan join_lookup,
                                            continuous::WallTime now) = 0;
};

}  // namespace internetrelay

#endif  // COMPANION_E2EE_INTERNETRELAY_IDENTITY_REGISTRY_H_
