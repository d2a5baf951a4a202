/*
 * Validates, signs and verifies the proof a party sends to obtain a relay ticket, and matches a
 * ticket to its proof. Signing and verifying both go through validateRendezvousBody, which also
 * hands back the two decoded bindings; the requester's identity key from there is what the signing
 * key must match and what the signature is checked under. As in the ticket code, no clock is read,
 * so only the relations between the times are enforced.
 */
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {

base::Result<RendezvousBindings> validateRendezvousBody(const RendezvousRegistrationBody& b) {
  // Unlike a ticket, a proof has no 30 s cap here: its window only has to be in range and end
  // after it starts.
  bool shape =
      b.Domain == kRendezvousProofDomain && b.Version == kRendezvousProofVersion &&
      (b.Role == kRoleEndpoint || b.Role == kRoleController) && IsNonZero32(b.ConnectionInfoID) &&
      IsNonZero32(b.RouteHandle) && b.ServiceManifestSHA256.size() == kDigestSize &&
      b.RelayEndpointID.size() == kDigestSize && b.CompanionBindingSHA256.size() == kDigestSize &&
      SizedBytes(b.RequesterBinding, 1, kMaxBindingSize) &&
      SizedBytes(b.CompanionBinding, 1, kMaxBindingSize) && b.Challenge.validateShape() &&
      b.IssuedAtMS <= continuous::kMaxUnixMS && b.ExpiresAtMS <= continuous::kMaxUnixMS &&
      b.IssuedAtMS < b.ExpiresAtMS;
  if (!shape) return base::Fail(ErrRendezvousBody);

  auto requester = decodeBindingExact(b.RequesterBinding);
  auto companion = decodeBindingExact(b.CompanionBinding);
  // The null tests come first because the later operands dereference both results. Tying the
  // challenge to the requester's realm and public ID keeps a challenge issued for one identity
  // from serving another.
  if (!requester || !companion || requester->Realm != companion->Realm ||
      companion->Kind != cspidentity::kKindCompanion || b.Challenge.Realm != requester->Realm ||
      b.Challenge.PublicID != requester->PublicID) {
    return base::Fail(ErrRendezvousBindings);
  }
  if (!DigestMatches(b.CompanionBinding, b.CompanionBindingSHA256)) {
    return base::Fail(ErrRendezvousCompanionDigest);
  }
  // An endpoint registers as the Companion itself, so the two bindings must be equal as a whole;
  // sharing a public ID is not enough.
  if (b.Role == kRoleEndpoint &&
      (requester->Kind != cspidentity::kKindCompanion || !requester->Equal(*companion) ||
       b.Challenge.Action != kActionRendezvousEndpoint)) {
    return base::Fail(ErrRendezvousEndpoint);
  }
  // A controller must be an agent. The action check in both roles keeps a challenge obtained for
  // one purpose from being used for the other.
  if (b.Role == kRoleController && (requester->Kind != cspidentity::kKindAgent ||
                                    b.Challenge.Action != kActionRendezvousController)) {
    return base::Fail(ErrRendezvousController);
  }
  return RendezvousBindings{std::move(*requester), std::move(*companion)};
}

base::Result<base::Bytes> SignRendezvousProof(base::ByteSpan private_key,
                                              const RendezvousRegistrationBody& body) {
  auto bindings = validateRendezvousBody(body);
  // The 64-byte key is a 32-byte seed followed by the 32-byte public key, so the tail is compared
  // with the identity key in the binding. The size test must precede subspan, which needs a key at
  // least as long as the seed.
  if (!bindings || private_key.size() != primitives::kEd25519SecretKeySize ||
      bindings->Requester.IdentityKey.size() != primitives::kEd25519PublicKeySize ||
      !base::ConstantTimeEqual(private_key.subspan(primitives::kEd25519SeedSize),
                               bindings->Requester.IdentityKey)) {
    return base::Fail(ErrRendezvousProofSigning);
  }
  TW_ASSIGN_OR_RETURN(base::Bytes body_bytes,
                      EncodeBounded(body, 1, kMaxRendezvousBodySize, ErrRendezvousProofBody));
  auto envelope = cspwire::SignEnvelope(kRendezvousProofDomain, body_bytes, private_key);
  if (!envelope) return base::Fail(ErrRendezvousProofSigning);
  return EncodeBounded(*envelope, 1, kMaxRendezvousProofSize, ErrRendezvousProof);
}

base::Result<VerifiedRendezvousProof> VerifyRendezvousProof(base::ByteSpan proof_bytes,
                                                            std::string_view audience) {
  RendezvousRegistrationProof proof;
  VerifiedRendezvousProof out;
  if (!IsRealm(audience) || !DecodeBounded(proof_bytes, 1, kMaxRendezvousProofSize, proof) ||
      !SizedBytes(proof.Body, 1, kMaxRendezvousBodySize) ||
      proof.Signature.size() != kSignatureSize || !cspwire::UnmarshalExact(proof.Body, out.Body) ||
      out.Body.Challenge.Audience != audience) {
    return base::Fail(ErrRendezvousProof);
  }
  // The verification key comes out of the body itself, so the body rules must run before the
  // signature can be checked. A valid signature then shows that the signer holds the key named in
  // the requester binding.
  auto bindings = validateRendezvousBody(out.Body);
  if (!bindings ||
      !cspwire::VerifyEnvelope(proof, kRendezvousProofDomain, bindings->Requester.IdentityKey)) {
    return base::Fail(ErrRendezvousProof);
  }
  out.Requester = std::move(bindings->Requester);
  out.Companion = std::move(bindings->Companion);
  return out;
}

bool ticketMatchesProof(base::ByteSpan proof, const RelayRegistrationTicketBody& t,
                        const RendezvousRegistrationBody& p) {
  // Every comparison runs, so the time taken does not tell which field differed.
  bool same = DigestMatches(proof, t.RegistrationProofHash);
  same &= t.Role == p.Role;
  same &= base::ConstantTimeEqual(t.ConnectionInfoID, p.ConnectionInfoID);
  same &= base::ConstantTimeEqual(t.RouteHandle, p.RouteHandle);
  same &= base::ConstantTimeEqual(t.ServiceManifestSHA256, p.ServiceManifestSHA256);
  same &= base::ConstantTimeEqual(t.RelayEndpointID, p.RelayEndpointID);
  same &= base::ConstantTimeEqual(t.CompanionBindingSHA256, p.CompanionBindingSHA256);
  // The ticket carries only a digest of the requester binding while the proof carries its bytes,
  // so they are hashed here.
  same &= DigestMatches(p.RequesterBinding, t.RequesterBindingSHA256);
  // The bounds are inclusive. With a proof valid from 1000 to 61000 and a challenge expiring at
  // 31000, a ticket from 1000 to 31000 matches and one ending at 31001 does not.
  return same && t.IssuedAtMS >= p.IssuedAtMS && t.ExpiresAtMS <= p.ExpiresAtMS &&
         t.ExpiresAtMS <= p.Challenge.ExpiresAtMS;
}

}  // namespace cspregistryv2
