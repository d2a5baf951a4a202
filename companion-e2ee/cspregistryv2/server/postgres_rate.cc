// The binding-proof window on PostgreSQL: many front ends share one table of admitted proofs, so
// a proof spent through one of them counts at every other.

#include "companion-e2ee/cspregistryv2/server/internal_helpers.h"
#include "companion-e2ee/cspregistryv2/server/postgres_engine.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {
namespace {

using detail::kMaxMS;

// A spent proof stays on record until its expiry plus this, so a proof expiring at 1000000 is
// remembered until 1120000.
constexpr uint64_t kReplayMS = 120000;
// A proof may expire at most this far ahead of now: at now 1000000, an expiry of 1420000 passes
// and 1420001 is refused.
constexpr uint64_t kMaxProofAheadMS = 420000;
constexpr uint64_t kWindowMS = 60000;
// Counted per binding over the last kWindowMS, across all front ends that use the table.
constexpr int64_t kMaxAdmissionsPerWindow = 30;

}  // namespace

// The result has three outcomes besides an error. With applies false the stored binding is absent
// or differs from the given one; with applies alone the proof is refused; with admitted set it
// counts, and repeat says that no new row was written for it.
base::Result<BindingProofAdmission> admitCurrentBindingProof(PostgresRegistry& registry,
                                                             const base::Context& ctx,
                                                             uint64_t proof_expiry_ms,
                                                             uint64_t now_ms,
                                                             const cspidentity::Binding& binding,
                                                             base::ByteSpan proof_digest) {
  if (!binding.Validate() || now_ms == 0 || now_ms > kMaxMS) {
    return base::Fail(ErrPostgresDecisionData);
  }
  // Read committed with synchronous commit, like a challenge: the admission lock below orders
  // the admissions of one binding.
  auto tx = registry.beginRequest(ctx, kOpChallenge);
  if (!tx) return base::Fail(ErrPostgresUnavailable);
  const std::string realm = binding.Realm.text();
  const uint32_t public_id = binding.PublicID.value();
  auto stored = cspregistryv2::binding(**tx, realm, public_id);
  if (!stored) {
    // Rejected stored data keeps its own error, while any other read failure is reported as an
    // unavailable database.
    return base::Fail(base::Is(stored.error(), ErrPostgresDecisionData) ? ErrPostgresDecisionData
                                                                       : ErrPostgresUnavailable);
  }
  BindingProofAdmission out;
  if (!*stored || !(*stored)->Equal(binding)) return out;
  out.applies = true;
  if (proof_digest.size() != 32 || base::AllZero(proof_digest)) return out;
  if (now_ms >= proof_expiry_ms) {
    out.admitted = true;
    out.repeat = true;
    return out;
  }
  // The first test keeps the sum proof_expiry_ms + kReplayMS stored below within kMaxMS. The
  // subtraction in the second cannot wrap, because the branch above has already returned when
  // now_ms has reached the expiry.
  if (proof_expiry_ms > kMaxMS - kReplayMS || proof_expiry_ms - now_ms > kMaxProofAheadMS) {
    return out;
  }
  // The lock lasts until the transaction ends, so lookup, count and insert act as one step per
  // binding. Without it two front ends could each count 29 and both insert. Under read committed
  // the later statements see what the previous holder committed.
  if (!(*tx)->exec("SELECT pg_advisory_xact_lock($1)", bindingAdmissionLockKey(realm, public_id))) {
    return base::Fail(ErrPostgresUnavailable);
  }
  const auto id = static_cast<int32_t>(public_id);
  auto replay = (*tx)->exec(
      "SELECT replay_until_ms FROM tw_registry_binding_admissions "
      "WHERE realm = $1 AND public_id = $2 AND proof_sha256 = $3",
      realm, id, Bytea(proof_digest));
  if (!replay) return base::Fail(ErrPostgresUnavailable);
  // A digest already on record never takes a second place in the window. It is a repeat while now
  // is before replay_until_ms, and refused from that moment on.
  if (!replay->empty()) {
    const int64_t until = (*replay)[0][0].as<int64_t>();
    const bool live = until > 0 && now_ms < static_cast<uint64_t>(until);
    out.admitted = live;
    out.repeat = live;
    return out;
  }
  // The lower bound is exclusive: at now 100000 it is 40000, and a row admitted at exactly 40000
  // no longer counts. A clock below the window length uses 0 rather than wrapping.
  const int64_t since = now_ms > kWindowMS ? static_cast<int64_t>(now_ms - kWindowMS) : 0;
  auto recent = (*tx)->exec(
      "SELECT count(*) FROM tw_registry_binding_admissions "
      "WHERE realm = $1 AND public_id = $2 AND admitted_at_ms > $3",
      realm, id, since);
  if (!recent) return base::Fail(ErrPostgresUnavailable);
  // With 29 rows in the window the thirtieth proof is admitted; with 30 this one is refused and no
  // row is written.
  if ((*recent)[0][0].as<int64_t>() >= kMaxAdmissionsPerWindow) return out;
  // admitted is set only after the commit succeeds, so a caller is never told of an admission that
  // other front ends cannot see.
  if (!(*tx)->exec("INSERT INTO tw_registry_binding_admissions (realm, public_id, proof_sha256, "
                   "admitted_at_ms, replay_until_ms) VALUES ($1, $2, $3, $4, $5)",
                   realm, id, Bytea(proof_digest), static_cast<int64_t>(now_ms),
                   static_cast<int64_t>(proof_expiry_ms + kReplayMS)) ||
      !(*tx)->commit()) {
    return base::Fail(ErrPostgresUnavailable);
  }
  out.admitted = true;
  return out;
}

}  // namespace cspregistryv2
