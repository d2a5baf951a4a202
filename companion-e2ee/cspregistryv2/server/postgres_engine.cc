// One Registry request on PostgreSQL rows: the rate rules, then the request transaction with the
// hook that charges inside it, the check of signed answers and the executor that runs the
// whole-state handlers on a State built for this request alone.

#include "companion-e2ee/cspregistryv2/server/postgres_engine.h"

#include <algorithm>
#include <chrono>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistrytrust/join_binding_lookup.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"
#include "companion-e2ee/cspregistryv2/operations/target_route.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"
#include "companion-e2ee/cspregistryv2/server/internal_helpers.h"
#include "companion-e2ee/cspregistryv2/server/rate.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/io_deadline.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {
namespace {

using detail::DecodeExact;
using detail::kMaxMS;
using detail::NonZero32;

// These limits are signed 64-bit because they are compared with PostgreSQL counts read as
// `int64_t`. Each comparison is strict and comes before the insert, so a count of 8191 still
// admits the challenge that makes it 8192.
constexpr int64_t kMaxStateChallengesCount = 8192;
constexpr int64_t kMaxAvailableCount = 4096;
constexpr int64_t kMaxAvailablePerIdentityCount = 8;

// `binding` treats a failure here as an error, so `requestState` tests the identity itself first
// and skips a bad one.
bool ValidIdentity(std::string_view realm, uint32_t public_id) {
  return cspidentity::Realm(std::string(realm)).Validate() &&
         public_id >= cspidentity::kMinPublicID && public_id <= cspidentity::kMaxPublicID;
}

// What a request names: the bindings to load, a tombstone, and a challenge nonce.
struct Named {
  // The same identity may stand here twice, for example when a lookup's requester is also its
  // target; `requestState` removes the duplicate when it fills the State.
  std::vector<std::pair<std::string, uint32_t>> bindings;
  // Set for a commit alone, which names one binding, so the duplicates possible elsewhere cannot
  // load a tombstone twice.
  bool tombstone = false;
  // Stays empty when the operation carries no challenge or its payload does not decode.
  base::Bytes nonce;
};

void AddBinding(Named& named, const cspidentity::Binding& b) {
  named.bindings.emplace_back(b.Realm.text(), b.PublicID.value());
}

// Bytes that do not decode add nothing and report nothing: the handler then meets a State without
// that binding and answers from there.
void AddEncodedBinding(Named& named, base::ByteSpan encoded) {
  auto b = DecodeExact<cspidentity::Binding>(encoded);
  if (b) AddBinding(named, *b);
}

// Only decodes, and verifies no signature: the names choose which rows to load and grant nothing.
// A payload that fails to decode yields an empty `Named`, not an error. The challenge operation
// has no branch, so its State starts without challenges, which `execute` relies on when it expects
// exactly one afterwards.
Named NamedBy(const ServiceRequest& request) {
  Named named;
  const std::string& op = request.Operation;
  if (op == kOpCommit) {
    if (auto claim = DecodeExact<SignedClaim>(request.Payload)) {
      AddBinding(named, claim->Binding);
      named.tombstone = true;
      named.nonce = base::ToBytes(claim->Challenge.Nonce);
    }
  } else if (op == kOpLookup) {
    if (auto lookup = DecodeExact<SignedLookup>(request.Payload)) {
      AddBinding(named, lookup->Requester);
      AddBinding(named, lookup->Target);
      named.nonce = base::ToBytes(lookup->Challenge.Nonce);
    }
  } else if (op == kOpJoinLookup) {
    if (auto decoded = cspregistrytrust::DecodeJoinBindingLookupRequest(request.Payload)) {
      AddBinding(named, decoded->Requester);
      AddBinding(named, decoded->Subject);
    }
  } else if (op == kOpRendezvousTicket) {
    // The proof carries its body as encoded bytes, and the body carries both bindings encoded
    // again, so every layer needs a decode of its own.
    auto proof = DecodeExact<RendezvousRegistrationProof>(request.Payload);
    if (proof) {
      if (auto body = DecodeExact<RendezvousRegistrationBody>(proof->Body)) {
        AddEncodedBinding(named, body->RequesterBinding);
        AddEncodedBinding(named, body->CompanionBinding);
        named.nonce = base::ToBytes(body->Challenge.Nonce);
      }
    }
  } else if (op == kOpTargetRouteLookup) {
    if (auto lookup = decodeTargetRouteLookup(request)) {
      named.bindings.emplace_back(lookup->Realm.text(), lookup->PublicID.value());
      // A lookup without an owner part names no challenge, so nothing is consumed for it.
      if (lookup->Owner) named.nonce = base::ToBytes(lookup->Owner->Challenge.Nonce);
    }
  } else if (op == kOpTargetRoutePublish) {
    if (auto body = decodeTargetRoutePublication(request.Payload, request.Audience)) {
      AddBinding(named, body->Route.Target);
    }
  } else if (op == kOpPostJoinRendezvousTicket) {
    auto asked = DecodeExact<PostJoinRendezvousRequest>(request.Payload);
    if (asked) {
      auto proof = DecodeExact<PostJoinRendezvousProof>(asked->Proof);
      if (proof) {
        if (auto body = DecodeExact<PostJoinRendezvousProofBody>(proof->Body)) {
          AddEncodedBinding(named, body->RequesterBinding);
          AddEncodedBinding(named, body->TargetBinding);
          // Here the challenge too is nested as encoded bytes. If it alone fails to decode, both
          // bindings stay named and only the nonce is missing.
          if (auto challenge = DecodeExact<IdentityChallenge>(body->Challenge)) {
            named.nonce = base::ToBytes(challenge->Nonce);
          }
        }
      }
    }
  }
  return named;
}

}  // namespace

