// Signed security node statements: the Registry vouches for one configured security relay under
// the bootstrap trust it was deployed with, for at most fifteen minutes.

#include "base/primitives/hash.h"
#include "companion-e2ee/cspconnectioninfo/host_rules.h"
#include "companion-e2ee/cspconnectioninfo/security_node_trust.h"
#include "companion-e2ee/cspregistrytrust/security_node_statement_body.h"
#include "companion-e2ee/cspregistryv2/internal_bytes.h"
#include "companion-e2ee/cspregistryv2/operations/relay_recommendation.h"
#include "companion-e2ee/cspregistryv2/server/internal_helpers.h"
#include "companion-e2ee/cspregistryv2/server/postgres_nodes.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {
namespace {

using detail::CurrentAt;
using detail::Equal32;

}  // namespace

// True only when the relay trust kept in the state and the deployed bootstrap trust describe the
// same authority: artifact root, accepted realm, service manifest, Registry bundle, update digest
// and Registry endpoint. The result does not tell which comparison failed, and
// signConfiguredSecurityNode turns any mismatch into ErrRelayNodeNotAdmitted.
bool securityNodeAuthorityMatches(const State& state,
                                  const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust) {
  const RelayTrustState& relay = state.RelayTrust;
  if (!relay.Configured() || !relay.Validate()) return false;
  const cspconnectioninfo::ArtifactRootEntry root = trust.Root();
  // The key ID lengths are compared first, so the constant-time comparison is given two spans of
  // equal size.
  if (relay.Audience != root.Audience || relay.ArtifactRootEpoch != root.RootEpoch ||
      relay.ArtifactRootKeyID.size() != root.RootKeyID.size() ||
      !base::ConstantTimeEqual(relay.ArtifactRootKeyID, root.RootKeyID)) {
    return false;
  }
  const cspconnectioninfo::ServiceRoutingManifestBody manifest = trust.Manifest();
  if (!realmAccepted(state, manifest.Realm.text())) return false;
  // The digest is taken over the manifest encoded again here. A manifest with the same revision
  // but different content therefore still fails.
  auto manifest_bytes = cspwire::MarshalExact(manifest);
  if (!manifest_bytes || relay.ServiceManifestRevision != manifest.ManifestRevision ||
      !Equal32(relay.ServiceManifestSHA256, primitives::Sha256(*manifest_bytes))) {
    return false;
  }
  const cspregistrytrust::RegistryTrustBundle bundle = trust.RegistryBundle();
  auto bundle_bytes = cspwire::MarshalExact(bundle);
  // The bundle is held to the same rule as the manifest, and both sides must also prefer the same
  // Registry key.
  if (!bundle_bytes || relay.RegistryBundleRevision != bundle.Revision ||
      !Equal32(relay.RegistryBundleSHA256, primitives::Sha256(*bundle_bytes)) ||
      !Equal32(relay.PreferredRegistryKeyID, bundle.PreferredKeyID)) {
    return false;
  }
  // An unsealed trust has no update digest, and all zero never matches.
  const std::array<uint8_t, 32> update = trust.ArtifactUpdateSHA256();
  if (!trust.sealed() || !Equal32(relay.ArtifactUpdateSHA256, update)) return false;
  const cspconnectioninfo::FixedServiceEndpoint registry = trust.RegistryEndpoint();
  // Agreement on the documents is not enough: the state must also list the endpoint ID of the
  // Registry that the trust names.
  return relayEndpointTrusted(state.RegistryEndpointIDs, registry.EndpointID);
}

