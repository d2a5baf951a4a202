/*
 * Checks the registry's transactions and its connection pool, against a real PostgreSQL server
 * wherever one is needed. The request tests go through runRequest with callbacks that fail, write
 * or count on demand, then look at the error text, the number of executions and the rows left
 * behind. Two tests use the registry's plain transactions to see whether a connection is kept or
 * replaced. Time comes from the fixture's time reader or a fake clock, so bounds are tested to the
 * exact millisecond or nanosecond without sleeping.
 */
#include "companion-e2ee/cspregistryv2/server/postgres.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistryv2/server/postgres_test_support.h"
#include "companion-e2ee/cspregistryv2/server/test_support.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace cspregistryv2 {
namespace {

using testing::EngineFixture;
using testing::ErrorText;
using testing::kNowMS;
using testing::QueryNumber;

// A request transaction driven by hand: the executor signs an "ok" answer with the engine's key
// and can be told to fail, write a row first, or count its calls.
struct TxFixture {
  // Up to four connections; the server must accept the pool at once, as its result is used
  // unchecked.
  explicit TxFixture(const postgresserver::PostgresServer& server)
      : registry(std::shared_ptr<PostgresPool>(*PostgresPool::New(server.conninfo(), 4))) {}

  // Sends one raw request through runRequest with all callbacks in place. The bytes must parse,
  // since the parsed request is used unchecked.
  base::Result<base::Bytes> Run(base::ByteSpan raw, uint64_t receipt_ms = kNowMS) {
    ServiceRequest request = *ParseRequest(raw);
    const auto digest = primitives::Sha256(raw);
    auto executor = [&, digest](postgresRequestTx& tx) -> base::Result<base::Bytes> {
      ++executed;
      // The count runs over the fixture's whole life, not per call. With fail_first at 3,
      // executions 1 to 3 fail and the fourth answers.
      if (executed <= fail_first) return base::Fail(postgresStatementError(fail_code, ""));
      // The three bytes are no real binding; the row only serves to show whether the executor's
      // writes outlive the transaction.
      if (write_first) {
        TW_RETURN_IF_ERROR(tx.exec(
            "INSERT INTO tw_registry_bindings (realm, public_id, binding_cbor) VALUES ($1, $2, $3)",
            std::string("tarnwick.test"), 123456789, Bytea(base::Bytes{1, 2, 3})));
      }
      const uint8_t result[] = {0x41};
      return f.engine->response(receipt_ms, result, true, request, digest);
    };
    // Accepts a response only if it decodes as an envelope and its signature verifies for this
    // request under the engine's key.
    auto check = [&](base::ByteSpan response) -> base::Status {
      cspwire::Envelope envelope;
      if (!cspwire::UnmarshalExact(response, envelope)) return base::Fail("not an envelope");
      TW_RETURN_IF_ERROR(verifyResponseWithRequest(envelope.Body, envelope.Signature,
                                                   f.engine->key_id(), f.custody.public_key(),
                                                   EncodeRequest, request));
      return base::Ok();
    };
    // Counts how runRequest classified the request, as a repeat or as new.
    auto hook = [&](postgresRequestTx&, bool repeat) -> base::Status {
      (repeat ? repeats : news)++;
      return base::Ok();
    };
    return registry.runRequest(base::Context::Background(), raw, receipt_ms, time_reader, guard,
                               check, hook, executor, request);
  }

