#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVICE_REQUEST_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVICE_REQUEST_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspregistryv2 {

inline constexpr std::string_view kServiceRequestDomain = "TW public identity service request v2";
inline constexpr uint64_t kServiceVersion = 2;
inline constexpr size_t kRequestIDSize = 32;
inline constexpr size_t kMaxPayloadSize = 12288;
inline constexpr size_t kMaxOwnerBindingSize = 1024;
inline constexpr size_t kMaxRequestSize = 16384;
// How far the Registry's clock may be from a request's issue time when it arrives.
inline constexpr uint64_t kReceiptSkewMS = 120000;

inline constexpr std::string_view kOpChallenge = "challenge";
inline constexpr std::string_view kOpCommit = "commit";
inline constexpr std::string_view kOpLookup = "lookup";
inline constexpr std::string_view kOpJoinLookup = "join_lookup";
inline constexpr std::string_view kOpRendezvousTicket = "rendezvous_ticket";
inline constexpr std::string_view kOpPostJoinRendezvousTicket = "post_join_rendezvous_ticket";
inline constexpr std::string_view kOpRelayRecommendation = "relay_recommendation";
inline constexpr std::string_view kOpSecurityNodeTrust = "security_node_trust";
inline constexpr std::string_view kOpTargetRouteLookup = "target_route_lookup";
inline constexpr std::string_view kOpTargetRoutePublish = "target_route_publish";
inline constexpr std::string_view kOpMediaTransport = "media_transport";
inline constexpr std::string_view kOpTimeReference = "time_reference";

// The twelve operations of the Registry service, compared byte for byte.
inline constexpr std::array<std::string_view, 12> kOperations{
    kOpChallenge,
    kOpCommit,
    kOpLookup,
    kOpJoinLookup,
    kOpRendezvousTicket,
    kOpPostJoinRendezvousTicket,
    kOpRelayRecommendation,
    kOpSecurityNodeTrust,
    kOpTargetRouteLookup,
    kOpTargetRoutePublish,
    kOpMediaTransport,
    kOpTimeReference,
};

inline const base::Error& ErrServiceRequestRejected =
    base::Sentinel("Registry service request rejected");
inline const base::Error& ErrTimeRequestRejected = base::Sentinel("Registry time request rejected");
inline const base::Error& ErrChallengeOwnershipShape =
    base::Sentinel("Registry challenge ownership shape rejected");
inline const base::Error& ErrServiceRequestSize =
    base::Sentinel("Registry service request size rejected");
inline const base::Error& ErrRequestFramingLength =
    base::Sentinel("Registry request framing length rejected");
inline const base::Error& ErrServiceRequestReceipt =
    base::Sentinel("Registry service request receipt rejected");
inline const base::Error& ErrChallengeOwnership =
    base::Sentinel("Registry challenge ownership rejected");

// What the owner of a binding signs to ask for a challenge in its own name: the request without
// its OwnerSignature. The client's owned-challenge preparation signs under the same label.
inline constexpr std::string_view kChallengeOwnershipLabel =
    "TW public identity challenge request ownership v2";

// One request to the Registry. The client picks a fresh random RequestID for each prepared
// request; the owner fields exist only on "challenge" and are left out when empty.
struct ServiceRequest {
  std::string Domain;
  uint64_t Version = 0;
  std::string Operation;
  std::string Audience;
  cspwire::ByteString RequestID;
  cspwire::ByteString Payload;
  uint64_t IssuedAtMS = 0;
  uint64_t ExpiresAtMS = 0;
  cspwire::ByteString OwnerBinding;
  cspwire::ByteString OwnerSignature;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &ServiceRequest::Domain),
      cspwire::Field(2, "Version", &ServiceRequest::Version),
      cspwire::Field(3, "Operation", &ServiceRequest::Operation),
      cspwire::Field(4, "Audience", &ServiceRequest::Audience),
      cspwire::Field(5, "RequestID", &ServiceRequest::RequestID),
      cspwire::Field(6, "Payload", &ServiceRequest::Payload),
      cspwire::Field(7, "IssuedAtMS", &ServiceRequest::IssuedAtMS),
      cspwire::Field(8, "ExpiresAtMS", &ServiceRequest::ExpiresAtMS),
      cspwire::Field(9, "OwnerBinding", &ServiceRequest::OwnerBinding, cspwire::kOmitEmpty),
      cspwire::Field(10, "OwnerSignature", &ServiceRequest::OwnerSignature, cspwire::kOmitEmpty),
  };

  // Request validation with the twelve service operations.
  base::Status Validate() const;
  // The Registry's check on arrival, `receipt_ms` being its own clock in Unix milliseconds.
  base::Status ValidateReceipt(uint64_t receipt_ms) const;
  // The Registry's check of a "challenge" asked for in an owner's name: the owner binding, when
  // its signature verifies and the payload asks for a challenge of that same identity.
  base::Result<cspidentity::Binding> challengeOwner() const;
};

// True for the twelve service operations.
bool validOperation(std::string_view operation);

using OperationPredicate = bool (*)(std::string_view);

// The one request validation routine; every caller in the system passes validOperation.
base::Status validateRequest(const ServiceRequest& request, OperationPredicate allowed);

// Decodes and validates a request as it arrives at the Registry.
base::Result<ServiceRequest> ParseRequest(base::ByteSpan bytes);

// Validates the request and returns its exact encoding: the request encoder of the system.
base::Result<base::Bytes> EncodeRequest(const ServiceRequest& request);

// SHA-256 of EncodeRequest's bytes: what a response body names in RequestSHA256.
base::Result<std::array<uint8_t, 32>> RequestDigest(const ServiceRequest& request);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVICE_REQUEST_H_
