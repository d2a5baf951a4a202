#ifndef COMPANION_E2EE_INTERNAL_OPAQUE_ENVELOPE_H_
#define COMPANION_E2EE_INTERNAL_OPAQUE_ENVELOPE_H_

// Inside the engine only: the client's envelope (key recovery by derivation from the randomized
// password) and the pad that masks it in a credential response.

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/internal/opaque/configuration.h"
#include "companion-e2ee/internal/opaque/messages.h"
#include "companion-e2ee/internal/opaque/three_dh.h"

namespace opaque {

// Extract("", oprf_output ‖ Stretch(oprf_output)).
base::Result<SecretDigest> RandomizedPassword(const Configuration& config,
                                              const SecretDigest& oprf_output);

// Expand(randomized_password, "MaskingKey", Nh).
base::Result<SecretDigest> MaskingKey(const SecretDigest& randomized_password);

struct EnvelopeKeys {
  SecretDigest auth_key;
  SecretDigest export_key;
  base::SecretArray<kSeedSize> private_key_seed;
};

// The keys that one envelope nonce derives from the randomized password.
base::Result<EnvelopeKeys> DeriveEnvelopeKeys(const SecretDigest& randomized_password,
                                              const Nonce& envelope_nonce);

struct StoreResult {
  Envelope envelope;
  Element client_public_key{};
  SecretDigest masking_key;
  SecretDigest export_key;
};

base::Result<StoreResult> Store(const SecretDigest& randomized_password,
                                const Element& server_public_key, base::ByteSpan server_identity,
                                base::ByteSpan client_identity, const Nonce& envelope_nonce);

struct RecoverResult {
  Scalar client_private_key;
  CleartextCredentials credentials;
  SecretDigest export_key;
};

// ErrEnvelopeRecovery when the envelope's tag does not verify.
base::Result<RecoverResult> Recover(const SecretDigest& randomized_password,
                                    const Element& server_public_key, const Envelope& envelope,
                                    base::ByteSpan server_identity, base::ByteSpan client_identity);

// Expand(masking_key, masking_nonce ‖ "CredentialResponsePad", Npk + Nn + Nm).
base::Result<base::SecureBytes> CredentialResponsePad(const SecretDigest& masking_key,
                                                      const Nonce& masking_nonce);

}  // namespace opaque

#endif  // COMPANION_E2EE_INTERNAL_OPAQUE_ENVELOPE_H_
