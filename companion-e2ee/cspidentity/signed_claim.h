#ifndef COMPANION_E2EE_CSPIDENTITY_SIGNED_CLAIM_H_
#define COMPANION_E2EE_CSPIDENTITY_SIGNED_CLAIM_H_

#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspidentity/challenge.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspidentity {

inline constexpr std::string_view kClaimLabel = "TW public identity ownership proof v1";

// An identity's proof that it owns its binding, answering a Registry challenge.
struct SignedClaim {
  cspidentity::Challenge Challenge;
  cspidentity::Binding Binding;
  // The public ID the identity held before, or 0 for none.
  cspidentity::PublicID PreviousID;
  cspwire::ByteString Signature;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Challenge", &SignedClaim::Challenge),
      cspwire::Field(2, "Binding", &SignedClaim::Binding),
      cspwire::Field(3, "PreviousID", &SignedClaim::PreviousID),
      cspwire::Field(4, "Signature", &SignedClaim::Signature),
  };
};

// The signature input: the label, a zero byte and the claim encoded with its signature absent
// (null). Whoever verifies a claim rebuilds it with this.
base::Result<base::Bytes> claimMessage(const SignedClaim& claim);

// Signs the claim with the binding's 64-byte Ed25519 private key. Neither the binding nor the
// key is checked against the other; a key of another length is refused.
base::Result<SignedClaim> SignClaim(base::ByteSpan private_key, const Challenge& challenge,
                                    const Binding& binding, PublicID previous_id);

}  // namespace cspidentity

#endif  // COMPANION_E2EE_CSPIDENTITY_SIGNED_CLAIM_H_