// Accepts 1 to 32768 bytes. The size is tested before decoding, and every failure becomes the same
// decision-data error.
base::Result<RegistryPolicy> decodeRegistryPolicy(base::ByteSpan bytes) {
  if (bytes.empty() || bytes.size() > kMaxPolicySize) return base::Fail(ErrPostgresDecisionData);
  auto policy = DecodeExact<RegistryPolicy>(bytes);
  if (!policy) return base::Fail(ErrPostgresDecisionData);
  return std::move(*policy);
}

base::Result<State> RegistryPolicy::state() const {
  std::vector<std::string> realms(AcceptRealms.begin(), AcceptRealms.end());
  auto fresh = NewState(realms, 1);
  if (!fresh) return base::Fail(ErrPostgresDecisionData);
  State state = std::move(*fresh);
  // The stored list must already be the sorted one.
  if (!std::equal(state.AcceptRealms.begin(), state.AcceptRealms.end(), AcceptRealms.begin(),
                  AcceptRealms.end())) {
    return base::Fail(ErrPostgresDecisionData);
  }
  state.RelayTrust = RelayTrust;
  state.RegistryEndpointIDs = RegistryEndpointIDs;
  // `NewState` saw only the realms, so the State is validated again once the relay trust and
  // endpoint IDs are in it.
  if (!state.Validate()) return base::Fail(ErrPostgresDecisionData);
  return state;
}

base::Result<State> policy(postgresRequestTx& tx) {
  // `FOR SHARE` keeps the policy row from being changed until this transaction ends, while other
  // requests can hold the same lock side by side. A policy update therefore waits for the requests
  // already deciding under the old one.
  TW_ASSIGN_OR_RETURN(
      pqxx::result rows,
      tx.exec("SELECT policy_cbor FROM tw_registry_policy WHERE singleton FOR SHARE"));
  // A missing policy row is an error; there is no default policy to fall back on.
  if (rows.size() != 1) return base::Fail(ErrPostgresDecisionData);
  base::Bytes encoded = ByteaOf(rows[0][0]);
  TW_ASSIGN_OR_RETURN(RegistryPolicy decoded, decodeRegistryPolicy(encoded));
  return decoded.state();
}

// Has three outcomes: an error for a bad identity, a failed statement or a bad row; an empty
// optional when no row exists; otherwise the decoded binding.
base::Result<std::optional<cspidentity::Binding>> binding(postgresRequestTx& tx,
                                                          std::string_view realm,
                                                          uint32_t public_id) {
  if (!ValidIdentity(realm, public_id)) return base::Fail(ErrPostgresDecisionData);
  TW_ASSIGN_OR_RETURN(
      pqxx::result rows,
      tx.exec("SELECT binding_cbor FROM tw_registry_bindings WHERE realm = $1 AND public_id = $2",
              std::string(realm), static_cast<int32_t>(public_id)));
  if (rows.empty()) return std::optional<cspidentity::Binding>();
  auto decoded = DecodeExact<cspidentity::Binding>(ByteaOf(rows[0][0]));
  // The key columns and the encoded binding state the identity twice. A row filed under public ID
  // 7 whose bytes say 8 is rejected, so no caller receives a binding for another identity than it
  // asked for.
  if (!decoded || !decoded->Validate() || decoded->Realm.text() != realm ||
      decoded->PublicID.value() != public_id) {
    return base::Fail(ErrPostgresDecisionData);
  }
  return std::optional<cspidentity::Binding>(std::move(*decoded));
}

