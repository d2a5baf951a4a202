/*
 * Turns saved sessions into JSON text and back, and checks what it reads. For a save, NewEnvelope
 * comes first, then AssociatedData; once the ciphertext is filled in, EncodeEnvelope gives the
 * file text. A load runs ParseEnvelope, rebuilds the associated data from the parsed fields and
 * passes the opened bytes to DecodePlaintext. ParseEnvelope leaves salt, nonce and ciphertext as
 * base64 text, whose decoding and lengths are the caller's to check.
 */
#include "companion-e2ee/linkstore/envelope.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/jsonrecord/conventional.h"

namespace linkstore {
namespace {

// What the cipher authenticates: the envelope's members but the cipher's, and the cipher's name.
struct Authenticated {
  std::string format;
  int64_t version = 0;
  Metadata metadata;
  KdfRecord kdf;
  std::string aead_name;

  // Renaming or dropping a member here changes the bytes given to the cipher, so sessions sealed
  // before the change would no longer open.
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member(kFormatKey, &Authenticated::format),
      jsonrecord::Member(kVersionKey, &Authenticated::version),
      jsonrecord::Member(kMetadataKey, &Authenticated::metadata),
      jsonrecord::Member(kKdfKey, &Authenticated::kdf),
      jsonrecord::Member("aead_name", &Authenticated::aead_name),
  };
};

struct Plaintext {
  std::string descriptor;
  std::string password;

  // Both strings hold secrets in base64, so they are wiped on every way out, including a failed
  // strict read.
  ~Plaintext() {
    base::Wipe(descriptor);
    base::Wipe(password);
  }

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("descriptor", &Plaintext::descriptor),
      jsonrecord::Member("password", &Plaintext::password),
  };
};

// The limit counts bytes, not characters: 43 three-byte characters are 129 bytes and fail a limit
// of 128. NUL is valid UTF-8, so it needs its own test.
bool boundedText(std::string_view text, size_t max) {
  return text.size() <= max && jsonrecord::IsValidUtf8(text) &&
         text.find('\0') == std::string_view::npos;
}

// Leaves `out` untouched when the base64 is bad, and wipes the intermediate copy after a good
// decode because it holds a secret.
template <typename Buffer>
bool decodeInto(std::string_view text, Buffer& out) {
  std::optional<base::Bytes> bytes = base::Base64Decode(text);
  if (!bytes) return false;
  out.assign(bytes->begin(), bytes->end());
  base::Wipe(*bytes);
  return true;
}

}  // namespace

base::Error invalid(std::string_view detail) {
  return base::Wrap("%w: " + std::string(detail), ErrInvalid);
}

// The ciphertext stays empty because sealing needs the associated data, which is built from this
// envelope. A 16-byte salt becomes 22 characters without padding.
Envelope NewEnvelope(const Metadata& metadata, base::ByteSpan salt, base::ByteSpan nonce) {
  return Envelope{
      .format = kFormat,
      .version = kVersion,
      .metadata = metadata,
      .kdf = KdfRecord{.name = kKdfName,
                       .version = KdfParams::kVersion,
                       .salt = base::Base64RawEncode(salt),
                       .time = KdfParams::kTime,
                       .memory_kib = KdfParams::kMemoryKiB,
                       .parallelism = KdfParams::kParallelism,
                       .key_bytes = KdfParams::kKeyBytes},
      .aead = AeadRecord{.name = kAeadName, .nonce = base::Base64RawEncode(nonce)},
  };
}

// The nonce and ciphertext are not copied in, so the result is the same before sealing and after
// loading. The salt is covered through `kdf`.
std::string AssociatedData(const Envelope& envelope) {
  return jsonrecord::WriteConventional(Authenticated{.format = envelope.format,
                                                     .version = envelope.version,
                                                     .metadata = envelope.metadata,
                                                     .kdf = envelope.kdf,
                                                     .aead_name = envelope.aead.name});
}

std::string EncodeEnvelope(const Envelope& envelope) {
  return jsonrecord::WriteConventional(envelope);
}

base::Result<Envelope> ParseEnvelope(std::string_view text) {
  Envelope envelope;
  if (auto read = jsonrecord::ReadStrict(text, envelope); !read) {
    if (base::Is(read.error(), jsonrecord::ErrTrailingData)) {
      return base::Fail(invalid("trailing envelope data"));
    }
    return base::Fail(invalid("malformed envelope"));
  }
  // Checked before the metadata, so a file of another version is reported as unsupported and not
  // as having bad metadata.
  if (envelope.format != kFormat || envelope.version != kVersion) {
    return base::Fail(ErrUnsupportedVersion);
  }
  if (auto valid = ValidateMetadata(envelope.metadata); !valid) return base::Fail(valid.error());
  const KdfRecord& kdf = envelope.kdf;
  // These values are compared, not used: the derivation takes its own constants. A file naming 4
  // passes is refused, never derived with 3.
  if (kdf.name != kKdfName || kdf.version != KdfParams::kVersion || kdf.time != KdfParams::kTime ||
      kdf.memory_kib != KdfParams::kMemoryKiB || kdf.parallelism != KdfParams::kParallelism ||
      kdf.key_bytes != KdfParams::kKeyBytes || envelope.aead.name != kAeadName) {
    return base::Fail(ErrUnsupportedVersion);
  }
  return envelope;
}

base::SecureBytes EncodePlaintext(base::ByteSpan descriptor, base::ByteSpan password) {
  Plaintext plaintext{base::Base64Encode(descriptor), base::Base64Encode(password)};
  std::string text = jsonrecord::WriteConventional(plaintext);
  base::SecureBytes out(text.begin(), text.end());
  base::Wipe(text);
  return out;
}

// On false, `descriptor` may already be filled while `password` is not, so callers must use
// neither.
bool DecodePlaintext(base::ByteSpan text, base::SecureBytes& descriptor,
                     base::SecureBytes& password) {
  Plaintext plaintext;
  std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
  return jsonrecord::ReadStrict(view, plaintext).has_value() &&
         decodeInto(plaintext.descriptor, descriptor) && decodeInto(plaintext.password, password);
}

base::Status ValidateMetadata(const Metadata& metadata) {
  if (!ValidID(metadata.id)) return base::Fail(invalid("invalid ID"));
  if (!boundedText(metadata.label, 128) || !boundedText(metadata.endpoint_type, 32)) {
    return base::Fail(invalid("metadata bounds"));
  }
  if (metadata.endpoint_type != "mobile" && metadata.endpoint_type != "companion") {
    return base::Fail(invalid("endpoint type"));
  }
  if (metadata.created_at.IsZero() || metadata.updated_at.IsZero()) {
    return base::Fail(invalid("timestamps"));
  }
  // Equal times pass, as a first save sets both from one clock reading.
  if (std::is_gt(metadata.created_at.Compare(metadata.updated_at))) {
    return base::Fail(invalid("timestamp order"));
  }
  return base::Ok();
}

// The ID becomes part of a file name. Without slashes or dots it can't name another folder; 64
// characters pass and 65 fail.
bool ValidID(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

}  // namespace linkstore
