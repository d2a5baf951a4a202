#ifndef COMPANION_E2EE_CSPCONNECTIONINFO_REGISTRY_BOOTSTRAP_TRUST_H_
#define COMPANION_E2EE_CSPCONNECTIONINFO_REGISTRY_BOOTSTRAP_TRUST_H_

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/artifact_trust_profile.h"
#include "companion-e2ee/cspconnectioninfo/producer_authority.h"
#include "streaming-worker/continuous/clock.h"

namespace cspconnectioninfo {

inline constexpr uint64_t kMinTimeBootstrapWindowMS = 4000;
inline constexpr uint64_t kMaxTimeBootstrapClockOffsetMS = 86400000;  // 24 hours

inline const base::Error& ErrRegistryBootstrapArtifact =
    base::Sentinel("Registry bootstrap artifact rejected");
inline const base::Error& ErrRegistryBootstrapSignedMaterial =
    base::Sentinel("Registry bootstrap signed material rejected");
inline const base::Error& ErrRegistryBootstrapAuthorityUnavailable =
    base::Sentinel("Registry bootstrap authority unavailable");
inline const base::Error& ErrRegistryBootstrapUpdateInactive =
    base::Sentinel("Registry bootstrap update inactive or expired");
inline const base::Error& ErrRegistryBootstrapAuthorityExpired =
    base::Sentinel("Registry bootstrap authority expired or rejected");
inline const base::Error& ErrRegistryTimeBootstrapMaterial =
    base::Sentinel("Registry time bootstrap material rejected");
inline const base::Error& ErrRegistryTimeBootstrapValidity =
    base::Sentinel("Registry time bootstrap validity rejected");
inline const base::Error& ErrRegistryTimeBootstrapClock =
    base::Sentinel("Registry time bootstrap clock outside supported range");
inline const base::Error& ErrRegistryTimeBootstrapUnavailable =
    base::Sentinel("Registry time bootstrap unavailable");
inline const base::Error& ErrSecurityNodeBootstrapAuthorityUnavailable =
    base::Sentinel("Security node bootstrap authority unavailable");

class VerifiedRegistryTimeBootstrap;

// What a program may believe about the Registry before it has learnt anything over the network:
// verified from the profile, manifest and bundle update it carries, it names the Registry
// endpoint to contact and the keys that sign the Registry's answers. Created only by
// verification and re-checked with RequireCurrentAt at every use; accessors that do not look at
// the seal return empty values from an empty trust.
class VerifiedRegistryBootstrapTrust {
 public:
  VerifiedRegistryBootstrapTrust() = default;

  base::Status RequireCurrentAt(continuous::WallTime at) const;
  // A new time bootstrap from this trust's own material, with `at` as the device time.
  base::Result<VerifiedRegistryTimeBootstrap> TimeQueryBootstrapAt(continuous::WallTime at) const;

  const std::string& ProductRole() const { return role_; }
  const std::string& Channel() const { return channel_; }
  cspidentity::Realm Realm() const { return material_.manifest.Realm; }
  ArtifactRootEntry Root() const { return material_.root; }
  ServiceRoutingManifestBody Manifest() const { return cloneManifest(material_.manifest); }
  cspregistrytrust::RegistryTrustBundle RegistryBundle() const { return material_.bundle; }
  FixedServiceEndpoint RegistryEndpoint() const { return material_.registryEndpoint; }
  // The latest expiry a security node statement verified under this trust may carry; 0 when not
  // sealed.
  uint64_t MaximumStatementExpiryMS() const { return sealed_ ? material_.maximumExpiresAtMS : 0; }
  std::array<uint8_t, 32> ArtifactUpdateSHA256() const {
    return sealed_ ? material_.artifactUpdateSHA256 : std::array<uint8_t, 32>{};
  }

  bool sealed() const { return sealed_; }
  const producerAuthorityObjects& material() const { return material_; }

 private:
  friend base::Result<VerifiedRegistryBootstrapTrust> verifyRegistryBootstrapArtifactsAt(
      base::ByteSpan profile, base::ByteSpan manifest, base::ByteSpan bundle_update,
      base::ByteSpan registry_endpoint_id, uint64_t at_ms, bool registry_discovery);

  bool sealed_ = false;
  std::string role_;
  std::string channel_;
  producerAuthorityObjects material_;
  VerifiedArtifactProfile profile_;
  ServiceRoutingManifestEnvelope manifest_envelope_;
  RegistryBundleUpdateEnvelope registry_bundle_envelope_;
};

// A bootstrap trust verified at an anchor: a time inside the window in which all the carried
// material is valid, at most 24 hours from the device clock, at which the Registry's public time
// service may be asked for the time.
class VerifiedRegistryTimeBootstrap {
 public:
  VerifiedRegistryTimeBootstrap() = default;

  // The authority and its anchor, while the authority is still current at the anchor.
  base::Result<std::pair<VerifiedRegistryBootstrapTrust, continuous::WallTime>> TimeQueryAuthority()
      const;

 private:
  friend base::Result<VerifiedRegistryTimeBootstrap> verifyRegistryTimeBootstrapArtifactsAt(
      base::ByteSpan profile, base::ByteSpan manifest, base::ByteSpan bundle_update,
      base::ByteSpan registry_endpoint_id, continuous::WallTime device_time,
      bool registry_discovery);

  VerifiedRegistryBootstrapTrust authority_;
  continuous::WallTime anchor_{};
};

// Verifies carried material at `at_ms`. With `registry_discovery` the profile must be of a
// discovery role (link, mobile, desktop), without it of a product role (relay, companion).
base::Result<VerifiedRegistryBootstrapTrust> verifyRegistryBootstrapArtifactsAt(
    base::ByteSpan profile, base::ByteSpan manifest, base::ByteSpan bundle_update,
    base::ByteSpan registry_endpoint_id, uint64_t at_ms, bool registry_discovery);

// Verifies carried material at an anchor chosen from the device time.
base::Result<VerifiedRegistryTimeBootstrap> verifyRegistryTimeBootstrapArtifactsAt(
    base::ByteSpan profile, base::ByteSpan manifest, base::ByteSpan bundle_update,
    base::ByteSpan registry_endpoint_id, continuous::WallTime device_time, bool registry_discovery);

// Verifies a security node statement under a bootstrap trust that is current at `now`.
base::Result<VerifiedSecurityNodeTrust> VerifySecurityNodeForBootstrapAt(
    base::ByteSpan statement, const VerifiedRegistryBootstrapTrust& trust,
    continuous::WallTime now);

}  // namespace cspconnectioninfo

#endif  // COMPANION_E2EE_CSPCONNECTIONINFO_REGISTRY_BOOTSTRAP_TRUST_H_
