/*
 * Pins a root, a manifest, a bundle and an endpoint that agree with each other into one record of
 * epochs, revisions and SHA-256 digests, reads such records back from stored plaintext, and rules
 * on whether one may replace another. Both deriving and decoding split into a part that ignores
 * the time, whose accepted results are kept for the whole process, and a check of the time that
 * runs at every call. Refusals are not kept, so a refused input is worked through again each time.
 * The advance rules compare two records only by their numbers, digests and bytes, and leave form
 * and windows to the other functions.
 */
#include "companion-e2ee/cspregistrytrust/authority/authority_record.h"

#include <concepts>
#include <memory>
#include <optional>

#include "base/primitives/hash.h"
#include "base/recent_results.h"
#include "companion-e2ee/cspregistrytrust/unix_time.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspregistrytrust {
namespace {

// The sizes are compared first, so the constant-time comparison is given only spans of one length;
// 31 bytes against 32 are simply unequal.
bool equalBytes(base::ByteSpan a, base::ByteSpan b) {
  return a.size() == b.size() && base::ConstantTimeEqual(a, b);
}

// Both ends belong to the window: 100 to 200 accepts 100 and 200 and refuses 201. A reversed
// window accepts nothing.
bool within(uint64_t now, uint64_t from, uint64_t until) { return from <= now && now <= until; }

// Equal in every field a record declares, nested records and lists alike: equal values encode to
// the same bytes, so what is derived from the encoding of one holds for the other.
template <cspwire::Record T>
bool sameFields(const T& a, const T& b);
// The overloads call each other, so they are declared before the first body: lookup by argument
// type would not reach into this unnamed namespace for a cspwire list or a std::optional.
template <typename T>
bool sameFields(const cspwire::List<T>& a, const cspwire::List<T>& b);
template <typename T>
bool sameFields(const std::optional<T>& a, const std::optional<T>& b);
// A list is compared element by element below: its own == would need == of records, which
// compare by their fields here.
template <typename T>
constexpr bool isList = false;
template <typename T>
constexpr bool isList<cspwire::List<T>> = true;
// An optional of a comparable type fits here too, but the optional overload is more specialized
// and wins. A field type that is no record, no list and not comparable fits no overload, so it
// stops the build instead of being skipped.
template <typename T>
requires(!cspwire::Record<T> && !isList<T> &&
         std::equality_comparable<T>) bool sameFields(const T& a, const T& b) {
  return a == b;
}
template <typename T>
bool sameFields(const cspwire::List<T>& a, const cspwire::List<T>& b) {
  // A null list and an empty one can both have size 0, yet they count as different, so a result
  // kept for one is not handed out for the other.
  if (a.IsNull() != b.IsNull() || a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!sameFields(a[i], b[i])) return false;
  }
  return true;
}
template <typename T>
bool sameFields(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  // The dereference is reached only when both hold a value; two empty optionals are equal.
  return !a.has_value() || sameFields(*a, *b);
}
template <cspwire::Record T>
bool sameFields(const T& a, const T& b) {
  // Walks the declared field list and stops at the first difference. A member left out of kFields
  // would not be compared, and two values differing only there would share one kept result.
  return base::ApplyDeclarations(
      [&](const auto&... field) {
        return (sameFields(a.*(field.member), b.*(field.member)) && ...);
      },
      T::kFields.specs);
}

// What authorityFromMaterial derives from the material alone, whatever the time: the encodings'
// digests and the bundle's bytes, once its form and references have been checked.
struct derivedMaterial {
  // The four inputs are the lookup key; the digests and bytes after them are the result.
  cspconnectioninfo::ArtifactRootEntry root;
  cspconnectioninfo::ServiceRoutingManifestBody manifest;
  RegistryTrustBundle bundle;
  cspconnectioninfo::FixedServiceEndpoint endpoint;
  std::array<uint8_t, 32> rootSHA256{};
  std::array<uint8_t, 32> manifestSHA256{};
  std::array<uint8_t, 32> bundleSHA256{};
  base::Bytes bundleBytes;

  bool sameMaterial(const cspconnectioninfo::ArtifactRootEntry& r,
                    const cspconnectioninfo::ServiceRoutingManifestBody& m,
                    const RegistryTrustBundle& b,
                    const cspconnectioninfo::FixedServiceEndpoint& e) const {
    // The endpoint adds no digest to the result but still belongs to the key, because the
    // derivation checks its ID against its content. Without it, an edited endpoint would pass on
    // the strength of an earlier one.
    return sameFields(root, r) && sameFields(manifest, m) && sameFields(bundle, b) &&
           sameFields(endpoint, e);
  }
};

