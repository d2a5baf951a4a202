#include "companion-e2ee/cspregistrytrust/authority/authority_record.h"

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistrytrust/unix_time.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspregistrytrust {
namespace {

bool equalBytes(base::ByteSpan a, base::ByteSpan b) {
  return a.size() == b.size() && base::ConstantTimeEqual(a, b);
}

bool within(uint64_t now, uint64_t from, uint64_t until) { return from <= now && now <= until; }

}  // namespace

cspvault::Bytes32 authorityRecordID(std::string_view audience) {
  return primitives::Sha256(cspwire::LabeledInput(kAuthorityRecordDomain, base::AsBytes(audience)));
}

const cspvault::Bytes32& legacyAuthorityRecordID() {
  static const cspvault::Bytes32 id =
      primitives::Sha256(base::AsBytes(kLegacyAuthorityRecordLabel));
  return id;
}

bool sameAuthority(const authorityRecord& a, const authorityRecord& b) {
  return a.Domain == b.Domain && a.Audience == b.Audience && a.RootEpoch == b.RootEpoch &&
         equalBytes(a.RootKeyID, b.RootKeyID) && equalBytes(a.RootSHA256, b.RootSHA256) &&
         a.RootNotBeforeMS == b.RootNotBeforeMS && a.RootNotAfterMS == b.RootNotAfterMS &&
         a.ManifestRevision == b.ManifestRevision &&
         equalBytes(a.ManifestSHA256, b.ManifestSHA256) &&
         a.ManifestNotBeforeMS == b.ManifestNotBeforeMS &&
         a.ManifestExpiresAtMS == b.ManifestExpiresAtMS && a.BundleRevision == b.BundleRevision &&
         equalBytes(a.BundleSHA256, b.BundleSHA256) && equalBytes(a.Bundle, b.Bundle);
}

base::Result<authorityMaterial> authorityFromMaterial(
    const cspconnectioninfo::ArtifactRootEntry& root, continuous::WallTime t,
    const cspconnectioninfo::ServiceRoutingManifestBody& manifest,
    const RegistryTrustBundle& bundle, const cspconnectioninfo::FixedServiceEndpoint& endpoint) {
  const auto rejected = [] { return base::Fail(ErrVerifiedAuthorityRejected); };
  auto root_bytes = cspwire::MarshalExact(root);
  auto manifest_bytes = cspwire::MarshalExact(manifest);
  auto bundle_bytes = cspwire::MarshalExact(bundle);
  auto endpoint_id = cspconnectioninfo::EndpointID(endpoint);
  if (!root_bytes || !manifest_bytes || !bundle_bytes || !endpoint_id) return rejected();
  const std::optional<uint64_t> now = continuous::UsableUnixMS(canonicalWall(t));
  if (!now) return rejected();

  if (root.RootKeyID.size() != 32 || root.PublicKey.size() != 32 ||
      manifest.RootKeyID.size() != 32 || endpoint.EndpointID.size() != 32 ||
      root.Audience.empty() || root.Audience != manifest.Audience ||
      root.Audience != bundle.Audience || root.RootEpoch == 0 ||
      root.RootEpoch != manifest.RootEpoch || manifest.ManifestRevision == 0 ||
      bundle.Revision == 0) {
    return rejected();
  }
  if (!base::ConstantTimeEqual(root.RootKeyID, manifest.RootKeyID) ||
      !base::ConstantTimeEqual(endpoint.EndpointID, *endpoint_id)) {
    return rejected();
  }
  if (!within(*now, root.NotBeforeMS, root.NotAfterMS) ||
      !within(*now, manifest.NotBeforeMS, manifest.ExpiresAtMS)) {
    return rejected();
  }
  if (!bundle.ValidateAt(t, bundle.Revision)) return rejected();
  if (bundle_bytes->empty() || bundle_bytes->size() > kMaxAuthorityBundleSize) return rejected();

  authorityRecord record;
  record.Domain = std::string(kAuthorityRecordDomain);
  record.Audience = root.Audience;
  record.RootEpoch = root.RootEpoch;
  record.RootKeyID = root.RootKeyID;
  record.RootSHA256 = primitives::Sha256(*root_bytes);
  record.RootNotBeforeMS = root.NotBeforeMS;
  record.RootNotAfterMS = root.NotAfterMS;
  record.ManifestRevision = manifest.ManifestRevision;
  record.ManifestSHA256 = primitives::Sha256(*manifest_bytes);
  record.ManifestNotBeforeMS = manifest.NotBeforeMS;
  record.ManifestExpiresAtMS = manifest.ExpiresAtMS;
  record.BundleRevision = bundle.Revision;
  record.BundleSHA256 = primitives::Sha256(*bundle_bytes);
  record.Bundle = *bundle_bytes;
  record.InstalledAtMS = *now;
  return authorityMaterial{bundle, std::move(record)};
}

base::Status validateAuthorityAdvance(const authorityRecord& stored, const authorityRecord& next) {
  if (stored.Audience != next.Audience || next.RootEpoch < stored.RootEpoch ||
      next.ManifestRevision < stored.ManifestRevision ||
      next.BundleRevision < stored.BundleRevision) {
    return base::Fail(ErrAuthorityRollback);
  }
  if (next.RootEpoch == stored.RootEpoch && (!equalBytes(next.RootKeyID, stored.RootKeyID) ||
                                             !equalBytes(next.RootSHA256, stored.RootSHA256))) {
    return base::Fail(ErrAuthorityRootSubstitution);
  }
  if (next.ManifestRevision == stored.ManifestRevision &&
      !equalBytes(next.ManifestSHA256, stored.ManifestSHA256)) {
    return base::Fail(ErrAuthorityManifestSubstitution);
  }
  if (next.BundleRevision == stored.BundleRevision &&
      (!equalBytes(next.BundleSHA256, stored.BundleSHA256) ||
       !equalBytes(next.Bundle, stored.Bundle))) {
    return base::Fail(ErrAuthorityBundleSubstitution);
  }
  return base::Ok();
}

base::Result<bundleRecord> decodeBundleRecord(std::string_view audience, uint64_t revision,
                                              base::ByteSpan digest, base::ByteSpan bytes) {
  bundleRecord out;
  if (!cspwire::UnmarshalExact(bytes, out.bundle) || out.bundle.Audience != audience ||
      out.bundle.Revision != revision) {
    return base::Fail(ErrBundleRecord);
  }
  out.digest = primitives::Sha256(bytes);
  if (digest.size() != 32 || !base::ConstantTimeEqual(out.digest, digest)) {
    return base::Fail(ErrBundleDigest);
  }
  out.bytes.assign(bytes.begin(), bytes.end());
  return out;
}

base::Result<authorityMaterial> decodeAuthorityRecord(std::string_view audience,
                                                      const cspvault::LoadedRecord& loaded) {
  const cspvault::Bytes32 id = authorityRecordID(audience);
  if (loaded.AAD.Purpose != kAuthorityRecordPurpose ||
      loaded.AAD.SchemaVersion != kAuthorityRecordSchemaVersion ||
      !equalBytes(loaded.AAD.RecordID, id)) {
    return base::Fail(ErrAuthorityMetadata);
  }
  authorityRecord r;
  if (!cspwire::UnmarshalExact(loaded.Plaintext, r) || r.Domain != kAuthorityRecordDomain ||
      r.Audience.empty() || r.RootEpoch == 0 || r.RootKeyID.size() != 32 ||
      r.RootSHA256.size() != 32 || r.RootNotBeforeMS >= r.RootNotAfterMS ||
      r.ManifestRevision == 0 || r.ManifestSHA256.size() != 32 ||
      r.ManifestNotBeforeMS > r.ManifestExpiresAtMS || r.Audience != audience ||
      r.BundleRevision == 0 || r.BundleSHA256.size() != 32 || r.Bundle.empty() ||
      r.Bundle.size() > kMaxAuthorityBundleSize || r.InstalledAtMS == 0) {
    return base::Fail(ErrAuthorityRecord);
  }
  TW_ASSIGN_OR_RETURN(bundleRecord bundle,
                      decodeBundleRecord(audience, r.BundleRevision, r.BundleSHA256, r.Bundle));
  return authorityMaterial{std::move(bundle.bundle), std::move(r)};
}

base::Result<authorityMaterial> decodeAuthority(continuous::WallTime t, std::string_view audience,
                                                const cspvault::LoadedRecord& loaded) {
  TW_ASSIGN_OR_RETURN(authorityMaterial decoded, decodeAuthorityRecord(audience, loaded));
  const authorityRecord& r = decoded.second;
  const std::optional<uint64_t> now = continuous::UsableUnixMS(canonicalWall(t));
  if (!now || !within(*now, r.RootNotBeforeMS, r.RootNotAfterMS) ||
      !within(*now, r.ManifestNotBeforeMS, r.ManifestExpiresAtMS) ||
      !decoded.first.ValidateAt(t, decoded.first.Revision)) {
    return base::Fail(ErrAuthorityExpired);
  }
  return decoded;
}

}  // namespace cspregistrytrust
