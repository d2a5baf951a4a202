/*
 * Turns the RouteSet received in an enrolment consent into a PreparedRouteSet and answers later
 * checks from it. prepareReceivedRouteSet runs the envelope, signature, expiry, parent and context
 * checks in that order, and fills the shared state after the last one passes. From then on the
 * state is const, and the methods read it, lend out a capability envelope, or compare a relay
 * ticket or waiting observation with the matching capability. An empty handle gives empty bytes
 * from the accessors and an "unavailable" error from the checks, distinct from the "rejected" one
 * for bad input.
 */
#include "companion-e2ee/csppostjoin/prepared_route_set.h"

#include <algorithm>

#include "base/primitives/hash.h"
#include "companion-e2ee/csppostjoin/record_rules.h"
#include "companion-e2ee/csppostjoin/status2_records.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace csppostjoin {

namespace {

// The ticket names the capability's route, digest and bindings, at a generation it may carry.
bool TicketNamesCapability(const RouteCapabilityBody& body, const Digest& digest,
                           std::string_view role, base::ByteSpan route_authority_id,
                           base::ByteSpan route_handle, base::ByteSpan capability_sha256,
                           base::ByteSpan agent_binding_sha256,
                           base::ByteSpan companion_binding_sha256, uint64_t generation) {
  // The ticket's generation must lie between the capability's own and kMaxEffectGeneration, which
  // is 4. A capability of generation 1 therefore admits tickets 1 to 4 and refuses 0 and 5. The
  // size test comes before the digest comparison, so a 31-byte prefix of the right digest is
  // refused on length.
  return body.Role == role && body.Generation <= generation && generation <= kMaxEffectGeneration &&
         Equal(route_authority_id, body.RouteAuthorityID) &&
         Equal(route_handle, body.RouteHandle) && HasSize(capability_sha256, 32) &&
         Same(capability_sha256, digest) && Equal(agent_binding_sha256, body.AgentBindingSHA256) &&
         Equal(companion_binding_sha256, body.CompanionBindingSHA256);
}

}  // namespace

const parentBoundRouteSet& PreparedRouteSet::routeSet() const {
  // The method returns a reference, so the empty handle needs an object that outlives the call.
  // One static default instance serves all empty handles.
  static const parentBoundRouteSet kAbsent;
  return state_ == nullptr ? kAbsent : state_->routeSet;
}

base::Bytes PreparedRouteSet::Bytes() const { return routeSet().Bytes(); }
// The return type is looked up in the namespace, where Digest is a type. Inside a member body the
// same name means this method, which is why ValidateWaitingObservation spells out
// csppostjoin::Digest.
Digest PreparedRouteSet::Digest() const { return routeSet().Digest(); }
base::Bytes PreparedRouteSet::EnrollmentContextBytes() const {
  return state_ == nullptr ? base::Bytes() : state_->enrollmentContextBytes;
}
base::Bytes PreparedRouteSet::PreparedBindingBytes() const {
  return state_ == nullptr ? base::Bytes() : state_->preparedBindingBytes;
}
base::Bytes PreparedRouteSet::ArtifactAuthorityBytes() const {
  return state_ == nullptr ? base::Bytes() : state_->artifactAuthorityBytes;
}

base::Status PreparedRouteSet::WithRegistryCapability(bool primary,
                                                      const RegistryCapabilityCallback& fn) const {
  // An empty std::function counts as unavailable too; calling it would throw
  // std::bad_function_call.
  if (!present() || !fn) {
    return base::Fail(primary ? ErrPrimaryRegistryCapabilityUnavailable
                              : ErrRetryRegistryCapabilityUnavailable);
  }
  const VerifiedCapabilityRef& capability = primary ? routeSet().primary() : routeSet().retry();
  auto projection = RegistryVerifiedCapability(capability).Projection();
  // The callback gets its own copy, and that copy is wiped however the callback ends.
  LendingScope scope;
  // A null capability is lent as an empty span, so encoded() is not called through a null pointer
  // and the copy.empty() test below turns the case into a refusal.
  const LentBytes copy =
      scope.Lend(capability != nullptr ? base::ByteSpan(capability->encoded()) : base::ByteSpan());
  // The role must match the slot that was asked for, so the callback cannot receive the retry
  // capability under the primary's name. All three tests come before the projection is handed out.
  if (!projection || copy.empty() ||
      projection->Body.Role != (primary ? kRolePrimary : kRoleRetry)) {
    return base::Fail(primary ? ErrPrimaryRegistryCapability : ErrRetryRegistryCapability);
  }
  // The callback's status goes back unchanged, so a caller can recognise its own error. The
  // projection is a local passed by reference, so a callback that needs it later must copy it.
  return fn(copy, *projection);
}

