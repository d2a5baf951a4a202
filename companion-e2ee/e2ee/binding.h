#ifndef COMPANION_E2EE_E2EE_BINDING_H_
#define COMPANION_E2EE_E2EE_BINDING_H_

// The public coordinates of an endpoint behind a relay (relay realm, endpoint type, Computer ID,
// route handle) as normalised texts and domain-separated digests, so that an offer, a descriptor
// and a relay registration all name the same target. Pure functions.

#include <string>
#include <string_view>

#include "base/result.h"

namespace e2ee {

inline const base::Error& ErrRelayRealm = base::Sentinel("relay realm rejected");
inline const base::Error& ErrComputerID = base::Sentinel("computer ID rejected");
inline const base::Error& ErrEndpointType = base::Sentinel("endpoint type rejected");
inline const base::Error& ErrRouteHandle = base::Sentinel("route handle rejected");
inline const base::Error& ErrEndpointIdentity = base::Sentinel("endpoint identity rejected");

inline constexpr std::string_view kEndpointMobile = "mobile";
inline constexpr std::string_view kEndpointCompanion = "companion";

// The public part of an offer. Inside an offer its five members stand at the offer's top level,
// so the offer record declares them.
struct OfferBinding {
  std::string EndpointType;
  std::string EndpointID;
  std::string Locator;
  std::string RelayRealmDigest;
  std::string RouteBinding;
};

// "host:port" with a lower-case name or a canonical address (IPv6 in brackets) and a plain port.
base::Result<std::string> NormalizeRelayRealm(std::string_view realm);
base::Result<std::string> NormalizeComputerID(std::string_view computer_id);
base::Result<std::string> PublicLocator(std::string_view realm, std::string_view endpoint_type,
                                        std::string_view computer_id);
base::Result<std::string> RelayRealmDigest(std::string_view realm);
base::Result<std::string> RouteBinding(std::string_view route_handle);
base::Result<OfferBinding> NewOfferBinding(std::string_view realm, std::string_view endpoint_type,
                                           std::string_view endpoint_id,
                                           std::string_view computer_id,
                                           std::string_view route_handle);

bool ValidEndpointType(std::string_view endpoint_type);
// 24 to 128 characters, each a hyphen, a digit or a lower-case letter.
bool ValidRouteHandle(std::string_view route_handle);
// 1 to 128 bytes of printable ASCII other than space.
bool validEndpointID(std::string_view endpoint_id);
// Exactly 64 lowercase hexadecimal digits.
bool validDigest(std::string_view digest);
// 24 to 128 characters of hyphens, digits and lowercase letters.
bool ValidRouteHandle(std::string_view route_handle);

}  // namespace e2ee

#endif  // COMPANION_E2EE_E2EE_BINDING_H_
