#ifndef COMPANION_E2EE_INTERNAL_OPAQUE_ERRORS_H_
#define COMPANION_E2EE_INTERNAL_OPAQUE_ERRORS_H_

#include "base/error.h"

namespace opaque {

// The engine's own errors. Callers that must not tell failures apart map them to their own texts;
// the authentication failures all wrap ErrAuthentication so that one test recognises them. Like
// base::Sentinel values they are never destroyed.

inline const base::Error& ErrConfiguration = base::Sentinel("unsupported OPAQUE configuration");
inline const base::Error& ErrInput = base::Sentinel("OPAQUE input out of bounds");
inline const base::Error& ErrDeserialize = base::Sentinel("OPAQUE message encoding rejected");
inline const base::Error& ErrBlind = base::Sentinel("OPRF blind rejected");
inline const base::Error& ErrInvalidInput =
    base::Sentinel("OPRF input maps to the identity element");
inline const base::Error& ErrDeriveKeyPair = base::Sentinel("OPAQUE key pair derivation failed");
inline const base::Error& ErrKeyExchange =
    base::Sentinel("OPAQUE Diffie-Hellman result is the identity element");
inline const base::Error& ErrState = base::Sentinel("OPAQUE state unavailable");
inline const base::Error& ErrStretch = base::Sentinel("OPAQUE key stretching failed");

inline const base::Error& ErrAuthentication = base::Sentinel("OPAQUE authentication failed");
inline const base::Error& ErrEnvelopeRecovery =
    *new base::Error("OPAQUE envelope recovery failed", ErrAuthentication);
inline const base::Error& ErrServerAuthentication =
    *new base::Error("OPAQUE server authentication failed", ErrAuthentication);
inline const base::Error& ErrClientAuthentication =
    *new base::Error("OPAQUE client authentication failed", ErrAuthentication);

}  // namespace opaque

#endif  // COMPANION_E2EE_INTERNAL_OPAQUE_ERRORS_H_
