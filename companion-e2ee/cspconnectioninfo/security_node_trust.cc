/*
 * Checks a signed security node statement against a root, a key bundle and the expected manifest
 * digest, realm and channel, and seals the result with the endpoint the statement names.
 * Verification decodes the statement, compares its fields with the caller's values, validates the
 * endpoint, checks the signature and only then looks at the statement's window. The signing side
 * runs the same endpoint validation before it produces bytes to sign. A sealed result must be
 * re-checked with RequireCurrentAt as time passes, and it cannot be written out or read back as
 * CBOR.
 */
#include "companion-e2ee/cspconnectioninfo/security_node_trust.h"

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspconnectioninfo/clock_validity_error.h"
#include "companion-e2ee/cspconnectioninfo/service_routing_manifest.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspconnectioninfo {

namespace {

using cspregistrytrust::kMaxNodeStatementBodySize;
using cspregistrytrust::kNodeStatementSignatureLabel;
using cspregistrytrust::RegistryTrustBundle;
using cspregistrytrust::RegistryTrustKey;
using cspregistrytrust::SecurityNodeStatementBody;

// The bundle key that may have signed a statement: the preferred key, and only when its own
// validity covers the statement's whole window.
const RegistryTrustKey* SigningKey(const RegistryTrustBundle& bundle,
                                   const SecurityNodeStatementBody& body) {
  // The caller has already required RegistryKeyID to equal the bundle's preferred id, which is why
  // matching the body's id is enough. The pointer refers into the bundle and lives no longer than
  // it. A key valid from 100 to 500 fits a statement from 200 to 400, but not one that ends at
  // 501.
  for (const RegistryTrustKey& key : bundle.Keys) {
    if (base::ConstantTimeEqual(key.KeyID, body.RegistryKeyID) &&
        key.NotBeforeMS <= body.NotBeforeMS && key.NotAfterMS >= body.ExpiresAtMS) {
      return &key;
    }
  }
  return nullptr;
}

}  // namespace

// The caller picks the time: the statement's own start when signing or verifying, the present time
// when re-checking. The node key digest stands in both the body and the nested endpoint, and the
// two must agree.
base::Result<FixedServiceEndpoint> securityNodeEndpointAt(uint64_t t_ms,
                                                          const SecurityNodeStatementBody& body) {
  FixedServiceEndpoint endpoint;
  if (!body.ValidateAt(t_ms) || !cspwire::UnmarshalExact(body.EndpointCBOR, endpoint) ||
      !base::ConstantTimeEqual(endpoint.NodeKeySHA256, body.NodeKeySHA256) ||
      !endpoint.validate(body.Channel, kServiceRelayFrame)) {
    return base::Fail(ErrSecurityNodeEndpoint);
  }
  return endpoint;
}

base::Result<SecurityNodeSigningBytes> SecurityNodeStatementSigningBytes(
    const SecurityNodeStatementBody& body) {
  if (!securityNodeEndpointAt(body.NotBeforeMS, body)) {
    return base::Fail(ErrSecurityNodeStatementSigning);
  }
  auto encoded = cspwire::MarshalExact(body);
  if (!encoded || encoded->size() > kMaxNodeStatementBodySize) {
    return base::Fail(ErrSecurityNodeStatementSigning);
  }
  SecurityNodeSigningBytes out;
  // Must be built before the encoded body is moved away on the next line.
  out.signature_input = cspwire::LabeledInput(kNodeStatementSignatureLabel, *encoded);
  out.body = std::move(*encoded);
  return out;
}

