#ifndef COMPANION_E2EE_CSPREGISTRYV2_MEDIA_TRANSPORT_REQUEST_H_
#define COMPANION_E2EE_CSPREGISTRYV2_MEDIA_TRANSPORT_REQUEST_H_

#include <string>
#include <string_view>

#include "companion-e2ee/cspwire/cbor.h"

namespace cspregistryv2 {

inline constexpr std::string_view kMediaTransportRequestDomain =
    "TW Registry Media transport request v1";

// The payload of "media_transport". The credential request leaves RecommendNode false, so its
// payload holds the domain alone.
struct mediaTransportRequest {
  std::string Domain;
  bool RecommendNode = false;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &mediaTransportRequest::Domain),
      cspwire::Field(2, "RecommendNode", &mediaTransportRequest::RecommendNode,
                     cspwire::kOmitEmpty),
  };
};

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_MEDIA_TRANSPORT_REQUEST_H_
