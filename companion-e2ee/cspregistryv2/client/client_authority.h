#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_CLIENT_AUTHORITY_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_CLIENT_AUTHORITY_H_

// The fixed picture of the one verified connection information a Registry client was built for:
// its Registry bundle and endpoints, connection information, manifest digest, Companion binding
// and the validity windows of the artifact root and the manifest. It decides whether the client
// may still be used at a time, and which rendezvous and post-Join proofs `prepare` may send: a
// proof that names any other connection, Companion, artifact trust, manifest, bundle or endpoint
// never reaches the Registry.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/verified_connection.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspregistryv2/client/client.h"

namespace cspregistryv2 {

inline const base::Error& ErrAuthenticatedAuthorityRejected =
    base::Sentinel("authenticated Registry authority rejected");
inline const base::Error& ErrAuthenticatedAuthorityUnavailable =
    base::Sentinel("authenticated Registry authority unavailable");
inline const base::Error& ErrAuthenticatedAuthorityExpired =
    base::Sentinel("authenticated Registry authority expired");
inline const base::Error& ErrAuthenticatedAuthorityChanged =
    base::Sentinel("authenticated Registry authority changed");

inline const base::Error& ErrAuthenticatedRendezvousUnavailable =
    base::Sentinel("authenticated Rendezvous authority unavailable");
inline const base::Error& ErrAuthenticatedRendezvousContext =
    base::Sentinel("authenticated Rendezvous context rejected");
inline const base::Error& ErrAuthenticatedRendezvousController =
    base::Sentinel("authenticated Rendezvous controller role rejected");
inline const base::Error& ErrAuthenticatedRendezvousEndpoint =
    base::Sentinel("authenticated Rendezvous endpoint role rejected");

inline const base::Error& ErrAuthenticatedPostJoinUnavailable =
    base::Sentinel("authenticated post-Join authority unavailable");
inline const base::Error& ErrAuthenticatedPostJoinProof =
    base::Sentinel("authenticated post-Join proof rejected");
inline const base::Error& ErrAuthenticatedPostJoinIdentities =
    base::Sentinel("authenticated post-Join identities rejected");
inline const base::Error& ErrAuthenticatedPostJoinSignature =
    base::Sentinel("authenticated post-Join requester signature rejected");
inline const base::Error& ErrAuthenticatedPostJoinSignedCapability =
    base::Sentinel("authenticated post-Join signed capability rejected");
inline const base::Error& ErrAuthenticatedPostJoinRetryRelease =
    base::Sentinel("authenticated post-Join retry release rejected");
inline const base::Error& ErrAuthenticatedPostJoinConnectionInfo =
    base::Sentinel("authenticated post-Join ConnectionInfo rejected");
inline const base::Error& ErrAuthenticatedPostJoinServiceEncoding =
    base::Sentinel("authenticated post-Join service encoding rejected");
inline const base::Error& ErrAuthenticatedPostJoinCapability =
    base::Sentinel("authenticated post-Join capability rejected");
inline const base::Error& ErrAuthenticatedPostJoinParent =
    base::Sentinel("authenticated post-Join parent rejected");
inline const base::Error& ErrAuthenticatedPostJoinContext =
    base::Sentinel("authenticated post-Join context rejected");

inline constexpr std::string_view kProductRoleLink = "tw-link";
inline constexpr std::string_view kProductRoleMobile = "tw-mobile";
inline constexpr std::string_view kProductRoleCompanion = "tw-companion";

// Work that runs while the client's Registry authority is held current; it must not call the
// trust store.
using RelayAttemptFunc = std::function<base::Status()>;

// Built by newAuthenticatedClientAuthority and completed by the authenticated connection client
// (its three functions and the verified connection) before that client is handed out; immutable
// afterwards, so any task may read it.
class authenticatedClientAuthority final : public ClientAuthority {
 public:
  using CurrentFunc = std::function<base::Status(continuous::WallTime)>;
  using FreshFunc = std::function<base::Status(continuous::WallTime, int64_t)>;
  using RunnerFunc = std::function<base::Status(const base::Context&, const RelayAttemptFunc&)>;

