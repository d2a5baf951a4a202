#ifndef COMPANION_E2EE_CSPCONNECTIONINFO_VERIFIED_TRUST_H_
#define COMPANION_E2EE_CSPCONNECTIONINFO_VERIFIED_TRUST_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/artifact_trust_profile.h"
#include "companion-e2ee/cspconnectioninfo/connection_info.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspconnectioninfo/fresh_context.h"
#include "companion-e2ee/cspconnectioninfo/ip_address.h"
#include "companion-e2ee/cspconnectioninfo/producer_authority.h"
#include "companion-e2ee/cspconnectioninfo/security_node_trust.h"
#include "companion-e2ee/cspconnectioninfo/service_routing_manifest.h"
#include "companion-e2ee/cspconnectioninfo/verified_connection.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "streaming-worker/continuous/clock.h"

namespace cspconnectioninfo {

inline const base::Error& ErrConnectionTrustVerification =
    base::Sentinel("connection trust verification rejected");
inline const base::Error& ErrConnectionSignedAuthority =
    base::Sentinel("connection signed authority rejected");
inline const base::Error& ErrConnectionAuthorityReferences =
    base::Sentinel("connection authority references rejected");
inline const base::Error& ErrConnectionFreshness = base::Sentinel("connection freshness rejected");
inline const base::Error& ErrConnectionSecurityNodeStatementRequired =
    base::Sentinel("connection Security node statement required");
inline const base::Error& ErrConnectionSecurityNodeRole =
    base::Sentinel("connection Security node role rejected");
inline const base::Error& ErrConnectionSecurityNodeAuthority =
    base::Sentinel("connection Security node authority rejected");
inline const base::Error& ErrConnectionFreshnessUnavailable =
    base::Sentinel("connection freshness unavailable");

// A connection information together with everything it names, proven from this build's own
// artifact trust profile: the root, the service routing manifest and Registry trust bundle it
// signed, the Registry endpoint the manifest lists and the Relay endpoint the Registry vouches for
// in a node statement. Product connections keep it; the Relay and Registry clients draw
// endpoints, keys and the address filter from it.
//
// Created only by VerifyArtifactTrust. Immutable: every accessor hands out a deep copy. The one
// shared, mutable part is the freshness context of the connection it was verified from, which
// every copy of the trust shares; re-check it before each use with RequireFreshContext or
// RequireFreshContextSample.
class VerifiedTrust {
 public:
  // The empty value: no context, so every freshness check fails.
  VerifiedTrust() = default;

  // Whether the connection information is still fresh at wall time `now` and continuous reading
  // `continuous_reading`; on success the shared context's greatest-seen values advance.
  base::Status RequireFreshContext(continuous::WallTime now, int64_t continuous_reading) const;
  // As RequireFreshContext, with both readings taken while the context's lock is held.
  base::Status RequireFreshContextSample(continuous::WallClock* wall,
                                         continuous::Clock* clock) const;

  std::string ProductRole() const { return product_role_; }
  std::array<uint8_t, 32> ArtifactUpdateSHA256() const { return artifact_update_sha256_; }
  base::Bytes ConnectionInfoID() const;
  base::Bytes RouteHandle() const;
  uint64_t ConnectionExpiresAtMS() const { return connection_expires_at_ms_; }
  cspidentity::Binding Companion() const { return companion_; }
  bool MatchesCompanion(const cspidentity::Binding& binding) const;
  ArtifactRootEntry Root() const { return root_; }
  ServiceRoutingManifestBody Manifest() const { return cloneManifest(manifest_); }
  cspregistrytrust::RegistryTrustBundle RegistryBundle() const { return registry_bundle_; }
  FixedServiceEndpoint RegistryEndpoint() const { return registry_endpoint_; }
  FixedServiceEndpoint RelayEndpoint() const { return relay_endpoint_; }
  // Whether the Registry endpoint's policy and targets admit a resolved address.
  bool AllowsRegistryResolvedAddress(const IPAddress& address) const;
  // AllowsRegistryResolvedAddress bound to a copy of this trust, for a dialer's address filter.
  std::function<bool(const IPAddress&)> RegistryAddressFilter() const;
  base::Bytes SecurityNodeStatementBytes() const { return security_node_.StatementBytes(); }

 private:
  friend base::Result<VerifiedTrust> VerifyArtifactTrust(const VerifiedConnection& connection,
                                                         const VerifiedArtifactProfile& profile,
                                                         std::string_view role,
                                                         uint64_t current_ms);
  friend class SnapshotChecks;

  std::string product_role_;
  std::array<uint8_t, 32> artifact_update_sha256_{};
  std::array<uint8_t, 32> artifact_build_id_{};
  std::string artifact_channel_;
  std::array<uint8_t, 32> producer_artifact_build_id_{};
  std::string producer_artifact_channel_;
  base::Bytes connection_info_id_;
  base::Bytes route_handle_;
  uint64_t connection_expires_at_ms_ = 0;
  std::shared_ptr<FreshContext> fresh_;
  cspidentity::Binding companion_;
  ArtifactRootEntry root_;
  ServiceRoutingManifestBody manifest_;
  cspregistrytrust::RegistryTrustBundle registry_bundle_;
  FixedServiceEndpoint registry_endpoint_;
  FixedServiceEndpoint relay_endpoint_;
  VerifiedSecurityNodeTrust security_node_;
};

// Proves a verified connection against the build's profile in `role` at the caller's trusted
// time `current_ms` (on the connection road, the Registry-authenticated time). The result shares
// the connection's freshness context. The connection and its context are left unchanged.
base::Result<VerifiedTrust> VerifyArtifactTrust(const VerifiedConnection& connection,
                                                const VerifiedArtifactProfile& profile,
                                                std::string_view role, uint64_t current_ms);

// The signed Registry service authority of a connection information's body under a decoded
// profile, completed with the Relay endpoint and the Security node that the body's node statement
// vouches for.
base::Result<producerAuthorityObjects> verifyConnectionAuthorityObjects(
    const ArtifactTrustProfile& profile, std::string_view role, uint64_t current_ms,
    const cspconnectioninfo::Body& body);

}  // namespace cspconnectioninfo

#endif  // COMPANION_E2EE_CSPCONNECTIONINFO_VERIFIED_TRUST_H_
