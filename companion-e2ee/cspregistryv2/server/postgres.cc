/*
 * Runs each Registry request in one PostgreSQL transaction and stores the signed response with the
 * request's digest, so that a repeat gets the same bytes back. runRequest checks the input and
 * starts a new requestAttempt after a conflict; an attempt leases a connection, takes a lock for
 * the request, and then either executes and commits or replays the stored row. postgresRequestTx
 * turns libpqxx exceptions into errors. Its lease and open flag record whether the connection can
 * be reused and whether a ROLLBACK is still due.
 */
#include "companion-e2ee/cspregistryv2/server/postgres.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistryv2/durable_records.h"
#include "companion-e2ee/cspregistryv2/server/internal_helpers.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/io_deadline.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {
namespace {

using detail::kMaxMS;

constexpr auto kRollbackBound = std::chrono::milliseconds(100);

// libpq reports the constraint of an integrity violation in a field that this libpqxx does not
// hand on; its message names it in double quotes in every translation.
std::string ConstraintOf(std::string_view message) {
  // A message with constraint "t_pkey" in it yields t_pkey; without the marker or the closing
  // quote the result is empty.
  constexpr std::string_view kMarker = "constraint \"";
  size_t at = message.find(kMarker);
  if (at == std::string_view::npos) return {};
  at += kMarker.size();
  size_t end = message.find('"', at);
  if (end == std::string_view::npos) return {};
  return std::string(message.substr(at, end - at));
}

// Milliseconds left before the context's deadline, at least 1; 0 for none.
int64_t RemainingMS(const base::Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return 0;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(continuous::SteadyTimeLeft(*deadline))
          .count();
  // A deadline that has passed gives 1, not 0. Start reads 0 as no deadline, and PostgreSQL reads
  // a statement_timeout of 0 as no limit.
  return std::max<int64_t>(left, 1);
}

}  // namespace

base::Error postgresStatementError(std::string sqlstate, std::string constraint) {
  auto detail = std::make_shared<PostgresErrorDetail>();
  // Built before sqlstate is moved into the detail, since the moved-from string could not be
  // relied on afterwards.
  std::string text = "Registry PostgreSQL statement failed (" + sqlstate + ")";
  detail->sqlstate = std::move(sqlstate);
  detail->constraint = std::move(constraint);
  return base::Error(std::move(text), std::move(detail));
}

// Empty for an error that did not come from a statement; commit relies on this to tell a server's
// refusal from a lost connection.
std::string postgresSQLState(const base::Error& err) {
  const auto* detail = base::As<PostgresErrorDetail>(err);
  return detail != nullptr ? detail->sqlstate : std::string();
}

bool postgresRetryable(const base::Error& err) {
  const std::string code = postgresSQLState(err);
  // Serialization failure, deadlock and unique violation. The last is worth another attempt
  // because a concurrent transaction may have inserted the same key, and a new snapshot then shows
  // its row.
  return code == "40001" || code == "40P01" || code == "23505";
}

// Takes the first 8 digest bytes big-endian and reads them as signed, because advisory locks take
// a bigint; eight bytes of FF give -1. Two inputs that share a key merely wait for each other.
int64_t postgresLockKey(base::ByteSpan digest_input) {
  const std::array<uint8_t, 32> digest = primitives::Sha256(digest_input);
  uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = (key << 8) | digest[i];
  return static_cast<int64_t>(key);
}

int64_t requestLockKey(std::string_view audience, base::ByteSpan request_id) {
  base::Bytes input(audience.begin(), audience.end());
  // The zero byte keeps the parts apart: without it, audience "ab" with ID "c" would give the same
  // input as "a" with "bc".
  input.push_back(0);
  input.insert(input.end(), request_id.begin(), request_id.end());
  return postgresLockKey(input);
}

// The leading label keeps these inputs apart from those of requestLockKey, as both kinds share one
// lock space.
int64_t bindingAdmissionLockKey(std::string_view realm, uint32_t public_id) {
  constexpr std::string_view kLabel = "TW Registry binding admission";
  base::Bytes input(kLabel.begin(), kLabel.end());
  input.push_back(0);
  input.insert(input.end(), realm.begin(), realm.end());
  input.push_back(0);
  uint64_t id = public_id;
  // Writes the ID as 8 bytes big-endian, so 258 becomes six zero bytes, 01 and 02.
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<uint8_t>(id >> shift));
  return postgresLockKey(input);
}

pqxx::binarystring Bytea(base::ByteSpan bytes) {
  return pqxx::binarystring(bytes.data(), bytes.size());
}

