/*
 * Signs a body with Ed25519 and verifies it, both over LabeledInput(label, body), so the two sides
 * must pass the same label, which the envelope itself does not carry.
 */
#include "companion-e2ee/cspwire/envelope.h"

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspwire {

base::Result<Envelope> SignEnvelope(std::string_view label, base::ByteSpan body,
                                    base::ByteSpan signer_key) {
  base::SecureBytes input = LabeledInput(label, body);
  TW_ASSIGN_OR_RETURN(auto signature, primitives::Ed25519Sign(signer_key, input));
  return Envelope{ByteString(body), ByteString(signature)};
}

bool VerifyEnvelope(const Envelope& envelope, std::string_view label,
                    base::ByteSpan signer_public_key) {
  // An absent signature has size zero and is refused here.
  if (envelope.Signature.size() != primitives::kEd25519SignatureSize) return false;
  // A null body and an empty one give the same input.
  base::SecureBytes input = LabeledInput(label, envelope.Body);
  return primitives::Ed25519Verify(signer_public_key, input, envelope.Signature);
}

}  // namespace cspwire