  EngineFixture f;
  PostgresRegistry registry;
  // Left empty unless a test sets them; runRequest is then called without a time reader or guard.
  PostgresRegistry::TimeReader time_reader;
  PostgresRegistry::RunGuard guard;
  int executed = 0;
  int fail_first = 0;
  // SQLSTATE of a serialization failure, which PostgreSQL expects clients to retry.
  std::string fail_code = "40001";
  bool write_first = false;
  int repeats = 0;
  int news = 0;
};

TEST(RegistryPostgresTransactionTest, LockKeyIsReadBigEndianFromTheDigest) {
  const uint8_t id[] = {0x01};
  // The hashed input is the audience "a", a zero byte and the ID 0x01.
  const uint8_t input[] = {0x61, 0x00, 0x01};
  const auto digest = primitives::Sha256(input);
  uint64_t expected = 0;
  // The first digest byte ends up most significant. A digest starting with 0x80 or more gives a
  // negative key after the cast, which an advisory lock accepts.
  for (int i = 0; i < 8; ++i) expected = (expected << 8) | digest[i];
  EXPECT_EQ(requestLockKey("a", id), static_cast<int64_t>(expected));
  // The binding admission key covers realm and ID, so neighbours do not share a lock.
  EXPECT_NE(bindingAdmissionLockKey("r", 100000000), bindingAdmissionLockKey("r", 100000001));
}

TEST(RegistryPostgresTransactionTest, RepeatReplaysTheStoredBytesAndWritesNothing) {
  TW_REQUIRE_POSTGRES(server);
  TxFixture t(*server);
  base::Bytes raw = EngineFixture::Request(kOpMediaTransport, base::Bytes{0xA0}, 0x01);
  auto first = t.Run(raw);
  ASSERT_TRUE(first) << ErrorText(first);
  // The repeat arrives a second later. The execution count staying at 1 shows that the answer came
  // from the table and was not signed anew.
  t.time_reader = [] { return kNowMS + 1000; };
  auto again = t.Run(raw);
  ASSERT_TRUE(again) << ErrorText(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(t.executed, 1);
  EXPECT_EQ(t.news, 1);
  EXPECT_EQ(t.repeats, 1);
  EXPECT_EQ(QueryNumber(*server, "SELECT count(*) FROM tw_registry_requests"), 1);
  // What was stored is exactly the answer, under the request's digest and retire-after time.
  EXPECT_EQ(QueryNumber(*server, "SELECT retire_after_ms FROM tw_registry_requests"),
            static_cast<int64_t>(ParseRequest(raw)->ExpiresAtMS + 120000));
}

TEST(RegistryPostgresTransactionTest, ReusedIDOrLateRepeatIsDecisionData) {
  TW_REQUIRE_POSTGRES(server);
  TxFixture t(*server);
  base::Bytes raw = EngineFixture::Request(kOpMediaTransport, base::Bytes{0xA0}, 0x02);
  ASSERT_TRUE(t.Run(raw));
  // Same request ID, other payload: A1 instead of A0, so the digest no longer fits the stored row.
  base::Bytes other = EngineFixture::Request(kOpMediaTransport, base::Bytes{0xA1}, 0x02);
  EXPECT_EQ(ErrorText(t.Run(other)), "Registry PostgreSQL decision data rejected");
  const uint64_t retire = ParseRequest(raw)->ExpiresAtMS + 120000;
  // The bound is inclusive: at exactly retire the stored answer is returned, and one millisecond
  // later it is rejected. Neither case runs the executor again.
  t.time_reader = [&] { return retire; };
  EXPECT_TRUE(t.Run(raw)) << "a repeat at its retire-after time is still answered";
  t.time_reader = [&] { return retire + 1; };
  EXPECT_EQ(ErrorText(t.Run(raw)), "Registry PostgreSQL decision data rejected");
  EXPECT_EQ(t.executed, 1);
}

TEST(RegistryPostgresTransactionTest, RetryableFailuresAreTriedEightTimesInAll) {
  TW_REQUIRE_POSTGRES(server);
  struct Case {
    int failures;
    std::string code;
    bool answered;
    int executed;
  } cases[] = {
      {7, "40001", true, 8},
      {8, "40001", false, 8},
      {3, "40P01", true, 4},
      {3, "23505", true, 4},
      // Anything else ends at once.
      {1, "42P01", false, 1},
  };
  // The cases share one database, so each takes its own ID; a reused one could be answered from a
  // stored row without running the executor.
  uint8_t id = 0x10;
  for (const Case& c : cases) {
    TxFixture t(*server);
    t.fail_first = c.failures;
    t.fail_code = c.code;
    auto r = t.Run(EngineFixture::Request(kOpMediaTransport, base::Bytes{0xA0}, id++));
    EXPECT_EQ(static_cast<bool>(r), c.answered) << c.failures << " " << c.code;
    if (!c.answered) EXPECT_EQ(ErrorText(r), "Registry PostgreSQL unavailable");
    EXPECT_EQ(t.executed, c.executed) << c.failures << " " << c.code;
  }
}

TEST(RegistryPostgresTransactionTest, GuardSayingNoAfterTheExecutorLeavesNoRow) {
  TW_REQUIRE_POSTGRES(server);
  TxFixture t(*server);
  // Without a written row the check on the bindings table would pass even if nothing had been
  // rolled back.
  t.write_first = true;
  int asked = 0;
  // Yes before the attempt, no once the executor has run.
  t.guard = [&] { return ++asked == 1; };
  auto r = t.Run(EngineFixture::Request(kOpMediaTransport, base::Bytes{0xA0}, 0x03));
  EXPECT_EQ(ErrorText(r), "Registry PostgreSQL commit deadline exceeded");
  EXPECT_EQ(t.executed, 1);
  // Both the request's record and the executor's own row must be gone, since they belong to the
  // same transaction.
  EXPECT_EQ(QueryNumber(*server, "SELECT count(*) FROM tw_registry_requests"), 0);
  EXPECT_EQ(QueryNumber(*server, "SELECT count(*) FROM tw_registry_bindings"), 0);
}

TEST(RegistryPostgresTransactionTest, RequestThatIsNotItsCanonicalEncodingIsRefused) {
  TW_REQUIRE_POSTGRES(server);
  TxFixture t(*server);
  base::Bytes raw = EngineFixture::Request(kOpMediaTransport, base::Bytes{0xA0}, 0x04);
  ServiceRequest request = *ParseRequest(raw);
  // The parsed request now differs from the raw bytes, so encoding it again does not give them
  // back. The check and executor passed below accept anything, which leaves that mismatch as the
  // reason for the refusal.
  request.Payload = cspwire::ByteString(base::Bytes{0xA1});
  auto r = t.registry.runRequest(
      base::Context::Background(), raw, kNowMS, {}, {}, [](base::ByteSpan) { return base::Ok(); },
      {}, [](postgresRequestTx&) -> base::Result<base::Bytes> { return base::Bytes{1}; }, request);
  EXPECT_EQ(ErrorText(r), "Registry PostgreSQL decision data rejected");
}

TEST(RegistryPostgresTransactionTest, MissingServerIsUnavailable) {
  // A pool towards a socket directory where no server listens.
  PostgresRegistry registry(std::shared_ptr<PostgresPool>(
      *PostgresPool::New("host=/nonexistent-tw-pg port=5432 dbname=registry", 1)));
  base::Bytes raw = EngineFixture::Request(kOpMediaTransport, base::Bytes{0xA0}, 0x05);
  auto r = registry.runRequest(
      base::Context::Background(), raw, kNowMS, {}, {}, [](base::ByteSpan) { return base::Ok(); },
      {}, [](postgresRequestTx&) -> base::Result<base::Bytes> { return base::Bytes{1}; },
      *ParseRequest(raw));
  EXPECT_EQ(ErrorText(r), "Registry PostgreSQL unavailable");
}

// The server ends the connection while a statement runs on it: the request is told the database
// is unavailable, the connection is not given back, and the next request gets a new one.
TEST(RegistryPostgresTransactionTest, AConnectionEndedDuringAStatementIsReplaced) {
  TW_REQUIRE_POSTGRES(server);
  // With a single connection, a dead one given back to the pool would be met by the next begin.
  PostgresRegistry registry(
      std::shared_ptr<PostgresPool>(*PostgresPool::New(server->conninfo(), 1)));
  // The second round ends the replacement as well, so replacing is shown to work more than once.
  // Each transaction is destroyed before the next begin, which frees the only place.
  for (int i = 0; i < 2; ++i) {
    auto tx = registry.begin(base::Context::Background());
    ASSERT_TRUE(tx) << tx.error().Message();
    // The backend terminates itself, so the statement loses its connection while it is still
    // running.
    auto ended = (*tx)->exec("SELECT pg_terminate_backend(pg_backend_pid())");
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().Message(), "Registry PostgreSQL unavailable");
  }
  auto tx = registry.begin(base::Context::Background());
  ASSERT_TRUE(tx) << tx.error().Message();
  auto one = (*tx)->exec("SELECT 1");
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ((*one)[0][0].as<int>(), 1);
}

// A request that waits for a connection of a full pool ends when its context does, on the clock
// that keeps the context's bound, and takes a connection that is given back while nothing moves
// that clock.
TEST(RegistryPostgresPoolTest, AWaitForAConnectionEndsAtItsBoundOnTheClockInUse) {
  TW_REQUIRE_POSTGRES(server);
  std::unique_ptr<PostgresPool> pool = *PostgresPool::New(server->conninfo(), 1);
  // Takes the only connection, so the waits below cannot be served.
  base::Result<PostgresPool::Lease> held = pool->Acquire(base::Context::Background());
  ASSERT_TRUE(held) << held.error().Message();
  continuous::FakeClock clock;
  auto waitOn = [&](const base::Context& ctx) {
    // Acquire blocks, so it runs on its own thread. The context is copied into the task, while the
    // pool is shared and must outlive it.
    return std::async(std::launch::async, [&pool, ctx] { return pool->Acquire(ctx); });
  };

  auto [bounded, cancel] =
      continuous::WithTimeout(clock, base::Context::Background(), std::chrono::seconds(1));
  auto waited = waitOn(bounded);
  // One nanosecond short of the bound the wait must still be open; the next nanosecond ends it.
  clock.Advance(std::chrono::seconds(1) - std::chrono::nanoseconds(1));
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock.Advance(std::chrono::nanoseconds(1));
  base::Result<PostgresPool::Lease> ended = waited.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(), "Registry PostgreSQL pool wait ended");

