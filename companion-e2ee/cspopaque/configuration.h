#ifndef COMPANION_E2EE_CSPOPAQUE_CONFIGURATION_H_
#define COMPANION_E2EE_CSPOPAQUE_CONFIGURATION_H_

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/internal/opaque/configuration.h"

namespace cspopaque {

inline const base::Error& ErrContextBounds =
    base::Sentinel("bounded non-empty OPAQUE context required");
inline const base::Error& ErrConfigurationSelfCheck =
    base::Sentinel("explicit OPAQUE configuration self-check failed");

// The one OPAQUE configuration of the link (ristretto255-SHA512, no key stretching, since the
// credential is already a uniformly random secret) over a copy of the binding's context. The
// engine's own serialisation must carry it through unchanged before it is used.
base::Result<opaque::Configuration> Configuration(base::ByteSpan context);

}  // namespace cspopaque

#endif  // COMPANION_E2EE_CSPOPAQUE_CONFIGURATION_H_
