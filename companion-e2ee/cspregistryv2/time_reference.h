#ifndef COMPANION_E2EE_CSPREGISTRYV2_TIME_REFERENCE_H_
#define COMPANION_E2EE_CSPREGISTRYV2_TIME_REFERENCE_H_

// The records of an authenticated time query. The client has no trusted clock when it asks, so
// the request carries the fixed times 1 and 30001 and the nonce is its RequestID; the answer
// states the Registry's time both in the result and as the body's IssuedAtMS.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspregistryv2 {

inline constexpr std::string_view kTimeReferenceDomain =
    "TW Registry authenticated time reference v1";
inline constexpr uint64_t kTimeRequestIssuedAtMS = 1;
inline constexpr uint64_t kTimeRequestExpiresAtMS = 30001;

inline const base::Error& ErrTimeRequestBinding =
    base::Sentinel("Registry time request binding rejected");
inline const base::Error& ErrTimeResponseRequest =
    base::Sentinel("Registry time response request rejected");
inline const base::Error& ErrTimeResponseBinding =
    base::Sentinel("Registry time response binding rejected");

// The payload of a "time_reference" request.
struct TimeReferenceRequest {
  std::string Domain;
  cspwire::ByteString RequestNonce;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &TimeReferenceRequest::Domain),
      cspwire::Field(2, "RequestNonce", &TimeReferenceRequest::RequestNonce),
  };
};

// The Result of an "ok" answer to it.
struct TimeReferenceResult {
  std::string Domain;
  cspwire::ByteString RequestNonce;
  uint64_t RegistryTimeMS = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &TimeReferenceResult::Domain),
      cspwire::Field(2, "RequestNonce", &TimeReferenceResult::RequestNonce),
      cspwire::Field(3, "RegistryTimeMS", &TimeReferenceResult::RegistryTimeMS),
  };
};

base::Status validateTimeReferenceRequest(const ServiceRequest& request);

// Takes the place of the rule that an answer's window lies inside its request's.
base::Status validateTimeReferenceResponse(const ServiceRequest& request,
                                           const ServiceResponseBody& body);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_TIME_REFERENCE_H_
