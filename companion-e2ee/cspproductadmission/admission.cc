/*
 * Decides whether a peer product may work with this one. A claim goes from text to envelope bytes,
 * then past the trusted keys, and one that verifies is held against partner minimums: both sides'
 * for an ordinary peer, this product's alone for a Relay. A claim that cannot be authenticated
 * ends in one rejection code, whatever the reason, while a partner refusal keeps its own. The
 * bound acknowledgement adds the Registry's signature to the Relay path.
 */
#include "companion-e2ee/cspproductadmission/admission.h"

#include <optional>

#include "base/encoding.h"
#include "companion-e2ee/cspproductadmission/relay_acknowledgement.h"
#include "companion-e2ee/cspproductrelease/product.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "companion-e2ee/cspregistrytrust/registry_signing_authority.h"

namespace cspproductadmission {
namespace {

using cspproductrelease::kProductRelay;
using cspproductrelease::Verified;

// The longest text that can decode to an envelope a peer may send; longer texts are refused
// before anything is decoded.
constexpr size_t kMaxClaimText = (kMaxRemoteEnvelope * 4 + 2) / 3;

// Both product names have the same type, so a swap would compile and blame the wrong side: the
// refusing product goes first.
std::unexpected<base::Error> Reject(std::string_view code, std::string_view rejecting,
                                    std::string_view rejected) {
  return base::Fail(Rejection::Of(code, rejecting, rejected).ToError());
}

// Holds the second argument's release against the first one's minimums, so the order of the
// arguments decides which direction is checked.
base::Status RequirePartner(const Verified& local, const Verified& partner) {
  auto status = local.RequirePartner(partner);
  if (!status) return base::Fail(rejectionFromPartner(status.error()).ToError());
  return base::Ok();
}

}  // namespace

base::Result<Verified> Admission::verifySignedRemote(std::string_view claim_text,
                                                     std::string_view expected_product) const {
  // The limit is the encoded length rounded up: 1, 2 and 3 bytes need 2, 3 and 4 characters, as in
  // (1 * 4 + 2) / 3 = 2.
  if (claim_text.size() > kMaxClaimText) {
    return Reject(kRemoteProductReleaseInvalid, local.Product(), expected_product);
  }
  std::optional<base::Bytes> envelope = base::Base64UrlDecode(claim_text);
  if (!envelope) return Reject(kRemoteProductReleaseInvalid, local.Product(), expected_product);
  auto remote = verifyManufacturerEnvelope(*envelope, expected_product);
  // Wiped after verification has returned, because that reads the bytes through a span.
  base::Wipe(*envelope);
  return remote;
}

// Succeeds when exactly one listed key verifies the envelope as the expected product. With keys
// {B, A} a claim signed by A matches once; with {A, A} it matches twice and is refused. An empty
// key list, an empty or oversized envelope, or this product's own name leaves the count at zero,
// which is refused the same way.
base::Result<Verified> Admission::verifyManufacturerEnvelope(
    base::ByteSpan envelope, std::string_view expected_product) const {
  const std::string local_product = local.Product();
  std::optional<Verified> found;
  size_t matches = 0;
  if (!expected_product.empty() && expected_product != local_product && !envelope.empty() &&
      envelope.size() <= kMaxRemoteEnvelope) {
    // Every key is tried, so that a key listed twice is noticed rather than taken at once.
    for (const base::Bytes& key : keys) {
      auto remote = cspproductrelease::Verify(envelope, key);
      if (!remote || remote->Product() != expected_product) continue;
      ++matches;
      found = std::move(*remote);
    }
  }
  if (matches != 1) return Reject(kRemoteProductReleaseInvalid, local_product, expected_product);
  return std::move(*found);
}

base::Status Admission::VerifyRemote(std::string_view claim_text,
                                     std::string_view expected_product) const {
  TW_ASSIGN_OR_RETURN(Verified remote, verifySignedRemote(claim_text, expected_product));
  // This product's minimums come first, so they decide the error when both sides would refuse.
  TW_RETURN_IF_ERROR(RequirePartner(local, remote));
  return RequirePartner(remote, local);
}

base::Status Admission::VerifyRemoteEnvelope(base::ByteSpan envelope,
                                             std::string_view expected_product) const {
  TW_ASSIGN_OR_RETURN(Verified remote, verifyManufacturerEnvelope(envelope, expected_product));
  TW_RETURN_IF_ERROR(RequirePartner(local, remote));
  return RequirePartner(remote, local);
}

base::Status Admission::verifyRelayRemote(std::string_view claim_text) const {
  TW_ASSIGN_OR_RETURN(Verified relay, verifySignedRemote(claim_text, kProductRelay));
  return RequirePartner(local, relay);
}

base::Status Admission::VerifyRelayAcknowledgement(base::ByteSpan acknowledgement) const {
  auto claim_text = AcknowledgementEnvelope(acknowledgement);
  if (!claim_text) return Reject(kRemoteProductReleaseInvalid, local.Product(), kProductRelay);
  return verifyRelayRemote(*claim_text);
}

// The line is parsed before the product is compared, so a malformed line reports an invalid proof
// whichever product was expected. An error from building the binding is passed on as it is, not
// turned into a Rejection.
base::Status Admission::VerifyBoundRelayAcknowledgement(base::ByteSpan acknowledgement,
                                                        std::string_view expected_product,
                                                        base::ByteSpan registry_public_key,
                                                        base::ByteSpan context_digest) const {
  // The parsed signature wipes itself on every way out.
  auto bound = parseBoundRelayAcknowledgement(acknowledgement);
  if (!bound) return Reject(kRelayAdmissionProofInvalid, local.Product(), expected_product);
  if (expected_product != kProductRelay) {
    return Reject(kRemoteProductReleaseInvalid, local.Product(), expected_product);
  }
  TW_RETURN_IF_ERROR(verifyRelayRemote(bound->envelope_text));
  TW_ASSIGN_OR_RETURN(auto binding,
                      relayAcknowledgementBinding(bound->envelope_text, context_digest));
  // The binding is built from the claim text and the context digest, so a signature made for
  // another registration fails here.
  if (!cspregistrytrust::VerifyRelayProductAcknowledgementSignature(bound->signature,
                                                                    registry_public_key, binding)) {
    return Reject(kRelayAdmissionProofInvalid, local.Product(), kProductRelay);
  }
  return base::Ok();
}

std::string Admission::Envelope() const { return base::Base64UrlEncode(local.EnvelopeBytes()); }

base::Bytes Admission::Acknowledgement() const {
  base::Bytes line = base::ToBytes(base::AsBytes("OK "));
  base::Append(line, base::AsBytes(Envelope()));
  line.push_back('\n');
  return line;
}

}  // namespace cspproductadmission
