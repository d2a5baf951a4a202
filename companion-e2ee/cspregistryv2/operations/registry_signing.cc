/*
 * Signs response bodies and relay tickets after checking them, and reports a failing signer with
 * the errors of this layer. signResponseWithAuthority does the checks, the encoding and the test
 * of the signature size around a signer callback, and signResponseWithRegistryAuthority supplies a
 * callback that asks the authority. Tickets take the same route through
 * signRelayTicketWithCallback.
 */
#include "companion-e2ee/cspregistryv2/operations/registry_signing.h"

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspregistryv2 {

base::Result<SignedResponse> signResponseWithAuthority(base::ByteSpan public_key,
                                                       const RequestEncoder& encoder,
                                                       const ResponseSigner& signer,
                                                       const ServiceResponseBody& body,
                                                       const ServiceRequest& request) {
  // The signer is tested too, because calling an empty std::function throws.
  if (!validateWithRequest(body, request, encoder) ||
      public_key.size() != primitives::kEd25519PublicKeySize || !signer) {
    return base::Fail(ErrResponseSigning);
  }
  auto key_id = cspregistrytrust::RegistrySigningKeyID(body.Audience, public_key);
  // The ID is worked out from the audience and the key together, so a body that names any other
  // key is refused before the signer is called.
  if (!key_id || !base::ConstantTimeEqual(*key_id, body.RegistryKeyID)) {
    return base::Fail(ErrResponseSigningKey);
  }
  TW_ASSIGN_OR_RETURN(base::Bytes body_bytes,
                      EncodeBounded(body, 1, kMaxResponseBodySize, ErrResponseBodySize));
  base::SecureBytes label = cspwire::LabeledInput(kServiceResponseDomain, {});
  auto signature = signer(label, body_bytes);
  if (!signature || signature->size() != kSignatureSize) {
    // Bytes of the wrong length are still signer output, so they are wiped before the failure is
    // returned.
    if (signature) base::Wipe(*signature);
    return base::Fail(ErrResponseSigning);
  }
  // Returns the very bytes that were signed. Encoding the body again later would risk a signature
  // over different bytes.
  return SignedResponse{std::move(body_bytes), std::move(*signature)};
}

base::Result<SignedResponse> signResponseWithRegistryAuthority(
    base::ByteSpan public_key, const RequestEncoder& encoder,
    const cspregistrytrust::RegistrySigningAuthority* authority, const ServiceResponseBody& body,
    const ServiceRequest& request) {
  if (authority == nullptr || !encoder) return base::Fail(ErrResponseSigning);
  auto request_bytes = encoder(request);
  if (!request_bytes) return base::Fail(ErrResponseSigning);
  // The authority signs the relay-anchor operations only when told that the request names one.
  const bool relay_anchor = !validOperation(request.Operation);
  // Capturing by reference is enough, since the callback runs only during the call below. The
  // label goes unused because the authority's method takes the request and the body without it.
  ResponseSigner sign = [&](base::ByteSpan, base::ByteSpan body_bytes) {
    return authority->SignRegistryServiceResponse(*request_bytes, body_bytes, relay_anchor);
  };
  return signResponseWithAuthority(public_key, encoder, sign, body, request);
}

base::Result<base::Bytes> signRelayTicketWithAuthority(
    const cspregistrytrust::RegistrySigningAuthority* authority,
    const RelayRegistrationTicketBody& body) {
  // Checked before the callback is built, as the callback uses the pointer without a test of its
  // own.
  if (authority == nullptr || !body.Validate()) return base::Fail(ErrRelayTicketSigning);
  TicketSigner sign = [authority](base::ByteSpan, base::ByteSpan body_bytes) {
    return authority->SignRegistryRelayTicket(body_bytes);
  };
  return signRelayTicketWithCallback(sign, body);
}

}  // namespace cspregistryv2
