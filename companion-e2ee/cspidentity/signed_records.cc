// Claims and lookups share one construction: the record with its signature absent, encoded
// exactly under its label, signed with plain Ed25519.

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspidentity/signed_claim.h"
#include "companion-e2ee/cspidentity/signed_lookup.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspidentity {

namespace {

template <typename Record>
base::Result<base::Bytes> UnsignedMessage(std::string_view label, Record record) {
  record.Signature = cspwire::ByteString::Null();
  base::Bytes out(label.begin(), label.end());
  out.push_back(0x00);
  TW_RETURN_IF_ERROR(cspwire::MarshalExactTo(record, out));
  return out;
}

template <typename Record>
base::Status Sign(std::string_view label, base::ByteSpan private_key, Record& record) {
  TW_ASSIGN_OR_RETURN(base::Bytes message, UnsignedMessage(label, record));
  TW_ASSIGN_OR_RETURN(auto signature, primitives::Ed25519Sign(private_key, message));
  record.Signature = cspwire::ByteString(signature);
  return base::Ok();
}

}  // namespace

base::Result<base::Bytes> claimMessage(const SignedClaim& claim) {
  return UnsignedMessage(kClaimLabel, claim);
}

base::Result<base::Bytes> lookupMessage(const SignedLookup& lookup) {
  return UnsignedMessage(kLookupLabel, lookup);
}

base::Result<SignedClaim> SignClaim(base::ByteSpan private_key, const Challenge& challenge,
                                    const Binding& binding, PublicID previous_id) {
  // A 32-byte seed would also sign, but the claimed binding's key is always held in the 64-byte
  // form; anything else is a caller's mistake.
  if (private_key.size() != primitives::kEd25519SecretKeySize) {
    return base::Fail(primitives::ErrEd25519KeySize);
  }
  SignedClaim claim{challenge, binding, previous_id, cspwire::ByteString::Null()};
  TW_RETURN_IF_ERROR(Sign(kClaimLabel, private_key, claim));
  return claim;
}

base::Result<SignedLookup> SignLookup(base::ByteSpan private_key, const Challenge& challenge,
                                      const Binding& requester, const Binding& target) {
  if (!requester.Validate() || !target.Validate() || requester.Realm != target.Realm ||
      private_key.size() != primitives::kEd25519SecretKeySize ||
      !base::ConstantTimeEqual(private_key.last(primitives::kEd25519PublicKeySize),
                               requester.IdentityKey)) {
    return base::Fail(ErrLookupSigningRejected);
  }
  SignedLookup lookup{challenge, requester, target, cspwire::ByteString::Null()};
  TW_RETURN_IF_ERROR(Sign(kLookupLabel, private_key, lookup));
  return lookup;
}

}  // namespace cspidentity