// The derivation itself; nothing when the material is refused.
std::shared_ptr<const derivedMaterial> deriveMaterial(
    const cspconnectioninfo::ArtifactRootEntry& root,
    const cspconnectioninfo::ServiceRoutingManifestBody& manifest,
    const RegistryTrustBundle& bundle, const cspconnectioninfo::FixedServiceEndpoint& endpoint) {
  // These encodings are the very bytes hashed below. The endpoint's ID is computed afresh here, to
  // be held against the one it carries.
  auto root_bytes = cspwire::MarshalExact(root);
  auto manifest_bytes = cspwire::MarshalExact(manifest);
  auto bundle_bytes = cspwire::MarshalExact(bundle);
  auto endpoint_id = cspconnectioninfo::EndpointID(endpoint);
  if (!root_bytes || !manifest_bytes || !bundle_bytes || !endpoint_id) return nullptr;
  // The lengths are settled before the constant-time comparisons below. Zero is refused as an
  // epoch or revision, here as in the decoder, so a root of epoch 1 with a manifest naming epoch 2
  // fails, and so does 0 with 0.
  if (root.RootKeyID.size() != 32 || root.PublicKey.size() != 32 ||
      manifest.RootKeyID.size() != 32 || endpoint.EndpointID.size() != 32 ||
      root.Audience.empty() || root.Audience != manifest.Audience ||
      root.Audience != bundle.Audience || root.RootEpoch == 0 ||
      root.RootEpoch != manifest.RootEpoch || manifest.ManifestRevision == 0 ||
      bundle.Revision == 0) {
    return nullptr;
  }
  if (!base::ConstantTimeEqual(root.RootKeyID, manifest.RootKeyID) ||
      !base::ConstantTimeEqual(endpoint.EndpointID, *endpoint_id)) {
    return nullptr;
  }
  // The decoder applies the same limit, so a record made here is not turned away for the size of
  // its bundle when read back.
  if (bundle_bytes->empty() || bundle_bytes->size() > kMaxAuthorityBundleSize) return nullptr;
  auto derived = std::make_shared<derivedMaterial>();
  derived->root = root;
  derived->manifest = cspconnectioninfo::cloneManifest(manifest);
  derived->bundle = bundle;
  derived->endpoint = endpoint;
  derived->rootSHA256 = primitives::Sha256(*root_bytes);
  derived->manifestSHA256 = primitives::Sha256(*manifest_bytes);
  derived->bundleSHA256 = primitives::Sha256(*bundle_bytes);
  // Moved only after the digest above has been taken from it; the other way round the digest would
  // be of a moved-from buffer.
  derived->bundleBytes = std::move(*bundle_bytes);
  return derived;
}

// The last few decoded stored records, by their exact metadata and plaintext.
struct decodedRecord {
  // Everything but the material is the lookup key. The audience is kept beside the record ID
  // because the caller names the one and the vault entry carries the other, and the two can
  // disagree.
  std::string audience;
  std::string purpose;
  uint64_t schemaVersion = 0;
  cspwire::ByteString recordID;
  base::SecureBytes plaintext;
  authorityMaterial material;
};

// Every check of the store hands the same arguments over again, several times in each step of a
// Registry exchange and at each tick of its watch.
base::RecentResults<derivedMaterial>& derivedMaterials() {
  // Allocated once at first use and never destroyed, so code that still runs while the process
  // exits does not meet a destroyed cache.
  static auto* results = new base::RecentResults<derivedMaterial>();
  return *results;
}

base::RecentResults<decodedRecord>& decodedRecords() {
  static auto* results = new base::RecentResults<decodedRecord>();
  return *results;
}

std::shared_ptr<const derivedMaterial> derivedFrom(
    const cspconnectioninfo::ArtifactRootEntry& root,
    const cspconnectioninfo::ServiceRoutingManifestBody& manifest,
    const RegistryTrustBundle& bundle, const cspconnectioninfo::FixedServiceEndpoint& endpoint) {
  // The shared pointer keeps a found entry alive for the caller even if the cache drops it
  // meanwhile.
  if (auto known = derivedMaterials().find([&](const derivedMaterial& d) {
        return d.sameMaterial(root, manifest, bundle, endpoint);
      })) {
    return known;
  }
  std::shared_ptr<const derivedMaterial> derived = deriveMaterial(root, manifest, bundle, endpoint);
  // Only accepted material is added, so a hit always means that the checks in deriveMaterial
  // passed for equal inputs.
  if (derived) derivedMaterials().add(derived);
  return derived;
}

