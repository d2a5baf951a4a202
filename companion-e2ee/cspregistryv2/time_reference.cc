/*
 * Checks both halves of a time query, tying the answer to its request through the nonce. Each
 * function reduces its failures to fixed errors that do not tell which condition failed.
 */
#include "companion-e2ee/cspregistryv2/time_reference.h"

#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {

base::Status validateTimeReferenceRequest(const ServiceRequest& r) {
  TimeReferenceRequest payload;
  // The order matters: the payload's fields are read only after UnmarshalExact has filled them,
  // and sizes are checked before the comparison.
  if (r.Operation != kOpTimeReference || r.IssuedAtMS != kTimeRequestIssuedAtMS ||
      r.ExpiresAtMS != kTimeRequestExpiresAtMS || !r.OwnerBinding.empty() ||
      !r.OwnerSignature.empty() || !cspwire::UnmarshalExact(r.Payload, payload) ||
      payload.Domain != kTimeReferenceDomain || payload.RequestNonce.size() != kDigestSize ||
      r.RequestID.size() != kRequestIDSize ||
      !base::ConstantTimeEqual(r.RequestID, payload.RequestNonce)) {
    return base::Fail(ErrTimeRequestBinding);
  }
  return base::Ok();
}

base::Status validateTimeReferenceResponse(const ServiceRequest& request,
                                           const ServiceResponseBody& body) {
  if (!validateTimeReferenceRequest(request)) return base::Fail(ErrTimeResponseRequest);
  // An unavailable answer carries no time, so its result must be present but empty; a null one
  // falls through and is refused.
  if (body.Status == kStatusUnavailable && !body.Result.IsNull() && body.Result.empty()) {
    return base::Ok();
  }
  TimeReferenceResult result;
  // The signed issue time and the result must state the same nonzero time, within kMaxUnixMS.
  if (body.Status != kStatusOK || !cspwire::UnmarshalExact(body.Result, result) ||
      result.Domain != kTimeReferenceDomain || result.RegistryTimeMS == 0 ||
      result.RegistryTimeMS > continuous::kMaxUnixMS || result.RegistryTimeMS != body.IssuedAtMS ||
      result.RequestNonce.size() != kDigestSize ||
      !base::ConstantTimeEqual(result.RequestNonce, request.RequestID)) {
    return base::Fail(ErrTimeResponseBinding);
  }
  return base::Ok();
}

}  // namespace cspregistryv2
