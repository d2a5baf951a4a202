/*
 * Creates or restores the server's long-term secrets and derives the OPRF key of each credential
 * from a single seed. Those keys are recomputed on demand, so the same seed and identifier give
 * the same key and no key is stored per credential. Replacing the seed therefore changes the OPRF
 * output for existing registrations.
 */
#include "companion-e2ee/internal/opaque/server_setup.h"

#include "base/primitives/hkdf.h"
#include "base/primitives/ristretto255.h"
#include "companion-e2ee/internal/opaque/errors.h"
#include "companion-e2ee/internal/opaque/oprf.h"
#include "companion-e2ee/internal/opaque/three_dh.h"

namespace opaque {

base::Result<ServerSetup> ServerSetup::Generate(base::RandomSource& random) {
  ServerSetup setup;
  // The order of the two draws is fixed: a source that replays its bytes rebuilds the same setup
  // only if the OPRF seed comes first.
  TW_RETURN_IF_ERROR(random.Fill(setup.oprf_seed_.span()));
  base::SecretArray<kSeedSize> key_seed;
  TW_RETURN_IF_ERROR(random.Fill(key_seed.span()));
  TW_ASSIGN_OR_RETURN(KeyPair keys, DeriveDiffieHellmanKeyPair(key_seed));
  setup.private_key_ = keys.private_key;
  setup.public_key_ = keys.public_key;
  return setup;
}

base::Result<ServerSetup> ServerSetup::FromSecrets(base::ByteSpan oprf_seed,
                                                   base::ByteSpan server_private_key) {
  // Checked before the span is turned into a SecretDigest of fixed size.
  if (oprf_seed.size() != kOprfSeedSize) return base::Fail(ErrInput);
  ServerSetup setup;
  setup.oprf_seed_ = SecretDigest(oprf_seed);
  TW_ASSIGN_OR_RETURN(setup.private_key_, DeserializeScalar(server_private_key));
  // The public key is recomputed rather than passed in, so the two halves cannot disagree.
  auto public_key = primitives::RistrettoScalarMultBase(setup.private_key_);
  if (!public_key) return base::Fail(ErrDeserialize);
  setup.public_key_ = *public_key;
  return setup;
}

base::Result<Scalar> ServerSetup::OprfKey(base::ByteSpan credential_identifier) const {
  if (credential_identifier.size() > kMaxInputSize) return base::Fail(ErrInput);
  base::Bytes info(credential_identifier.begin(), credential_identifier.end());
  // For the identifier "bob" the info is "bobOprfKey".
  base::Append(info, base::AsBytes("OprfKey"));
  TW_ASSIGN_OR_RETURN(base::SecureBytes seed,
                      primitives::HkdfSha512Expand(oprf_seed_, info, kScalarSize));
  TW_ASSIGN_OR_RETURN(KeyPair keys, DeriveKeyPair(seed, base::AsBytes("OPAQUE-DeriveKeyPair")));
  return keys.private_key;
}

}  // namespace opaque