base::Status PreparedRouteSet::WithPrimaryRegistryCapability(
    const RegistryCapabilityCallback& fn) const {
  return WithRegistryCapability(true, fn);
}

base::Status PreparedRouteSet::WithRetryRegistryCapability(
    const RegistryCapabilityCallback& fn) const {
  return WithRegistryCapability(false, fn);
}

base::Status PreparedRouteSet::ValidatePrimaryRelayTicketBinding(
    base::ByteSpan route_authority_id, base::ByteSpan route_handle,
    base::ByteSpan capability_sha256, base::ByteSpan agent_binding_sha256,
    base::ByteSpan companion_binding_sha256, uint64_t effect_generation) const {
  // Availability is tested before the arguments are looked at, so an empty handle reports
  // "unavailable" even for empty spans.
  if (!present()) return base::Fail(ErrPrimaryTicketBindingUnavailable);
  auto body = capabilityBody(routeSet().primary());
  if (!body ||
      !TicketNamesCapability(*body, routeSet().PrimaryDigest(), kRolePrimary, route_authority_id,
                             route_handle, capability_sha256, agent_binding_sha256,
                             companion_binding_sha256, effect_generation)) {
    return base::Fail(ErrPrimaryTicketBinding);
  }
  return base::Ok();
}

base::Status PreparedRouteSet::ValidateRetryRelayTicketBinding(
    base::ByteSpan route_authority_id, base::ByteSpan route_handle,
    base::ByteSpan capability_sha256, base::ByteSpan agent_binding_sha256,
    base::ByteSpan companion_binding_sha256, base::ByteSpan retry_release_sha256,
    uint64_t effect_generation, base::ByteSpan expected_release_sha256) const {
  if (!present()) return base::Fail(ErrRetryTicketBindingUnavailable);
  // Exactly 32 zero bytes mean that no release is expected, and then the ticket must carry none.
  // An empty expected value does not mean the same: its size is 0, so it fails this test and the
  // size test in the other branch, and the ticket is refused.
  const bool no_release_expected =
      expected_release_sha256.size() == 32 && base::AllZero(expected_release_sha256);
  const bool release_rule = no_release_expected
                                ? retry_release_sha256.empty()
                                : HasSize(expected_release_sha256, 32) &&
                                      HasSize(retry_release_sha256, 32) &&
                                      Same(retry_release_sha256, expected_release_sha256);
  auto body = capabilityBody(routeSet().retry());
  // A broken release rule and a mismatched ticket give the same error, so the caller does not
  // learn which one failed.
  if (!body || !release_rule ||
      !TicketNamesCapability(*body, routeSet().RetryDigest(), kRoleRetry, route_authority_id,
                             route_handle, capability_sha256, agent_binding_sha256,
                             companion_binding_sha256, effect_generation)) {
    return base::Fail(ErrRetryTicketBinding);
  }
  return base::Ok();
}

base::Result<std::chrono::milliseconds> PreparedRouteSet::RegistrationTimeout(
    continuous::WallTime now) const {
  if (!present() || now == continuous::WallTime()) {
    return base::Fail(ErrRegistrationDeadlineUnavailable);
  }
  auto body = capabilityBody(routeSet().primary());
  const std::optional<uint64_t> n = continuous::UsableUnixMS(now);
  // The expiry test must precede the subtraction: both values are unsigned, so a later time would
  // wrap to a huge remainder. At the expiry itself nothing remains, and that is refused too.
  if (!body || !n || *n >= body->ExpiresAtMS) return base::Fail(ErrRegistrationDeadlineExpired);
  const uint64_t remaining = body->ExpiresAtMS - *n;
  // More time left than a capability may live in total means that the clock and the capability
  // disagree. The tests accept 120000 ms and refuse 120001.
  if (remaining > kMaxCapabilityLifetimeMS) return base::Fail(ErrRegistrationDeadline);
  return std::chrono::milliseconds(remaining);
}

