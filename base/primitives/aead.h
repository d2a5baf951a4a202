#ifndef BASE_PRIMITIVES_AEAD_H_
#define BASE_PRIMITIVES_AEAD_H_

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace primitives {

// Both ciphers take a 32-byte key and a 12-byte nonce and append a 16-byte tag.
inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;

inline const base::Error& ErrAeadKeySize = base::Sentinel("aead key has wrong size");
inline const base::Error& ErrAeadNonceSize = base::Sentinel("aead nonce has wrong size");
// Wrong key, nonce, associated data, or a tampered or truncated ciphertext: deliberately one
// error, so that callers cannot tell which.
inline const base::Error& ErrAeadOpen = base::Sentinel("aead message authentication failed");
inline const base::Error& ErrAeadFailed = base::Sentinel("aead cipher failed");

// ChaCha20-Poly1305 as RFC 8439 defines it (the IETF variant).
base::Result<base::Bytes> ChaCha20Poly1305Seal(base::ByteSpan key, base::ByteSpan nonce,
                                               base::ByteSpan aad, base::ByteSpan plaintext);
// The same, into `out` of exactly plaintext.size() + kAeadTagSize bytes, for a caller that keeps
// one buffer for many messages.
base::Status ChaCha20Poly1305SealTo(base::ByteSpan key, base::ByteSpan nonce, base::ByteSpan aad,
                                    base::ByteSpan plaintext, base::MutableByteSpan out);
base::Result<base::SecureBytes> ChaCha20Poly1305Open(base::ByteSpan key, base::ByteSpan nonce,
                                                     base::ByteSpan aad, base::ByteSpan ciphertext);
// The same, into `out`, which keeps its storage; `out` is wiped and empty on a failure.
base::Status ChaCha20Poly1305OpenTo(base::ByteSpan key, base::ByteSpan nonce, base::ByteSpan aad,
                                    base::ByteSpan ciphertext, base::SecureBytes& out);

// AES-256-GCM through OpenSSL.
base::Result<base::Bytes> Aes256GcmSeal(base::ByteSpan key, base::ByteSpan nonce,
                                        base::ByteSpan aad, base::ByteSpan plaintext);
base::Result<base::SecureBytes> Aes256GcmOpen(base::ByteSpan key, base::ByteSpan nonce,
                                              base::ByteSpan aad, base::ByteSpan ciphertext);

}  // namespace primitives

#endif  // BASE_PRIMITIVES_AEAD_H_
