#ifndef COMPANION_E2EE_CSPCONNECTIONINFO_ARTIFACT_TRUST_PROFILE_H_
#define COMPANION_E2EE_CSPCONNECTIONINFO_ARTIFACT_TRUST_PROFILE_H_

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspconnectioninfo {

inline constexpr std::string_view kArtifactTrustProfileDomain =
    "TW portable artifact trust profile v1";
inline constexpr std::string_view kArtifactRootDomain = "TW artifact Registry update root v1";
inline constexpr std::string_view kArtifactRootKeyIDLabel =
    "TW Registry bundle update root key id v1";

inline constexpr std::string_view kRoleLink = "tw-link";
inline constexpr std::string_view kRoleRelay = "tw-relay";
inline constexpr std::string_view kRoleMobile = "tw-mobile";
inline constexpr std::string_view kRoleDesktop = "tw-desktop";
inline constexpr std::string_view kRoleCompanion = "tw-companion";

inline constexpr size_t kMaxArtifactProfileSize = 65536;
inline constexpr size_t kMaxArtifactRoots = 16;

inline const base::Error& ErrArtifactProfileEncoding =
    base::Sentinel("artifact trust profile encoding rejected");
inline const base::Error& ErrArtifactProfileToken =
    base::Sentinel("artifact trust profile token rejected");
inline const base::Error& ErrArtifactReleaseRootsUnavailable =
    base::Sentinel("artifact release roots unavailable");
inline const base::Error& ErrArtifactReleaseRoot = base::Sentinel("artifact release root rejected");
inline const base::Error& ErrArtifactUpdateRoot = base::Sentinel("artifact update root rejected");
inline const base::Error& ErrArtifactUpdateRootKeyID =
    base::Sentinel("artifact update root key id rejected");
inline const base::Error& ErrArtifactProfile = base::Sentinel("artifact trust profile rejected");
inline const base::Error& ErrArtifactProfileRoot =
    base::Sentinel("artifact trust profile root rejected");
inline const base::Error& ErrArtifactAudienceUnavailable =
    base::Sentinel("artifact trust audience unavailable");
inline const base::Error& ErrArtifactDiscoveryRole =
    base::Sentinel("artifact discovery role rejected");

// One of the five product identifiers.
bool validProductRole(std::string_view role);
// The roles that may find the Registry without an invitation: link, mobile and desktop builds.
bool discoveryRole(std::string_view role);

// An Ed25519 key that signs the service routing manifests and Registry bundle updates of one
// audience for one root epoch, within a validity window.
struct ArtifactRootEntry {
  std::string Domain;
  std::string Audience;
  uint64_t RootEpoch = 0;
  cspwire::ByteString RootKeyID;
  cspwire::ByteString PublicKey;
  uint64_t NotBeforeMS = 0;
  uint64_t NotAfterMS = 0;

  using T = ArtifactRootEntry;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Audience", &T::Audience),
      cspwire::Field(3, "RootEpoch", &T::RootEpoch),
      cspwire::Field(4, "RootKeyID", &T::RootKeyID),
      cspwire::Field(5, "PublicKey", &T::PublicKey),
      cspwire::Field(6, "NotBeforeMS", &T::NotBeforeMS),
      cspwire::Field(7, "NotAfterMS", &T::NotAfterMS),
  };

  // The entry's form, its window (both ends inclusive) at `t_ms`, then its key identifier.
  base::Status validateAt(uint64_t t_ms) const;
};

// The anchor every build carries: its role, channel and build identifier, and the roots from which
// all trust in the Registry, the Relay and the Companions is derived.
struct ArtifactTrustProfile {
  std::string Domain;
  uint64_t Version = 0;
  std::string ProductRole;
  cspwire::ByteString ArtifactBuildID;
  std::string Channel;
  cspwire::List<ArtifactRootEntry> Roots;

  using T = ArtifactTrustProfile;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "ProductRole", &T::ProductRole),
      cspwire::Field(4, "ArtifactBuildID", &T::ArtifactBuildID),
      cspwire::Field(5, "Channel", &T::Channel),
      cspwire::Field(6, "Roots", &T::Roots),
  };

  // The root of `audience` at `t_ms` for a profile of `expected_role`. Every root is judged, not
  // only the one asked for: a duplicate audience or one bad root makes the whole profile unusable.
  base::Result<ArtifactRootEntry> rootForProduct(std::string_view audience, uint64_t t_ms,
                                                 std::string_view expected_role) const;
  // rootForProduct for the builds that may discover the Registry themselves.
  base::Result<ArtifactRootEntry> rootForRegistryDiscovery(std::string_view audience, uint64_t t_ms,
                                                           std::string_view expected_role) const;
};

// SHA-256 over the label and the exact array [audience, epoch, public key].
base::Result<std::array<uint8_t, 32>> ArtifactRootKeyID(std::string_view audience,
                                                        uint64_t root_epoch,
                                                        base::ByteSpan public_key);

// The exact bytes of a profile whose structure was checked. Immutable and cheap to copy; every
// query decodes the bytes again and returns fresh copies, so no caller can change the profile
// through a result. Whether a root is usable is decided afresh at each use from the time given.
class VerifiedArtifactProfile {
 public:
  // The empty value, whose queries all fail.
  VerifiedArtifactProfile() = default;

  base::Result<ArtifactTrustProfile> decode() const;
  // The role, or the empty text when the bytes do not decode.
  std::string ProductRole() const;
  // The public keys of all roots valid at `t_ms`, in profile order without repeats. One invalid
  // root makes the profile unusable for release checks.
  base::Result<std::vector<std::array<uint8_t, 32>>> ReleasePublicKeysAt(uint64_t t_ms) const;
  // A copy of the exact profile bytes.
  base::Bytes Encoded() const;

 private:
  friend base::Result<VerifiedArtifactProfile> ParseArtifactTrustProfile(base::ByteSpan encoded);
  friend base::Result<VerifiedArtifactProfile> decodeArtifactProfileToken(base::ByteSpan encoded);
  explicit VerifiedArtifactProfile(base::ByteSpan encoded)
      : encoded_(std::make_shared<const base::Bytes>(encoded.begin(), encoded.end())) {}

  std::shared_ptr<const base::Bytes> encoded_;
};

// Checks the structure of an encoded profile (1 to 65536 bytes); the roots are judged later, when
// one is selected.
base::Result<VerifiedArtifactProfile> ParseArtifactTrustProfile(base::ByteSpan encoded);

// Holds bytes that merely decode as a profile, as the Registry bootstrap takes them before it
// judges the profile by its own rules.
base::Result<VerifiedArtifactProfile> decodeArtifactProfileToken(base::ByteSpan encoded);

}  // namespace cspconnectioninfo

#endif  // COMPANION_E2EE_CSPCONNECTIONINFO_ARTIFACT_TRUST_PROFILE_H_
