/*
 * Validates and opens the Companion's signed answer to an intent. Decoding opens the envelope,
 * unmarshals the body, validates it against the intent the caller holds and then verifies the
 * signature with the key the body carries. Validation moves from the offer's own form to its
 * agreement with the intent, then to the fingerprint and the intent hash, and the first failure
 * decides the error. The later steps rely on lengths checked in the first.
 */
#include "companion-e2ee/cspjoin/join_offer.h"

#include "base/primitives/hash.h"
#include "companion-e2ee/cspjoin/join_envelope.h"
#include "companion-e2ee/cspjoin/join_profile.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/text.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspjoin {

namespace {

// The chain stops at the first false term, so the lifetime is subtracted only once expiry is known
// not to precede acceptance. BootGeneration is the one byte string of 16 bytes; the others need
// 32.
bool FormIsValid(const JoinOfferBody& b) {
  return b.Version == 1 && b.Profile == kProfile && b.Suite == kSuite &&
         cspwire::validText(b.Realm, 1, 128) && b.AcceptedAtMS <= continuous::kMaxUnixMS &&
         b.ExpiresAtMS <= continuous::kMaxUnixMS && b.ExpiresAtMS >= b.AcceptedAtMS &&
         b.ExpiresAtMS - b.AcceptedAtMS <= kMaxLifetimeMS && IsPublicIDText(b.CompanionPublicID) &&
         IsPublicIDText(b.AgentPublicID) && cspwire::validText(b.CompanionDisplayName, 1, 128) &&
         b.Role == kRoleTarget && b.IntentID.size() == 32 && b.OfferID.size() == 32 &&
         b.CompanionPublicKey.size() == 32 && b.CompanionFingerprint.size() == 32 &&
         b.CompanionNonce.size() == 32 && b.RequestedGrantDigest.size() == 32 &&
         b.EffectiveGrantDigest.size() == 32 && b.JoinIntentBodySHA256.size() == 32 &&
         b.BootGeneration.size() == 16 && b.CompanionGeneration != 0 &&
         b.CompanionRegisteredAtMS != 0 && b.CompanionRegisteredAtMS <= continuous::kMaxUnixMS &&
         IsJoinMode(b.Mode);
}

// Needs an offer that passed FormIsValid, which checks the lengths on the offer's side. The offer
// may end before the intent but not after it: with an intent expiring at 5000, an offer expiring
// at 5000 passes and one at 5001 fails.
bool BindsIntent(const JoinOfferBody& b, const JoinIntentBody& intent) {
  // Both sides of the two digest comparisons are checked for length first, so that a short intent
  // value can never compare equal to a prefix.
  return intent.ExpiresAtMS >= b.ExpiresAtMS && b.Realm == intent.Realm &&
         b.CompanionPublicID == intent.CompanionPublicID &&
         b.AgentPublicID == intent.AgentPublicID && b.Mode == intent.Mode &&
         intent.IntentID.size() == 32 && intent.RequestedGrantDigest.size() == 32 &&
         base::ConstantTimeEqual(intent.IntentID, b.IntentID) &&
         base::ConstantTimeEqual(intent.RequestedGrantDigest, b.RequestedGrantDigest);
}

}  // namespace

base::Status JoinOfferBody::Validate(const JoinIntentBody& intent,
                                     base::ByteSpan intent_body_bytes) const {
  if (!FormIsValid(*this)) return base::Fail(ErrInvalidOfferBody);
  if (!BindsIntent(*this, intent)) return base::Fail(ErrOfferDoesNotBindIntent);
  auto fingerprint = JoinFingerprint(CompanionPublicKey);
  if (!fingerprint || !base::ConstantTimeEqual(*fingerprint, CompanionFingerprint)) {
    return base::Fail(ErrCompanionFingerprintMismatch);
  }
  // The hash ties the offer to the whole intent, including fields BindsIntent does not compare,
  // such as AgentNonce and AgentPublicKey. The caller must pass the bytes `intent` was decoded
  // from, as nothing here compares the two.
  if (!base::ConstantTimeEqual(primitives::Sha256(intent_body_bytes), JoinIntentBodySHA256)) {
    return base::Fail(ErrIntentBodyHashMismatch);
  }
  return base::Ok();
}

base::Result<DecodedJoinOffer> DecodeJoinOffer(base::ByteSpan envelope_bytes,
                                               base::ByteSpan intent_body_bytes,
                                               const JoinIntentBody& intent) {
  TW_ASSIGN_OR_RETURN(cspwire::Envelope envelope,
                      internal::OpenJoinEnvelope(envelope_bytes, ErrOfferEnvelope));
  DecodedJoinOffer out;
  TW_RETURN_IF_ERROR(cspwire::UnmarshalExact(envelope.Body, out.Body));
  // Validate's detailed reason is dropped here, so a caller cannot tell a wrong binding from a
  // wrong signature.
  if (!out.Body.Validate(intent, intent_body_bytes) ||
      !cspwire::VerifyEnvelope(envelope, kJoinOfferLabel, out.Body.CompanionPublicKey)) {
    return base::Fail(ErrOfferSignatureOrBody);
  }
  out.BodyBytes = base::ToBytes(envelope.Body);
  out.Signature = base::ToBytes(envelope.Signature);
  return out;
}

}  // namespace cspjoin
