/*
 * Checks the vault's decoded structures, derives its labelled SHA-256 digests and record ids, and
 * decodes the manifest under its own array limit. Decoding and checking are separate steps except
 * in DecodeHeader, which does both: a manifest from unmarshalVaultManifestExact still has to go
 * through Validate. The checks share one generation range and one rule linking a generation to its
 * predecessor's digest. A manifest has to be sorted before it can pass, which is what the two sort
 * functions prepare.
 */
#include "companion-e2ee/cspvault/formats.h"

#include <algorithm>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspvault/purpose.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspvault {
namespace {

constexpr std::string_view kCommittedRecordLabel = "TW portable vault committed record v1";
// This label and the next are both hashed with the package id alone, so their difference is what
// keeps the two record ids apart.
constexpr std::string_view kHeaderCheckIDLabel = "TW portable vault header check record id v1";
constexpr std::string_view kManifestIDLabel = "TW portable vault manifest record id v1";

// The limits of the manifest's decoding mode: those of the exact mode, except that an array may
// hold up to 512 elements (the tombstones).
constexpr int kManifestMaxNesting = cspwire::kMaxNesting;
// This has to be at least kMaxTombstones, or a full tombstone list would be refused before
// Validate sees it. The lower limit for entries, 256, is applied in Validate.
constexpr uint64_t kManifestMaxArray = 512;
constexpr uint64_t kManifestMaxMap = cspwire::kMaxMapPairs;

bool InGenerationRange(uint64_t value) { return value >= 1 && value <= kMaxGeneration; }

bool EqualID(base::ByteSpan a, base::ByteSpan b) { return base::ConstantTimeEqual(a, b); }

// The well-formedness walk of the manifest mode; the exact mode's walk has no way to raise its
// array bound.
class manifestValidator {
 public:
  explicit manifestValidator(base::ByteSpan data) : data_(data) {}

  base::Status Run() {
    // One item must use up the whole input; anything after it is an error.
    TW_RETURN_IF_ERROR(Item(1));
    if (pos_ != data_.size()) return base::Fail("cbor: extraneous data");
    return base::Ok();
  }

 private:
  // Reads one item at pos_ and, for an array or map, everything inside it by recursion. The depth
  // limit in the container case also bounds that recursion.
  base::Status Item(int depth) {
    if (pos_ >= data_.size()) return base::Fail("cbor: unexpected end of data");
    // The top three bits give the major type and the low five the length information. 0x82 gives 4
    // and 2, an array of two elements.
    const uint8_t first = data_[pos_++];
    const auto major = static_cast<cspwire::Major>(first >> 5);
    const uint8_t info = first & 0x1F;
    if (major == cspwire::Major::kTag) return base::Fail("cbor: tags are not allowed");
    if (info == 31) return base::Fail("cbor: indefinite lengths are not allowed");
    if (info >= 28) return base::Fail("cbor: invalid additional information");
    uint64_t arg = info;
    if (info >= 24) {
      // Values 24 to 27 announce 1, 2, 4 or 8 further bytes, highest first. The bytes 19 02 00
      // give info 25, n = 2 and arg = 512. A longer form than needed passes here and is left to
      // the re-encoding comparison.
      const size_t n = size_t{1} << (info - 24);
      if (data_.size() - pos_ < n) return base::Fail("cbor: unexpected end of data");
      arg = 0;
      for (size_t i = 0; i < n; ++i) arg = (arg << 8) | data_[pos_++];
    }
    switch (major) {
      case cspwire::Major::kBytes:
      case cspwire::Major::kText: {
        // Comparing with the remaining length avoids pos_ + arg, which could wrap for a length
        // near 2^64.
        if (arg > data_.size() - pos_) return base::Fail("cbor: unexpected end of data");
        const base::ByteSpan body = data_.subspan(pos_, static_cast<size_t>(arg));
        pos_ += static_cast<size_t>(arg);
        if (major == cspwire::Major::kText && !cspwire::ValidUtf8(body)) {
          return base::Fail("cbor: invalid UTF-8 string");
        }
        return base::Ok();
      }
      case cspwire::Major::kArray:
      case cspwire::Major::kMap: {
        if (depth > kManifestMaxNesting) return base::Fail("cbor: exceeded max nested level");
        const bool is_map = major == cspwire::Major::kMap;
        // Refusing the declared count first keeps the doubling and the loop below small, whatever
        // the input claims.
        if (arg > (is_map ? kManifestMaxMap : kManifestMaxArray)) {
          return base::Fail(is_map ? "cbor: exceeded max number of key-value pairs"
                                   : "cbor: exceeded max number of elements");
        }
        // A map holds a key and a value per pair. Repeated or unordered keys are not looked for in
        // this walk.
        const uint64_t items = is_map ? arg * 2 : arg;
        for (uint64_t i = 0; i < items; ++i) TW_RETURN_IF_ERROR(Item(depth + 1));
        return base::Ok();
      }
      case cspwire::Major::kSimple:
        // Simple values below 32 may not use the two-byte form, so F8 10 is refused.
        if (info == 24 && arg < 32) return base::Fail("cbor: invalid simple value");
        return base::Ok();
      default:
        // For integers the head is the entire item, so nothing is left to read.
        return base::Ok();
    }
  }

