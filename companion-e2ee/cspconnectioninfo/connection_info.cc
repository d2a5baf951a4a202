/*
 * Takes a copied line of text back to a signed connection body and judges that body. DecodeCopy
 * strips the prefix, decodes the payload into an envelope and hands its parts to Verify, which
 * decodes the body, runs ValidateStructure and then checks the signature. Time is a separate step:
 * ValidateReceipt repeats the structure check and compares the validity window with the receipt
 * time. Size limits are tested before each decoding step.
 */
#include "companion-e2ee/cspconnectioninfo/connection_info.h"

#include "base/encoding.h"
#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspconnectioninfo/artifact_trust_profile.h"
#include "companion-e2ee/cspconnectioninfo/channel.h"
#include "companion-e2ee/cspconnectioninfo/clock_validity_error.h"
#include "companion-e2ee/cspconnectioninfo/record_checks.h"
#include "companion-e2ee/cspidentity/realm.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspconnectioninfo {

namespace {

bool ValidAudience(const std::string& audience) {
  return cspidentity::Realm(audience).Validate().has_value();
}

// Zero is refused, so a counter left at its default value does not pass.
bool Counter(uint64_t value) { return value >= 1 && value <= continuous::kMaxUnixMS; }

// The URL-safe Base64 alphabet without "=", so padded text fails with ErrCopyAlphabet.
bool CopyAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

base::Status ServiceManifestReference::validate() const {
  if (Domain != kServiceManifestReferenceDomain || !ValidAudience(Audience) ||
      !Counter(RootEpoch) || RootKeyID.size() != 32 || !Counter(ManifestRevision) ||
      ManifestSHA256.size() != 32) {
    return base::Fail(ErrServiceManifestReference);
  }
  return base::Ok();
}

base::Status RegistryTrustReference::validate() const {
  if (Domain != kRegistryTrustReferenceDomain || !ValidAudience(Audience) || !Counter(RootEpoch) ||
      RootKeyID.size() != 32 || !Counter(BundleRevision) || BundleSHA256.size() != 32 ||
      PreferredKeyID.size() != 32) {
    return base::Fail(ErrRegistryTrustReference);
  }
  return base::Ok();
}

base::Status ServiceEndpointReference::validate() const {
  if (EndpointID.size() != 32) return base::Fail(ErrEndpointReference);
  return base::Ok();
}

base::Status Body::ValidateStructure() const {
  // The order of the time checks matters: the values are unsigned, and ExpiresAtMS >= IssuedAtMS
  // must hold before the subtraction or it would wrap to a huge lifetime.
  bool body = Domain == kConnectionInfoDomain && Version == 1 &&
              Profile == kConnectionInfoProfile && MediaRelay.Status == kMediaRelayUnavailable &&
              MediaRelay.Address.empty() && ConnectionInfoID.size() == 32 &&
              IssuedAtMS <= continuous::kMaxUnixMS && ExpiresAtMS <= continuous::kMaxUnixMS &&
              ExpiresAtMS >= IssuedAtMS && ExpiresAtMS - IssuedAtMS <= kMaxConnectionLifetimeMS &&
              Companion.Validate().has_value() && Companion.Kind == cspidentity::kKindCompanion &&
              RouteHandle.size() == 32 && ProducerArtifactBuildID.size() == 32 &&
              !ProducerProductRelease.empty() &&
              ProducerProductRelease.size() <= kMaxProducerProductReleaseSize &&
              SecurityNodeStatement.size() <= kMaxConnectionNodeStatementSize &&
              validChannel(ProducerArtifactChannel);
  if (!body) return base::Fail(ErrConnectionBody);
  if (!ServiceManifest.validate() || !RegistryTrust.validate() ||
      RelayEndpoint.EndpointID.size() != 32 || RegistryEndpoint.EndpointID.size() != 32) {
    return base::Fail(ErrConnectionReferences);
  }
  // The manifest and the Registry bundle must name the same root: audience, epoch and key
  // identifier all have to agree.
  if (ServiceManifest.Audience != RegistryTrust.Audience ||
      ServiceManifest.RootEpoch != RegistryTrust.RootEpoch ||
      !base::ConstantTimeEqual(ServiceManifest.RootKeyID, RegistryTrust.RootKeyID)) {
    return base::Fail(ErrConnectionTrustRoots);
  }
  if (!SignedUpdateShape(ManifestEnvelope) || !SignedUpdateShape(RegistryBundleEnvelope)) {
    return base::Fail(ErrConnectionSignedUpdate);
  }
  // A Body filled in memory has no encoding yet, so its size is measured on a fresh one.
  auto encoded = cspwire::MarshalExact(*this);
  if (!encoded || encoded->empty() || encoded->size() > kMaxConnectionBodySize) {
    return base::Fail(ErrConnectionBodySize);
  }
  return base::Ok();
}

base::Status Body::ValidateReceipt(uint64_t receipt_ms) const {
  TW_RETURN_IF_ERROR(ValidateStructure());
  if (receipt_ms > continuous::kMaxUnixMS) return base::Fail(ErrConnectionReceiptTime);
  // Comparing first keeps the unsigned difference from wrapping. A body issued 120000 ms after
  // receipt passes and one issued 120001 ms after fails; expiry below gets no such allowance, but
  // a receipt exactly at ExpiresAtMS still passes.
  if (IssuedAtMS > receipt_ms && IssuedAtMS - receipt_ms > kConnectionClockSkewMS) {
    return base::Fail(NewClockValidityError(/*not_yet_valid=*/true, /*connection_info=*/true));
  }
  if (ExpiresAtMS < receipt_ms) {
    return base::Fail(NewClockValidityError(/*not_yet_valid=*/false, /*connection_info=*/true));
  }
  return base::Ok();
}

base::Result<DecodedCopy> DecodeCopy(std::string_view copy_text) {
  // The first test refuses a bare prefix and keeps the later subtraction from wrapping.
  if (copy_text.size() <= kCopyTextPrefix.size() || !copy_text.starts_with(kCopyTextPrefix) ||
      copy_text.size() - kCopyTextPrefix.size() > kMaxCopyPayloadSize) {
    return base::Fail(ErrCopyPrefix);
  }
  std::string_view payload = copy_text.substr(kCopyTextPrefix.size());
  for (char c : payload) {
    if (!CopyAlphabet(c)) return base::Fail(ErrCopyAlphabet);
  }
  std::optional<base::Bytes> bytes = base::Base64UrlDecode(payload);
  // Encoding again leaves one accepted spelling for each envelope: "QQ" and "QR" carry the same
  // byte 0x41 and differ only in unused bits, and only "QQ" comes back. The two size limits agree,
  // as 24576 bytes encode to 32768 characters.
  if (!bytes || bytes->empty() || bytes->size() > kMaxConnectionEnvelopeSize ||
      base::Base64UrlEncode(*bytes) != payload) {
    return base::Fail(ErrCopyEncoding);
  }
  DecodedCopy out;
  TW_RETURN_IF_ERROR(cspwire::UnmarshalExact(*bytes, out.envelope));
  TW_ASSIGN_OR_RETURN(out.body, Verify(out.envelope.Body, out.envelope.Signature));
  return out;
}

base::Result<Body> Verify(base::ByteSpan body_bytes, base::ByteSpan signature) {
  if (body_bytes.empty() || body_bytes.size() > kMaxConnectionBodySize ||
      signature.size() != primitives::kEd25519SignatureSize) {
    return base::Fail(ErrConnectionEnvelope);
  }
  Body body;
  TW_RETURN_IF_ERROR(cspwire::UnmarshalExact(body_bytes, body));
  // Must precede the signature check, which takes its key from the Companion binding validated
  // here.
  TW_RETURN_IF_ERROR(body.ValidateStructure());
  // The labelled input wipes itself when it goes out of scope.
  base::SecureBytes input = cspwire::LabeledInput(kConnectionInfoDomain, body_bytes);
  // The signature covers the bytes as received, not a new encoding of the decoded body.
  if (!primitives::Ed25519Verify(body.Companion.IdentityKey, input, signature)) {
    return base::Fail(ErrConnectionSignature);
  }
  return body;
}

// Byte strings own their storage, so a copy of the record already shares no bytes with it.
Body cloneBody(const Body& body) { return body; }

}  // namespace cspconnectioninfo
