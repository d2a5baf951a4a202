#ifndef COMPANION_E2EE_INTERNAL_NOISE_SYMMETRIC_STATE_H_
#define COMPANION_E2EE_INTERNAL_NOISE_SYMMETRIC_STATE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/internal/noise/cipher_state.h"

namespace noise {

// SHA256 is the one hash this layer speaks.
inline constexpr size_t kHashSize = 32;

using HandshakeHash = std::array<uint8_t, kHashSize>;

// The two transport cipher states of a finished handshake.
struct CipherPair {
  CipherState initiator_to_responder;
  CipherState responder_to_initiator;
};

// A Noise SymmetricState with SHA256: the chaining key, the handshake hash and the handshake's
// CipherState. Not synchronised, move-only, and the chaining key is wiped on destruction.
class SymmetricState {
 public:
  // InitializeSymmetric(protocol_name).
  explicit SymmetricState(std::string_view protocol_name);
  SymmetricState(SymmetricState&&) noexcept = default;
  SymmetricState& operator=(SymmetricState&&) noexcept = default;
  SymmetricState(const SymmetricState&) = delete;
  SymmetricState& operator=(const SymmetricState&) = delete;
  ~SymmetricState() = default;

  base::Status MixKey(base::ByteSpan input_key_material);
  void MixHash(base::ByteSpan data);
  base::Result<base::Bytes> EncryptAndHash(base::ByteSpan plaintext);
  base::Result<base::SecureBytes> DecryptAndHash(base::ByteSpan ciphertext);
  // Derives the transport keys; the chaining key is wiped afterwards, as nothing may derive
  // from it again.
  base::Result<CipherPair> Split();

  bool HasKey() const { return cipher_.HasKey(); }
  const HandshakeHash& Hash() const { return h_; }

 private:
  base::SecretArray<kHashSize> ck_;
  HandshakeHash h_{};
  CipherState cipher_;
};

}  // namespace noise

#endif  // COMPANION_E2EE_INTERNAL_NOISE_SYMMETRIC_STATE_H_
