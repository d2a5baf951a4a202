/*
 * Builds and checks the two records kept between requests. A challenge record is derived from an
 * issued challenge and validated before it is returned. An idempotency record is checked in two
 * layers: validateStructure decodes the stored response down to its body, and Validate then ties
 * the record to one request. Retirement is fixed at 120000 ms after expiry throughout, so expiries
 * too late for that sum are refused.
 */
#include "companion-e2ee/cspregistryv2/durable_records.h"

#include "companion-e2ee/cspregistryv2/service_response.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {

base::Status ChallengeRecord::Validate() const {
  // The expiry bound comes before the addition, so the sum cannot pass kMaxUnixMS.
  if (Domain != kChallengeRecordDomain || !IsRealm(Audience) || !Realm.Validate() ||
      !validChallengeAction(Action) || !PublicID.Validate() || !IsNonZero32(Nonce) ||
      ExpiresAtMS > kMaxRetiringExpiryMS ||
      (State != kChallengeAvailable && State != kChallengeConsumed) ||
      RetireAfterMS != ExpiresAtMS + kRetireAfterMS) {
    return base::Fail(ErrChallengeRecord);
  }
  return base::Ok();
}

std::pair<ChallengeRecord, base::Status> NewChallengeRecord(const IdentityChallenge& challenge) {
  if (!challenge.validateShape() || challenge.ExpiresAtMS > kMaxRetiringExpiryMS) {
    return {ChallengeRecord{}, base::Fail(ErrChallengeRecord)};
  }
  ChallengeRecord record;
  record.Domain = std::string(kChallengeRecordDomain);
  record.Audience = challenge.Audience;
  record.Realm = challenge.Realm;
  record.Action = challenge.Action;
  record.PublicID = challenge.PublicID;
  // The nonce gets its own buffer, so the record does not depend on the challenge staying alive.
  record.Nonce = cspwire::ByteString(challenge.Nonce.span());
  record.ExpiresAtMS = challenge.ExpiresAtMS;
  record.State = std::string(kChallengeAvailable);
  record.RetireAfterMS = challenge.ExpiresAtMS + kRetireAfterMS;
  base::Status status = record.Validate();
  return {std::move(record), std::move(status)};
}

base::Status IdempotencyRecord::validateStructure() const {
  if (Domain != kIdempotencyRecordDomain || !IsRealm(Audience) || !IsNonZero32(RequestID) ||
      RequestSHA256.size() != kDigestSize || !validOperation(Operation) ||
      !SizedBytes(SignedResponse, 1, kMaxResponseEnvelopeSize) || RetireAfterMS == 0 ||
      RetireAfterMS > continuous::kMaxUnixMS) {
    return base::Fail(ErrIdempotencyRecord);
  }
  // Decoding goes from the outside in, with a separate error for the envelope and for the body.
  ServiceResponse response;
  if (!cspwire::UnmarshalExact(SignedResponse, response) ||
      !SizedBytes(response.Body, 1, kMaxResponseBodySize) ||
      response.Signature.size() != kSignatureSize) {
    return base::Fail(ErrIdempotencyResponse);
  }
  ServiceResponseBody b;
  // The body must repeat the record's operation, audience and request digest; otherwise a response
  // to one request could be stored under another.
  if (!cspwire::UnmarshalExact(response.Body, b) || b.Domain != kServiceResponseDomain ||
      b.Version != kServiceVersion || b.Operation != Operation || b.Audience != Audience ||
      (b.Status != kStatusOK && b.Status != kStatusUnavailable) ||
      b.RegistryKeyID.size() != kDigestSize || b.RequestSHA256.size() != kDigestSize ||
      !base::ConstantTimeEqual(b.RequestSHA256, RequestSHA256) ||
      !BoundedWindow(b.IssuedAtMS, b.ExpiresAtMS) || !validResultShape(b)) {
    return base::Fail(ErrIdempotencyResponseBody);
  }
  return base::Ok();
}

base::Status IdempotencyRecord::Validate(const ServiceRequest& request) const {
  auto digest = RequestDigest(request);
  // The digest is tested first because it is dereferenced below. Whatever error validateStructure
  // gives, the caller sees ErrIdempotencyRecord.
  if (!digest || request.ExpiresAtMS > kMaxRetiringExpiryMS || !validateStructure() ||
      Audience != request.Audience || !base::ConstantTimeEqual(RequestID, request.RequestID) ||
      !base::ConstantTimeEqual(RequestSHA256, *digest) || Operation != request.Operation ||
      RetireAfterMS != request.ExpiresAtMS + kRetireAfterMS) {
    return base::Fail(ErrIdempotencyRecord);
  }
  return base::Ok();
}

}  // namespace cspregistryv2