// Writes the row; the overload that takes a State changes memory only. This is a plain INSERT
// without a conflict clause, so an existing binding is not overwritten and a unique violation
// comes back as the statement's error.
base::Status insertBinding(postgresRequestTx& tx, const cspidentity::Binding& b) {
  if (!b.Validate() || b.Generation > kMaxMS) return base::Fail(ErrPostgresDecisionData);
  auto encoded = cspwire::MarshalExact(b);
  if (!encoded) return base::Fail(ErrPostgresDecisionData);
  TW_RETURN_IF_ERROR(tx.exec(
      "INSERT INTO tw_registry_bindings (realm, public_id, binding_cbor) VALUES ($1, $2, $3)",
      b.Realm.text(), static_cast<int32_t>(b.PublicID.value()), Bytea(*encoded)));
  return base::Ok();
}

// The record's `Domain` has no column: `ReadChallenge` puts the constant back when it rebuilds the
// record. The times are stored as signed integers, which is why the reader refuses negative ones.
base::Status insertChallenge(postgresRequestTx& tx, const ChallengeRecord& record) {
  if (!record.Validate()) return base::Fail(ErrPostgresDecisionData);
  TW_RETURN_IF_ERROR(tx.exec(
      "INSERT INTO tw_registry_challenges (audience, nonce, realm, public_id, action, "
      "state, expires_at_ms, retire_after_ms) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      record.Audience, Bytea(record.Nonce), record.Realm.text(),
      static_cast<int32_t>(record.PublicID.value()), record.Action, record.State,
      static_cast<int64_t>(record.ExpiresAtMS), static_cast<int64_t>(record.RetireAfterMS)));
  return base::Ok();
}

namespace {

// `lock` is true when the caller goes on to consume the challenge, and false for a look that must
// not hold up other requests. No matching row gives an empty optional.
base::Result<std::optional<ChallengeRecord>> ReadChallenge(postgresRequestTx& tx,
                                                           std::string_view audience,
                                                           base::ByteSpan nonce, bool lock) {
  // An unusable audience or nonce is an error here, not "not found", so callers test the nonce
  // before they call.
  if (!cspidentity::Realm(std::string(audience)).Validate() || !NonZero32(nonce)) {
    return base::Fail(ErrPostgresDecisionData);
  }
  std::string sql =
      "SELECT realm, public_id, action, state, expires_at_ms, retire_after_ms "
      "FROM tw_registry_challenges WHERE audience = $1 AND nonce = $2";
  if (lock) sql += " FOR UPDATE";
  TW_ASSIGN_OR_RETURN(pqxx::result rows, tx.exec(sql, std::string(audience), Bytea(nonce)));
  if (rows.empty()) return std::optional<ChallengeRecord>();
  const pqxx::row row = rows[0];
  ChallengeRecord record;
  record.Domain = std::string(kChallengeRecordDomain);
  record.Audience = std::string(audience);
  record.Realm = cspidentity::Realm(row[0].as<std::string>());
  // Read wider than the target type so that the range can be tested before narrowing.
  const int64_t public_id = row[1].as<int64_t>();
  record.Action = row[2].as<std::string>();
  record.State = row[3].as<std::string>();
  const int64_t expires = row[4].as<int64_t>();
  const int64_t retire = row[5].as<int64_t>();
  record.Nonce = cspwire::ByteString(nonce);
  // Without this test a stored -1 would turn into public ID 4294967295, or into a time in the far
  // future.
  if (public_id < 0 || public_id > UINT32_MAX || expires < 0 || retire < 0) {
    return base::Fail(ErrPostgresDecisionData);
  }
  record.PublicID = cspidentity::PublicID(static_cast<uint32_t>(public_id));
  record.ExpiresAtMS = static_cast<uint64_t>(expires);
  record.RetireAfterMS = static_cast<uint64_t>(retire);
  if (!record.Validate()) return base::Fail(ErrPostgresDecisionData);
  return std::optional<ChallengeRecord>(std::move(record));
}

}  // namespace

