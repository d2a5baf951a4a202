// Relay node rows and their errors.

#include <algorithm>

#include "companion-e2ee/cspregistrytrust/security_node_statement_body.h"
#include "companion-e2ee/cspregistryv2/server/postgres_nodes.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {
namespace {

// Must equal the constraint's name in the database, since relayNodeError compares it with the name
// the server reports.
constexpr std::string_view kRelayNodeConstraint = "tw_registry_relay_nodes_security_endpoint_id_key";

// The length is checked before the copy, which would otherwise run past the array for longer
// input. On any other length the target is left as it was.
bool Copy32(base::ByteSpan from, std::array<uint8_t, 32>& to) {
  if (from.size() != 32) return false;
  std::copy(from.begin(), from.end(), to.begin());
  return true;
}

}  // namespace

// Reads the six node columns from `row` starting at `at`; throws only on a broken result.
RelayNodeRow ReadRelayNodeRow(const pqxx::row& row, int at) {
  RelayNodeRow out;
  out.node_id = row[at].as<std::string>();
  out.key_sha256 = ByteaOf(row[at + 1]);
  out.roles = row[at + 2].as<int64_t>();
  out.operator_blocked = row[at + 3].as<bool>();
  out.revision = row[at + 4].as<int64_t>();
  // NULL leaves the optional empty, meaning a node without an endpoint ID. A stored value of zero
  // length is kept as a value, and decodeRelayNode rejects it.
  if (!row[at + 5].is_null()) out.security_endpoint_id = ByteaOf(row[at + 5]);
  return out;
}

// Turns a raw row into a node or refuses it whole. Roles must be 1 to 3 and the revision positive,
// so the narrowing and unsigned casts further down keep their values.
base::Result<RelayNode> decodeRelayNode(const RelayNodeRow& row) {
  RelayNode node;
  if (!cspregistrytrust::validNodeID(row.node_id) || row.roles < 1 || row.roles > 3 ||
      row.revision <= 0 || !Copy32(row.key_sha256, node.Key) || base::AllZero(node.Key)) {
    return base::Fail(ErrRelayNodePolicyRejected);
  }
  // An all-zero ID is refused because zero serves elsewhere as the mark for no ID, as in the
  // expected argument of decodeConfiguredSecurityNode.
  if (row.security_endpoint_id) {
    if (!Copy32(*row.security_endpoint_id, node.SecurityEndpointID) ||
        base::AllZero(node.SecurityEndpointID)) {
      return base::Fail(ErrRelayNodePolicyRejected);
    }
  }
  node.ID = row.node_id;
  node.Roles = static_cast<uint8_t>(row.roles);
  node.OperatorBlocked = row.operator_blocked;
  node.Revision = static_cast<uint64_t>(row.revision);
  return node;
}

// Reduces an error to the few that callers tell apart. The three relay node errors pass unchanged,
// and a unique violation (23505) on the endpoint ID constraint becomes a conflict. A 23505 on
// another constraint ends up as unavailable.
base::Error relayNodeError(const base::Error& err) {
  if (base::Is(err, ErrRelayNodeNotAdmitted) || base::Is(err, ErrRelayNodePolicyConflict) ||
      base::Is(err, ErrRelayNodePolicyRejected)) {
    return err;
  }
  const auto* detail = base::As<PostgresErrorDetail>(err);
  if (detail != nullptr && detail->sqlstate == "23505" &&
      detail->constraint == kRelayNodeConstraint) {
    return ErrRelayNodePolicyConflict;
  }
  return ErrPostgresUnavailable;
}

// Separates a node that may not be used from a failure to find out. Callers turn the first into a
// plain refusal and pass the second on; a policy conflict is not counted as a refusal.
bool nodeRefusal(const base::Error& err) {
  return base::Is(err, ErrRelayNodeNotAdmitted) || base::Is(err, ErrRelayNodePolicyRejected);
}

// Reads the first row only. No row means not admitted, and a column that cannot be converted
// counts as a storage failure rather than a refusal.
base::Result<RelayNode> scanRelayNode(const pqxx::result& rows) {
  if (rows.empty()) return base::Fail(ErrRelayNodeNotAdmitted);
  RelayNodeRow row;
  try {
    row = ReadRelayNodeRow(rows[0], 0);
  } catch (const std::exception&) {
    return base::Fail(ErrPostgresUnavailable);
  }
  return decodeRelayNode(row);
}

base::Result<configuredSecurityNode> decodeConfiguredSecurityNode(
    const SecurityNodeRow& row, const std::array<uint8_t, 32>& expected) {
  TW_ASSIGN_OR_RETURN(RelayNode node, decodeRelayNode(row.node));
  if (node.OperatorBlocked || (node.Roles & kRelayRoleSecurity) == 0) {
    return base::Fail(ErrRelayNodeNotAdmitted);
  }
  configuredSecurityNode out;
  // The endpoint is held twice, as columns and as CBOR, and both must agree on host, port, node
  // key and endpoint ID. The order matters: the endpoint is decoded before its fields are read, a
  // negative port is caught before its cast, and lengths are checked before the constant-time
  // comparisons. An all-zero expected ID means the caller asks for no particular one.
  if ((row.channel != "production" && row.channel != "test") || row.endpoint_cbor.empty() ||
      row.endpoint_cbor.size() > kMaxEndpointCBOR ||
      !cspwire::UnmarshalExact(row.endpoint_cbor, out.endpoint) ||
      !out.endpoint.validate(row.channel, kSecurityRelayService) ||
      out.endpoint.Host != row.host || row.port < 0 ||
      out.endpoint.Port != static_cast<uint64_t>(row.port) ||
      out.endpoint.NodeKeySHA256.size() != 32 ||
      !base::ConstantTimeEqual(out.endpoint.NodeKeySHA256, node.Key) ||
      out.endpoint.EndpointID.size() != 32 ||
      !base::ConstantTimeEqual(out.endpoint.EndpointID, node.SecurityEndpointID) ||
      (!base::AllZero(expected) && !base::ConstantTimeEqual(out.endpoint.EndpointID, expected))) {
    return base::Fail(ErrRelayNodePolicyRejected);
  }
  out.node = std::move(node);
  out.channel = row.channel;
  return out;
}

base::Result<configuredSecurityNode> scanConfiguredSecurityNode(
    const pqxx::result& rows, const std::array<uint8_t, 32>& expected) {
  if (rows.empty()) return base::Fail(ErrRelayNodeNotAdmitted);
  SecurityNodeRow row;
  try {
    // The positions follow kSecurityNodeColumns: 0 to 5 are the node, 6 to 9 its endpoint. A
    // column added there must be added here in the same place.
    const pqxx::row r = rows[0];
    row.node = ReadRelayNodeRow(r, 0);
    row.channel = r[6].as<std::string>();
    row.host = r[7].as<std::string>();
    row.port = r[8].as<int64_t>();
    row.endpoint_cbor = ByteaOf(r[9]);
  } catch (const std::exception&) {
    return base::Fail(ErrPostgresUnavailable);
  }
  return decodeConfiguredSecurityNode(row, expected);
}

}  // namespace cspregistryv2
