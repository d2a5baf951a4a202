// The sealing and opening of the vault's files under its keys.

#include "base/primitives/aead.h"
#include "base/primitives/hash.h"
#include "base/primitives/hmac.h"
#include "companion-e2ee/cspvault/keys.h"
#include "companion-e2ee/cspvault/purpose.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspvault {
namespace {

// Turns vault records, the header check, the manifest and the head into files, and checks such
// files on the way back in. Records are sealed with AES-256-GCM under a key picked by purpose,
// record id and schema version; the header check and the manifest are ordinary records with
// reserved ids, so they pass through EncryptRecord and DecryptRecord too. The head is not
// encrypted but carries an HMAC under its own key. Sealing, signing, opening and verifying also
// yield a digest, which the next layer up uses to name and pin the file. After the keys are
// closed, these methods fail.
constexpr std::string_view kHeadMacLabel = "TW portable vault head mac v1";
constexpr std::string_view kHeadDigestLabel = "TW portable vault head digest v1";
// Checked when sealing and again when opening, so an AAD that could not be read back is refused
// before it is written: 2048 encoded bytes pass, 2049 fail.
constexpr size_t kMaxAAD = 2048;
constexpr size_t kMaxCiphertext = 65536;
constexpr size_t kMaxHeadBody = 512;

// Shared by the header check and the manifest so that both fill the same domain and version. The
// spans for package id and previous digest come from the caller, and the result goes straight into
// EncryptRecord, which validates it.
RecordAAD ReservedAAD(base::ByteSpan package_id, const Bytes32& id, std::string_view purpose,
                      uint64_t schema_version, uint64_t generation, base::ByteSpan previous,
                      uint64_t created_at_ms) {
  RecordAAD aad;
  aad.Domain = kRecordDomain;
  aad.Version = 1;
  aad.PackageID = package_id;
  aad.RecordID = id;
  aad.Purpose = purpose;
  aad.SchemaVersion = schema_version;
  aad.RecordGeneration = generation;
  aad.PreviousDigest = previous;
  aad.CreatedAtMS = created_at_ms;
  return aad;
}

base::SecretArray<32> HeadMac(const base::SecretArray<32>& key, base::ByteSpan body) {
  return primitives::HmacSha256(key, cspwire::LabeledInput(kHeadMacLabel, body));
}

// Covers the MAC as well as the body. The two are joined without a length between them, which
// stays unambiguous because the MAC is 32 bytes: a 100-byte body gives 132 bytes, of which the
// last 32 are the MAC.
Bytes32 HeadDigest(base::ByteSpan body, base::ByteSpan mac) {
  base::SecureBytes payload;
  base::Append(payload, body);
  base::Append(payload, mac);
  return primitives::Sha256(cspwire::LabeledInput(kHeadDigestLabel, payload));
}

}  // namespace

base::Result<SealedRecord> Keys::EncryptRecord(const RecordAAD& aad, base::ByteSpan plaintext,
                                               base::RandomSource* random) const {
  if (closed_ || !Validate(aad, package_id_) || plaintext.empty() ||
      plaintext.size() > kMaxPlaintext) {
    return base::Fail("vault record encryption inputs rejected");
  }
  auto encoded_aad = cspwire::MarshalExact(aad);
  if (!encoded_aad || encoded_aad->empty() || encoded_aad->size() > kMaxAAD) {
    return base::Fail("vault record AAD encoding rejected");
  }
  // Since purpose, id and schema version choose the key, a record must be sealed again when one of
  // them changes; a new generation alone keeps the key.
  TW_ASSIGN_OR_RETURN(const base::SecretArray<32> key,
                      RecordKey(aad.Purpose, aad.RecordID, aad.SchemaVersion));
  // A fresh random nonce for every encryption: the record key is the same for every generation
  // of a record, so a counted or derived nonce could repeat across crashes.
  std::array<uint8_t, primitives::kAeadNonceSize> nonce{};
  TW_RETURN_IF_ERROR((random != nullptr ? *random : base::SystemRandom()).Fill(nonce));
  TW_ASSIGN_OR_RETURN(base::Bytes ciphertext,
                      primitives::Aes256GcmSeal(key, nonce, *encoded_aad, plaintext));
  Record record{*encoded_aad, nonce, ciphertext};
  base::Wipe(ciphertext);
  auto file = cspwire::MarshalExact(record);
  if (!file) return base::Fail(file.error());
  SealedRecord sealed{std::move(*file), {}};
  // Taken over the whole encoded file, nonce and AAD included, so sealing the same plaintext twice
  // gives two digests. It reads sealed.file because the buffer has already moved out of file.
  sealed.digest = CommittedRecordDigest(sealed.file);
  return sealed;
}

