/*
 * Copies what a verified trust says about one connection into an authority object, then judges
 * times and outgoing proofs against that copy. The factory fills the fields and validates them
 * last, so a caller gets either an authority valid at the given time or a rejection. The
 * connection client must install the callbacks and the verified connection before sharing the
 * object, since the setters take no lock. The rendezvous check compares a registration with the
 * copied fields; the post-Join check also ties a signed capability to the connection snapshot,
 * manifest, bundle and artifact root. Neither proof check tests the validity windows held here;
 * that is validateAt's work.
 */
#include "companion-e2ee/cspregistryv2/client/client_authority.h"

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/csppostjoin/registry_capability.h"
#include "companion-e2ee/cspregistryv2/internal_bytes.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {

using continuous::WallTime;

namespace {

using detail::Equal32;
using detail::SameBytes;
using Id = std::array<uint8_t, 32>;

bool KnownRole(std::string_view role) {
  return role == kProductRoleLink || role == kProductRoleMobile || role == kProductRoleCompanion;
}
// Products on the agent's side, which send controller proofs; the remaining known role, the
// Companion, sends endpoint proofs. An unknown role gives false here too, so both proof checks ask
// KnownRole first; otherwise it would be handled as a Companion.
bool ControllerProduct(std::string_view role) {
  return role == kProductRoleLink || role == kProductRoleMobile;
}

// Leaves `to` untouched when the length is not 32, so an identifier that was never filled stays
// all zero and the AllZero tests can catch it.
bool Copy32(base::ByteSpan from, Id& to) {
  if (from.size() != 32) return false;
  std::copy(from.begin(), from.end(), to.begin());
  return true;
}

// SHA-256 over the exact wire encoding, so two digests agree only if the records encode to the
// same bytes. Nullopt means the record did not encode, and callers must test for it before
// dereferencing.
std::optional<Id> DigestOf(const auto& record) {
  base::Result<base::Bytes> encoded = cspwire::MarshalExact(record);
  if (!encoded) return std::nullopt;
  Id digest = primitives::Sha256(*encoded);
  base::Wipe(*encoded);
  return digest;
}

}  // namespace

base::Result<std::shared_ptr<authenticatedClientAuthority>> newAuthenticatedClientAuthority(
    WallTime now, const cspconnectioninfo::VerifiedTrust& trust) {
  const auto rejected = [] { return base::Fail(ErrAuthenticatedAuthorityRejected); };
  // The constructor is private and reachable through friendship, which std::make_shared does not
  // share, hence the plain new.
  auto a = std::shared_ptr<authenticatedClientAuthority>(new authenticatedClientAuthority());
  // Every accessor of the trust hands out a deep copy.
  const cspconnectioninfo::ArtifactRootEntry root = trust.Root();
  const cspconnectioninfo::ServiceRoutingManifestBody manifest = trust.Manifest();
  const cspconnectioninfo::FixedServiceEndpoint registry = trust.RegistryEndpoint();
  const cspconnectioninfo::FixedServiceEndpoint relay = trust.RelayEndpoint();
  a->bundle_ = trust.RegistryBundle();

  // Recomputes the identifiers from the endpoints themselves, so a record that states the
  // identifier of some other endpoint is refused before that identifier is copied.
  for (const auto* endpoint : {&registry, &relay}) {
    base::Result<Id> derived = cspconnectioninfo::EndpointID(*endpoint);
    if (!derived || !Equal32(endpoint->EndpointID, *derived)) return rejected();
  }
  Copy32(registry.EndpointID, a->endpointID_);
  Copy32(relay.EndpointID, a->relayEndpointID_);

  std::optional<Id> manifest_digest = DigestOf(manifest);
  if (!manifest_digest) return rejected();
  a->manifestSHA256_ = *manifest_digest;

  // The Companion binding is kept as a record, as its exact encoding and as the digest of that
  // encoding, because a rendezvous body is compared with all three. The digest is taken from the
  // stored bytes, so those two forms cannot drift apart.
  a->companionBinding_ = trust.Companion();
  base::Result<base::Bytes> binding = cspwire::MarshalExact(a->companionBinding_);
  if (!binding || binding->empty()) return rejected();
  a->companionBindingBytes_ = base::SecureBytes(binding->begin(), binding->end());
  base::Wipe(*binding);
  a->companionSHA256_ = primitives::Sha256(a->companionBindingBytes_);

  if (!Copy32(trust.ConnectionInfoID(), a->connectionInfoID_) ||
      !Copy32(trust.RouteHandle(), a->routeHandle_)) {
    return rejected();
  }
  a->productRole_ = trust.ProductRole();
  a->connectionExpiresAtMS_ = trust.ConnectionExpiresAtMS();
  a->rootNotBeforeMS_ = root.NotBeforeMS;
  a->rootNotAfterMS_ = root.NotAfterMS;
  a->manifestNotBeforeMS_ = manifest.NotBeforeMS;
  a->manifestExpiresAtMS_ = manifest.ExpiresAtMS;
  a->verifiedTrust_ = trust;
  // Has to come after the assignments, because validateAt reads the identifiers, windows and
  // bundle set above. No currency callback is installed yet, so that step is skipped on this first
  // run. The specific error is replaced: at one millisecond past the manifest's expiry the caller
  // sees Rejected, not Expired.
  if (!a->validateAt(now)) return rejected();
  return a;
}

