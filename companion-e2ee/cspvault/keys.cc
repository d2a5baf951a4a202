/*
 * Turns a passphrase and a vault header into the keys of one vault, then derives a separate key
 * for each record on request. The passphrase is stretched into a 32-byte master, HKDF extraction
 * with the package id turns that into record_prk_, and labeled expansions of it give the head key
 * and, in RecordKey, the record keys. Close ends this: afterwards RecordKey fails.
 */
#include "companion-e2ee/cspvault/keys.h"

#include "base/primitives/argon2.h"
#include "base/primitives/hkdf.h"
#include "companion-e2ee/cspvault/purpose.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspvault {
namespace {

// Both labels feed expansions of the same PRK and keep their outputs apart. Changing one changes
// the keys derived with it, so existing files would no longer open.
constexpr std::string_view kHeadKeyLabel = "TW portable vault head key v1";
constexpr std::string_view kRecordKeyLabel = "TW portable vault record key v1";

}  // namespace

Keys::Keys(base::ByteSpan record_prk, base::ByteSpan head, base::ByteSpan package_id)
    : record_prk_(record_prk), head_(head), package_id_(package_id) {}

// May run twice, as the destructor calls it too. The flag makes RecordKey fail instead of deriving
// a key from the zeroed PRK.
void Keys::Close() {
  base::Wipe(record_prk_.span());
  base::Wipe(head_.span());
  base::Wipe(package_id_.span());
  closed_ = true;
}

base::Result<base::SecretArray<32>> Keys::RecordKey(std::string_view purpose,
                                                    base::ByteSpan record_id,
                                                    uint64_t schema_version) const {
  if (closed_ || !ValidPurpose(purpose) || record_id.size() != 32 || schema_version == 0 ||
      schema_version > kMaxGeneration) {
    return base::Fail("vault record key inputs rejected");
  }
  base::SecureBytes payload;
  base::Append(payload, base::AsBytes(purpose));
  // The zero byte ends the variable-length purpose. For "settings" the payload is 8 + 1 + 32 + 8 =
  // 49 bytes, with the version big-endian.
  payload.push_back(0);
  base::Append(payload, record_id);
  for (int i = 7; i >= 0; --i) payload.push_back(static_cast<uint8_t>(schema_version >> (8 * i)));
  const base::SecureBytes info = cspwire::LabeledInput(kRecordKeyLabel, payload);
  TW_ASSIGN_OR_RETURN(const base::SecureBytes expanded,
                      primitives::HkdfSha256Expand(record_prk_, info, 32));
  return base::SecretArray<32>(expanded);
}

base::Result<base::SecureBytes> Argon2idStretch(base::ByteSpan passphrase, base::ByteSpan salt) {
  primitives::Argon2idParams params;
  params.time_cost = kTimeCost;
  params.memory_kib = kMemoryKiB;
  params.lanes = kParallelism;
  params.output_length = 32;
  return primitives::Argon2id(passphrase, salt, {}, {}, params);
}

base::Result<std::unique_ptr<Keys>> DeriveKeys(base::ByteSpan passphrase, const Header& header) {
  return deriveKeysWith(passphrase, header, Argon2idStretch);
}

base::Result<std::unique_ptr<Keys>> deriveKeysWith(base::ByteSpan passphrase, const Header& header,
                                                   const PassphraseStretch& stretch) {
  // Checking the header first means the costly stretch never runs with parameters outside the
  // fixed set.
  if (passphrase.empty() || !Validate(header)) return base::Fail("vault KDF inputs rejected");
  TW_ASSIGN_OR_RETURN(const base::SecureBytes master, stretch(passphrase, header.MasterSalt));
  // The stretch is supplied by the caller, so its output length is not taken for granted.
  if (master.size() != 32) return base::Fail("vault KDF inputs rejected");
  const base::SecretArray<32> record_prk = primitives::HkdfSha256Extract(header.PackageID, master);
  const base::SecureBytes info = cspwire::LabeledInput(kHeadKeyLabel, header.PackageID);
  TW_ASSIGN_OR_RETURN(const base::SecureBytes head,
                      primitives::HkdfSha256Expand(record_prk, info, 32));
  // The master key is needed only to derive these two; it is wiped on leaving.
  return std::make_unique<Keys>(record_prk, head, header.PackageID);
}

}  // namespace cspvault
