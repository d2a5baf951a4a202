/*
 * Judges a root-signed routing manifest in two independent halves. One checks its fields, validity
 * window and endpoints, stopping at the first failure; the other checks an Ed25519 signature over
 * raw body bytes without looking at any field. Neither result implies the other.
 */
#include "companion-e2ee/cspconnectioninfo/service_routing_manifest.h"

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspconnectioninfo/artifact_trust_profile.h"
#include "companion-e2ee/cspwire/label.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspconnectioninfo {

bool signedUpdateWindowHolds(uint64_t issued_at_ms, uint64_t not_before_ms, uint64_t expires_at_ms,
                             std::string_view channel, uint64_t t_ms) {
  if (issued_at_ms > continuous::kMaxUnixMS || not_before_ms > continuous::kMaxUnixMS ||
      expires_at_ms > continuous::kMaxUnixMS || t_ms > continuous::kMaxUnixMS) {
    return false;
  }
  if (issued_at_ms > not_before_ms || not_before_ms > expires_at_ms) return false;
  // Any channel other than kChannelTest, an unknown one included, gets the shorter limit.
  uint64_t lifetime =
      channel == kChannelTest ? kMaxTestSignedUpdateLifetimeMS : kMaxSignedUpdateLifetimeMS;
  // Cannot wrap, because the order check above leaves issue at or before expiry.
  if (expires_at_ms - issued_at_ms > lifetime) return false;
  // Comparing first keeps the unsigned subtraction from wrapping. With a start of 500000, a time
  // of 380000 is exactly 120000 early and passes; 379999 fails.
  if (t_ms < not_before_ms && not_before_ms - t_ms > kSignedUpdateClockSkewMS) return false;
  if (t_ms > expires_at_ms && t_ms - expires_at_ms > kSignedUpdateClockSkewMS) return false;
  return true;
}

base::Status ServiceRoutingManifestBody::validate(std::string_view channel, uint64_t t_ms) const {
  bool fields = Domain == kServiceRoutingManifestDomain && Version == 1 &&
                cspidentity::Realm(Audience).Validate() && Realm.Validate() && RootEpoch >= 1 &&
                RootEpoch <= continuous::kMaxUnixMS && RootKeyID.size() == 32 &&
                ManifestRevision >= 1 && ManifestRevision <= continuous::kMaxUnixMS &&
                RegistryEndpoints.size() >= 1 && RegistryEndpoints.size() <= kMaxRegistryEndpoints;
  if (!fields || !signedUpdateWindowHolds(IssuedAtMS, NotBeforeMS, ExpiresAtMS, channel, t_ms)) {
    return base::Fail(ErrServiceRoutingManifest);
  }
  for (size_t i = 0; i < RegistryEndpoints.size(); ++i) {
    const FixedServiceEndpoint& endpoint = RegistryEndpoints[i];
    if (!endpoint.validate(channel, kServicePublicIdentity)) {
      return base::Fail(ErrServiceRoutingEndpoint);
    }
    // Looking only at earlier entries covers each pair once, so four endpoints need six
    // comparisons at most.
    for (size_t j = 0; j < i; ++j) {
      if (base::ConstantTimeEqual(RegistryEndpoints[j].EndpointID, endpoint.EndpointID)) {
        return base::Fail(ErrDuplicateServiceEndpointID);
      }
    }
  }
  return base::Ok();
}

base::Status verifyUpdateSignature(std::string_view label, base::ByteSpan body,
                                   base::ByteSpan signature, base::ByteSpan public_key) {
  // Wrong sizes give the same error as a bad signature, and the verifier is not called with them.
  if (signature.size() != primitives::kEd25519SignatureSize ||
      public_key.size() != primitives::kEd25519PublicKeySize) {
    return base::Fail(ErrSignedTrustUpdateSignature);
  }
  // The message buffer wipes itself.
  if (!primitives::Ed25519Verify(public_key, cspwire::LabeledInput(label, body), signature)) {
    return base::Fail(ErrSignedTrustUpdateSignature);
  }
  return base::Ok();
}

ServiceRoutingManifestBody cloneManifest(const ServiceRoutingManifestBody& manifest) {
  // Records hold their byte strings and lists by value, so a copy shares no storage.
  return manifest;
}

}  // namespace cspconnectioninfo
