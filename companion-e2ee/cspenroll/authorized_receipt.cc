/*
 * Decides whether an enrolment receipt is acceptable. VerifyAuthorizedReceipt decodes the envelope
 * and its body, checks the body's form and the signature, and hands out the body with a hash.
 * Whether the route set fits the consent is a separate question, answered by
 * ValidateRouteSetProfile, which the caller has to ask itself.
 */
#include "companion-e2ee/cspenroll/authorized_receipt.h"

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspenroll/enrollment_profile.h"
#include "companion-e2ee/cspopaque/binding.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspenroll {

namespace internal {

base::Status validateReceiptBody(const AuthorizedReceiptBody& b) {
  // Generations start at 1, so zero is refused. The registration record hash is 64 bytes long, the
  // other hashes 32.
  if (!HasHeader(b, kReceiptKind) || b.OfferID.size() != 32 || b.EnrollmentID.size() != 32 ||
      b.CredentialIdentifier.size() != 32 || b.CredentialGeneration == 0 ||
      b.RegistrationRecordHash.size() != 64 || b.BindingRecordHash.size() != 32 ||
      b.ConsentRecordHash.size() != 32 || b.EffectiveGrantDigest.size() != 32 ||
      b.AttachmentID.size() != 32 || b.AuthorizedAtMS > cspopaque::kMaxGeneration ||
      b.ClientCommitNonce.size() != 32 || b.LoginHandle.size() != 32 ||
      b.ServerSetupGeneration == 0 || b.ServerSetupID.size() != 32) {
    return base::Fail(ErrReceiptBody);
  }
  // An empty route set passes here, since this check does not know whether one is due.
  if (!b.RouteSetSHA256.empty() && b.RouteSetSHA256.size() != 32) {
    return base::Fail(ErrReceiptRouteSet);
  }
  return base::Ok();
}

}  // namespace internal

base::Status AuthorizedReceiptBody::Validate() const {
  return internal::validateReceiptBody(*this);
}

base::Status AuthorizedReceiptBody::ValidateRouteSetProfile(base::ByteSpan expected_digest,
                                                            bool post_join) const {
  // A digest must be given exactly when post_join is true. With post_join and an empty digest the
  // comparison is true != true, so the form is refused.
  const bool expected_form = (expected_digest.empty() || expected_digest.size() == 32) &&
                             expected_digest.empty() != post_join;
  if (!expected_form || !internal::PresentAsProfileSays(RouteSetSHA256, post_join) ||
      !internal::Equal(RouteSetSHA256, expected_digest)) {
    return base::Fail(ErrReceiptRouteSet);
  }
  return base::Ok();
}

base::Result<VerifiedReceipt> VerifyAuthorizedReceipt(base::ByteSpan receipt,
                                                      base::ByteSpan companion_identity_key) {
  AuthorizedReceipt envelope;
  VerifiedReceipt out;
  // The checks stop at the first failure, so the body is decoded only after its size is known to
  // be in bounds. The body is filled in before the signature is checked, but is returned only if
  // everything holds.
  if (!cspwire::UnmarshalExact(receipt, envelope) || envelope.Body.empty() ||
      envelope.Body.size() > kMaxReceiptBodySize ||
      envelope.Signature.size() != primitives::kEd25519SignatureSize ||
      companion_identity_key.size() != primitives::kEd25519PublicKeySize ||
      !cspwire::UnmarshalExact(envelope.Body, out.Body) ||
      !internal::validateReceiptBody(out.Body) ||
      !cspwire::VerifyEnvelope(envelope, kReceiptLabel, companion_identity_key)) {
    return base::Fail(ErrReceipt);
  }
  primitives::Sha256Hasher hasher;
  // The signature has a fixed size, so joining it to the body leaves no doubt where one ends.
  hasher.Update(envelope.Body);
  hasher.Update(envelope.Signature);
  out.Hash = hasher.Final();
  return out;
}

}  // namespace cspenroll
