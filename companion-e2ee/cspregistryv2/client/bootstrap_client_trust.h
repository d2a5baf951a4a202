#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_BOOTSTRAP_CLIENT_TRUST_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_BOOTSTRAP_CLIENT_TRUST_H_

// The trust source of the discovery client: the Registry bundle of the packaged bootstrap trust,
// while that trust is current and the Registry authority persisted in the vault is still the one
// it names.

#include "companion-e2ee/cspconnectioninfo/registry_bootstrap_trust.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "companion-e2ee/cspregistryv2/client/client.h"

namespace cspregistryv2 {

inline const base::Error& ErrDiscoveryAuthorityUnavailable =
    base::Sentinel("Registry discovery authority unavailable");
inline const base::Error& ErrDiscoveryAuthorityChanged =
    base::Sentinel("Registry discovery authority changed");

class verifiedBootstrapClientTrust final : public ClientTrust {
 public:
  verifiedBootstrapClientTrust(cspregistrytrust::Store store,
                               cspconnectioninfo::VerifiedRegistryBootstrapTrust verified)
      : store_(std::move(store)), verified_(std::move(verified)) {}

  // The bundle, judged at `now` on a copy of the store whose clocks read `now`.
  base::Result<std::optional<RegistryTrustBundle>> Load(continuous::WallTime now) override;
  base::Status RequireCurrent(const RegistryTrustBundle& bundle, continuous::WallTime now) override;

 private:
  cspregistrytrust::Store store_;
  cspconnectioninfo::VerifiedRegistryBootstrapTrust verified_;
};

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_BOOTSTRAP_CLIENT_TRUST_H_
