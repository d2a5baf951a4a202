#ifndef COMPANION_E2EE_CSPREGISTRYV2_OPERATIONS_RELAY_RECOMMENDATION_H_
#define COMPANION_E2EE_CSPREGISTRYV2_OPERATIONS_RELAY_RECOMMENDATION_H_

// The records of the two Registry operations that name a security relay: which relay the
// Registry recommends for a channel, and the signed statement of one relay node.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/connection_info.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspconnectioninfo/security_node_trust.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspregistryv2 {

// The Registry client's authenticated time (its definition lives with the client).
class AuthenticatedTime;

inline constexpr std::string_view kRelayRecommendationRequestDomain =
    "TW Relay recommendation request v1";
inline constexpr std::string_view kRelayRecommendationDomain = "TW Relay recommendation v1";
inline constexpr std::string_view kSecurityNodeTrustRequestDomain =
    "TW Security node trust request v1";

inline const base::Error& ErrRelayRecommendationRequest =
    base::Sentinel("Registry Relay recommendation request rejected");
inline const base::Error& ErrRelayRecommendation =
    base::Sentinel("Registry Relay recommendation rejected");
inline const base::Error& ErrRelayNodeProofMissing =
    base::Sentinel("Registry Relay node proof missing");
inline const base::Error& ErrRelayNodeProofMismatch =
    base::Sentinel("Registry Relay node proof/endpoint mismatch");
inline const base::Error& ErrSecurityNodeTrustRequest =
    base::Sentinel("Registry Security node trust request rejected");
inline const base::Error& ErrSecurityNodeTrustSelector =
    base::Sentinel("Registry Security node trust selector rejected");
inline const base::Error& ErrSecurityNodeTrustAddress =
    base::Sentinel("Registry Security node trust address rejected");

// The payload of "relay_recommendation".
struct RelayRecommendationRequest {
  std::string Domain;
  std::string Channel;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &RelayRecommendationRequest::Domain),
      cspwire::Field(2, "Channel", &RelayRecommendationRequest::Channel),
  };

  base::Status Validate() const;
};

// The Result of "relay_recommendation". An endpoint with a node key digest comes with the
// Registry-signed statement of that node; one without comes alone.
struct RelayRecommendation {
  std::string Domain;
  std::string Channel;
  cspconnectioninfo::FixedServiceEndpoint SecurityRelay;
  cspconnectioninfo::OptionalMediaRelay MediaRelay;
  cspwire::ByteString SecurityNodeStatement;

  using T = RelayRecommendation;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Channel", &T::Channel),
      cspwire::Field(3, "SecurityRelay", &T::SecurityRelay),
      cspwire::Field(4, "MediaRelay", &T::MediaRelay),
      cspwire::Field(5, "SecurityNodeStatement", &T::SecurityNodeStatement, cspwire::kOmitEmpty),
  };

  // Never encoded, empty after decoding: the node the discovery client verified from the
  // statement, and the authenticated response time of the request that fetched it.
  cspconnectioninfo::VerifiedSecurityNodeTrust verifiedNode;
  std::shared_ptr<AuthenticatedTime> verifiedTime;

  base::Status Validate() const;
};

// The payload of "security_node_trust": one node, named by its endpoint ID or by host and port.
struct SecurityNodeTrustRequest {
  std::string Domain;
  std::string Channel;
  cspwire::ByteString EndpointID;
  std::string Host;
  uint64_t Port = 0;

  using T = SecurityNodeTrustRequest;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Channel", &T::Channel),
      cspwire::Field(3, "EndpointID", &T::EndpointID, cspwire::kOmitEmpty),
      cspwire::Field(4, "Host", &T::Host, cspwire::kOmitEmpty),
      cspwire::Field(5, "Port", &T::Port, cspwire::kOmitEmpty),
  };

  base::Status Validate() const;
};

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_OPERATIONS_RELAY_RECOMMENDATION_H_