base::Result<VerifiedSecurityNodeTrust> verifySecurityNodeStatement(
    base::ByteSpan statement, const ArtifactRootEntry& root, const RegistryTrustBundle& bundle,
    base::ByteSpan manifest_sha256, const cspidentity::Realm& realm, std::string_view channel,
    uint64_t maximum_expires_ms, continuous::WallTime now) {
  const base::Error& rejected = ErrSecurityNodeTrust;
  std::optional<uint64_t> now_ms = continuous::UsableUnixMS(now);
  if (statement.empty() || statement.size() > kMaxNodeStatementSize || !now_ms) {
    return base::Fail(rejected);
  }
  VerifiedSecurityNodeTrust out;
  out.encoded_.assign(statement.begin(), statement.end());
  SecurityNodeStatementEnvelope envelope;
  SecurityNodeStatementBody& body = out.body_;
  if (!cspwire::UnmarshalExact(out.encoded_, envelope) ||
      !cspwire::UnmarshalExact(envelope.Body, body)) {
    return base::Fail(rejected);
  }
  // The statement must match every value the caller expects, and may not outlive the authority's
  // cap. An expiry equal to the cap is allowed.
  if (body.Audience != root.Audience || body.Audience != bundle.Audience ||
      body.Channel != channel || !(body.Realm == realm) ||
      body.ServiceManifestSHA256.size() != 32 ||
      !base::ConstantTimeEqual(body.ServiceManifestSHA256, manifest_sha256) ||
      !base::ConstantTimeEqual(body.RegistryKeyID, bundle.PreferredKeyID) ||
      maximum_expires_ms < body.ExpiresAtMS || !root.validateAt(*now_ms) ||
      !bundle.ValidateAt(now, bundle.Revision)) {
    return base::Fail(rejected);
  }
  // Validated at the statement's own start, so a wrong clock does not surface as an endpoint error
  // but as a clock validity error further down.
  TW_ASSIGN_OR_RETURN(out.endpoint_, securityNodeEndpointAt(body.NotBeforeMS, body));
  const RegistryTrustKey* key = SigningKey(bundle, body);
  // The signature is checked over the body bytes as received, not over a new encoding.
  if (key == nullptr || key->PublicKey.size() != primitives::kEd25519PublicKeySize ||
      !verifyUpdateSignature(kNodeStatementSignatureLabel, envelope.Body, envelope.Signature,
                             key->PublicKey)) {
    return base::Fail(rejected);
  }
  // No skew tolerance: the statement must be inside its own window at the verified time.
  if (*now_ms < body.NotBeforeMS) return base::Fail(NewClockValidityError(true, false));
  // Both ends are inclusive. The window is examined after the signature, so a clock error is
  // reported only for a statement that is properly signed.
  if (body.ExpiresAtMS < *now_ms) return base::Fail(NewClockValidityError(false, false));
  out.sealed_ = true;
  out.root_ = root;
  out.bundle_ = bundle;
  out.authority_expires_ms_ = maximum_expires_ms;
  return out;
}

// The signature is not checked again, since the body was fixed at verification. What can change
// with time is tested anew: the statement, the authority cap, the root and the bundle.
base::Status VerifiedSecurityNodeTrust::RequireCurrentAt(continuous::WallTime now) const {
  std::optional<uint64_t> now_ms = continuous::UsableUnixMS(now);
  if (!sealed_ || !now_ms || !securityNodeEndpointAt(*now_ms, body_) ||
      authority_expires_ms_ < *now_ms || !root_.validateAt(*now_ms) ||
      !bundle_.ValidateAt(now, bundle_.Revision)) {
    return base::Fail(ErrSecurityNodeAuthorityUnavailable);
  }
  return base::Ok();
}

// Refusing to serialize leaves verification as the way to obtain a sealed trust.
base::Result<base::Bytes> VerifiedSecurityNodeTrust::MarshalCBOR() const {
  return base::Fail(ErrSecurityNodeTrustNotSerializable);
}

// The object is emptied before the error is returned, so a trust that was sealed loses its seal
// even though the call fails.
base::Status VerifiedSecurityNodeTrust::UnmarshalCBOR(base::ByteSpan) {
  *this = VerifiedSecurityNodeTrust();
  return base::Fail(ErrSecurityNodeTrustNotDeserializable);
}

}  // namespace cspconnectioninfo