// Treats a waiting observation as a relay ticket for its route and reuses the ticket checks, then
// compares the times. The retry branch passes an empty release with an all-zero expected digest,
// which selects the no-release path. Once the handle is present, each failure gives the same
// refusal for that route.
base::Status PreparedRouteSet::ValidateWaitingObservation(bool primary,
                                                          base::ByteSpan bytes) const {
  if (!present()) {
    return base::Fail(primary ? ErrPrimaryObservationUnavailable : ErrRetryObservationUnavailable);
  }
  const base::Error& refusal = primary ? ErrPrimaryObservation : ErrRetryObservation;
  auto observation = DecodeWaitingObservation(bytes);
  auto body = capabilityBody(primary ? routeSet().primary() : routeSet().retry());
  // Both results are dereferenced below, so this test has to come first.
  if (!observation || !body || observation->Role != (primary ? kRolePrimary : kRoleRetry)) {
    return base::Fail(refusal);
  }
  // An observation carries no agent binding; the capability's own stands in.
  const base::Status binding =
      primary
          ? ValidatePrimaryRelayTicketBinding(
                observation->RouteAuthorityID, observation->RouteHandle,
                observation->CapabilitySHA256, body->AgentBindingSHA256,
                observation->CompanionBindingSHA256, observation->EffectGeneration)
          : ValidateRetryRelayTicketBinding(observation->RouteAuthorityID, observation->RouteHandle,
                                            observation->CapabilitySHA256, body->AgentBindingSHA256,
                                            observation->CompanionBindingSHA256, {},
                                            observation->EffectGeneration, csppostjoin::Digest{});
  // Waiting may begin at the very millisecond of issue but not before it. The route expiry must
  // equal the capability's exactly, so 1 ms either way is refused.
  if (!binding || observation->WaitingAtMS < body->IssuedAtMS ||
      observation->RouteExpiresAtMS != body->ExpiresAtMS) {
    return base::Fail(refusal);
  }
  return base::Ok();
}

base::Status PreparedRouteSet::ValidatePrimaryWaitingObservation(base::ByteSpan bytes) const {
  return ValidateWaitingObservation(true, bytes);
}

base::Status PreparedRouteSet::ValidateRetryWaitingObservation(base::ByteSpan bytes) const {
  return ValidateWaitingObservation(false, bytes);
}

