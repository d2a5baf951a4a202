#ifndef COMPANION_E2EE_LINKSTORE_ENVELOPE_H_
#define COMPANION_E2EE_LINKSTORE_ENVELOPE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"
#include "companion-e2ee/linkstore/store.h"

// The file form of a saved session. Only envelope.cc reads and writes these records.
namespace linkstore {

inline constexpr const char* kFormat = "tarnwick-link-session";
inline constexpr int64_t kVersion = 1;
inline constexpr const char* kKdfName = "argon2id";
inline constexpr const char* kAeadName = "aes-256-gcm";

// The envelope and its associated data share four members; each name is spelled here once.
inline constexpr const char* kFormatKey = "format";
inline constexpr const char* kVersionKey = "version";
inline constexpr const char* kMetadataKey = "metadata";
inline constexpr const char* kKdfKey = "kdf";

struct KdfRecord {
  std::string name;
  int64_t version = 0;
  std::string salt;  // standard base64 without padding
  int64_t time = 0;
  int64_t memory_kib = 0;
  int64_t parallelism = 0;
  int64_t key_bytes = 0;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("name", &KdfRecord::name),
      jsonrecord::Member("version", &KdfRecord::version),
      jsonrecord::Member("salt", &KdfRecord::salt),
      jsonrecord::Member("time", &KdfRecord::time),
      jsonrecord::Member("memory_kib", &KdfRecord::memory_kib),
      jsonrecord::Member("parallelism", &KdfRecord::parallelism),
      jsonrecord::Member("key_bytes", &KdfRecord::key_bytes),
  };
};

struct AeadRecord {
  std::string name;
  std::string nonce;
  std::string ciphertext;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("name", &AeadRecord::name),
      jsonrecord::Member("nonce", &AeadRecord::nonce),
      jsonrecord::Member("ciphertext", &AeadRecord::ciphertext),
  };
};

struct Envelope {
  std::string format;
  int64_t version = 0;
  Metadata metadata;
  KdfRecord kdf;
  AeadRecord aead;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member(kFormatKey, &Envelope::format),
      jsonrecord::Member(kVersionKey, &Envelope::version),
      jsonrecord::Member(kMetadataKey, &Envelope::metadata),
      jsonrecord::Member(kKdfKey, &Envelope::kdf),
      jsonrecord::Member("aead", &Envelope::aead),
  };
};

// An envelope of the fixed parameters around `metadata`, with the salt and the nonce filled in.
Envelope NewEnvelope(const Metadata& metadata, base::ByteSpan salt, base::ByteSpan nonce);

// The bytes the cipher authenticates: the envelope without its ciphertext and nonce.
std::string AssociatedData(const Envelope& envelope);
std::string EncodeEnvelope(const Envelope& envelope);
// Strict decoding, then format, version, metadata and the fixed parameters.
base::Result<Envelope> ParseEnvelope(std::string_view text);

// The plaintext {descriptor, password}, each in standard base64 with padding; the text is a
// secret, so its buffer wipes itself.
base::SecureBytes EncodePlaintext(base::ByteSpan descriptor, base::ByteSpan password);
// Null for anything that is not exactly one such object.
bool DecodePlaintext(base::ByteSpan text, base::SecureBytes& descriptor,
                     base::SecureBytes& password);

// "invalid saved session: " and the detail, wrapping ErrInvalid.
base::Error invalid(std::string_view detail);

// The bounds of id, label, endpoint type and times, with their texts.
base::Status ValidateMetadata(const Metadata& metadata);

}  // namespace linkstore

#endif  // COMPANION_E2EE_LINKSTORE_ENVELOPE_H_
