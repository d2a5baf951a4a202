/*
 * Keeps the chaining key and running hash of a handshake, and the cipher keyed from them. Key
 * material enters through MixKey, and each payload is sealed with the current hash as associated
 * data before its ciphertext is hashed in turn. Both peers must therefore mix the same inputs in
 * the same order until Split derives the transport keys.
 */
#include "companion-e2ee/internal/noise/symmetric_state.h"

#include <algorithm>

#include "base/primitives/hash.h"
#include "base/primitives/hkdf.h"

namespace noise {
namespace {

// Noise's HKDF(ck, ikm, 2) is RFC 5869 HKDF with ck as salt and empty info: two hash-sized
// outputs back to back.
base::Result<base::SecureBytes> TwoOutputs(base::ByteSpan chaining_key, base::ByteSpan ikm) {
  return primitives::HkdfSha256(chaining_key, ikm, {}, 2 * kHashSize);
}

}  // namespace

SymmetricState::SymmetricState(std::string_view protocol_name) {
  const base::ByteSpan name = base::AsBytes(protocol_name);
  // The handshake's protocol name is exactly 32 bytes and is used as it is; a 33-byte name would
  // be hashed.
  if (name.size() <= kHashSize) {
    std::copy(name.begin(), name.end(), h_.begin());
  } else {
    h_ = primitives::Sha256(name);
  }
  std::copy(h_.begin(), h_.end(), ck_.data());
}

base::Status SymmetricState::MixKey(base::ByteSpan input_key_material) {
  TW_ASSIGN_OR_RETURN(base::SecureBytes out, TwoOutputs(ck_, input_key_material));
  std::copy(out.begin(), out.begin() + kHashSize, ck_.data());
  // The second half of the output becomes the cipher key, and the message counter restarts at 0.
  return cipher_.InitializeKey(base::ByteSpan(out).subspan(kHashSize, kKeySize));
}

void SymmetricState::MixHash(base::ByteSpan data) {
  primitives::Sha256Hasher hasher;
  hasher.Update(h_);
  hasher.Update(data);
  h_ = hasher.Final();
}

base::Result<base::Bytes> SymmetricState::EncryptAndHash(base::ByteSpan plaintext) {
  TW_ASSIGN_OR_RETURN(base::Bytes ciphertext, cipher_.EncryptWithAd(h_, plaintext));
  MixHash(ciphertext);
  return ciphertext;
}

base::Result<base::SecureBytes> SymmetricState::DecryptAndHash(base::ByteSpan ciphertext) {
  TW_ASSIGN_OR_RETURN(base::SecureBytes plaintext, cipher_.DecryptWithAd(h_, ciphertext));
  // Mixes the ciphertext, as the writer did. After a failed decryption this is not reached and the
  // hash stays unchanged.
  MixHash(ciphertext);
  return plaintext;
}

base::Result<CipherPair> SymmetricState::Split() {
  TW_ASSIGN_OR_RETURN(base::SecureBytes out, TwoOutputs(ck_, {}));
  // The outputs are already derived, so the handshake secrets can go; h_ stays for channel
  // binding.
  base::Wipe(ck_.span());
  cipher_.Clear();
  CipherPair pair;
  const base::ByteSpan keys(out);
  TW_RETURN_IF_ERROR(pair.initiator_to_responder.InitializeKey(keys.first(kKeySize)));
  TW_RETURN_IF_ERROR(pair.responder_to_initiator.InitializeKey(keys.subspan(kHashSize, kKeySize)));
  return pair;
}

}  // namespace noise
