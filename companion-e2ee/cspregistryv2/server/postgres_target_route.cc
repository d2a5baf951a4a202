// Target routes on PostgreSQL: a lookup answers the stored route with a statement for its
// security relay, a publication replaces the stored route only at the revision it expects.

#include "companion-e2ee/cspregistryv2/operations/target_route.h"
#include "companion-e2ee/cspregistryv2/server/internal_helpers.h"
#include "companion-e2ee/cspregistryv2/server/postgres_nodes.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {
namespace {

using detail::CurrentAt;

// The stored route of `target`, when it is the route of exactly this binding.
base::Result<std::optional<TargetRoute>> targetRoute(postgresRequestTx& tx,
                                                     std::string_view audience,
                                                     const cspidentity::Binding& target) {
  TW_ASSIGN_OR_RETURN(
      pqxx::result rows,
      tx.exec("SELECT revision, publication_cbor FROM tw_registry_target_routes "
              "WHERE realm = $1 AND public_id = $2",
              target.Realm.text(), static_cast<int32_t>(target.PublicID.value())));
  if (rows.empty()) return std::optional<TargetRoute>();
  const int64_t revision = rows[0][0].as<int64_t>();
  auto body = decodeTargetRoutePublication(ByteaOf(rows[0][1]), audience);
  // The revision is stored both as a column and inside the publication, and a row where they
  // differ is rejected as bad data. The test for a negative value comes before the cast, which
  // would turn -1 into a huge number.
  if (!body || revision < 0 || body->Route.Revision != static_cast<uint64_t>(revision) ||
      body->Route.Target.Realm != target.Realm || body->Route.Target.PublicID != target.PublicID) {
    return base::Fail(ErrPostgresDecisionData);
  }
  // The row is keyed by realm and public ID alone, so it may hold the route of a different binding
  // under the same ID. That counts as no route, not as damaged data.
  if (!body->Route.Target.Equal(target)) return std::optional<TargetRoute>();
  return std::optional<TargetRoute>(std::move(body->Route));
}

}  // namespace

