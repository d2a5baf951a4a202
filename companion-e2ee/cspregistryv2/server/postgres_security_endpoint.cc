// Security relays by their endpoint ID or their address, with their endpoint rows.

#include "companion-e2ee/cspregistryv2/server/postgres_nodes.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {
namespace {

// The order of the columns is what scanConfiguredSecurityNode reads by position. The inner join
// drops a node that has no endpoint row, so such a node looks the same as an unknown one. The
// trailing space lets callers append their WHERE clause.
constexpr const char* kSecurityNodeColumns =
    "SELECT n.node_id, n.key_sha256, n.roles, n.operator_blocked, n.revision, "
    "n.security_endpoint_id, e.channel, e.host, e.port, e.endpoint_cbor "
    "FROM tw_registry_relay_nodes n JOIN tw_registry_security_endpoints e "
    "ON e.node_id = n.node_id ";

}  // namespace

// Wraps every cause in ErrPostgresUnavailable and names the stage and kind in the text; a passed
// deadline at "node-read" ends in "at node-read (deadline)". Deadline and cancellation are also
// joined in, so base::Is still finds them.
base::Error securityNodeStorageError(const base::Context& ctx, std::string_view stage,
                                     const base::Error& err) {
  std::optional<base::Error> ended = ctx.Err();
  std::string kind = "unavailable";
  std::optional<base::Error> cause;
  // The context is asked too, because a statement cut short by it may report some other error. A
  // deadline wins over a cancellation when both apply.
  if (base::Is(err, base::ErrDeadlineExceeded) ||
      (ended && base::Is(*ended, base::ErrDeadlineExceeded))) {
    kind = "deadline";
    cause = base::ErrDeadlineExceeded;
  } else if (base::Is(err, base::ErrCanceled) || (ended && base::Is(*ended, base::ErrCanceled))) {
    kind = "canceled";
    cause = base::ErrCanceled;
  } else if (postgresRetryable(err)) {
    kind = "retryable-transaction";
  }
  base::Error joined = cause ? base::Join({ErrPostgresUnavailable, *cause}) : ErrPostgresUnavailable;
  return base::Wrap("%w at " + std::string(stage) + " (" + kind + ")", joined);
}

base::Result<configuredSecurityNode> securityNodeByEndpointID(
    postgresRequestTx& tx, const std::array<uint8_t, 32>& endpoint_id) {
  // FOR SHARE holds both rows until the transaction ends, so no other transaction can block the
  // node or change its endpoint while this one still relies on them.
  auto rows = tx.exec(std::string(kSecurityNodeColumns) +
                          "WHERE n.security_endpoint_id = $1 FOR SHARE OF n, e",
                      Bytea(endpoint_id));
  if (!rows) return base::Fail(relayNodeError(rows.error()));
  auto node = scanConfiguredSecurityNode(*rows, endpoint_id);
  if (!node) return base::Fail(relayNodeError(node.error()));
  return node;
}

base::Result<std::array<uint8_t, 32>> securityNodeAddressID(postgresRequestTx& tx,
                                                            std::string_view channel,
                                                            std::string_view host, uint64_t port) {
  // A larger port would turn negative in the cast below; it is answered like an address that
  // nobody has.
  if (port > static_cast<uint64_t>(INT64_MAX)) return base::Fail(ErrRelayNodeNotAdmitted);
  // Two rows are enough to tell a single claimant from several.
  auto rows = tx.exec(std::string(kSecurityNodeColumns) +
                          "WHERE e.channel = $1 AND e.host = $2 AND e.port = $3 "
                          "ORDER BY n.node_id LIMIT 2 FOR SHARE OF n, e",
                      std::string(channel), std::string(host), static_cast<int64_t>(port));
  if (!rows) return base::Fail(securityNodeStorageError(tx.context(), "node-read", rows.error()));
  // An address that two nodes claim names neither.
  if (rows->size() != 1) return base::Fail(ErrRelayNodeNotAdmitted);
  // The zero ID asks for no particular endpoint, since the ID is what this lookup is meant to
  // find.
  TW_ASSIGN_OR_RETURN(configuredSecurityNode node,
                      scanConfiguredSecurityNode(*rows, std::array<uint8_t, 32>{}));
  return node.node.SecurityEndpointID;
}

base::Result<configuredSecurityNode> currentTargetRouteNode(postgresRequestTx& tx,
                                                            const TargetRoute& route) {
  if (route.SecurityRelay.NodeKeySHA256.empty()) return base::Fail(ErrRelayNodeNotAdmitted);
  // A shorter ID is padded with zeros and a longer one cut to 32 bytes, just to have a key for the
  // lookup. Neither can pass, because the comparison of encodings below needs the full endpoint to
  // match.
  std::array<uint8_t, 32> id{};
  const auto& given = route.SecurityRelay.EndpointID;
  std::copy_n(given.begin(), std::min<size_t>(32, given.size()), id.begin());
  TW_ASSIGN_OR_RETURN(configuredSecurityNode node, securityNodeByEndpointID(tx, id));
  auto route_endpoint = cspwire::MarshalExact(route.SecurityRelay);
  auto node_endpoint = cspwire::MarshalExact(node.endpoint);
  // The route carries its own copy of the endpoint from when it was published. Comparing encodings
  // covers every encoded field, so a route stops being usable once its node's endpoint row
  // changes.
  if (node.channel != route.Channel || !route_endpoint || !node_endpoint ||
      *route_endpoint != *node_endpoint) {
    return base::Fail(ErrRelayNodeNotAdmitted);
  }
  return node;
}

}  // namespace cspregistryv2
