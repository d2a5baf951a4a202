#ifndef COMPANION_E2EE_CSPCONNECTIONINFO_FIXED_SERVICE_ENDPOINT_H_
#define COMPANION_E2EE_CSPCONNECTIONINFO_FIXED_SERVICE_ENDPOINT_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/channel.h"
#include "companion-e2ee/cspconnectioninfo/ip_address.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspconnectioninfo {

inline constexpr std::string_view kFixedServiceEndpointDomain = "TW fixed service endpoint v1";
inline constexpr std::string_view kFixedServiceEndpointIDLabel = "TW fixed service endpoint id v1";
inline constexpr std::string_view kSecurityNodeEndpointIDLabel = "TW Security node endpoint id v1";
inline constexpr std::string_view kCarrierItem = "TW carrier v1";

inline constexpr std::string_view kServiceRelayFrame = "relay_frame_service_v2";
inline constexpr std::string_view kServicePublicIdentity = "public_identity_service_v2";
inline constexpr std::string_view kHostKindDNS = "dns_a_label";
inline constexpr std::string_view kHostKindIPLiteral = "ip_literal";
inline constexpr std::string_view kPolicyPublicGlobal = "public_global";
inline constexpr std::string_view kPolicyTestLoopback = "test_loopback";
inline constexpr std::string_view kCarrierWSS = "wss";
inline constexpr std::string_view kCarrierHTTPS = "https";
inline constexpr std::string_view kFamilyIPv4 = "ipv4";
inline constexpr std::string_view kFamilyIPv6 = "ipv6";

inline constexpr size_t kMaxAllowedTargets = 8;

inline const base::Error& ErrFixedServiceEndpoint =
    base::Sentinel("fixed service endpoint rejected");
inline const base::Error& ErrTestEndpointInNonTestArtifact =
    base::Sentinel("test endpoint in non-test artifact rejected");
inline const base::Error& ErrEndpointDNSHost = base::Sentinel("endpoint DNS host rejected");
inline const base::Error& ErrEndpointIPLiteral = base::Sentinel("endpoint IP literal rejected");
inline const base::Error& ErrNonPublicEndpointIPLiteral =
    base::Sentinel("non-public endpoint IP literal rejected");
inline const base::Error& ErrEndpointHostKind = base::Sentinel("endpoint host kind rejected");
inline const base::Error& ErrEndpointTargetPrefixes =
    base::Sentinel("endpoint target prefixes rejected");
inline const base::Error& ErrEndpointID = base::Sentinel("endpoint id rejected");
inline const base::Error& ErrSecurityNodeEndpointKey =
    base::Sentinel("Security node endpoint key rejected");
inline const base::Error& ErrFixedServiceCarrier = base::Sentinel("fixed service carrier rejected");
inline const base::Error& ErrIPPrefixFamily = base::Sentinel("IP prefix family rejected");
inline const base::Error& ErrIPv4Prefix = base::Sentinel("IPv4 prefix rejected");
inline const base::Error& ErrIPv6Prefix = base::Sentinel("IPv6 prefix rejected");
inline const base::Error& ErrMappedIPv6Prefix = base::Sentinel("mapped IPv6 prefix rejected");
inline const base::Error& ErrNoncanonicalIPPrefix =
    base::Sentinel("noncanonical IP prefix rejected");

// One prefix of the addresses an endpoint may be dialled at.
struct IPPrefix {
  std::string Family;
  cspwire::ByteString NetworkBytes;
  uint64_t PrefixBits = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Family", &IPPrefix::Family),
      cspwire::Field(2, "NetworkBytes", &IPPrefix::NetworkBytes),
      cspwire::Field(3, "PrefixBits", &IPPrefix::PrefixBits),
  };

  // The prefix value of a canonical record: the right length for its family, no host bits, and no
  // IPv4-mapped IPv6 network.
  base::Result<Prefix> parsed() const;
};

// The record of a prefix value (the inverse of parsed for canonical prefixes).
IPPrefix IPPrefixOf(const Prefix& prefix);

// -1, 0 or 1: IPv4 before IPv6, then network bytes, then the shorter prefix first.
int comparePrefix(const IPPrefix& x, const IPPrefix& y);

// A signed description of where one service may be reached: host and port, the network policy
// the resolved addresses must satisfy, and the prefixes they must fall into. Manifests, security
// node statements and Registry answers carry it; the identifier lets other records name it by 32
// bytes. A node key digest marks the endpoint of a security Relay node.
struct FixedServiceEndpoint {
  std::string Domain;
  cspwire::ByteString EndpointID;
  std::string Service;
  std::string HostKind;
  std::string Host;
  uint64_t Port = 0;
  std::string NetworkPolicy;
  cspwire::List<IPPrefix> AllowedTargets;
  cspwire::ByteString NodeKeySHA256;
  std::string Carrier;

  using T = FixedServiceEndpoint;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "EndpointID", &T::EndpointID),
      cspwire::Field(3, "Service", &T::Service),
      cspwire::Field(4, "HostKind", &T::HostKind),
      cspwire::Field(5, "Host", &T::Host),
      cspwire::Field(6, "Port", &T::Port),
      cspwire::Field(7, "NetworkPolicy", &T::NetworkPolicy),
      cspwire::Field(8, "AllowedTargets", &T::AllowedTargets),
      cspwire::Field(9, "NodeKeySHA256", &T::NodeKeySHA256, cspwire::kOmitEmpty),
      cspwire::Field(10, "Carrier", &T::Carrier, cspwire::kOmitEmpty),
  };

  // The whole endpoint for an artifact of `channel` ("production" or "test") and the service the
  // caller expects; the first failing rule decides the error.
  base::Status validate(std::string_view channel, std::string_view expected_service) const;
  // A carrier, when given, must be the one of the endpoint's service.
  base::Status validateCarrier() const;
  // Whether a resolved address may be dialled. Only the policy and the targets are consulted, so
  // callers validate the endpoint first.
  bool allowsResolvedAddress(const IPAddress& address) const;
};

// The identifier over the service, host, port, policy, targets and (for a security node) the node
// key digest, plus the carrier when one is set. Domain and EndpointID itself are not hashed.
base::Result<std::array<uint8_t, 32>> EndpointID(const FixedServiceEndpoint& endpoint);

}  // namespace cspconnectioninfo

#endif  // COMPANION_E2EE_CSPCONNECTIONINFO_FIXED_SERVICE_ENDPOINT_H_
