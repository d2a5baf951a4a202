// The program on PostgreSQL: several instances on one database, and clients that keep running
// while the database restarts.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/random.h"
#include "companion-e2ee/cmd/tw-registry-service/registry_server.h"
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

base::Bytes Random(size_t n) {
  base::Bytes out(n);
  (void)base::SystemRandom().Fill(out);
  return out;
}

// A request the engine answers "unavailable" (no media description is configured) and stores,
// issued at `issued_ms`: the service's clock, which stands still in these tests.
base::Bytes StoredRequest(uint64_t issued_ms) {
  v2::ServiceRequest r;
  r.Domain = std::string(v2::kServiceRequestDomain);
  r.Version = v2::kServiceVersion;
  r.Operation = std::string(v2::kOpMediaTransport);
  r.Audience = std::string(kAudience);
  r.RequestID = cspwire::ByteString(Random(32));
  r.Payload = cspwire::ByteString(base::Bytes(40, 0xA0));
  r.IssuedAtMS = issued_ms;
  r.ExpiresAtMS = r.IssuedAtMS + 30000;
  return *v2::EncodeRequest(r);
}

// One exchange from 127.0.0.`host`: the bytes that came back before the server closed. Each
// source address has its own rate window, and the service clock of these tests stands still, so
// a long run gives every request an address of its own in 127.0.0.0/8.
base::Bytes Exchange(uint16_t port, base::ByteSpan request, int host = 2) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(host));
  base::Bytes out;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    std::string wire = "TW-REGISTRY/2 client " + std::string(64, 'c') + "\n";
    const size_t n = request.size();
    wire += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
             static_cast<char>(n)};
    wire.append(request.begin(), request.end());
    if (::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size())) {
      uint8_t buf[16384];
      for (;;) {
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
      }
    }
  }
  ::close(fd);
  return out;
}

base::Bytes ResponseOf(const base::Bytes& frame) {
  if (frame.size() != v2::kReplyFrameSize) return {};
  const size_t length = (size_t{frame[2]} << 8) | frame[3];
  return base::Bytes(frame.begin() + 4, frame.begin() + 4 + static_cast<std::ptrdiff_t>(length));
}

// A request that missed its run deadline on a loaded machine got no bytes and is sent again, as
// every client does; the bound is for a program that no longer answers at all.
base::Bytes Repeat(uint16_t port, base::ByteSpan request, int host = 3) {
  base::Bytes again;
  for (int attempt = 0; attempt < 100 && again.empty(); ++attempt) {
    again = ResponseOf(Exchange(port, request, host));
  }
  return again;
}

constexpr auto kGiveUp = std::chrono::seconds(120);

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
    ASSERT_TRUE(ownerfile::WriteExclusive(key_, Random(32)));
  }

  std::unique_ptr<RegistryServer> Start() {
    Options options;
    options.listen = "127.0.0.1:0";
    options.audience = std::string(kAudience);
    options.signing_key = key_;
    options.postgres = server_->conninfo();
    options.postgres_pool = 4;
    options.inflight = 8;
    auto started = RegistryServer::Start(options, [](const std::string&) {}, clock_);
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
  base::Bytes first = Repeat(a->port(), raw);
  ASSERT_FALSE(first.empty());
  // The other instance replays what the first one stored.
  EXPECT_EQ(Repeat(b->port(), raw), first);
  EXPECT_TRUE(Stored(raw));
  // A reused request ID with other bytes gets nothing from either.
  v2::ServiceRequest other = *v2::ParseRequest(raw);
  other.Payload = cspwire::ByteString(base::Bytes(40, 0xA1));
  EXPECT_TRUE(Exchange(b->port(), *v2::EncodeRequest(other)).empty());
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
      s.response = ResponseOf(Exchange(program->port(), s.raw, 1000 + i));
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
    EXPECT_EQ(Repeat(program->port(), s.raw), s.response);
  }
  EXPECT_GE(answered, before);
}

}  // namespace
}  // namespace twregistryservice
