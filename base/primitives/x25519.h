#ifndef BASE_PRIMITIVES_X25519_H_
#define BASE_PRIMITIVES_X25519_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace primitives {

inline constexpr size_t kX25519KeySize = 32;

using X25519PublicKey = std::array<uint8_t, kX25519KeySize>;

inline const base::Error ErrX25519KeySize{"x25519 key has wrong size"};
// The peer sent a low-order point; the "shared" secret would be known to anyone.
inline const base::Error ErrX25519ZeroSecret{"x25519 shared secret is zero"};

// X25519(scalar, u) of RFC 7748: the Diffie-Hellman shared secret.
base::Result<base::SecretArray<kX25519KeySize>> X25519(base::ByteSpan scalar, base::ByteSpan point);
// X25519(scalar, 9): the public key of a private scalar.
base::Result<X25519PublicKey> X25519Base(base::ByteSpan scalar);

}  // namespace primitives

#endif  // BASE_PRIMITIVES_X25519_H_
