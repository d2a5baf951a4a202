/*
 * Checks signed route capabilities, joins a primary and a retry capability into one route set, and
 * ties that set to its parent route. A shared capability object is built only after its envelope
 * and body decode and its signature verifies; later steps decode the body again from the stored
 * bytes. Building and verifying a set meet in encodeRouteSet, which verification uses to rebuild
 * its input and compare. The parent and context checks are separate steps that verifyRouteSet does
 * not run.
 */
#include "companion-e2ee/csppostjoin/route_capability.h"

#include <algorithm>
#include <array>

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/csppostjoin/record_rules.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace csppostjoin {

bool ValidRouteRole(std::string_view role) { return role == kRolePrimary || role == kRoleRetry; }

base::Status RouteCapabilityBody::Validate() const {
  // Only the authority ID and the route handle must be non-zero; the other 32-byte fields are
  // checked for length alone. ExpiresAtMS > IssuedAtMS has to stand before the subtraction,
  // because the values are unsigned: issued at 10 and expiring at 5, the difference would wrap to
  // a huge number instead of going negative.
  const bool ok = Domain == kCapabilityDomain && Version == 1 && Audience.Validate() &&
                  NonZero(RouteAuthorityID, 32) && NonZero(RouteHandle, 32) &&
                  ValidRouteRole(Role) && Generation == 1 && HasSize(ParentConnectionInfoID, 32) &&
                  HasSize(ParentEnvelopeSHA256, 32) && HasSize(JoinTranscriptSHA256, 32) &&
                  HasSize(EnrollmentID, 32) && HasSize(AttachmentID, 32) &&
                  HasSize(AgentBindingSHA256, 32) && HasSize(CompanionBindingSHA256, 32) &&
                  HasSize(EnrollmentContextSHA256, 32) && HasSize(EffectiveGrantSHA256, 32) &&
                  ValidCount(RegistryBundleRevision) && HasSize(RegistryBundleSHA256, 32) &&
                  ValidCount(ServiceManifestRevision) && HasSize(ServiceManifestSHA256, 32) &&
                  HasSize(RelayEndpointID, 32) && HasSize(RegistryEndpointID, 32) &&
                  ValidCount(ArtifactRootEpoch) && HasSize(ArtifactRootKeyID, 32) &&
                  HasSize(ArtifactUpdateSHA256, 32) && HasSize(PreferredRegistryKeyID, 32) &&
                  HasSize(ArtifactBuildID, 32) && ValidArtifactChannel(ArtifactChannel) &&
                  HasSize(PreparedBindingContextSHA256, 32) && IssuedAtMS <= kMaxCount &&
                  ExpiresAtMS <= kMaxCount && ExpiresAtMS > IssuedAtMS &&
                  ExpiresAtMS - IssuedAtMS <= kMaxCapabilityLifetimeMS;
  if (!ok) return base::Fail(ErrCapabilityBody);
  return base::Ok();
}

// A body that does not decode and one that breaks a field rule give the same error, so a caller
// that gets a record knows it passed Validate.
base::Result<RouteCapabilityBody> decodeCapabilityBody(base::ByteSpan body_bytes) {
  RouteCapabilityBody body;
  if (!unmarshalBounded(body_bytes, kCapabilityBodyBound, body, ErrCapabilityBody) ||
      !body.Validate()) {
    return base::Fail(ErrCapabilityBody);
  }
  return body;
}

// Checks the outer shape only: the body's size and the signature's length. The body stays
// undecoded and the signature unverified.
base::Result<routeCapabilityEnvelope> decodeCapabilityEnvelope(base::ByteSpan envelope_bytes) {
  routeCapabilityEnvelope envelope;
  if (!unmarshalBounded(envelope_bytes, kCapabilityBound, envelope, ErrCapability) ||
      envelope.Body.empty() || envelope.Body.size() > kCapabilityBodyBound ||
      !HasSize(envelope.Signature, 64)) {
    return base::Fail(ErrCapability);
  }
  return envelope;
}

base::Result<VerifiedCapabilityRef> verifyCapability(base::ByteSpan envelope_bytes,
                                                     base::ByteSpan signer_key) {
  if (signer_key.size() != 32) return base::Fail(ErrCapabilityKey);
  TW_ASSIGN_OR_RETURN(routeCapabilityEnvelope envelope, decodeCapabilityEnvelope(envelope_bytes));
  // The decoded record is dropped; this step only proves that the body is valid. It runs before
  // the signature check, so a malformed body is reported as such even when the signature is wrong
  // too.
  TW_RETURN_IF_ERROR(decodeCapabilityBody(envelope.Body));
  // The signed message wipes itself whether the signature verifies or not.
  const base::SecureBytes message = cspwire::LabeledInput(kCapabilityDomain, envelope.Body);
  if (!primitives::Ed25519Verify(signer_key, message, envelope.Signature)) {
    return base::Fail(ErrCapabilitySignature);
  }
  auto capability = std::make_shared<verifiedCapability>();
  // Copies make the shared object independent of the caller's buffers. The digest covers the whole
  // envelope, signature included, not just the body.
  capability->body_bytes_ = Copy(envelope.Body);
  capability->encoded_ = Copy(envelope_bytes);
  capability->signer_ = Copy(signer_key);
  capability->digest_ = primitives::Sha256(envelope_bytes);
  return VerifiedCapabilityRef(std::move(capability));
}

// Decodes afresh on each call, so the caller owns the record and may change it without touching
// the shared capability.
base::Result<RouteCapabilityBody> capabilityBody(const VerifiedCapabilityRef& capability) {
  if (capability == nullptr) return base::Fail(ErrCapabilityUnavailable);
  return decodeCapabilityBody(capability->bodyBytes());
}

bool allRouteIdentifiersDistinct(const RouteCapabilityBody& primary,
                                 const RouteCapabilityBody& retry) {
  const std::array<base::ByteSpan, 4> ids = {primary.RouteAuthorityID, primary.RouteHandle,
                                             retry.RouteAuthorityID, retry.RouteHandle};
  const std::array<base::ByteSpan, 3> reserved = {primary.ParentConnectionInfoID,
                                                  primary.EnrollmentID, primary.AttachmentID};
  // Each ID is compared with the three reserved values and with the IDs after it, which covers
  // every pair once: 3 + 2 + 1 = 6 pairs among the four IDs, plus 12 comparisons with reserved
  // values.
  for (size_t i = 0; i < ids.size(); ++i) {
    for (base::ByteSpan other : reserved) {
      if (Equal(ids[i], other)) return false;
    }
    for (size_t j = i + 1; j < ids.size(); ++j) {
      if (Equal(ids[i], ids[j])) return false;
    }
  }
  return true;
}

// Compares the exact encodings of the two tuples. If either fails to encode the answer is false,
// so two failures never count as a match.
bool sameCapabilityTuple(const RouteCapabilityBody& primary, const RouteCapabilityBody& retry) {
  auto ea = cspwire::MarshalExact(capabilityTuple{primary});
  auto eb = cspwire::MarshalExact(capabilityTuple{retry});
  return ea && eb && Equal(*ea, *eb);
}

// The roles are tied to the argument positions, so a swapped pair is refused even if everything
// else agrees.
base::Status validateRouteSetBodies(const RouteCapabilityBody& primary,
                                    const RouteCapabilityBody& retry) {
  if (primary.Role != kRolePrimary || retry.Role != kRoleRetry ||
      !allRouteIdentifiersDistinct(primary, retry) || !sameCapabilityTuple(primary, retry)) {
    return base::Fail(ErrRouteSetTuple);
  }
  return base::Ok();
}

base::Result<VerifiedRouteSetRef> encodeRouteSet(const VerifiedCapabilityRef& primary,
                                                 const VerifiedCapabilityRef& retry) {
  // The null tests must come first, since the signer comparison dereferences both.
  if (primary == nullptr || retry == nullptr || !Same(primary->signer(), retry->signer())) {
    return base::Fail(ErrRouteSetSigner);
  }
  auto primary_body = capabilityBody(primary);
  auto retry_body = capabilityBody(retry);
  if (!primary_body || !retry_body || !validateRouteSetBodies(*primary_body, *retry_body)) {
    return base::Fail(ErrRouteSet);
  }
  routeSetWire wire;
  wire.Domain = kRouteSetDomain;
  wire.Version = 1;
  // The envelopes are taken from the stored bytes with their signatures, so no signing key is
  // needed to build a set.
  TW_ASSIGN_OR_RETURN(wire.Primary, decodeCapabilityEnvelope(primary->encoded()));
  TW_ASSIGN_OR_RETURN(wire.Retry, decodeCapabilityEnvelope(retry->encoded()));
  TW_ASSIGN_OR_RETURN(base::Bytes encoded, marshalBounded(wire, kRouteSetBound, ErrRouteSet));
  auto state = std::make_shared<verifiedRouteSetState>();
  // The digest has to be taken before `encoded` is moved away.
  state->digest = primitives::Sha256(encoded);
  state->encoded = std::move(encoded);
  state->primary = primary;
  state->retry = retry;
  return VerifiedRouteSetRef(std::move(state));
}

base::Result<VerifiedRouteSetRef> verifyRouteSet(base::ByteSpan route_set,
                                                 base::ByteSpan companion_key) {
  if (companion_key.size() != 32) return base::Fail(ErrRouteSetKey);
  routeSetWire wire;
  if (!unmarshalBounded(route_set, kRouteSetBound, wire, ErrRouteSet) ||
      wire.Domain != kRouteSetDomain || wire.Version != 1) {
    return base::Fail(ErrRouteSet);
  }
  // verifyCapability takes encoded bytes, so each nested envelope is encoded again; the
  // capability's digest is computed over these bytes.
  TW_ASSIGN_OR_RETURN(base::Bytes primary_bytes,
                      marshalBounded(wire.Primary, kCapabilityBound, ErrCapability));
  TW_ASSIGN_OR_RETURN(base::Bytes retry_bytes,
                      marshalBounded(wire.Retry, kCapabilityBound, ErrCapability));
  TW_ASSIGN_OR_RETURN(VerifiedCapabilityRef primary,
                      verifyCapability(primary_bytes, companion_key));
  TW_ASSIGN_OR_RETURN(VerifiedCapabilityRef retry, verifyCapability(retry_bytes, companion_key));
  // Rebuilding applies the signer, role, identifier and tuple rules, and the comparison then
  // demands that the input equals the rebuilt encoding byte for byte.
  auto rebuilt = encodeRouteSet(primary, retry);
  if (!rebuilt || !Equal((*rebuilt)->encoded, route_set)) return base::Fail(ErrRouteSet);
  return rebuilt;
}

bool capabilityMatchesParent(const RouteCapabilityBody& body, const parentRouteContext& parent) {
  if (!HasSize(body.ParentConnectionInfoID, 32) ||
      !Equal(body.ParentConnectionInfoID, parent.ConnectionInfoID) ||
      body.IssuedAtMS < parent.IssuedAtMS || Equal(body.RouteAuthorityID, parent.RouteHandle) ||
      Equal(body.RouteHandle, parent.RouteHandle)) {
    return false;
  }
  // The expiry must be exactly the earlier of the full lifetime and the parent's end, not merely
  // within them. If the lifetime were 100, a capability issued at 1000 must expire at 1050 under a
  // parent ending at 1050, and at 1100 under one ending at 1200. Where the sum would pass
  // kMaxCount the parent's end is the earlier one, as the caller has already bounded it by
  // kMaxCount.
  const uint64_t expected =
      body.IssuedAtMS > kMaxCount - kMaxCapabilityLifetimeMS
          ? parent.ExpiresAtMS
          : std::min(body.IssuedAtMS + kMaxCapabilityLifetimeMS, parent.ExpiresAtMS);
  return body.ExpiresAtMS == expected;
}

base::Result<parentBoundRouteSet> validateRouteSetAgainstParent(const VerifiedRouteSetRef& set,
                                                                const parentRouteContext& parent) {
  // These ranges are checked before any capability is compared, because capabilityMatchesParent
  // relies on them.
  const bool sound = set != nullptr && NonZero(parent.ConnectionInfoID, 32) &&
                     NonZero(parent.RouteHandle, 32) &&
                     !Equal(parent.ConnectionInfoID, parent.RouteHandle) &&
                     parent.IssuedAtMS >= 1 && parent.IssuedAtMS <= kMaxCount &&
                     parent.ExpiresAtMS <= kMaxCount && parent.ExpiresAtMS > parent.IssuedAtMS;
  if (!sound) return base::Fail(ErrParentRouteContext);
  auto primary = capabilityBody(set->primary);
  auto retry = capabilityBody(set->retry);
  if (!primary || !retry || !capabilityMatchesParent(*primary, parent) ||
      !capabilityMatchesParent(*retry, parent)) {
    return base::Fail(ErrParentBinding);
  }
  // The bound set gets its own state object, while the two capabilities inside stay shared with
  // `set`.
  auto state = std::make_shared<verifiedRouteSetState>(*set);
  parentBoundRouteSet bound;
  bound.state_ = std::move(state);
  return bound;
}

base::Bytes parentBoundRouteSet::Bytes() const {
  return state_ == nullptr ? base::Bytes() : state_->encoded;
}

// Without a bound state this is the all-zero digest, not an error, and the other accessors
// likewise return empty values.
Digest parentBoundRouteSet::Digest() const {
  return state_ == nullptr ? csppostjoin::Digest{} : state_->digest;
}

Digest parentBoundRouteSet::PrimaryDigest() const {
  return state_ == nullptr || state_->primary == nullptr ? csppostjoin::Digest{}
                                                         : state_->primary->digest();
}

Digest parentBoundRouteSet::RetryDigest() const {
  return state_ == nullptr || state_->retry == nullptr ? csppostjoin::Digest{}
                                                       : state_->retry->digest();
}

const VerifiedCapabilityRef& parentBoundRouteSet::primary() const {
  // Static because the method returns a reference, which must outlive the call even when there is
  // no state.
  static const VerifiedCapabilityRef kAbsent;
  return state_ == nullptr ? kAbsent : state_->primary;
}

const VerifiedCapabilityRef& parentBoundRouteSet::retry() const {
  static const VerifiedCapabilityRef kAbsent;
  return state_ == nullptr ? kAbsent : state_->retry;
}

base::Status validateCapabilityContexts(const RouteCapabilityBody& body,
                                        const EnrollmentContext& enrollment,
                                        const PreparedBindingContext& binding,
                                        const ArtifactServiceAuthority& authority) {
  auto enrollment_digest = EnrollmentContextDigest(enrollment);
  auto binding_digest = PreparedBindingContextDigest(binding);
  auto authority_digest = ArtifactServiceAuthorityDigest(authority);
  // The body names the enrollment and binding by digest, so those are compared directly. The
  // authority's digest only has to be computable; its agreement is checked field by field.
  // Comparing enrollment with binding closes the chain, so the fields those two share must agree
  // as well.
  if (!enrollment_digest || !binding_digest || !authority_digest ||
      !Same(body.EnrollmentContextSHA256, *enrollment_digest) ||
      !Same(body.PreparedBindingContextSHA256, *binding_digest) ||
      !SameNamedFieldsEqual(body, authority) || !SameNamedFieldsEqual(body, enrollment) ||
      !SameNamedFieldsEqual(enrollment, binding)) {
    return base::Fail(ErrCapabilityContexts);
  }
  return base::Ok();
}

}  // namespace csppostjoin
