/*
 * Turns a signed bundle update and a signed routing manifest into one producerAuthorityObjects, or
 * into the error of the first check that fails. The update comes first: its audience selects a
 * root from the profile, and that root's key then checks both signatures. Later steps read what
 * earlier ones stored in the local result, so the order of the checks matters, and the caller
 * receives that result on success alone. The last step makes the earliest expiry among the parts
 * the limit of the whole.
 */
#include "companion-e2ee/cspconnectioninfo/producer_authority.h"

#include <algorithm>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspconnectioninfo/record_checks.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspconnectioninfo {

// Scans for the key whose KeyID equals PreferredKeyID; the first match wins. The bool tells a
// missing key, or an id that is not 32 bytes long, from a NotAfterMS that happens to be 0.
std::pair<uint64_t, bool> preferredRegistryKeyNotAfter(
    const cspregistrytrust::RegistryTrustBundle& bundle) {
  if (bundle.PreferredKeyID.size() != 32) return {0, false};
  for (const cspregistrytrust::RegistryTrustKey& key : bundle.Keys) {
    if (Equal32(key.KeyID, bundle.PreferredKeyID)) return {key.NotAfterMS, true};
  }
  return {0, false};
}

base::Result<producerAuthorityObjects> verifyRegistryServiceAuthorityObjects(
    const ArtifactTrustProfile& profile, std::string_view role, uint64_t at_ms,
    const cspidentity::Realm& realm, const ServiceRoutingManifestEnvelope& manifest_envelope,
    const RegistryBundleUpdateEnvelope& bundle_envelope, base::ByteSpan registry_endpoint_id,
    bool registry_discovery) {
  if (at_ms > continuous::kMaxUnixMS || !realm.Validate() || registry_endpoint_id.size() != 32 ||
      !SignedUpdateShape(manifest_envelope) || !SignedUpdateShape(bundle_envelope)) {
    return base::Fail(ErrSignedArtifactAuthority);
  }
  producerAuthorityObjects out;

  RegistryBundleUpdateBody update;
  // The body is decoded before its signature is checked because its Audience selects the root that
  // holds the key. No other field is used until the signature holds.
  if (!cspwire::UnmarshalExact(bundle_envelope.Body, update)) return base::Fail(ErrRegistryUpdate);
  auto root = registry_discovery ? profile.rootForRegistryDiscovery(update.Audience, at_ms, role)
                                 : profile.rootForProduct(update.Audience, at_ms, role);
  if (!root) return base::Fail(ErrRegistryUpdate);
  out.root = std::move(*root);
  if (!verifyUpdateSignature(kRegistryBundleUpdateDomain, bundle_envelope.Body,
                             bundle_envelope.Signature, out.root.PublicKey)) {
    return base::Fail(ErrRegistryUpdate);
  }
  if (update.Domain != kRegistryBundleUpdateDomain || update.Version != 1 ||
      update.Audience != out.root.Audience || update.RootEpoch != out.root.RootEpoch ||
      !Equal32(update.RootKeyID, out.root.RootKeyID) || update.Bundle.empty() ||
      update.Bundle.size() > kMaxUpdateBundleSize || update.BundleSHA256.size() != 32) {
    return base::Fail(ErrRegistryUpdate);
  }
  out.bundleSHA256 = primitives::Sha256(update.Bundle);
  if (!base::ConstantTimeEqual(out.bundleSHA256, update.BundleSHA256) ||
      !signedUpdateWindowHolds(update.IssuedAtMS, update.NotBeforeMS, update.ExpiresAtMS,
                               profile.Channel, at_ms)) {
    return base::Fail(ErrRegistryUpdate);
  }

  std::optional<continuous::WallTime> at = continuous::WallTimeOfMS(at_ms);
  // The test of at must stand before *at is evaluated. ValidateAt receives the bundle's own
  // Revision, so no revision from the caller is applied here.
  if (!cspwire::UnmarshalExact(update.Bundle, out.bundle) ||
      out.bundle.Audience != out.root.Audience || !at ||
      !out.bundle.ValidateAt(*at, out.bundle.Revision)) {
    return base::Fail(ErrRegistryBundle);
  }

  if (!verifyUpdateSignature(kServiceRoutingManifestDomain, manifest_envelope.Body,
                             manifest_envelope.Signature, out.root.PublicKey)) {
    return base::Fail(ErrServiceManifestSignature);
  }
  out.manifestSHA256 = primitives::Sha256(manifest_envelope.Body);

  {
    // Encodes the whole envelope, signature included, so this digest changes with the signature,
    // unlike bundleSHA256, which covers the bundle bytes alone.
    base::SecureBytes encoded;
    if (!cspwire::MarshalExactTo(bundle_envelope, encoded) || encoded.empty() ||
        encoded.size() > kMaxBundleUpdateEnvelopeSize) {
      return base::Fail(ErrRegistryUpdateEnvelope);
    }
    out.artifactUpdateSHA256 = primitives::Sha256(encoded);
  }

  if (!cspwire::UnmarshalExact(manifest_envelope.Body, out.manifest)) {
    return base::Fail(ErrServiceManifestEncoding);
  }
  if (!out.manifest.validate(profile.Channel, at_ms)) {
    return base::Fail(ErrServiceManifestValidity);
  }
  // The signature shows that the root signed this manifest, not that it did so for the audience,
  // realm and root epoch in use, so these are compared one by one.
  if (out.manifest.Audience != out.root.Audience) return base::Fail(ErrServiceManifestAudience);
  if (!(out.manifest.Realm == realm)) return base::Fail(ErrServiceManifestRealm);
  if (out.manifest.RootEpoch != out.root.RootEpoch ||
      !Equal32(out.manifest.RootKeyID, out.root.RootKeyID)) {
    return base::Fail(ErrServiceManifestRoot);
  }

  auto endpoint = std::find_if(
      out.manifest.RegistryEndpoints.begin(), out.manifest.RegistryEndpoints.end(),
      [&](const FixedServiceEndpoint& e) { return Equal32(e.EndpointID, registry_endpoint_id); });
  if (endpoint == out.manifest.RegistryEndpoints.end()) return base::Fail(ErrRegistryEndpoint);
  out.registryEndpoint = *endpoint;

  auto [preferred_not_after, found] = preferredRegistryKeyNotAfter(out.bundle);
  if (!found) return base::Fail(ErrRegistryPreferredKey);
  out.maximumExpiresAtMS = std::min(
      {out.root.NotAfterMS, update.ExpiresAtMS, out.manifest.ExpiresAtMS, preferred_not_after});
  // An update that expired 120000 ms ago can still pass its window check, which allows for clock
  // skew, but at_ms then exceeds this minimum and the call fails. An at_ms equal to the minimum
  // passes.
  if (at_ms > out.maximumExpiresAtMS) return base::Fail(ErrArtifactAuthorityExpired);
  return out;
}

}  // namespace cspconnectioninfo