base::Result<std::optional<ChallengeRecord>> consumeChallenge(postgresRequestTx& tx,
                                                              std::string_view audience,
                                                              base::ByteSpan nonce) {
  // The row stays locked from this read to the end of the transaction. Of two requests with the
  // same nonce, the second waits here and cannot also find the challenge available.
  TW_ASSIGN_OR_RETURN(auto record, ReadChallenge(tx, audience, nonce, true));
  // A consumed challenge needs no second update but is still returned, so that the handler can
  // refuse it. The update belongs to the request's transaction: a rollback makes the challenge
  // available again.
  if (record && record->State == kChallengeAvailable) {
    TW_RETURN_IF_ERROR(
        tx.exec("UPDATE tw_registry_challenges SET state = 'consumed' "
                "WHERE audience = $1 AND nonce = $2",
                std::string(audience), Bytea(nonce)));
  }
  // Returned as read: the handler consumes it in the State as it would in the whole state.
  return record;
}

base::Result<bool> challengeCapacity(postgresRequestTx& tx, uint64_t now_ms,
                                     const ServiceRequest& request) {
  auto asked = DecodeExact<ChallengeRequest>(request.Payload);
  // A malformed request counts as "no room" before the lock is taken, so it never makes other
  // challenges wait.
  if (!asked || !asked->Validate()) return false;
  // The lock lasts until the transaction ends and so covers the count and the later insert
  // together. Otherwise two requests could both count 7 available challenges for one identity and
  // leave 9. Under read committed the count takes a new snapshot after the wait and sees what the
  // previous holder committed; a snapshot kept from the transaction's start would miss it.
  TW_RETURN_IF_ERROR(tx.exec("SELECT pg_advisory_xact_lock($1, $2)", kChallengeCapacityLockClass,
                             kChallengeCapacityLockID));
  const int64_t now = static_cast<int64_t>(now_ms);
  // Every other challenge waits while this one holds the lock, and the count visits every row:
  // each condition tests first what rules out the most rows for the least work (the public ID
  // before the texts, the expiry before the state), which takes a quarter off the count.
  TW_ASSIGN_OR_RETURN(
      pqxx::result rows,
      tx.exec("SELECT count(*) FILTER (WHERE retire_after_ms >= $1), "
              "count(*) FILTER (WHERE expires_at_ms >= $1 AND state = 'available'), "
              "count(*) FILTER (WHERE public_id = $4 AND audience = $2 AND realm = $3 "
              "AND state = 'available' AND expires_at_ms >= $1) "
              "FROM tw_registry_challenges",
              now, request.Audience, asked->Realm.text(),
              static_cast<int32_t>(asked->PublicID.value())));
  // Rows are not deleted to make room: they drop out of this count once `retire_after_ms` is past,
  // and out of the other two once they are consumed or expired.
  const int64_t all = rows[0][0].as<int64_t>();
  const int64_t available = rows[0][1].as<int64_t>();
  const int64_t same = rows[0][2].as<int64_t>();
  // All three limits must leave room for one more: with 7 available for this identity the request
  // passes and makes 8, with 8 it is refused.
  return all < kMaxStateChallengesCount && available < kMaxAvailableCount &&
         same < kMaxAvailablePerIdentityCount;
}

// Tells the hook whether a lookup presents a challenge that was already used, so that it is
// charged as a replay. It has to run before `requestState`, which consumes the nonce: afterwards
// the request's own challenge would look used.
base::Result<bool> consumedLookupProof(postgresRequestTx& tx, const ServiceRequest& request) {
  if (request.Operation != kOpLookup) return false;
  auto lookup = DecodeExact<SignedLookup>(request.Payload);
  // The signature is checked before any row is read, so an unproven lookup costs no query. The
  // nonce test avoids the error that `ReadChallenge` would return.
  if (!lookup || !VerifyLookup(request.Audience, *lookup) || !NonZero32(lookup->Challenge.Nonce)) {
    return false;
  }
  // Read without a row lock, since nothing is changed here.
  TW_ASSIGN_OR_RETURN(auto record,
                      ReadChallenge(tx, request.Audience, lookup->Challenge.Nonce, false));
  if (!record) return false;
  const IdentityChallenge& c = lookup->Challenge;
  // Finding the nonce is not enough: the stored record must agree with the presented challenge in
  // each of these fields, or the lookup does not count as a replay.
  return record->State == kChallengeConsumed && record->Audience == c.Audience &&
         record->Realm == c.Realm && record->Action == c.Action && record->PublicID == c.PublicID &&
         record->ExpiresAtMS == c.ExpiresAtMS && base::ConstantTimeEqual(record->Nonce, c.Nonce);
}

