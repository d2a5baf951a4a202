#ifndef COMPANION_E2EE_CSPOPAQUE_REGISTRATION_H_
#define COMPANION_E2EE_CSPOPAQUE_REGISTRATION_H_

// The agent's half of an OPAQUE registration, split so that nothing but the credential and the
// OPRF blind has to survive between the two steps: an interrupted enrolment is reproduced byte
// for byte from them, and finished later without any retained engine state.

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspopaque/binding.h"

namespace cspopaque {

inline constexpr size_t kCredentialSize = 32;
inline constexpr size_t kBlindSize = 32;
inline constexpr size_t kRegistrationRequestSize = 32;
inline constexpr size_t kRegistrationResponseSize = 64;
inline constexpr size_t kRegistrationRecordSize = 192;
inline constexpr size_t kExportKeySize = 64;

inline const base::Error& ErrPreparedRequest =
    base::Sentinel("prepared OPAQUE registration request rejected");
inline const base::Error& ErrPreparedBlind =
    base::Sentinel("prepared OPAQUE registration blind rejected");
inline const base::Error& ErrPreparedOutput =
    base::Sentinel("prepared OPAQUE registration output rejected");
inline const base::Error& ErrPreparedFinalization =
    base::Sentinel("prepared OPAQUE registration finalization rejected");

struct PreparedRegistrationRequest {
  base::Bytes Request;
  // Secret: whoever holds it with the credential can finish the registration.
  base::SecretArray<kBlindSize> Blind;
};

struct FinalizedRegistration {
  base::SecureBytes Record;
  base::SecretArray<kExportKeySize> ExportKey;
};

// The registration request for the 32-byte credential. An empty blind draws a fresh non-zero one
// from `random`; a 32-byte blind is used as given, so the same inputs give the same request.
base::Result<PreparedRegistrationRequest> RegistrationRequestPrepared(
    base::ByteSpan credential, base::ByteSpan blind, const Binding& binding,
    base::RandomSource& random = base::SystemRandom());

// The registration record and export key from the Companion's response; the envelope nonce is
// drawn from `random`.
base::Result<FinalizedRegistration> RegistrationFinalizePrepared(
    base::ByteSpan response, base::ByteSpan credential, base::ByteSpan blind,
    const Binding& binding, base::RandomSource& random = base::SystemRandom());

}  // namespace cspopaque

#endif  // COMPANION_E2EE_CSPOPAQUE_REGISTRATION_H_
