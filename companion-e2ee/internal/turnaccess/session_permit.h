/*
 * Declares the records, size limits and entry points of media relay admission. The records nest: a
 * SessionPermitBody is encoded into SessionPermit::Body, and that permit travels whole inside a
 * SessionRequest. The controller calls EncodePermitRequest and passes the answer to
 * VerifyPermitResponse; the participant then calls SignSessionRequest, and the receiver calls
 * VerifySessionRequest. The time is a parameter of each function, and signer and checker must
 * agree closely on it, since a permit lives for seconds.
 */
#ifndef COMPANION_E2EE_INTERNAL_TURNACCESS_SESSION_PERMIT_H_
#define COMPANION_E2EE_INTERNAL_TURNACCESS_SESSION_PERMIT_H_

// The three signed steps of media relay admission: the controller's permit request, the
// target's signed session permit, and the participant's session request over that permit, which
// the Registry's media access service checks before it issues credentials. Every failure is
// ErrAdmissionRejected and returns an empty record.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/internal/turnaccess/grant.h"
#include "streaming-worker/continuous/clock.h"

namespace turnaccess {

// The domain strings are stored in the records and compared on validation, so one kind of record
// cannot pass for another.
inline constexpr std::string_view kPermitRequestDomain = "TW Application Media permit request v1";
inline constexpr std::string_view kSessionPermitDomain = "TW authenticated Media session permit v1";
// The two labels are mixed into the signed messages. They differ, so a permit signature cannot
// serve as a possession signature, or the reverse.
inline constexpr std::string_view kPermitSignatureLabel =
    "TW authenticated Media session permit signature v1";
inline constexpr std::string_view kPossessionLabel = "TW Media session participant possession v1";

inline constexpr size_t kMaxPermitRequest = 4096;
// The body limit sits 256 bytes under the permit and session request limits. That leaves room for
// two 64-byte signatures and 128 bytes of framing, so a body of full size still fits once wrapped
// and signed; keep this gap when changing any of the three.
inline constexpr size_t kMaxPermitBody = 24320;
inline constexpr size_t kMaxPermit = 24576;
inline constexpr size_t kMaxSessionRequest = 24576;
// Applies to each release separately: two of full size take 16384 bytes and leave 7936 of the body
// limit for everything else.
inline constexpr size_t kMaxRelease = 8192;
inline constexpr size_t kMaxAudience = 128;
// Thirty seconds, against up to 600 for the grant inside: the permit must be used soon, while the
// access it admits may last longer.
inline constexpr int64_t kMaxPermitLifetimeMS = 30000;

// What the controller asks the target to admit.
struct PermitRequest {
  std::string Domain;
  std::string Audience;
  // Identifies the connection the session request will be sent on; all zeros is refused.
  Bytes32 TransportBinding{};
  std::string NodeID;
  Bytes32 ControllerFingerprint{};
  // Holds the participant's fingerprint, not its Ed25519 identity key: it is compared with the
  // fingerprints of the target and the controller.
  Bytes32 ParticipantKey{};
  Bytes32 RequestID{};
  // These two times become the grant's times, and the answer must repeat them exactly.
  int64_t IssuedAtSeconds = 0;
  int64_t ExpiresAtSeconds = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &PermitRequest::Domain),
      cspwire::Field(2, "Audience", &PermitRequest::Audience),
      cspwire::Field(3, "TransportBinding", &PermitRequest::TransportBinding),
      cspwire::Field(4, "NodeID", &PermitRequest::NodeID),
      cspwire::Field(5, "ControllerFingerprint", &PermitRequest::ControllerFingerprint),
      cspwire::Field(6, "ParticipantKey", &PermitRequest::ParticipantKey),
      cspwire::Field(7, "RequestID", &PermitRequest::RequestID),
      cspwire::Field(8, "IssuedAtSeconds", &PermitRequest::IssuedAtSeconds),
      cspwire::Field(9, "ExpiresAtSeconds", &PermitRequest::ExpiresAtSeconds),
  };
};