// Builds a State with the policy and only the rows this request names, so that the whole-state
// handlers can run on it unchanged. It also writes: the named challenge is marked consumed here,
// before the handler has decided anything.
base::Result<State> requestState(postgresRequestTx& tx, const ServiceRequest& request) {
  TW_ASSIGN_OR_RETURN(State state, policy(tx));
  const Named named = NamedBy(request);
  for (const auto& [realm, public_id] : named.bindings) {
    // A bad identity in a payload is the sender's mistake, so it is left out and the handler
    // answers for it; passing it to `binding` would fail the whole request as bad stored data.
    if (!ValidIdentity(realm, public_id)) continue;
    TW_ASSIGN_OR_RETURN(auto found, binding(tx, realm, public_id));
    // The check keeps a binding named twice from being added twice.
    if (found && !findBinding(state, realm, public_id)) cspregistryv2::insertBinding(state, *found);
    // Looked up whether or not a binding was found, since an identity may have a tombstone and no
    // binding.
    if (named.tombstone) {
      TW_ASSIGN_OR_RETURN(
          pqxx::result rows,
          tx.exec("SELECT previous_fingerprint, blocked_until_ms FROM tw_registry_tombstones "
                  "WHERE realm = $1 AND public_id = $2",
                  realm, static_cast<int32_t>(public_id)));
      if (!rows.empty()) {
        const int64_t blocked = rows[0][1].as<int64_t>();
        // Cast unchecked, a stored -1 would become 18446744073709551615 and block the identity
        // practically forever.
        if (blocked < 0) return base::Fail(ErrPostgresDecisionData);
        cspidentity::PersistedTombstone tombstone;
        tombstone.Realm = cspidentity::Realm(realm);
        tombstone.PublicID = cspidentity::PublicID(public_id);
        tombstone.PreviousFingerprint = cspwire::ByteString(ByteaOf(rows[0][0]));
        tombstone.BlockedUntilMS = static_cast<uint64_t>(blocked);
        state.Tombstones.push_back(std::move(tombstone));
      }
    }
  }
  if (request.Operation == kOpPostJoinRendezvousTicket) {
    if (auto coordinates = postgresPostJoinCoordinates(request.Payload)) {
      TW_RETURN_IF_ERROR(
          postJoinEnrollment(tx, state, request.Audience, coordinates->enrollment_id));
    }
  }
  // A request without a usable nonce goes on with no challenge in its State, where calling
  // `consumeChallenge` would end it with an error.
  if (NonZero32(named.nonce)) {
    TW_ASSIGN_OR_RETURN(auto challenge, consumeChallenge(tx, request.Audience, named.nonce));
    if (challenge) state.Challenges.push_back(std::move(*challenge));
  }
  // Rows that are valid one by one may still not fit together, so the assembled State is validated
  // as a whole.
  if (!state.Validate()) return base::Fail(ErrPostgresDecisionData);
  return state;
}

namespace {

// One request on the rows: the rate rules, then the request transaction with the hook that
// charges inside it, the check of signed answers and the executor that runs the whole-state
// handlers on a State built for this request alone.
class RowExecution {
 public:
  // Keeps references to the request and its controls, so both must outlive `run`. One object
  // serves all attempts of a request, which lets `charged_` carry over from one attempt to the
  // next.
  RowExecution(Engine& engine, PostgresRegistry& registry, continuous::Clock& clock,
               const StorageRequest& r)
      : engine_(engine),
        registry_(registry),
        clock_(clock),
        r_(r),
        request_(r.request),
        c_(r.controls) {}

  base::Result<base::Bytes> run() {
    // A guarded request gets 200 ms and any other 5000 ms. The one deadline covers the rate
    // decision before the transaction and everything `runRequest` does after it.
    auto [ctx, cancel] = continuous::WithTimeout(
        clock_, base::Context::Background(),
        c_.guard ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000));
    // Cancels the context on every way out, including the early return when the rate decision
    // fails.
    struct CancelOnReturn {
      base::CancelFunc cancel;
      ~CancelOnReturn() { cancel(); }
    } cancel_on_return{cancel};
    if (c_.row_level) TW_RETURN_IF_ERROR(admitBeforeTransaction(ctx));
    return registry_.runRequest(
        ctx, r_.raw, c_.receipt_ms, c_.time_reader, c_.guard,
        [this](base::ByteSpan signed_response) { return check(signed_response); },
        [this](postgresRequestTx& tx, bool repeat) { return hook(tx, repeat); },
        [this](postgresRequestTx& tx) { return execute(tx); }, request_);
  }

