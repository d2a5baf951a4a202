/*
 * Builds and checks relay registration tickets. Signing validates the body, encodes it, passes
 * label and bytes to a callback and wraps the signature with those same bytes in an envelope;
 * verification unpacks the envelope, applies the same body rules and then checks the signature.
 * Times are judged only against each other and fixed limits, since no clock is read here.
 */
#include "companion-e2ee/cspregistryv2/relay_ticket.h"

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspregistryv2 {

base::Status RelayRegistrationTicketBody::Validate() const {
  // Fields held only to a size may be all zero; ConnectionInfoID, RouteHandle and TicketID may
  // not.
  bool ok = Domain == kRelayTicketDomain && Version == kRelayTicketVersion &&
            IsRealm(RegistryAudience) && RegistryKeyID.size() == kDigestSize &&
            RegistrationProofHash.size() == kDigestSize &&
            (Role == kRoleEndpoint || Role == kRoleController) && IsNonZero32(ConnectionInfoID) &&
            IsNonZero32(RouteHandle) && ServiceManifestSHA256.size() == kDigestSize &&
            RelayEndpointID.size() == kDigestSize && CompanionBindingSHA256.size() == kDigestSize &&
            RequesterBindingSHA256.size() == kDigestSize && IsNonZero32(TicketID) &&
            BoundedWindow(IssuedAtMS, ExpiresAtMS);
  if (!ok) return base::Fail(ErrRelayTicketBody);
  return base::Ok();
}

base::Result<base::Bytes> signRelayTicketWithCallback(const TicketSigner& sign,
                                                      const RelayRegistrationTicketBody& body) {
  // An empty std::function tests false, so a null signer is refused here instead of throwing when
  // called.
  if (!sign || !body.Validate()) return base::Fail(ErrRelayTicketSigning);
  TW_ASSIGN_OR_RETURN(base::Bytes body_bytes,
                      EncodeBounded(body, 1, kMaxRelayTicketBodySize, ErrRelayTicketBody));
  base::SecureBytes label = cspwire::LabeledInput(kRelayTicketDomain, {});
  auto signature = sign(label, body_bytes);
  // A failed result holds no bytes to wipe; only a returned signature of the wrong length does.
  if (!signature || signature->size() != kSignatureSize) {
    if (signature) base::Wipe(*signature);
    return base::Fail(ErrRelayTicketSigning);
  }
  RelayRegistrationTicket ticket{cspwire::ByteString(body_bytes), cspwire::ByteString(*signature)};
  return EncodeBounded(ticket, 1, kMaxRelayTicketSize, ErrRelayTicket);
}

base::Result<RelayRegistrationTicketBody> VerifyRelayTicket(base::ByteSpan ticket_bytes,
                                                            std::string_view audience,
                                                            base::ByteSpan key_id,
                                                            base::ByteSpan public_key) {
  if (!IsRealm(audience) || key_id.size() != kDigestSize ||
      public_key.size() != primitives::kEd25519PublicKeySize) {
    return base::Fail(ErrRelayTicket);
  }
  RelayRegistrationTicket ticket;
  RelayRegistrationTicketBody body;
  // The order matters: each step relies on the ones before it, so the body is decoded only once
  // its size is known and its fields are compared only once decoded. The signature check takes the
  // envelope as received, not a re-encoding of the decoded body.
  if (!DecodeBounded(ticket_bytes, 1, kMaxRelayTicketSize, ticket) ||
      !SizedBytes(ticket.Body, 1, kMaxRelayTicketBodySize) ||
      ticket.Signature.size() != kSignatureSize || !cspwire::UnmarshalExact(ticket.Body, body) ||
      !body.Validate() || body.RegistryAudience != audience ||
      !base::ConstantTimeEqual(body.RegistryKeyID, key_id) ||
      !cspwire::VerifyEnvelope(ticket, kRelayTicketDomain, public_key)) {
    return base::Fail(ErrRelayTicket);
  }
  return body;
}

bool sameRelayTicketBody(const RelayRegistrationTicketBody& a,
                         const RelayRegistrationTicketBody& b) {
  return a == b;
}

}  // namespace cspregistryv2
