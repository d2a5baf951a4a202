// The bootstrap and producer views: other verified trust objects judged against the same
// high-water records.

#include <utility>

#include "companion-e2ee/cspregistrytrust/authority/store.h"

namespace cspregistrytrust {

// Works like the connection view but without a continuous clock: currency is judged by wall time
// alone. A missing vault or clock gets its own error, distinct from a rejected trust.
authorityEvaluator Store::currentBootstrapVerified(
    cspconnectioninfo::VerifiedRegistryBootstrapTrust trust) const {
  return [store = *this, trust = std::move(trust)]() -> base::Result<authorityReading> {
    if (store.vault_ == nullptr || store.wallClock_ == nullptr)
      return base::Fail(ErrBootstrapStoreUnavailable);
    const continuous::WallTime t = canonicalWall(store.wallClock_->Now());
    // The same t serves this check, the derivation and the returned reading, so all three agree on
    // one instant even if the clock moves meanwhile.
    if (!trust.RequireCurrentAt(t)) return base::Fail(ErrBootstrapAuthorityRejected);
    TW_ASSIGN_OR_RETURN(authorityMaterial derived, authorityFromVerified(trust, t));
    return authorityReading{t, std::move(derived.first), std::move(derived.second)};
  };
}

// Every failure in this evaluator, from a missing vault to a failed derivation, becomes
// ErrProducerAuthorityRejected.
authorityEvaluator Store::currentProducerVerified(
    cspconnectioninfo::VerifiedProducerTrust trust) const {
  return [store = *this, trust = std::move(trust)]() -> base::Result<authorityReading> {
    if (store.vault_ == nullptr || store.wallClock_ == nullptr)
      return base::Fail(ErrProducerAuthorityRejected);
    const continuous::WallTime t = canonicalWall(store.wallClock_->Now());
    if (!trust.RequireCurrentAt(t)) return base::Fail(ErrProducerAuthorityRejected);
    // The result is unwrapped by hand because the macro used in the bootstrap view would pass the
    // derivation's own error through.
    auto derived = authorityFromVerified(trust, t);
    if (!derived) return base::Fail(ErrProducerAuthorityRejected);
    return authorityReading{t, std::move(derived->first), std::move(derived->second)};
  };
}

// Taking the trust by value lets it be moved into the evaluator; the methods here that take a
// reference copy it instead.
base::Result<RegistryTrustBundle> Store::InstallBootstrapVerified(
    cspconnectioninfo::VerifiedRegistryBootstrapTrust trust) const {
  return installCurrent(currentBootstrapVerified(std::move(trust)));
}

base::Status Store::RequireCurrentBootstrapVerified(
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust) const {
  return requireCurrent(currentBootstrapVerified(trust));
}

base::Result<RegistryTrustBundle> Store::InstallProducerVerified(
    const cspconnectioninfo::VerifiedProducerTrust& trust) const {
  return installCurrent(currentProducerVerified(trust));
}

base::Status Store::RequireCurrentProducerVerified(
    const cspconnectioninfo::VerifiedProducerTrust& trust) const {
  return requireCurrent(currentProducerVerified(trust));
}

// The evaluator, not a finished reading, is handed on, so withCurrent decides when the clock is
// read and the trust judged.
base::Status Store::WithCurrentProducerVerified(
    const cspconnectioninfo::VerifiedProducerTrust& trust, const AuthorityCallback& fn) const {
  return withCurrent(currentProducerVerified(trust), fn);
}

}  // namespace cspregistrytrust
