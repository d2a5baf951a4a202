// Several front ends of one Registry deployment on one PostgreSQL 15 server: each a
// tw-registry-service process on an address of its own with its own copy of the deployment's
// files, the clients spread over them. What one front end alone guarantees must still hold: one
// binding per Computer ID, the stored answer for every repeat wherever it goes, the challenge
// capacity, no acknowledged write lost when a front end dies, and service again after the
// database restarts.
//
// The front ends run on the wall clock with their real run window and release times, so a request
// that missed its window on a loaded machine gets no bytes and is sent again, as any client does;
// only answers are judged. Every request leaves from a loopback address of its own, so that no
// front end's address window counts the test's clients as one sender.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "companion-e2ee/cmd/tw-registry-service/service_process.h"
#include "companion-e2ee/cmd/tw-registry-service/test_support.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"
#include "companion-e2ee/cspregistryv2/server/postgres.h"
#include "companion-e2ee/cspregistryv2/server/postgres_test_support.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "companion-e2ee/cspregistryv2/test_records.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/nativestream/child_process.h"
#include "testing/postgres/registry_seed.h"
#include "testing/scale/scale.h"
#include "testing/trust/deployment.h"

extern char** environ;

namespace twregistryservice {
namespace {

namespace v2 = cspregistryv2;
using v2::testing::SampleIdentity;
using v2::testing::TestIdentity;

constexpr size_t kFrontEnds = 3;
constexpr int kPool = 4;
// A sanitized front end starts slowly on a loaded machine.
constexpr auto kStartBound = std::chrono::seconds(60);
constexpr auto kStopBound = std::chrono::seconds(30);
// How long a test waits for the traffic it needs to have been answered.
constexpr auto kGiveUp = std::chrono::seconds(90);
// Sends of one request before a client gives up on it.
constexpr int kSends = 100;

uint64_t NowMS() { return continuous::UnixMSOrZero(continuous::SystemWallClock().Now()); }

// Each front end keeps at most 4096 addresses in its window and forgets one only a minute after
// its last request, so the addresses come round after 4000.
uint32_t NextSource() {
  static std::atomic<uint32_t> next{0};
  return (1u << 16) + next.fetch_add(1) % 4000;
}

std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// One front end: tw-registry-service listening on a port of its own choosing, with its own
// directory holding the deployment's Registry key and bootstrap files, on the suite's database.
class FrontEnd {
 public:
  FrontEnd(const trust::Deployment& d, const std::string& conninfo, std::vector<std::string> env)
      : env_(std::move(env)) {
    const trust::TestKey key = trust::KeyFor(trust::DeploymentOptions{}.seed, trust::kRegistryKey);
    const std::string dir = dir_.path();
    ok_ = ownerfile::WriteExclusive(dir + "/registry-signing-key",
                                    base::ByteSpan(key.secret.data(), 32)) &&
          ownerfile::WriteExclusive(dir + "/bootstrap-profile", d.profile_bytes) &&
          ownerfile::WriteExclusive(dir + "/bootstrap-manifest", d.manifest_bytes) &&
          ownerfile::WriteExclusive(dir + "/bootstrap-update", d.update_bytes);
    args_ = {"-listen",
             "127.0.0.1:0",
             "-audience",
             d.bundle.Audience,
             "-signing-key",
             dir + "/registry-signing-key",
             "-postgres",
             conninfo,
             "-postgres-pool",
             std::to_string(kPool),
             "-inflight",
             "8",
             "-bootstrap-profile",
             dir + "/bootstrap-profile",
             "-bootstrap-manifest",
             dir + "/bootstrap-manifest",
             "-bootstrap-update",
             dir + "/bootstrap-update",
             "-bootstrap-endpoint-id",
             base::HexEncode(d.registry_endpoint.EndpointID)};
  }

