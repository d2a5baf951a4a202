/*
 * Signs and verifies claims and lookups made over a challenge. Each signer first applies the rules
 * its verifier will apply to the record's form, then signs the label and the unsigned record. Each
 * verifier rebuilds that unsigned record from the received fields, so signer and verifier must
 * fill it identically. Form errors are reported before any signature is verified, and a bad
 * signature has its own error.
 */
#include "companion-e2ee/cspregistryv2/identity_claims.h"

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"

namespace cspregistryv2 {

namespace {

// The key's public half (its last 32 bytes) is the binding's identity key.
bool KeyOf(base::ByteSpan private_key, const cspidentity::Binding& binding) {
  // The size test must come first: it keeps the subspan in range and leaves exactly the public
  // half to compare.
  return private_key.size() == primitives::kEd25519SecretKeySize &&
         base::ConstantTimeEqual(private_key.subspan(primitives::kEd25519SeedSize),
                                 binding.IdentityKey);
}

// A challenge names a realm and a public ID but no key or generation, so one challenge fits any
// generation of the same identity.
bool ChallengeNames(const IdentityChallenge& c, const cspidentity::Binding& b) {
  return c.Realm == b.Realm && c.PublicID == b.PublicID;
}

// `rejected` stands for a failed signing operation only; an encoding error is returned as it is.
template <typename Unsigned>
base::Result<cspwire::ByteString> Sign(std::string_view label, const Unsigned& record,
                                       base::ByteSpan private_key, const base::Error& rejected) {
  TW_ASSIGN_OR_RETURN(base::SecureBytes message, signMessage(label, record));
  auto signature = primitives::Ed25519Sign(private_key, message);
  if (!signature) return base::Fail(rejected);
  return cspwire::ByteString(*signature);
}

template <typename Unsigned>
base::Status Verify(std::string_view label, const Unsigned& record, base::ByteSpan public_key,
                    base::ByteSpan signature, const base::Error& rejected) {
  TW_ASSIGN_OR_RETURN(base::SecureBytes message, signMessage(label, record));
  if (!primitives::Ed25519Verify(public_key, message, signature)) return base::Fail(rejected);
  return base::Ok();
}

}  // namespace

base::Result<SignedClaim> SignClaim(const IdentityChallenge& challenge,
                                    const cspidentity::Binding& binding,
                                    base::ByteSpan private_key) {
  if (!challenge.validateShape() || challenge.Action != kActionRegister || !binding.Validate() ||
      !ChallengeNames(challenge, binding) || binding.Generation != 1 ||
      !KeyOf(private_key, binding)) {
    return base::Fail(ErrClaimSigning);
  }
  // The zero previous ID is part of the signed bytes and must match the one in the returned claim,
  // or VerifyClaim rebuilds a different message.
  unsignedClaim unsigned_claim{challenge, binding, 0};
  TW_ASSIGN_OR_RETURN(cspwire::ByteString signature,
                      Sign(kClaimLabel, unsigned_claim, private_key, ErrClaimSigning));
  return SignedClaim{challenge, binding, 0, std::move(signature)};
}

base::Status VerifyClaim(std::string_view audience, const SignedClaim& claim) {
  const IdentityChallenge& c = claim.Challenge;
  // The challenge's audience is compared with the caller's here; SignClaim has no audience to
  // compare and signs for the one the challenge names.
  if (!IsRealm(audience) || !c.validateShape() || c.Audience != audience ||
      c.Action != kActionRegister || !claim.Binding.Validate() ||
      !ChallengeNames(c, claim.Binding) || claim.Binding.Generation != 1 || claim.PreviousID != 0 ||
      claim.Signature.size() != kSignatureSize) {
    return base::Fail(ErrClaim);
  }
  unsignedClaim unsigned_claim{c, claim.Binding, claim.PreviousID};
  // The key comes from the claim itself, so success proves that the signer holds the key in the
  // binding, not that the binding is registered.
  return Verify(kClaimLabel, unsigned_claim, claim.Binding.IdentityKey, claim.Signature,
                ErrClaimSignature);
}

base::Result<SignedLookup> SignLookup(const IdentityChallenge& challenge,
                                      const cspidentity::Binding& requester,
                                      const cspidentity::Binding& target,
                                      base::ByteSpan private_key) {
  // Only the requester's key is involved. The target needs to be valid and in the same realm, and
  // neither binding is held to generation 1.
  if (!challenge.validateShape() || challenge.Action != kActionLookup || !requester.Validate() ||
      !target.Validate() || !ChallengeNames(challenge, requester) ||
      target.Realm != requester.Realm || !KeyOf(private_key, requester)) {
    return base::Fail(ErrLookupSigning);
  }
  unsignedLookup unsigned_lookup{challenge, requester, target};
  TW_ASSIGN_OR_RETURN(cspwire::ByteString signature,
                      Sign(kLookupLabel, unsigned_lookup, private_key, ErrLookupSigning));
  return SignedLookup{challenge, requester, target, std::move(signature)};
}

base::Status VerifyLookup(std::string_view audience, const SignedLookup& lookup) {
  const IdentityChallenge& c = lookup.Challenge;
  if (!IsRealm(audience) || !c.validateShape() || c.Audience != audience ||
      c.Action != kActionLookup || !lookup.Requester.Validate() || !lookup.Target.Validate() ||
      !ChallengeNames(c, lookup.Requester) || lookup.Target.Realm != lookup.Requester.Realm ||
      lookup.Signature.size() != kSignatureSize) {
    return base::Fail(ErrLookup);
  }
  // The target is part of the signed message, so it cannot be swapped for another after signing.
  unsignedLookup unsigned_lookup{c, lookup.Requester, lookup.Target};
  return Verify(kLookupLabel, unsigned_lookup, lookup.Requester.IdentityKey, lookup.Signature,
                ErrLookupSignature);
}

}  // namespace cspregistryv2