// An empty NodeAnswer is a refusal and carries no reason; an error is reserved for failures of
// storage or signing. Both operations first need a security node authority that is current and
// matches the state.
base::Result<NodeAnswer> applyTargetRoute(postgresRequestTx& tx, Engine& engine, uint64_t now_ms,
                                          const ValidNow& valid_now, State& state,
                                          const ServiceRequest& request) {
  const auto& authority = engine.settings().security_node_authority;
  if (!authority || !CurrentAt(*authority, now_ms) ||
      !securityNodeAuthorityMatches(state, *authority)) {
    return NodeAnswer{};
  }
  // Maps node errors for both operations: an unusable node becomes the empty answer, anything else
  // stays an error.
  auto refusal = [](const base::Error& err) -> base::Result<NodeAnswer> {
    if (nodeRefusal(err)) return NodeAnswer{};
    return base::Fail(err);
  };

  if (request.Operation == kOpTargetRouteLookup) {
    auto lookup = decodeTargetRouteLookup(request);
    if (!lookup) return NodeAnswer{};
    // A lookup with an owner must also pass as an ordinary lookup. The owner part is run through
    // the engine as one, on a copy of the request, and only its verdict is used.
    if (lookup->Owner) {
      TW_ASSIGN_OR_RETURN(base::Bytes owner, cspwire::MarshalExact(*lookup->Owner));
      ServiceRequest as_lookup = request;
      as_lookup.Operation = std::string(kOpLookup);
      as_lookup.Payload = cspwire::ByteString(owner);
      TW_ASSIGN_OR_RETURN(Engine::Answer answer, engine.applyLookup(state, now_ms, as_lookup));
      if (!answer.ok) return NodeAnswer{};
    }
    auto target = findBinding(state, lookup->Realm.text(), lookup->PublicID.value());
    if (!target) return NodeAnswer{};
    TW_ASSIGN_OR_RETURN(auto route, targetRoute(tx, request.Audience, *target));
    // A route prepared after now_ms is withheld, as is one for another channel than the caller
    // asked for.
    if (!route || route->Channel != lookup->Channel || route->PreparedAtMS > now_ms) {
      return NodeAnswer{};
    }
    // Without an owner the relay is checked against its current row and a statement is signed for
    // it now. The statement goes into the copy read for this answer; the stored row is not
    // changed.
    if (!lookup->Owner) {
      auto node = currentTargetRouteNode(tx, *route);
      if (!node) return refusal(node.error());
      auto statement =
          signConfiguredSecurityNode(tx, engine, valid_now, state, *authority, *node);
      if (!statement) return refusal(statement.error());
      route->SecurityNodeStatement = cspwire::ByteString(*statement);
    }
    TW_ASSIGN_OR_RETURN(base::Bytes encoded, cspwire::MarshalExact(*route));
    return NodeAnswer{true, std::move(encoded)};
  }

  // Any operation other than the lookup is handled as a publication from here on. The route must
  // not be prepared later than the request was issued, nor later than now.
  auto body = decodeTargetRoutePublication(request.Payload, request.Audience);
  if (!body || body->Route.PreparedAtMS > request.IssuedAtMS || body->Route.PreparedAtMS > now_ms ||
      !state.RelayTrust.Configured()) {
    return NodeAnswer{};
  }
  // The relay is checked before anything is written, and its rows stay share-locked until the
  // transaction ends.
  auto node = currentTargetRouteNode(tx, body->Route);
  if (!node) return refusal(node.error());
  const cspidentity::Binding& target = body->Route.Target;
  auto loaded = findBinding(state, target.Realm.text(), target.PublicID.value());
  // The target must be the binding as loaded in the state, not merely share its realm and public
  // ID.
  if (!loaded || !loaded->Equal(target)) return NodeAnswer{};
  TW_ASSIGN_OR_RETURN(auto stored, targetRoute(tx, request.Audience, target));
  const auto realm = target.Realm.text();
  const auto public_id = static_cast<int32_t>(target.PublicID.value());
  // The column is signed, so a larger revision would be stored as a negative number.
  if (body->Route.Revision > static_cast<uint64_t>(INT64_MAX)) return NodeAnswer{};
  const auto revision = static_cast<int64_t>(body->Route.Revision);
  pqxx::result written;
  if (stored) {
    // With revision 4 stored, a publication that expects 4 and carries 5 replaces it; a second one
    // that also expects 4 then finds 5 and is refused.
    if (stored->Revision != body->ExpectedRevision) return NodeAnswer{};
    // The expected revision is repeated in the WHERE clause because the read above took no row
    // lock. If another transaction has moved the route on since, no row matches.
    TW_ASSIGN_OR_RETURN(
        written,
        tx.exec("UPDATE tw_registry_target_routes SET revision = $3, publication_cbor = $4 "
                "WHERE realm = $1 AND public_id = $2 AND revision = $5",
                realm, public_id, revision, Bytea(request.Payload),
                static_cast<int64_t>(body->ExpectedRevision)));
  } else {
    // A first publication has nothing to replace and must say so by expecting revision 0.
    if (body->ExpectedRevision != 0) return NodeAnswer{};
    // If another publication inserts the row first, DO NOTHING keeps that one and reports zero
    // rows instead of raising a unique violation.
    TW_ASSIGN_OR_RETURN(
        written,
        tx.exec("INSERT INTO tw_registry_target_routes (realm, public_id, revision, "
                "publication_cbor) VALUES ($1, $2, $3, $4) ON CONFLICT (realm, public_id) "
                "DO NOTHING",
                realm, public_id, revision, Bytea(request.Payload)));
  }
  // Zero rows means the route was not stored, so the publisher gets a refusal.
  if (written.affected_rows() != 1) return NodeAnswer{};
  // The whole publication was stored, since targetRoute decodes it again later, but the answer
  // carries only the route inside it.
  TW_ASSIGN_OR_RETURN(base::Bytes encoded, cspwire::MarshalExact(body->Route));
  return NodeAnswer{true, std::move(encoded)};
}

}  // namespace cspregistryv2
