#ifndef COMPANION_E2EE_CSPVAULT_ERRORS_H_
#define COMPANION_E2EE_CSPVAULT_ERRORS_H_

#include "base/error.h"
#include "companion-e2ee/cspvault/root_io.h"

namespace cspvault {

// An expectation of a transaction does not hold; nothing was written.
inline const base::Error& ErrExpectationConflict =
    base::Sentinel("portable vault expectation conflict");

// A manifest of an older schema: the vault was written by a development build whose data cannot
// be carried forward.
inline const base::Error& ErrLegacyDataFormat = base::Sentinel(
    "Die Entwicklungsdaten verwenden ein veraltetes Format. Bitte Entwicklungsdaten "
    "zurücksetzen.");

}  // namespace cspvault

#endif  // COMPANION_E2EE_CSPVAULT_ERRORS_H_
