#ifndef COMPANION_E2EE_CSPCONNECTIONINFO_SERVICE_ROUTING_MANIFEST_H_
#define COMPANION_E2EE_CSPCONNECTIONINFO_SERVICE_ROUTING_MANIFEST_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspidentity/realm.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/envelope.h"

namespace cspconnectioninfo {

inline constexpr std::string_view kServiceRoutingManifestDomain = "TW service routing manifest v1";
inline constexpr std::string_view kRegistryBundleUpdateDomain = "TW Registry bundle update v1";

inline constexpr size_t kMaxSignedUpdateBodySize = 6144;
inline constexpr size_t kMaxBundleUpdateEnvelopeSize = 6272;
inline constexpr size_t kMaxUpdateBundleSize = 4096;
inline constexpr size_t kMaxRegistryEndpoints = 4;
inline constexpr uint64_t kMaxSignedUpdateLifetimeMS = 2678400000;        // 31 days
inline constexpr uint64_t kMaxTestSignedUpdateLifetimeMS = 347846400000;  // 4026 days
inline constexpr uint64_t kSignedUpdateClockSkewMS = 120000;

inline const base::Error& ErrServiceRoutingManifest =
    base::Sentinel("service routing manifest rejected");
inline const base::Error& ErrServiceRoutingEndpoint =
    base::Sentinel("service routing endpoint rejected");
inline const base::Error& ErrDuplicateServiceEndpointID =
    base::Sentinel("duplicate service endpoint id");
inline const base::Error& ErrSignedTrustUpdateSignature =
    base::Sentinel("signed trust update signature rejected");

// A root-signed object as it travels: the exact body bytes and the root's signature over the
// body's domain label, a zero byte and those bytes.
using ServiceRoutingManifestEnvelope = cspwire::Envelope;
using RegistryBundleUpdateEnvelope = cspwire::Envelope;

// Where the Registry's public identity service of one realm can be reached, signed by the
// audience's artifact root for a bounded time.
struct ServiceRoutingManifestBody {
  std::string Domain;
  uint64_t Version = 0;
  std::string Audience;
  cspidentity::Realm Realm;
  uint64_t RootEpoch = 0;
  cspwire::ByteString RootKeyID;
  uint64_t ManifestRevision = 0;
  uint64_t IssuedAtMS = 0;
  uint64_t NotBeforeMS = 0;
  uint64_t ExpiresAtMS = 0;
  cspwire::List<FixedServiceEndpoint> RegistryEndpoints;

  using T = ServiceRoutingManifestBody;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "Audience", &T::Audience),
      cspwire::Field(4, "Realm", &T::Realm),
      cspwire::Field(5, "RootEpoch", &T::RootEpoch),
      cspwire::Field(6, "RootKeyID", &T::RootKeyID),
      cspwire::Field(7, "ManifestRevision", &T::ManifestRevision),
      cspwire::Field(8, "IssuedAtMS", &T::IssuedAtMS),
      cspwire::Field(9, "NotBeforeMS", &T::NotBeforeMS),
      cspwire::Field(10, "ExpiresAtMS", &T::ExpiresAtMS),
      cspwire::Field(11, "RegistryEndpoints", &T::RegistryEndpoints),
  };

  // The manifest's own rules at `t_ms` for an artifact of `channel`: fields, validity window and
  // every endpoint. Signature and root are the business of the authority verification.
  base::Status validate(std::string_view channel, uint64_t t_ms) const;
};

// The Registry's trust bundle as the audience's root hands it out, with its digest and a bounded
// validity.
struct RegistryBundleUpdateBody {
  std::string Domain;
  uint64_t Version = 0;
  std::string Audience;
  uint64_t RootEpoch = 0;
  cspwire::ByteString RootKeyID;
  cspwire::ByteString Bundle;
  cspwire::ByteString BundleSHA256;
  uint64_t IssuedAtMS = 0;
  uint64_t NotBeforeMS = 0;
  uint64_t ExpiresAtMS = 0;

  using T = RegistryBundleUpdateBody;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "Audience", &T::Audience),
      cspwire::Field(4, "RootEpoch", &T::RootEpoch),
      cspwire::Field(5, "RootKeyID", &T::RootKeyID),
      cspwire::Field(6, "Bundle", &T::Bundle),
      cspwire::Field(7, "BundleSHA256", &T::BundleSHA256),
      cspwire::Field(8, "IssuedAtMS", &T::IssuedAtMS),
      cspwire::Field(9, "NotBeforeMS", &T::NotBeforeMS),
      cspwire::Field(10, "ExpiresAtMS", &T::ExpiresAtMS),
  };
};

// The validity window that manifests and bundle updates share: ordered times, a lifetime of at
// most 31 days from issue (4026 days on the "test" channel), and 120 s of clock skew tolerated
// at both ends.
bool signedUpdateWindowHolds(uint64_t issued_at_ms, uint64_t not_before_ms, uint64_t expires_at_ms,
                             std::string_view channel, uint64_t t_ms);

// Plain Ed25519 over `label`, a zero byte and `body`, under a 32-byte key.
base::Status verifyUpdateSignature(std::string_view label, base::ByteSpan body,
                                   base::ByteSpan signature, base::ByteSpan public_key);

// An independent copy for code that may keep or change it.
ServiceRoutingManifestBody cloneManifest(const ServiceRoutingManifestBody& manifest);

}  // namespace cspconnectioninfo

#endif  // COMPANION_E2EE_CSPCONNECTIONINFO_SERVICE_ROUTING_MANIFEST_H_
