#ifndef TESTING_COMPANION_PROGRAM_LAB_RELEASE_H_
#define TESTING_COMPANION_PROGRAM_LAB_RELEASE_H_

// The releases of the lab's peers, signed as the maker signs them with the lab deployment's
// artifact root: the test Companion's, which works with the link program and relays, and the test
// relay's, whose acknowledgement line both sides admit.

#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspproductadmission/admission.h"
#include "companion-e2ee/cspproductrelease/verify.h"

namespace labcompanion {

// The exact signed release of "tw-companion" or "tw-relay", or of a "tw-link" that works with
// them, as tw-package signs the link program's.
base::Bytes LabReleaseEnvelope(std::string_view product);
// That release verified under the root, and the admission of its peers.
base::Result<cspproductadmission::Admission> LabAdmission(std::string_view product);
// The relay's product acknowledgement line, with its line feed.
std::string LabRelayAcknowledgement();

}  // namespace labcompanion

#endif  // TESTING_COMPANION_PROGRAM_LAB_RELEASE_H_
