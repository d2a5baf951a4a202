/*
 * Assembles the authority a Companion issues under and checks it again at use.
 * NewVerifiedProducerTrust builds a record from verified objects but without a security node;
 * SelectSecurityNodeAt then returns a completed copy. Two levels of check follow from this:
 * validServiceAt covers the part that exists from the start, and validAt adds the node. Accessors
 * that go through Structured therefore give empty values or errors until a node has been selected.
 */
#include "companion-e2ee/cspconnectioninfo/verified_producer_trust.h"

#include <algorithm>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspconnectioninfo/record_checks.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspconnectioninfo {

// Testing this side for zero is enough: if it is not zero and the digests match, the other isn't
// zero either.
bool ProducerAuthorityIdentity::Equal(const ProducerAuthorityIdentity& other) const {
  return !AllZero(digest) && base::ConstantTimeEqual(digest, other.digest);
}

// Checks everything except the security node. Without with_time, t_ms is ignored and only the
// structure counts, so an expired record can still pass.
base::Status VerifiedProducerTrust::validServiceAt(uint64_t t_ms, bool with_time) const {
  // Besides presence, this ties the parts together: root, manifest and bundle must name one
  // audience, the manifest must be for the Companion's realm, and each endpoint must offer its own
  // service.
  bool structure =
      !AllZero(artifact_build_id_) && !AllZero(artifact_update_sha256_) && !channel_.empty() &&
      companion_.Validate() && companion_.Kind == cspidentity::kKindCompanion &&
      !root_.Audience.empty() && root_.RootEpoch != 0 && manifest_.Audience == root_.Audience &&
      registry_bundle_.Audience == root_.Audience && manifest_.Realm == companion_.Realm &&
      registry_endpoint_.Service == kServicePublicIdentity &&
      relay_endpoint_.Service == kServiceRelayFrame && maximum_expires_at_ms_ != 0 &&
      SignedUpdateShape(manifest_envelope_) && SignedUpdateShape(registry_bundle_envelope_);
  if (!structure) return base::Fail(ErrProducerAuthorityUnavailable);
  if (!with_time) return base::Ok();
  std::optional<continuous::WallTime> t = continuous::WallTimeOfMS(t_ms);
  // Both ends of each window are inclusive: a time equal to NotAfterMS passes and one millisecond
  // later fails. The test of t must stay ahead of the dereference in the last operand.
  if (t_ms > continuous::kMaxUnixMS || t_ms < root_.NotBeforeMS || t_ms > root_.NotAfterMS ||
      t_ms < manifest_.NotBeforeMS || t_ms > manifest_.ExpiresAtMS ||
      t_ms > maximum_expires_at_ms_ || !t ||
      !registry_bundle_.ValidateAt(*t, registry_bundle_.Revision)) {
    return base::Fail(ErrProducerAuthorityExpired);
  }
  return base::Ok();
}

// Runs the service checks first, both to report their more specific errors and because the node
// check below relies on them.
base::Status VerifiedProducerTrust::validAt(uint64_t t_ms, bool with_time) const {
  TW_RETURN_IF_ERROR(validServiceAt(t_ms, with_time));
  // The relay endpoint must be the node's own, so replacing one without the other makes the record
  // fail. The time dereference is sound because validServiceAt has already refused a time without
  // a wall-clock value.
  if (!security_node_.sealed() ||
      !base::ConstantTimeEqual(security_node_.Endpoint().EndpointID, relay_endpoint_.EndpointID) ||
      (with_time && !security_node_.RequireCurrentAt(*continuous::WallTimeOfMS(t_ms)))) {
    return base::Fail(ErrProducerSecurityNodeUnavailable);
  }
  return base::Ok();
}

std::string VerifiedProducerTrust::ProductRole() const {
  return Structured() ? std::string(kRoleCompanion) : std::string();
}

std::string VerifiedProducerTrust::Channel() const {
  return Structured() ? channel_ : std::string();
}