 private:
  uint64_t nowOf() const { return c_.time_reader ? c_.time_reader() : c_.receipt_ms; }

  // The current time when it is valid for the request, else 0.
  uint64_t validNow() const {
    // Zero is free to mean "invalid" because it is never accepted as a time. With receipt at 1000
    // and expiry at 5000, the times 1000 to 4999 pass, while 999 and 5000 give 0.
    const uint64_t now = nowOf();
    if (now == 0 || now > kMaxMS || now < c_.receipt_ms || now >= request_.ExpiresAtMS) return 0;
    return now;
  }

  // `execute` calls this again after steps that may wait, so that an answer is not signed for a
  // request that has expired meanwhile or with a key no longer active.
  base::Result<uint64_t> checkedNow() const {
    const uint64_t now = validNow();
    if (now == 0 || !engine_.signingActiveAt(now)) return base::Fail(ErrPostgresDecisionData);
    return now;
  }

  // Side by side, the rate is decided before the transaction: the binding-proof window where it
  // applies, else the sender's address.
  base::Status admitBeforeTransaction(const base::Context& ctx) {
    if (c_.guard && !c_.guard()) return base::Fail(ErrPostgresCommitDeadline);
    if (r_.identity) {
      const RateProof proof = requestRateProof(r_.raw, request_);
      const uint64_t now = nowOf();
      // Tests only that the time is in range; the request's own receipt and expiry times are
      // compared later, in `validNow`.
      if (now == 0 || now > kMaxMS) return base::Fail(ErrPostgresDecisionData);
      TW_ASSIGN_OR_RETURN(BindingProofAdmission admission,
                          admitCurrentBindingProof(registry_, ctx, proof.expiry_ms, now,
                                                   *r_.identity, proof.digest));
      // `applies` and `admitted` are separate answers: when the window does not apply, the request
      // falls through to the source rule below and is not refused.
      if (admission.applies) {
        proof_applies_ = true;
        // A request the window refuses does not reach `binding_admission`, since the test stops at
        // the first failure. A control that is not set limits nothing.
        if (!admission.admitted ||
            (c_.binding_admission && !c_.binding_admission(admission.repeat, *r_.identity))) {
          return base::Fail(ErrRequestRateLimited);
        }
      }
    }
    if (!proof_applies_ && c_.source_admission && !c_.source_admission()) {
      return base::Fail(ErrRequestRateLimited);
    }
    // Asked a second time because the rate decision may have used up the time the guard allows.
    if (c_.guard && !c_.guard()) return base::Fail(ErrPostgresCommitDeadline);
    return base::Ok();
  }

  base::Status hook(postgresRequestTx& tx, bool repeat) {
    const std::optional<cspidentity::Binding>& identity = r_.identity;
    bool current = false;
    if (identity) {
      TW_ASSIGN_OR_RETURN(auto stored,
                          binding(tx, identity->Realm.text(), identity->PublicID.value()));
      // The stored binding must equal the presented one as a whole; the same realm and public ID
      // alone do not make it current.
      current = stored && stored->Equal(*identity);
    }
    if (c_.row_level) {
      // The rate was decided before the transaction on the binding as it stood then. If it was
      // created or replaced in between, the request was charged under the wrong rule, so it fails
      // here.
      if (identity && current != proof_applies_) return base::Fail(ErrPostgresDecisionData);
      return base::Ok();
    }
    // A transaction that is tried again runs the hook again; the request still pays once, however
    // many attempts it takes.
    if (charged_) return base::Ok();
    bool replay = repeat;
    // A repeat is a replay already, so the challenge is looked up only for a first request from a
    // current binding.
    if (current && !repeat) {
      TW_ASSIGN_OR_RETURN(replay, consumedLookupProof(tx, request_));
    }
    // A current binding is charged to its identity; a missing or outdated one is charged to the
    // source, so claiming an identity does not use up that identity's allowance.
    const bool admitted = current
                              ? (!c_.binding_admission || c_.binding_admission(replay, *identity))
                              : (!c_.source_admission || c_.source_admission());
    if (!admitted) return base::Fail(ErrRequestRateLimited);
    charged_ = true;
    return base::Ok();
  }

