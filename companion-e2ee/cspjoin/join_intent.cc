/*
 * Builds and opens the signed intent that starts a join. Encoding validates the body, marshals it
 * and signs those bytes; decoding opens the envelope, unmarshals the body, validates it and only
 * then checks the signature with the key found inside. Both directions share Validate, so a body
 * that decoding would refuse for its fields is not signed here either.
 */
#include "companion-e2ee/cspjoin/join_intent.h"

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspjoin/join_envelope.h"
#include "companion-e2ee/cspjoin/join_profile.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/text.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspjoin {

namespace {

bool FormIsValid(const JoinIntentBody& b) {
  if (b.Version != 1 || b.Profile != kProfile || b.Suite != kSuite ||
      !cspwire::validText(b.Realm, 1, 128)) {
    return false;
  }
  // The order test stands before the unsigned subtraction, which would wrap: issued at 1000 and
  // expiring at 999 would give 2^64 - 1. Equal times pass, as a lifetime of zero.
  if (b.IssuedAtMS > continuous::kMaxUnixMS || b.ExpiresAtMS > continuous::kMaxUnixMS ||
      b.ExpiresAtMS < b.IssuedAtMS || b.ExpiresAtMS - b.IssuedAtMS > kMaxLifetimeMS) {
    return false;
  }
  if (!IsPublicIDText(b.CompanionPublicID) || !IsPublicIDText(b.AgentPublicID) ||
      !cspwire::validText(b.AgentDisplayName, 1, 128)) {
    return false;
  }
  return b.Role == kRoleController && b.IntentID.size() == 32 && b.AgentPublicKey.size() == 32 &&
         b.AgentFingerprint.size() == 32 && b.AgentNonce.size() == 32 &&
         b.RequestedGrantDigest.size() == 32 && b.AgentGeneration != 0 &&
         b.AgentRegisteredAtMS != 0 && b.AgentRegisteredAtMS <= continuous::kMaxUnixMS &&
         IsJoinMode(b.Mode) && b.AgentProductRelease.size() <= kMaxProductReleaseSize;
}

}  // namespace

base::Status JoinIntentBody::Validate() const {
  if (!FormIsValid(*this)) return base::Fail(ErrInvalidIntentBody);
  auto fingerprint = JoinFingerprint(AgentPublicKey);
  if (!fingerprint || !base::ConstantTimeEqual(*fingerprint, AgentFingerprint)) {
    return base::Fail(ErrAgentFingerprintMismatch);
  }
  return base::Ok();
}

base::Result<base::Bytes> EncodeJoinIntent(base::ByteSpan agent_private_key,
                                           const JoinIntentBody& body) {
  TW_RETURN_IF_ERROR(body.Validate());
  auto body_bytes = cspwire::MarshalExact(body);
  if (!body_bytes || body_bytes->empty() || body_bytes->size() > kMaxEnvelopeBodySize) {
    return base::Fail(ErrIntentEncoding);
  }
  // The private key must belong to body.AgentPublicKey, since DecodeJoinIntent verifies with that
  // field.
  TW_ASSIGN_OR_RETURN(cspwire::Envelope envelope,
                      cspwire::SignEnvelope(kJoinIntentLabel, *body_bytes, agent_private_key));
  return cspwire::MarshalExact(envelope);
}

base::Result<DecodedJoinIntent> DecodeJoinIntent(base::ByteSpan envelope_bytes) {
  TW_ASSIGN_OR_RETURN(cspwire::Envelope envelope,
                      internal::OpenJoinEnvelope(envelope_bytes, ErrIntentEnvelope));
  DecodedJoinIntent out;
  TW_RETURN_IF_ERROR(cspwire::UnmarshalExact(envelope.Body, out.Body));
  // Validation runs first, so the key handed to the signature check has 32 bytes and matches its
  // fingerprint. Both failures give one error, while codec errors above pass through unchanged.
  if (!out.Body.Validate() ||
      !cspwire::VerifyEnvelope(envelope, kJoinIntentLabel, out.Body.AgentPublicKey)) {
    return base::Fail(ErrIntentSignatureOrBody);
  }
  out.BodyBytes = base::ToBytes(envelope.Body);
  out.Signature = base::ToBytes(envelope.Signature);
  return out;
}

}  // namespace cspjoin
