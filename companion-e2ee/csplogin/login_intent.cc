/*
 * Validates, signs and opens the agent's login intent. Encoding and decoding share
 * LoginIntentBody::Validate, which checks field forms first and then the rules that tie fields
 * together, so both ends apply the same conditions. The signature is made and checked over the
 * encoded body bytes under the intent label.
 */
#include "companion-e2ee/csplogin/login_intent.h"

#include "companion-e2ee/cspjoin/join_envelope.h"
#include "companion-e2ee/cspjoin/join_profile.h"
#include "companion-e2ee/csplogin/login_profile.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/text.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace csplogin {

namespace {

bool FormIsValid(const LoginIntentBody& b) {
  using internal::Optional32;
  if (!internal::HasLoginHeader(b) || !cspwire::validText(b.Realm, 1, 128)) return false;
  // Order is tested before the unsigned subtraction, so the difference cannot wrap. Equal times
  // pass as a zero lifetime, and neither time is compared with the current clock here.
  if (b.IssuedAtMS > continuous::kMaxUnixMS || b.ExpiresAtMS > continuous::kMaxUnixMS ||
      b.ExpiresAtMS < b.IssuedAtMS || b.ExpiresAtMS - b.IssuedAtMS > kMaxLifetimeMS) {
    return false;
  }
  if (!cspjoin::IsPublicIDText(b.CompanionPublicID) || !cspjoin::IsPublicIDText(b.AgentPublicID) ||
      !cspwire::validText(b.AgentDisplayName, 1, 128)) {
    return false;
  }
  return b.LoginIntentID.size() == 32 && b.AgentPublicKey.size() == 32 &&
         b.AgentFingerprint.size() == 32 && b.AgentNonce.size() == 32 &&
         b.LoginHandle.size() == 32 && b.RequestedGrantDigest.size() == 32 &&
         Optional32(b.AttachmentHint) && Optional32(b.RecoveryEnrollmentID) &&
         Optional32(b.RecoveryCommitNonce) && Optional32(b.RecoveryReceiptHash) &&
         Optional32(b.ChannelSlotHint);
}

}  // namespace

base::Status LoginIntentBody::Validate() const {
  if (!FormIsValid(*this)) return base::Fail(ErrInvalidIntentBody);
  // The fingerprint is recomputed from the key in the body, so a sender cannot pair one key with
  // the fingerprint of another.
  auto fingerprint = cspjoin::JoinFingerprint(AgentPublicKey);
  if (!fingerprint || !base::ConstantTimeEqual(*fingerprint, AgentFingerprint)) {
    return base::Fail(ErrAgentFingerprintMismatch);
  }
  // Any length but 32 counts as absent, which is why the length checks in FormIsValid come first.
  // An enrolment id and nonce without a receipt hash give 1 + 1 + 0 = 2 and are rejected; only 0
  // or 3 pass.
  const int recovery_parts = (RecoveryEnrollmentID.size() == 32) +
                             (RecoveryCommitNonce.size() == 32) +
                             (RecoveryReceiptHash.size() == 32);
  if (recovery_parts == 1 || recovery_parts == 2) return base::Fail(ErrPartialRecovery);
  // The reverse is allowed: an attachment hint may come without a slot.
  if (!ChannelSlotHint.empty() && AttachmentHint.empty()) {
    return base::Fail(ErrSlotWithoutAttachment);
  }
  if (recovery_parts == 3 && (!AttachmentHint.empty() || !ChannelSlotHint.empty())) {
    return base::Fail(ErrRecoveryWithHints);
  }
  return base::Ok();
}

base::Result<base::Bytes> EncodeLoginIntent(base::ByteSpan agent_private_key,
                                            const LoginIntentBody& body) {
  // Runs before signing, and passes on the specific error, whereas decoding folds validation
  // failures into one.
  TW_RETURN_IF_ERROR(body.Validate());
  auto body_bytes = cspwire::MarshalExact(body);
  if (!body_bytes || body_bytes->empty() || body_bytes->size() > kMaxEnvelopeBodySize) {
    return base::Fail(ErrIntentEncoding);
  }
  TW_ASSIGN_OR_RETURN(cspwire::Envelope envelope,
                      cspwire::SignEnvelope(kLoginIntentLabel, *body_bytes, agent_private_key));
  return cspwire::MarshalExact(envelope);
}

base::Result<DecodedLoginIntent> DecodeLoginIntent(base::ByteSpan envelope_bytes) {
  TW_ASSIGN_OR_RETURN(cspwire::Envelope envelope,
                      cspjoin::internal::OpenJoinEnvelope(envelope_bytes, ErrIntentEnvelope));
  DecodedLoginIntent out;
  TW_RETURN_IF_ERROR(cspwire::UnmarshalExact(envelope.Body, out.Body));
  // Validation runs first, so the key has been checked to be 32 bytes before it verifies the
  // signature. That key comes from the message itself: success shows that the sender holds it, not
  // that it belongs to a known agent.
  if (!out.Body.Validate() ||
      !cspwire::VerifyEnvelope(envelope, kLoginIntentLabel, out.Body.AgentPublicKey)) {
    return base::Fail(ErrIntentSignatureOrBody);
  }
  // Copied from the envelope, not encoded again, so later hashes cover the very bytes that were
  // signed.
  out.BodyBytes = base::ToBytes(envelope.Body);
  out.Signature = base::ToBytes(envelope.Signature);
  return out;
}

}  // namespace csplogin