base::Result<OpenedRecord> Keys::DecryptRecord(base::ByteSpan file) const {
  Record record;
  // A ciphertext no longer than the tag would hold an empty plaintext, which EncryptRecord refuses
  // to seal, so it is rejected here before a key is derived.
  if (closed_ || !cspwire::UnmarshalExact(file, record) || record.AAD.empty() ||
      record.AAD.size() > kMaxAAD || record.Nonce.size() != primitives::kAeadNonceSize ||
      record.Ciphertext.size() <= primitives::kAeadTagSize ||
      record.Ciphertext.size() > kMaxCiphertext) {
    return base::Fail("vault record encoding rejected");
  }
  OpenedRecord opened;
  if (!cspwire::UnmarshalExact(record.AAD, opened.aad) || !Validate(opened.aad, package_id_)) {
    return base::Fail("vault record AAD rejected");
  }
  // These fields are still unproven when they choose the key. The tag settles it: the open below
  // is given the same AAD bytes, so a changed purpose or id makes it fail, and nothing is returned
  // to the caller before that.
  TW_ASSIGN_OR_RETURN(const base::SecretArray<32> key,
                      RecordKey(opened.aad.Purpose, opened.aad.RecordID, opened.aad.SchemaVersion));
  // The AAD goes in exactly as read from the file, not encoded again from the parsed fields,
  // because the tag was computed over those bytes.
  auto plaintext = primitives::Aes256GcmOpen(key, record.Nonce, record.AAD, record.Ciphertext);
  if (!plaintext) return base::Fail("vault record authentication failed");
  opened.plaintext = std::move(*plaintext);
  opened.digest = CommittedRecordDigest(file);
  return opened;
}

base::Result<SealedRecord> Keys::EncryptHeaderCheck(base::ByteSpan header_bytes,
                                                    uint64_t created_at_ms,
                                                    base::RandomSource* random) const {
  auto header = DecodeHeader(header_bytes);
  if (!header || closed_ || !base::ConstantTimeEqual(header->PackageID, package_id_)) {
    return base::Fail("vault header check inputs rejected");
  }
  // Holds the hash of the raw header bytes, so callers must pass the very bytes they store, not a
  // fresh encoding of the header.
  const HeaderCheckPlaintext check{std::string(kHeaderCheckDomain),
                                   primitives::Sha256(header_bytes), header->PackageID};
  base::SecureBytes plaintext;
  TW_RETURN_IF_ERROR(cspwire::MarshalExactTo(check, plaintext));
  const RecordAAD aad = ReservedAAD(package_id_, HeaderCheckRecordID(package_id_),
                                    kPurposeHeaderCheck, 1, 1, Bytes32{}, created_at_ms);
  return EncryptRecord(aad, plaintext, random);
}

base::Status Keys::VerifyHeaderCheck(base::ByteSpan header_bytes, base::ByteSpan check_file) const {
  auto header = DecodeHeader(header_bytes);
  if (!header || closed_ || !base::ConstantTimeEqual(header->PackageID, package_id_)) {
    return base::Fail("vault header check inputs rejected");
  }
  auto opened = DecryptRecord(check_file);
  // Keys derived from a wrong passphrase fail to open the record, which is why the message names
  // the passphrase along with the check.
  if (!opened) return base::Fail("vault passphrase or header check rejected");
  const RecordAAD& aad = opened->aad;
  // A genuine record of another kind also opens under these keys, so the metadata must match what
  // EncryptHeaderCheck sets. The size test is needed beside AllZero: 16 zero bytes are all zero
  // but are not a digest.
  if (aad.Purpose != kPurposeHeaderCheck || aad.SchemaVersion != 1 || aad.RecordGeneration != 1 ||
      !base::ConstantTimeEqual(aad.RecordID, HeaderCheckRecordID(package_id_)) ||
      !AllZero(aad.PreviousDigest) || aad.PreviousDigest.size() != 32) {
    return base::Fail("vault header check metadata rejected");
  }
  HeaderCheckPlaintext check;
  if (!cspwire::UnmarshalExact(opened->plaintext, check) || check.Domain != kHeaderCheckDomain ||
      check.HeaderSHA256.size() != 32 || check.PackageID.size() != 32 ||
      !base::ConstantTimeEqual(check.PackageID, header->PackageID)) {
    return base::Fail("vault header check plaintext rejected");
  }
  // A header changed in a way that leaves the derived keys alone still lets the check record open;
  // comparing the hash catches it.
  if (!base::ConstantTimeEqual(check.HeaderSHA256, primitives::Sha256(header_bytes))) {
    return base::Fail("vault header substitution rejected");
  }
  return base::Ok();
}

