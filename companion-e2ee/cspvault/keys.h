#ifndef COMPANION_E2EE_CSPVAULT_KEYS_H_
#define COMPANION_E2EE_CSPVAULT_KEYS_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspvault/formats.h"

namespace cspvault {

// A sealed record or manifest: the exact file bytes and their committed digest.
struct SealedRecord {
  base::Bytes file;
  Bytes32 digest{};
};

struct OpenedRecord {
  RecordAAD aad;
  base::SecureBytes plaintext;
  Bytes32 digest{};
};

struct SignedHead {
  base::Bytes file;
  Bytes32 digest{};
};

struct VerifiedHead {
  HeadBody body;
  Bytes32 digest{};
};

// The keys of one open vault, derived from its passphrase and header. The store owns them and
// wipes them when it closes; every seal and open of the vault's files goes through them.
class Keys {
 public:
  Keys(base::ByteSpan record_prk, base::ByteSpan head, base::ByteSpan package_id);
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;
  ~Keys() { Close(); }

  // A record's own key, bound to the vault, the purpose, the record id and the schema version.
  base::Result<base::SecretArray<32>> RecordKey(std::string_view purpose, base::ByteSpan record_id,
                                                uint64_t schema_version) const;
  // Overwrites every key with zeros; the keys count as absent from then on.
  void Close();
  bool closed() const { return closed_; }
  base::ByteSpan packageID() const { return package_id_; }

  // `random` null means the system's cryptographic random source.
  base::Result<SealedRecord> EncryptRecord(const RecordAAD& aad, base::ByteSpan plaintext,
                                           base::RandomSource* random) const;
  base::Result<OpenedRecord> DecryptRecord(base::ByteSpan file) const;
  base::Result<SealedRecord> EncryptHeaderCheck(base::ByteSpan header_bytes, uint64_t created_at_ms,
                                                base::RandomSource* random) const;
  base::Status VerifyHeaderCheck(base::ByteSpan header_bytes, base::ByteSpan check_file) const;
  base::Result<SealedRecord> EncryptManifest(const ManifestPlaintext& manifest,
                                             base::ByteSpan previous_digest,
                                             base::RandomSource* random) const;
  base::Result<ManifestPlaintext> DecryptManifest(base::ByteSpan file, uint64_t generation,
                                                  base::ByteSpan expected_digest,
                                                  base::ByteSpan expected_previous) const;
  base::Result<SignedHead> SignHead(const HeadBody& body) const;
  base::Result<VerifiedHead> VerifyHead(base::ByteSpan file) const;

 private:
  base::SecretArray<32> record_prk_;
  base::SecretArray<32> head_;
  base::SecretArray<32> package_id_;
  bool closed_ = false;
};

// NFC form of an acceptable passphrase; the caller wipes the result (the buffer does on release).
base::Result<base::SecureBytes> NormalizePassphrase(
    std::string_view passphrase, const std::vector<std::string>& weak_comparands);

// The memory-hard stretch of a passphrase with a salt into the 32-byte master key.
using PassphraseStretch =
    std::function<base::Result<base::SecureBytes>(base::ByteSpan passphrase, base::ByteSpan salt)>;

// Argon2id version 19 with 3 passes, 64 MiB and 4 lanes: the only stretch a vault header allows.
base::Result<base::SecureBytes> Argon2idStretch(base::ByteSpan passphrase, base::ByteSpan salt);

base::Result<std::unique_ptr<Keys>> DeriveKeys(base::ByteSpan passphrase, const Header& header);
// DeriveKeys with the stretch supplied, so that tests can run the real Argon2id once and reuse
// its result across many openings of copies of one vault.
base::Result<std::unique_ptr<Keys>> deriveKeysWith(base::ByteSpan passphrase, const Header& header,
                                                   const PassphraseStretch& stretch);

}  // namespace cspvault

#endif  // COMPANION_E2EE_CSPVAULT_KEYS_H_