// What the target signs: the admitted grant and both parties.
struct SessionPermitBody {
  std::string Domain;
  std::string Audience;
  Bytes32 TransportBinding{};
  // The type is qualified because the member of the same name hides it inside this struct.
  turnaccess::Grant Grant;
  cspidentity::Binding Target;
  cspidentity::Binding Controller;
  std::string TargetProduct;
  // Both release fields must be nonempty and within kMaxRelease; their content is not interpreted
  // here.
  cspwire::ByteString TargetRelease;
  std::string ControllerProduct;
  cspwire::ByteString ControllerRelease;
  // Milliseconds here, but whole seconds in the grant; comparing the two needs the factor of 1000.
  int64_t IssuedAtMS = 0;
  int64_t ExpiresAtMS = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &SessionPermitBody::Domain),
      cspwire::Field(2, "Audience", &SessionPermitBody::Audience),
      cspwire::Field(3, "TransportBinding", &SessionPermitBody::TransportBinding),
      cspwire::Field(4, "Grant", &SessionPermitBody::Grant),
      cspwire::Field(5, "Target", &SessionPermitBody::Target),
      cspwire::Field(6, "Controller", &SessionPermitBody::Controller),
      cspwire::Field(7, "TargetProduct", &SessionPermitBody::TargetProduct),
      cspwire::Field(8, "TargetRelease", &SessionPermitBody::TargetRelease),
      cspwire::Field(9, "ControllerProduct", &SessionPermitBody::ControllerProduct),
      cspwire::Field(10, "ControllerRelease", &SessionPermitBody::ControllerRelease),
      cspwire::Field(11, "IssuedAtMS", &SessionPermitBody::IssuedAtMS),
      cspwire::Field(12, "ExpiresAtMS", &SessionPermitBody::ExpiresAtMS),
  };
};

// The body stays in encoded form so that the signature can be checked over the very bytes that
// were signed.
struct SessionPermit {
  cspwire::ByteString Body;
  cspwire::ByteString Signature;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Body", &SessionPermit::Body),
      cspwire::Field(2, "Signature", &SessionPermit::Signature),
  };
  std::string String() const { return "Media session permit [redacted]"; }
};

struct SessionRequest {
  SessionPermit Permit;
  // Covers the encoded permit together with the target's signature, so neither can be exchanged
  // afterwards.
  cspwire::ByteString ParticipantSignature;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Permit", &SessionRequest::Permit),
      cspwire::Field(2, "ParticipantSignature", &SessionRequest::ParticipantSignature),
  };
  std::string String() const { return "Media session request [redacted]"; }
};

// Encoding and decoding apply the same validity rules and size limit, so a request that could not
// be accepted at `now` is not sent.
base::Result<base::Bytes> EncodePermitRequest(continuous::WallTime now,
                                              const PermitRequest& request);
base::Result<PermitRequest> DecodePermitRequest(base::ByteSpan bytes, continuous::WallTime now);
// The target's answer to `request`, checked and verified; it must repeat the request.
base::Result<std::pair<SessionPermit, SessionPermitBody>> VerifyPermitResponse(
    base::ByteSpan response, continuous::WallTime now, const PermitRequest& request);
// The participant's possession signature over `permit` with its 64-byte Ed25519 secret key.
base::Result<base::Bytes> SignSessionRequest(const SessionPermit& permit,
                                             base::ByteSpan private_key, continuous::WallTime now);
// The permit inside a session request, valid for `audience` and this connection's `binding`.
base::Result<SessionPermitBody> VerifySessionRequest(base::ByteSpan request,
                                                     std::string_view audience,
                                                     continuous::WallTime now,
                                                     base::ByteSpan binding);

}  // namespace turnaccess

#endif  // COMPANION_E2EE_INTERNAL_TURNACCESS_SESSION_PERMIT_H_