  base::ByteSpan data_;
  size_t pos_ = 0;
};

template <typename T>
void SortByRecordID(cspwire::List<T>& list) {
  // Equal ids end up side by side in no particular order; they are not removed, and Validate then
  // refuses the list.
  std::sort(list.begin(), list.end(), [](const T& a, const T& b) {
    return std::lexicographical_compare(a.RecordID.begin(), a.RecordID.end(), b.RecordID.begin(),
                                        b.RecordID.end());
  });
}

// Strictly less: equal ids give false, which is how the ordering checks in Validate catch
// duplicates as well.
bool Less(base::ByteSpan a, base::ByteSpan b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The chain rule shared by records, manifests and heads: generation 1 starts from zero, every
// later generation names a real predecessor.
bool PredecessorConsistent(uint64_t generation, base::ByteSpan previous) {
  // Generation 1 with zeros and generation 2 with a non-zero digest pass; generation 1 with a
  // digest and generation 2 with zeros both fail.
  return (generation == 1) == AllZero(previous);
}

}  // namespace

base::Status Validate(const Header& header) {
  // The key derivation's name and costs must equal the constants, so a header cannot choose weaker
  // or more expensive settings.
  if (header.Domain != kHeaderDomain || header.Version != 1 || header.PackageID.size() != 32 ||
      header.KDF != kKdfName || header.TimeCost != kTimeCost || header.MemoryKiB != kMemoryKiB ||
      header.Parallelism != kParallelism || header.MasterSalt.size() != 16 ||
      header.HeaderGeneration != 1 || header.CreatedAtMS > kMaxGeneration) {
    return base::Fail("vault header rejected");
  }
  return base::Ok();
}

base::Result<Header> DecodeHeader(base::ByteSpan bytes) {
  Header header;
  // Both failures give the same message, so the caller cannot tell bad encoding from bad values.
  if (!cspwire::UnmarshalExact(bytes, header) || !Validate(header)) {
    return base::Fail("vault header rejected");
  }
  return header;
}

base::Status Validate(const RecordAAD& aad, base::ByteSpan package_id) {
  // The expected package id is measured first, so a caller's empty or short id is refused whatever
  // the AAD holds.
  if (package_id.size() != 32 || aad.Domain != kRecordDomain || aad.Version != 1 ||
      aad.PackageID.size() != 32 || !EqualID(aad.PackageID, package_id) ||
      aad.RecordID.size() != 32 || !ValidPurpose(aad.Purpose) ||
      !InGenerationRange(aad.SchemaVersion) || !InGenerationRange(aad.RecordGeneration) ||
      aad.PreviousDigest.size() != 32 || aad.CreatedAtMS > kMaxGeneration) {
    return base::Fail("vault record AAD rejected");
  }
  // Runs after the length checks, so the digest is known to have 32 bytes when it is tested for
  // zeros.
  if (!PredecessorConsistent(aad.RecordGeneration, aad.PreviousDigest)) {
    return base::Fail("vault record predecessor rejected");
  }
  return base::Ok();
}

base::Status Validate(const ManifestEntry& entry) {
  // Reserved purposes are refused here and in tombstones, whereas the AAD check has no such
  // exclusion.
  if (entry.RecordID.size() != 32 || !ValidPurpose(entry.Purpose) ||
      ReservedPurpose(entry.Purpose) || !InGenerationRange(entry.SchemaVersion) ||
      !InGenerationRange(entry.RecordGeneration) || entry.CommittedDigest.size() != 32) {
    return base::Fail("vault manifest entry rejected");
  }
  return base::Ok();
}

base::Status Validate(const Tombstone& tombstone) {
  if (tombstone.RecordID.size() != 32 || !InGenerationRange(tombstone.DeletionGeneration) ||
      tombstone.LastCommittedDigest.size() != 32 || !ValidPurpose(tombstone.Purpose) ||
      ReservedPurpose(tombstone.Purpose)) {
    return base::Fail("vault tombstone rejected");
  }
  return base::Ok();
}

base::Status Validate(const ManifestPlaintext& manifest, base::ByteSpan package_id) {
  // Both counts are limited before the loops below go through the lists.
  if (package_id.size() != 32 || manifest.Domain != kManifestDomain ||
      manifest.PackageID.size() != 32 || !EqualID(manifest.PackageID, package_id) ||
      !InGenerationRange(manifest.TransactionGeneration) ||
      manifest.PreviousHeadDigest.size() != 32 || manifest.Entries.size() > kMaxEntries ||
      manifest.Tombstones.size() > kMaxTombstones || manifest.CommittedAtMS > kMaxGeneration) {
    return base::Fail("vault manifest rejected");
  }
  if (!PredecessorConsistent(manifest.TransactionGeneration, manifest.PreviousHeadDigest)) {
    return base::Fail("vault manifest predecessor rejected");
  }
  for (size_t i = 0; i < manifest.Entries.size(); ++i) {
    const ManifestEntry& entry = manifest.Entries[i];
    // Each entry is validated before its id is compared, so both ids have 32 bytes by then. Ids
    // 01, 03, 03 fail at the third, because 03 is not less than 03.
    if (!Validate(entry) || (i > 0 && !Less(manifest.Entries[i - 1].RecordID, entry.RecordID))) {
      return base::Fail("vault manifest entries not strictly sorted and unique");
    }
  }
  for (size_t i = 0; i < manifest.Tombstones.size(); ++i) {
    const Tombstone& tombstone = manifest.Tombstones[i];
    if (!Validate(tombstone) ||
        (i > 0 && !Less(manifest.Tombstones[i - 1].RecordID, tombstone.RecordID))) {
      return base::Fail("vault tombstones not strictly sorted and unique");
    }
    // Entries are sorted, so a binary search finds a live record of the same id.
    const auto it = std::lower_bound(
        manifest.Entries.begin(), manifest.Entries.end(), tombstone.RecordID,
        [](const ManifestEntry& e, const cspwire::ByteString& id) { return Less(e.RecordID, id); });
    // lower_bound yields the first id that is not smaller, which need not be equal: tombstone 02
    // among entries 01 and 03 lands on 03, and that is no conflict.
    if (it != manifest.Entries.end() && it->RecordID == tombstone.RecordID) {
      return base::Fail("live record contradicts vault tombstone");
    }
  }
  return base::Ok();
}

// Covers the body's form and chain rule only. Checking the MAC and comparing ManifestDigest with a
// real manifest are left to the caller.
base::Status validateHeadBody(const HeadBody& body, base::ByteSpan package_id) {
  if (package_id.size() != 32 || body.Domain != kHeadDomain || body.PackageID.size() != 32 ||
      !EqualID(body.PackageID, package_id) || !InGenerationRange(body.TransactionGeneration) ||
      body.ManifestDigest.size() != 32 || body.PreviousHeadDigest.size() != 32 ||
      body.CommittedAtMS > kMaxGeneration) {
    return base::Fail("vault head body rejected");
  }
  if (!PredecessorConsistent(body.TransactionGeneration, body.PreviousHeadDigest)) {
    return base::Fail("vault head predecessor rejected");
  }
  return base::Ok();
}

Bytes32 CommittedRecordDigest(base::ByteSpan file) {
  return primitives::Sha256(cspwire::LabeledInput(kCommittedRecordLabel, file));
}

Bytes32 HeaderCheckRecordID(base::ByteSpan package_id) {
  return primitives::Sha256(cspwire::LabeledInput(kHeaderCheckIDLabel, package_id));
}

Bytes32 ManifestRecordID(base::ByteSpan package_id) {
  return primitives::Sha256(cspwire::LabeledInput(kManifestIDLabel, package_id));
}

void SortEntries(cspwire::List<ManifestEntry>& entries) { SortByRecordID(entries); }
void SortTombstones(cspwire::List<Tombstone>& tombstones) { SortByRecordID(tombstones); }

// Works in three passes: a well-formedness walk with the larger array limit, the field decoding,
// and a re-encoding compared with the input. The target is cleared first and may hold partly or
// fully decoded data after a failure, so it must be used only on success.
base::Status unmarshalVaultManifestExact(base::ByteSpan bytes, ManifestPlaintext* target) {
  if (bytes.empty() || target == nullptr) {
    return base::Fail("empty deterministic Vault manifest CBOR value");
  }
  *target = ManifestPlaintext{};
  if (auto valid = manifestValidator(bytes).Run(); !valid) {
    return base::Fail(base::Wrap("deterministic Vault manifest CBOR rejected: %w", valid.error()));
  }
  cspwire::Decoder decoder(bytes);
  if (auto decoded = cspwire::Codec<ManifestPlaintext>::Decode(decoder, *target, ""); !decoded) {
    return base::Fail(
        base::Wrap("deterministic Vault manifest CBOR rejected: %w", decoded.error()));
  }
  // Encoding the decoded value again shows whether the input was its one accepted form. An integer
  // 5 written as 18 05 is well-formed, but its shortest form is the single byte 05, so the two
  // differ.
  cspwire::CompareSink compare{bytes};
  cspwire::Encoder<cspwire::CompareSink> encoder(compare);
  cspwire::Codec<ManifestPlaintext>::Encode(encoder, *target);
  if (encoder.failed()) {
    return base::Fail(base::Wrap("deterministic Vault manifest CBOR re-encode failed: %w",
                                 cspwire::ErrCborEncode));
  }
  // Equality alone would miss an encoding that matches the input and then stops early; the
  // position shows that all of it was covered.
  if (!compare.equal || compare.pos != bytes.size()) {
    return base::Fail("non-canonical deterministic Vault manifest CBOR encoding");
  }
  return base::Ok();
}

}  // namespace cspvault