// An empty function means something different in each slot: without requireCurrent or requireFresh
// the matching check passes, whereas without a runner runRelayAttempt fails.
void authenticatedClientAuthority::setFunctions(CurrentFunc requireCurrent, FreshFunc requireFresh,
                                                RunnerFunc runner) {
  requireCurrent_ = std::move(requireCurrent);
  requireFresh_ = std::move(requireFresh);
  runRelayAttempt_ = std::move(runner);
}

// Until this is called the pointer stays null, and checkPostJoinProof cannot get past its
// ConnectionInfo verdict.
void authenticatedClientAuthority::setVerifiedConnection(
    cspconnectioninfo::VerifiedConnection connection) {
  verifiedConnection_ =
      std::make_shared<const cspconnectioninfo::VerifiedConnection>(std::move(connection));
}

// An unusable time or a zero endpoint identifier gives Unavailable before any window is looked at;
// then the windows and the bundle give Expired, and the callback is asked last. Whatever error the
// callback returns is reported as Changed.
base::Status authenticatedClientAuthority::validateAt(WallTime t) const {
  std::optional<uint64_t> m = continuous::UsableUnixMS(t);
  if (!m || base::AllZero(endpointID_)) return base::Fail(ErrAuthenticatedAuthorityUnavailable);
  // Both windows include their ends: with an expiry of 5000, a time of 5000 passes and 5001 fails.
  if (*m < rootNotBeforeMS_ || *m > rootNotAfterMS_ || *m < manifestNotBeforeMS_ ||
      *m > manifestExpiresAtMS_ || !bundle_.ValidateAt(t, bundle_.Revision)) {
    return base::Fail(ErrAuthenticatedAuthorityExpired);
  }
  if (requireCurrent_ && !requireCurrent_(t)) return base::Fail(ErrAuthenticatedAuthorityChanged);
  return base::Ok();
}

base::Status authenticatedClientAuthority::requireFresh(WallTime now, int64_t continuous) const {
  if (!requireFresh_) return base::Ok();
  return requireFresh_(now, continuous);
}

base::Status authenticatedClientAuthority::runRelayAttempt(const base::Context& ctx,
                                                           const RelayAttemptFunc& attempt) const {
  // An empty attempt is refused here because calling an empty std::function throws
  // std::bad_function_call.
  if (!runRelayAttempt_ || !attempt) return base::Fail(ErrAuthenticatedAuthorityUnavailable);
  return runRelayAttempt_(ctx, attempt);
}