  base::Status validateAt(continuous::WallTime now) const override;
  // The connection information is still fresh at `now` and reading `continuous`; without a
  // freshness function nothing is checked.
  base::Status requireFresh(continuous::WallTime now, int64_t continuous) const override;
  RegistryTrustBundle bundle() const override { return bundle_; }
  bool acceptsRendezvousProof(base::ByteSpan payload, std::string_view audience) const override {
    return checkRendezvousProof(payload, audience).has_value();
  }
  bool acceptsPostJoinProof(base::ByteSpan payload, std::string_view audience,
                            continuous::WallTime now, int64_t continuous) const override {
    return checkPostJoinProof(payload, audience, now, continuous).has_value();
  }

  // The two proof checks with the sentence of the first rule that failed.
  base::Status checkRendezvousProof(base::ByteSpan payload, std::string_view audience) const;
  base::Status checkPostJoinProof(base::ByteSpan payload, std::string_view audience,
                                  continuous::WallTime now, int64_t continuous) const;

  // Runs `attempt` under `ctx` while the Registry authority is held current; the sentence of a
  // missing runner is ErrAuthenticatedAuthorityUnavailable.
  base::Status runRelayAttempt(const base::Context& ctx, const RelayAttemptFunc& attempt) const;
  bool hasRelayAttemptRunner() const { return static_cast<bool>(runRelayAttempt_); }
  bool hasFreshCheck() const { return static_cast<bool>(requireFresh_); }
  bool hasVerifiedConnection() const { return verifiedConnection_ != nullptr; }

  const std::string& productRole() const { return productRole_; }
  uint64_t connectionExpiresAtMS() const { return connectionExpiresAtMS_; }
  const cspconnectioninfo::VerifiedTrust& verifiedTrust() const { return verifiedTrust_; }

  // Completion by the authenticated connection client, before the client is built.
  void setFunctions(CurrentFunc requireCurrent, FreshFunc requireFresh, RunnerFunc runner);
  void setVerifiedConnection(cspconnectioninfo::VerifiedConnection connection);

 private:
  friend base::Result<std::shared_ptr<authenticatedClientAuthority>>
  newAuthenticatedClientAuthority(continuous::WallTime now,
                                  const cspconnectioninfo::VerifiedTrust& trust);
  authenticatedClientAuthority() = default;

  RegistryTrustBundle bundle_;
  std::string productRole_;
  std::array<uint8_t, 32> endpointID_{};
  std::array<uint8_t, 32> relayEndpointID_{};
  std::array<uint8_t, 32> connectionInfoID_{};
  std::array<uint8_t, 32> routeHandle_{};
  std::array<uint8_t, 32> manifestSHA256_{};
  uint64_t connectionExpiresAtMS_ = 0;
  cspidentity::Binding companionBinding_;
  base::SecureBytes companionBindingBytes_;
  std::array<uint8_t, 32> companionSHA256_{};
  uint64_t rootNotBeforeMS_ = 0, rootNotAfterMS_ = 0;
  uint64_t manifestNotBeforeMS_ = 0, manifestExpiresAtMS_ = 0;
  CurrentFunc requireCurrent_;
  FreshFunc requireFresh_;
  RunnerFunc runRelayAttempt_;
  cspconnectioninfo::VerifiedTrust verifiedTrust_;
  std::shared_ptr<const cspconnectioninfo::VerifiedConnection> verifiedConnection_;
};

// The authority of `trust` as it stands at `now`: ErrAuthenticatedAuthorityRejected unless both
// endpoint identifiers are the ones computed for the endpoints, the manifest and the Companion
// binding encode, the identifiers are 32 bytes and the authority is valid at `now`.
base::Result<std::shared_ptr<authenticatedClientAuthority>> newAuthenticatedClientAuthority(
    continuous::WallTime now, const cspconnectioninfo::VerifiedTrust& trust);

// The authenticated authority of a client built for a verified connection information, else null.
const authenticatedClientAuthority* authenticatedAuthorityOf(const Client& client);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_CLIENT_AUTHORITY_H_