base::Result<SealedRecord> Keys::EncryptManifest(const ManifestPlaintext& manifest,
                                                 base::ByteSpan previous_digest,
                                                 base::RandomSource* random) const {
  if (closed_ || !Validate(manifest, package_id_) || previous_digest.size() != 32) {
    return base::Fail("vault manifest inputs rejected");
  }
  base::SecureBytes plaintext;
  TW_RETURN_IF_ERROR(cspwire::MarshalExactTo(manifest, plaintext));
  // Generation and time are copied from the manifest itself, so the record's metadata and its
  // plaintext agree; DecryptManifest relies on this when it compares both with one generation.
  const RecordAAD aad = ReservedAAD(package_id_, ManifestRecordID(package_id_), kPurposeManifest,
                                    kManifestSchemaVersion, manifest.TransactionGeneration,
                                    previous_digest, manifest.CommittedAtMS);
  return EncryptRecord(aad, plaintext, random);
}

base::Result<ManifestPlaintext> Keys::DecryptManifest(base::ByteSpan file, uint64_t generation,
                                                      base::ByteSpan expected_digest,
                                                      base::ByteSpan expected_previous) const {
  if (expected_digest.size() != 32 || expected_previous.size() != 32) {
    return base::Fail("vault manifest expectations rejected");
  }
  TW_ASSIGN_OR_RETURN(const OpenedRecord opened, DecryptRecord(file));
  const RecordAAD& aad = opened.aad;
  // The digest pins one exact file, and the other tests pin its place in the chain. Asked for
  // generation 7, a valid manifest of generation 6 is refused here.
  if (!base::ConstantTimeEqual(opened.digest, expected_digest) || aad.Purpose != kPurposeManifest ||
      aad.SchemaVersion != kManifestSchemaVersion || aad.RecordGeneration != generation ||
      !base::ConstantTimeEqual(aad.RecordID, ManifestRecordID(package_id_)) ||
      !base::ConstantTimeEqual(aad.PreviousDigest, expected_previous)) {
    return base::Fail("vault manifest record metadata rejected");
  }
  ManifestPlaintext manifest;
  if (!unmarshalVaultManifestExact(opened.plaintext, &manifest) ||
      !Validate(manifest, package_id_) || manifest.TransactionGeneration != generation) {
    return base::Fail("vault manifest plaintext rejected");
  }
  return manifest;
}

// The MAC is computed over the encoded body, and those same bytes are placed in the file, so
// VerifyHead can recompute it without encoding anything again.
base::Result<SignedHead> Keys::SignHead(const HeadBody& body) const {
  if (closed_ || !validateHeadBody(body, package_id_)) {
    return base::Fail("vault head inputs rejected");
  }
  auto encoded = cspwire::MarshalExact(body);
  if (!encoded || encoded->empty() || encoded->size() > kMaxHeadBody) {
    return base::Fail("vault head body encoding rejected");
  }
  const base::SecretArray<32> mac = HeadMac(head_, *encoded);
  TW_ASSIGN_OR_RETURN(base::Bytes file, cspwire::MarshalExact(Head{*encoded, base::ByteSpan(mac)}));
  return SignedHead{std::move(file), HeadDigest(*encoded, mac)};
}

base::Result<VerifiedHead> Keys::VerifyHead(base::ByteSpan file) const {
  Head head;
  if (closed_ || !cspwire::UnmarshalExact(file, head) || head.Body.empty() ||
      head.Body.size() > kMaxHeadBody || head.MAC.size() != 32) {
    return base::Fail("vault head encoding rejected");
  }
  VerifiedHead verified;
  if (!cspwire::UnmarshalExact(head.Body, verified.body) ||
      !validateHeadBody(verified.body, package_id_)) {
    return base::Fail("vault head body rejected");
  }
  const base::SecretArray<32> mac = HeadMac(head_, head.Body);
  // The body has been parsed by now but is handed out only past this point. The digest below then
  // equals the one SignHead returned for this file.
  if (!base::ConstantTimeEqual(mac, head.MAC)) return base::Fail("vault head MAC rejected");
  verified.digest = HeadDigest(head.Body, head.MAC);
  return verified;
}

}  // namespace cspvault
