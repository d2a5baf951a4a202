#ifndef COMPANION_E2EE_CSPREGISTRYV2_IDENTITY_CLAIMS_H_
#define COMPANION_E2EE_CSPREGISTRYV2_IDENTITY_CLAIMS_H_

// The two requests an identity signs over a Registry challenge: a claim that registers its
// binding ("commit") and an authenticated lookup of another binding ("lookup"). Each is signed
// over its unsigned form, the same record without the signature.
//
// These are the Registry's records; the relay's identity service has records of the same names
// in cspidentity that differ on the wire.

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspregistryv2 {

inline constexpr std::string_view kClaimLabel = "TW public identity ownership proof v1";
inline constexpr std::string_view kLookupLabel = "TW public identity authenticated lookup v1";

inline const base::Error& ErrClaimSigning = base::Sentinel("Registry claim signing rejected");
inline const base::Error& ErrClaim = base::Sentinel("Registry claim rejected");
inline const base::Error& ErrClaimSignature = base::Sentinel("Registry claim signature rejected");
inline const base::Error& ErrLookupSigning = base::Sentinel("Registry lookup signing rejected");
inline const base::Error& ErrLookup = base::Sentinel("Registry lookup rejected");
inline const base::Error& ErrLookupSignature = base::Sentinel("Registry lookup signature rejected");

struct unsignedClaim {
  IdentityChallenge Challenge;
  cspidentity::Binding Binding;
  uint32_t PreviousID = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Challenge", &unsignedClaim::Challenge),
      cspwire::Field(2, "Binding", &unsignedClaim::Binding),
      cspwire::Field(3, "PreviousID", &unsignedClaim::PreviousID),
  };
};

// The payload of "commit": a first registration (generation 1, no previous ID).
struct SignedClaim {
  IdentityChallenge Challenge;
  cspidentity::Binding Binding;
  uint32_t PreviousID = 0;
  cspwire::ByteString Signature;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Challenge", &SignedClaim::Challenge),
      cspwire::Field(2, "Binding", &SignedClaim::Binding),
      cspwire::Field(3, "PreviousID", &SignedClaim::PreviousID),
      cspwire::Field(4, "Signature", &SignedClaim::Signature),
  };
};

struct unsignedLookup {
  IdentityChallenge Challenge;
  cspidentity::Binding Requester;
  cspidentity::Binding Target;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Challenge", &unsignedLookup::Challenge),
      cspwire::Field(2, "Requester", &unsignedLookup::Requester),
      cspwire::Field(3, "Target", &unsignedLookup::Target),
  };
};

// The payload of "lookup", and the owner proof of a target-route lookup.
struct SignedLookup {
  IdentityChallenge Challenge;
  cspidentity::Binding Requester;
  cspidentity::Binding Target;
  cspwire::ByteString Signature;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Challenge", &SignedLookup::Challenge),
      cspwire::Field(2, "Requester", &SignedLookup::Requester),
      cspwire::Field(3, "Target", &SignedLookup::Target),
      cspwire::Field(4, "Signature", &SignedLookup::Signature),
  };
};

// Client side: `private_key` is the 64-byte Ed25519 key whose public half is the binding's.
base::Result<SignedClaim> SignClaim(const IdentityChallenge& challenge,
                                    const cspidentity::Binding& binding,
                                    base::ByteSpan private_key);

// The form and the signature of a claim for `audience`. The nonce's freshness and single use are
// the Registry's to check against its challenge record.
base::Status VerifyClaim(std::string_view audience, const SignedClaim& claim);

base::Result<SignedLookup> SignLookup(const IdentityChallenge& challenge,
                                      const cspidentity::Binding& requester,
                                      const cspidentity::Binding& target,
                                      base::ByteSpan private_key);

base::Status VerifyLookup(std::string_view audience, const SignedLookup& lookup);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_IDENTITY_CLAIMS_H_
