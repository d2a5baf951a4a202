#ifndef COMPANION_E2EE_CSPIDENTITY_SERVICE_RECORDS_H_
#define COMPANION_E2EE_CSPIDENTITY_SERVICE_RECORDS_H_

// Records of the public identity service that the relay's identity service and the Registry fill
// and check; this package fixes only their layout.

#include <cstdint>
#include <optional>
#include <string>

#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspidentity/challenge.h"
#include "companion-e2ee/cspidentity/public_id.h"
#include "companion-e2ee/cspidentity/realm.h"
#include "companion-e2ee/cspidentity/signed_claim.h"
#include "companion-e2ee/cspidentity/signed_lookup.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspidentity {

struct ServiceRequest {
  std::string Domain;
  uint64_t Version = 0;
  std::string Operation;
  cspidentity::Realm Realm;
  std::string Action;
  cspidentity::PublicID PublicID;
  std::optional<SignedClaim> Claim;
  std::optional<SignedLookup> Lookup;
  cspwire::ByteString JoinLookup;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &ServiceRequest::Domain),
      cspwire::Field(2, "Version", &ServiceRequest::Version),
      cspwire::Field(3, "Operation", &ServiceRequest::Operation),
      cspwire::Field(4, "Realm", &ServiceRequest::Realm),
      cspwire::Field(5, "Action", &ServiceRequest::Action),
      cspwire::Field(6, "PublicID", &ServiceRequest::PublicID),
      cspwire::Field(7, "Claim", &ServiceRequest::Claim, cspwire::kOmitEmpty),
      cspwire::Field(8, "Lookup", &ServiceRequest::Lookup, cspwire::kOmitEmpty),
      cspwire::Field(9, "JoinLookup", &ServiceRequest::JoinLookup, cspwire::kOmitEmpty),
  };
};

struct ServiceResponse {
  std::string Domain;
  uint64_t Version = 0;
  std::string Status;
  std::optional<cspidentity::Challenge> Challenge;
  std::optional<cspidentity::Binding> Binding;
  cspwire::ByteString JoinLookup;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &ServiceResponse::Domain),
      cspwire::Field(2, "Version", &ServiceResponse::Version),
      cspwire::Field(3, "Status", &ServiceResponse::Status),
      cspwire::Field(4, "Challenge", &ServiceResponse::Challenge, cspwire::kOmitEmpty),
      cspwire::Field(5, "Binding", &ServiceResponse::Binding, cspwire::kOmitEmpty),
      cspwire::Field(6, "JoinLookup", &ServiceResponse::JoinLookup, cspwire::kOmitEmpty),
  };
};

// A released public ID that the Registry keeps blocked for a while.
struct PersistedTombstone {
  cspidentity::Realm Realm;
  cspidentity::PublicID PublicID;
  cspwire::ByteString PreviousFingerprint;
  uint64_t BlockedUntilMS = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Realm", &PersistedTombstone::Realm),
      cspwire::Field(2, "PublicID", &PersistedTombstone::PublicID),
      cspwire::Field(3, "PreviousFingerprint", &PersistedTombstone::PreviousFingerprint),
      cspwire::Field(4, "BlockedUntilMS", &PersistedTombstone::BlockedUntilMS),
  };
};

}  // namespace cspidentity

#endif  // COMPANION_E2EE_CSPIDENTITY_SERVICE_RECORDS_H_
