/*
 * Turns a signed test deployment into the database rows a Registry reads: one policy row and a
 * pair of rows for each security node. PolicyOf verifies the deployment and derives the policy
 * from the verified snapshot. InsertSecurityNode writes a node inside a transaction that its
 * caller owns, and InTransaction opens that transaction, commits it or lets it roll back. Both
 * public functions go through these helpers, so a failed seed leaves no row behind.
 */
#include "testing/postgres/registry_seed.h"

#include <exception>
#include <pqxx/pqxx>

#include "companion-e2ee/cspregistryv2/server/postgres.h"
#include "companion-e2ee/cspregistryv2/server/postgres_engine.h"
#include "companion-e2ee/cspregistryv2/server/state.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/trust/verified_deployment.h"

namespace postgresseed {
namespace {

using cspregistryv2::Bytea;

// The relay trust a controller records for the deployment's connection information: the chain
// it verified, with the artifact update that marks post-Join trust.
base::Result<cspregistryv2::RegistryPolicy> PolicyOf(const trust::Deployment& d) {
  const trust::VerifiedDeployment verified = trust::VerifyDeployment(d, 1);
  // The trust fields below come from this verified snapshot; only the realm and the preferred
  // key's public half are taken from the deployment itself.
  TW_ASSIGN_OR_RETURN(cspconnectioninfo::IssuanceSnapshot snapshot,
                      verified.connection.RouteVerificationSnapshotAt(verified.trust, d.Now(), 1));
  // The snapshot names the preferred key by ID only, so its public key is looked up in the bundle.
  // The pointer refers into d.bundle.Keys and is valid as long as `d` is.
  const cspregistrytrust::RegistryTrustKey* preferred = nullptr;
  for (const auto& key : d.bundle.Keys) {
    if (key.KeyID == cspwire::ByteString(snapshot.PreferredKeyID)) preferred = &key;
  }
  if (preferred == nullptr) return base::Fail("the deployment's bundle lacks its preferred key");

  cspregistryv2::RegistryPolicy policy;
  policy.AcceptRealms.push_back(d.manifest.Realm.text());
  // A reference, so the assignments fill the policy in place.
  cspregistryv2::RelayTrustState& t = policy.RelayTrust;
  t.Domain = std::string(cspregistryv2::kRelayTrustDomain);
  t.Audience = snapshot.Audience;
  t.ArtifactRootEpoch = snapshot.RootEpoch;
  t.ArtifactRootKeyID = cspwire::ByteString(snapshot.RootKeyID);
  t.ServiceManifestRevision = snapshot.ManifestRevision;
  t.ServiceManifestSHA256 = cspwire::ByteString(snapshot.ManifestSHA256);
  t.RegistryBundleRevision = snapshot.BundleRevision;
  t.RegistryBundleSHA256 = cspwire::ByteString(snapshot.BundleSHA256);
  t.PreferredRegistryKeyID = cspwire::ByteString(snapshot.PreferredKeyID);
  t.PreferredRegistryPublicKey = preferred->PublicKey;
  t.ArtifactUpdateSHA256 = cspwire::ByteString(snapshot.ArtifactUpdateSHA256);
  // Validated only once every field above is set; an error here ends the seed before a connection
  // is opened.
  TW_RETURN_IF_ERROR(t.Validate());
  policy.RegistryEndpointIDs.push_back(cspwire::ByteString(snapshot.RegistryEndpointID));
  // The service turns the row into its base state, so a row it would refuse is refused here.
  TW_RETURN_IF_ERROR(policy.state());
  return policy;
}

base::Status InsertSecurityNode(pqxx::work& tx, std::string_view node_id,
                                const cspconnectioninfo::FixedServiceEndpoint& endpoint,
                                std::string_view channel) {
  // Checked before the first statement, so the caller gets this text and not a database error.
  if (endpoint.NodeKeySHA256.empty()) return base::Fail("a security node names its node key");
  // The endpoint is stored twice: host and port as columns, and the whole of it in its exact
  // encoding.
  TW_ASSIGN_OR_RETURN(base::Bytes encoded, cspwire::MarshalExact(endpoint));
  const std::string id(node_id);
  // Both inserts carry the same node ID, and this row also names the endpoint's ID. They belong in
  // one transaction, as a node with only one of them is half configured.
  tx.exec_params(
      "INSERT INTO tw_registry_relay_nodes (node_id, key_sha256, roles, operator_blocked, "
      "revision, security_endpoint_id) VALUES ($1, $2, 1, false, 1, $3)",
      id, Bytea(endpoint.NodeKeySHA256), Bytea(endpoint.EndpointID));
  tx.exec_params(
      "INSERT INTO tw_registry_security_endpoints (node_id, channel, host, port, endpoint_cbor) "
      "VALUES ($1, $2, $3, $4, $5)",
      id, std::string(channel), endpoint.Host, static_cast<int64_t>(endpoint.Port), Bytea(encoded));
  return base::Ok();
}

// Runs `fill` in one transaction that commits only when it succeeds.
template <typename Fill>
base::Status InTransaction(const std::string& conninfo, Fill fill) {
  try {
    pqxx::connection c(conninfo);
    pqxx::work tx(c);
    // An early return destroys `tx` without a commit, which rolls back whatever `fill` had
    // written. An exception has the same effect.
    TW_RETURN_IF_ERROR(fill(tx));
    tx.commit();
    return base::Ok();
  } catch (const std::exception& e) {
    // A statement the database refuses, such as a duplicate node ID, throws in libpqxx and reaches
    // the caller as this error.
    return base::Fail(base::Error(std::string("Registry seed: ") + e.what()));
  }
}

}  // namespace

base::Status SeedSecurityNode(const std::string& conninfo, std::string_view node_id,
                              const cspconnectioninfo::FixedServiceEndpoint& endpoint,
                              std::string_view channel) {
  return InTransaction(
      conninfo, [&](pqxx::work& tx) { return InsertSecurityNode(tx, node_id, endpoint, channel); });
}

base::Status SeedDeployment(const std::string& conninfo, const trust::Deployment& deployment) {
  // The policy is built and encoded before the database is touched, so a deployment that does not
  // verify costs no connection.
  TW_ASSIGN_OR_RETURN(cspregistryv2::RegistryPolicy policy, PolicyOf(deployment));
  TW_ASSIGN_OR_RETURN(base::Bytes encoded, cspwire::MarshalExact(policy));
  return InTransaction(conninfo, [&](pqxx::work& tx) -> base::Status {
    tx.exec_params("INSERT INTO tw_registry_policy (singleton, policy_cbor) VALUES (true, $1)",
                   Bytea(encoded));
    // Runs in the policy row's transaction: if the relay is refused, the policy row disappears
    // too, and the seed can be repeated on the same database.
    return InsertSecurityNode(tx, kDeploymentRelayNode, deployment.relay_endpoint,
                              deployment.channel);
  });
}

}  // namespace postgresseed
