#ifndef COMPANION_E2EE_CSPCONNECTIONINFO_SECURITY_NODE_TRUST_H_
#define COMPANION_E2EE_CSPCONNECTIONINFO_SECURITY_NODE_TRUST_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/artifact_trust_profile.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspidentity/realm.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspregistrytrust/security_node_statement_body.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "streaming-worker/continuous/clock.h"

namespace cspconnectioninfo {

inline constexpr size_t kMaxNodeStatementSize = 4096;

inline const base::Error& ErrSecurityNodeEndpoint =
    base::Sentinel("Security node endpoint rejected");
inline const base::Error& ErrSecurityNodeStatementSigning =
    base::Sentinel("Security node statement signing rejected");
inline const base::Error& ErrSecurityNodeTrust = base::Sentinel("Security node trust rejected");
inline const base::Error& ErrSecurityNodeAuthorityUnavailable =
    base::Sentinel("Security node authority unavailable");
inline const base::Error& ErrSecurityNodeTrustNotSerializable =
    base::Sentinel("verified Security node trust is not serializable");
inline const base::Error& ErrSecurityNodeTrustNotDeserializable =
    base::Sentinel("verified Security node trust is not deserializable");

// The Registry's signed statement about a security Relay node, as it travels and is stored.
using SecurityNodeStatementEnvelope = cspwire::Envelope;

// The node's relay endpoint named by a statement body that is valid at `t_ms`.
base::Result<FixedServiceEndpoint> securityNodeEndpointAt(
    uint64_t t_ms, const cspregistrytrust::SecurityNodeStatementBody& body);

// What the Registry signs for a statement, so that signer and verifier share one definition: the
// exact body and the signature input (label, zero byte, body).
struct SecurityNodeSigningBytes {
  base::Bytes body;
  base::SecureBytes signature_input;
};
base::Result<SecurityNodeSigningBytes> SecurityNodeStatementSigningBytes(
    const cspregistrytrust::SecurityNodeStatementBody& body);

// A Relay node that the Registry vouches for, verified under trust already derived from the
// build's artifact profile. Created only by verification; it has no CBOR form, so nothing that
// holds it can be written out and read back as verified. Re-checked with RequireCurrentAt before
// each use.
class VerifiedSecurityNodeTrust {
 public:
  // The empty value, which RequireCurrentAt refuses.
  VerifiedSecurityNodeTrust() = default;

  base::Status RequireCurrentAt(continuous::WallTime now) const;

  FixedServiceEndpoint Endpoint() const { return endpoint_; }
  // A copy of the statement envelope bytes as received; empty for the empty value.
  base::Bytes StatementBytes() const { return encoded_; }
  std::string NodeID() const { return body_.NodeID; }
  uint64_t NodeRevision() const { return body_.NodeRevision; }

  bool sealed() const { return sealed_; }
  const cspregistrytrust::SecurityNodeStatementBody& body() const { return body_; }
  uint64_t authorityExpiresMS() const { return authority_expires_ms_; }

  base::Result<base::Bytes> MarshalCBOR() const;
  // Leaves the value empty.
  base::Status UnmarshalCBOR(base::ByteSpan data);

 private:
  friend base::Result<VerifiedSecurityNodeTrust> verifySecurityNodeStatement(
      base::ByteSpan statement, const ArtifactRootEntry& root,
      const cspregistrytrust::RegistryTrustBundle& bundle, base::ByteSpan manifest_sha256,
      const cspidentity::Realm& realm, std::string_view channel, uint64_t maximum_expires_ms,
      continuous::WallTime now);

  bool sealed_ = false;
  cspregistrytrust::SecurityNodeStatementBody body_;
  FixedServiceEndpoint endpoint_;
  base::Bytes encoded_;
  ArtifactRootEntry root_;
  cspregistrytrust::RegistryTrustBundle bundle_;
  uint64_t authority_expires_ms_ = 0;
};

// Verifies a statement against an artifact root, the Registry trust bundle it carries, the
// digest of the manifest in force, the realm and channel, and the latest expiry the verifying
// authority allows. A statement outside its own window at `now` gives a ClockValidityError.
base::Result<VerifiedSecurityNodeTrust> verifySecurityNodeStatement(
    base::ByteSpan statement, const ArtifactRootEntry& root,
    const cspregistrytrust::RegistryTrustBundle& bundle, base::ByteSpan manifest_sha256,
    const cspidentity::Realm& realm, std::string_view channel, uint64_t maximum_expires_ms,
    continuous::WallTime now);

}  // namespace cspconnectioninfo

#endif  // COMPANION_E2EE_CSPCONNECTIONINFO_SECURITY_NODE_TRUST_H_
