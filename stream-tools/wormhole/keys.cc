/*
 * Derives 32-byte keys from a shared secret with HKDF-SHA256 and encrypts messages under them with
 * libsodium's secretbox. The named derivations differ only in the info string they give DeriveKey,
 * so one shared key yields separate keys for phases, transit and the verifier. EncryptData and
 * DecryptData wrap the secretbox pair and agree on a layout with the nonce in front. Failed
 * randomness or derivation aborts the process, while a box that does not open comes back as an
 * error.
 */
#include "stream-tools/wormhole/keys.h"

#include <sodium.h>

#include <cstdlib>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "base/primitives/hkdf.h"

namespace wormhole {

Key DeriveKey(base::ByteSpan key, std::string_view info) {
  auto out = primitives::HkdfSha256({}, key, base::AsBytes(info), 32);
  if (!out) std::abort();  // 32 bytes is always within HKDF's range
  return Key(*out);
}

// Hashing side and phase gives each a fixed 32 bytes, so info is 15 + 32 + 32 = 79 bytes and the
// pairs ("ab", "c") and ("a", "bc") cannot run together into the same info.
Key derivePhaseKey(base::ByteSpan shared_key, std::string_view side, std::string_view phase) {
  std::string info = "wormhole:phase:";
  auto side_hash = primitives::Sha256(base::AsBytes(side));
  auto phase_hash = primitives::Sha256(base::AsBytes(phase));
  info.append(reinterpret_cast<const char*>(side_hash.data()), side_hash.size());
  info.append(reinterpret_cast<const char*>(phase_hash.data()), phase_hash.size());
  return DeriveKey(shared_key, info);
}

Key deriveTransitKey(base::ByteSpan shared_key, std::string_view app_id) {
  return DeriveKey(shared_key, std::string(app_id) + "/transit-key");
}

Key deriveVerifier(base::ByteSpan shared_key) { return DeriveKey(shared_key, "wormhole:verifier"); }

base::Bytes SecretboxSeal(base::ByteSpan plaintext, base::ByteSpan nonce24, const Key& key) {
  base::Bytes box(plaintext.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(box.data(), plaintext.data(), plaintext.size(), nonce24.data(), key.data());
  return box;
}

base::Result<base::Bytes> SecretboxOpen(base::ByteSpan box, base::ByteSpan nonce24,
                                        const Key& key) {
  // A box shorter than the 16-byte tag would make the size subtraction below wrap around.
  if (box.size() < crypto_secretbox_MACBYTES || nonce24.size() != crypto_secretbox_NONCEBYTES) {
    return base::Fail(ErrDecryptFailed);
  }
  base::Bytes plain(box.size() - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(plain.data(), box.data(), box.size(), nonce24.data(),
                                 key.data()) != 0) {
    return base::Fail(ErrDecryptFailed);
  }
  return plain;
}

std::string RandHex(size_t n, base::RandomSource& random) {
  base::Bytes bytes(n);
  if (!random.Fill(bytes)) std::abort();
  return base::HexEncode(bytes);
}

base::Bytes RandNonce(base::RandomSource& random) {
  base::Bytes nonce(crypto_secretbox_NONCEBYTES);
  if (!random.Fill(nonce)) std::abort();
  return nonce;
}

base::Bytes EncryptData(base::ByteSpan plaintext, const Key& key, base::RandomSource& random) {
  base::Bytes out = RandNonce(random);
  // The nonce is read from `out` before the box is appended to it; 10 bytes of plaintext give 24 +
  // 16 + 10 = 50.
  base::Bytes box = SecretboxSeal(plaintext, out, key);
  out.insert(out.end(), box.begin(), box.end());
  return out;
}

base::Result<base::Bytes> DecryptData(base::ByteSpan nonce_and_box, const Key& key) {
  if (nonce_and_box.size() < crypto_secretbox_NONCEBYTES) return base::Fail(ErrDecryptFailed);
  return SecretboxOpen(nonce_and_box.subspan(crypto_secretbox_NONCEBYTES),
                       nonce_and_box.first(crypto_secretbox_NONCEBYTES), key);
}

}  // namespace wormhole
