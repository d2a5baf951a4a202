/*
 * Verifies a signed retry release against a route set's retry capability, a core and a waiting
 * observation, and keeps the result behind a shared handle. Verification decodes the envelope and
 * body, checks that the records name one another, and checks the signature last; the inputs are
 * then copied into immutable state. The handle's methods lend that state to callbacks or compare
 * it with a relay ticket, and the one that serves the retry controller runs the whole verification
 * again first. The time checks compare the records with each other; no current time is passed in.
 */
#include "companion-e2ee/csppostjoin/status2_release.h"

#include <algorithm>

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/csppostjoin/record_rules.h"
#include "companion-e2ee/cspwire/label.h"

namespace csppostjoin {

namespace {

// A release whose binding holds and whose signature is still to be checked.
struct preparedReleaseState {
  // The body as encoded again from its decoded fields, which the caller compares with the bytes
  // received.
  base::Bytes body;
  // The body combined with the release label; this, not the bare body, is what the signature
  // covers.
  base::SecureBytes signing;
  base::Bytes signer;
};

// Checks the release's binding without looking at a signature, then returns what the signature
// check needs. The capability, core and observation must each be acceptable alone before they are
// compared.
base::Result<preparedReleaseState> prepareStatus2Release(const parentBoundRouteSet& route_set,
                                                         base::ByteSpan core_bytes,
                                                         base::ByteSpan observation_bytes,
                                                         const Status2RouteReleaseBody& release) {
  const VerifiedCapabilityRef& retry = route_set.retry();
  if (retry == nullptr) return base::Fail(ErrStatus2RetryCapabilityUnavailable);
  auto capability = capabilityBody(retry);
  if (!capability || capability->Role != kRoleRetry) return base::Fail(ErrStatus2RetryCapability);
  // Decoded just for its checks; the fields are not used, because the release names the core by
  // the hash of its bytes.
  TW_RETURN_IF_ERROR(DecodeStatus2ReconciliationCore(core_bytes));
  TW_ASSIGN_OR_RETURN(WaitingObservation observation, DecodeWaitingObservation(observation_bytes));
  // The three digests are all compared whatever the first gave.
  bool digests = Same(release.RetryCapabilitySHA256, retry->digest());
  // The call stands left of && so that it runs even when digests is already false; with the
  // operands swapped it would be skipped.
  digests = Same(release.ReconciliationCoreSHA256, primitives::Sha256(core_bytes)) && digests;
  digests =
      Same(release.WaitingObservationSHA256, primitives::Sha256(observation_bytes)) && digests;
  // The route's expiry must equal the capability's exactly, while the release window may touch
  // both ends. With waiting at W and route expiry at E, issue at W and expiry at E pass; W - 1 or
  // E + 1 fails.
  const bool bound =
      digests && releaseNamesCapability(release, *capability) && observation.Role == kRoleRetry &&
      Equal(observation.RouteAuthorityID, capability->RouteAuthorityID) &&
      Equal(observation.RouteHandle, capability->RouteHandle) &&
      Same(observation.CapabilitySHA256, retry->digest()) &&
      Equal(observation.CompanionBindingSHA256, capability->CompanionBindingSHA256) &&
      observation.RouteExpiresAtMS == capability->ExpiresAtMS &&
      release.IssuedAtMS >= observation.WaitingAtMS &&
      release.ExpiresAtMS <= observation.RouteExpiresAtMS;
  if (!bound) return base::Fail(ErrStatus2ReleaseBinding);
  TW_ASSIGN_OR_RETURN(base::Bytes body, encodeStatus2RouteReleaseBody(release));
  preparedReleaseState prepared;
  prepared.signing = cspwire::LabeledInput(kReleaseDomain, body);
  // Moved only after the signing input was built from it, since the move leaves body without its
  // contents.
  prepared.body = std::move(body);
  prepared.signer = retry->signer();
  return prepared;
}

// Requires the key to be the capability's signer as well as to verify the signature; otherwise a
// valid signature by some other key would pass.
base::Result<verifiedStatus2Release> bindStatus2ReleaseSignature(
    const preparedReleaseState& prepared, base::ByteSpan signature, base::ByteSpan key) {
  if (!Same(key, prepared.signer) || !primitives::Ed25519Verify(key, prepared.signing, signature)) {
    return base::Fail(ErrStatus2ReleaseSignature);
  }
  status2ReleaseEnvelope envelope{prepared.body, cspwire::ByteString(signature)};
  // The stored digest covers this whole envelope, signature included, because that is the value a
  // relay ticket has to name.
  TW_ASSIGN_OR_RETURN(base::Bytes encoded, marshalBounded(envelope, kReleaseBound, ErrRelease));
  verifiedStatus2Release verified;
  verified.body = prepared.body;
  verified.digest = primitives::Sha256(encoded);
  verified.envelope = std::move(encoded);
  verified.signer = Copy(key);
  return verified;
}

}  // namespace

base::Result<verifiedStatus2Release> verifyStatus2Release(base::ByteSpan envelope_bytes,
                                                          const parentBoundRouteSet& route_set,
                                                          base::ByteSpan core,
                                                          base::ByteSpan observation,
                                                          base::ByteSpan key) {
  if (key.size() != 32) return base::Fail(ErrStatus2ReleaseKey);
  TW_ASSIGN_OR_RETURN(status2ReleaseEnvelope envelope,
                      decodeStatus2ReleaseEnvelope(envelope_bytes));
  TW_ASSIGN_OR_RETURN(Status2RouteReleaseBody body, decodeStatus2RouteReleaseBody(envelope.Body));
  auto prepared = prepareStatus2Release(route_set, core, observation, body);
  // Bytes that decode but are not the encoding this code produces are refused here, so the
  // signature is checked over exactly the body received. A binding failure is reported under the
  // same error.
  if (!prepared || !Equal(prepared->body, envelope.Body)) return base::Fail(ErrRelease);
  return bindStatus2ReleaseSignature(*prepared, envelope.Signature, key);
}

base::Result<PreparedStatus2Reconciliation> PrepareVerifiedStatus2Reconciliation(
    const PreparedRouteSet& route_set, base::ByteSpan core, base::ByteSpan retry_capability_sha256,
    base::ByteSpan release, base::ByteSpan observation) {
  // Presence is checked before the route set is dereferenced, and the length before the digest is
  // compared.
  if (!route_set.present() || retry_capability_sha256.size() != 32) {
    return base::Fail(ErrStatus2VerificationUnavailable);
  }
  const parentBoundRouteSet& set = route_set.routeSet();
  // The null check must come first: the signer is read through this pointer below.
  if (set.retry() == nullptr || !Same(retry_capability_sha256, set.RetryDigest())) {
    return base::Fail(ErrStatus2RetryCapability);
  }
  // The key comes from the capability itself, so the caller cannot choose who may sign a release.
  auto verified = verifyStatus2Release(release, set, core, observation, set.retry()->signer());
  // Decoding, binding and signature failures all become this one error.
  if (!verified) return base::Fail(ErrStatus2ReleaseGraph);
  auto state = std::make_shared<PreparedStatus2Reconciliation::state>();
  // The spans belong to the caller and may not outlive this call, so the handle keeps its own
  // copies.
  state->core = Copy(core);
  state->retryCapabilitySHA256 = Copy(retry_capability_sha256);
  state->release = std::move(*verified);
  state->waitingObservation = Copy(observation);
  PreparedStatus2Reconciliation handle;
  handle.state_ = std::move(state);
  return handle;
}

// Runs the full preparation and drops the handle, so both entry points accept and refuse the same
// input.
base::Status VerifyStatus2Reconciliation(const PreparedRouteSet& route_set, base::ByteSpan core,
                                         base::ByteSpan retry_capability_sha256,
                                         base::ByteSpan release, base::ByteSpan observation) {
  TW_RETURN_IF_ERROR(PrepareVerifiedStatus2Reconciliation(route_set, core, retry_capability_sha256,
                                                          release, observation));
  return base::Ok();
}

base::Result<base::Bytes> PreparedStatus2Reconciliation::MarshalCBOR() const {
  return base::Fail(ErrStatus2NotSerializable);
}

base::Status PreparedStatus2Reconciliation::UnmarshalCBOR(base::ByteSpan) {
  state_.reset();
  return base::Fail(ErrStatus2NotDeserializable);
}

base::Status PreparedStatus2Reconciliation::WithExtension(
    const Status2ExtensionCallback& fn) const {
  // Calling an empty std::function would throw, so it is refused here along with an emptied
  // handle.
  if (state_ == nullptr || !fn || state_->release.envelope.empty()) {
    return base::Fail(ErrStatus2ExtensionUnavailable);
  }
  // Must outlive the callback: the lent copies are zeroed when it ends, after fn has returned.
  LendingScope scope;
  return fn(scope.Lend(state_->core), scope.Lend(state_->retryCapabilitySHA256),
            scope.Lend(state_->release.envelope), scope.Lend(state_->waitingObservation));
}

base::Status PreparedStatus2Reconciliation::WithRetryControllerMaterial(
    const PreparedRouteSet& route_set, const RetryControllerCallback& fn) const {
  if (state_ == nullptr || !route_set.present() || !fn || state_->release.envelope.empty()) {
    return base::Fail(ErrRetryControllerMaterialUnavailable);
  }
  LendingScope scope;
  const LentBytes release = scope.Lend(state_->release.envelope);
  // The caller's route set may differ from the one this handle was prepared with, so everything is
  // verified again before fn can see any material.
  if (!PrepareVerifiedStatus2Reconciliation(route_set, state_->core, state_->retryCapabilitySHA256,
                                            release, state_->waitingObservation)) {
    return base::Fail(ErrRetryControllerMaterial);
  }
  // The lambda holds fn and release by reference; both stay valid because the scope above lasts
  // until this call returns.
  return route_set.WithRetryRegistryCapability(
      [&](const LentBytes& capability, const RegistryCapabilityProjection& projection) {
        return fn(capability, projection, release);
      });
}

base::Status PreparedStatus2Reconciliation::ValidateRetryControllerRelayTicketBinding(
    const PreparedRouteSet& route_set, base::ByteSpan route_authority_id,
    base::ByteSpan route_handle, base::ByteSpan capability_sha256,
    base::ByteSpan agent_binding_sha256, base::ByteSpan companion_binding_sha256,
    base::ByteSpan retry_release_sha256, uint64_t generation) const {
  if (state_ == nullptr || state_->release.envelope.empty() || !route_set.present()) {
    return base::Fail(ErrRetryControllerBindingUnavailable);
  }
  // The last argument is this handle's own release digest, passed beside the ticket's so that the
  // two can be compared; an empty ticket digest is refused there.
  return route_set.ValidateRetryRelayTicketBinding(
      route_authority_id, route_handle, capability_sha256, agent_binding_sha256,
      companion_binding_sha256, retry_release_sha256, generation, state_->release.digest);
}

}  // namespace csppostjoin
