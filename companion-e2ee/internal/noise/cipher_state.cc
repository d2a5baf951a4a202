/*
 * Seals and opens messages under one key, taking the nonce from a counter that moves on by one
 * after each success. Without a key, data passes through unchanged and the counter stays put. The
 * nonce is not part of the output, so both peers must handle messages in the same order; if their
 * counters differ, decryption fails.
 */
#include "companion-e2ee/internal/noise/cipher_state.h"

#include <algorithm>
#include <array>

#include "base/primitives/aead.h"

namespace noise {
namespace {

// ChaChaPoly nonce: 32 zero bits, then the counter in little-endian order.
std::array<uint8_t, primitives::kAeadNonceSize> NonceBytes(uint64_t counter) {
  std::array<uint8_t, primitives::kAeadNonceSize> nonce{};
  // The low byte goes first: counter 258 (0x0102) gives nonce[4] = 2 and nonce[5] = 1, while bytes
  // 0 to 3 stay zero.
  for (size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

}  // namespace

CipherState::CipherState(CipherState&& other) noexcept
    : key_(other.key_), has_key_(other.has_key_), nonce_(other.nonce_) {
  other.Clear();
}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    has_key_ = other.has_key_;
    nonce_ = other.nonce_;
    other.Clear();
  }
  return *this;
}

base::Status CipherState::InitializeKey(base::ByteSpan key) {
  if (key.size() != kKeySize) return base::Fail(ErrKeySize);
  std::copy(key.begin(), key.end(), key_.data());
  has_key_ = true;
  nonce_ = 0;
  return base::Ok();
}

base::Result<base::Bytes> CipherState::EncryptWithAd(base::ByteSpan ad, base::ByteSpan plaintext) {
  if (!has_key_) return base::ToBytes(plaintext);
  // Checked before sealing, so the counter cannot wrap to 0 and repeat a nonce under this key.
  if (nonce_ == kMaxNonce) return base::Fail(ErrNonceExhausted);
  TW_ASSIGN_OR_RETURN(base::Bytes ciphertext,
                      primitives::ChaCha20Poly1305Seal(key_, NonceBytes(nonce_), ad, plaintext));
  ++nonce_;
  return ciphertext;
}

base::Result<base::SecureBytes> CipherState::DecryptWithAd(base::ByteSpan ad,
                                                           base::ByteSpan ciphertext) {
  if (!has_key_) return base::SecureBytes(ciphertext.begin(), ciphertext.end());
  if (nonce_ == kMaxNonce) return base::Fail(ErrNonceExhausted);
  auto plaintext = primitives::ChaCha20Poly1305Open(key_, NonceBytes(nonce_), ad, ciphertext);
  if (!plaintext) return base::Fail(ErrDecryptFailed);
  // Reached only once the tag has verified, so a forged message cannot push the receiver out of
  // step with the sender.
  ++nonce_;
  return std::move(*plaintext);
}

base::Status CipherState::Rekey() {
  if (!has_key_) return base::Fail(ErrNoKey);
  const std::array<uint8_t, kKeySize> zeros{};
  TW_ASSIGN_OR_RETURN(base::Bytes stream,
                      primitives::ChaCha20Poly1305Seal(key_, NonceBytes(kMaxNonce), {}, zeros));
  // The sealed output is 48 bytes, 32 of ciphertext and a 16-byte tag; the tag is not used.
  std::copy(stream.begin(), stream.begin() + kKeySize, key_.data());
  base::Wipe(stream);
  return base::Ok();
}

base::ByteSpan CipherState::Key() const {
  if (!has_key_) return {};
  return key_;
}

void CipherState::Clear() {
  base::Wipe(key_.span());
  has_key_ = false;
  nonce_ = 0;
}

}  // namespace noise