base::Bytes ByteaOf(const pqxx::field& field) {
  pqxx::binarystring value(field);
  // Copies the decoded bytes, so the result outlives the query result it came from.
  return base::Bytes(value.data(), value.data() + value.size());
}

// Builds an array literal with each element quoted, so commas, braces, empty strings and the word
// NULL stay plain text. The items a and b"c give {"a","b\"c"}.
std::string TextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

std::string postgresRequestTx::preparedName(const std::string& sql) {
  const std::array<uint8_t, 32> digest = primitives::Sha256(base::AsBytes(sql));
  // The name follows from the SQL text alone, so the same statement has the same name on each
  // connection. At 19 characters it stays within PostgreSQL's 63-byte limit for names.
  return "tw_" + base::HexEncode(base::ByteSpan(digest.data(), 8));
}

// Call it only inside a catch block, since it rethrows the current exception to sort it; with none
// active the program would terminate. Errors the server reported keep the lease, and the others
// discard it.
base::Error postgresRequestTx::failed() {
  try {
    throw;
  } catch (const pqxx::broken_connection&) {
    lease_.discard();
    open_ = false;
  } catch (const pqxx::in_doubt_error&) {
    // Whether the transaction committed is unknown. The error carries no SQLSTATE, so runRequest
    // does not execute the request again.
    lease_.discard();
    open_ = false;
  } catch (const pqxx::sql_error& e) {
    return postgresStatementError(e.sqlstate(), ConstraintOf(e.what()));
  } catch (const pqxx::serialization_failure&) {
    // This libpqxx reports the transaction rollback classes apart from its SQL errors.
    return postgresStatementError("40001", "");
  } catch (const pqxx::deadlock_detected&) {
    return postgresStatementError("40P01", "");
  } catch (const pqxx::transaction_rollback&) {
    // The general rollback code, for what the two handlers above did not take. postgresRetryable
    // does not list it, so runRequest stops here.
    return postgresStatementError("40000", "");
  } catch (...) {
    lease_.discard();
    open_ = false;
  }
  return ErrPostgresUnavailable;
}

// Checked before a statement is sent, so that a dead connection is dropped and no ROLLBACK is
// tried on it later.
bool postgresRequestTx::gone() {
  if (lease_.usable()) return false;
  lease_.discard();
  open_ = false;
  return true;
}

base::Status postgresRequestTx::start(bool read_committed) {
  try {
    // A nontransaction sends no BEGIN of its own, which leaves isolation level, COMMIT and
    // ROLLBACK to the statements sent here.
    work_ = std::make_unique<pqxx::nontransaction>(lease_.connection());
  } catch (...) {
    lease_.discard();
    return base::Fail(ErrPostgresUnavailable);
  }
  // One round trip: the transaction, synchronous commit and a statement bound that ends any
  // statement still waiting for a lock when the request's own deadline passes.
  std::string sql = read_committed ? "BEGIN ISOLATION LEVEL READ COMMITTED"
                                   : "BEGIN ISOLATION LEVEL SERIALIZABLE";
  // SET LOCAL ends with the transaction, so a connection given back to the pool carries neither
  // setting to its next user.
  sql += "; SET LOCAL synchronous_commit = on";
  if (int64_t left = RemainingMS(ctx_); left > 0) {
    sql += "; SET LOCAL statement_timeout = " + std::to_string(left);
  }
  if (gone()) return base::Fail(ErrPostgresUnavailable);
  // Set before the batch runs: if BEGIN succeeds and a later part fails, rollbackPostgres must
  // still send the ROLLBACK.
  open_ = true;
  try {
    work_->exec(sql);
  } catch (...) {
    base::Error err = failed();
    rollbackPostgres();
    return base::Fail(err);
  }
  return base::Ok();
}

base::Status postgresRequestTx::commit() {
  // Nothing is sent once the context is done. The open flag then stays set, so the transaction is
  // still rolled back later.
  if (!open_ || ctx_.Done() || gone()) return base::Fail(ErrPostgresUnavailable);
  try {
    work_->exec("COMMIT");
    open_ = false;
    return base::Ok();
  } catch (...) {
    base::Error err = failed();
    // A failed COMMIT ends the transaction on the server.
    if (!postgresSQLState(err).empty()) open_ = false;
    return base::Fail(err);
  }
}

// Can be called more than once, as the flag is cleared before ROLLBACK is sent. With no open
// transaction it only releases the pqxx object.
void postgresRequestTx::rollbackPostgres() {
  if (open_ && work_ && !gone()) {
    open_ = false;
    try {
      // ROLLBACK returns at once on a live connection; a connection that does not answer within
      // the bound is dropped instead of given back, which releases the locks on the server too.
      auto started = clock_->Now();
      work_->exec("ROLLBACK");
      auto ended = clock_->Now();
      if (!started || !ended || std::chrono::nanoseconds(*ended - *started) > kRollbackBound)
        lease_.discard();
    } catch (...) {
      lease_.discard();
    }
  }
  try {
    // The pqxx object refers to the leased connection, so it has to go while the lease is still
    // held.
    work_.reset();
  } catch (...) {
    lease_.discard();
  }
}