std::array<uint8_t, 32> VerifiedProducerTrust::ArtifactUpdateSHA256() const {
  return Structured() ? artifact_update_sha256_ : std::array<uint8_t, 32>{};
}

// A connection may outlive neither the service authority nor the node statement, so the earlier
// expiry wins: limits of 1000 and 800 give 800. An incomplete record gives 0, which leaves no room
// for any expiry.
uint64_t VerifiedProducerTrust::MaximumConnectionExpiryMS() const {
  if (!Structured()) return 0;
  return std::min(maximum_expires_at_ms_, security_node_.body().ExpiresAtMS);
}

// An incomplete record matches nothing, even the binding it was built with.
bool VerifiedProducerTrust::MatchesCompanion(const cspidentity::Binding& binding) const {
  return Structured() && companion_.Equal(binding);
}

base::Result<std::pair<ServiceRoutingManifestEnvelope, RegistryBundleUpdateEnvelope>>
VerifiedProducerTrust::ProducerEnvelopeObjects() const {
  if (!Structured()) return base::Fail(ErrProducerAuthorityUnavailable);
  return std::make_pair(manifest_envelope_, registry_bundle_envelope_);
}

// Hashes the exact encoding of the whole record, node statement included, so selecting a node with
// a different statement changes the identity. No clock is consulted: the identity stays the same
// as time passes and can still be computed after expiry.
base::Result<ProducerAuthorityIdentity> VerifiedProducerTrust::AuthorityIdentity() const {
  if (!Structured()) return base::Fail(ErrProducerAuthorityUnavailable);
  ProducerAuthorityIdentityBody body;
  // Domain and version are hashed with the rest, so changing either changes the identity of every
  // authority.
  body.Domain = std::string(kProducerAuthorityIdentityDomain);
  body.Version = 1;
  body.ProductRole = std::string(kRoleCompanion);
  body.ArtifactBuildID = cspwire::ByteString(artifact_build_id_);
  body.Channel = channel_;
  body.Companion = companion_;
  body.Root = root_;
  body.Manifest = manifest_;
  body.RegistryBundle = registry_bundle_;
  body.RegistryEndpoint = registry_endpoint_;
  body.RelayEndpoint = relay_endpoint_;
  body.ManifestEnvelope = manifest_envelope_;
  body.RegistryBundleEnvelope = registry_bundle_envelope_;
  body.MaximumExpiresAtMS = maximum_expires_at_ms_;
  body.SecurityNodeStatement = cspwire::ByteString(security_node_.StatementBytes());
  base::SecureBytes encoded;
  if (!cspwire::MarshalExactTo(body, encoded) || encoded.empty()) {
    return base::Fail(ErrProducerAuthorityIdentityUnavailable);
  }
  ProducerAuthorityIdentity identity;
  identity.digest = primitives::Sha256(encoded);
  return identity;
}

base::Status VerifiedProducerTrust::RequireCurrentAt(continuous::WallTime at) const {
  std::optional<uint64_t> at_ms = continuous::UsableUnixMS(at);
  if (!at_ms) return base::Fail(ErrProducerAuthorityUnavailable);
  return validAt(*at_ms, true);
}

base::Result<VerifiedProducerTrust> VerifiedProducerTrust::SelectSecurityNodeAt(
    const VerifiedSecurityNodeTrust& node, continuous::WallTime at) const {
  std::optional<uint64_t> at_ms = continuous::UsableUnixMS(at);
  // Asks for validServiceAt rather than validAt, because a record fresh from
  // NewVerifiedProducerTrust has no node and would fail the fuller check. It also lets an already
  // selected node be replaced.
  if (!at_ms || !validServiceAt(*at_ms, true) || !node.RequireCurrentAt(at)) {
    return base::Fail(ErrSelectedSecurityNodeUnavailable);
  }
  // The node passed in may have been verified under another authority, so only its statement bytes
  // are used, and they are verified again under this one.
  auto verified = VerifySecurityNodeForProducerAt(node.StatementBytes(), *this, at);
  if (!verified ||
      base::ConstantTimeEqual(verified->Endpoint().EndpointID, registry_endpoint_.EndpointID)) {
    return base::Fail(ErrSelectedSecurityNodeRejected);
  }
  VerifiedProducerTrust out = *this;
  // Endpoint and node are replaced together, as validAt compares their IDs. The endpoint is copied
  // before the move empties its source.
  out.relay_endpoint_ = verified->Endpoint();
  out.security_node_ = std::move(*verified);
  return out;
}

