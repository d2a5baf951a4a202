// Post-Join capability records on PostgreSQL: the records of one enrollment are read under row
// locks into the request's State, and the record a ticket issue changed is written back once its
// route authority and the quotas allow it.

#include "companion-e2ee/csppostjoin/route_capability.h"
#include "companion-e2ee/cspregistryv2/internal_bytes.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/server/internal_helpers.h"
#include "companion-e2ee/cspregistryv2/server/postgres_engine.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {
namespace {

using detail::DecodeExact;
using detail::NonZero32;
using detail::SameBytes;

// One quota: both bounds are inclusive, since postJoinCapacity refuses only a total that goes
// above them.
struct Limit {
  int64_t rows;
  int64_t bytes;
};
// Each pair averages 2048 bytes a row, for example 131072 / 64, so records larger than that on
// average use up the bytes before the rows.
constexpr Limit kAllLimit{4096, 8388608};
constexpr Limit kAudienceLimit{1024, 2097152};
constexpr Limit kCompanionLimit{128, 262144};
constexpr Limit kAgentLimit{64, 131072};

}  // namespace

// Unwraps the request layer by layer, down to the capability inside the proof's envelope, to learn
// which enrollment and role it is about. Only the outermost request is validated; the inner layers
// are merely decoded, so the result is what the request claims. Any layer that does not decode
// gives nullopt.
std::optional<PostJoinCoordinates> postgresPostJoinCoordinates(base::ByteSpan payload) {
  auto asked = DecodeExact<PostJoinRendezvousRequest>(payload);
  if (!asked || !asked->Validate()) return std::nullopt;
  auto proof = DecodeExact<PostJoinRendezvousProof>(asked->Proof);
  if (!proof) return std::nullopt;
  auto body = DecodeExact<PostJoinRendezvousProofBody>(proof->Body);
  if (!body) return std::nullopt;
  auto envelope = DecodeExact<cspwire::Envelope>(body->Capability);
  if (!envelope) return std::nullopt;
  auto capability = DecodeExact<csppostjoin::RouteCapabilityBody>(envelope->Body);
  if (!capability || !NonZero32(capability->EnrollmentID) ||
      !NonZero32(capability->RouteAuthorityID) ||
      (capability->Role != "primary_login" && capability->Role != "status2_normal_retry")) {
    return std::nullopt;
  }
  PostJoinCoordinates out;
  // The copy length comes from the source, so the fields of `out` must be at least as long as the
  // IDs.
  std::copy(capability->EnrollmentID.begin(), capability->EnrollmentID.end(),
            out.enrollment_id.begin());
  std::copy(capability->RouteAuthorityID.begin(), capability->RouteAuthorityID.end(),
            out.route_authority_id.begin());
  out.role = capability->Role;
  return out;
}

// Adds the enrollment's records to `state`. Rows ahead of a bad one are already added when this
// fails, so a failed call leaves `state` partly filled.
base::Status postJoinEnrollment(postgresRequestTx& tx, State& state, std::string_view audience,
                                base::ByteSpan enrollment_id) {
  // FOR UPDATE holds the rows until the transaction ends, and the order by role makes concurrent
  // requests lock them in the same sequence. An enrollment without rows is no error, but then
  // nothing is locked.
  TW_ASSIGN_OR_RETURN(
      pqxx::result rows,
      tx.exec("SELECT role, route_authority_id, companion_sha256, agent_sha256, "
              "capability_expires_at_ms, retain_until_ms, record_cbor FROM tw_registry_post_join "
              "WHERE audience = $1 AND enrollment_id = $2 ORDER BY role FOR UPDATE",
              std::string(audience), Bytea(enrollment_id)));
  // Rows are unique per audience, enrollment and role, and two roles are accepted above, so a
  // third row is bad data.
  if (rows.size() > 2) return base::Fail(ErrPostgresDecisionData);
  for (const pqxx::row& row : rows) {
    auto record = DecodeExact<PostJoinCapabilityRecord>(ByteaOf(row[6]));
    const int64_t expires = row[4].as<int64_t>();
    const int64_t retain = row[5].as<int64_t>();
    // The columns repeat fields of the encoded record, and any difference fails the whole read.
    // The sign is tested before the casts because -1 would turn into 2^64 - 1 and could equal a
    // huge unsigned time.
    if (!record || !record->Validate() || record->Audience != audience ||
        !SameBytes(record->EnrollmentID, enrollment_id) || record->Role != row[0].as<std::string>() ||
        !SameBytes(record->RouteAuthorityID, ByteaOf(row[1])) ||
        !SameBytes(record->CompanionBindingSHA256, ByteaOf(row[2])) ||
        !SameBytes(record->AgentBindingSHA256, ByteaOf(row[3])) || expires < 0 || retain < 0 ||
        record->CapabilityExpiresAtMS != static_cast<uint64_t>(expires) ||
        record->RetainUntilMS != static_cast<uint64_t>(retain)) {
      return base::Fail(ErrPostgresDecisionData);
    }
    state.PostJoinCapabilities = insertPostJoinCapability(state.PostJoinCapabilities, *record);
  }
  // Runs once after the loop, when all the rows are in, and also when there were none.
  if (!rebuildPostJoinProjections(&state)) return base::Fail(ErrPostgresDecisionData);
  return base::Ok();
}