  auto [next_bound, cancel_next] =
      continuous::WithTimeout(clock, base::Context::Background(), std::chrono::seconds(1));
  // The clock does not move from here on, so this wait cannot end by its bound, only by the lease
  // given back on the next line.
  auto next = waitOn(next_bound);
  *held = PostgresPool::Lease();
  base::Result<PostgresPool::Lease> taken = next.get();
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_TRUE(taken->usable());
}

// A rollback is bounded on the registry's clock: a connection whose rollback that clock could not
// measure is closed instead of given back, one whose rollback took no time on it is used again.
TEST(RegistryPostgresPoolTest, ARollbackIsMeasuredOnTheRegistrysClock) {
  TW_REQUIRE_POSTGRES(server);
  struct Case {
    size_t failed_readings;
    bool same_connection;
  };
  // With no failed reading the connection is reused; one or two failed readings during the
  // rollback must each lead to a new one.
  for (const Case& c : {Case{0, true}, Case{1, false}, Case{2, false}}) {
    SCOPED_TRACE(c.failed_readings);
    auto clock = std::make_shared<continuous::FakeClock>();
    PostgresRegistry registry(
        std::shared_ptr<PostgresPool>(*PostgresPool::New(server->conninfo(), 1)), clock);
    auto backend = [&]() -> int {
      auto tx = registry.begin(base::Context::Background());
      if (!tx) return -1;
      auto pid = (*tx)->exec("SELECT pg_backend_pid()");
      if (!pid) return -1;
      // Set after the query has run, so that begin and exec are unaffected and the failure falls
      // on the rollback when tx is destroyed at the return.
      clock->FailNext(c.failed_readings);
      return (*pid)[0][0].as<int>();  // the transaction rolls back as it goes
    };
    const int first = backend();
    ASSERT_GT(first, 0);
    // Clears failures that the rollback may not have used up, which would otherwise disturb the
    // next begin.
    clock->FailNext(0);
    const int second = backend();
    ASSERT_GT(second, 0);
    // The backend's process ID identifies the connection, and the pool holds just one, so equal
    // IDs mean that it was given back and used again.
    EXPECT_EQ(first == second, c.same_connection);
  }
}

}  // namespace
}  // namespace cspregistryv2