  // Ties a signed answer to this request and to the engine's key ID and public key. Bytes that do
  // not decode as a response are treated as bad stored data.
  base::Status check(base::ByteSpan signed_response) const {
    auto envelope = DecodeExact<ServiceResponse>(signed_response);
    if (!envelope) return base::Fail(ErrPostgresDecisionData);
    TW_RETURN_IF_ERROR(verifyResponseWithRequest(envelope->Body, envelope->Signature,
                                                 engine_.key_id(), engine_.settings().public_key,
                                                 EncodeRequest, request_));
    return base::Ok();
  }

  // Gives a signed answer with `ok` false and an empty result. The caller receives bytes, not an
  // error, so this is a decision on the request and not a failed attempt.
  base::Result<base::Bytes> unavailable() const {
    TW_ASSIGN_OR_RETURN(uint64_t at, checkedNow());
    return engine_.response(at, {}, false, request_, r_.digest);
  }

  // The order matters: rows are loaded and the named challenge consumed, the time is checked, the
  // handler works on the State in memory, and only then are its results written to rows and
  // signed. A returned error stands for a failed execution, while a refusal comes back as signed
  // bytes.
  base::Result<base::Bytes> execute(postgresRequestTx& tx) {
    TW_ASSIGN_OR_RETURN(State state, requestState(tx, request_));
    if (!engine_.validateEngineState(state)) return base::Fail(ErrPostgresDecisionData);
    TW_ASSIGN_OR_RETURN(uint64_t now, checkedNow());
    const std::string& op = request_.Operation;
    if (op == kOpChallenge) {
      TW_ASSIGN_OR_RETURN(bool room, challengeCapacity(tx, now, request_));
      // `challengeCapacity` may have waited long for its lock, so the earlier time may no longer
      // be valid.
      TW_ASSIGN_OR_RETURN(now, checkedNow());
      if (!room) return unavailable();
    }
    // Works on the State in memory only; it is given no transaction, so no row changes.
    state.CollectRetired(now);

    TW_ASSIGN_OR_RETURN(std::optional<NodeAnswer> node_answer, nodeAnswer(tx, now, state));
    if (node_answer) {
      TW_ASSIGN_OR_RETURN(uint64_t at, checkedNow());
      auto signed_response =
          engine_.response(at, node_answer->result, node_answer->ok, request_, r_.digest);
      // The unsigned result is cleared whether or not signing succeeded.
      base::Wipe(node_answer->result);
      return signed_response;
    }

    if (op == kOpRendezvousTicket || op == kOpPostJoinRendezvousTicket) {
      const auto& authority = engine_.settings().security_node_authority;
      if (!authority) return unavailable();
      TW_ASSIGN_OR_RETURN(bool bound,
                          bindCurrentSecurityNodeForTicket(tx, state, request_, *authority));
      // The authority is tested at a time read after the rows, since the reads may have taken a
      // while.
      TW_ASSIGN_OR_RETURN(now, checkedNow());
      auto at = continuous::WallTimeOfMS(now);
      // An unbound node, an unusable time and an authority that is not current all give the same
      // answer, so the reply does not tell them apart.
      if (!bound || !at || !authority->RequireCurrentAt(*at)) return unavailable();
    }

    // The handler changes only the State. What must last is written by the branches below, so a
    // new operation that changes the State needs its own write here.
    TW_ASSIGN_OR_RETURN(Engine::Answer answer, engine_.apply(state, now, request_));
    if (answer.ok && answer.issue) return savePostJoinIssue(tx, now, state, answer);
    if (answer.ok && op == kOpCommit) {
      // A successful commit returns the new binding in encoded form; it is decoded again to obtain
      // the row to insert.
      auto created = DecodeExact<cspidentity::Binding>(answer.result);
      if (!created) return base::Fail(ErrPostgresDecisionData);
      TW_RETURN_IF_ERROR(insertBinding(tx, *created));
    } else if (answer.ok && op == kOpChallenge) {
      // The State held no challenge before the handler ran, so a single entry must be the one just
      // created; any other number leaves it unclear which to store.
      if (state.Challenges.size() != 1) return base::Fail(ErrPostgresDecisionData);
      TW_RETURN_IF_ERROR(insertChallenge(tx, state.Challenges[0]));
    }
    auto signed_response = engine_.response(now, answer.result, answer.ok, request_, r_.digest);
    base::Wipe(answer.result);
    return signed_response;
  }

