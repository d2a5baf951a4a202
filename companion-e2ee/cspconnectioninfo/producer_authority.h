#ifndef COMPANION_E2EE_CSPCONNECTIONINFO_PRODUCER_AUTHORITY_H_
#define COMPANION_E2EE_CSPCONNECTIONINFO_PRODUCER_AUTHORITY_H_

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/artifact_trust_profile.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspconnectioninfo/security_node_trust.h"
#include "companion-e2ee/cspconnectioninfo/service_routing_manifest.h"
#include "companion-e2ee/cspidentity/realm.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"

namespace cspconnectioninfo {

inline const base::Error& ErrSignedArtifactAuthority =
    base::Sentinel("signed artifact authority rejected");
inline const base::Error& ErrRegistryUpdate = base::Sentinel("Registry update rejected");
inline const base::Error& ErrRegistryBundle = base::Sentinel("Registry bundle rejected");
inline const base::Error& ErrServiceManifestSignature =
    base::Sentinel("service manifest signature rejected");
inline const base::Error& ErrRegistryUpdateEnvelope =
    base::Sentinel("Registry update envelope rejected");
inline const base::Error& ErrServiceManifestEncoding =
    base::Sentinel("service manifest encoding rejected");
inline const base::Error& ErrServiceManifestValidity =
    base::Sentinel("service manifest validity rejected");
inline const base::Error& ErrServiceManifestAudience =
    base::Sentinel("service manifest audience rejected");
inline const base::Error& ErrServiceManifestRealm =
    base::Sentinel("service manifest realm rejected");
inline const base::Error& ErrServiceManifestRoot = base::Sentinel("service manifest root rejected");
inline const base::Error& ErrRegistryEndpoint = base::Sentinel("Registry endpoint rejected");
inline const base::Error& ErrRegistryPreferredKey =
    base::Sentinel("Registry preferred key rejected");
inline const base::Error& ErrArtifactAuthorityExpired =
    base::Sentinel("artifact authority expired");

// The Registry service authority verified from a profile, a signed routing manifest and a signed
// bundle update: the root that signed both, what they carry, the Registry endpoint asked for, the
// digests other records name them by, and the latest time until which all of it holds. The relay
// endpoint and security node are filled in by whoever verifies a node statement under it.
struct producerAuthorityObjects {
  ArtifactRootEntry root;
  std::array<uint8_t, 32> artifactUpdateSHA256{};
  ServiceRoutingManifestBody manifest;
  cspregistrytrust::RegistryTrustBundle bundle;
  FixedServiceEndpoint registryEndpoint;
  FixedServiceEndpoint relayEndpoint;
  VerifiedSecurityNodeTrust securityNode;
  std::array<uint8_t, 32> bundleSHA256{};
  std::array<uint8_t, 32> manifestSHA256{};
  uint64_t maximumExpiresAtMS = 0;
};

// The one ordered verification of the signed service authority. With `registry_discovery` the
// root is chosen for Registry discovery, otherwise for the product role; the first failure ends
// the call with its own text.
base::Result<producerAuthorityObjects> verifyRegistryServiceAuthorityObjects(
    const ArtifactTrustProfile& profile, std::string_view role, uint64_t at_ms,
    const cspidentity::Realm& realm, const ServiceRoutingManifestEnvelope& manifest_envelope,
    const RegistryBundleUpdateEnvelope& bundle_envelope, base::ByteSpan registry_endpoint_id,
    bool registry_discovery);

// The NotAfterMS of the bundle's preferred key, when the bundle holds it.
std::pair<uint64_t, bool> preferredRegistryKeyNotAfter(
    const cspregistrytrust::RegistryTrustBundle& bundle);

}  // namespace cspconnectioninfo

#endif  // COMPANION_E2EE_CSPCONNECTIONINFO_PRODUCER_AUTHORITY_H_
