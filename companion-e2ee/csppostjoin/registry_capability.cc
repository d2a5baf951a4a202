/*
 * Turns a signed capability envelope into the projection the Registry works from, and checks a
 * retry release against that capability. Both later steps take the handle around a verified
 * capability and refuse a default-constructed one. The release check goes through Projection, so
 * the decoded body and the digest come from the same capability. Failures from lower layers are
 * replaced by this module's own errors.
 */
#include "companion-e2ee/csppostjoin/registry_capability.h"

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/csppostjoin/status2_records.h"
#include "companion-e2ee/cspwire/label.h"

namespace csppostjoin {

ArtifactServiceAuthority artifactAuthorityFromCapability(const RouteCapabilityBody& body) {
  ArtifactServiceAuthority authority;
  // Set by hand because CopySameNamedFields skips the label.
  authority.Domain = kArtifactServiceAuthorityDomain;
  CopySameNamedFields(body, authority);
  return authority;
}

base::Result<RegistryVerifiedCapability> VerifyRegistryCapability(base::ByteSpan envelope,
                                                                  base::ByteSpan companion_key) {
  auto capability = verifyCapability(envelope, companion_key);
  if (!capability) return base::Fail(ErrRegistryCapabilityVerification);
  return RegistryVerifiedCapability(std::move(*capability));
}

base::Result<RegistryCapabilityProjection> RegistryVerifiedCapability::Projection() const {
  if (capability_ == nullptr) return base::Fail(ErrRegistryCapabilityUnavailable);
  auto body = capabilityBody(capability_);
  if (!body) return base::Fail(ErrRegistryCapabilityAuthority);
  RegistryCapabilityProjection projection;
  projection.Authority = artifactAuthorityFromCapability(*body);
  // Only success matters here; the digest itself is dropped.
  if (!ArtifactServiceAuthorityDigest(projection.Authority)) {
    return base::Fail(ErrRegistryCapabilityServiceAuthority);
  }
  // Moved last, because the authority above is copied out of this body.
  projection.Body = std::move(*body);
  projection.Digest = capability_->digest();
  return projection;
}

base::Result<Digest> VerifyRegistryRetryRelease(base::ByteSpan release,
                                                const RegistryVerifiedCapability& capability,
                                                base::ByteSpan companion_key, uint64_t now_ms) {
  const VerifiedCapabilityRef& verified = capability.capability_;
  if (verified == nullptr || companion_key.size() != 32 ||
      !Same(companion_key, verified->signer())) {
    return base::Fail(ErrRegistryRetryRelease);
  }
  auto projection = capability.Projection();
  if (!projection || projection->Body.Role != kRoleRetry) {
    return base::Fail(ErrRegistryRetryReleaseCapability);
  }
  const RouteCapabilityBody& cap = projection->Body;
  auto envelope = decodeStatus2ReleaseEnvelope(release);
  if (!envelope) return base::Fail(ErrRegistryRetryRelease);
  auto body = decodeStatus2RouteReleaseBody(envelope->Body);
  // The release may not outlive the capability: if that ends at 5000, a release ending at 5001 is
  // refused. Both ends of the release's own window are inclusive.
  if (!body || !Same(body->RetryCapabilitySHA256, projection->Digest) ||
      !releaseNamesCapability(*body, cap) || body->ExpiresAtMS > cap.ExpiresAtMS ||
      now_ms < body->IssuedAtMS || now_ms > body->ExpiresAtMS) {
    return base::Fail(ErrRegistryRetryReleaseBinding);
  }
  // The signature covers the body bytes as they arrived, under the release label, not a
  // re-encoding.
  const base::SecureBytes message = cspwire::LabeledInput(kReleaseDomain, envelope->Body);
  if (!primitives::Ed25519Verify(companion_key, message, envelope->Signature)) {
    return base::Fail(ErrRegistryRetryReleaseSignature);
  }
  return primitives::Sha256(release);
}

}  // namespace csppostjoin
