/*
 * Defines the structures behind the vault's files, how each maps to CBOR, and the functions that
 * check, hash and sort them. Structures with kFields are described to the codec by numbered
 * fields, while those with kElements go through ArrayRecordCodec as plain arrays. Record and Head
 * carry their inner part as bytes that are already encoded, so reading them takes a second
 * decoding step. The generation and digest fields chain each record, manifest and head to its
 * predecessor.
 */
#ifndef COMPANION_E2EE_CSPVAULT_FORMATS_H_
#define COMPANION_E2EE_CSPVAULT_FORMATS_H_

// Every byte the vault writes, except the lock file: the plain header, the encrypted record format
// shared by ordinary records, the header check and the manifest, the manifest's entries and
// tombstones, and the signed head. All of it is exact CBOR.

#include <cstdint>
#include <string>
#include <tuple>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspvault/file_names.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspvault {

// The validators compare a structure's domain with its own constant, so bytes made for one kind
// are not accepted as another.
inline constexpr std::string_view kHeaderDomain = "TW portable vault v1";
// The name repeats the three costs below (3, 65536, 4), and Validate compares name and numbers
// separately, so they have to change together. 65536 KiB is 64 MiB.
inline constexpr std::string_view kKdfName = "argon2id-v19-3-65536-4";
inline constexpr uint64_t kTimeCost = 3;
inline constexpr uint64_t kMemoryKiB = 65536;
inline constexpr uint64_t kParallelism = 4;
inline constexpr std::string_view kRecordDomain = "TW portable vault record v1";
inline constexpr std::string_view kHeaderCheckDomain = "TW portable vault header check v1";
inline constexpr std::string_view kManifestDomain = "TW portable vault manifest v1";
inline constexpr std::string_view kHeadDomain = "TW portable vault head v1";
inline constexpr uint64_t kManifestSchemaVersion = 2;

inline constexpr size_t kMaxPlaintext = 65520;
inline constexpr size_t kMaxEntries = 256;
// Raising this also requires raising kManifestMaxArray in formats.cc, since the manifest decoder
// refuses longer arrays.
inline constexpr size_t kMaxTombstones = 512;

// The whole of "vault-header.cbor", stored in the clear: it carries the key derivation's
// parameters.
struct Header {
  // Validate fixes the domain, version, KDF name, costs and header generation to single values.
  // What differs between vaults is the 32-byte PackageID, the 16-byte MasterSalt and CreatedAtMS,
  // which may not exceed kMaxGeneration.
  std::string Domain;
  uint64_t Version = 0;
  cspwire::ByteString PackageID;
  std::string KDF;
  uint64_t TimeCost = 0;
  uint64_t MemoryKiB = 0;
  uint64_t Parallelism = 0;
  cspwire::ByteString MasterSalt;
  uint64_t HeaderGeneration = 0;
  uint64_t CreatedAtMS = 0;

  // The codec takes each member's number, name and location from this table. The numbers belong to
  // the stored format: changing one makes existing headers unreadable.
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &Header::Domain),
      cspwire::Field(2, "Version", &Header::Version),
      cspwire::Field(3, "PackageID", &Header::PackageID),
      cspwire::Field(4, "KDF", &Header::KDF),
      cspwire::Field(5, "TimeCost", &Header::TimeCost),
      cspwire::Field(6, "MemoryKiB", &Header::MemoryKiB),
      cspwire::Field(7, "Parallelism", &Header::Parallelism),
      cspwire::Field(8, "MasterSalt", &Header::MasterSalt),
      cspwire::Field(9, "HeaderGeneration", &Header::HeaderGeneration),
      cspwire::Field(10, "CreatedAtMS", &Header::CreatedAtMS),
  };
  bool operator==(const Header&) const = default;
};

// The content of every record file and manifest file.
struct Record {
  // Holds an encoded RecordAAD as bytes, so a reader has the metadata exactly as it was stored and
  // needs no re-encoding to authenticate it.
  cspwire::ByteString AAD;
  cspwire::ByteString Nonce;
  cspwire::ByteString Ciphertext;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "AAD", &Record::AAD),
      cspwire::Field(2, "Nonce", &Record::Nonce),
      cspwire::Field(3, "Ciphertext", &Record::Ciphertext),
  };
};