// Builds and signs the statement for a node already read through this transaction. The time is
// read before the body is built and again after signing, so a signature that took too long, or a
// clock that moved back, yields an error instead of a statement.
base::Result<base::Bytes> signConfiguredSecurityNode(
    postgresRequestTx& tx, const Engine& engine, const ValidNow& valid_now, const State& state,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust,
    const configuredSecurityNode& node) {
  // A missing reader and a reading of 0 are treated alike. The reader made in Service::execute
  // returns 0 when the wall clock is unusable or has gone back.
  const uint64_t now = valid_now ? valid_now() : 0;
  if (now == 0) return base::Fail(ErrRelayNodeNotAdmitted);
  if (!CurrentAt(trust, now) || trust.Channel() != node.channel ||
      !securityNodeAuthorityMatches(state, trust)) {
    return base::Fail(ErrRelayNodeNotAdmitted);
  }
  const EngineSettings& settings = engine.settings();
  // An end date that cannot be expressed in milliseconds becomes 0, which pulls the expiry down to
  // 0 and makes the check below fail.
  const uint64_t key_not_after = continuous::UsableUnixMS(settings.not_after).value_or(0);
  uint64_t expiry = std::min(key_not_after, trust.MaximumStatementExpiryMS());
  // The comparison keeps now plus the lifetime from passing kMaxUnixMS. With a key good for 5 more
  // minutes and a trust good for 10, the statement lasts 5; when both last for hours, the lifetime
  // limit decides.
  if (now <= continuous::kMaxUnixMS - kMaxStatementLifetimeMS) {
    expiry = std::min(expiry, now + kMaxStatementLifetimeMS);
  }
  // An expiry equal to the current time is refused too, so a signed statement spans at least one
  // millisecond.
  if (now >= expiry) return base::Fail(ErrPostgresDecisionData);

  auto endpoint = cspwire::MarshalExact(node.endpoint);
  if (!endpoint) return base::Fail(ErrPostgresDecisionData);
  cspregistrytrust::SecurityNodeStatementBody body;
  body.Domain = std::string(cspregistrytrust::kNodeStatementDomain);
  body.Version = 1;
  body.Audience = state.RelayTrust.Audience;
  body.Channel = node.channel;
  body.Realm = trust.Manifest().Realm;
  // Audience and manifest digest come from the state. They may stand beside the trust's realm
  // because securityNodeAuthorityMatches has just found both sides equal.
  body.ServiceManifestSHA256 = state.RelayTrust.ServiceManifestSHA256;
  body.RegistryKeyID = cspwire::ByteString(engine.key_id());
  body.NodeID = node.node.ID;
  body.NodeKeySHA256 = cspwire::ByteString(node.node.Key);
  body.NodeRevision = node.node.Revision;
  body.EndpointCBOR = cspwire::ByteString(*endpoint);
  body.IssuedAtMS = now;
  body.NotBeforeMS = now;
  body.ExpiresAtMS = expiry;
  auto signing = cspconnectioninfo::SecurityNodeStatementSigningBytes(body);
  if (!signing || !settings.authority) return base::Fail(ErrNodeSignerUnavailable);
  // The bytes that are signed are the same bytes placed in the envelope below. Encoding the body a
  // second time for the envelope would let the two drift apart.
  auto signature = settings.authority->SignRegistrySecurityNodeStatement(signing->body);
  if (!signature) return base::Fail(ErrNodeSignerUnavailable);
  cspwire::Envelope envelope{cspwire::ByteString(signing->body), cspwire::ByteString(*signature)};
  auto statement = cspwire::MarshalExact(envelope);

  // The reader can be called without a check here, because a missing one already ended the call
  // above. A second reading of 0 is below the first and fails as well.
  const uint64_t now2 = valid_now();
  if (!statement || statement->size() > cspconnectioninfo::kMaxNodeStatementSize || now2 < now ||
      !body.ValidateAt(now2) || !CurrentAt(trust, now2) || tx.context().Done()) {
    return base::Fail(ErrPostgresDecisionData);
  }
  return std::move(*statement);
}

// Finds the node by endpoint ID and hands it to the signer. Only an unavailable database is
// translated, with the request's context; other errors pass unchanged, so that
// applySecurityNodeTrust can still recognise a refusal among them.
base::Result<base::Bytes> issueSecurityNodeStatement(
    postgresRequestTx& tx, const Engine& engine, const ValidNow& valid_now, const State& state,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust,
    const std::array<uint8_t, 32>& endpoint_id) {
  auto node = securityNodeByEndpointID(tx, endpoint_id);
  if (!node) {
    if (base::Is(node.error(), ErrPostgresUnavailable)) {
      return base::Fail(securityNodeStorageError(tx.context(), "node-read", node.error()));
    }
    return base::Fail(node.error());
  }
  return signConfiguredSecurityNode(tx, engine, valid_now, state, trust, *node);
}

// Answers a client's request for a node statement. A malformed request, a foreign channel or a
// refused node gives a default NodeAnswer, while an error is returned only for failures that
// nodeRefusal does not accept as refusals.
base::Result<NodeAnswer> applySecurityNodeTrust(postgresRequestTx& tx, const Engine& engine,
                                                const ValidNow& valid_now, const State& state,
                                                const ServiceRequest& request) {
  SecurityNodeTrustRequest asked;
  const auto& authority = engine.settings().security_node_authority;
  if (!cspwire::UnmarshalExact(request.Payload, asked) || !asked.Validate() || !authority ||
      authority->Channel() != asked.Channel) {
    return NodeAnswer{};
  }
  std::array<uint8_t, 32> endpoint_id{};
  // Without an endpoint ID the node is looked up by channel, host and port, and the ID found then
  // takes the same path as one sent by the client.
  if (asked.EndpointID.empty()) {
    auto found = securityNodeAddressID(tx, asked.Channel, asked.Host, asked.Port);
    if (!found) {
      if (nodeRefusal(found.error())) return NodeAnswer{};
      return base::Fail(found.error());
    }
    endpoint_id = *found;
  } else {
    // The copy reads exactly 32 bytes, so it depends on asked.Validate() above to admit no other
    // non-empty length.
    std::copy_n(asked.EndpointID.begin(), 32, endpoint_id.begin());
  }
  auto statement = issueSecurityNodeStatement(tx, engine, valid_now, state, *authority, endpoint_id);
  if (!statement) {
    if (nodeRefusal(statement.error())) return NodeAnswer{};
    return base::Fail(statement.error());
  }
  return NodeAnswer{true, std::move(*statement)};
}

}  // namespace cspregistryv2