base::Result<VerifiedProducerTrust> NewVerifiedProducerTrust(
    const ArtifactTrustProfile& profile, const cspidentity::Binding& companion, uint64_t at_ms,
    const ServiceRoutingManifestEnvelope& manifest_envelope,
    const RegistryBundleUpdateEnvelope& bundle_envelope, base::ByteSpan registry_endpoint_id,
    const FixedServiceEndpoint& relay_endpoint) {
  TW_ASSIGN_OR_RETURN(producerAuthorityObjects objects,
                      verifyRegistryServiceAuthorityObjects(
                          profile, kRoleCompanion, at_ms, companion.Realm, manifest_envelope,
                          bundle_envelope, registry_endpoint_id, /*registry_discovery=*/false));
  // The length must be checked before the copy below, which writes into a fixed array of 32 bytes
  // and would overrun it with a longer ID.
  if (profile.ArtifactBuildID.size() != 32 ||
      !relay_endpoint.validate(profile.Channel, kServiceRelayFrame)) {
    return base::Fail(ErrProducerAuthorityUnavailable);
  }
  VerifiedProducerTrust out;
  std::copy(profile.ArtifactBuildID.begin(), profile.ArtifactBuildID.end(),
            out.artifact_build_id_.begin());
  out.artifact_update_sha256_ = objects.artifactUpdateSHA256;
  out.channel_ = profile.Channel;
  out.companion_ = companion;
  out.root_ = std::move(objects.root);
  out.manifest_ = std::move(objects.manifest);
  out.registry_bundle_ = std::move(objects.bundle);
  out.registry_endpoint_ = std::move(objects.registryEndpoint);
  out.relay_endpoint_ = relay_endpoint;
  out.manifest_envelope_ = manifest_envelope;
  out.registry_bundle_envelope_ = bundle_envelope;
  out.maximum_expires_at_ms_ = objects.maximumExpiresAtMS;
  // The final check stops at the service level because no node is present yet. It is also where
  // the Companion's binding and kind are first checked in this function.
  TW_RETURN_IF_ERROR(out.validServiceAt(at_ms, true));
  return out;
}

base::Result<VerifiedSecurityNodeTrust> VerifySecurityNodeForProducerAt(
    base::ByteSpan statement, const VerifiedProducerTrust& producer, continuous::WallTime now) {
  std::optional<uint64_t> now_ms = continuous::UsableUnixMS(now);
  if (!now_ms || !producer.validServiceAt(*now_ms, true)) {
    return base::Fail(ErrSecurityNodeProducerAuthorityUnavailable);
  }
  // The statement is verified against the hash of the manifest's exact encoding, together with
  // this record's root, bundle, realm, channel and latest expiry. A statement is thus judged under
  // this producer's authority, not on its own.
  auto manifest = cspwire::MarshalExact(producer.manifest_);
  if (!manifest) return base::Fail(ErrSecurityNodeProducerAuthorityUnavailable);
  return verifySecurityNodeStatement(statement, producer.root_, producer.registry_bundle_,
                                     primitives::Sha256(*manifest), producer.manifest_.Realm,
                                     producer.channel_, producer.maximum_expires_at_ms_, now);
}

}  // namespace cspconnectioninfo
