/*
 * Encrypts and decrypts with authentication, using libsodium for ChaCha20-Poly1305 and OpenSSL for
 * AES-256-GCM. Both lay out their output as the ciphertext followed by the tag and share one check
 * of key and nonce sizes. The ChaCha20 functions that return a buffer are built on the ones that
 * fill the caller's. Opening returns plaintext only after the tag has matched. For either cipher
 * the caller must never use a nonce twice with the same key when sealing.
 */
#include "base/primitives/aead.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include "base/primitives/sodium_support.h"

namespace primitives {
namespace {

// Runs before any library call, since those read fixed lengths through bare pointers and can't
// notice a short span.
base::Status CheckSizes(base::ByteSpan key, base::ByteSpan nonce) {
  if (key.size() != kAeadKeySize) return base::Fail(ErrAeadKeySize);
  if (nonce.size() != kAeadNonceSize) return base::Fail(ErrAeadNonceSize);
  return base::Ok();
}

// Lets each early return release the context; EVP_CIPHER_CTX_free also clears the key state in it.
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// OpenSSL counts lengths in int.
bool FitsInt(base::ByteSpan data) { return data.size() <= static_cast<size_t>(INT_MAX); }

// Sets up `ctx` for GCM with a 12-byte IV and feeds the associated data.
bool StartGcm(EVP_CIPHER_CTX* ctx, bool encrypt, base::ByteSpan key, base::ByteSpan nonce,
              base::ByteSpan aad) {
  // Expects sizes already checked by CheckSizes and FitsInt. The cipher is chosen first without a
  // key, because the IV length can be set only on a chosen cipher and must be set before the IV
  // itself is given. An update with no output buffer feeds associated data. The chain stops at the
  // first step that fails.
  int unused = 0;
  return EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) ==
             1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                             nullptr) == 1 &&
         EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) == 1 &&
         (aad.empty() ||
          EVP_CipherUpdate(ctx, nullptr, &unused, aad.data(), static_cast<int>(aad.size())) == 1);
}

}  // namespace

base::Status ChaCha20Poly1305SealTo(base::ByteSpan key, base::ByteSpan nonce, base::ByteSpan aad,
                                    base::ByteSpan plaintext, base::MutableByteSpan out) {
  TW_RETURN_IF_ERROR(CheckSizes(key, nonce));
  // The caller's buffer must fit exactly: 100 bytes of plaintext need 100 + kAeadTagSize. A larger
  // buffer is refused as well.
  if (out.size() != plaintext.size() + kAeadTagSize) return base::Fail(ErrAeadFailed);
  EnsureSodium();
  unsigned long long out_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, DataOrEmpty(plaintext),
                                                plaintext.size(), DataOrEmpty(aad), aad.size(),
                                                nullptr, nonce.data(), key.data()) != 0 ||
      out_len != out.size()) {
    return base::Fail(ErrAeadFailed);
  }
  return base::Ok();
}

base::Result<base::Bytes> ChaCha20Poly1305Seal(base::ByteSpan key, base::ByteSpan nonce,
                                               base::ByteSpan aad, base::ByteSpan plaintext) {
  // Sized to just what ChaCha20Poly1305SealTo demands.
  base::Bytes out(plaintext.size() + kAeadTagSize);
  TW_RETURN_IF_ERROR(ChaCha20Poly1305SealTo(key, nonce, aad, plaintext, out));
  return out;
}

