#ifndef COMPANION_E2EE_CSPREGISTRYTRUST_AUTHORITY_AUTHORITY_RECORD_H_
#define COMPANION_E2EE_CSPREGISTRYTRUST_AUTHORITY_AUTHORITY_RECORD_H_

// The high-water record of one Registry audience as the vault keeps it, how it is derived from
// verified material, read back, and compared with the next one.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/artifact_trust_profile.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspconnectioninfo/service_routing_manifest.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspvault/store.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "streaming-worker/continuous/clock.h"

namespace cspregistrytrust {

inline constexpr std::string_view kAuthorityRecordDomain =
    "TW portable Registry authority high-water v2";
inline constexpr std::string_view kLegacyAuthorityRecordLabel =
    "TW portable Registry trust high-water v1";
inline constexpr std::string_view kAuthorityRecordPurpose = "settings";
inline constexpr uint64_t kAuthorityRecordSchemaVersion = 2;
inline constexpr size_t kMaxAuthorityBundleSize = 4096;

inline const base::Error& ErrVerifiedAuthorityRejected =
    base::Sentinel("verified Registry authority rejected");
inline const base::Error& ErrAuthorityRollback =
    base::Sentinel("Registry authority rollback rejected");
inline const base::Error& ErrAuthorityRootSubstitution =
    base::Sentinel("Registry authority root substitution rejected");
inline const base::Error& ErrAuthorityManifestSubstitution =
    base::Sentinel("Registry authority manifest substitution rejected");
inline const base::Error& ErrAuthorityBundleSubstitution =
    base::Sentinel("Registry authority bundle substitution rejected");
inline const base::Error& ErrAuthorityMetadata =
    base::Sentinel("Registry authority metadata rejected");
inline const base::Error& ErrAuthorityRecord = base::Sentinel("Registry authority record rejected");
inline const base::Error& ErrBundleRecord = base::Sentinel("Registry trust bundle record rejected");
inline const base::Error& ErrBundleDigest = base::Sentinel("Registry trust bundle digest rejected");
inline const base::Error& ErrAuthorityExpired = base::Sentinel("Registry authority expired");

// The newest authority accepted for one audience: which root, manifest and bundle, by epoch or
// revision and digest, their windows, and the bundle itself so that it can be handed out again.
struct authorityRecord {
  std::string Domain;
  std::string Audience;
  uint64_t RootEpoch = 0;
  cspwire::ByteString RootKeyID;
  cspwire::ByteString RootSHA256;
  uint64_t RootNotBeforeMS = 0;
  uint64_t RootNotAfterMS = 0;
  uint64_t ManifestRevision = 0;
  cspwire::ByteString ManifestSHA256;
  uint64_t ManifestNotBeforeMS = 0;
  uint64_t ManifestExpiresAtMS = 0;
  uint64_t BundleRevision = 0;
  cspwire::ByteString BundleSHA256;
  cspwire::ByteString Bundle;
  uint64_t InstalledAtMS = 0;

  using T = authorityRecord;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Audience", &T::Audience),
      cspwire::Field(3, "RootEpoch", &T::RootEpoch),
      cspwire::Field(4, "RootKeyID", &T::RootKeyID),
      cspwire::Field(5, "RootSHA256", &T::RootSHA256),
      cspwire::Field(6, "RootNotBeforeMS", &T::RootNotBeforeMS),
      cspwire::Field(7, "RootNotAfterMS", &T::RootNotAfterMS),
      cspwire::Field(8, "ManifestRevision", &T::ManifestRevision),
      cspwire::Field(9, "ManifestSHA256", &T::ManifestSHA256),
      cspwire::Field(10, "ManifestNotBeforeMS", &T::ManifestNotBeforeMS),
      cspwire::Field(11, "ManifestExpiresAtMS", &T::ManifestExpiresAtMS),
      cspwire::Field(12, "BundleRevision", &T::BundleRevision),
      cspwire::Field(13, "BundleSHA256", &T::BundleSHA256),
      cspwire::Field(14, "Bundle", &T::Bundle),
      cspwire::Field(15, "InstalledAtMS", &T::InstalledAtMS),
  };
};

// A bundle and the record that carries it.
using authorityMaterial = std::pair<RegistryTrustBundle, authorityRecord>;

// A wall reading as a plain calendar instant. Our wall times carry no monotonic component, so
// this only fixes the one place every reading of the store passes through.
inline continuous::WallTime canonicalWall(continuous::WallTime t) { return t; }

// The vault identifier of an audience's record.
cspvault::Bytes32 authorityRecordID(std::string_view audience);
// Where the earlier format kept its one record; computed once.
const cspvault::Bytes32& legacyAuthorityRecordID();

// Keys 1 to 14 equal: the same authority, whenever it was installed.
bool sameAuthority(const authorityRecord& a, const authorityRecord& b);

// The record of verified material at `t`, with a deep copy of the bundle. Every failure is
// ErrVerifiedAuthorityRejected.
base::Result<authorityMaterial> authorityFromMaterial(
    const cspconnectioninfo::ArtifactRootEntry& root, continuous::WallTime t,
    const cspconnectioninfo::ServiceRoutingManifestBody& manifest,
    const RegistryTrustBundle& bundle, const cspconnectioninfo::FixedServiceEndpoint& endpoint);

// authorityFromMaterial over the copies that a verified trust object hands out.
template <typename Trust>
base::Result<authorityMaterial> authorityFromVerified(const Trust& trust, continuous::WallTime t) {
  return authorityFromMaterial(trust.Root(), t, trust.Manifest(), trust.RegistryBundle(),
                               trust.RegistryEndpoint());
}

// Whether `next` may replace `stored`; the first failing rule decides the text.
base::Status validateAuthorityAdvance(const authorityRecord& stored, const authorityRecord& next);

struct bundleRecord {
  RegistryTrustBundle bundle;
  base::Bytes bytes;
  std::array<uint8_t, 32> digest{};
};

base::Result<bundleRecord> decodeBundleRecord(std::string_view audience, uint64_t revision,
                                              base::ByteSpan digest, base::ByteSpan bytes);

// The record stored for `audience`, its form checked but not its windows.
base::Result<authorityMaterial> decodeAuthorityRecord(std::string_view audience,
                                                      const cspvault::LoadedRecord& loaded);

// decodeAuthorityRecord, and the record still within its windows at `t`.
base::Result<authorityMaterial> decodeAuthority(continuous::WallTime t, std::string_view audience,
                                                const cspvault::LoadedRecord& loaded);

}  // namespace cspregistrytrust

#endif  // COMPANION_E2EE_CSPREGISTRYTRUST_AUTHORITY_AUTHORITY_RECORD_H_
