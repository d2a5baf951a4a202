#ifndef COMPANION_E2EE_CSPREGISTRYTRUST_REGISTRY_TRUST_BUNDLE_H_
#define COMPANION_E2EE_CSPREGISTRYTRUST_REGISTRY_TRUST_BUNDLE_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "streaming-worker/continuous/clock.h"

namespace cspregistrytrust {

inline constexpr std::string_view kTrustKeyDomain = "TW public identity Registry trust key v1";
inline constexpr std::string_view kTrustBundleDomain =
    "TW public identity Registry trust bundle v1";
inline constexpr std::string_view kSigningKeyIDLabel =
    "TW public identity Registry signing key id v1";
inline constexpr size_t kMaxAudienceSize = 128;

inline const base::Error& ErrSigningKeyRejected = base::Sentinel("Registry signing key rejected");
inline const base::Error& ErrTrustBundleRejected = base::Sentinel("Registry trust bundle rejected");
inline const base::Error& ErrTrustKeyRejected = base::Sentinel("Registry trust key rejected");
inline const base::Error& ErrTrustKeyIDRejected = base::Sentinel("Registry trust key id rejected");
inline const base::Error& ErrDuplicateTrustKey = base::Sentinel("duplicate Registry trust key");
inline const base::Error& ErrPreferredKeyInactive =
    base::Sentinel("preferred Registry trust key not active");
inline const base::Error& ErrPreferredKeyMissing =
    base::Sentinel("preferred Registry trust key missing");

// A Registry audience: 1 to 128 printable ASCII characters without blanks.
bool validAudience(std::string_view audience);

// The identifier of a Registry signing key within its audience.
base::Result<std::array<uint8_t, 32>> RegistrySigningKeyID(std::string_view audience,
                                                           base::ByteSpan public_key);

// not_before_ms <= t < not_after_ms, for a set t and bounds within 2^63-1.
bool timeWithin(continuous::WallTime t, uint64_t not_before_ms, uint64_t not_after_ms);

// One Ed25519 key the Registry signs with, and when it may.
struct RegistryTrustKey {
  std::string Domain;
  std::string Audience;
  cspwire::ByteString KeyID;
  cspwire::ByteString PublicKey;
  uint64_t NotBeforeMS = 0;
  uint64_t NotAfterMS = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &RegistryTrustKey::Domain),
      cspwire::Field(2, "Audience", &RegistryTrustKey::Audience),
      cspwire::Field(3, "KeyID", &RegistryTrustKey::KeyID),
      cspwire::Field(4, "PublicKey", &RegistryTrustKey::PublicKey),
      cspwire::Field(5, "NotBeforeMS", &RegistryTrustKey::NotBeforeMS),
      cspwire::Field(6, "NotAfterMS", &RegistryTrustKey::NotAfterMS),
  };
};

// The keys by which clients know one Registry deployment: the key that signs now and at most one
// other (the next or the previous), so that keys can roll over. A copy is a deep copy.
struct RegistryTrustBundle {
  std::string Domain;
  std::string Audience;
  uint64_t Revision = 0;
  cspwire::ByteString PreferredKeyID;
  cspwire::List<RegistryTrustKey> Keys;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &RegistryTrustBundle::Domain),
      cspwire::Field(2, "Audience", &RegistryTrustBundle::Audience),
      cspwire::Field(3, "Revision", &RegistryTrustBundle::Revision),
      cspwire::Field(4, "PreferredKeyID", &RegistryTrustBundle::PreferredKeyID),
      cspwire::Field(5, "Keys", &RegistryTrustBundle::Keys),
  };

  // The bundle's form and keys at `now`, refusing revisions below `minimum_revision`. The first
  // failing check decides the error.
  base::Status ValidateAt(continuous::WallTime now, uint64_t minimum_revision) const;
};

}  // namespace cspregistrytrust

#endif  // COMPANION_E2EE_CSPREGISTRYTRUST_REGISTRY_TRUST_BUNDLE_H_