base::Status authenticatedClientAuthority::checkRendezvousProof(base::ByteSpan payload,
                                                                std::string_view audience) const {
  // The authority's own fields are tested first, so that a proof is never compared with a value
  // that was not filled in. An empty payload shares this verdict.
  if (payload.empty() || !KnownRole(productRole_) || base::AllZero(relayEndpointID_) ||
      base::AllZero(connectionInfoID_) || base::AllZero(routeHandle_) ||
      base::AllZero(manifestSHA256_) || !companionBinding_.Validate() ||
      companionBindingBytes_.empty() || base::AllZero(companionSHA256_)) {
    return base::Fail(ErrAuthenticatedRendezvousUnavailable);
  }
  // Verification comes before any field is read, and the body, requester and Companion used below
  // are the ones it returned.
  base::Result<VerifiedRendezvousProof> verified = VerifyRendezvousProof(payload, audience);
  if (!verified) return base::Fail(ErrAuthenticatedRendezvousContext);
  const RendezvousRegistrationBody& body = verified->Body;
  // Every comparison runs, so the time taken does not tell which field differed.
  bool same = verified->Companion.Equal(companionBinding_);
  // On bool, &= evaluates its right side whatever `same` already holds; && would stop at the first
  // mismatch.
  same &= SameBytes(body.CompanionBinding, companionBindingBytes_);
  same &= Equal32(body.CompanionBindingSHA256, companionSHA256_);
  same &= Equal32(body.ConnectionInfoID, connectionInfoID_);
  same &= Equal32(body.RouteHandle, routeHandle_);
  // Equality, not an upper bound: a registration that ends one millisecond before or after the
  // connection is refused.
  same &= body.ExpiresAtMS == connectionExpiresAtMS_;
  same &= Equal32(body.ServiceManifestSHA256, manifestSHA256_);
  same &= Equal32(body.RelayEndpointID, relayEndpointID_);
  if (!same) return base::Fail(ErrAuthenticatedRendezvousContext);

  // The role is judged after the context, so a proof wrong in both reports the context. A
  // controller product needs the controller role and a requester of agent kind; on the Companion's
  // side the requester must equal the stored binding.
  if (ControllerProduct(productRole_)) {
    if (body.Role != kRoleController || verified->Requester.Kind != cspidentity::kKindAgent) {
      return base::Fail(ErrAuthenticatedRendezvousController);
    }
  } else if (body.Role != kRoleEndpoint || !verified->Requester.Equal(companionBinding_)) {
    return base::Fail(ErrAuthenticatedRendezvousEndpoint);
  }
  return base::Ok();
}

