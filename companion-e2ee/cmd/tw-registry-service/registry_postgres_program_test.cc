// The program on PostgreSQL: several instances on one database, and clients that keep running
// while the database restarts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_REGISTRY_SANITIZED 1
#include <sanitizer/allocator_interface.h>
#include <sanitizer/lsan_interface.h>
#endif
#endif

#include "companion-e2ee/cmd/tw-registry-service/registry_server.h"
#include "companion-e2ee/cmd/tw-registry-service/test_support.h"
#include "companion-e2ee/cspregistryv2/server/postgres.h"
#include "companion-e2ee/cspregistryv2/server/postgres_engine.h"
#include "companion-e2ee/cspregistryv2/server/postgres_test_support.h"
#include "companion-e2ee/cspregistryv2/server/test_support.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/nativestream/child_process.h"
#include "testing/scale/scale.h"

namespace twregistryservice {
namespace {

namespace v2 = cspregistryv2;
constexpr std::string_view kAudience = "registry.program.test";

// A request the engine answers "unavailable" (no media description is configured) and stores,
// issued at `issued_ms`: the service's clock, which stands still in these tests.
base::Bytes StoredRequest(uint64_t issued_ms) {
  return testing::EncodedRequest(kAudience, v2::kOpMediaTransport, base::Bytes(40, 0xA0),
                                 issued_ms);
}

// Each source address has its own rate window, and the service clock of these tests stands
// still, so a long run gives every request an address of its own in 127.0.0.0/8; the short
// checks send from 127.0.0.2 and repeat from 127.0.0.3.
constexpr uint32_t kSender = 2;
constexpr uint32_t kRepeater = 3;

constexpr auto kGiveUp = std::chrono::seconds(120);

// What the process holds in memory. Under the sanitizers the allocator's quarantine keeps freed
// blocks resident for a while, so there the allocator's count of live bytes stands for the
// resident size.
size_t HeldBytes() {
#ifdef TW_REGISTRY_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  size_t pages = 0;
  size_t resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%zu %zu", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

class RegistryPostgresProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = v2::testing::SharedPostgres(&skip_);
    if (server_ == nullptr) GTEST_SKIP() << skip_;
    ASSERT_TRUE(server_->Truncate());
    v2::RegistryPolicy policy;
    policy.AcceptRealms.push_back("program.test");
    auto encoded = *cspwire::MarshalExact(policy);
    pqxx::connection c(server_->conninfo());
    pqxx::nontransaction tx(c);
    tx.exec_params("INSERT INTO tw_registry_policy (singleton, policy_cbor) VALUES (true, $1)",
                   v2::Bytea(encoded));
    key_ = dir_.path() + "/signing.key";
    clock_ = std::make_shared<v2::testing::StillServiceClock>();
    ASSERT_TRUE(ownerfile::WriteExclusive(key_, testing::RandomBytes(32)));
  }

  std::unique_ptr<RegistryServer> Start() {
    Options options;
    options.listen = "127.0.0.1:0";
    options.audience = std::string(kAudience);
    options.signing_key = key_;
    options.postgres = server_->conninfo();
    options.postgres_pool = 4;
    options.inflight = 8;
    auto started = RegistryServer::Start(
        options, [](const std::string&) {}, clock_);
    EXPECT_TRUE(started) << (started ? "" : started.error().Message());
    return started ? std::move(*started) : nullptr;
  }

  bool Stored(base::ByteSpan raw) const {
    auto request = *v2::ParseRequest(raw);
    pqxx::connection c(server_->conninfo());
    pqxx::nontransaction tx(c);
    return tx.exec_params1("SELECT count(*) FROM tw_registry_requests WHERE request_id = $1",
                           v2::Bytea(request.RequestID))[0]
               .as<int>() == 1;
  }

  uint64_t NowMS() const { return *continuous::UsableUnixMS(clock_->Now()); }

  // pg_ctl on the shared server's cluster, waiting until it has stopped or accepts connections.
  base::Status Control(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-D", server_->directory() + "/data", "-w", "-t", "60"});
    auto ran = server_->RunProgram("pg_ctl", args);
    if (!ran) return base::Fail(ran.error());
    return base::Ok();
  }

