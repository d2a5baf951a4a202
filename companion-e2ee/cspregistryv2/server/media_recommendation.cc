// "media_transport" on PostgreSQL: the configured media access description and, when asked, the
// first ready media node of the node table.

#include "companion-e2ee/cspregistryv2/media_transport_request.h"
#include "companion-e2ee/cspregistryv2/server/postgres_nodes.h"
#include "companion-e2ee/cspregistryv2/server/relay_control.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {

// Refusals return an empty NodeAnswer, while database and encoding failures return an error. The
// description is checked against the request's time, so one that was valid at start can stop being
// served later.
base::Result<NodeAnswer> applyMediaTransport(postgresRequestTx& tx, const Engine& engine,
                                             uint64_t now_ms, const ServiceRequest& request) {
  const EngineSettings& settings = engine.settings();
  mediaTransportRequest asked;
  auto at = continuous::WallTimeOfMS(now_ms);
  if (!cspwire::UnmarshalExact(request.Payload, asked) ||
      asked.Domain != kMediaTransportRequestDomain || !settings.media_transport || !at ||
      !settings.media_transport->ValidateAt(*at)) {
    return NodeAnswer{};
  }
  // A copy, because the recommended node is filled in per request and the shared settings must
  // stay unchanged.
  MediaTransportDescription description = *settings.media_transport;
  if (asked.RecommendNode) {
    if (!settings.recommendation_control) return NodeAnswer{};
    const std::vector<std::string> candidates =
        settings.recommendation_control->mediaRecommendationCandidates();
    if (candidates.empty()) return NodeAnswer{};
    // Picks the lowest node_id among the candidates that are not blocked and have the needed role
    // bit. FOR SHARE keeps other transactions from changing the row until this one ends, so the
    // node checked below is the one answered.
    auto rows = tx.exec(
        "SELECT node_id, key_sha256, roles, operator_blocked, revision, security_endpoint_id "
        "FROM tw_registry_relay_nodes WHERE node_id = ANY($1::text[]) "
        "AND NOT operator_blocked AND (roles & 2) <> 0 ORDER BY node_id LIMIT 1 FOR SHARE",
        TextArray(candidates));
    if (!rows) return base::Fail(relayNodeError(rows.error()));
    auto node = scanRelayNode(*rows);
    // A scan error that counts as a refusal becomes "unavailable"; any other is passed on as a
    // database error.
    if (!node) {
      if (nodeRefusal(node.error())) return NodeAnswer{};
      return base::Fail(relayNodeError(node.error()));
    }
    // The node chosen must still be ready; another one is not tried.
    if (!settings.recommendation_control->recommendedMediaNodeCurrent(
            node->ID, node->Key, node->Roles, node->OperatorBlocked)) {
      return NodeAnswer{};
    }
    description.RecommendedNode = node->ID;
  }
  auto encoded = cspwire::MarshalExact(description);
  if (!encoded) return base::Fail(ErrPostgresDecisionData);
  return NodeAnswer{true, std::move(*encoded)};
}

}  // namespace cspregistryv2
