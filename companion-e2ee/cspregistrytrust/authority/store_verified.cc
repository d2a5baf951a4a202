// The connection-verified and media authority views, both over a VerifiedTrust.

#include <utility>

#include "companion-e2ee/cspregistrytrust/authority/store.h"

namespace cspregistrytrust {

// Both failure paths return the same error, so a caller can't tell a missing vault or clock from a
// connection whose information has gone stale. The null checks come first because both clocks are
// dereferenced in the sample.
base::Status Store::requireFresh(const cspconnectioninfo::VerifiedTrust& trust) const {
  if (vault_ == nullptr || continuous_ == nullptr) {
    return base::Fail(cspconnectioninfo::ErrConnectionFreshnessUnavailable);
  }
  if (wallClock_ == nullptr ||
      !trust.RequireFreshContextSample(wallClock_.get(), continuous_.get())) {
    return base::Fail(cspconnectioninfo::ErrConnectionFreshnessUnavailable);
  }
  return base::Ok();
}

// The returned closure owns copies of the store and the trust, so it can outlive this call, and it
// reads the wall clock anew on each run. A later run can therefore fail where an earlier one
// passed.
authorityEvaluator Store::currentVerified(cspconnectioninfo::VerifiedTrust trust) const {
  return [store = *this, trust = std::move(trust)]() -> base::Result<authorityReading> {
    if (store.vault_ == nullptr || store.wallClock_ == nullptr)
      return base::Fail(ErrVerifiedAuthorityRejected);
    const continuous::WallTime t = canonicalWall(store.wallClock_->Now());
    TW_ASSIGN_OR_RETURN(authorityMaterial derived, authorityFromVerified(trust, t));
    // The freshness error is replaced here, so callers of this view see
    // ErrVerifiedAuthorityRejected instead.
    if (!store.requireFresh(trust)) return base::Fail(ErrVerifiedAuthorityRejected);
    return authorityReading{t, std::move(derived.first), std::move(derived.second)};
  };
}

// Differs from currentVerified in leaving out requireFresh: the continuous clock is not consulted,
// and a reading is still given after the connection information has lapsed. Missing parts are
// reported as ErrServerAuthorityUnavailable.
authorityEvaluator Store::currentRegistryAuthority(cspconnectioninfo::VerifiedTrust trust) const {
  return [store = *this, trust = std::move(trust)]() -> base::Result<authorityReading> {
    if (store.vault_ == nullptr || store.wallClock_ == nullptr)
      return base::Fail(ErrServerAuthorityUnavailable);
    const continuous::WallTime t = canonicalWall(store.wallClock_->Now());
    TW_ASSIGN_OR_RETURN(authorityMaterial derived, authorityFromVerified(trust, t));
    return authorityReading{t, std::move(derived.first), std::move(derived.second)};
  };
}

base::Result<RegistryTrustBundle> Store::InstallVerified(
    cspconnectioninfo::VerifiedTrust trust) const {
  return installCurrent(currentVerified(std::move(trust)));
}

base::Status Store::RequireCurrentVerified(const cspconnectioninfo::VerifiedTrust& trust) const {
  return requireCurrent(currentVerified(trust));
}

base::Status Store::WithCurrentVerified(const cspconnectioninfo::VerifiedTrust& trust,
                                        const AuthorityCallback& fn) const {
  return withCurrent(currentVerified(trust), fn);
}

// The deadline in ctx matters: the tests see 5 seconds accepted and 11 seconds refused before fn
// runs.
base::Status Store::WithCurrentVerifiedBoundedAttempt(const base::Context& ctx,
                                                      const cspconnectioninfo::VerifiedTrust& trust,
                                                      const AuthorityCallback& fn) const {
  return withCurrentBoundedAttempt(ctx, currentVerified(trust), fn);
}

base::Status Store::RequireCurrentRegistryAuthority(
    const cspconnectioninfo::VerifiedTrust& trust) const {
  return requireCurrent(currentRegistryAuthority(trust));
}

}  // namespace cspregistrytrust
