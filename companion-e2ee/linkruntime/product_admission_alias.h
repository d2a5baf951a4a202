#ifndef COMPANION_E2EE_LINKRUNTIME_PRODUCT_ADMISSION_ALIAS_H_
#define COMPANION_E2EE_LINKRUNTIME_PRODUCT_ADMISSION_ALIAS_H_

#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspproductadmission/admission.h"
#include "companion-e2ee/cspproductrelease/verified.h"

namespace linkruntime {

inline const base::Error& ErrAdmissionRole = base::Sentinel("Link product admission role rejected");
inline const base::Error& ErrAdmissionUnavailable = base::Sentinel("product admission unavailable");
inline const base::Error& ErrManufacturerRoot = base::Sentinel("manufacturer root rejected");

// The admission that the link program's relay dials present and that checks an endpoint's
// release: its own verified "tw-link" release and private copies of the manufacturer's keys.
base::Result<cspproductadmission::Admission> NewProductAdmission(
    const std::vector<base::Bytes>& release_keys, const cspproductrelease::Verified& own_release);

}  // namespace linkruntime

#endif  // COMPANION_E2EE_LINKRUNTIME_PRODUCT_ADMISSION_ALIAS_H_
