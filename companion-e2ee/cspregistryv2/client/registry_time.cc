/*
 * Turns a signed Registry time answer into an interval of Registry time that moves with a
 * continuous clock. TimeQueryRequest builds the query, a TimeReferenceAttempt checks the single
 * answer it will take, and the AuthenticatedTime it returns gives bounds at later readings. The
 * Registry signed its time at some point between sending and receipt, so the round trip is the
 * whole uncertainty. Both classes guard their mutable state with a mutex.
 */
#include "companion-e2ee/cspregistryv2/client/registry_time.h"

#include <limits>

#include "companion-e2ee/cspregistryv2/time_reference.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {

std::string TimeReferenceError::Error() const {
  if (kind_ == kTimeKindNetwork) {
    return "Connection blocked: fresh Registry time could not be reached. Check the network and "
           "Registry availability, then retry.";
  }
  if (kind_ == kTimeKindResponse) {
    return "Connection blocked: the Registry time response could not be authenticated as a fresh "
           "answer to this request. Retry; no device-clock fallback was used.";
  }
  if (kind_ == kTimeKindAuthority) {
    return "Connection blocked: the trusted Registry time authority is unavailable or outside its "
           "validity period. Check the current signed app package and Registry configuration.";
  }
  if (kind_ == kTimeKindCancelled) {
    return "Connection preparation cancelled before fresh Registry time was acquired.";
  }
  if (kind_ == kTimeKindFreshness) {
    return "Connection blocked: the Registry time exchange exceeded its safe lifetime or its "
           "local timer became unreliable. Retry with a fresh request.";
  }
  if (kind_ == kTimeKindLocalClock) {
    return "Connection blocked: the local continuous timer is unavailable. Restart the app; "
           "changing the device's displayed time is not a remedy.";
  }
  // Reached by a kind that matches none of the constants, so such an error still has a text for
  // the user.
  return "Connection blocked: a fresh authenticated Registry time reference could not be "
         "prepared. Retry.";
}

base::Error NewTimeReferenceError(std::string_view kind) {
  auto detail = std::make_shared<TimeReferenceError>(std::string(kind));
  // The message is taken in its own statement because `detail` is moved from in the next one.
  std::string message = detail->Error();
  return base::Error(std::move(message), std::move(detail));
}

base::Error NewTimeReferenceError(std::string_view kind, const base::Error& cause) {
  auto detail = std::make_shared<TimeReferenceError>(std::string(kind));
  std::string message = detail->Error();
  return base::Error(std::move(message), cause, std::move(detail));
}

// The high-water mark starts at the receipt reading, so a first sample may repeat that reading but
// not fall below it.
AuthenticatedTime::AuthenticatedTime(std::shared_ptr<continuous::Clock> source, int64_t received,
                                     continuous::WallTime registry_at_receipt,
                                     std::chrono::nanoseconds uncertainty)
    : source_(std::move(source)),
      received_(received),
      high_water_(received),
      registry_at_receipt_(registry_at_receipt),
      uncertainty_(uncertainty) {}

base::Result<TimeBounds> AuthenticatedTime::bounds() {
  TW_ASSIGN_OR_RETURN(TimeSample sample, sampleBounds(kTimeReferenceLife));
  return TimeBounds{sample.lower, sample.upper};
}

base::Result<TimeSample> AuthenticatedTime::sampleBounds(std::chrono::nanoseconds max_age) {
  if (!source_) return base::Fail(ErrTimeReferenceUnavailable);
  // The clock is read under the lock. Otherwise two threads could take readings in one order and
  // compare them in the other, and the smaller would pass for a backward step and invalidate the
  // reference for good.
  std::lock_guard lock(mu_);
  base::Result<int64_t> reading = source_->Now();
  if (invalid_ || !reading || *reading < high_water_ || *reading < received_) {
    invalid_ = true;
    return base::Fail(ErrTimeReferenceInvalid);
  }
  const int64_t r = *reading;
  // Raised before the age test, so that a call that ends in expiry still counts for detecting a
  // later backward step.
  high_water_ = r;
  const std::chrono::nanoseconds age(r - received_);
  // Expiry does not set `invalid_`: a reference too old for the 600 s limit can still answer a
  // caller that allows 24 hours.
  if (age > max_age) return base::Fail(ErrTimeReferenceExpired);
  TimeSample sample;
  sample.lower = registry_at_receipt_ + age;
  sample.upper = sample.lower + uncertainty_;
  sample.reading = r;
  return sample;
}

