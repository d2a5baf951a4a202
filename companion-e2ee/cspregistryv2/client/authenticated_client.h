#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_AUTHENTICATED_CLIENT_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_AUTHENTICATED_CLIENT_H_

// The Registry client of one product connection: it trusts exactly the Registry authority that
// the trust store holds for the connection information the user verified, carries that
// connection's client authority, and reaches only the Registry endpoint its manifest names.

#include <memory>
#include <optional>

#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/verified_connection.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/client/client_authority.h"

namespace cspregistryv2 {

inline const base::Error& ErrAuthenticatedConnectionClientUnavailable =
    base::Sentinel("authenticated connection Registry v2 client unavailable");
inline const base::Error& ErrAuthenticatedClientUnavailable =
    base::Sentinel("authenticated Registry v2 client unavailable");

// The Registry bundle of one verified trust, while the store still holds its authority.
class verifiedClientTrust final : public ClientTrust {
 public:
  verifiedClientTrust(cspregistrytrust::Store store, cspconnectioninfo::VerifiedTrust verified)
      : store_(std::move(store)), verified_(std::move(verified)) {}

  // ErrAuthorityUnavailable unless the store holds the trust's authority; the time is not read.
  base::Result<std::optional<RegistryTrustBundle>> Load(continuous::WallTime now) override;
  // ErrAuthorityChanged unless `bundle` is the trust's own, byte for byte, and still held.
  base::Status RequireCurrent(const RegistryTrustBundle& bundle, continuous::WallTime now) override;

 private:
  const cspregistrytrust::Store store_;
  const cspconnectioninfo::VerifiedTrust verified_;
};

// The client of a product connection whose verified Registry authority is installed in `store`.
// `trust` is the connection's verified trust in role "tw-link", "tw-mobile" or "tw-companion";
// `connection` the verified connection information it was verified from.
base::Result<std::shared_ptr<Client>> NewAuthenticatedConnectionClient(
    const cspconnectioninfo::VerifiedConnection& connection, const cspregistrytrust::Store& store,
    const cspconnectioninfo::VerifiedTrust& trust);

// What a test puts in place of the system's parts; unset members are the system's.
struct authenticatedClientOverrides {
  std::shared_ptr<continuous::Clock> continuous;
  DialFunc dial;
  base::RandomSource* random = nullptr;
};

// The client itself, with or without the connection information (without it every post-Join
// proof is refused).
base::Result<std::shared_ptr<Client>> newAuthenticatedClient(
    const cspregistrytrust::Store& store,
    const std::optional<cspconnectioninfo::VerifiedConnection>& connection,
    const cspconnectioninfo::VerifiedTrust& trust,
    const authenticatedClientOverrides& overrides = {});

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_AUTHENTICATED_CLIENT_H_