// The authenticated metadata of a record.
struct RecordAAD {
  std::string Domain;
  uint64_t Version = 0;
  cspwire::ByteString PackageID;
  // Must be 32 bytes, like PackageID and PreviousDigest; Validate enforces this, as the byte
  // string type itself sets no length.
  cspwire::ByteString RecordID;
  std::string Purpose;
  uint64_t SchemaVersion = 0;
  uint64_t RecordGeneration = 0;
  // All zeros at generation 1 and non-zero at every later one; Validate refuses any other pairing.
  cspwire::ByteString PreviousDigest;
  uint64_t CreatedAtMS = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &RecordAAD::Domain),
      cspwire::Field(2, "Version", &RecordAAD::Version),
      cspwire::Field(3, "PackageID", &RecordAAD::PackageID),
      cspwire::Field(4, "RecordID", &RecordAAD::RecordID),
      cspwire::Field(5, "Purpose", &RecordAAD::Purpose),
      cspwire::Field(6, "SchemaVersion", &RecordAAD::SchemaVersion),
      cspwire::Field(7, "RecordGeneration", &RecordAAD::RecordGeneration),
      cspwire::Field(8, "PreviousDigest", &RecordAAD::PreviousDigest),
      cspwire::Field(9, "CreatedAtMS", &RecordAAD::CreatedAtMS),
  };
  bool operator==(const RecordAAD&) const = default;
};

// Plaintext of the header check. The header itself lies in the clear, so keeping its hash inside
// an encrypted record lets a reader notice that the header was altered.
struct HeaderCheckPlaintext {
  std::string Domain;
  cspwire::ByteString HeaderSHA256;
  cspwire::ByteString PackageID;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &HeaderCheckPlaintext::Domain),
      cspwire::Field(2, "HeaderSHA256", &HeaderCheckPlaintext::HeaderSHA256),
      cspwire::Field(3, "PackageID", &HeaderCheckPlaintext::PackageID),
  };
};

// One live record of a manifest; encoded as an array of its five fields in this order.
struct ManifestEntry {
  cspwire::ByteString RecordID;
  std::string Purpose;
  uint64_t SchemaVersion = 0;
  uint64_t RecordGeneration = 0;
  // Together with RecordID and RecordGeneration this is what recordFileName takes, so an entry is
  // enough to work out the name of its file.
  cspwire::ByteString CommittedDigest;

  // The order here is the order in the stored array. Adding a member changes the element count,
  // and Decode then refuses arrays written before.
  static constexpr auto kElements = std::make_tuple(
      &ManifestEntry::RecordID, &ManifestEntry::Purpose, &ManifestEntry::SchemaVersion,
      &ManifestEntry::RecordGeneration, &ManifestEntry::CommittedDigest);
  bool operator==(const ManifestEntry&) const = default;
};

// One deleted record; encoded as an array of its four fields in this order.
struct Tombstone {
  cspwire::ByteString RecordID;
  // Must lie between 1 and kMaxGeneration, like the other generations.
  uint64_t DeletionGeneration = 0;
  cspwire::ByteString LastCommittedDigest;
  std::string Purpose;

  static constexpr auto kElements =
      std::make_tuple(&Tombstone::RecordID, &Tombstone::DeletionGeneration,
                      &Tombstone::LastCommittedDigest, &Tombstone::Purpose);
  bool operator==(const Tombstone&) const = default;
};

// The live and deleted records as of one transaction. Both lists must be strictly ascending by
// record id, and no id may appear in both. Decode it with unmarshalVaultManifestExact, since the
// ordinary exact mode has a lower array limit than the tombstones may need.
struct ManifestPlaintext {
  std::string Domain;
  cspwire::ByteString PackageID;
  uint64_t TransactionGeneration = 0;
  cspwire::ByteString PreviousHeadDigest;
  cspwire::List<ManifestEntry> Entries;
  cspwire::List<Tombstone> Tombstones;
  uint64_t CommittedAtMS = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &ManifestPlaintext::Domain),
      cspwire::Field(2, "PackageID", &ManifestPlaintext::PackageID),
      cspwire::Field(3, "TransactionGeneration", &ManifestPlaintext::TransactionGeneration),
      cspwire::Field(4, "PreviousHeadDigest", &ManifestPlaintext::PreviousHeadDigest),
      cspwire::Field(5, "Entries", &ManifestPlaintext::Entries),
      cspwire::Field(6, "Tombstones", &ManifestPlaintext::Tombstones),
      cspwire::Field(7, "CommittedAtMS", &ManifestPlaintext::CommittedAtMS),
  };
  bool operator==(const ManifestPlaintext&) const = default;
};

// Points to the current manifest: TransactionGeneration and ManifestDigest are the two values
// manifestFileName needs. PreviousHeadDigest is all zeros just for generation 1.
struct HeadBody {
  std::string Domain;
  cspwire::ByteString PackageID;
  uint64_t TransactionGeneration = 0;
  cspwire::ByteString ManifestDigest;
  cspwire::ByteString PreviousHeadDigest;
  uint64_t CommittedAtMS = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &HeadBody::Domain),
      cspwire::Field(2, "PackageID", &HeadBody::PackageID),
      cspwire::Field(3, "TransactionGeneration", &HeadBody::TransactionGeneration),
      cspwire::Field(4, "ManifestDigest", &HeadBody::ManifestDigest),
      cspwire::Field(5, "PreviousHeadDigest", &HeadBody::PreviousHeadDigest),
      cspwire::Field(6, "CommittedAtMS", &HeadBody::CommittedAtMS),
  };
  bool operator==(const HeadBody&) const = default;
};