base::Result<PreparedRouteSet> prepareReceivedRouteSet(
    const cspenroll::EnrollmentConsent& consent, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion, const cspconnectioninfo::IssuanceSnapshot& snapshot,
    continuous::WallTime t) {
  const std::optional<uint64_t> now_ms = continuous::UsableUnixMS(t);
  // An unusable time is reported as an envelope error. The digest is recomputed over the received
  // bytes, so the later steps work on the bytes that the consent's digest names.
  if (!now_ms || !consent.ValidateRouteSetProfile(true) ||
      !Same(primitives::Sha256(consent.RouteSet), consent.RouteSetSHA256)) {
    return base::Fail(ErrRouteSetEnvelope);
  }
  // The signature is checked with the Companion's identity key before a capability is read, so the
  // fields used below come from a verified route set.
  auto verified = verifyRouteSet(consent.RouteSet, companion.IdentityKey);
  if (!verified) return base::Fail(ErrRouteSetSignature);
  auto primary = capabilityBody((*verified)->primary);
  auto retry = capabilityBody((*verified)->retry);
  // A time equal to the primary's expiry still passes, and 1 ms later is refused.
  if (!primary || !retry || primary->ExpiresAtMS < *now_ms) return base::Fail(ErrRouteSetExpired);

  // These values come from the connection snapshot and not from the RouteSet, which gives the
  // comparison an independent side. The validator's own error is passed on to the caller.
  parentRouteContext parent;
  parent.ConnectionInfoID = base::ToBytes(snapshot.ConnectionInfoID);
  parent.RouteHandle = base::ToBytes(snapshot.RouteHandle);
  parent.IssuedAtMS = snapshot.IssuedAtMS;
  parent.ExpiresAtMS = snapshot.ExpiresAtMS;
  TW_ASSIGN_OR_RETURN(parentBoundRouteSet bound, validateRouteSetAgainstParent(*verified, parent));
  TW_ASSIGN_OR_RETURN(PreparedBindingContext binding,
                      preparedBindingFromConsent(consent, agent, companion));
  TW_ASSIGN_OR_RETURN(csppostjoin::Digest agent_digest, BindingDigest(agent));

  // The agent assembles the context from the consent, the snapshot and its own binding, so that
  // the capabilities can be measured against records they did not supply, apart from the
  // attachment id.
  EnrollmentContext enrollment;
  enrollment.Domain = kEnrollmentContextDomain;
  enrollment.ParentConnectionInfoID = snapshot.ConnectionInfoID;
  enrollment.ParentEnvelopeSHA256 = snapshot.EnvelopeSHA256;
  enrollment.JoinTranscriptSHA256 = consent.TranscriptHash;
  enrollment.EnrollmentID = consent.EnrollmentID;
  // The primary capability supplies this id, so the record that the retry capability is checked
  // against below carries the primary's id.
  enrollment.AttachmentID = primary->AttachmentID;
  enrollment.AgentBindingSHA256 = agent_digest;
  enrollment.CompanionBindingSHA256 = snapshot.CompanionBindingSHA256;
  enrollment.ConsentRecordSHA256 = consent.ConsentRecordHash;
  enrollment.EffectiveGrantSHA256 = consent.EffectiveGrantDigest;

  ArtifactServiceAuthority authority;
  authority.Domain = kArtifactServiceAuthorityDomain;
  authority.Audience = cspidentity::Realm(snapshot.Audience);
  authority.ArtifactRootEpoch = snapshot.RootEpoch;
  authority.ArtifactRootKeyID = snapshot.RootKeyID;
  authority.ArtifactUpdateSHA256 = snapshot.ArtifactUpdateSHA256;
  authority.ArtifactBuildID = snapshot.ArtifactBuildID;
  authority.ArtifactChannel = snapshot.ArtifactChannel;
  authority.RegistryBundleRevision = snapshot.BundleRevision;
  authority.RegistryBundleSHA256 = snapshot.BundleSHA256;
  authority.PreferredRegistryKeyID = snapshot.PreferredKeyID;
  authority.ServiceManifestRevision = snapshot.ManifestRevision;
  authority.ServiceManifestSHA256 = snapshot.ManifestSHA256;
  authority.RegistryEndpointID = snapshot.RegistryEndpointID;
  authority.RelayEndpointID = snapshot.RelayEndpointID;

  // Both capabilities face the same three records. A snapshot whose bundle revision is one higher,
  // for example, is refused here.
  if (!validateCapabilityContexts(*primary, enrollment, binding, authority) ||
      !validateCapabilityContexts(*retry, enrollment, binding, authority)) {
    return base::Fail(ErrRouteSetAuthorityTuple);
  }
  auto enrollment_bytes = EncodeEnrollmentContext(enrollment);
  auto binding_bytes = EncodePreparedBindingContext(binding);
  auto authority_bytes = EncodeArtifactServiceAuthority(authority);
  if (!enrollment_bytes || !binding_bytes || !authority_bytes) {
    // Encoding can fail for one record after another has succeeded, so the buffers that were
    // filled are wiped before returning. A failed result holds no bytes to wipe, hence the test
    // inside the loop.
    for (auto* encoded : {&enrollment_bytes, &binding_bytes, &authority_bytes}) {
      if (*encoded) base::Wipe(**encoded);
    }
    return base::Fail(ErrRouteSetContextEncoding);
  }
  // The state is filled while this local pointer is still non-const. Assigning it to state_
  // converts it to a pointer to const, so copies of the handle can share it without seeing it
  // change.
  auto state = std::make_shared<PreparedRouteSet::preparedRouteSetState>();
  state->routeSet = std::move(bound);
  state->enrollmentContextBytes = std::move(*enrollment_bytes);
  state->preparedBindingBytes = std::move(*binding_bytes);
  state->artifactAuthorityBytes = std::move(*authority_bytes);
  PreparedRouteSet prepared;
  prepared.state_ = std::move(state);
  return prepared;
}

}  // namespace csppostjoin