base::Result<authorityMaterial> decodeAuthorityRecordOnce(std::string_view audience,
                                                          const cspvault::LoadedRecord& loaded);

}  // namespace

// The ID depends on nothing but the label and the audience, so a reader can compute it before it
// has the record, and the decoder can hold it against the ID that came with the record. Changing
// the label would move every record to another ID.
cspvault::Bytes32 authorityRecordID(std::string_view audience) {
  return primitives::Sha256(cspwire::LabeledInput(kAuthorityRecordDomain, base::AsBytes(audience)));
}

const cspvault::Bytes32& legacyAuthorityRecordID() {
  static const cspvault::Bytes32 id =
      primitives::Sha256(base::AsBytes(kLegacyAuthorityRecordLabel));
  return id;
}

// The fields are listed by hand, not walked through kFields, so a new field of the record has to
// be added here as well. Material derived at 1000 and again at 2000 gives equal records, as
// InstalledAtMS is left out.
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
  // Every refusal is the same error, so the checks that hold at any time come first, from the
  // derivation of the same material seen before.
  const auto rejected = [] { return base::Fail(ErrVerifiedAuthorityRejected); };
  const std::shared_ptr<const derivedMaterial> derived =
      derivedFrom(root, manifest, bundle, endpoint);
  if (!derived) return rejected();
  // One millisecond reading serves both window checks and InstalledAtMS, so the record cannot
  // carry a time other than the one it was judged at.
  const std::optional<uint64_t> now = continuous::UsableUnixMS(canonicalWall(t));
  if (!now) return rejected();
  // Both windows must hold: with a root valid from 100 to 500 and a manifest from 200 to 300, only
  // 200 to 300 is accepted.
  if (!within(*now, root.NotBeforeMS, root.NotAfterMS) ||
      !within(*now, manifest.NotBeforeMS, manifest.ExpiresAtMS)) {
    return rejected();
  }
  if (!bundle.ValidateAt(t, bundle.Revision)) return rejected();

  // Plain fields come from the arguments and digests from the derivation, which may be a kept one.
  // They belong together because a kept result is used only when all four inputs are equal field
  // by field.
  authorityRecord record;
  record.Domain = std::string(kAuthorityRecordDomain);
  record.Audience = root.Audience;
  record.RootEpoch = root.RootEpoch;
  record.RootKeyID = root.RootKeyID;
  record.RootSHA256 = derived->rootSHA256;
  record.RootNotBeforeMS = root.NotBeforeMS;
  record.RootNotAfterMS = root.NotAfterMS;
  record.ManifestRevision = manifest.ManifestRevision;
  record.ManifestSHA256 = derived->manifestSHA256;
  record.ManifestNotBeforeMS = manifest.NotBeforeMS;
  record.ManifestExpiresAtMS = manifest.ExpiresAtMS;
  record.BundleRevision = bundle.Revision;
  record.BundleSHA256 = derived->bundleSHA256;
  record.Bundle = derived->bundleBytes;
  record.InstalledAtMS = *now;
  return authorityMaterial{bundle, std::move(record)};
}

