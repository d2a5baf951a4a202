/*
 * Checks an answer against the request it claims to answer, then checks who signed it. The request
 * is encoded again and hashed, so a body naming another digest is refused even if its signature is
 * good. The decoded body is returned once the envelope sizes, the content, the key ID and the
 * signature have passed, in that order.
 */
#include "companion-e2ee/cspregistryv2/service_response.h"

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspregistryv2/time_reference.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspregistryv2 {

// A null Result is refused even for "unavailable", which needs one that is present but empty.
bool validResultShape(const ServiceResponseBody& b) {
  return !b.Result.IsNull() && b.Result.size() <= kMaxResultSize &&
         ((b.Status == kStatusOK && !b.Result.empty()) ||
          (b.Status == kStatusUnavailable && b.Result.empty()));
}

base::Status validateWithRequest(const ServiceResponseBody& b, const ServiceRequest& request,
                                 const RequestEncoder& encoder) {
  if (!encoder) return base::Fail(ErrResponseRequestEncoder);
  TW_ASSIGN_OR_RETURN(base::Bytes request_bytes, encoder(request));
  std::array<uint8_t, 32> digest = primitives::Sha256(request_bytes);

  // A time query is dated 1 ms, so its answer has a window rule of its own. For other operations
  // the answer must lie within the request: 1000 to 31000 admits 2000 to 31000, but not 2000 to
  // 31001.
  bool window = request.Operation == kOpTimeReference
                    ? validateTimeReferenceResponse(request, b).has_value()
                    : b.IssuedAtMS >= request.IssuedAtMS && b.ExpiresAtMS <= request.ExpiresAtMS;
  if (!window || b.Domain != kServiceResponseDomain || b.Version != kServiceVersion ||
      b.Operation != request.Operation || b.Audience != request.Audience ||
      b.RegistryKeyID.size() != kDigestSize || b.RequestSHA256.size() != kDigestSize ||
      !base::ConstantTimeEqual(b.RequestSHA256, digest) ||
      !BoundedWindow(b.IssuedAtMS, b.ExpiresAtMS) || !validResultShape(b)) {
    return base::Fail(ErrServiceResponseBody);
  }
  return base::Ok();
}

base::Status ServiceResponseBody::Validate(const ServiceRequest& request) const {
  return validateWithRequest(*this, request, EncodeRequest);
}

base::Result<ServiceResponseBody> verifyResponseWithRequest(
    base::ByteSpan body, base::ByteSpan signature, base::ByteSpan key_id, base::ByteSpan public_key,
    const RequestEncoder& encoder, const ServiceRequest& request) {
  if (body.empty() || body.size() > kMaxResponseBodySize || signature.size() != kSignatureSize ||
      key_id.size() != kDigestSize || public_key.size() != primitives::kEd25519PublicKeySize) {
    return base::Fail(ErrResponseEnvelope);
  }
  ServiceResponseBody decoded;
  if (!cspwire::UnmarshalExact(body, decoded) || !validateWithRequest(decoded, request, encoder) ||
      !base::ConstantTimeEqual(decoded.RegistryKeyID, key_id)) {
    return base::Fail(ErrResponseBody);
  }
  // The signature covers the body bytes as received, not a fresh encoding of the decoded record.
  base::SecureBytes message = cspwire::LabeledInput(kServiceResponseDomain, body);
  if (!primitives::Ed25519Verify(public_key, message, signature)) {
    return base::Fail(ErrResponseSignature);
  }
  return decoded;
}

}  // namespace cspregistryv2
