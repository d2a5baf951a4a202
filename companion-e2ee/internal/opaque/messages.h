#ifndef COMPANION_E2EE_INTERNAL_OPAQUE_MESSAGES_H_
#define COMPANION_E2EE_INTERNAL_OPAQUE_MESSAGES_H_

#include <array>
#include <cstddef>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/internal/opaque/configuration.h"

namespace opaque {

// The wire structures of registration and login, each a fixed-size concatenation of its fields.
// Deserialize checks the length and that every visible group element is a valid, non-identity
// ristretto255 encoding; the masked part of a credential response is checked once unmasked.

struct RegistrationRequest {
  static constexpr size_t kSize = kElementSize;
  Element blinded_message{};

  base::Bytes Serialize() const;
  static base::Result<RegistrationRequest> Deserialize(base::ByteSpan bytes);
};

struct RegistrationResponse {
  static constexpr size_t kSize = 2 * kElementSize;
  Element evaluated_message{};
  Element server_public_key{};

  base::Bytes Serialize() const;
  static base::Result<RegistrationResponse> Deserialize(base::ByteSpan bytes);
};

struct Envelope {
  static constexpr size_t kSize = kNonceSize + kHashSize;
  Nonce nonce{};
  Digest auth_tag{};
};

// What the server keeps for one credential. The masking key is the server's secret: whoever holds
// it can tell real records from fake ones.
struct RegistrationRecord {
  static constexpr size_t kSize = kElementSize + kHashSize + Envelope::kSize;
  Element client_public_key{};
  SecretDigest masking_key;
  Envelope envelope;

  base::SecureBytes Serialize() const;
  static base::Result<RegistrationRecord> Deserialize(base::ByteSpan bytes);
};

struct CredentialRequest {
  Element blinded_message{};
};

struct AuthRequest {
  Nonce client_nonce{};
  Element client_public_keyshare{};
};

struct KE1 {
  static constexpr size_t kSize = kElementSize + kNonceSize + kElementSize;
  CredentialRequest credential_request;
  AuthRequest auth_request;

  base::Bytes Serialize() const;
  static base::Result<KE1> Deserialize(base::ByteSpan bytes);
};

struct CredentialResponse {
  static constexpr size_t kMaskedSize = kElementSize + Envelope::kSize;
  static constexpr size_t kSize = kElementSize + kNonceSize + kMaskedSize;
  Element evaluated_message{};
  Nonce masking_nonce{};
  std::array<uint8_t, kMaskedSize> masked_response{};

  base::Bytes Serialize() const;
};

struct AuthResponse {
  Nonce server_nonce{};
  Element server_public_keyshare{};
  Digest server_mac{};
};

struct KE2 {
  static constexpr size_t kSize = CredentialResponse::kSize + kNonceSize + kElementSize + kHashSize;
  CredentialResponse credential_response;
  AuthResponse auth_response;

  base::Bytes Serialize() const;
  static base::Result<KE2> Deserialize(base::ByteSpan bytes);
};

struct KE3 {
  static constexpr size_t kSize = kHashSize;
  Digest client_mac{};

  base::Bytes Serialize() const;
  static base::Result<KE3> Deserialize(base::ByteSpan bytes);
};

}  // namespace opaque

#endif  // COMPANION_E2EE_INTERNAL_OPAQUE_MESSAGES_H_
