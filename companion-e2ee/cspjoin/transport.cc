/*
 * Seals and opens frame payloads with two one-way cipher states, picked by role so that one side's
 * sending state is the other's receiving state. Both calls run under one mutex and bind the frame
 * length and a context as associated data. A failure past the first refusal check drops both keys,
 * and from then on each call is refused.
 */
#include "companion-e2ee/cspjoin/transport.h"

#include "base/primitives/hash.h"

namespace cspjoin {

base::Bytes TransportAssociatedData(size_t ciphertext_length, base::ByteSpan context) {
  // A ciphertext of 16384 bytes is 0x4000, so the header is 20 00 00 40 00 and the result is 5 +
  // 32 = 37 bytes.
  const auto length = static_cast<uint32_t>(ciphertext_length);
  base::Bytes ad = {0x20, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                    static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  base::Append(ad, primitives::Sha256(context));
  return ad;
}

Transport::Transport(Role role, noise::CipherPair ciphers)
    : role_(role), ciphers_(std::move(ciphers)) {}

// The caller must hold mu_, which is not recursive; that is why Encrypt and Decrypt use this
// instead of Close.
void Transport::CloseLocked() {
  closed_ = true;
  ciphers_.reset();
}

void Transport::Close() {
  std::lock_guard lock(mu_);
  CloseLocked();
}

base::Result<base::Bytes> Transport::Encrypt(base::ByteSpan plaintext, base::ByteSpan context) {
  std::lock_guard lock(mu_);
  // An oversized plaintext is turned away before the cipher state is touched, so the message order
  // is undisturbed.
  if (closed_ || !ciphers_ || plaintext.size() > kMaxTransportPlaintext) {
    return base::Fail(ErrTransportUnavailable);
  }
  if (context.empty()) {
    CloseLocked();
    return base::Fail(ErrTransportFrame);
  }
  // The header states the ciphertext length, so the tag is added first: 1 byte of plaintext is
  // announced as 17.
  const base::Bytes ad = TransportAssociatedData(plaintext.size() + noise::kTagSize, context);
  noise::CipherState& sending =
      role_ == Role::kAgent ? ciphers_->initiator_to_responder : ciphers_->responder_to_initiator;
  auto ciphertext = sending.EncryptWithAd(ad, plaintext);
  if (!ciphertext) {
    CloseLocked();
    return base::Fail(ciphertext.error());
  }
  return ciphertext;
}

base::Result<base::SecureBytes> Transport::Decrypt(base::ByteSpan ciphertext,
                                                   base::ByteSpan context) {
  std::lock_guard lock(mu_);
  if (closed_ || !ciphers_) return base::Fail(ErrTransportUnavailable);
  if (ciphertext.size() < kMinTransportCiphertext || ciphertext.size() > kMaxTransportCiphertext ||
      context.empty()) {
    CloseLocked();
    return base::Fail(ErrTransportFrame);
  }
  const base::Bytes ad = TransportAssociatedData(ciphertext.size(), context);
  noise::CipherState& receiving =
      role_ == Role::kAgent ? ciphers_->responder_to_initiator : ciphers_->initiator_to_responder;
  auto plaintext = receiving.DecryptWithAd(ad, ciphertext);
  if (!plaintext) {
    CloseLocked();
    return base::Fail(ErrTransportAuthentication);
  }
  return plaintext;
}

}  // namespace cspjoin