// The whole of "heads"/"vault-head.cbor".
struct Head {
  // An encoded HeadBody, kept as bytes so that the MAC can be checked over exactly what was stored
  // before any of it is decoded.
  cspwire::ByteString Body;
  cspwire::ByteString MAC;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Body", &Head::Body),
      cspwire::Field(2, "MAC", &Head::MAC),
  };
};

base::Result<Header> DecodeHeader(base::ByteSpan bytes);
base::Status Validate(const Header& header);
// package_id is the id the caller expects, not one taken from the data under test; it must have 32
// bytes and match.
base::Status Validate(const RecordAAD& aad, base::ByteSpan package_id);
base::Status Validate(const ManifestEntry& entry);
base::Status Validate(const Tombstone& tombstone);
base::Status Validate(const ManifestPlaintext& manifest, base::ByteSpan package_id);
base::Status validateHeadBody(const HeadBody& body, base::ByteSpan package_id);

// SHA-256 over the label and the exact bytes of a whole record or manifest file.
Bytes32 CommittedRecordDigest(base::ByteSpan file);
// This id and the manifest's depend on nothing but the package id, so they can be computed before
// any manifest has been read.
Bytes32 HeaderCheckRecordID(base::ByteSpan package_id);
Bytes32 ManifestRecordID(base::ByteSpan package_id);

// Ascending by record id, bytes compared as unsigned numbers.
void SortEntries(cspwire::List<ManifestEntry>& entries);
void SortTombstones(cspwire::List<Tombstone>& tombstones);

// The manifest's own exact decoding, whose arrays may hold up to 512 elements.
base::Status unmarshalVaultManifestExact(base::ByteSpan bytes, ManifestPlaintext* target);

using base::AllZero;

// Codec of a struct written as a CBOR array of its `kElements`, in order.
template <typename T>
struct ArrayRecordCodec {
  // Taken from the tuple, so the array length written and the length demanded on reading cannot
  // drift apart.
  static constexpr size_t kCount = std::tuple_size_v<std::decay_t<decltype(T::kElements)>>;

  template <typename S>
  static void Encode(cspwire::Encoder<S>& e, const T& v) {
    // The fold over the comma operator runs from left to right, which puts the members after the
    // head in kElements order.
    e.Head(cspwire::Major::kArray, kCount);
    std::apply(
        [&](auto... member) {
          (cspwire::Codec<std::decay_t<decltype(v.*member)>>::Encode(e, v.*member), ...);
        },
        T::kElements);
  }

  static base::Status Decode(cspwire::Decoder& d, T& v, const char* field) {
    // ReadHead returns no status, so this relies on the input having passed a well-formedness walk
    // beforehand.
    cspwire::Decoder::Head h = d.ReadHead();
    if (h.major != cspwire::Major::kArray) {
      return base::Fail(cspwire::internal::TypeError(h.major, field, "array"));
    }
    // The count must match exactly; an array of four or six elements is no ManifestEntry, and
    // there are no optional members.
    if (h.arg != kCount) {
      return base::Fail("cbor: cannot decode array of " + std::to_string(h.arg) +
                        " elements into a record of " + std::to_string(kCount) + " fields");
    }
    // The fold cannot stop early, so each step looks at the result so far: after the first failure
    // the remaining members are skipped and that first error is returned.
    base::Status result;
    std::apply(
        [&](auto... member) {
          ((result = result ? cspwire::Codec<std::decay_t<decltype(v.*member)>>::Decode(
                                  d, v.*member, field)
                            : result),
           ...);
        },
        T::kElements);
    return result;
  }

  // An array record counts as present even when all its members hold their defaults.
  static bool IsEmpty(const T&) { return false; }
};

}  // namespace cspvault

// These specializations must be declared before anything instantiates the codec of a manifest's
// lists, and they stand outside cspvault because the primary template belongs to cspwire.
template <>
struct cspwire::Codec<cspvault::ManifestEntry>
    : cspvault::ArrayRecordCodec<cspvault::ManifestEntry> {};
template <>
struct cspwire::Codec<cspvault::Tombstone> : cspvault::ArrayRecordCodec<cspvault::Tombstone> {};

#endif  // COMPANION_E2EE_CSPVAULT_FORMATS_H_
