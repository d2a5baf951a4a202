#ifndef COMPANION_E2EE_CSPENROLL_FUZZ_INPUTS_H_
#define COMPANION_E2EE_CSPENROLL_FUZZ_INPUTS_H_

// The fixed enrolment against which the fuzzer checks what a Companion could send and what the
// agent's vault reads back, shared with the program that wrote the seed corpus.

#include "base/bytes.h"
#include "companion-e2ee/cspenroll/enrollment_consent.h"
#include "companion-e2ee/cspenroll/registration_request.h"
#include "companion-e2ee/cspenroll/registration_response.h"
#include "companion-e2ee/cspopaque/binding.h"

namespace cspenroll::fuzzing {

// The first byte of a fuzz input picks the record; the rest is its encoding.
enum Target : uint8_t {
  kConsent = 0,
  kRequest,
  kResponse,
  kBindingRecord,
  kUpload,
  kReceipt,
  kTargetCount,
};

struct Context {
  cspopaque::Binding binding;
  EnrollmentConsent consent;
  RegistrationRequest request;
  RegistrationResponse response;
  base::Bytes companion_public_key;
  base::Bytes seeds[kTargetCount];
};

const Context& FixedContext();

}  // namespace cspenroll::fuzzing

#endif  // COMPANION_E2EE_CSPENROLL_FUZZ_INPUTS_H_
