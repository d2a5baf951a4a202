#ifndef COMPANION_E2EE_INTERNAL_OPAQUE_REGISTRATION_H_
#define COMPANION_E2EE_INTERNAL_OPAQUE_REGISTRATION_H_

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/internal/opaque/configuration.h"
#include "companion-e2ee/internal/opaque/messages.h"
#include "companion-e2ee/internal/opaque/server_setup.h"

namespace opaque {

// Registration, both halves. The client side keeps no state between its two steps: the caller
// holds the blind, so that an interrupted registration can be repeated byte for byte and finished
// later from the password and that blind alone.
//
// Identities are optional: an empty span stands for "none", which the protocol replaces by the
// party's public key. Given identities must be at most 65535 bytes.

using ExportKey = SecretDigest;

struct RegistrationStart {
  RegistrationRequest request;
  Scalar blind;
};

// CreateRegistrationRequest with a fresh blind drawn from `random`.
base::Result<RegistrationStart> CreateRegistrationRequest(const Configuration& config,
                                                          base::ByteSpan password,
                                                          base::RandomSource& random);
// CreateRegistrationRequest with the caller's blind (canonical and non-zero, else ErrBlind). The
// same password and blind give the same request every time.
base::Result<RegistrationRequest> CreateRegistrationRequest(const Configuration& config,
                                                            base::ByteSpan password,
                                                            const Scalar& blind);

// CreateRegistrationResponse, on the server.
base::Result<RegistrationResponse> CreateRegistrationResponse(const Configuration& config,
                                                              const ServerSetup& setup,
                                                              const RegistrationRequest& request,
                                                              base::ByteSpan credential_identifier);

struct RegistrationResult {
  RegistrationRecord record;
  ExportKey export_key;
};

// FinalizeRegistrationRequest; the envelope nonce is drawn from `random`.
base::Result<RegistrationResult> FinalizeRegistrationRequest(
    const Configuration& config, base::ByteSpan password, const Scalar& blind,
    const RegistrationResponse& response, base::ByteSpan server_identity,
    base::ByteSpan client_identity, base::RandomSource& random);

// A record for a credential that does not exist, so that a login attempt against it looks like
// one against a real record: a random client public key, a random masking key and a zero
// envelope. Create it once and keep it, so that it costs what a stored record costs.
base::Result<RegistrationRecord> CreateFakeRecord(base::RandomSource& random);

}  // namespace opaque

#endif  // COMPANION_E2EE_INTERNAL_OPAQUE_REGISTRATION_H_
