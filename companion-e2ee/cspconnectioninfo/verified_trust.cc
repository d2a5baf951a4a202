/*
 * Ties a received connection to the build's own artifact profile and packs the proven parts into
 * one trust value. VerifyArtifactTrust reads the body at the given time, decodes the profile, has
 * verifyConnectionAuthorityObjects prove the Registry service authority and the Security node, and
 * then compares the body's references and the freshness context with what was proven. The result
 * is filled in only after all of these pass. It shares the connection's freshness context, so
 * later freshness calls on the trust act on the same state.
 */
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"

#include <algorithm>

#include "companion-e2ee/cspconnectioninfo/record_checks.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspconnectioninfo {

namespace {

// The profile roles that may verify a Companion's connection information.
bool ConnectionRole(std::string_view role) {
  return role == kRoleLink || role == kRoleMobile || role == kRoleCompanion;
}

}  // namespace

base::Result<producerAuthorityObjects> verifyConnectionAuthorityObjects(
    const ArtifactTrustProfile& profile, std::string_view role, uint64_t current_ms,
    const cspconnectioninfo::Body& body) {
  if (body.SecurityNodeStatement.empty()) {
    return base::Fail(ErrConnectionSecurityNodeStatementRequired);
  }
  // The binding and the role are settled before the Registry authority is verified. A desktop
  // profile, for example, ends here even when the rest of the deployment is valid.
  if (!body.Companion.Validate() || body.Companion.Kind != cspidentity::kKindCompanion ||
      !ConnectionRole(profile.ProductRole)) {
    return base::Fail(ErrConnectionSecurityNodeRole);
  }
  // The realm, envelopes and endpoint ID come from the body, which is still unproven, and are
  // checked against the profile. A failure returns with its own error, not one of this function's.
  TW_ASSIGN_OR_RETURN(producerAuthorityObjects objects,
                      verifyRegistryServiceAuthorityObjects(
                          profile, role, current_ms, body.Companion.Realm, body.ManifestEnvelope,
                          body.RegistryBundleEnvelope, body.RegistryEndpoint.EndpointID,
                          /*registry_discovery=*/false));

  std::optional<continuous::WallTime> at = continuous::WallTimeOfMS(current_ms);
  if (!at) return base::Fail(ErrConnectionSecurityNodeAuthority);
  // The statement is checked against the root, bundle and manifest digest proven above, not
  // against the body's references to them, and under the authority's own latest expiry.
  base::Result<VerifiedSecurityNodeTrust> node = verifySecurityNodeStatement(
      body.SecurityNodeStatement, objects.root, objects.bundle, objects.manifestSHA256,
      objects.manifest.Realm, profile.Channel, objects.maximumExpiresAtMS, *at);
  // The test of node must stay first because the later operands dereference it. The Relay must be
  // the endpoint the statement names and must differ from the Registry endpoint. A statement that
  // expires together with the connection passes; one that ends a millisecond earlier does not.
  if (!node || !Equal32(node->Endpoint().EndpointID, body.RelayEndpoint.EndpointID) ||
      base::ConstantTimeEqual(body.RegistryEndpoint.EndpointID, body.RelayEndpoint.EndpointID) ||
      node->body().ExpiresAtMS < body.ExpiresAtMS) {
    return base::Fail(ErrConnectionSecurityNodeAuthority);
  }
  // The endpoint is taken from the statement, since only the ID of the body's copy was compared.
  // It must be read before the node is moved from.
  objects.relayEndpoint = node->Endpoint();
  objects.securityNode = std::move(*node);
  return objects;
}