  // Starts the program, again after a kill.
  base::Status Start() {
    if (!ok_) return base::Fail("the front end's files could not be written");
    TW_ASSIGN_OR_RETURN(auto process,
                        testing::ServiceProcess::Start(
                            TW_REGISTRY_SERVICE_EXECUTABLE, args_, env_,
                            std::chrono::duration_cast<std::chrono::milliseconds>(kStartBound)));
    std::lock_guard lock(mu_);
    process_ = std::move(process);
    return base::Ok();
  }
  uint16_t port() {
    std::lock_guard lock(mu_);
    return process_ ? process_->port() : 0;
  }
  void Kill() {
    std::lock_guard lock(mu_);
    process_->Kill();
  }
  // The exit status after SIGTERM: 0 also says that the leak check at its end found nothing.
  int Stop() {
    std::lock_guard lock(mu_);
    if (!process_) return 0;
    const int status = process_->Stop(kStopBound);
    if (status != 0) stderr_ = process_->Stderr();
    process_.reset();
    return status;
  }
  const std::string& stderr_text() const { return stderr_; }

 private:
  nativestream::TempDir dir_;
  std::vector<std::string> env_;
  std::vector<std::string> args_;
  bool ok_ = false;
  std::mutex mu_;
  std::unique_ptr<testing::ServiceProcess> process_;
  std::string stderr_;
};

// An answer as a client takes it: the bytes, and their body once verified under the deployment's
// Registry key for the request sent. Empty bytes: no answer came.
struct Answer {
  base::Bytes bytes;
  v2::ServiceResponseBody body;
  bool ok() const { return body.Status == v2::kStatusOK; }
};

// Clients that register and look up fresh identities until stopped, each starting at a front end
// of its own and going on to the next when one gives no answer; every request answered is kept
// with its answer, and the answers are counted by the front end that gave them.
class Traffic {
 public:
  struct Acknowledged {
    base::Bytes request;
    base::Bytes response;
  };

  Traffic(std::string audience, std::function<uint16_t(size_t)> port_of, size_t clients,
          uint32_t first_id)
      : audience_(std::move(audience)),
        port_of_(std::move(port_of)),
        counts_(kFrontEnds, 0),
        next_id_(first_id) {
    for (size_t c = 0; c < clients; ++c) threads_.emplace_back([this, c] { Run(c); });
  }
  ~Traffic() { Stop(); }

  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  std::vector<int> Counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }

  // Waits until every front end named in `at_least` has given that many answers in all.
  bool WaitFor(const std::map<size_t, int>& at_least) {
    std::unique_lock lock(mu_);
    return answered_.wait_for(lock, kGiveUp, [&] {
      for (const auto& [front_end, count] : at_least) {
        if (counts_[front_end] < count) return false;
      }
      return true;
    });
  }

  std::vector<Acknowledged> Acknowledgements() {
    std::lock_guard lock(mu_);
    return acknowledged_;
  }

 private:
  void Run(size_t home) {
    while (!stop_) {
      const uint32_t id = next_id_.fetch_add(1);
      const TestIdentity who = SampleIdentity("agent", id, static_cast<uint8_t>(1 + id % 250));
      testing::RegisterAndLookUp(audience_, who,
                                 [&](base::ByteSpan raw) { return Send(home, raw); });
    }
  }

  base::Bytes Send(size_t home, base::ByteSpan raw) {
    for (int send = 0; send < kSends && !stop_; ++send) {
      const size_t front_end = (home + static_cast<size_t>(send)) % kFrontEnds;
      base::Bytes response =
          testing::ResponseOf(testing::Exchange(port_of_(front_end), raw, NextSource()));
      if (response.empty()) continue;
      std::lock_guard lock(mu_);
      acknowledged_.push_back({base::Bytes(raw.begin(), raw.end()), response});
      ++counts_[front_end];
      answered_.notify_all();
      return response;
    }
    return {};
  }

  const std::string audience_;
  const std::function<uint16_t(size_t)> port_of_;
  std::mutex mu_;
  std::condition_variable answered_;
  std::vector<int> counts_;
  std::vector<Acknowledged> acknowledged_;
  std::atomic<uint32_t> next_id_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Racers claim one Computer ID under keys of their own, each with a register challenge of its own,
// and commit at one moment, through the front ends in turn or through the first alone.
struct Race {
  std::vector<TestIdentity> racers;
  std::vector<Answer> commits;
  // Every request of the race with the bytes that answered it.
  std::vector<std::pair<base::Bytes, base::Bytes>> exchanges;
};

// What the rows hold of one race, in terms that do not name its winner, and whether every stored
// answer is the very bytes its client received.
struct RaceRows {
  int64_t bindings = 0;
  std::map<std::string, int> challenges;  // by state
  std::map<std::string, int> answers;     // by operation and status
  bool as_received = true;
  bool operator==(const RaceRows&) const = default;
};

class RegistryScaleOut : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trust::DeploymentOptions options;
    options.realm = std::string(v2::testing::kRealm);
    options.now_ms = NowMS();
    deployment_ = new trust::Deployment(trust::MakeDeployment(options));
  }
  static void TearDownTestSuite() {
    delete deployment_;
    deployment_ = nullptr;
  }

