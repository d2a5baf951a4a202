/*
 * Turns the profile, manifest and bundle update a program carries into a sealed bootstrap trust,
 * either at a time the caller gives or at an anchor worked out from the device clock. The anchor
 * path reads validity windows from bytes whose signatures are still unchecked, then hands the same
 * bytes to the direct path, which does the authority verification at that anchor. A sealed trust
 * keeps its signed envelopes and profile, so it can later repeat the anchor path from its own
 * material. RequireCurrentAt is the gate before a trust is used to verify a node statement or is
 * handed out for a time query.
 */
#include "companion-e2ee/cspconnectioninfo/registry_bootstrap_trust.h"

#include <algorithm>

#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspconnectioninfo {

namespace {

// One cap serves both the manifest and the update, and it is applied before either is decoded.
bool SizedMaterial(base::ByteSpan bytes) {
  return !bytes.empty() && bytes.size() <= kMaxBundleUpdateEnvelopeSize;
}

}  // namespace

// The time is taken as given and is not compared with a device clock here. Role, length and time
// checks come before decoding, and the seal is set last, so a failure on the way yields an error
// and no trust object.
base::Result<VerifiedRegistryBootstrapTrust> verifyRegistryBootstrapArtifactsAt(
    base::ByteSpan profile, base::ByteSpan manifest, base::ByteSpan bundle_update,
    base::ByteSpan registry_endpoint_id, uint64_t at_ms, bool registry_discovery) {
  auto token = decodeArtifactProfileToken(profile);
  if (!token) return base::Fail(ErrRegistryBootstrapArtifact);
  ArtifactTrustProfile decoded = *token->decode();
  bool role_fits = registry_discovery ? discoveryRole(decoded.ProductRole)
                                      : (decoded.ProductRole == kRoleRelay ||
                                         decoded.ProductRole == kRoleCompanion);
  if (!role_fits || registry_endpoint_id.size() != 32 || at_ms > continuous::kMaxUnixMS ||
      !SizedMaterial(manifest) || !SizedMaterial(bundle_update)) {
    return base::Fail(ErrRegistryBootstrapArtifact);
  }
  VerifiedRegistryBootstrapTrust out;
  ServiceRoutingManifestBody manifest_body;
  // The order matters: the manifest body can only be decoded once its envelope has been. At this
  // point the body is still unverified and serves only to supply the realm passed on below.
  if (!cspwire::UnmarshalExact(manifest, out.manifest_envelope_) ||
      !cspwire::UnmarshalExact(bundle_update, out.registry_bundle_envelope_) ||
      !cspwire::UnmarshalExact(out.manifest_envelope_.Body, manifest_body)) {
    return base::Fail(ErrRegistryBootstrapSignedMaterial);
  }
  // The realm is the manifest's own: bootstrap material routes for whatever realm it names.
  TW_ASSIGN_OR_RETURN(out.material_, verifyRegistryServiceAuthorityObjects(
                                         decoded, decoded.ProductRole, at_ms, manifest_body.Realm,
                                         out.manifest_envelope_, out.registry_bundle_envelope_,
                                         registry_endpoint_id, registry_discovery));
  out.sealed_ = true;
  out.role_ = decoded.ProductRole;
  out.channel_ = decoded.Channel;
  // The role and channel come from the decoded copy, so the token can be moved. It is kept because
  // TimeQueryBootstrapAt needs the encoded profile again.
  out.profile_ = std::move(*token);
  return out;
}

// Reads the update's window afresh from the stored envelope and tests it before the authority's
// expiry. The update's window allows clock skew and the expiry does not, so shortly after expiry
// the error is the authority one, and once the skew is used up it becomes the inactive-update one.
base::Status VerifiedRegistryBootstrapTrust::RequireCurrentAt(continuous::WallTime at) const {
  std::optional<uint64_t> at_ms = continuous::UsableUnixMS(at);
  if (!sealed_ || !at_ms || !validProductRole(role_)) {
    return base::Fail(ErrRegistryBootstrapAuthorityUnavailable);
  }
  RegistryBundleUpdateBody update;
  if (!cspwire::UnmarshalExact(registry_bundle_envelope_.Body, update) ||
      !signedUpdateWindowHolds(update.IssuedAtMS, update.NotBeforeMS, update.ExpiresAtMS, channel_,
                               *at_ms)) {
    return base::Fail(ErrRegistryBootstrapUpdateInactive);
  }
  if (*at_ms > material_.maximumExpiresAtMS || !material_.root.validateAt(*at_ms) ||
      !material_.manifest.validate(channel_, *at_ms) ||
      !material_.bundle.ValidateAt(at, material_.bundle.Revision)) {
    return base::Fail(ErrRegistryBootstrapAuthorityExpired);
  }
  return base::Ok();
}