  // Made once the server runs: it stands a second after it was made, and the key window of a
  // program started after it must open before it.
  std::shared_ptr<v2::testing::StillServiceClock> clock_;
  std::string skip_;
  postgresserver::PostgresServer* server_ = nullptr;
  nativestream::TempDir dir_;
  std::string key_;
};

TEST_F(RegistryPostgresProgramTest, InstancesShareTheDatabase) {
  auto a = Start();
  auto b = Start();
  ASSERT_TRUE(a && b);
  base::Bytes raw = StoredRequest(NowMS());
  base::Bytes first = testing::Repeat(a->port(), raw, kRepeater);
  ASSERT_FALSE(first.empty());
  // The other instance replays what the first one stored.
  EXPECT_EQ(testing::Repeat(b->port(), raw, kRepeater), first);
  EXPECT_TRUE(Stored(raw));
  // A reused request ID with other bytes gets nothing from either.
  v2::ServiceRequest other = *v2::ParseRequest(raw);
  other.Payload = cspwire::ByteString(base::Bytes(40, 0xA1));
  EXPECT_TRUE(testing::Exchange(b->port(), *v2::EncodeRequest(other), kSender).empty());
}

TEST_F(RegistryPostgresProgramTest, ClientsRunThroughADatabaseRestart) {
  auto program = Start();
  ASSERT_TRUE(program);
  const int before = 10 * scale::Count(1);
  struct Sent {
    base::Bytes raw;
    base::Bytes response;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Sent> sent;
  int answered_after_restart = 0;
  bool restarted = false;
  std::atomic<bool> stop{false};
  std::thread client([&] {
    for (int i = 0; !stop.load(); ++i) {
      Sent s{StoredRequest(NowMS()), {}};
      s.response = testing::ResponseOf(testing::Exchange(program->port(), s.raw, 1000 + i));
      std::lock_guard lock(mu);
      if (restarted && !s.response.empty()) ++answered_after_restart;
      sent.push_back(std::move(s));
      cv.notify_all();
    }
  });
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kGiveUp, [&] { return static_cast<int>(sent.size()) >= before; })) {
      lock.unlock();
      stop = true;
      client.join();
      FAIL() << "the clients made no progress";
    }
  }
  ASSERT_TRUE(server_->RestartImmediate());
  {
    std::unique_lock lock(mu);
    restarted = true;
    // The service must come back by itself: pooled connections that broke are replaced.
    const bool recovered = cv.wait_for(lock, kGiveUp, [&] { return answered_after_restart >= 5; });
    lock.unlock();
    stop = true;
    client.join();
    ASSERT_TRUE(recovered) << "no answers after the database came back";
  }
  int answered = 0;
  for (const Sent& s : sent) {
    if (s.response.empty()) continue;
    ++answered;
    EXPECT_TRUE(Stored(s.raw));
    EXPECT_EQ(testing::Repeat(program->port(), s.raw, kRepeater), s.response);
  }
  EXPECT_GE(answered, before);
}

// The database goes away under traffic and comes back: every pooled connection whose server died
// is finished before a statement runs on it, each request in between costs one failed attempt to
// connect and nothing more, and the service answers again once the database is back. Counted in
// requests, not time: the service clock stands still, so no request misses its window.
TEST_F(RegistryPostgresProgramTest, AnOutageUnderTrafficLeavesNothingBehind) {
  auto program = Start();
  ASSERT_TRUE(program);
  // A fixed set of senders, each far below its window, so that the rate tables are as large
  // after the outage as before it.
  constexpr int kSenders = 16;
  int sent = 0;
  auto send = [&] {
    const int i = sent++;
    return !testing::ResponseOf(
                testing::Exchange(program->port(), StoredRequest(NowMS()), 3000 + i % kSenders))
                .empty();
  };
  int answered = 0;
  for (int i = 0; i < 2 * kSenders; ++i) answered += send() ? 1 : 0;
  ASSERT_GT(answered, 0) << "the service answered nothing before the outage";
  const size_t before = HeldBytes();

  ASSERT_TRUE(Control({"-m", "immediate", "stop"}));
  // Started again on every way out, so that no later test finds the database away.
  struct StartAgain {
    std::function<void()> start;
    ~StartAgain() { start(); }
  };
  {
    StartAgain start_again{[this] {
      EXPECT_TRUE(Control({"-l", server_->directory() + "/server.log", "start"}));
    }};
    int during = 0;
    for (int i = 0; i < 4 * kSenders; ++i) during += send() ? 1 : 0;
    EXPECT_EQ(during, 0);
  }
  int after = 0;
  for (int i = 0; i < 4 * kSenders && after < 5; ++i) after += send() ? 1 : 0;
  EXPECT_EQ(after, 5) << "no answers after the database came back";

  // A leak per failed request would show as some kilobytes for each of the 64 sent while the
  // database was away.
  constexpr size_t kBound = 64 * 1024;
  const size_t held = HeldBytes();
  EXPECT_LE(held, before + kBound) << "before " << before << ", after " << held;
#ifdef TW_REGISTRY_SANITIZED
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
}  // namespace twregistryservice