// A route authority already held by this same enrollment and role counts as available, so a record
// can be issued again. Only the record's own audience is searched. False means taken; a failed
// query is an error instead.
base::Result<bool> postJoinRouteAvailable(postgresRequestTx& tx,
                                          const PostJoinCapabilityRecord& record) {
  TW_ASSIGN_OR_RETURN(
      pqxx::result rows,
      tx.exec("SELECT enrollment_id, role FROM tw_registry_post_join "
              "WHERE audience = $1 AND route_authority_id = $2",
              record.Audience, Bytea(record.RouteAuthorityID)));
  if (rows.empty()) return true;
  return SameBytes(record.EnrollmentID, ByteaOf(rows[0][0])) &&
         rows[0][1].as<std::string>() == record.Role;
}

// Totals leave out the row this record would replace, so an update is not counted twice. With 64
// rows for an agent, one of them this record's, the count is 63 and 63 + 1 passes; with 64 others,
// 65 is refused. Companion and agent totals span all audiences.
base::Result<bool> postJoinCapacity(postgresRequestTx& tx, size_t encoded_size,
                                    const PostJoinCapabilityRecord& record) {
  // Sums over no rows are NULL, which would not convert to an integer, hence the coalesce. An
  // aggregate without GROUP BY returns exactly one row, even on an empty table.
  TW_ASSIGN_OR_RETURN(
      pqxx::result rows,
      tx.exec("SELECT count(*), coalesce(sum(length(record_cbor)), 0), "
              "count(*) FILTER (WHERE audience = $1), "
              "coalesce(sum(length(record_cbor)) FILTER (WHERE audience = $1), 0), "
              "count(*) FILTER (WHERE companion_sha256 = $4), "
              "coalesce(sum(length(record_cbor)) FILTER (WHERE companion_sha256 = $4), 0), "
              "count(*) FILTER (WHERE agent_sha256 = $5), "
              "coalesce(sum(length(record_cbor)) FILTER (WHERE agent_sha256 = $5), 0) "
              "FROM tw_registry_post_join "
              "WHERE NOT (audience = $1 AND enrollment_id = $2 AND role = $3)",
              record.Audience, Bytea(record.EnrollmentID), record.Role,
              Bytea(record.CompanionBindingSHA256), Bytea(record.AgentBindingSHA256)));
  const pqxx::row row = rows[0];
  const int64_t n = static_cast<int64_t>(encoded_size);
  // Must keep the order of the SELECT list: limit i is checked against columns 2i (rows) and 2i +
  // 1 (bytes).
  const Limit limits[] = {kAllLimit, kAudienceLimit, kCompanionLimit, kAgentLimit};
  for (int i = 0; i < 4; ++i) {
    if (row[2 * i].as<int64_t>() + 1 > limits[i].rows) return false;
    if (row[2 * i + 1].as<int64_t>() + n > limits[i].bytes) return false;
  }
  return true;
}

// `encoded` is stored as given and must be the encoding of `record`, because postJoinEnrollment
// compares the two on the next read.
base::Status savePostJoin(postgresRequestTx& tx, base::ByteSpan encoded,
                          const PostJoinCapabilityRecord& record) {
  if (!record.Validate()) return base::Fail(ErrPostgresDecisionData);
  // On conflict the route authority and both digest columns keep their first values, so an updated
  // record must carry the same ones or its next read fails.
  TW_RETURN_IF_ERROR(tx.exec(
      "INSERT INTO tw_registry_post_join (audience, enrollment_id, role, route_authority_id, "
      "companion_sha256, agent_sha256, capability_expires_at_ms, retain_until_ms, record_cbor) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
      "ON CONFLICT (audience, enrollment_id, role) DO UPDATE SET "
      "record_cbor = EXCLUDED.record_cbor, "
      "capability_expires_at_ms = EXCLUDED.capability_expires_at_ms, "
      "retain_until_ms = EXCLUDED.retain_until_ms",
      record.Audience, Bytea(record.EnrollmentID), record.Role, Bytea(record.RouteAuthorityID),
      Bytea(record.CompanionBindingSHA256), Bytea(record.AgentBindingSHA256),
      static_cast<int64_t>(record.CapabilityExpiresAtMS),
      static_cast<int64_t>(record.RetainUntilMS), Bytea(encoded)));
  return base::Ok();
}

}  // namespace cspregistryv2
