#ifndef COMPANION_E2EE_CSPCONNECTIONINFO_VERIFIED_PRODUCER_TRUST_H_
#define COMPANION_E2EE_CSPCONNECTIONINFO_VERIFIED_PRODUCER_TRUST_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/producer_authority.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "streaming-worker/continuous/clock.h"

namespace cspconnectioninfo {

inline constexpr std::string_view kProducerAuthorityIdentityDomain =
    "TW verified producer authority identity v1";

inline const base::Error& ErrProducerAuthorityUnavailable =
    base::Sentinel("producer Registry authority unavailable");
inline const base::Error& ErrProducerAuthorityExpired =
    base::Sentinel("producer Registry authority expired");
inline const base::Error& ErrProducerSecurityNodeUnavailable =
    base::Sentinel("producer Security node authority unavailable");
inline const base::Error& ErrProducerAuthorityIdentityUnavailable =
    base::Sentinel("producer Registry authority identity unavailable");
inline const base::Error& ErrSelectedSecurityNodeUnavailable =
    base::Sentinel("selected producer Security node unavailable");
inline const base::Error& ErrSelectedSecurityNodeRejected =
    base::Sentinel("selected producer Security node rejected");
inline const base::Error& ErrSecurityNodeProducerAuthorityUnavailable =
    base::Sentinel("Security node producer authority unavailable");

// The digest that identifies a whole producer authority. All zero is no identity.
struct ProducerAuthorityIdentity {
  std::array<uint8_t, 32> digest{};

  // False when this digest is all zero, even against itself.
  bool Equal(const ProducerAuthorityIdentity& other) const;
};

// The record whose exact encoding is hashed into a ProducerAuthorityIdentity.
struct ProducerAuthorityIdentityBody {
  std::string Domain;
  uint64_t Version = 0;
  std::string ProductRole;
  cspwire::ByteString ArtifactBuildID;
  std::string Channel;
  cspidentity::Binding Companion;
  ArtifactRootEntry Root;
  ServiceRoutingManifestBody Manifest;
  cspregistrytrust::RegistryTrustBundle RegistryBundle;
  FixedServiceEndpoint RegistryEndpoint;
  FixedServiceEndpoint RelayEndpoint;
  ServiceRoutingManifestEnvelope ManifestEnvelope;
  RegistryBundleUpdateEnvelope RegistryBundleEnvelope;
  uint64_t MaximumExpiresAtMS = 0;
  cspwire::ByteString SecurityNodeStatement;

  using T = ProducerAuthorityIdentityBody;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "ProductRole", &T::ProductRole),
      cspwire::Field(4, "ArtifactBuildID", &T::ArtifactBuildID),
      cspwire::Field(5, "Channel", &T::Channel),
      cspwire::Field(6, "Companion", &T::Companion),
      cspwire::Field(7, "Root", &T::Root),
      cspwire::Field(8, "Manifest", &T::Manifest),
      cspwire::Field(9, "RegistryBundle", &T::RegistryBundle),
      cspwire::Field(10, "RegistryEndpoint", &T::RegistryEndpoint),
      cspwire::Field(11, "RelayEndpoint", &T::RelayEndpoint),
      cspwire::Field(12, "ManifestEnvelope", &T::ManifestEnvelope),
      cspwire::Field(13, "RegistryBundleEnvelope", &T::RegistryBundleEnvelope),
      cspwire::Field(14, "MaximumExpiresAtMS", &T::MaximumExpiresAtMS),
      cspwire::Field(15, "SecurityNodeStatement", &T::SecurityNodeStatement, cspwire::kOmitEmpty),
  };
};

// The issuing Companion's view of the Registry service authority: what it puts into the
// connection information it issues (its build and channel, its binding, the verified root,
// manifest, bundle and endpoints, the selected security node and the two signed envelopes as
// received) and the latest expiry such a connection information may carry. Immutable; every
// accessor hands out a copy, and the checks run again at each use.
class VerifiedProducerTrust {
 public:
  // The empty value, whose checks all fail.
  VerifiedProducerTrust() = default;

