// "relay_recommendation" on PostgreSQL: one connected, fresh security relay from the node table,
// the operator's preferred endpoint first, with a statement signed for it.

#include "companion-e2ee/cspregistryv2/operations/relay_recommendation.h"
#include "companion-e2ee/cspregistryv2/server/postgres_nodes.h"
#include "companion-e2ee/cspregistryv2/server/relay_control.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {

// Narrows the choice in steps: the request and settings, the control side's candidates, the
// database row, then eligibility. Finding nothing suitable gives a default NodeAnswer; storage,
// signing and encoding failures are returned as errors.
base::Result<NodeAnswer> applyNodeRecommendation(postgresRequestTx& tx, const Engine& engine,
                                                 const ValidNow& valid_now, const State& state,
                                                 const ServiceRequest& request) {
  const EngineSettings& settings = engine.settings();
  RelayRecommendationRequest asked;
  if (!cspwire::UnmarshalExact(request.Payload, asked) ||
      asked.Domain != kRelayRecommendationRequestDomain ||
      (asked.Channel != "production" && asked.Channel != "test") ||
      !settings.security_node_authority ||
      settings.security_node_authority->Channel() != asked.Channel ||
      !settings.recommendation_control) {
    return NodeAnswer{};
  }
  // The control side supplies the node IDs and the query picks only among them. An empty list ends
  // the call before the database is asked.
  const std::vector<std::string> candidates =
      settings.recommendation_control->securityRecommendationCandidates();
  if (candidates.empty()) return NodeAnswer{};
  // The preferred ID only sorts the rows. A preferred node that is blocked, on the other channel
  // or not a candidate is passed over, and another one can still be chosen.
  std::array<uint8_t, 32> preferred{};
  if (settings.relay_recommendation && settings.relay_recommendation->Channel == asked.Channel) {
    const auto& id = settings.relay_recommendation->SecurityRelay.EndpointID;
    std::copy_n(id.begin(), std::min<size_t>(32, id.size()), preferred.begin());
  }
  // IS NOT DISTINCT FROM gives false for a missing endpoint ID, where a plain comparison gives
  // NULL, which PostgreSQL sorts first in descending order. With relay-1 and relay-2 eligible and
  // relay-2 preferred, relay-2 is read; with no preference matching, relay-1 is. FOR SHARE keeps
  // both rows from being changed until the transaction ends.
  auto rows = tx.exec(
      "SELECT n.node_id, n.key_sha256, n.roles, n.operator_blocked, n.revision, "
      "n.security_endpoint_id, e.channel, e.host, e.port, e.endpoint_cbor "
      "FROM tw_registry_relay_nodes n JOIN tw_registry_security_endpoints e "
      "ON e.node_id = n.node_id "
      "WHERE n.node_id = ANY($1::text[]) AND e.channel = $2 AND NOT n.operator_blocked "
      "AND (n.roles & 1) <> 0 "
      "ORDER BY (n.security_endpoint_id IS NOT DISTINCT FROM $3) DESC, n.node_id "
      "LIMIT 1 FOR SHARE OF n, e",
      TextArray(candidates), asked.Channel, Bytea(preferred));
  if (!rows) return base::Fail(relayNodeError(rows.error()));
  auto node = scanConfiguredSecurityNode(*rows, std::array<uint8_t, 32>{});
  if (!node) {
    if (nodeRefusal(node.error())) return NodeAnswer{};
    return base::Fail(relayNodeError(node.error()));
  }
  // The candidate list was taken before the query, so the node is asked about again, now with the
  // key from its row. If it no longer qualifies, no second candidate is tried.
  if (!settings.recommendation_control->recommendationEligible(node->node.ID, node->node.Key)) {
    return NodeAnswer{};
  }
  auto statement = signConfiguredSecurityNode(tx, engine, valid_now, state,
                                              *settings.security_node_authority, *node);
  // Refusals are separated from failures as in applySecurityNodeTrust.
  if (!statement) {
    if (nodeRefusal(statement.error())) return NodeAnswer{};
    return base::Fail(statement.error());
  }
  RelayRecommendation recommendation;
  recommendation.Domain = std::string(kRelayRecommendationDomain);
  recommendation.Channel = asked.Channel;
  recommendation.SecurityRelay = node->endpoint;
  recommendation.MediaRelay.Status = std::string(kMediaRelayUnavailable);
  recommendation.SecurityNodeStatement = cspwire::ByteString(*statement);
  // The finished record is validated as a whole, after the endpoint and the statement signed for
  // it have been put together.
  if (!recommendation.Validate()) return base::Fail(ErrPostgresDecisionData);
  auto encoded = cspwire::MarshalExact(recommendation);
  if (!encoded) return base::Fail(ErrPostgresDecisionData);
  return NodeAnswer{true, std::move(*encoded)};
}

}  // namespace cspregistryv2
