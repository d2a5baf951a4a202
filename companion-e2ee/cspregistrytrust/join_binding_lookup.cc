/*
 * Builds and checks the signed requests that ask the Registry to confirm a peer's identity
 * binding. On the agent's side, an intent and its offer are decoded and cross-checked, the
 * Companion's claimed binding is assembled from the offer, and the general builder encodes and
 * signs the request. On the receiving side, the envelope, body and both bindings are decoded in
 * turn before the signature is checked with the requester's key. The receipt window check is
 * separate and needs the same issue time that was given to the builder.
 */
#include "companion-e2ee/cspregistrytrust/join_binding_lookup.h"

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspidentity/public_id.h"
#include "companion-e2ee/cspjoin/join_intent.h"
#include "companion-e2ee/cspjoin/join_offer.h"
#include "companion-e2ee/cspjoin/join_profile.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspregistrytrust/unix_time.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistrytrust {

using continuous::kMaxUnixMS;
using cspregistryv2::SizedBytes;

namespace {

bool IsPurpose(std::string_view purpose) {
  return purpose == kPurposeAgentVerifiesCompanion || purpose == kPurposeCompanionVerifiesAgent;
}

// The purpose fixes the direction of the question, so the two kinds can't be swapped: an agent
// asks about a Companion under one purpose and the reverse under the other. An unknown purpose
// matches nothing.
bool KindsMatch(std::string_view purpose, const cspidentity::Binding& requester,
                const cspidentity::Binding& subject) {
  if (purpose == kPurposeAgentVerifiesCompanion) {
    return requester.Kind == cspidentity::kKindAgent && subject.Kind == cspidentity::kKindCompanion;
  }
  return purpose == kPurposeCompanionVerifiesAgent &&
         requester.Kind == cspidentity::kKindCompanion && subject.Kind == cspidentity::kKindAgent;
}

bool DecodeBinding(const cspwire::ByteString& bytes, cspidentity::Binding& binding) {
  return cspwire::UnmarshalExact(bytes, binding) && binding.Validate();
}

// The decoding steps that the Registry's decision shares: bounds, exactness and the bindings.
bool DecodeShared(base::ByteSpan bytes, SignedJoinBindingLookupRequest& envelope,
                  DecodedJoinBindingLookupRequest& out) {
  // The total size is bounded before any parsing, and the 64 bytes are the length of an Ed25519
  // signature. The signature is not verified here, because the key for it lies inside the still
  // undecoded requester binding.
  if (bytes.empty() || bytes.size() > kMaxLookupEnvelopeSize ||
      !cspwire::UnmarshalExact(bytes, envelope) ||
      !SizedBytes(envelope.Body, 1, kMaxLookupBodySize) || envelope.Signature.size() != 64) {
    return false;
  }
  // This reference is bound before the request is filled. The decode must stay first in the
  // condition below, since the later terms read the fields it writes.
  const JoinBindingLookupRequest& r = out.Request;
  if (!cspwire::UnmarshalExact(envelope.Body, out.Request) || r.Version != kLookupVersion ||
      r.Profile != kLookupProfile || !validAudience(r.RegistryAudience) ||
      r.RegistryKeyID.size() != 32 || !r.Realm.Validate() ||
      !SizedBytes(r.RequesterBinding, 1, kMaxLookupBindingSize) ||
      !SizedBytes(r.SubjectBinding, 1, kMaxLookupBindingSize) || r.ContextHash.size() != 32 ||
      r.Nonce.size() != 32 || r.IssuedAtMS > continuous::kMaxUnixMS ||
      r.ExpiresAtMS > continuous::kMaxUnixMS) {
    return false;
  }
  return DecodeBinding(r.RequesterBinding, out.Requester) &&
         DecodeBinding(r.SubjectBinding, out.Subject);
}

}  // namespace

// Works in both directions, so a request dated ahead of the clock gets the same allowance as one
// behind it. For ms = 1,000,000, the accepted instants run from 880,000 ms to 1,120,000 ms.
bool withinLookupClock(continuous::WallTime now, uint64_t ms) {
  __int128 diff = TimeNS(now) - InstantNS(ms);
  __int128 skew = std::chrono::nanoseconds(kLookupClockSkew).count();
  return diff <= skew && diff >= -skew;
}

