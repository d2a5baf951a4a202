/*
 * Signs and verifies through libsodium, with fixed sizes checked before any raw pointer is passed
 * on, because the library is not told how long keys and signatures are. Signing always derives the
 * key pair anew from the seed, whichever key form it is given.
 */
#include "base/primitives/ed25519.h"

#include <sodium.h>

#include "base/primitives/sodium_support.h"

namespace primitives {

base::Result<Ed25519KeyPair> Ed25519KeyPairFromSeed(base::ByteSpan seed) {
  if (seed.size() != kEd25519SeedSize) return base::Fail(ErrEd25519KeySize);
  EnsureSodium();
  Ed25519KeyPair pair;
  crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.data(), seed.data());
  return pair;
}

base::Result<Ed25519PublicKey> Ed25519PublicKeyFromSeed(base::ByteSpan seed) {
  TW_ASSIGN_OR_RETURN(Ed25519KeyPair pair, Ed25519KeyPairFromSeed(seed));
  return pair.public_key;
}

base::Result<Ed25519Signature> Ed25519Sign(base::ByteSpan seed_or_secret, base::ByteSpan message) {
  if (seed_or_secret.size() != kEd25519SeedSize && seed_or_secret.size() != kEd25519SecretKeySize) {
    return base::Fail(ErrEd25519KeySize);
  }
  // Both accepted forms begin with the seed. This call also runs EnsureSodium before the signing
  // below.
  TW_ASSIGN_OR_RETURN(Ed25519KeyPair pair,
                      Ed25519KeyPairFromSeed(seed_or_secret.first(kEd25519SeedSize)));
  // Only the 64-byte form carries a public key to compare, in bytes 32 to 63.
  if (seed_or_secret.size() == kEd25519SecretKeySize &&
      !base::ConstantTimeEqual(seed_or_secret.subspan(kEd25519SeedSize), pair.public_key)) {
    return base::Fail(ErrEd25519KeyMismatch);
  }
  Ed25519Signature signature;
  // The null argument declines the signature length, which is fixed at 64.
  crypto_sign_detached(signature.data(), nullptr, DataOrEmpty(message), message.size(),
                       pair.secret_key.data());
  return signature;
}

bool Ed25519Verify(base::ByteSpan public_key, base::ByteSpan message, base::ByteSpan signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  EnsureSodium();
  // libsodium returns 0 for a valid signature and -1 otherwise.
  return crypto_sign_verify_detached(signature.data(), DataOrEmpty(message), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace primitives