  // The operations answered from the node and route rows; nothing for the others.
  base::Result<std::optional<NodeAnswer>> nodeAnswer(postgresRequestTx& tx, uint64_t now,
                                                     State& state) const {
    const std::string& op = request_.Operation;
    // Handlers get a function, not just a value, so they can read the time again after their own
    // queries; it returns 0 once the request is no longer valid.
    const ValidNow valid_now = [this] { return validNow(); };
    if (op == kOpMediaTransport) return applyMediaTransport(tx, engine_, now, request_);
    if (op == kOpSecurityNodeTrust) {
      return applySecurityNodeTrust(tx, engine_, valid_now, state, request_);
    }
    if (op == kOpRelayRecommendation) {
      return applyNodeRecommendation(tx, engine_, valid_now, state, request_);
    }
    if (op == kOpTargetRoutePublish || op == kOpTargetRouteLookup) {
      return applyTargetRoute(tx, engine_, now, valid_now, state, request_);
    }
    return std::optional<NodeAnswer>();
  }

  // A post-Join ticket counts as issued only together with its signed answer: the capability
  // record is saved with it, or the answer is "unavailable".
  base::Result<base::Bytes> savePostJoinIssue(postgresRequestTx& tx, uint64_t now, State& state,
                                              Engine::Answer& answer) const {
    // Signing comes first because finalising the record needs the signed answer. From here on,
    // every path that does not issue the ticket wipes that answer before returning.
    auto signed_response = engine_.response(now, answer.result, true, request_, r_.digest);
    base::Wipe(answer.result);
    if (!signed_response ||
        !finalizePostJoinIssue(&state, *signed_response, &*answer.issue, request_)) {
      if (signed_response) base::Wipe(*signed_response);
      return unavailable();
    }
    auto fail = [&](const base::Error& err) -> base::Result<base::Bytes> {
      base::Wipe(*signed_response);
      return base::Fail(err);
    };
    const PostJoinCapabilityRecord& issued = answer.issue->record;
    // The record to save is the one the State holds after finalising, found by audience, enrolment
    // and role.
    auto found = findPostJoinCapability(state.PostJoinCapabilities, issued.Audience,
                                        issued.EnrollmentID, issued.Role);
    if (!found) return fail(ErrPostgresDecisionData);
    const PostJoinCapabilityRecord record = found->record;
    auto encoded = cspwire::MarshalExact(record);
    if (!encoded) return fail(ErrPostgresDecisionData);
    // The route is checked first, and capacity is counted only when the route is available.
    auto available = postJoinRouteAvailable(tx, record);
    if (!available) return fail(available.error());
    bool room = false;
    if (*available) {
      auto capacity = postJoinCapacity(tx, encoded->size(), record);
      if (!capacity) return fail(capacity.error());
      room = *capacity;
    }
    // No route or no room is a decision, answered with a signed "unavailable"; failed queries have
    // already returned as errors above.
    if (!*available || !room) {
      base::Wipe(*signed_response);
      return unavailable();
    }
    // Saved in the transaction that carries the answer, and the answer is returned only if this
    // write succeeds.
    if (auto saved = savePostJoin(tx, *encoded, record); !saved) return fail(saved.error());
    return signed_response;
  }

  Engine& engine_;
  PostgresRegistry& registry_;
  continuous::Clock& clock_;
  const StorageRequest& r_;
  const ServiceRequest& request_;
  const RequestControls& c_;
  // Whether the binding-proof window decided the rate before the transaction.
  bool proof_applies_ = false;
  // Whether the hook has charged this request already, in an earlier attempt.
  bool charged_ = false;
};

class PostgresStorage final : public EngineStorage {
 public:
  PostgresStorage(std::shared_ptr<PostgresRegistry> registry,
                  std::shared_ptr<continuous::Clock> clock)
      : registry_(std::move(registry)), clock_(std::move(clock)) {}

  base::Result<base::Bytes> execute(Engine& engine, const StorageRequest& r) override {
    // Each call builds its own `RowExecution`, so the rate flags of one request never reach
    // another.
    return RowExecution(engine, *registry_, *clock_, r).run();
  }

 private:
  const std::shared_ptr<PostgresRegistry> registry_;
  const std::shared_ptr<continuous::Clock> clock_;
};

}  // namespace

// Without a registry there is no storage and the result is null, which the caller must check; a
// missing clock is replaced by the system's.
std::shared_ptr<EngineStorage> NewPostgresStorage(std::shared_ptr<PostgresRegistry> registry,
                                                  std::shared_ptr<continuous::Clock> clock) {
  if (!registry) return nullptr;
  if (clock == nullptr) clock = continuous::SystemClock();
  return std::make_shared<PostgresStorage>(std::move(registry), std::move(clock));
}

}  // namespace cspregistryv2
