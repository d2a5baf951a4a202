/*
 * Turns untrusted envelope bytes into a Verified claim, or into the error of the first step that
 * refuses them. Verify bounds and decodes the envelope, then checks the body rules, the key
 * identifier and finally the signature. The artifact functions build on it, adding the product and
 * digest binding and then a search over several keys.
 */
#include "companion-e2ee/cspproductrelease/verify.h"

#include <algorithm>
#include <optional>

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspproductrelease/errors.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspproductrelease {

base::Result<std::array<uint8_t, kDigestSize>> SigningKeyID(base::ByteSpan public_key) {
  if (public_key.size() != primitives::kEd25519PublicKeySize) {
    return base::Fail(ErrSigningKeyRejected);
  }
  // The input buffer wipes itself when it goes.
  return primitives::Sha256(cspwire::LabeledInput(kSigningKeyIDLabel, public_key));
}

base::Result<Verified> Verify(base::ByteSpan envelope, base::ByteSpan public_key) {
  // Sizes are bounded before any decoding, so oversized input costs no parsing.
  if (envelope.empty() || envelope.size() > kMaxEnvelopeSize ||
      public_key.size() != primitives::kEd25519PublicKeySize) {
    return base::Fail(ErrEnvelopeRejected);
  }
  Envelope decoded;
  if (!cspwire::UnmarshalExact(envelope, decoded) || decoded.Body.empty() ||
      decoded.Body.size() > kMaxBodySize ||
      decoded.Signature.size() != primitives::kEd25519SignatureSize) {
    return base::Fail(ErrEnvelopeRejected);
  }
  Body body;
  // The body is parsed before its signature is checked; nothing from it leaves this function until
  // the signature passes.
  if (!cspwire::UnmarshalExact(decoded.Body, body) || !validateBody(body)) {
    return base::Fail(ErrBodyRejected);
  }
  auto key_id = SigningKeyID(public_key);
  // Comparing identifiers first separates a wrong key from a damaged signature.
  if (!key_id || !base::ConstantTimeEqual(*key_id, body.SigningKeyID)) {
    return base::Fail(ErrSigningKeyRejected);
  }
  if (!cspwire::VerifyEnvelope(decoded, kClaimDomain, public_key)) {
    return base::Fail(ErrSignatureRejected);
  }
  return Verified(std::move(body), envelope);
}

base::Result<Verified> VerifyArtifact(base::ByteSpan envelope, base::ByteSpan public_key,
                                      std::string_view product, base::ByteSpan manifest_sha256) {
  auto verified = Verify(envelope, public_key);
  // The order matters: the claim is read only once verification succeeded. Every failure,
  // including one from Verify, becomes the binding error.
  if (!verified || verified->Product() != product || manifest_sha256.size() != kDigestSize ||
      !base::ConstantTimeEqual(verified->ArtifactManifestSHA256(), manifest_sha256)) {
    return base::Fail(ErrArtifactBindingRejected);
  }
  return verified;
}

base::Result<Verified> VerifyArtifactWithKeys(base::ByteSpan envelope,
                                              std::span<const base::Bytes> public_keys,
                                              std::string_view product,
                                              base::ByteSpan manifest_sha256) {
  std::optional<Verified> found;
  size_t successes = 0;
  // Every key is tried, so that a key listed twice is noticed rather than taken at once.
  for (const base::Bytes& key : public_keys) {
    auto verified = VerifyArtifact(envelope, key, product, manifest_sha256);
    if (!verified) continue;
    ++successes;
    found = std::move(*verified);
  }
  // Zero matches and several matches share one error; past this line `found` is set.
  if (successes != 1) return base::Fail(ErrManufacturerKeyRejected);
  return std::move(*found);
}

}  // namespace cspproductrelease