  void SetUp() override {
    server_ = v2::testing::SharedPostgres(&skip_);
    if (server_ == nullptr) GTEST_SKIP() << skip_;
    ASSERT_TRUE(server_->Truncate());
    ASSERT_TRUE(postgresseed::SeedDeployment(server_->conninfo(), d()));
    const trust::TestKey key = trust::KeyFor(trust::DeploymentOptions{}.seed, trust::kRegistryKey);
    public_key_.assign(key.public_key.begin(), key.public_key.end());
    key_id_ = *cspregistrytrust::RegistrySigningKeyID(audience(), public_key_);
  }

  void TearDown() override {
    for (auto& front_end : front_ends_) {
      EXPECT_EQ(front_end->Stop(), 0) << front_end->stderr_text();
    }
  }

  static const trust::Deployment& d() { return *deployment_; }
  static const std::string& audience() { return d().bundle.Audience; }

  // `extra` is added to the environment of every front end.
  void StartFrontEnds(const std::vector<std::string>& extra = {}) {
    for (size_t i = 0; i < kFrontEnds; ++i) {
      front_ends_.push_back(
          std::make_unique<FrontEnd>(d(), server_->conninfo(), Environment(extra)));
    }
    std::vector<std::thread> starts;
    std::vector<base::Status> started(kFrontEnds, base::Ok());
    for (size_t i = 0; i < kFrontEnds; ++i) {
      starts.emplace_back([&, i] { started[i] = front_ends_[i]->Start(); });
    }
    for (std::thread& t : starts) t.join();
    for (const base::Status& s : started) ASSERT_TRUE(s) << s.error().Message();
  }

  uint16_t Port(size_t front_end) { return front_ends_[front_end % kFrontEnds]->port(); }

  base::Bytes Request(std::string_view operation, base::ByteSpan payload) const {
    return testing::EncodedRequest(audience(), operation, payload, NowMS());
  }
  base::Bytes ChallengeRequest(std::string_view action, const cspidentity::Binding& b) const {
    return Request(v2::kOpChallenge, *cspwire::MarshalExact(v2::ChallengeRequest{
                                         b.Realm, std::string(action), b.PublicID}));
  }
  base::Bytes CommitRequest(const v2::IdentityChallenge& c, const TestIdentity& who) const {
    return Request(v2::kOpCommit,
                   *cspwire::MarshalExact(*v2::SignClaim(c, who.binding, who.key.secret_key)));
  }
  base::Bytes LookupRequest(const v2::IdentityChallenge& c, const TestIdentity& who) const {
    return Request(v2::kOpLookup, *cspwire::MarshalExact(*v2::SignLookup(
                                      c, who.binding, who.binding, who.key.secret_key)));
  }

  std::optional<v2::ServiceResponseBody> Verified(base::ByteSpan bytes, base::ByteSpan raw) const {
    auto request = v2::ParseRequest(raw);
    v2::ServiceResponse envelope;
    if (!request || !cspwire::UnmarshalExact(bytes, envelope)) return std::nullopt;
    auto body = v2::verifyResponseWithRequest(envelope.Body, envelope.Signature, key_id_,
                                              public_key_, v2::EncodeRequest, *request);
    if (!body) return std::nullopt;
    return std::move(*body);
  }