base::Result<VerifiedTrust> VerifyArtifactTrust(const VerifiedConnection& connection,
                                                const VerifiedArtifactProfile& profile,
                                                std::string_view role, uint64_t current_ms) {
  base::Result<Body> body = connection.bodyAt(current_ms);
  // An empty or expired connection and a time above the Unix millisecond limit share one error.
  if (!body || current_ms > continuous::kMaxUnixMS)
    return base::Fail(ErrConnectionTrustVerification);
  base::Result<ArtifactTrustProfile> decoded = profile.decode();
  if (!decoded) return base::Fail(ErrArtifactProfile);
  const ArtifactTrustProfile& p = *decoded;
  base::Result<producerAuthorityObjects> objects =
      verifyConnectionAuthorityObjects(p, role, current_ms, *body);
  // The specific stage error is replaced by a single text here. Calling
  // verifyConnectionAuthorityObjects directly shows which stage refused.
  if (!objects) return base::Fail(ErrConnectionSignedAuthority);

  const Body& b = *body;
  const producerAuthorityObjects& o = *objects;
  const RegistryTrustReference& trust = b.RegistryTrust;
  const ServiceManifestReference& manifest = b.ServiceManifest;
  // The references are the body's own claims, so each one must match the object that was proven.
  // The producer's build ID is held only to its length of 32 bytes, which the Fixed32 conversion
  // below relies on, while its channel must equal the profile's.
  bool references =
      trust.Audience == o.root.Audience && trust.RootEpoch == o.root.RootEpoch &&
      Equal32(trust.RootKeyID, o.root.RootKeyID) && manifest.Audience == o.manifest.Audience &&
      manifest.RootEpoch == o.manifest.RootEpoch &&
      Equal32(manifest.RootKeyID, o.manifest.RootKeyID) &&
      manifest.ManifestRevision == o.manifest.ManifestRevision &&
      Equal32(manifest.ManifestSHA256, o.manifestSHA256) &&
      trust.BundleRevision == o.bundle.Revision && Equal32(trust.BundleSHA256, o.bundleSHA256) &&
      Equal32(trust.PreferredKeyID, o.bundle.PreferredKeyID) &&
      b.ProducerArtifactBuildID.size() == 32 && b.ProducerArtifactChannel == p.Channel;
  if (!references) return base::Fail(ErrConnectionAuthorityReferences);

  const std::shared_ptr<FreshContext>& fresh = connection.fresh();
  if (!fresh) return base::Fail(ErrConnectionFreshness);
  FreshContext::State state = fresh->state();
  // ID and expiry together bind the context to this connection. A context with the same ID but an
  // expiry one millisecond shorter is refused, as its deadline would belong to another record.
  if (!Equal32(b.ConnectionInfoID, state.connectionInfoID) || b.ExpiresAtMS != state.expiresAtMS) {
    return base::Fail(ErrConnectionFreshness);
  }

  VerifiedTrust out;
  out.product_role_ = p.ProductRole;
  out.artifact_update_sha256_ = o.artifactUpdateSHA256;
  // Both are 32 bytes: the profile's by root selection, the producer's by the checks above.
  out.artifact_build_id_ = Fixed32(p.ArtifactBuildID).value_or(std::array<uint8_t, 32>{});
  out.artifact_channel_ = p.Channel;
  out.producer_artifact_build_id_ =
      Fixed32(b.ProducerArtifactBuildID).value_or(std::array<uint8_t, 32>{});
  out.producer_artifact_channel_ = b.ProducerArtifactChannel;
  out.connection_info_id_.assign(b.ConnectionInfoID.begin(), b.ConnectionInfoID.end());
  out.route_handle_.assign(b.RouteHandle.begin(), b.RouteHandle.end());
  out.connection_expires_at_ms_ = b.ExpiresAtMS;
  out.fresh_ = fresh;
  out.companion_ = b.Companion;
  out.root_ = o.root;
  out.manifest_ = cloneManifest(o.manifest);
  out.registry_bundle_ = o.bundle;
  out.registry_endpoint_ = o.registryEndpoint;
  out.relay_endpoint_ = o.relayEndpoint;
  out.security_node_ = o.securityNode;
  return out;
}

base::Status VerifiedTrust::RequireFreshContext(continuous::WallTime now,
                                                int64_t continuous_reading) const {
  std::optional<uint64_t> now_ms = continuous::UsableUnixMS(now);
  // An unusable wall time or an empty trust is reported as unavailable, before the shared context
  // is touched.
  if (!now_ms || !fresh_) return base::Fail(ErrConnectionFreshnessUnavailable);
  return fresh_->requireCurrent(connection_info_id_, *now_ms, continuous_reading);
}

base::Status VerifiedTrust::RequireFreshContextSample(continuous::WallClock* wall,
                                                      continuous::Clock* clock) const {
  // The context takes both readings itself, so only its presence is checked here, and the error
  // differs from the one in RequireFreshContext.
  if (!fresh_) return base::Fail(ErrFreshnessUnavailable);
  return fresh_->requireCurrentSample(connection_info_id_, wall, clock);
}

base::Bytes VerifiedTrust::ConnectionInfoID() const { return connection_info_id_; }

base::Bytes VerifiedTrust::RouteHandle() const { return route_handle_; }

bool VerifiedTrust::MatchesCompanion(const cspidentity::Binding& binding) const {
  return companion_.Equal(binding);
}

bool VerifiedTrust::AllowsRegistryResolvedAddress(const IPAddress& address) const {
  return registry_endpoint_.allowsResolvedAddress(address);
}

std::function<bool(const IPAddress&)> VerifiedTrust::RegistryAddressFilter() const {
  // The lambda holds a whole copy of the trust, so it stays valid after this object is gone;
  // capturing this would dangle. It judges addresses only and does not check freshness.
  return [trust = *this](const IPAddress& address) {
    return trust.AllowsRegistryResolvedAddress(address);
  };
}

}  // namespace cspconnectioninfo