base::Result<std::unique_ptr<postgresRequestTx>> PostgresRegistry::begin(const base::Context& ctx) {
  return beginRequest(ctx, "");
}

base::Result<std::unique_ptr<postgresRequestTx>> PostgresRegistry::beginRequest(
    const base::Context& ctx, std::string_view operation) {
  if (!pool_) return base::Fail(ErrPostgresUnavailable);
  auto lease = pool_->Acquire(ctx);
  if (!lease) return base::Fail(ErrPostgresUnavailable);
  std::unique_ptr<postgresRequestTx> tx(new postgresRequestTx(ctx, std::move(*lease), clock_));
  // A challenge runs at READ COMMITTED and other operations at SERIALIZABLE, where a statement or
  // the COMMIT may fail with 40001 and lead to another attempt.
  TW_RETURN_IF_ERROR(tx->start(operation == kOpChallenge));
  return tx;
}

base::Result<base::Bytes> PostgresRegistry::runRequest(
    const base::Context& ctx, base::ByteSpan raw, uint64_t receipt_ms,
    const TimeReader& time_reader, const RunGuard& guard, const ResponseCheck& check,
    const Hook& hook, const Executor& executor, const ServiceRequest& request) {
  auto encoded = EncodeRequest(request);
  // The digest covers raw while the record is filled from request, so the two must be the same
  // message byte for byte.
  const bool same = encoded && encoded->size() == raw.size() &&
                    std::equal(encoded->begin(), encoded->end(), raw.begin());
  if (encoded) base::Wipe(*encoded);
  if (!same || receipt_ms == 0 || receipt_ms > kMaxMS || !executor || !check) {
    return base::Fail(ErrPostgresDecisionData);
  }
  const std::array<uint8_t, 32> digest = primitives::Sha256(raw);
  const int64_t lock_key = requestLockKey(request.Audience, request.RequestID);
  for (int attempt = 0; attempt < kPostgresAttempts && !ctx.Done(); ++attempt) {
    // Asked before each attempt and again just before the commit, as waiting for a lock can use up
    // the time in between.
    if (guard && !guard()) return base::Fail(ErrPostgresCommitDeadline);
    auto response = requestAttempt(ctx, receipt_ms, time_reader, guard, check, hook, executor,
                                   request, digest, lock_key);
    if (response) return response;
    const base::Error& err = response.error();
    // The next attempt runs hook and executor again in a new transaction. Work they do outside the
    // transaction would be done twice.
    if (postgresRetryable(err)) continue;
    // Only these two errors reach the caller as they are; other failures and used-up attempts
    // become ErrPostgresUnavailable, which hides the SQLSTATE.
    if (base::Is(err, ErrPostgresDecisionData) || base::Is(err, ErrPostgresCommitDeadline)) {
      return base::Fail(err);
    }
    break;
  }
  return base::Fail(ErrPostgresUnavailable);
}