  // `raw` sent to the front end until an answer comes, each time from a new address. Fails the
  // test when none comes or it does not verify.
  Answer Ask(size_t front_end, base::ByteSpan raw) {
    for (int send = 0; send < kSends; ++send) {
      base::Bytes bytes =
          testing::ResponseOf(testing::Exchange(Port(front_end), raw, NextSource()));
      if (bytes.empty()) continue;
      auto body = Verified(bytes, raw);
      EXPECT_TRUE(body) << "an answer that does not verify";
      if (!body) return {};
      return Answer{std::move(bytes), std::move(*body)};
    }
    ADD_FAILURE() << "front end " << front_end << " never answered";
    return {};
  }

  static v2::IdentityChallenge ChallengeOf(const Answer& a) {
    v2::IdentityChallenge challenge;
    EXPECT_TRUE(a.ok() && cspwire::UnmarshalExact(a.body.Result, challenge));
    return challenge;
  }
  static cspidentity::Binding BindingOf(const Answer& a) {
    cspidentity::Binding binding;
    EXPECT_TRUE(a.ok() && cspwire::UnmarshalExact(a.body.Result, binding));
    return binding;
  }

  // What the database holds as the answer to `raw`, empty for none.
  base::Bytes Stored(base::ByteSpan raw) const {
    auto request = v2::ParseRequest(raw);
    pqxx::connection c(server_->conninfo());
    pqxx::nontransaction tx(c);
    pqxx::result rows = tx.exec_params(
        "SELECT signed_response FROM tw_registry_requests WHERE audience = $1 AND request_id = $2",
        request->Audience, v2::Bytea(request->RequestID));
    return rows.empty() ? base::Bytes() : v2::ByteaOf(rows[0][0]);
  }

  int64_t Count(const std::string& sql) const { return v2::testing::QueryNumber(*server_, sql); }

  Race RaceFor(uint32_t public_id, size_t racers, bool spread) {
    Race race;
    for (size_t r = 0; r < racers; ++r) {
      race.racers.push_back(SampleIdentity("agent", public_id, static_cast<uint8_t>(0x40 + r)));
    }
    auto through = [&](size_t r) { return spread ? r : 0; };
    std::vector<base::Bytes> commits(racers);
    std::vector<std::thread> threads;
    std::vector<Answer> challenges(racers);
    for (size_t r = 0; r < racers; ++r) {
      threads.emplace_back([&, r] {
        const base::Bytes asked = ChallengeRequest(v2::kActionRegister, race.racers[r].binding);
        challenges[r] = Ask(through(r), asked);
        commits[r] = CommitRequest(ChallengeOf(challenges[r]), race.racers[r]);
        std::lock_guard lock(mu_);
        race.exchanges.emplace_back(asked, challenges[r].bytes);
      });
    }
    for (std::thread& t : threads) t.join();
    threads.clear();
    race.commits.resize(racers);
    std::latch together(static_cast<ptrdiff_t>(racers));
    for (size_t r = 0; r < racers; ++r) {
      threads.emplace_back([&, r] {
        together.arrive_and_wait();
        race.commits[r] = Ask(through(r), commits[r]);
      });
    }
    for (std::thread& t : threads) t.join();
    for (size_t r = 0; r < racers; ++r)
      race.exchanges.emplace_back(commits[r], race.commits[r].bytes);
    return race;
  }

  RaceRows RowsOf(uint32_t public_id, const Race& race) {
    RaceRows rows;
    const std::string id = std::to_string(public_id);
    rows.bindings = Count("SELECT count(*) FROM tw_registry_bindings WHERE public_id = " + id);
    pqxx::connection c(server_->conninfo());
    pqxx::nontransaction tx(c);
    for (const auto& row : tx.exec("SELECT state, count(*) FROM tw_registry_challenges "
                                   "WHERE public_id = " +
                                   id + " GROUP BY state")) {
      rows.challenges[row[0].as<std::string>()] = row[1].as<int>();
    }
    for (const auto& [raw, received] : race.exchanges) {
      const base::Bytes stored = Stored(raw);
      auto body = Verified(stored, raw);
      ++rows.answers[body ? body->Operation + " " + body->Status : "none"];
      rows.as_received = rows.as_received && stored == received;
    }
    return rows;
  }

