#ifndef BASE_PRIMITIVES_ED25519_H_
#define BASE_PRIMITIVES_ED25519_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace primitives {

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
// The seed followed by the public key.
inline constexpr size_t kEd25519SecretKeySize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<uint8_t, kEd25519SignatureSize>;

inline const base::Error ErrEd25519KeySize{"ed25519 key has wrong size"};
inline const base::Error ErrEd25519KeyMismatch{"ed25519 secret key does not match its public key"};

struct Ed25519KeyPair {
  base::SecretArray<kEd25519SecretKeySize> secret_key;
  Ed25519PublicKey public_key;
};

base::Result<Ed25519KeyPair> Ed25519KeyPairFromSeed(base::ByteSpan seed);
base::Result<Ed25519PublicKey> Ed25519PublicKeyFromSeed(base::ByteSpan seed);

// Pure Ed25519 (RFC 8032). Takes a 32-byte seed or a 64-byte secret key; a secret key whose
// second half is not the public key of its seed is refused, because signing with a wrong public
// key can reveal the private scalar.
base::Result<Ed25519Signature> Ed25519Sign(base::ByteSpan seed_or_secret, base::ByteSpan message);

// False for any key or signature of the wrong size as well as for a bad signature.
bool Ed25519Verify(base::ByteSpan public_key, base::ByteSpan message, base::ByteSpan signature);

}  // namespace primitives

#endif  // BASE_PRIMITIVES_ED25519_H_