base::Result<base::Bytes> PostgresRegistry::requestAttempt(
    const base::Context& ctx, uint64_t receipt_ms, const TimeReader& time_reader,
    const RunGuard& guard, const ResponseCheck& check, const Hook& hook, const Executor& executor,
    const ServiceRequest& request, const std::array<uint8_t, 32>& digest, int64_t lock_key) {
  TW_ASSIGN_OR_RETURN(auto tx, beginRequest(ctx, request.Operation));
  // Held until the transaction ends, so a simultaneous repeat waits here. Under SERIALIZABLE its
  // snapshot may predate the wait and miss the new row; its INSERT then fails, and the next
  // attempt finds the stored response.
  TW_RETURN_IF_ERROR(tx->exec("SELECT pg_advisory_xact_lock($1)", lock_key));
  TW_ASSIGN_OR_RETURN(pqxx::result rows,
                      tx->exec("SELECT request_sha256, operation, signed_response, retire_after_ms "
                               "FROM tw_registry_requests WHERE audience = $1 AND request_id = $2",
                               request.Audience, Bytea(request.RequestID)));
  auto now = [&]() -> base::Result<uint64_t> {
    // Without a time reader the receipt time stands. A time before receipt is refused: with
    // receipt 1000, 999 fails and 1000 passes.
    const uint64_t t = time_reader ? time_reader() : receipt_ms;
    if (t == 0 || t > kMaxMS || t < receipt_ms) return base::Fail(ErrPostgresDecisionData);
    return t;
  };

  if (rows.empty()) {
    TW_ASSIGN_OR_RETURN(uint64_t now_ms, now());
    // The expiry itself is already too late: with ExpiresAtMS 5000, a time of 4999 passes and 5000
    // is refused.
    if (!request.ValidateReceipt(receipt_ms) || now_ms >= request.ExpiresAtMS) {
      return base::Fail(ErrPostgresDecisionData);
    }
    // The flag tells the hook whether this is a first execution (false) or a replay (true).
    if (hook) TW_RETURN_IF_ERROR(hook(*tx, false));
    // Works on the same transaction as the INSERT below, so the changes and the stored response
    // commit together or not at all.
    TW_ASSIGN_OR_RETURN(base::Bytes response, executor(*tx));
    IdempotencyRecord record;
    record.Domain = std::string(kIdempotencyRecordDomain);
    record.Audience = request.Audience;
    record.RequestID = request.RequestID;
    record.RequestSHA256 = cspwire::ByteString(digest);
    record.Operation = request.Operation;
    record.SignedResponse = cspwire::ByteString(response);
    record.RetireAfterMS =
        request.ExpiresAtMS <= kMaxRetiringExpiryMS ? request.ExpiresAtMS + kRetireAfterMS : 0;
    // Checked before the INSERT, because a stored response is what later repeats receive.
    if (!record.Validate(request) || !check(response)) {
      base::Wipe(response);
      return base::Fail(ErrPostgresDecisionData);
    }
    if (auto inserted =
            tx->exec("INSERT INTO tw_registry_requests (audience, request_id, request_sha256, "
                     "operation, signed_response, retire_after_ms) VALUES ($1, $2, $3, $4, $5, $6)",
                     request.Audience, Bytea(request.RequestID), Bytea(digest), request.Operation,
                     Bytea(response), static_cast<int64_t>(record.RetireAfterMS));
        !inserted) {
      base::Wipe(response);
      return base::Fail(inserted.error());
    }
    // The last point at which the request can be given up without a trace; returning here leaves
    // the transaction uncommitted.
    if (guard && !guard()) {
      base::Wipe(response);
      return base::Fail(ErrPostgresCommitDeadline);
    }
    // The response is handed out only after a confirmed commit, so a caller does not get an answer
    // that may not have been kept.
    if (auto committed = tx->commit(); !committed) {
      base::Wipe(response);
      return base::Fail(committed.error());
    }
    return response;
  }

  const pqxx::row row = rows[0];
  base::Bytes stored_digest = ByteaOf(row[0]);
  const std::string stored_operation = row[1].as<std::string>();
  base::Bytes stored_response = ByteaOf(row[2]);
  const int64_t retire_after = row[3].as<int64_t>();
  auto fail = [&](const base::Error& err) -> base::Result<base::Bytes> {
    base::Wipe(stored_response);
    return base::Fail(err);
  };
  // A request ID seen before with other content or another operation is refused, not answered with
  // the stored response. The length is checked before the comparison.
  if (stored_digest.size() != 32 || !base::ConstantTimeEqual(stored_digest, digest) ||
      stored_operation != request.Operation) {
    return fail(ErrPostgresDecisionData);
  }
  auto now_ms = now();
  if (!now_ms) return fail(now_ms.error());
  // The last millisecond still counts: with 9000 stored, a repeat at 9000 is answered and one at
  // 9001 refused. The sign is tested first, because -1 cast to unsigned would pass as a huge time.
  if (retire_after < 0 || static_cast<uint64_t>(retire_after) < *now_ms) {
    return fail(ErrPostgresDecisionData);
  }
  // Rebuilds the record from the row and puts it through the same checks as a new one, so a
  // damaged or foreign row is not replayed.
  IdempotencyRecord record;
  record.Domain = std::string(kIdempotencyRecordDomain);
  record.Audience = request.Audience;
  record.RequestID = request.RequestID;
  record.RequestSHA256 = cspwire::ByteString(stored_digest);
  record.Operation = stored_operation;
  record.SignedResponse = cspwire::ByteString(stored_response);
  record.RetireAfterMS = static_cast<uint64_t>(retire_after);
  if (!record.Validate(request) || !check(stored_response)) return fail(ErrPostgresDecisionData);
  if (hook) {
    if (auto hooked = hook(*tx, true); !hooked) return fail(hooked.error());
  }
  if (guard && !guard()) return fail(ErrPostgresCommitDeadline);
  // A repeat writes nothing: the transaction is rolled back when `tx` goes.
  return stored_response;
}

}  // namespace cspregistryv2
