#ifndef COMPANION_E2EE_INTERNAL_NOISE_CIPHER_STATE_H_
#define COMPANION_E2EE_INTERNAL_NOISE_CIPHER_STATE_H_

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace noise {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kTagSize = 16;
// 2^64-1 is reserved (REKEY uses it), so it is never used to protect a message.
inline constexpr uint64_t kMaxNonce = UINT64_MAX;

inline const base::Error& ErrNonceExhausted = base::Sentinel("noise nonce exhausted");
inline const base::Error& ErrDecryptFailed = base::Sentinel("noise decryption failed");
inline const base::Error& ErrNoKey = base::Sentinel("noise cipher state has no key");
inline const base::Error& ErrKeySize = base::Sentinel("noise cipher key has wrong size");

// A Noise CipherState (ChaChaPoly): a key, possibly empty, and a message counter.
//
// Not synchronised: the handshake or transport object that owns it holds the lock. Move-only,
// because a copy would let two owners encrypt under the same key and nonce; the key is wiped on
// destruction and taken from a moved-from state.
class CipherState {
 public:
  CipherState() = default;
  CipherState(CipherState&& other) noexcept;
  CipherState& operator=(CipherState&& other) noexcept;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
  ~CipherState() = default;

  // Sets the key (exactly 32 bytes) and restarts the counter at 0.
  base::Status InitializeKey(base::ByteSpan key);
  bool HasKey() const { return has_key_; }
  void SetNonce(uint64_t nonce) { nonce_ = nonce; }
  uint64_t Nonce() const { return nonce_; }

  // Without a key both return their input unchanged, as the handshake needs before the first DH.
  base::Result<base::Bytes> EncryptWithAd(base::ByteSpan ad, base::ByteSpan plaintext);
  // A failed authentication leaves the counter where it was.
  base::Result<base::SecureBytes> DecryptWithAd(base::ByteSpan ad, base::ByteSpan ciphertext);

  // k = first 32 bytes of ENCRYPT(k, 2^64-1, empty, 32 zero bytes); the counter is unchanged.
  base::Status Rekey();

  // The raw key, for exporters that bind to the transport keys before any message is sent;
  // empty without a key.
  base::ByteSpan Key() const;

  // Drops the key and resets the counter.
  void Clear();

 private:
  base::SecretArray<kKeySize> key_;
  bool has_key_ = false;
  uint64_t nonce_ = 0;
};

}  // namespace noise

#endif  // COMPANION_E2EE_INTERNAL_NOISE_CIPHER_STATE_H_
