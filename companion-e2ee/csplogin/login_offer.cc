/*
 * Turns the Companion's signed offer into a decoded body, or refuses it. DecodeLoginOffer opens
 * the envelope, decodes the body exactly, and then has Validate check the form before it compares
 * the offer with the intent the agent sent; the signature is verified last. The verifying key
 * comes from the body itself and is matched here only with the fingerprint beside it, so whose key
 * it is remains for the caller to settle.
 */
#include "companion-e2ee/csplogin/login_offer.h"

#include "base/primitives/hash.h"
#include "companion-e2ee/cspjoin/join_envelope.h"
#include "companion-e2ee/cspjoin/join_profile.h"
#include "companion-e2ee/csplogin/login_profile.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/text.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace csplogin {

namespace {

bool ValidGeneration(uint64_t generation) {
  // Accepts 1 up to 2^63 - 1; zero, the value of a field never set, is refused.
  return generation != 0 && generation <= kMaxGeneration;
}

bool FormIsValid(const LoginOfferBody& b) {
  if (!internal::HasLoginHeader(b) || !cspwire::validText(b.Realm, 1, 128)) return false;
  // The order of the two times is tested before they are subtracted, so the unsigned difference
  // cannot wrap.
  if (b.AcceptedAtMS > continuous::kMaxUnixMS || b.ExpiresAtMS > continuous::kMaxUnixMS ||
      b.ExpiresAtMS < b.AcceptedAtMS || b.ExpiresAtMS - b.AcceptedAtMS > kMaxLifetimeMS) {
    return false;
  }
  if (!cspjoin::IsPublicIDText(b.CompanionPublicID) || !cspjoin::IsPublicIDText(b.AgentPublicID) ||
      !cspwire::validText(b.CompanionDisplayName, 1, 128)) {
    return false;
  }
  // All of these are mandatory, unlike the intent's hints, which may be empty.
  for (const cspwire::ByteString* field :
       {&b.LoginIntentID, &b.LoginOfferID, &b.CompanionPublicKey, &b.CompanionFingerprint,
        &b.CompanionNonce, &b.CredentialIdentifier, &b.BindingRecordHash, &b.ServerSetupID,
        &b.ConsentRecordHash, &b.EffectiveGrantDigest, &b.AttachmentID, &b.LoginIntentBodySHA256,
        &b.ChannelSlotID}) {
    if (field->size() != 32) return false;
  }
  return b.BootGeneration.size() == 16 && ValidGeneration(b.CredentialGeneration) &&
         ValidGeneration(b.ServerSetupGeneration) && ValidGeneration(b.ChannelGeneration);
}

}  // namespace

base::Status LoginOfferBody::Validate(const LoginIntentBody& intent,
                                      base::ByteSpan intent_body) const {
  if (!FormIsValid(*this)) return base::Fail(ErrInvalidOfferBody);
  // The offer may expire with the intent or sooner, never later. The intent's ID length is checked
  // too, because this method does not validate the intent.
  if (intent.ExpiresAtMS < ExpiresAtMS || Realm != intent.Realm ||
      CompanionPublicID != intent.CompanionPublicID || AgentPublicID != intent.AgentPublicID ||
      intent.LoginIntentID.size() != 32 ||
      !base::ConstantTimeEqual(intent.LoginIntentID, LoginIntentID)) {
    return base::Fail(ErrOfferBinding);
  }
  auto fingerprint = cspjoin::JoinFingerprint(CompanionPublicKey);
  if (!fingerprint || !base::ConstantTimeEqual(*fingerprint, CompanionFingerprint)) {
    return base::Fail(ErrCompanionFingerprintMismatch);
  }
  if (!base::ConstantTimeEqual(primitives::Sha256(intent_body), LoginIntentBodySHA256)) {
    return base::Fail(ErrIntentBodyHash);
  }
  // A hint of 32 bytes was given by the agent and must be met; an absent one accepts whatever the
  // Companion chose.
  if (intent.AttachmentHint.size() == 32 &&
      !base::ConstantTimeEqual(intent.AttachmentHint, AttachmentID)) {
    return base::Fail(ErrAttachmentHint);
  }
  if (intent.ChannelSlotHint.size() == 32 &&
      !base::ConstantTimeEqual(intent.ChannelSlotHint, ChannelSlotID)) {
    return base::Fail(ErrChannelSlotHint);
  }
  return base::Ok();
}

base::Result<DecodedLoginOffer> DecodeLoginOffer(base::ByteSpan envelope_bytes,
                                                 base::ByteSpan intent_body,
                                                 const LoginIntentBody& intent) {
  TW_ASSIGN_OR_RETURN(cspwire::Envelope envelope,
                      cspjoin::internal::OpenJoinEnvelope(envelope_bytes, ErrOfferEnvelope));
  DecodedLoginOffer out;
  // A decoding error is passed on with its own text; failures after this point share one error.
  TW_RETURN_IF_ERROR(cspwire::UnmarshalExact(envelope.Body, out.Body));
  // Validate runs first, so the key used for the signature is known to be 32 bytes long.
  if (!out.Body.Validate(intent, intent_body) ||
      !cspwire::VerifyEnvelope(envelope, kLoginOfferLabel, out.Body.CompanionPublicKey)) {
    return base::Fail(ErrOfferSignatureOrBody);
  }
  out.BodyBytes = base::ToBytes(envelope.Body);
  out.Signature = base::ToBytes(envelope.Signature);
  return out;
}

}  // namespace csplogin
