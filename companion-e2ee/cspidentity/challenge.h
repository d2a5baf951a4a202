#ifndef COMPANION_E2EE_CSPIDENTITY_CHALLENGE_H_
#define COMPANION_E2EE_CSPIDENTITY_CHALLENGE_H_

#include <cstdint>
#include <string>

#include "companion-e2ee/cspidentity/public_id.h"
#include "companion-e2ee/cspidentity/realm.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspidentity {

// A Registry challenge that an identity signs to prove ownership. The Registry that issues it
// fixes its domain, actions and nonce; this package only carries it into signed records.
struct Challenge {
  std::string Domain;
  cspidentity::Realm Realm;
  std::string Action;
  cspidentity::PublicID PublicID;
  cspwire::ByteString Nonce;
  uint64_t ExpiresMS = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &Challenge::Domain),
      cspwire::Field(2, "Realm", &Challenge::Realm),
      cspwire::Field(3, "Action", &Challenge::Action),
      cspwire::Field(4, "PublicID", &Challenge::PublicID),
      cspwire::Field(5, "Nonce", &Challenge::Nonce),
      cspwire::Field(6, "ExpiresMS", &Challenge::ExpiresMS),
  };
};

}  // namespace cspidentity

#endif  // COMPANION_E2EE_CSPIDENTITY_CHALLENGE_H_
