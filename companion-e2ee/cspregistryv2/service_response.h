#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVICE_RESPONSE_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVICE_RESPONSE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/envelope.h"

namespace cspregistryv2 {

// Also the signature label of a response body.
inline constexpr std::string_view kServiceResponseDomain = "TW public identity service response v2";
inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusUnavailable = "unavailable";
inline constexpr size_t kMaxResponseBodySize = 6144;
inline constexpr size_t kMaxResultSize = 6144;
inline constexpr size_t kMaxResponseEnvelopeSize = 7168;

inline const base::Error& ErrResponseRequestEncoder =
    base::Sentinel("Registry service response request encoder rejected");
inline const base::Error& ErrServiceResponseBody =
    base::Sentinel("Registry service response body rejected");
inline const base::Error& ErrResponseEnvelope =
    base::Sentinel("Registry response envelope rejected");
inline const base::Error& ErrResponseBody = base::Sentinel("Registry response body rejected");
inline const base::Error& ErrResponseSignature =
    base::Sentinel("Registry response signature rejected");

// What the Registry signs in answer to one request. Result is the operation's result record; it
// is empty exactly when Status is "unavailable".
struct ServiceResponseBody {
  std::string Domain;
  uint64_t Version = 0;
  std::string Operation;
  std::string Status;
  std::string Audience;
  cspwire::ByteString RegistryKeyID;
  cspwire::ByteString RequestSHA256;
  uint64_t IssuedAtMS = 0;
  uint64_t ExpiresAtMS = 0;
  cspwire::ByteString Result;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &ServiceResponseBody::Domain),
      cspwire::Field(2, "Version", &ServiceResponseBody::Version),
      cspwire::Field(3, "Operation", &ServiceResponseBody::Operation),
      cspwire::Field(4, "Status", &ServiceResponseBody::Status),
      cspwire::Field(5, "Audience", &ServiceResponseBody::Audience),
      cspwire::Field(6, "RegistryKeyID", &ServiceResponseBody::RegistryKeyID),
      cspwire::Field(7, "RequestSHA256", &ServiceResponseBody::RequestSHA256),
      cspwire::Field(8, "IssuedAtMS", &ServiceResponseBody::IssuedAtMS),
      cspwire::Field(9, "ExpiresAtMS", &ServiceResponseBody::ExpiresAtMS),
      cspwire::Field(10, "Result", &ServiceResponseBody::Result),
  };

  // Response body validation against the request it answers, with EncodeRequest as encoder.
  base::Status Validate(const ServiceRequest& request) const;
};

// The only thing the Registry sends back: the body and the Registry's signature over the label,
// a zero byte and the body.
using ServiceResponse = cspwire::Envelope;

// Turns a request into the bytes whose digest a body must name; every caller passes
// EncodeRequest.
using RequestEncoder = std::function<base::Result<base::Bytes>(const ServiceRequest&)>;

// A Result of at most 6144 bytes, present exactly when the Status is "ok".
bool validResultShape(const ServiceResponseBody& body);

base::Status validateWithRequest(const ServiceResponseBody& body, const ServiceRequest& request,
                                 const RequestEncoder& encoder);

// The client's check of an answer under the key it expects (the preferred key of its trust
// bundle): the envelope's sizes, the body against the request, the key ID, then the signature.
base::Result<ServiceResponseBody> verifyResponseWithRequest(
    base::ByteSpan body, base::ByteSpan signature, base::ByteSpan key_id, base::ByteSpan public_key,
    const RequestEncoder& encoder, const ServiceRequest& request);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVICE_RESPONSE_H_
