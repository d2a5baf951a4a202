#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_POSTGRES_NODES_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_POSTGRES_NODES_H_

// The relay node rows as the Registry reads them: a node, its key digest and roles, and for a
// security relay the endpoint it is configured with. Node rows are provisioned outside the
// service and read with shared row locks, so they cannot change while a statement or a
// recommendation based on them is issued in the open transaction.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspconnectioninfo/registry_bootstrap_trust.h"
#include "companion-e2ee/cspregistryv2/operations/target_route.h"
#include "companion-e2ee/cspregistryv2/server/postgres_engine.h"
#include "companion-e2ee/cspregistryv2/server/relay_control.h"

namespace cspregistryv2 {

inline const base::Error& ErrRelayNodeNotAdmitted =
    base::Sentinel("Registry Relay node not admitted");
inline const base::Error& ErrRelayNodePolicyConflict =
    base::Sentinel("Registry Relay node policy conflict");
inline const base::Error& ErrRelayNodePolicyRejected =
    base::Sentinel("Registry Relay node policy rejected");
inline const base::Error& ErrNodeSignerUnavailable =
    base::Sentinel("Registry node signer unavailable");

inline constexpr std::string_view kSecurityRelayService = "relay_frame_service_v2";
inline constexpr size_t kMaxEndpointCBOR = 4096;
inline constexpr uint64_t kMaxStatementLifetimeMS = 900000;

struct RelayNode {
  std::string ID;
  std::array<uint8_t, 32> Key{};
  uint8_t Roles = 0;
  bool OperatorBlocked = false;
  uint64_t Revision = 0;
  // All zero for none.
  std::array<uint8_t, 32> SecurityEndpointID{};
};

struct configuredSecurityNode {
  RelayNode node;
  std::string channel;
  cspconnectioninfo::FixedServiceEndpoint endpoint;
};

// A node row's values as stored; `security_endpoint_id` null is given as nullopt.
struct RelayNodeRow {
  std::string node_id;
  base::Bytes key_sha256;
  int64_t roles = 0;
  bool operator_blocked = false;
  int64_t revision = 0;
  std::optional<base::Bytes> security_endpoint_id;
};
// The same joined with the node's security endpoint row.
struct SecurityNodeRow {
  RelayNodeRow node;
  std::string channel;
  std::string host;
  int64_t port = 0;
  base::Bytes endpoint_cbor;
};

// Reads the six node columns of a row from column `at` on; throws on a broken result.
RelayNodeRow ReadRelayNodeRow(const pqxx::row& row, int at);
// The row rules; any violation is ErrRelayNodePolicyRejected.
base::Result<RelayNode> decodeRelayNode(const RelayNodeRow& row);
// The rules of a configured security node; `expected` all zero for any.
base::Result<configuredSecurityNode> decodeConfiguredSecurityNode(
    const SecurityNodeRow& row, const std::array<uint8_t, 32>& expected);
// Storage errors become "Registry PostgreSQL unavailable", except a unique violation of the
// security endpoint constraint; the node errors pass.
base::Error relayNodeError(const base::Error& err);
// "%w at %s (%s)" with the kind of failure, still recognised as ErrPostgresUnavailable.
base::Error securityNodeStorageError(const base::Context& ctx, std::string_view stage,
                                     const base::Error& err);

// Row readers, inside the request transaction.
base::Result<RelayNode> scanRelayNode(const pqxx::result& rows);
base::Result<configuredSecurityNode> scanConfiguredSecurityNode(
    const pqxx::result& rows, const std::array<uint8_t, 32>& expected);
base::Result<configuredSecurityNode> securityNodeByEndpointID(
    postgresRequestTx& tx, const std::array<uint8_t, 32>& endpoint_id);
base::Result<std::array<uint8_t, 32>> securityNodeAddressID(postgresRequestTx& tx,
                                                            std::string_view channel,
                                                            std::string_view host, uint64_t port);
base::Result<configuredSecurityNode> currentTargetRouteNode(postgresRequestTx& tx,
                                                            const TargetRoute& route);

// Signed security node statements.
base::Result<base::Bytes> signConfiguredSecurityNode(
    postgresRequestTx& tx, const Engine& engine, const ValidNow& valid_now, const State& state,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust,
    const configuredSecurityNode& node);
base::Result<base::Bytes> issueSecurityNodeStatement(
    postgresRequestTx& tx, const Engine& engine, const ValidNow& valid_now, const State& state,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust,
    const std::array<uint8_t, 32>& endpoint_id);

// Whether an error is one that answers "unavailable" rather than failing the request.
bool nodeRefusal(const base::Error& err);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_POSTGRES_NODES_H_