// Role and endpoint id are not checked here but in the final call, so a profile of the wrong role
// comes back with ErrRegistryBootstrapArtifact, not with a time bootstrap error.
base::Result<VerifiedRegistryTimeBootstrap> verifyRegistryTimeBootstrapArtifactsAt(
    base::ByteSpan profile, base::ByteSpan manifest, base::ByteSpan bundle_update,
    base::ByteSpan registry_endpoint_id, continuous::WallTime device_time,
    bool registry_discovery) {
  const base::Error& rejected = ErrRegistryTimeBootstrapMaterial;
  std::optional<uint64_t> device_ms = continuous::UsableUnixMS(device_time);
  if (!device_ms || !SizedMaterial(manifest) || !SizedMaterial(bundle_update)) {
    return base::Fail(rejected);
  }
  auto token = decodeArtifactProfileToken(profile);
  if (!token) return base::Fail(rejected);
  ArtifactTrustProfile decoded = *token->decode();
  ServiceRoutingManifestEnvelope manifest_envelope;
  RegistryBundleUpdateEnvelope update_envelope;
  ServiceRoutingManifestBody manifest_body;
  RegistryBundleUpdateBody update;
  cspregistrytrust::RegistryTrustBundle bundle;
  // Each layer is decoded out of the one before it: envelope, body, then the bundle inside the
  // update body. The root count is bounded first because the loop below visits every root.
  if (decoded.Roots.empty() || decoded.Roots.size() > kMaxArtifactRoots ||
      !cspwire::UnmarshalExact(manifest, manifest_envelope) ||
      !cspwire::UnmarshalExact(bundle_update, update_envelope) ||
      !cspwire::UnmarshalExact(manifest_envelope.Body, manifest_body) ||
      !cspwire::UnmarshalExact(update_envelope.Body, update) || update.Bundle.empty() ||
      update.Bundle.size() > kMaxUpdateBundleSize ||
      !cspwire::UnmarshalExact(update.Bundle, bundle)) {
    return base::Fail(rejected);
  }

  // The window in which every piece of the material is valid at once. Every root counts, not only
  // the one that signs: the profile is judged as a whole when a root is selected.
  uint64_t start = std::max(manifest_body.NotBeforeMS, update.NotBeforeMS);
  uint64_t end = std::min(manifest_body.ExpiresAtMS, update.ExpiresAtMS);
  for (const ArtifactRootEntry& root : decoded.Roots) {
    start = std::max(start, root.NotBeforeMS);
    end = std::min(end, root.NotAfterMS);
  }
  bool preferred = false;
  for (const cspregistrytrust::RegistryTrustKey& key : bundle.Keys) {
    // Keys other than the preferred one do not narrow the window. If none matches, the material
    // has no usable window.
    if (!base::ConstantTimeEqual(key.KeyID, bundle.PreferredKeyID)) continue;
    preferred = true;
    start = std::max(start, key.NotBeforeMS);
    end = std::min(end, key.NotAfterMS);
  }
  // start > end must be tested before the subtraction, which is unsigned and would wrap to a huge
  // length. A window of exactly 4000 ms passes and one of 3999 ms fails.
  if (!preferred || start > end || end > continuous::kMaxUnixMS ||
      end - start < kMinTimeBootstrapWindowMS) {
    return base::Fail(ErrRegistryTimeBootstrapValidity);
  }

  // Clamps the device time into [start, end - 4000]; the length check above ensures that this
  // range is not empty. For a window of 10000 to 20000, a device time of 5000 gives 10000, 12000
  // stays 12000, and 18000 gives 16000.
  uint64_t anchor = std::min(std::max(*device_ms, start), end - kMinTimeBootstrapWindowMS);
  // Subtracts the smaller from the larger, since the values are unsigned. An offset of exactly 24
  // hours is still accepted.
  uint64_t offset = anchor > *device_ms ? anchor - *device_ms : *device_ms - anchor;
  std::optional<continuous::WallTime> anchor_time = continuous::WallTimeOfMS(anchor);
  if (offset > kMaxTimeBootstrapClockOffsetMS || !anchor_time) {
    return base::Fail(ErrRegistryTimeBootstrapClock);
  }
  VerifiedRegistryTimeBootstrap out;
  TW_ASSIGN_OR_RETURN(out.authority_, verifyRegistryBootstrapArtifactsAt(
                                          profile, manifest, bundle_update, registry_endpoint_id,
                                          anchor, registry_discovery));
  out.anchor_ = *anchor_time;
  return out;
}

// Needs only the seal, not currency, so a trust can still yield a bootstrap when the device time
// lies outside its window. The envelopes are encoded again and the whole verification is repeated.
base::Result<VerifiedRegistryTimeBootstrap> VerifiedRegistryBootstrapTrust::TimeQueryBootstrapAt(
    continuous::WallTime at) const {
  if (!sealed_) return base::Fail(ErrRegistryTimeBootstrapUnavailable);
  TW_ASSIGN_OR_RETURN(base::Bytes manifest, cspwire::MarshalExact(manifest_envelope_));
  TW_ASSIGN_OR_RETURN(base::Bytes update, cspwire::MarshalExact(registry_bundle_envelope_));
  return verifyRegistryTimeBootstrapArtifactsAt(profile_.Encoded(), manifest, update,
                                                material_.registryEndpoint.EndpointID, at,
                                                discoveryRole(role_));
}

base::Result<std::pair<VerifiedRegistryBootstrapTrust, continuous::WallTime>>
VerifiedRegistryTimeBootstrap::TimeQueryAuthority() const {
  // Currency is judged at the stored anchor, not at the present time, and a default-constructed
  // object fails here. The caller receives copies of both values.
  if (!continuous::UsableUnixMS(anchor_) || !authority_.RequireCurrentAt(anchor_)) {
    return base::Fail(ErrRegistryTimeBootstrapUnavailable);
  }
  return std::make_pair(authority_, anchor_);
}

base::Result<VerifiedSecurityNodeTrust> VerifySecurityNodeForBootstrapAt(
    base::ByteSpan statement, const VerifiedRegistryBootstrapTrust& trust,
    continuous::WallTime now) {
  // Whatever the reason the trust is not current, the caller sees this one error. Afterwards the
  // manifest digest, realm, channel and expiry cap all come from the trust, so the statement is
  // compared with them and cannot supply its own.
  if (!trust.RequireCurrentAt(now)) return base::Fail(ErrSecurityNodeBootstrapAuthorityUnavailable);
  const producerAuthorityObjects& material = trust.material();
  return verifySecurityNodeStatement(statement, material.root, material.bundle,
                                     material.manifestSHA256, material.manifest.Realm,
                                     trust.Channel(), material.maximumExpiresAtMS, now);
}

}  // namespace cspconnectioninfo
