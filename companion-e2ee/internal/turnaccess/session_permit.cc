/*
 * Builds and checks the records that lead from a permit request to a verified session request.
 * Permits from outside pass through decodePermit, which bounds the size, decodes, applies
 * ValidBody and then verifies the target's signature; the public functions add what their step
 * needs, such as a match with the request or with the connection. The participant's signature
 * covers the encoded permit, target signature included, so the two signatures form a chain.
 * Nothing is kept between calls: each one takes the time from its caller and repeats the checks.
 */
#include "companion-e2ee/internal/turnaccess/session_permit.h"

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace turnaccess {

namespace {

// One error for all refusals, so a caller cannot tell which check failed.
base::Error Rejected() { return ErrAdmissionRejected; }

bool ValidAudience(std::string_view audience) {
  // The length 4 keeps the NUL in the set of refused characters.
  return !audience.empty() && audience.size() <= kMaxAudience &&
         audience.find_first_of(std::string_view("\0\r\n\t", 4)) == std::string_view::npos;
}

// The request's grant fields checked as a grant, with a stand-in for the session binding that
// only the permit's signer chooses.
bool ValidPermitRequest(continuous::WallTime now, const PermitRequest& q) {
  if (q.Domain != kPermitRequestDomain || !ValidAudience(q.Audience) ||
      base::AllZero(q.TransportBinding) || base::AllZero(q.ControllerFingerprint)) {
    return false;
  }
  Grant g;
  g.Domain = std::string(kGrantDomain);
  g.NodeID = q.NodeID;
  // Grant::Validate refuses an all-zero binding, so any nonzero filler serves; it is dropped
  // together with g.
  g.SessionBinding.fill(1);
  g.ParticipantKey = q.ParticipantKey;
  g.RequestID = q.RequestID;
  g.IssuedAtSeconds = q.IssuedAtSeconds;
  g.ExpiresAtSeconds = q.ExpiresAtSeconds;
  return static_cast<bool>(g.Validate(now));
}

// Says which product may hold which role with which kind of identity. "tw-mobile" may stand on
// either side, "tw-companion" only as target, and "tw-link" and "tw-desktop" only as controller.
bool ProductKind(std::string_view product, std::string_view kind, bool controller) {
  if (controller) {
    return ((product == "tw-link" || product == "tw-desktop") && kind == cspidentity::kKindAgent) ||
           (product == "tw-mobile" && kind == cspidentity::kKindMobile);
  }
  return (product == "tw-companion" && kind == cspidentity::kKindCompanion) ||
         (product == "tw-mobile" && kind == cspidentity::kKindMobile);
}

bool ValidBody(const SessionPermitBody& b, continuous::WallTime now) {
  int64_t ms = continuous::UnixMS(now);
  // Both parties must share a realm and have different fingerprints, so a permit never joins a
  // party to itself. The grant is validated here, before its expiry is multiplied below.
  if (b.Domain != kSessionPermitDomain || !ValidAudience(b.Audience) ||
      base::AllZero(b.TransportBinding) || !b.Grant.Validate(now) || !b.Target.Validate() ||
      !b.Controller.Validate() || !(b.Target.Realm == b.Controller.Realm) ||
      base::ConstantTimeEqual(b.Target.Fingerprint, b.Controller.Fingerprint) ||
      !ProductKind(b.TargetProduct, b.Target.Kind, false) ||
      !ProductKind(b.ControllerProduct, b.Controller.Kind, true) || b.TargetRelease.empty() ||
      b.TargetRelease.size() > kMaxRelease || b.ControllerRelease.empty() ||
      b.ControllerRelease.size() > kMaxRelease) {
    return false;
  }
  // The permit is short-lived and may not outlast its grant. A grant expiring at second 1300 caps
  // ExpiresAtMS at 1300000; a permit issued at 1000000 may run to 1030000, but not to 1030001. The
  // valid grant keeps the multiplication by 1000 far from overflow.
  if (b.IssuedAtMS <= 0 || b.IssuedAtMS > ms || ms >= b.ExpiresAtMS ||
      b.ExpiresAtMS - b.IssuedAtMS > kMaxPermitLifetimeMS ||
      b.ExpiresAtMS > b.Grant.ExpiresAtSeconds * 1000) {
    return false;
  }
  // The participant must be one of the two named parties. Participant relies on this, because it
  // falls back to the controller without a second comparison.
  return base::ConstantTimeEqual(b.Grant.ParticipantKey, b.Target.Fingerprint) ||
         base::ConstantTimeEqual(b.Grant.ParticipantKey, b.Controller.Fingerprint);
}

// The body of a permit whose form, contents and target signature all hold.
base::Result<SessionPermitBody> decodePermit(const SessionPermit& p, continuous::WallTime now) {
  if (p.Body.empty() || p.Body.size() > kMaxPermitBody || p.Signature.size() != 64) {
    return base::Fail(Rejected());
  }
  SessionPermitBody body;
  if (!cspwire::UnmarshalExact(p.Body, body) || !ValidBody(body, now)) {
    return base::Fail(Rejected());
  }
  // The signature covers the body bytes as received, not a new encoding. The key to verify with is
  // itself in the body, which is why decoding and ValidBody come first.
  base::SecureBytes message = cspwire::LabeledInput(kPermitSignatureLabel, p.Body);
  if (!primitives::Ed25519Verify(body.Target.IdentityKey, message, p.Signature)) {
    return base::Fail(Rejected());
  }
  return body;
}

// Call this only on a body that passed ValidBody. The result refers into `body`, which must
// outlive it.
const cspidentity::Binding& Participant(const SessionPermitBody& body) {
  return base::ConstantTimeEqual(body.Target.Fingerprint, body.Grant.ParticipantKey)
             ? body.Target
             : body.Controller;
}

// Signer and verifier both build their message here, so the two cannot drift apart. Covering the
// whole permit ties the participant's signature to this one permit.
base::Result<base::SecureBytes> PossessionMessage(const SessionPermit& p) {
  base::SecureBytes encoded;
  if (!cspwire::MarshalExactTo(p, encoded)) return base::Fail(Rejected());
  return cspwire::LabeledInput(kPossessionLabel, encoded);
}

}  // namespace

base::Result<base::Bytes> EncodePermitRequest(continuous::WallTime now,
                                              const PermitRequest& request) {
  if (!ValidPermitRequest(now, request)) return base::Fail(Rejected());
  auto encoded = cspwire::MarshalExact(request);
  if (!encoded || encoded->size() > kMaxPermitRequest) return base::Fail(Rejected());
  return encoded;
}

base::Result<PermitRequest> DecodePermitRequest(base::ByteSpan bytes, continuous::WallTime now) {
  PermitRequest request;
  if (bytes.empty() || bytes.size() > kMaxPermitRequest ||
      !cspwire::UnmarshalExact(bytes, request) || !ValidPermitRequest(now, request)) {
    return base::Fail(Rejected());
  }
  return request;
}

base::Result<std::pair<SessionPermit, SessionPermitBody>> VerifyPermitResponse(
    base::ByteSpan response, continuous::WallTime now, const PermitRequest& q) {
  // The request is checked again at the current time, so an answer that arrives after the request
  // has expired is refused.
  if (!ValidPermitRequest(now, q) || response.empty() || response.size() > kMaxPermit) {
    return base::Fail(Rejected());
  }
  SessionPermit permit;
  if (!cspwire::UnmarshalExact(response, permit)) return base::Fail(Rejected());
  auto body = decodePermit(permit, now);
  if (!body) return base::Fail(Rejected());
  const Grant& g = body->Grant;
  // Everything the controller asked for must come back unchanged. The grant's session binding and
  // the permit's own times are left to the target and are not compared.
  if (body->Audience != q.Audience ||
      !base::ConstantTimeEqual(body->TransportBinding, q.TransportBinding) ||
      body->Controller.Fingerprint.size() != 32 ||
      !base::ConstantTimeEqual(body->Controller.Fingerprint, q.ControllerFingerprint) ||
      g.NodeID != q.NodeID || !base::ConstantTimeEqual(g.ParticipantKey, q.ParticipantKey) ||
      !base::ConstantTimeEqual(g.RequestID, q.RequestID) ||
      g.IssuedAtSeconds != q.IssuedAtSeconds || g.ExpiresAtSeconds != q.ExpiresAtSeconds) {
    return base::Fail(Rejected());
  }
  return std::pair{std::move(permit), std::move(*body)};
}

base::Result<base::Bytes> SignSessionRequest(const SessionPermit& permit,
                                             base::ByteSpan private_key, continuous::WallTime now) {
  // The permit is verified again because it may have expired since it was received.
  auto body = decodePermit(permit, now);
  if (!body || private_key.size() != 64) return base::Fail(Rejected());
  const cspidentity::Binding& participant = Participant(*body);
  // A 64-byte Ed25519 secret key ends with its public key, so the second half shows whether the
  // key belongs to the participant. The wrong party's key is refused before anything is signed.
  if (participant.IdentityKey.size() != 32 ||
      !base::ConstantTimeEqual(participant.IdentityKey, private_key.subspan(32))) {
    return base::Fail(Rejected());
  }
  auto message = PossessionMessage(permit);
  if (!message) return base::Fail(Rejected());
  auto signature = primitives::Ed25519Sign(private_key, *message);
  if (!signature) return base::Fail(Rejected());
  SessionRequest request{.Permit = permit, .ParticipantSignature = cspwire::ByteString(*signature)};
  auto encoded = cspwire::MarshalExact(request);
  if (!encoded || encoded->size() > kMaxSessionRequest) return base::Fail(Rejected());
  return encoded;
}

base::Result<SessionPermitBody> VerifySessionRequest(base::ByteSpan bytes,
                                                     std::string_view audience,
                                                     continuous::WallTime now,
                                                     base::ByteSpan binding) {
  if (bytes.empty() || bytes.size() > kMaxSessionRequest || binding.size() != 32 ||
      base::AllZero(binding)) {
    return base::Fail(Rejected());
  }
  SessionRequest request;
  if (!cspwire::UnmarshalExact(bytes, request) || request.ParticipantSignature.size() != 64) {
    return base::Fail(Rejected());
  }
  auto body = decodePermit(request.Permit, now);
  // The audience and the connection's binding are compared with the signed body, so a request
  // captured on one connection does not pass on another with a different binding.
  if (!body || body->Audience != audience ||
      !base::ConstantTimeEqual(body->TransportBinding, binding)) {
    return base::Fail(Rejected());
  }
  auto message = PossessionMessage(request.Permit);
  // The verifying key comes from the permit the target signed, not from a separate field of the
  // request.
  if (!message || !primitives::Ed25519Verify(Participant(*body).IdentityKey, *message,
                                              request.ParticipantSignature)) {
    return base::Fail(Rejected());
  }
  return body;
}

}  // namespace turnaccess
