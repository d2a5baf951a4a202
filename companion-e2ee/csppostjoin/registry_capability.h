#ifndef COMPANION_E2EE_CSPPOSTJOIN_REGISTRY_CAPABILITY_H_
#define COMPANION_E2EE_CSPPOSTJOIN_REGISTRY_CAPABILITY_H_

// The Registry's view of a post-Join route capability: it has only the capability envelope, the
// Companion's identity key and, for a retry controller, the Companion's status-2 retry release.
// The prepared route set hands the same projection of its own capabilities to the Registry client.

#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/csppostjoin/context_records.h"
#include "companion-e2ee/csppostjoin/route_capability.h"

namespace csppostjoin {

inline const base::Error& ErrRegistryCapabilityVerification =
    base::Sentinel("Registry capability verification rejected");
inline const base::Error& ErrRegistryCapabilityUnavailable =
    base::Sentinel("Registry capability authority unavailable");
inline const base::Error& ErrRegistryCapabilityAuthority =
    base::Sentinel("Registry capability authority rejected");
inline const base::Error& ErrRegistryCapabilityServiceAuthority =
    base::Sentinel("Registry capability service authority rejected");
inline const base::Error& ErrRegistryRetryRelease =
    base::Sentinel("Registry retry release rejected");
inline const base::Error& ErrRegistryRetryReleaseCapability =
    base::Sentinel("Registry retry release capability rejected");
inline const base::Error& ErrRegistryRetryReleaseBinding =
    base::Sentinel("Registry retry release binding rejected");
inline const base::Error& ErrRegistryRetryReleaseSignature =
    base::Sentinel("Registry retry release signature rejected");

// A plain value, never encoded; every byte string is the caller's own copy.
struct RegistryCapabilityProjection {
  RouteCapabilityBody Body;
  ArtifactServiceAuthority Authority;
  csppostjoin::Digest Digest{};
};

// A handle around one verified capability. Immutable; copies share it. It has no codec: it is
// verified from the envelope every time it is needed, never stored.
class RegistryVerifiedCapability {
 public:
  RegistryVerifiedCapability() = default;

  base::Result<RegistryCapabilityProjection> Projection() const;

 private:
  friend base::Result<RegistryVerifiedCapability> VerifyRegistryCapability(base::ByteSpan,
                                                                           base::ByteSpan);
  friend base::Result<Digest> VerifyRegistryRetryRelease(base::ByteSpan,
                                                         const RegistryVerifiedCapability&,
                                                         base::ByteSpan, uint64_t);
  friend class PreparedRouteSet;

  explicit RegistryVerifiedCapability(VerifiedCapabilityRef capability)
      : capability_(std::move(capability)) {}

  VerifiedCapabilityRef capability_;
};

base::Result<RegistryVerifiedCapability> VerifyRegistryCapability(base::ByteSpan envelope,
                                                                  base::ByteSpan companion_key);

// The release digest, when the release is signed by the capability's signer, binds the retry
// capability and is valid at `now_ms` (Unix ms).
base::Result<Digest> VerifyRegistryRetryRelease(base::ByteSpan release,
                                                const RegistryVerifiedCapability& capability,
                                                base::ByteSpan companion_key, uint64_t now_ms);

ArtifactServiceAuthority artifactAuthorityFromCapability(const RouteCapabilityBody& body);
// A deep copy; the record's byte strings own their storage, so a copy is one.
inline RouteCapabilityBody cloneRouteCapabilityBody(const RouteCapabilityBody& body) {
  return body;
}

}  // namespace csppostjoin

#endif  // COMPANION_E2EE_CSPPOSTJOIN_REGISTRY_CAPABILITY_H_
