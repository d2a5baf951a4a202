#ifndef COMPANION_E2EE_CSPREGISTRYV2_OPERATIONS_TARGET_ROUTE_H_
#define COMPANION_E2EE_CSPREGISTRYV2_OPERATIONS_TARGET_ROUTE_H_

// How a target (a Companion or a Mobile) is reached: the route it publishes, signed with its
// identity key, and the lookup by which anyone asks the Registry for the latest revision. The
// Registry adds the security node statement of the route's relay to lookup answers; a
// publication never carries one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/connection_info.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/envelope.h"

namespace cspregistryv2 {

inline constexpr std::string_view kTargetRouteDomain = "TW prepared target route v1";
// Also the label of the target's signature over a publication body.
inline constexpr std::string_view kTargetRoutePublicationDomain = "TW target route publication v1";
inline constexpr std::string_view kTargetRouteLookupDomain = "TW target route lookup v1";
inline constexpr std::string_view kMediaRelayUnavailable = "unavailable";
inline constexpr size_t kMaxSecurityNodeStatementSize = 4096;
inline constexpr size_t kMaxTargetRoutePublicationSize = 4096;

inline const base::Error& ErrTargetRoute = base::Sentinel("Registry target route rejected");
inline const base::Error& ErrTargetRoutePublication =
    base::Sentinel("target route publication rejected");
inline const base::Error& ErrTargetRouteSignature =
    base::Sentinel("target route signature rejected");
inline const base::Error& ErrTargetRouteLookup = base::Sentinel("target route lookup rejected");
inline const base::Error& ErrTargetRouteOwnerLookup =
    base::Sentinel("target route owner lookup rejected");

struct TargetRoute {
  std::string Domain;
  cspidentity::Binding Target;
  std::string Channel;
  cspconnectioninfo::FixedServiceEndpoint SecurityRelay;
  cspconnectioninfo::OptionalMediaRelay MediaRelay;
  uint64_t Revision = 0;
  uint64_t PreparedAtMS = 0;
  // Present only when SecurityRelay names a node key digest.
  cspwire::ByteString SecurityNodeStatement;

  using T = TargetRoute;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Target", &T::Target),
      cspwire::Field(3, "Channel", &T::Channel),
      cspwire::Field(4, "SecurityRelay", &T::SecurityRelay),
      cspwire::Field(5, "MediaRelay", &T::MediaRelay),
      cspwire::Field(6, "Revision", &T::Revision),
      cspwire::Field(7, "PreparedAtMS", &T::PreparedAtMS),
      cspwire::Field(8, "SecurityNodeStatement", &T::SecurityNodeStatement, cspwire::kOmitEmpty),
  };

  base::Status Validate() const;
};

// What the target signs: its next revision over the one the Registry must still hold.
struct targetRoutePublicationBody {
  std::string Domain;
  std::string Audience;
  TargetRoute Route;
  uint64_t ExpectedRevision = 0;

  using T = targetRoutePublicationBody;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Audience", &T::Audience),
      cspwire::Field(3, "Route", &T::Route),
      cspwire::Field(4, "ExpectedRevision", &T::ExpectedRevision),
  };
};

// The payload of "target_route_publish": the body and the target's signature.
using SignedTargetRoutePublication = cspwire::Envelope;

// The payload of "target_route_lookup". With an Owner the target asks for its own route, proving
// it with a lookup of itself.
struct TargetRouteLookup {
  std::string Domain;
  cspidentity::Realm Realm;
  cspidentity::PublicID PublicID;
  std::string Channel;
  std::optional<SignedLookup> Owner;

  using T = TargetRouteLookup;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Realm", &T::Realm),
      cspwire::Field(3, "PublicID", &T::PublicID),
      cspwire::Field(4, "Channel", &T::Channel),
      cspwire::Field(5, "Owner", &T::Owner, cspwire::kOmitEmpty),
  };

  // The owner proof is verified for the audience named in its own challenge.
  base::Status Validate() const;
};

// The Registry's (and the publishing client's) check of a publication for the Registry `realm`
// (its audience), signature included.
base::Result<targetRoutePublicationBody> decodeTargetRoutePublication(base::ByteSpan publication,
                                                                      std::string_view realm);

// The lookup of a request's payload; an owner proof must also verify for the request's audience.
base::Result<TargetRouteLookup> decodeTargetRouteLookup(const ServiceRequest& request);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_OPERATIONS_TARGET_ROUTE_H_
