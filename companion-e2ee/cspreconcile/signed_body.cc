/*
 * Wraps a body and its signature into a two-field envelope and opens such an envelope again. Both
 * directions turn every failure into the caller's own refusal, so a wrong key size and a bad
 * signature look alike from outside.
 */
#include "companion-e2ee/cspreconcile/signed_body.h"

#include "base/primitives/ed25519.h"
#include "companion-e2ee/csppostjoin/record_rules.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspreconcile {

base::Result<base::Bytes> signBody(base::ByteSpan body, base::ByteSpan secret_key, size_t bound,
                                   const base::Error& refusal) {
  // An empty body is refused here because openSignedBody would refuse it too.
  if (secret_key.size() != 64 || body.empty()) return base::Fail(refusal);
  auto signature = primitives::Ed25519Sign(secret_key, body);
  if (!signature) return base::Fail(refusal);
  SignedBody signed_body;
  signed_body.Body = body;
  signed_body.Signature = base::ByteSpan(*signature);
  auto encoded = cspwire::MarshalExact(signed_body);
  if (!encoded) return base::Fail(refusal);
  if (encoded->size() > bound) {
    base::Wipe(*encoded);
    return base::Fail(refusal);
  }
  return encoded;
}

base::Result<SignedBody> openSignedBody(base::ByteSpan signed_bytes, base::ByteSpan public_key,
                                        size_t bound, const base::Error& refusal) {
  SignedBody signed_body;
  // The tests run left to right: the signature is verified only after the bytes are bounded and
  // decoded and it is known to be 64 bytes long.
  if (public_key.size() != 32 ||
      !csppostjoin::unmarshalBounded(signed_bytes, bound, signed_body, refusal) ||
      signed_body.Body.empty() || !csppostjoin::HasSize(signed_body.Signature, 64) ||
      !primitives::Ed25519Verify(public_key, signed_body.Body, signed_body.Signature)) {
    return base::Fail(refusal);
  }
  return signed_body;
}

}  // namespace cspreconcile
