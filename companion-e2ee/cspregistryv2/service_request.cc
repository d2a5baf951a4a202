/*
 * Validates, decodes, encodes and digests Registry requests. Both directions meet in
 * validateRequest: parsing decodes first and validates the result, while encoding validates first,
 * so a request that breaks the rules gets neither bytes nor a digest here. The arrival check adds
 * the receiving clock to those rules. The ownership check goes further still, decoding the binding
 * and payload that validation of a challenge merely measures.
 */
#include "companion-e2ee/cspregistryv2/service_request.h"

#include <algorithm>

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspregistryv2/time_reference.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {

bool validOperation(std::string_view operation) {
  return std::find(kOperations.begin(), kOperations.end(), operation) != kOperations.end();
}

base::Status validateRequest(const ServiceRequest& r, OperationPredicate allowed) {
  if (allowed == nullptr || r.Domain != kServiceRequestDomain || r.Version != kServiceVersion ||
      !allowed(r.Operation) || !IsRealm(r.Audience)) {
    return base::Fail(ErrServiceRequestRejected);
  }
  if (!IsNonZero32(r.RequestID) || !SizedBytes(r.Payload, 1, kMaxPayloadSize) ||
      !BoundedWindow(r.IssuedAtMS, r.ExpiresAtMS)) {
    return base::Fail(ErrServiceRequestRejected);
  }
  if (r.Operation == kOpTimeReference && !validateTimeReferenceRequest(r)) {
    return base::Fail(ErrTimeRequestRejected);
  }
  // Both owner fields absent is fine; one alone is not, since the other then fails its size check.
  bool no_owner = r.OwnerBinding.empty() && r.OwnerSignature.empty();
  if (!no_owner &&
      (r.Operation != kOpChallenge || !SizedBytes(r.OwnerBinding, 1, kMaxOwnerBindingSize) ||
       r.OwnerSignature.size() != kSignatureSize)) {
    return base::Fail(ErrChallengeOwnershipShape);
  }
  // This trial encoding is used just for its size. The limits per field do not replace the total:
  // a full payload, binding, signature and ID already take 12288 + 1024 + 64 + 32 = 13408 of the
  // 16384 bytes.
  cspwire::CountSink counter;
  cspwire::Encoder<cspwire::CountSink> encoder(counter);
  cspwire::Codec<ServiceRequest>::Encode(encoder, r);
  if (encoder.failed() || counter.size == 0 || counter.size > kMaxRequestSize) {
    return base::Fail(ErrServiceRequestSize);
  }
  return base::Ok();
}

base::Status ServiceRequest::Validate() const { return validateRequest(*this, validOperation); }

base::Status ServiceRequest::ValidateReceipt(uint64_t receipt_ms) const {
  if (!Validate() || receipt_ms > continuous::kMaxUnixMS)
    return base::Fail(ErrServiceRequestReceipt);
  // Unsigned subtraction would wrap if the receipt precedes the issue time, so the larger value
  // comes first.
  uint64_t skew = receipt_ms > IssuedAtMS ? receipt_ms - IssuedAtMS : IssuedAtMS - receipt_ms;
  // Both bounds are inclusive: a receipt in the very millisecond of expiry still passes.
  if (skew > kReceiptSkewMS || ExpiresAtMS < receipt_ms) {
    return base::Fail(ErrServiceRequestReceipt);
  }
  return base::Ok();
}

base::Result<cspidentity::Binding> ServiceRequest::challengeOwner() const {
  cspidentity::Binding owner;
  ChallengeRequest payload;
  if (!Validate() || Operation != kOpChallenge || !cspwire::UnmarshalExact(OwnerBinding, owner) ||
      !owner.Validate() || !cspwire::UnmarshalExact(Payload, payload) || !payload.Validate() ||
      payload.Realm != owner.Realm || payload.PublicID != owner.PublicID) {
    return base::Fail(ErrChallengeOwnership);
  }
  ServiceRequest unsigned_request = *this;
  // A signature cannot cover itself. Once null, the field is left out of the encoding, so the
  // message has no key 10 at all.
  unsigned_request.OwnerSignature = cspwire::ByteString::Null();
  auto message = signMessage(kChallengeOwnershipLabel, unsigned_request);
  if (!message || !primitives::Ed25519Verify(owner.IdentityKey, *message, OwnerSignature)) {
    return base::Fail(ErrChallengeOwnership);
  }
  return owner;
}

base::Result<ServiceRequest> ParseRequest(base::ByteSpan bytes) {
  if (bytes.empty() || bytes.size() > kMaxRequestSize) return base::Fail(ErrRequestFramingLength);
  ServiceRequest request;
  TW_RETURN_IF_ERROR(cspwire::UnmarshalExact(bytes, request));
  TW_RETURN_IF_ERROR(request.Validate());
  return request;
}

base::Result<base::Bytes> EncodeRequest(const ServiceRequest& request) {
  TW_RETURN_IF_ERROR(request.Validate());
  return cspwire::MarshalExact(request);
}

base::Result<std::array<uint8_t, 32>> RequestDigest(const ServiceRequest& request) {
  TW_ASSIGN_OR_RETURN(base::Bytes bytes, EncodeRequest(request));
  return primitives::Sha256(bytes);
}

}  // namespace cspregistryv2
