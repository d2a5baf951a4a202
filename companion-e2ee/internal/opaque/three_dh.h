#ifndef COMPANION_E2EE_INTERNAL_OPAQUE_THREE_DH_H_
#define COMPANION_E2EE_INTERNAL_OPAQUE_THREE_DH_H_

// Inside the engine only: the OPAQUE-3DH key schedule that client and server both compute, kept
// at the granularity of the OPAQUE document so that its test vectors check every step.

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/internal/opaque/configuration.h"
#include "companion-e2ee/internal/opaque/messages.h"
#include "companion-e2ee/internal/opaque/oprf.h"

namespace opaque {

// The identities as the transcript and the envelope see them: an absent identity is the party's
// public key.
struct CleartextCredentials {
  Element server_public_key{};
  base::Bytes server_identity;
  base::Bytes client_identity;
};

base::Result<CleartextCredentials> CreateCleartextCredentials(const Element& server_public_key,
                                                              const Element& client_public_key,
                                                              base::ByteSpan server_identity,
                                                              base::ByteSpan client_identity);

// DeriveKeyPair(seed, "OPAQUE-DeriveDiffieHellmanKeyPair").
base::Result<KeyPair> DeriveDiffieHellmanKeyPair(base::ByteSpan seed);

struct DerivedKeys {
  SecretDigest handshake_secret;
  SecretDigest server_mac_key;  // Km2
  SecretDigest client_mac_key;  // Km3
  SecretDigest session_key;
};

struct ServerAkeResult {
  AuthResponse auth_response;
  SecretDigest expected_client_mac;
  DerivedKeys keys;
};

// AuthServerRespond; draws the server nonce, then the key share seed.
base::Result<ServerAkeResult> AuthServerRespond(const Configuration& config,
                                                const CleartextCredentials& credentials,
                                                const Scalar& server_private_key,
                                                const Element& client_public_key, const KE1& ke1,
                                                const CredentialResponse& credential_response,
                                                base::RandomSource& random);

struct ClientAkeResult {
  KE3 ke3;
  SecretDigest session_key;
};

// AuthClientFinalize; ErrServerAuthentication when the server MAC does not verify.
base::Result<ClientAkeResult> AuthClientFinalize(const Configuration& config,
                                                 const CleartextCredentials& credentials,
                                                 const Scalar& client_private_key,
                                                 const Scalar& client_secret, const KE1& ke1,
                                                 const KE2& ke2);

}  // namespace opaque

#endif  // COMPANION_E2EE_INTERNAL_OPAQUE_THREE_DH_H_