  // Every acknowledged request sent again through `front_end`, in parallel: the number that got
  // other bytes than they were answered with, or none.
  int LostThrough(size_t front_end, const std::vector<Traffic::Acknowledged>& acknowledged) {
    std::atomic<size_t> next{0};
    std::atomic<int> lost{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        for (size_t i = next++; i < acknowledged.size(); i = next++) {
          if (Ask(front_end, acknowledged[i].request).bytes != acknowledged[i].response) ++lost;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    return lost.load();
  }

  static inline trust::Deployment* deployment_ = nullptr;
  std::string skip_;
  postgresserver::PostgresServer* server_ = nullptr;
  base::Bytes public_key_;
  std::array<uint8_t, 32> key_id_{};
  std::vector<std::unique_ptr<FrontEnd>> front_ends_;
  std::mutex mu_;
};

// Exactly one racer binds the Computer ID; every other gets a signed "unavailable", and the rows
// are what the same race through one front end leaves.
TEST_F(RegistryScaleOut, RacingCommitsBindOnceWhateverFrontEndsTheyGoThrough) {
  StartFrontEnds();
  constexpr size_t kRacers = 2 * kFrontEnds;
  const int races = scale::Count(3);
  for (int n = 0; n < races; ++n) {
    SCOPED_TRACE(n);
    const uint32_t spread_id = 300000000 + n;
    const uint32_t alone_id = 400000000 + n;
    const Race spread = RaceFor(spread_id, kRacers, true);
    const Race alone = RaceFor(alone_id, kRacers, false);

    int won = 0;
    size_t winner = 0;
    for (size_t r = 0; r < kRacers; ++r) {
      const Answer& a = spread.commits[r];
      ASSERT_FALSE(a.bytes.empty());
      if (a.ok()) {
        ++won;
        winner = r;
        EXPECT_TRUE(BindingOf(a).Equal(spread.racers[r].binding));
      } else {
        EXPECT_EQ(a.body.Status, v2::kStatusUnavailable);
      }
    }
    ASSERT_EQ(won, 1);

    RaceRows expected;
    expected.bindings = 1;
    expected.challenges = {{"consumed", static_cast<int>(kRacers)}};
    expected.answers = {{"challenge ok", static_cast<int>(kRacers)},
                        {"commit ok", 1},
                        {"commit unavailable", static_cast<int>(kRacers) - 1}};
    const RaceRows rows = RowsOf(spread_id, spread);
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(rows, RowsOf(alone_id, alone));

    // The stored binding is the winner's, as another front end than its own tells it.
    const TestIdentity& who = spread.racers[winner];
    const size_t other = winner + 1;
    const Answer looked = Ask(
        other, LookupRequest(
                   ChallengeOf(Ask(other, ChallengeRequest(v2::kActionLookup, who.binding))), who));
    ASSERT_TRUE(looked.ok());
    EXPECT_TRUE(BindingOf(looked).Equal(who.binding));
  }
}

// Each request of a registration and lookup is answered by one front end and sent again to each
// of the others at once: every repeat gets the very bytes the first answer had, which are the
// stored ones. A request sent to every front end at the same moment executes once.
TEST_F(RegistryScaleOut, ARepeatThroughAnotherFrontEndGetsTheStoredBytes) {
  StartFrontEnds();
  size_t next = 0;
  auto through_all = [&](const base::Bytes& raw) {
    const size_t first = next++;
    const Answer answer = Ask(first, raw);
    EXPECT_FALSE(answer.bytes.empty());
    std::vector<std::thread> repeats;
    for (size_t k = 1; k < kFrontEnds; ++k) {
      repeats.emplace_back([&, k] { EXPECT_EQ(Ask(first + k, raw).bytes, answer.bytes) << k; });
    }
    for (std::thread& t : repeats) t.join();
    EXPECT_EQ(Stored(raw), answer.bytes);
    return answer;
  };
  const TestIdentity who = SampleIdentity("agent", 500000001, 0x51);
  const v2::IdentityChallenge registering =
      ChallengeOf(through_all(ChallengeRequest(v2::kActionRegister, who.binding)));
  EXPECT_TRUE(through_all(CommitRequest(registering, who)).ok());
  // The spent challenge under a request ID of its own: a new request, answered "unavailable".
  EXPECT_EQ(through_all(CommitRequest(registering, who)).body.Status, v2::kStatusUnavailable);
  const v2::IdentityChallenge looking =
      ChallengeOf(through_all(ChallengeRequest(v2::kActionLookup, who.binding)));
  EXPECT_TRUE(through_all(LookupRequest(looking, who)).ok());

  const TestIdentity other = SampleIdentity("agent", 500000002, 0x52);
  const base::Bytes commit = CommitRequest(
      ChallengeOf(Ask(0, ChallengeRequest(v2::kActionRegister, other.binding))), other);
  constexpr size_t kCopies = 2 * kFrontEnds;
  std::vector<Answer> answers(kCopies);
  std::latch together(kCopies);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kCopies; ++i) {
    threads.emplace_back([&, i] {
      together.arrive_and_wait();
      answers[i] = Ask(i, commit);
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(answers[0].ok());
  for (const Answer& a : answers) EXPECT_EQ(a.bytes, answers[0].bytes);
  EXPECT_EQ(Stored(commit), answers[0].bytes);
  EXPECT_EQ(Count("SELECT count(*) FROM tw_registry_bindings WHERE public_id = 500000002"), 1);
}

// The challenge capacity is one across the front ends: 8 available unexpired challenges per
// identity, 4096 available unexpired in all and 8192 kept until their retire-after time. Each row
// fills the table to a few below a limit with challenges of other identities and lets more
// requests than there is room for race through all front ends at once.
TEST_F(RegistryScaleOut, TheChallengeCapacityHoldsAcrossFrontEnds) {
  StartFrontEnds();
  struct Row {
    const char* name;
    int64_t seeded;
    // Seeded challenges that have expired but are kept: they count toward 8192 alone.
    bool expired;
    bool one_identity;
    int racers;
    int room;
  };
  const Row rows[] = {
      {"8 available per identity", 0, false, true, 16, 8},
      {"4096 available in all", 4096 - 5, false, false, 12, 5},
      {"8192 kept until retired, expired ones among them", 8192 - 5, true, false, 12, 5},
  };
  uint32_t next_id = 600000000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(server_->Exec("TRUNCATE tw_registry_challenges, tw_registry_requests"));
    const int64_t now = static_cast<int64_t>(NowMS());
    // Kept well past the test; the expired ones alternate between consumed and still available.
    const int64_t expires = row.expired ? now - 60000 : now + 300000;
    const std::string state =
        row.expired ? "CASE WHEN g % 2 = 0 THEN 'consumed' ELSE 'available' END" : "'available'";
    ASSERT_TRUE(server_->Exec(
        "INSERT INTO tw_registry_challenges (audience, nonce, realm, public_id, action, state, "
        "expires_at_ms, retire_after_ms) SELECT '" +
        audience() + "', sha256(int4send(g)), '" + std::string(v2::testing::kRealm) +
        "', 100000000 + g, 'register', " + state + ", " + std::to_string(expires) + ", " +
        std::to_string(now + 600000) + " FROM generate_series(1, " + std::to_string(row.seeded) +
        ") g"));

    std::vector<base::Bytes> asked;
    for (int r = 0; r < row.racers; ++r) {
      const uint32_t id = row.one_identity ? next_id : next_id + static_cast<uint32_t>(r);
      asked.push_back(ChallengeRequest(
          v2::kActionRegister, SampleIdentity("agent", id, static_cast<uint8_t>(r + 1)).binding));
    }
    const uint32_t first_id = next_id;
    next_id += static_cast<uint32_t>(row.racers);
    std::vector<Answer> answers(asked.size());
    std::latch together(static_cast<ptrdiff_t>(asked.size()));
    std::vector<std::thread> threads;
    for (size_t r = 0; r < asked.size(); ++r) {
      threads.emplace_back([&, r] {
        together.arrive_and_wait();
        answers[r] = Ask(r, asked[r]);
      });
    }
    for (std::thread& t : threads) t.join();
    int issued = 0;
    for (const Answer& a : answers) {
      ASSERT_FALSE(a.bytes.empty());
      if (a.ok()) {
        ++issued;
      } else {
        EXPECT_EQ(a.body.Status, v2::kStatusUnavailable);
      }
    }
    EXPECT_EQ(issued, row.room);
    EXPECT_EQ(Count("SELECT count(*) FROM tw_registry_challenges WHERE public_id >= " +
                    std::to_string(first_id)),
              row.room);
  }
}

// A front end killed while clients commit through all of them: the others keep answering, the
// restarted one answers again, and every request that had been answered, through whichever front
// end, gets its very bytes from the restarted one: no acknowledged write was lost.
TEST_F(RegistryScaleOut, AFrontEndKilledMidCommitsLosesNoAcknowledgedWrite) {
  StartFrontEnds();
  Traffic traffic(
      audience(), [this](size_t i) { return Port(i); }, 2 * kFrontEnds, 700000000);
  const int kills = scale::Count(2);
  for (int n = 0; n < kills; ++n) {
    SCOPED_TRACE(n);
    std::vector<int> counts = traffic.Counts();
    ASSERT_TRUE(traffic.WaitFor({{0, counts[0] + 4}, {1, counts[1] + 4}, {2, counts[2] + 4}}))
        << "the front ends did not all answer";
    front_ends_[0]->Kill();
    counts = traffic.Counts();
    ASSERT_TRUE(traffic.WaitFor({{1, counts[1] + 6}, {2, counts[2] + 6}}))
        << "the other front ends stopped answering";
    ASSERT_TRUE(front_ends_[0]->Start());
    counts = traffic.Counts();
    ASSERT_TRUE(traffic.WaitFor({{0, counts[0] + 4}})) << "the restarted front end did not answer";
  }
  traffic.Stop();

  const std::vector<Traffic::Acknowledged> acknowledged = traffic.Acknowledgements();
  EXPECT_EQ(LostThrough(0, acknowledged), 0) << "of " << acknowledged.size();
  // The binding of every commit answered "ok" is there.
  std::string ids;
  int committed = 0;
  for (const auto& a : acknowledged) {
    auto body = Verified(a.response, a.request);
    ASSERT_TRUE(body);
    if (body->Operation != v2::kOpCommit || body->Status != v2::kStatusOK) continue;
    cspidentity::Binding bound;
    ASSERT_TRUE(cspwire::UnmarshalExact(body->Result, bound));
    ids += (committed++ > 0 ? "," : "") + std::to_string(bound.PublicID.value());
  }
  ASSERT_GT(committed, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM tw_registry_bindings WHERE public_id IN (" + ids + ")"),
            committed);
}

// The database restarts (immediate: it dies and recovers) under traffic through every front end:
// each answers again once it is back, the pools have replaced their broken connections with no
// more than they hold, what was answered before is still there, and each front end ends with a
// clean leak check. A statement running at the moment the server dies loses its result inside
// libpqxx (see postgres_pool.h), so the front ends' leak checks let pass those and only those.
TEST_F(RegistryScaleOut, EachFrontEndAnswersAgainAfterTheDatabaseRestarts) {
  StartFrontEnds({"LSAN_OPTIONS=suppressions=" TW_LIBPQXX_LOST_RESULTS});
  Traffic traffic(
      audience(), [this](size_t i) { return Port(i); }, 2 * kFrontEnds, 800000000);
  ASSERT_TRUE(traffic.WaitFor({{0, 4}, {1, 4}, {2, 4}})) << "the front ends did not all answer";
  ASSERT_TRUE(server_->RestartImmediate());
  const std::vector<Traffic::Acknowledged> before = traffic.Acknowledgements();
  const std::vector<int> counts = traffic.Counts();
  ASSERT_TRUE(traffic.WaitFor({{0, counts[0] + 6}, {1, counts[1] + 6}, {2, counts[2] + 6}}))
      << "not every front end answered after the restart";
  traffic.Stop();

  EXPECT_LE(Count("SELECT count(*) FROM pg_stat_activity WHERE datname = 'registry' AND "
                  "backend_type = 'client backend' AND pid <> pg_backend_pid()"),
            static_cast<int64_t>(kFrontEnds) * kPool);
  EXPECT_EQ(LostThrough(1, before), 0) << "of " << before.size();
  for (auto& front_end : front_ends_) {
    EXPECT_EQ(front_end->Stop(), 0) << front_end->stderr_text();
  }
}

}  // namespace
}  // namespace twregistryservice
