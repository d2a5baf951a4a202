/*
 * Defines one shared error value for each way a release claim or partner check is refused, so that
 * callers can compare values instead of text. The references are inline, so every source file that
 * includes them sees the same objects.
 */
#ifndef COMPANION_E2EE_CSPPRODUCTRELEASE_ERRORS_H_
#define COMPANION_E2EE_CSPPRODUCTRELEASE_ERRORS_H_

#include "base/error.h"

namespace cspproductrelease {

inline const base::Error& ErrEnvelopeRejected = base::Sentinel("product release envelope rejected");
inline const base::Error& ErrBodyRejected = base::Sentinel("product release body rejected");
// Covers an unknown partner, the body's own product, a minimum out of range and a list out of
// order.
inline const base::Error& ErrRequirementsRejected =
    base::Sentinel("product release requirements rejected");
// Stands for both a failed encoding and one larger than kMaxBodySize.
inline const base::Error& ErrBodyEncodingRejected =
    base::Sentinel("product release body encoding rejected");
inline const base::Error& ErrSigningKeyRejected =
    base::Sentinel("product release signing key rejected");
inline const base::Error& ErrSignatureRejected =
    base::Sentinel("product release signature rejected");
inline const base::Error& ErrArtifactBindingRejected =
    base::Sentinel("product release artifact binding rejected");
inline const base::Error& ErrManufacturerKeyRejected =
    base::Sentinel("product release manufacturer key rejected");
inline const base::Error& ErrPartnerReleaseUnavailable =
    base::Sentinel("product partner release unavailable");

}  // namespace cspproductrelease

#endif  // COMPANION_E2EE_CSPPRODUCTRELEASE_ERRORS_H_
