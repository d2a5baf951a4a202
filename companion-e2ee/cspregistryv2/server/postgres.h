#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_POSTGRES_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_POSTGRES_H_

// The Registry's PostgreSQL storage: every request runs in a transaction of its own. An advisory
// lock on the request's audience and ID serialises a request against its repeats, so exactly one
// of them executes and the others replay its stored signed answer byte for byte; serialisation
// failures, deadlocks and unique violations are tried again, up to eight attempts in all. The
// service creates no table and deletes no row (postgres_schema.sql beside this directory).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspregistryv2/server/postgres_pool.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "streaming-worker/continuous/clock.h"

namespace cspregistryv2 {

inline const base::Error& ErrPostgresUnavailable =
    base::Sentinel("Registry PostgreSQL unavailable");
inline const base::Error& ErrPostgresDecisionData =
    base::Sentinel("Registry PostgreSQL decision data rejected");
inline const base::Error& ErrPostgresCommitDeadline =
    base::Sentinel("Registry PostgreSQL commit deadline exceeded");

inline constexpr int kPostgresAttempts = 8;
inline constexpr size_t kMaxPolicySize = 32768;

// What a failed statement said: its SQLSTATE and, for integrity violations, the constraint.
struct PostgresErrorDetail final : base::ErrorDetail {
  std::string sqlstate;
  std::string constraint;
};

// A statement error as `runRequest` classifies it.
base::Error postgresStatementError(std::string sqlstate, std::string constraint);
bool postgresRetryable(const base::Error& err);
// The SQLSTATE an error carries, or empty.
std::string postgresSQLState(const base::Error& err);

// A lock key: the first 8 bytes of the SHA-256 digest, read big-endian as a signed integer.
int64_t postgresLockKey(base::ByteSpan digest_input);
int64_t requestLockKey(std::string_view audience, base::ByteSpan request_id);
int64_t bindingAdmissionLockKey(std::string_view realm, uint32_t public_id);
inline constexpr int32_t kChallengeCapacityLockClass = 144712;
inline constexpr int32_t kChallengeCapacityLockID = 1;

class PostgresRegistry;

// One request transaction: the open transaction and the context all its statements run under.
class postgresRequestTx {
 public:
  postgresRequestTx(const postgresRequestTx&) = delete;
  postgresRequestTx& operator=(const postgresRequestTx&) = delete;
  ~postgresRequestTx() { rollbackPostgres(); }

  const base::Context& context() const { return ctx_; }

  // Runs one statement with bound parameters. Every exception stays here: a database error
  // becomes postgresStatementError, a lost connection ErrPostgresUnavailable.
  //
  // Each statement is prepared once per connection and then only bound and executed: the
  // statements under the challenge capacity lock (its count and the two inserts) are parsed and
  // planned no more while every other challenge waits for that lock.
  template <typename... Args>
  base::Result<pqxx::result> exec(const std::string& sql, Args&&... args) {
    if (ctx_.Done() || gone()) return base::Fail(ErrPostgresUnavailable);
    try {
      const std::string name = preparedName(sql);
      // Defines the statement on this connection the first time; the server prepares it on its
      // first execution.
      lease_.connection().prepare(name, sql);
      return work_->exec_prepared(name, std::forward<Args>(args)...);
    } catch (...) {
      return base::Fail(failed());
    }
  }
  base::Status commit();
  // Under its own 100 ms bound, whatever the request's context; nothing after a commit.
  void rollbackPostgres();

 private:
  friend class PostgresRegistry;
  postgresRequestTx(base::Context ctx, PostgresPool::Lease lease,
                    std::shared_ptr<continuous::Clock> clock)
      : ctx_(std::move(ctx)), lease_(std::move(lease)), clock_(std::move(clock)) {}
  base::Status start(bool read_committed);
  base::Error failed();
  // A name that only `sql` has: "tw_" and 16 hexadecimal digits of its SHA-256.
  static std::string preparedName(const std::string& sql);
  // True, with the connection given up, when its server has gone: checked before each statement,
  // since a statement that finds the connection dead loses its result inside libpqxx.
  bool gone();

  base::Context ctx_;
  PostgresPool::Lease lease_;
  const std::shared_ptr<continuous::Clock> clock_;
  std::unique_ptr<pqxx::nontransaction> work_;
  bool open_ = false;
};

// bytea parameters and columns.
pqxx::binarystring Bytea(base::ByteSpan bytes);
base::Bytes ByteaOf(const pqxx::field& field);
// A text[] parameter: each element quoted, so that no element can change the list.
std::string TextArray(const std::vector<std::string>& items);

class PostgresRegistry {
 public:
  // A rollback's bound is measured on `clock` (null: the system's continuous clock).
  explicit PostgresRegistry(std::shared_ptr<PostgresPool> pool,
                            std::shared_ptr<continuous::Clock> clock = nullptr)
      : pool_(std::move(pool)), clock_(clock ? std::move(clock) : continuous::SystemClock()) {}

  using TimeReader = std::function<uint64_t()>;
  using RunGuard = std::function<bool()>;
  using ResponseCheck = std::function<base::Status(base::ByteSpan signed_response)>;
  using Hook = std::function<base::Status(postgresRequestTx& tx, bool repeat)>;
  using Executor = std::function<base::Result<base::Bytes>(postgresRequestTx& tx)>;

  // A serializable transaction with synchronous commit.
  base::Result<std::unique_ptr<postgresRequestTx>> begin(const base::Context& ctx);
  // Read committed for "challenge", whose capacity check takes a lock of its own.
  base::Result<std::unique_ptr<postgresRequestTx>> beginRequest(const base::Context& ctx,
                                                                std::string_view operation);

  base::Result<base::Bytes> runRequest(const base::Context& ctx, base::ByteSpan raw,
                                       uint64_t receipt_ms, const TimeReader& time_reader,
                                       const RunGuard& guard, const ResponseCheck& check,
                                       const Hook& hook, const Executor& executor,
                                       const ServiceRequest& request);

 private:
  base::Result<base::Bytes> requestAttempt(const base::Context& ctx, uint64_t receipt_ms,
                                           const TimeReader& time_reader, const RunGuard& guard,
                                           const ResponseCheck& check, const Hook& hook,
                                           const Executor& executor, const ServiceRequest& request,
                                           const std::array<uint8_t, 32>& digest, int64_t lock_key);

  std::shared_ptr<PostgresPool> pool_;
  const std::shared_ptr<continuous::Clock> clock_;
};

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_POSTGRES_H_
