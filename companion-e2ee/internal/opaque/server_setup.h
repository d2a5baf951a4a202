#ifndef COMPANION_E2EE_INTERNAL_OPAQUE_SERVER_SETUP_H_
#define COMPANION_E2EE_INTERNAL_OPAQUE_SERVER_SETUP_H_

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/internal/opaque/configuration.h"

namespace opaque {

// The server's long-term OPAQUE secrets: the OPRF seed from which every credential's OPRF key is
// derived, and the AKE key pair. A server keeps one setup for all its credentials.
class ServerSetup {
 public:
  static constexpr size_t kOprfSeedSize = kHashSize;

  // Fresh secrets from `random`: the OPRF seed, then the key pair's seed.
  static base::Result<ServerSetup> Generate(base::RandomSource& random);
  // Stored secrets: a 64-byte OPRF seed and a canonical non-zero private key.
  static base::Result<ServerSetup> FromSecrets(base::ByteSpan oprf_seed,
                                               base::ByteSpan server_private_key);

  ServerSetup(ServerSetup&&) = default;
  ServerSetup& operator=(ServerSetup&&) = default;
  ServerSetup(const ServerSetup&) = delete;
  ServerSetup& operator=(const ServerSetup&) = delete;

  const Element& public_key() const { return public_key_; }
  const Scalar& private_key() const { return private_key_; }
  const SecretDigest& oprf_seed() const { return oprf_seed_; }

  // The OPRF key of one credential: DeriveKeyPair(Expand(oprf_seed, id ‖ "OprfKey", Nok),
  // "OPAQUE-DeriveKeyPair").
  base::Result<Scalar> OprfKey(base::ByteSpan credential_identifier) const;

 private:
  ServerSetup() = default;

  SecretDigest oprf_seed_;
  Scalar private_key_;
  Element public_key_{};
};

}  // namespace opaque

#endif  // COMPANION_E2EE_INTERNAL_OPAQUE_SERVER_SETUP_H_
