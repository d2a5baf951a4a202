/*
 * Hands out the bootstrap value's Registry bundle only while that value is current at the given
 * instant and the store, judged at the same instant, still agrees with it. RequireCurrent repeats
 * the whole Load instead of relying on an earlier answer.
 */
#include "companion-e2ee/cspregistryv2/client/bootstrap_client_trust.h"

namespace cspregistryv2 {

base::Result<std::optional<RegistryTrustBundle>> verifiedBootstrapClientTrust::Load(
    continuous::WallTime now) {
  // Judged at the instant alone, whatever monotonic reading came with it.
  const continuous::WallTime t(now.time_since_epoch());
  if (now == continuous::WallTime() || !verified_.RequireCurrentAt(t)) {
    return base::Fail(ErrDiscoveryAuthorityUnavailable);
  }
  // One fixed clock serves as both time bounds, so the verdict depends on `now` alone.
  const std::shared_ptr<continuous::WallClock> at = continuous::WallClockAt(t);
  base::Result<cspregistrytrust::Store> judged = store_.WithTimeBounds(at, at);
  if (!judged || !judged->RequireCurrentBootstrapVerified(verified_)) {
    return base::Fail(ErrDiscoveryAuthorityUnavailable);
  }
  return std::optional<RegistryTrustBundle>(verified_.RegistryBundle());
}

base::Status verifiedBootstrapClientTrust::RequireCurrent(const RegistryTrustBundle& bundle,
                                                          continuous::WallTime now) {
  base::Result<std::optional<RegistryTrustBundle>> loaded = Load(now);
  // A failed load also counts as changed.
  if (!loaded || !loaded->has_value() || !sameRegistryBundle(**loaded, bundle)) {
    return base::Fail(ErrDiscoveryAuthorityChanged);
  }
  return base::Ok();
}

}  // namespace cspregistryv2
