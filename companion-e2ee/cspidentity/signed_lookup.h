#ifndef COMPANION_E2EE_CSPIDENTITY_SIGNED_LOOKUP_H_
#define COMPANION_E2EE_CSPIDENTITY_SIGNED_LOOKUP_H_

#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspidentity/challenge.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspidentity {

inline constexpr std::string_view kLookupLabel = "TW public identity authenticated lookup v1";

inline const base::Error& ErrLookupSigningRejected =
    base::Sentinel("public identity lookup signing rejected");

// One identity's authenticated question to the Registry about another identity.
struct SignedLookup {
  cspidentity::Challenge Challenge;
  Binding Requester;
  Binding Target;
  cspwire::ByteString Signature;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Challenge", &SignedLookup::Challenge),
      cspwire::Field(2, "Requester", &SignedLookup::Requester),
      cspwire::Field(3, "Target", &SignedLookup::Target),
      cspwire::Field(4, "Signature", &SignedLookup::Signature),
  };
};

// The signature input, built as for a claim under the lookup label.
base::Result<base::Bytes> lookupMessage(const SignedLookup& lookup);

// Signs a lookup with the requester's 64-byte private key, after checking both bindings, that
// they share a realm and that the key's public half is the requester's identity key.
base::Result<SignedLookup> SignLookup(base::ByteSpan private_key, const Challenge& challenge,
                                      const Binding& requester, const Binding& target);

}  // namespace cspidentity

#endif  // COMPANION_E2EE_CSPIDENTITY_SIGNED_LOOKUP_H_