base::Result<base::Bytes> buildJoinBindingLookup(
    std::string_view purpose, base::ByteSpan private_key, base::ByteSpan context,
    std::string_view audience, base::ByteSpan key_id, continuous::WallTime now,
    const cspidentity::Binding& requester, const cspidentity::Binding& subject,
    std::chrono::nanoseconds lifetime, uint64_t latest_expiry_ms, base::RandomSource* random) {
  std::optional<uint64_t> issued_ms = continuous::UsableUnixMS(now);
  std::optional<uint64_t> expires_ms = continuous::UsableUnixMS(now + lifetime);
  // The key length must be tested before subspan(32), which takes the public half of the Ed25519
  // secret key. Comparing it with the requester's identity key refuses a signature the receiver
  // could not verify with that binding.
  bool ok = requester.Validate() && subject.Validate() && requester.Realm == subject.Realm &&
            private_key.size() == primitives::kEd25519SecretKeySize &&
            base::ConstantTimeEqual(private_key.subspan(32), requester.IdentityKey) &&
            validAudience(audience) && key_id.size() == 32 && issued_ms &&
            lifetime >= std::chrono::nanoseconds(1) && lifetime <= kMaxLookupLifetime &&
            !context.empty() && context.size() <= kMaxLookupContextSize && expires_ms &&
            latest_expiry_ms <= continuous::kMaxUnixMS && latest_expiry_ms >= *expires_ms;
  if (!ok) return base::Fail(ErrLookupSigningRejected);

  base::SecretArray<32> nonce;
  // A null source means the system's randomness; passing one lets the caller determine the nonce.
  base::RandomSource& source = random != nullptr ? *random : base::SystemRandom();
  if (!source.Fill(nonce.span())) return base::Fail(ErrLookupNonceRejected);

  TW_ASSIGN_OR_RETURN(base::Bytes requester_bytes, cspwire::MarshalExact(requester));
  TW_ASSIGN_OR_RETURN(base::Bytes subject_bytes, cspwire::MarshalExact(subject));
  JoinBindingLookupRequest request;
  request.Version = kLookupVersion;
  request.Profile = std::string(kLookupProfile);
  request.Purpose = std::string(purpose);
  request.RegistryAudience = std::string(audience);
  request.RegistryKeyID = key_id;
  request.Realm = requester.Realm;
  request.RequesterBinding = requester_bytes;
  request.SubjectBinding = subject_bytes;
  // Only the hash of the context travels, which ties the request to those exact bytes without
  // sending them.
  request.ContextHash = primitives::Sha256(context);
  request.Nonce = base::ByteSpan(nonce);
  request.IssuedAtMS = *issued_ms;
  request.ExpiresAtMS = *expires_ms;
  auto body = cspwire::MarshalExact(request);
  // The body limit of 3968 leaves 128 bytes below the envelope limit of 4096: 64 for the signature
  // and 64 for the encoding around it.
  if (!body || body->empty() || body->size() > kMaxLookupBodySize) {
    return base::Fail(ErrLookupBodyRejected);
  }
  // The signature covers the encoded body under the request label, and
  // DecodeJoinBindingLookupRequest must verify with the same label.
  auto envelope = cspwire::SignEnvelope(kLookupRequestLabel, *body, private_key);
  if (!envelope) return base::Fail(ErrLookupEnvelopeRejected);
  auto signed_request = cspwire::MarshalExact(*envelope);
  if (!signed_request || signed_request->size() > kMaxLookupEnvelopeSize) {
    return base::Fail(ErrLookupEnvelopeRejected);
  }
  return signed_request;
}