  std::string ProductRole() const;
  std::string Channel() const;
  std::array<uint8_t, 32> ArtifactUpdateSHA256() const;
  uint64_t MaximumConnectionExpiryMS() const;
  bool MatchesCompanion(const cspidentity::Binding& binding) const;
  // Copies of the two envelopes; two empty envelopes and an error when the structure fails.
  base::Result<std::pair<ServiceRoutingManifestEnvelope, RegistryBundleUpdateEnvelope>>
  ProducerEnvelopeObjects() const;
  base::Result<ProducerAuthorityIdentity> AuthorityIdentity() const;
  base::Status RequireCurrentAt(continuous::WallTime at) const;
  // A copy of this record that carries `node` as its security node, verified afresh under this
  // record; this record stays as it is.
  base::Result<VerifiedProducerTrust> SelectSecurityNodeAt(const VerifiedSecurityNodeTrust& node,
                                                           continuous::WallTime at) const;

  cspidentity::Binding Companion() const { return companion_; }
  ArtifactRootEntry Root() const { return root_; }
  ServiceRoutingManifestBody Manifest() const { return cloneManifest(manifest_); }
  cspregistrytrust::RegistryTrustBundle RegistryBundle() const { return registry_bundle_; }
  FixedServiceEndpoint RegistryEndpoint() const { return registry_endpoint_; }
  FixedServiceEndpoint RelayEndpoint() const { return relay_endpoint_; }

 private:
  friend base::Result<VerifiedProducerTrust> NewVerifiedProducerTrust(
      const ArtifactTrustProfile& profile, const cspidentity::Binding& companion, uint64_t at_ms,
      const ServiceRoutingManifestEnvelope& manifest_envelope,
      const RegistryBundleUpdateEnvelope& bundle_envelope, base::ByteSpan registry_endpoint_id,
      const FixedServiceEndpoint& relay_endpoint);
  friend base::Result<VerifiedSecurityNodeTrust> VerifySecurityNodeForProducerAt(
      base::ByteSpan statement, const VerifiedProducerTrust& producer, continuous::WallTime now);

  base::Status validServiceAt(uint64_t t_ms, bool with_time) const;
  base::Status validAt(uint64_t t_ms, bool with_time) const;
  bool Structured() const { return validAt(0, false).has_value(); }

  std::array<uint8_t, 32> artifact_build_id_{};
  std::array<uint8_t, 32> artifact_update_sha256_{};
  std::string channel_;
  cspidentity::Binding companion_;
  ArtifactRootEntry root_;
  ServiceRoutingManifestBody manifest_;
  cspregistrytrust::RegistryTrustBundle registry_bundle_;
  FixedServiceEndpoint registry_endpoint_;
  FixedServiceEndpoint relay_endpoint_;
  VerifiedSecurityNodeTrust security_node_;
  ServiceRoutingManifestEnvelope manifest_envelope_;
  RegistryBundleUpdateEnvelope registry_bundle_envelope_;
  uint64_t maximum_expires_at_ms_ = 0;
};

// Verifies the producer's service authority from its own profile (role "tw-companion") at `at_ms`
// for the realm of its binding, with product root selection, and records the relay endpoint the
// producer is configured with. The result carries no security node yet, so its structure checks
// fail until SelectSecurityNodeAt completes it (and then replaces the relay endpoint by the
// node's).
base::Result<VerifiedProducerTrust> NewVerifiedProducerTrust(
    const ArtifactTrustProfile& profile, const cspidentity::Binding& companion, uint64_t at_ms,
    const ServiceRoutingManifestEnvelope& manifest_envelope,
    const RegistryBundleUpdateEnvelope& bundle_envelope, base::ByteSpan registry_endpoint_id,
    const FixedServiceEndpoint& relay_endpoint);

// Verifies a security node statement under a producer trust.
base::Result<VerifiedSecurityNodeTrust> VerifySecurityNodeForProducerAt(
    base::ByteSpan statement, const VerifiedProducerTrust& producer, continuous::WallTime now);

}  // namespace cspconnectioninfo

#endif  // COMPANION_E2EE_CSPCONNECTIONINFO_VERIFIED_PRODUCER_TRUST_H_