base::Status validateAuthorityAdvance(const authorityRecord& stored, const authorityRecord& next) {
  // No number may fall, even while another rises: root epoch 3 to 4 with manifest revision 7 to 6
  // is a rollback. Another audience is reported the same way, and this test comes before any
  // digest is compared.
  if (stored.Audience != next.Audience || next.RootEpoch < stored.RootEpoch ||
      next.ManifestRevision < stored.ManifestRevision ||
      next.BundleRevision < stored.BundleRevision) {
    return base::Fail(ErrAuthorityRollback);
  }
  // An unchanged number must mean unchanged content. At epoch 3 the key ID and digest have to
  // match the stored ones; at epoch 4 neither is compared.
  if (next.RootEpoch == stored.RootEpoch && (!equalBytes(next.RootKeyID, stored.RootKeyID) ||
                                             !equalBytes(next.RootSHA256, stored.RootSHA256))) {
    return base::Fail(ErrAuthorityRootSubstitution);
  }
  if (next.ManifestRevision == stored.ManifestRevision &&
      !equalBytes(next.ManifestSHA256, stored.ManifestSHA256)) {
    return base::Fail(ErrAuthorityManifestSubstitution);
  }
  // The bytes are compared beside the digest because nothing here recomputes it; a record with the
  // old digest over altered bytes would otherwise pass.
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
  // Audience and revision are judged before the digest, so a bundle of the wrong revision gives
  // ErrBundleRecord even when its digest is right.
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

namespace {

base::Result<authorityMaterial> decodeAuthorityRecordOnce(std::string_view audience,
                                                          const cspvault::LoadedRecord& loaded) {
  // The ID is recomputed from the audience asked for, so an entry loaded from another audience's
  // place fails on its metadata before its plaintext is parsed.
  const cspvault::Bytes32 id = authorityRecordID(audience);
  if (loaded.AAD.Purpose != kAuthorityRecordPurpose ||
      loaded.AAD.SchemaVersion != kAuthorityRecordSchemaVersion ||
      !equalBytes(loaded.AAD.RecordID, id)) {
    return base::Fail(ErrAuthorityMetadata);
  }
  authorityRecord r;
  // Parsing stands first in the chain, so the fields are judged only once they have been filled.
  // The root window must have some length while the manifest's may be a single instant: 100 to 100
  // is refused for the root and allowed for the manifest.
  if (!cspwire::UnmarshalExact(loaded.Plaintext, r) || r.Domain != kAuthorityRecordDomain ||
      r.Audience.empty() || r.RootEpoch == 0 || r.RootKeyID.size() != 32 ||
      r.RootSHA256.size() != 32 || r.RootNotBeforeMS >= r.RootNotAfterMS ||
      r.ManifestRevision == 0 || r.ManifestSHA256.size() != 32 ||
      r.ManifestNotBeforeMS > r.ManifestExpiresAtMS || r.Audience != audience ||
      r.BundleRevision == 0 || r.BundleSHA256.size() != 32 || r.Bundle.empty() ||
      r.Bundle.size() > kMaxAuthorityBundleSize || r.InstalledAtMS == 0) {
    return base::Fail(ErrAuthorityRecord);
  }
  // The revision and digest come from the record itself, which ties the embedded bytes to what the
  // record claims. Errors of the bundle pass through unchanged.
  TW_ASSIGN_OR_RETURN(bundleRecord bundle,
                      decodeBundleRecord(audience, r.BundleRevision, r.BundleSHA256, r.Bundle));
  return authorityMaterial{std::move(bundle.bundle), std::move(r)};
}

}  // namespace

// A pure function of the audience, the record's metadata and its plaintext: the same record read
// back again is the decoding it had.
base::Result<authorityMaterial> decodeAuthorityRecord(std::string_view audience,
                                                      const cspvault::LoadedRecord& loaded) {
  // Whatever the decoding reads must be compared here. Without the purpose, for instance, a record
  // under a wrong purpose would be answered with an earlier accepted decoding instead of
  // ErrAuthorityMetadata.
  const auto same = [&](const decodedRecord& d) {
    return d.audience == audience && d.purpose == loaded.AAD.Purpose &&
           d.schemaVersion == loaded.AAD.SchemaVersion && d.recordID == loaded.AAD.RecordID &&
           equalBytes(d.plaintext, loaded.Plaintext);
  };
  if (std::shared_ptr<const decodedRecord> known = decodedRecords().find(same)) {
    return known->material;
  }
  // A failure returns from here, so nothing refused reaches the cache.
  TW_ASSIGN_OR_RETURN(authorityMaterial decoded, decodeAuthorityRecordOnce(audience, loaded));
  auto entry = std::make_shared<decodedRecord>();
  entry->audience = std::string(audience);
  entry->purpose = loaded.AAD.Purpose;
  entry->schemaVersion = loaded.AAD.SchemaVersion;
  entry->recordID = loaded.AAD.RecordID;
  entry->plaintext = loaded.Plaintext;
  entry->material = decoded;
  decodedRecords().add(std::move(entry));
  return decoded;
}

base::Result<authorityMaterial> decodeAuthority(continuous::WallTime t, std::string_view audience,
                                                const cspvault::LoadedRecord& loaded) {
  // Faults of form keep their own errors; only the time checks below turn into
  // ErrAuthorityExpired.
  TW_ASSIGN_OR_RETURN(authorityMaterial decoded, decodeAuthorityRecord(audience, loaded));
  const authorityRecord& r = decoded.second;
  const std::optional<uint64_t> now = continuous::UsableUnixMS(canonicalWall(t));
  // The missing reading is tested first because the later operands dereference it. A time before a
  // window opens gives the same error as one after it closes.
  if (!now || !within(*now, r.RootNotBeforeMS, r.RootNotAfterMS) ||
      !within(*now, r.ManifestNotBeforeMS, r.ManifestExpiresAtMS) ||
      !decoded.first.ValidateAt(t, decoded.first.Revision)) {
    return base::Fail(ErrAuthorityExpired);
  }
  return decoded;
}

}  // namespace cspregistrytrust