base::Result<OfferJoinBindingLookup> BuildOfferJoinBindingLookup(
    base::ByteSpan private_key, base::ByteSpan intent_bytes, base::ByteSpan offer_bytes,
    std::string_view audience, base::ByteSpan key_id, std::chrono::nanoseconds lifetime,
    const AgentContext& agent) {
  const cspidentity::Binding& self = agent.Agent;
  const std::string agent_wire = self.PublicID.Wire();
  auto intent = cspjoin::DecodeJoinIntent(intent_bytes);
  // The intent has to be this agent's own, in its realm and with the controller role, before it is
  // used to judge the offer.
  if (!intent || !self.Validate() || self.Kind != cspidentity::kKindAgent ||
      intent->Body.Realm != self.Realm.text() || intent->Body.AgentPublicID != agent_wire ||
      intent->Body.Role != cspjoin::kRoleController) {
    return base::Fail(ErrOfferLookupRejected);
  }
  // The offer is decoded against the intent it answers, then must name the same agent, realm and
  // Companion, with the opposite role.
  auto offer = cspjoin::DecodeJoinOffer(offer_bytes, intent->BodyBytes, intent->Body);
  if (!offer || offer->Body.Realm != self.Realm.text() || offer->Body.AgentPublicID != agent_wire ||
      offer->Body.Role != cspjoin::kRoleTarget ||
      offer->Body.CompanionPublicID != intent->Body.CompanionPublicID) {
    return base::Fail(ErrOfferLookupRejected);
  }
  auto companion_id = cspidentity::ParsePublicID(offer->Body.CompanionPublicID);
  if (!companion_id) return base::Fail(ErrOfferLookupRejected);

  const cspjoin::JoinOfferBody& o = offer->Body;
  // These fields are only what the offer claims. Validate checks the binding by itself; confirming
  // that it is registered is left to the Registry's answer.
  cspidentity::Binding subject;
  subject.Domain = std::string(cspidentity::kBindingDomain);
  subject.Realm = cspidentity::Realm(o.Realm);
  subject.Kind = std::string(cspidentity::kKindCompanion);
  subject.PublicID = *companion_id;
  subject.DisplayName = o.CompanionDisplayName;
  subject.IdentityKey = o.CompanionPublicKey;
  subject.Fingerprint = o.CompanionFingerprint;
  subject.Generation = o.CompanionGeneration;
  subject.RegisteredAtMS = o.CompanionRegisteredAtMS;
  if (!subject.Validate()) return base::Fail(ErrOfferSubjectRejected);

  TW_ASSIGN_OR_RETURN(base::Bytes request,
                      buildJoinBindingLookup(kPurposeAgentVerifiesCompanion, private_key,
                                             offer_bytes, audience, key_id, agent.Now, self,
                                             subject, lifetime, o.ExpiresAtMS, agent.Random));
  return OfferJoinBindingLookup{std::move(request), std::move(subject)};
}

// Both ends are included: for a lookup issued at 1,000 ms, a receipt at 1,000 or 31,000 ms passes
// and one at 31,001 ms fails. A receipt before the issue time gets the same deadline error as a
// late one.
base::Status ValidateJoinLookupReceiptWindow(continuous::WallTime issued,
                                             continuous::WallTime receipt) {
  if (!IsSet(issued) || !IsSet(receipt)) return base::Fail(ErrReceiptTimeRejected);
  if (receipt < issued || receipt > issued + kMaxLookupLifetime ||
      *continuous::UsableUnixMS(receipt) >
          *continuous::UsableUnixMS(issued) + kMaxLookupLifetimeMS) {
    return base::Fail(ErrReceiptDeadlineExceeded);
  }
  return base::Ok();
}

// Takes no clock, so success means well formed, consistent and signed, not current; comparing the
// dates with the present time is a separate step.
base::Result<DecodedJoinBindingLookupRequest> DecodeJoinBindingLookupRequest(base::ByteSpan bytes) {
  SignedJoinBindingLookupRequest envelope;
  DecodedJoinBindingLookupRequest out;
  if (!DecodeShared(bytes, envelope, out)) return base::Fail(ErrLookupRequestRejected);
  const JoinBindingLookupRequest& r = out.Request;
  // The expiry order is tested before the subtraction because the values are unsigned: an expiry 1
  // ms before issue would otherwise wrap to a huge lifetime. A difference of exactly 30,000 ms is
  // allowed.
  if (!IsPurpose(r.Purpose) || out.Requester.Realm != r.Realm || out.Subject.Realm != r.Realm ||
      !KindsMatch(r.Purpose, out.Requester, out.Subject) || r.ExpiresAtMS < r.IssuedAtMS ||
      r.ExpiresAtMS - r.IssuedAtMS > kMaxLookupLifetimeMS ||
      !cspwire::VerifyEnvelope(envelope, kLookupRequestLabel, out.Requester.IdentityKey)) {
    return base::Fail(ErrLookupRequestRejected);
  }
  // The exact signed bytes are kept beside the decoded fields, so later use needs no re-encoding.
  out.Body = base::ToBytes(envelope.Body);
  out.Signature = base::ToBytes(envelope.Signature);
  return out;
}

}  // namespace cspregistrytrust
