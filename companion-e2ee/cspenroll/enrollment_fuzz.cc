// Feeds the enrolment checks the records a Companion could send and the agent's vault could read
// back: the first byte picks the record, the rest is its encoding. Whatever is accepted must be
// exactly what re-encodes, and nothing may crash or read out of bounds.

#include <algorithm>
#include <cstdlib>

#include "companion-e2ee/cspenroll/authorized_receipt.h"
#include "companion-e2ee/cspenroll/fuzz_inputs.h"
#include "companion-e2ee/cspenroll/opaque_binding_record.h"
#include "companion-e2ee/cspenroll/registration_upload.h"
#include "companion-e2ee/cspwire/exact.h"

namespace {

using namespace cspenroll;
using namespace cspenroll::fuzzing;

template <typename T>
bool Decode(base::ByteSpan bytes, T& record) {
  if (!cspwire::UnmarshalExact(bytes, record)) return false;
  auto again = cspwire::MarshalExact(record);
  if (!again || !std::equal(again->begin(), again->end(), bytes.begin(), bytes.end())) {
    std::abort();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Context& c = FixedContext();
  const base::ByteSpan input(data + 1, size - 1);
  switch (data[0] % kTargetCount) {
    case kConsent: {
      EnrollmentConsent consent;
      if (Decode(input, consent)) {
        (void)consent.Validate(c.binding);
        (void)consent.ValidateRouteSetProfile(true);
      }
      break;
    }
    case kRequest: {
      RegistrationRequest request;
      if (Decode(input, request)) (void)request.Validate(c.consent);
      break;
    }
    case kResponse: {
      RegistrationResponse response;
      if (Decode(input, response) && response.Validate(c.request)) {
        (void)response.ValidateRouteSetProfile(c.consent, true);
      }
      break;
    }
    case kBindingRecord: {
      OpaqueBindingRecord record;
      if (Decode(input, record) && record.Validate(c.consent)) {
        (void)record.ValidateRouteSetProfile(c.consent, true);
      }
      break;
    }
    case kUpload: {
      RegistrationUpload upload;
      if (Decode(input, upload)) {
        if (auto record = upload.Validate(c.consent, c.request, c.response)) {
          (void)upload.ValidateRouteSetProfile(c.consent, *record, true);
        }
      }
      break;
    }
    case kReceipt:
      if (auto receipt = VerifyAuthorizedReceipt(input, c.companion_public_key)) {
        if (!receipt->Body.Validate()) std::abort();
        (void)receipt->Body.ValidateRouteSetProfile(c.consent.RouteSetSHA256, true);
      }
      break;
  }
  return 0;
}
