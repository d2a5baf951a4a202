/*
 * Rebuilds the two context records from a consent and a pair of bindings, and checks that such
 * records, a RouteSet and the bindings describe the same enrolment. Building ends by passing its
 * own encoded bytes to the verification, so rebuilt records meet the same checks as records a
 * caller brings along. Verification works from bytes and decodes them itself. The first stage that
 * fails decides which error the caller gets.
 */
#include "companion-e2ee/csppostjoin/historical_evidence.h"

#include <algorithm>

#include "companion-e2ee/csppostjoin/registry_capability.h"
#include "companion-e2ee/csppostjoin/route_capability.h"

namespace csppostjoin {

namespace {

// Puts texts through the same comparison as digests and fingerprints.
bool SameText(std::string_view a, std::string_view b) {
  return Same(base::AsBytes(a), base::AsBytes(b));
}

}  // namespace

// Returns the encoded records together with the evidence decoded from them, or an error and no
// partial result.
base::Result<BuiltHistoricalRouteEvidence> BuildHistoricalRouteEvidence(
    const cspenroll::EnrollmentConsent& consent, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion) {
  if (!consent.ValidateRouteSetProfile(true) || !agent.Validate() || !companion.Validate()) {
    return base::Fail(ErrHistoricalConsent);
  }
  // The RouteSet is checked under the key in the Companion's binding, which is why that binding is
  // validated first.
  auto route_set = verifyRouteSet(consent.RouteSet, companion.IdentityKey);
  if (!route_set) return base::Fail(ErrHistoricalRouteSet);
  auto primary = capabilityBody((*route_set)->primary);
  if (!primary) return base::Fail(ErrHistoricalRouteSet);

  // An error from this derivation is passed on as it is. Bindings of different realms or of the
  // wrong kind therefore surface here as a rejected prepared binding, before the identity check in
  // the verification is reached.
  TW_ASSIGN_OR_RETURN(PreparedBindingContext binding,
                      preparedBindingFromConsent(consent, agent, companion));
  auto agent_digest = BindingDigest(agent);
  auto companion_digest = BindingDigest(companion);
  if (!agent_digest || !companion_digest) return base::Fail(ErrHistoricalIdentity);

  // The record joins three sources: the parent connection and attachment come from the primary
  // capability, the transcript, enrolment, consent and grant values from the consent, and the two
  // binding digests are computed here.
  EnrollmentContext enrollment;
  enrollment.Domain = kEnrollmentContextDomain;
  enrollment.ParentConnectionInfoID = Copy(primary->ParentConnectionInfoID);
  enrollment.ParentEnvelopeSHA256 = Copy(primary->ParentEnvelopeSHA256);
  enrollment.JoinTranscriptSHA256 = Copy(consent.TranscriptHash);
  enrollment.EnrollmentID = Copy(consent.EnrollmentID);
  enrollment.AttachmentID = Copy(primary->AttachmentID);
  enrollment.AgentBindingSHA256 = Copy(*agent_digest);
  enrollment.CompanionBindingSHA256 = Copy(*companion_digest);
  enrollment.ConsentRecordSHA256 = Copy(consent.ConsentRecordHash);
  enrollment.EffectiveGrantSHA256 = Copy(consent.EffectiveGrantDigest);

  auto enrollment_bytes = EncodeEnrollmentContext(enrollment);
  auto binding_bytes = EncodePreparedBindingContext(binding);
  // Encoding can refuse a record, so both results are tested before either is dereferenced.
  if (!enrollment_bytes || !binding_bytes) return base::Fail(ErrHistoricalContext);
  TW_ASSIGN_OR_RETURN(HistoricalRouteEvidence evidence,
                      VerifyHistoricalRouteEvidence(*enrollment_bytes, *binding_bytes,
                                                    consent.RouteSet, agent, companion));
  BuiltHistoricalRouteEvidence built;
  // The buffers are moved only now because the verification above read them through spans. The
  // evidence owns its copies and is unaffected by the move.
  built.EnrollmentContext = std::move(*enrollment_bytes);
  built.PreparedBindingContext = std::move(*binding_bytes);
  built.Evidence = std::move(evidence);
  return built;
}

// The bindings are the reference here; the records and the RouteSet are the claims measured
// against them.
base::Result<HistoricalRouteEvidence> VerifyHistoricalRouteEvidence(
    base::ByteSpan enrollment_context, base::ByteSpan prepared_binding_context,
    base::ByteSpan route_set, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion) {
  // The realm, the kinds and the key length are settled first, as the key is used below to verify
  // the RouteSet.
  if (!agent.Validate() || !companion.Validate() || agent.Kind != cspidentity::kKindAgent ||
      companion.Kind != cspidentity::kKindCompanion ||
      !SameText(agent.Realm.text(), companion.Realm.text()) || companion.IdentityKey.size() != 32) {
    return base::Fail(ErrHistoricalIdentity);
  }

  auto enrollment = DecodeEnrollmentContext(enrollment_context);
  auto binding = DecodePreparedBindingContext(prepared_binding_context);
  auto verified = verifyRouteSet(route_set, companion.IdentityKey);
  // One error stands for all three inputs, so the caller cannot tell from it which one was
  // refused.
  if (!enrollment || !binding || !verified) return base::Fail(ErrHistoricalEvidence);
  auto primary = capabilityBody((*verified)->primary);
  auto retry = capabilityBody((*verified)->retry);
  auto agent_digest = BindingDigest(agent);
  auto companion_digest = BindingDigest(companion);
  if (!primary || !retry || !agent_digest || !companion_digest) {
    return base::Fail(ErrHistoricalEvidence);
  }

  // No early exit: every comparison runs whatever the first one found.
  bool named = SameText(binding->Realm.text(), agent.Realm.text());
  // The comparison stands to the left of &&, so it is evaluated even when named is already false.
  // Written as "named && ...", a realm mismatch would skip everything after it.
  named = binding->AgentPublicID.value() == agent.PublicID.value() && named;
  named = SameText(binding->AgentDisplayName, agent.DisplayName) && named;
  named = Same(binding->AgentFingerprint, agent.Fingerprint) && named;
  named = binding->CompanionPublicID.value() == companion.PublicID.value() && named;
  named = SameText(binding->CompanionDisplayName, companion.DisplayName) && named;
  named = Same(binding->CompanionFingerprint, companion.Fingerprint) && named;
  // The enrolment record names the two parties only by digest, so it is tied to them by hashing
  // the bindings given, while the binding record above is compared field by field.
  named = Same(enrollment->AgentBindingSHA256, *agent_digest) && named;
  named = Same(enrollment->CompanionBindingSHA256, *companion_digest) && named;
  named = Same(enrollment->AttachmentID, primary->AttachmentID) && named;
  if (!named) return base::Fail(ErrHistoricalIdentityBinding);

  // The authority is taken from the primary capability and the retry is held against that same
  // one. Deriving a second from the retry would leave the two routes uncompared on this point.
  const ArtifactServiceAuthority authority = artifactAuthorityFromCapability(*primary);
  if (!validateCapabilityContexts(*primary, *enrollment, *binding, authority) ||
      !validateCapabilityContexts(*retry, *enrollment, *binding, authority)) {
    return base::Fail(ErrHistoricalContextBinding);
  }

  // Filled in only after every check has passed, so evidence that is returned is complete.
  HistoricalRouteEvidence evidence;
  evidence.RouteSetSHA256 = (*verified)->digest;
  // The count comes from the fixed-size destination, so the decoded ID must hold at least that
  // many bytes.
  std::copy_n(enrollment->AttachmentID.begin(), evidence.AttachmentID.size(),
              evidence.AttachmentID.begin());
  // Copies with their own storage, so the evidence can outlive the spans passed in.
  evidence.EnrollmentContext = cloneEnrollmentContext(*enrollment);
  evidence.PreparedBindingContext = clonePreparedBindingContext(*binding);
  return evidence;
}

}  // namespace csppostjoin