// The issue and expiry times are fixed constants, not clock readings. What ties an answer to this
// query is the nonce, which goes into both the payload and the request ID.
base::Result<ServiceRequest> TimeQueryRequest(std::string_view audience, base::ByteSpan nonce) {
  TimeReferenceRequest payload;
  payload.Domain = std::string(kTimeReferenceDomain);
  payload.RequestNonce = cspwire::ByteString(nonce);
  base::Result<base::Bytes> encoded = cspwire::MarshalExact(payload);
  if (!encoded) return base::Fail(ErrTimeRequestUnavailable);
  ServiceRequest request;
  request.Domain = std::string(kServiceRequestDomain);
  request.Version = kServiceVersion;
  request.Operation = std::string(kOpTimeReference);
  request.Audience = std::string(audience);
  request.RequestID = cspwire::ByteString(nonce);
  request.Payload = cspwire::ByteString(*encoded);
  request.IssuedAtMS = kTimeRequestIssuedAtMS;
  request.ExpiresAtMS = kTimeRequestExpiresAtMS;
  base::Wipe(*encoded);
  return request;
}

TimeReferenceAttempt::TimeReferenceAttempt(ServiceRequest request, base::ByteSpan key_id,
                                           base::ByteSpan public_key,
                                           std::shared_ptr<continuous::Clock> source, int64_t sent)
    : request_(std::move(request)),
      key_id_(key_id.begin(), key_id.end()),
      public_(public_key.begin(), public_key.end()),
      source_(std::move(source)),
      sent_(sent) {}

base::Result<TimeReference> TimeReferenceAttempt::accept(base::ByteSpan body,
                                                         base::ByteSpan signature) {
  std::lock_guard lock(mu_);
  if (consumed_) return base::Fail(ErrTimeRequestConsumed);
  // Set before anything can fail, so a refused answer uses up the attempt too and a retry needs a
  // new query.
  consumed_ = true;
  if (!source_) return base::Fail(ErrContinuousClockUnavailable);
  // Receipt is read before verification, so the time spent on the signature does not count towards
  // the round trip.
  base::Result<int64_t> now = source_->Now();
  if (!now) return base::Fail(ErrContinuousClockUnavailable);
  return verifyTimeReference(body, signature, *now);
}

base::Result<TimeReference> TimeReferenceAttempt::verifyTimeReference(base::ByteSpan body,
                                                                      base::ByteSpan signature,
                                                                      int64_t now) {
  // With `sent_` not negative and `now` not below it, the subtraction cannot overflow. A round
  // trip of exactly 3 s passes and 1 ns more fails.
  if (request_.Operation != kOpTimeReference || sent_ < 0 || now < sent_ ||
      std::chrono::nanoseconds(now - sent_) > kTimeQueryLimit ||
      request_.RequestID.size() != kRequestIDSize || base::AllZero(request_.RequestID) ||
      public_.size() != 32) {
    return base::Fail(ErrTimeReferenceFreshness);
  }
  base::Result<ServiceResponseBody> verified =
      verifyResponseWithRequest(body, signature, key_id_, public_, EncodeRequest, request_);
  if (!verified) return base::Fail(ErrTimeReferenceSignature);
  if (verified->Status != kStatusOK) return base::Fail(ErrTimeReferenceBinding);
  TimeReferenceResult result;
  // The result must repeat the issue time of the signed body and the nonce of this query, so an
  // answer to an earlier query with another nonce is refused. The size is tested before the nonces
  // are compared.
  if (!cspwire::UnmarshalExact(verified->Result, result) || result.Domain != kTimeReferenceDomain ||
      result.RegistryTimeMS != verified->IssuedAtMS || result.RegistryTimeMS == 0 ||
      result.RegistryTimeMS > continuous::kMaxUnixMS ||
      result.RequestNonce.size() != kRequestIDSize ||
      !base::ConstantTimeEqual(result.RequestNonce, request_.RequestID)) {
    return base::Fail(ErrTimeReferenceBinding);
  }
  std::optional<continuous::WallTime> at = continuous::WallTimeOfMS(result.RegistryTimeMS);
  if (!at) return base::Fail(ErrTimeReferenceBinding);
  // The answer may have been signed just after sending or just before receipt. For a signed time T
  // and a round trip of 2 s, the interval at receipt is [T, T + 2 s].
  return std::make_shared<AuthenticatedTime>(source_, now, *at,
                                             std::chrono::nanoseconds(now - sent_));
}

}  // namespace cspregistryv2
