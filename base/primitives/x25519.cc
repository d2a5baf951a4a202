#include "base/primitives/x25519.h"

#include <sodium.h>

#include "base/primitives/sodium_support.h"

namespace primitives {

base::Result<base::SecretArray<kX25519KeySize>> X25519(base::ByteSpan scalar,
                                                       base::ByteSpan point) {
  if (scalar.size() != kX25519KeySize || point.size() != kX25519KeySize) {
    return base::Fail(ErrX25519KeySize);
  }
  EnsureSodium();
  base::SecretArray<kX25519KeySize> shared;
  // libsodium reports the all-zero output itself; the explicit check keeps the refusal
  // independent of which implementation it picked.
  if (crypto_scalarmult_curve25519(shared.data(), scalar.data(), point.data()) != 0 ||
      sodium_is_zero(shared.data(), shared.size())) {
    return base::Fail(ErrX25519ZeroSecret);
  }
  return shared;
}

base::Result<X25519PublicKey> X25519Base(base::ByteSpan scalar) {
  if (scalar.size() != kX25519KeySize) return base::Fail(ErrX25519KeySize);
  EnsureSodium();
  X25519PublicKey public_key;
  crypto_scalarmult_curve25519_base(public_key.data(), scalar.data());
  return public_key;
}

}  // namespace primitives