base::Status ChaCha20Poly1305OpenTo(base::ByteSpan key, base::ByteSpan nonce, base::ByteSpan aad,
                                    base::ByteSpan ciphertext, base::SecureBytes& out) {
  // Storage of the size needed is kept: the decryption overwrites all of it, and a stream of
  // frames of one size then costs no second pass over each plaintext.
  base::Wipe(out);
  // A wrong key or nonce size is reported as such. Input too short to hold a tag gets the same
  // error as a failed tag check.
  if (base::Status sizes = CheckSizes(key, nonce); !sizes || ciphertext.size() < kAeadTagSize) {
    out.clear();
    return sizes ? base::Fail(ErrAeadOpen) : sizes;
  }
  EnsureSodium();
  // Can't wrap, given the length check above. Input that is only a tag opens to an empty
  // plaintext.
  out.resize(ciphertext.size() - kAeadTagSize);
  unsigned long long out_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, ciphertext.data(),
                                                ciphertext.size(), DataOrEmpty(aad), aad.size(),
                                                nonce.data(), key.data()) != 0) {
    // Leaves `out` empty, so a caller that overlooks the status finds no data in it.
    base::Wipe(out);
    out.clear();
    return base::Fail(ErrAeadOpen);
  }
  out.resize(out_len);
  return base::Ok();
}

base::Result<base::SecureBytes> ChaCha20Poly1305Open(base::ByteSpan key, base::ByteSpan nonce,
                                                     base::ByteSpan aad,
                                                     base::ByteSpan ciphertext) {
  base::SecureBytes out;
  TW_RETURN_IF_ERROR(ChaCha20Poly1305OpenTo(key, nonce, aad, ciphertext, out));
  return out;
}

base::Result<base::Bytes> Aes256GcmSeal(base::ByteSpan key, base::ByteSpan nonce,
                                        base::ByteSpan aad, base::ByteSpan plaintext) {
  TW_RETURN_IF_ERROR(CheckSizes(key, nonce));
  // Must come before the casts to int, which would otherwise cut large lengths.
  if (!FitsInt(aad) || !FitsInt(plaintext)) return base::Fail(ErrAeadFailed);
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !StartGcm(ctx.get(), true, key, nonce, aad)) return base::Fail(ErrAeadFailed);
  base::Bytes out(plaintext.size() + kAeadTagSize);
  int written = 0, final_written = 0;
  // Empty plaintext skips the update, yet the tag still covers the associated data. The tag can be
  // read only after the final step. GCM adds no padding, so the bytes written must equal the
  // plaintext size, and the tag goes right behind them.
  if ((!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1 ||
      static_cast<size_t>(written + final_written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAeadTagSize,
                          out.data() + plaintext.size()) != 1) {
    return base::Fail(ErrAeadFailed);
  }
  return out;
}

base::Result<base::SecureBytes> Aes256GcmOpen(base::ByteSpan key, base::ByteSpan nonce,
                                              base::ByteSpan aad, base::ByteSpan ciphertext) {
  TW_RETURN_IF_ERROR(CheckSizes(key, nonce));
  // ErrAeadOpen means that the message itself doesn't open; ErrAeadFailed stands for length limits
  // and library errors.
  if (ciphertext.size() < kAeadTagSize) return base::Fail(ErrAeadOpen);
  if (!FitsInt(aad) || !FitsInt(ciphertext)) return base::Fail(ErrAeadFailed);
  const base::ByteSpan body = ciphertext.first(ciphertext.size() - kAeadTagSize);
  std::array<uint8_t, kAeadTagSize> tag;
  // Copied because the control call below takes a non-const pointer, while `ciphertext` is
  // read-only.
  std::copy(ciphertext.end() - kAeadTagSize, ciphertext.end(), tag.begin());
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !StartGcm(ctx.get(), false, key, nonce, aad)) return base::Fail(ErrAeadFailed);
  base::SecureBytes out(body.size());
  int written = 0, final_written = 0;
  if (!body.empty() && EVP_DecryptUpdate(ctx.get(), out.data(), &written, body.data(),
                                         static_cast<int>(body.size())) != 1) {
    return base::Fail(ErrAeadFailed);
  }
  // The expected tag has to be in place before the final step, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAeadTagSize, tag.data()) != 1) {
    return base::Fail(ErrAeadFailed);
  }
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) {
    // The plaintext was written before the tag was checked; it must not leave this function.
    base::Wipe(out);
    return base::Fail(ErrAeadOpen);
  }
  return out;
}

}  // namespace primitives