base::Status authenticatedClientAuthority::checkPostJoinProof(base::ByteSpan payload,
                                                              std::string_view audience,
                                                              WallTime now,
                                                              int64_t continuous) const {
  // The role decides below which party counts as the requester, so the copy must agree with the
  // trust it came from. now_ms is dereferenced later for the retry release and must hold a value
  // by then.
  std::optional<uint64_t> now_ms = continuous::UsableUnixMS(now);
  if (!KnownRole(productRole_) || productRole_ != verifiedTrust_.ProductRole() || !now_ms ||
      continuous < 0 || audience.empty()) {
    return base::Fail(ErrAuthenticatedPostJoinUnavailable);
  }
  const bool controller_product = ControllerProduct(productRole_);
  const std::string_view expected_requester = controller_product ? kRoleController : kRoleEndpoint;

  PostJoinRendezvousRequest request;
  PostJoinRendezvousProof proof;
  PostJoinRendezvousProofBody body;
  // Opens three layers from the outside in: request, proof, body. The short-circuit is needed
  // here, since each decode reads bytes that the one before it filled.
  if (!cspwire::UnmarshalExact(payload, request) || !request.Validate() ||
      !cspwire::UnmarshalExact(request.Proof, proof) ||
      !cspwire::UnmarshalExact(proof.Body, body) || !body.Validate() || body.Audience != audience ||
      body.RequesterRole != expected_requester) {
    return base::Fail(ErrAuthenticatedPostJoinProof);
  }
  if (body.RouteRole != kRoutePrimaryLogin && body.RouteRole != kRouteStatus2Retry) {
    return base::Fail(ErrAuthenticatedPostJoinProof);
  }

  base::Result<cspidentity::Binding> requester = decodeBindingExact(body.RequesterBinding);
  base::Result<cspidentity::Binding> target = decodeBindingExact(body.TargetBinding);
  if (!requester || !target || !(requester->Realm == target->Realm)) {
    return base::Fail(ErrAuthenticatedPostJoinIdentities);
  }
  // The body speaks of requester and target, the capability of agent and Companion. For tw-mobile
  // the agent is the requester; for tw-companion it is the target. The raw bytes are mapped the
  // same way, because the digests below are taken over the bindings as sent, not over a new
  // encoding.
  const cspidentity::Binding& agent = controller_product ? *requester : *target;
  const cspidentity::Binding& companion = controller_product ? *target : *requester;
  const cspwire::ByteString& agent_bytes =
      controller_product ? body.RequesterBinding : body.TargetBinding;
  const cspwire::ByteString& companion_bytes =
      controller_product ? body.TargetBinding : body.RequesterBinding;
  if (agent.Kind != cspidentity::kKindAgent || companion.Kind != cspidentity::kKindCompanion ||
      !companion.Equal(companionBinding_)) {
    return base::Fail(ErrAuthenticatedPostJoinIdentities);
  }

  // Everything is computed before the first verdict.
  base::SecureBytes message(kPostJoinProofDomain.begin(), kPostJoinProofDomain.end());
  // The signed message is the domain, one zero byte and the encoded body. A signer must build
  // exactly these bytes, or the signature does not verify.
  message.push_back(0);
  message.insert(message.end(), proof.Body.begin(), proof.Body.end());
  const bool signature_ok =
      primitives::Ed25519Verify(requester->IdentityKey, message, proof.Signature);
  base::Wipe(message);

  // The key comes from the Companion binding just matched with the stored one, so a capability
  // signed by another Companion fails here.
  base::Result<csppostjoin::RegistryVerifiedCapability> capability =
      csppostjoin::VerifyRegistryCapability(body.Capability, companion.IdentityKey);
  // A failed capability hands its error on, so a projection that holds a value implies a
  // capability that does too. The retry release check relies on this when it dereferences
  // `capability`.
  base::Result<csppostjoin::RegistryCapabilityProjection> projection =
      capability
          ? capability->Projection()
          : base::Result<csppostjoin::RegistryCapabilityProjection>(base::Fail(capability.error()));

  // Starts as a failure, so a missing verified connection and a refused snapshot end in the same
  // verdict.
  base::Result<cspconnectioninfo::IssuanceSnapshot> snapshot =
      base::Fail(ErrAuthenticatedPostJoinConnectionInfo);
  if (verifiedConnection_) {
    snapshot =
        controller_product
            ? verifiedConnection_->RouteVerificationSnapshotAt(verifiedTrust_, now, continuous)
            : verifiedConnection_->IssuanceSnapshotAt(verifiedTrust_, now, continuous);
  }
  const Id agent_digest = primitives::Sha256(agent_bytes);
  const Id companion_digest = primitives::Sha256(companion_bytes);
  const cspconnectioninfo::ServiceRoutingManifestBody manifest = verifiedTrust_.Manifest();
  const std::optional<Id> manifest_digest = DigestOf(manifest);
  const RegistryTrustBundle bundle = verifiedTrust_.RegistryBundle();
  const std::optional<Id> bundle_digest = DigestOf(bundle);
  const cspconnectioninfo::ArtifactRootEntry root = verifiedTrust_.Root();

  // The order of these returns fixes which error is reported when several things are wrong: a
  // proof with both a bad signature and a bad capability reports the signature.
  if (!signature_ok) return base::Fail(ErrAuthenticatedPostJoinSignature);
  if (!projection) return base::Fail(ErrAuthenticatedPostJoinSignedCapability);
  // A release is demanded only of a controller on the retry route; a Companion on that route skips
  // this step.
  if (body.RouteRole == kRouteStatus2Retry && body.RequesterRole == kRoleController &&
      !csppostjoin::VerifyRegistryRetryRelease(body.RetryRelease, *capability,
                                               companion.IdentityKey, *now_ms)) {
    return base::Fail(ErrAuthenticatedPostJoinRetryRelease);
  }
  // The comparisons below dereference the snapshot and both digests, so these two tests must stay
  // ahead of them.
  if (!snapshot) return base::Fail(ErrAuthenticatedPostJoinConnectionInfo);
  if (!manifest_digest || !bundle_digest) {
    return base::Fail(ErrAuthenticatedPostJoinServiceEncoding);
  }
  const csppostjoin::RouteCapabilityBody& cap = projection->Body;
  // The route asked for must be the one the capability was signed for: a retry capability
  // presented for the primary login stops here.
  if (cap.Audience.text() != audience || body.RouteRole != cap.Role ||
      !Equal32(primitives::Sha256(body.Capability), projection->Digest)) {
    return base::Fail(ErrAuthenticatedPostJoinCapability);
  }
  // Both binding digests come from the proof's own body, so a capability issued for one agent does
  // not pass inside another agent's proof.
  bool parent = Equal32(cap.ParentConnectionInfoID, snapshot->ConnectionInfoID);
  parent &= Equal32(cap.ParentEnvelopeSHA256, snapshot->EnvelopeSHA256);
  parent &= Equal32(cap.AgentBindingSHA256, agent_digest);
  parent &= Equal32(cap.CompanionBindingSHA256, companion_digest);
  if (!parent) return base::Fail(ErrAuthenticatedPostJoinParent);

  const csppostjoin::ArtifactServiceAuthority& a = projection->Authority;
  // Root, manifest and bundle values are compared with the trust, the artifact update, build and
  // channel with the snapshot, and the endpoints with the copied identifiers. One difference
  // rejects the proof, and the error does not say which.
  bool context = a.Audience.text() == audience;
  context &= a.ArtifactRootEpoch == root.RootEpoch;
  context &= SameBytes(a.ArtifactRootKeyID, root.RootKeyID);
  context &= Equal32(a.ArtifactUpdateSHA256, snapshot->ArtifactUpdateSHA256);
  context &= Equal32(a.ArtifactBuildID, snapshot->ArtifactBuildID);
  context &= a.ArtifactChannel == snapshot->ArtifactChannel;
  context &= a.ServiceManifestRevision == manifest.ManifestRevision;
  context &= Equal32(a.ServiceManifestSHA256, *manifest_digest);
  context &= a.RegistryBundleRevision == bundle.Revision;
  context &= Equal32(a.RegistryBundleSHA256, *bundle_digest);
  context &= SameBytes(a.PreferredRegistryKeyID, bundle.PreferredKeyID);
  context &= Equal32(a.RegistryEndpointID, endpointID_);
  context &= Equal32(a.RelayEndpointID, relayEndpointID_);
  if (!context) return base::Fail(ErrAuthenticatedPostJoinContext);
  return base::Ok();
}

// Null when the client's authority is of another kind or absent. The pointer is borrowed, so the
// client must be kept while it is used.
const authenticatedClientAuthority* authenticatedAuthorityOf(const Client& client) {
  return dynamic_cast<const authenticatedClientAuthority*>(client.parts().authority.get());
}

}  // namespace cspregistryv2
