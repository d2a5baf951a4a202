#include "companion-e2ee/cmd/tw-registry-service/registry_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/primitives/hash.h"
#include "companion-e2ee/cmd/tw-registry-service/service_process.h"
#include "companion-e2ee/cmd/tw-registry-service/test_support.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspregistryv2/operations/relay_recommendation.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/server/post_join_world.h"
#include "companion-e2ee/cspregistryv2/server/test_support.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspregistryv2/time_reference.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/test_support.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/nativestream/child_process.h"
#include "testing/scale/scale.h"

namespace twregistryservice {
namespace {

namespace v2 = cspregistryv2;
constexpr std::string_view kAudience = "registry.program.test";

uint64_t NowMS() { return *continuous::UsableUnixMS(continuous::SystemWallClock().Now()); }

// A new request that the engine stores: "media_transport" is answered "unavailable", signed and
// kept under its request ID like any other.
base::Bytes StoredRequest() {
  return testing::EncodedRequest(kAudience, v2::kOpMediaTransport, base::Bytes(40, 0xA0), NowMS());
}

base::Bytes TimeRequest() {
  v2::ServiceRequest r;
  r.Domain = std::string(v2::kServiceRequestDomain);
  r.Version = v2::kServiceVersion;
  r.Operation = std::string(v2::kOpTimeReference);
  r.Audience = std::string(kAudience);
  r.RequestID = cspwire::ByteString(testing::RandomBytes(32));
  r.Payload = *cspwire::MarshalExact(
      v2::TimeReferenceRequest{std::string(v2::kTimeReferenceDomain), r.RequestID});
  r.IssuedAtMS = 1;
  r.ExpiresAtMS = 30001;
  return *v2::EncodeRequest(r);
}

// The tests' reading of a reply frame: a response only from a whole frame whose length fits in
// it, so that a malformed reply is judged as no answer and never read past.
TEST(RegistryTestClient, AResponseOnlyFromAWholeFrameThatHoldsIt) {
  base::Bytes frame(v2::kReplyFrameSize, 0x5A);
  const size_t room = v2::kReplyFrameSize - 4;
  for (size_t length : {size_t{3}, room}) {
    frame[2] = static_cast<uint8_t>(length >> 8);
    frame[3] = static_cast<uint8_t>(length);
    EXPECT_EQ(testing::ResponseOf(frame), base::Bytes(length, 0x5A)) << length;
  }
  frame[2] = static_cast<uint8_t>((room + 1) >> 8);
  frame[3] = static_cast<uint8_t>(room + 1);
  EXPECT_TRUE(testing::ResponseOf(frame).empty());
  frame[2] = 0;
  frame[3] = 3;
  frame.pop_back();
  EXPECT_TRUE(testing::ResponseOf(frame).empty());
}

class RegistryServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = dir_.path() + "/signing.key";
    state_ = dir_.path() + "/state.cbor";
    ASSERT_TRUE(ownerfile::WriteExclusive(key_, testing::RandomBytes(32)));
  }

  Options ServerOptions(int inflight) const {
    Options options;
    options.listen = "127.0.0.1:0";
    options.audience = std::string(kAudience);
    options.signing_key = key_;
    options.state = state_;
    options.accept_realms = {"program.test"};
    options.inflight = inflight;
    return options;
  }

  std::unique_ptr<testing::ServiceProcess> StartProgram(uint16_t* port) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    auto started = testing::ServiceProcess::Start(
        TW_REGISTRY_SERVICE_EXECUTABLE,
        {"-listen", "127.0.0.1:0", "-audience", std::string(kAudience), "-signing-key", key_,
         "-state", state_, "-accept-realm", "program.test", "-inflight", "4"},
        std::move(env), std::chrono::seconds(60));
    if (!started) return nullptr;
    *port = (*started)->port();
    return std::move(*started);
  }

  nativestream::TempDir dir_;
  std::string key_;
  std::string state_;
};

TEST_F(RegistryServerTest, OptionsAreCheckedBeforeAnythingStarts) {
  struct Sink : base::Writer {
    base::IoResult Write(base::ByteSpan data) override {
      text.append(data.begin(), data.end());
      return {static_cast<int64_t>(data.size())};
    }
    std::string text;
  };
  const std::vector<std::string> base_args = {"-listen",      "127.0.0.1:0", "-audience", "a",
                                              "-signing-key", "k",           "-state",    "s"};
  Sink sink;
  auto parsed = ParseOptions(
      std::vector<std::string>{"-accept-realm", "b", "-listen", "127.0.0.1:0", "-audience", "a",
                               "-accept-realm=a", "-signing-key", "k", "-state", "s"},
      sink);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->accept_realms, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(parsed->inflight, kDefaultInflight);
  EXPECT_FALSE(parsed->key_not_before);
  for (const std::vector<std::string>& extra :
       std::vector<std::vector<std::string>>{{"-inflight", "0"},
                                             {"-key-not-before", "5"},
                                             {"-key-not-before", "9", "-key-not-after", "9"},
                                             {"stray"}}) {
    std::vector<std::string> args = base_args;
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_FALSE(ParseOptions(args, sink)) << extra.front();
  }
  EXPECT_FALSE(ParseOptions(std::vector<std::string>{"-listen", "127.0.0.1:0"}, sink));

  // A key file that others may read is refused, as is one of the wrong size.
  Options options = ServerOptions(1);
  options.signing_key = dir_.path() + "/short.key";
  ASSERT_TRUE(ownerfile::WriteExclusive(options.signing_key, testing::RandomBytes(31)));
  EXPECT_FALSE(RegistryServer::Start(options));
  ::chmod(key_.c_str(), 0644);
  EXPECT_FALSE(RegistryServer::Start(ServerOptions(1)));
}

// The recommendation to serve is read once at start, and a file that does not hold a valid one
// keeps the program from starting.
TEST_F(RegistryServerTest, RelayRecommendationFile) {
  namespace ci = cspconnectioninfo;
  v2::RelayRecommendation recommendation;
  recommendation.Domain = std::string(v2::kRelayRecommendationDomain);
  recommendation.Channel = "test";
  ci::FixedServiceEndpoint& node = recommendation.SecurityRelay;
  node.Domain = std::string(ci::kFixedServiceEndpointDomain);
  node.Service = std::string(ci::kServiceRelayFrame);
  node.HostKind = std::string(ci::kHostKindIPLiteral);
  node.Host = "127.0.0.1";
  node.Port = 7443;
  node.NetworkPolicy = std::string(ci::kPolicyTestLoopback);
  node.AllowedTargets = {ci::IPPrefixOf(*ci::Prefix::Parse("127.0.0.0/8"))};
  node.EndpointID = cspwire::ByteString(*ci::EndpointID(node));
  recommendation.MediaRelay.Status = std::string(ci::kMediaRelayUnavailable);
  ASSERT_TRUE(recommendation.Validate());

  Options options = ServerOptions(1);
  options.relay_recommendation = dir_.path() + "/recommendation.cbor";
  base::Bytes encoded = *cspwire::MarshalExact(recommendation);
  encoded.push_back(0);
  ASSERT_TRUE(ownerfile::WriteExclusive(options.relay_recommendation, encoded));
  auto refused = RegistryServer::Start(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Registry relay recommendation file rejected");

  options.relay_recommendation = dir_.path() + "/exact.cbor";
  ASSERT_TRUE(ownerfile::WriteExclusive(options.relay_recommendation,
                                        *cspwire::MarshalExact(recommendation)));
  auto started = RegistryServer::Start(options, [](const std::string&) {});
  EXPECT_TRUE(started) << started.error().Message();
}

// Between requests the server reads its clocks every period of its continuous clock, so a step
// of the wall clock is seen before the next request; the readings end with the server.
TEST_F(RegistryServerTest, TimeReadingsKeptOnTheContinuousClock) {
  using std::chrono::nanoseconds;
  auto mono = std::make_shared<continuous::FakeClock>();
  auto server = RegistryServer::Start(
      ServerOptions(1), [](const std::string&) {},
      std::make_shared<v2::testing::StillServiceClock>(), mono);
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_TRUE(mono->WaitForPending(continuous::testing::PendingWith(kTimeReadingPeriod)));
  mono->Advance(kTimeReadingPeriod - nanoseconds(1));
  EXPECT_EQ(mono->Pending(), std::vector<nanoseconds>{nanoseconds(1)});
  const size_t reads = mono->Reads();
  mono->Advance(nanoseconds(1));
  // The tick reads the clocks and waits for the next one a whole period on.
  ASSERT_TRUE(mono->WaitForPending(continuous::testing::PendingWith(kTimeReadingPeriod)));
  EXPECT_GT(mono->Reads(), reads);
  server->reset();
  EXPECT_TRUE(mono->Pending().empty());
}

// The opening line is trimmed as a relay's dispatch trims it and then checked: blanks, tabs and a
// CR around it do not count, while the line itself must still be the prefix, 64 lower-case hex
// digits and the line feed (86 bytes): one digit fewer (85) or more (87) gets no byte.
TEST_F(RegistryServerTest, OpeningLineIsTrimmedThenChecked) {
  auto server = RegistryServer::Start(
      ServerOptions(2), [](const std::string&) {},
      std::make_shared<v2::testing::StillServiceClock>());
  ASSERT_TRUE(server) << server.error().Message();
  const std::string prefix(v2::kRegistryOpeningPrefix);
  const std::string hex(64, 'c');
  const std::string exact = prefix + hex + "\n";
  ASSERT_EQ(exact.size(), v2::kRegistryLineSize);
  struct Row {
    const char* name;
    std::string line;
    bool answered;
  };
  const std::vector<Row> rows = {
      {"exact line", exact, true},
      {"CR LF", prefix + hex + "\r\n", true},
      {"leading and trailing blanks", "  " + prefix + hex + "   \n", true},
      {"tabs around it", "\t" + prefix + hex + "\t\r\n", true},
      {"a blank before the line feed", prefix + hex + " \n", true},
      {"a tab between the words", "TW-REGISTRY/2\tclient " + hex + "\n", false},
      {"85 bytes", prefix + std::string(63, 'c') + "\n", false},
      {"87 bytes", prefix + std::string(65, 'c') + "\n", false},
      {"upper-case digits", prefix + std::string(64, 'C') + "\n", false},
      {"no line at all", "\r\n", false},
  };
  uint32_t host = 100;
  for (const Row& row : rows) {
    const base::Bytes reply =
        testing::ExchangeWithLine((*server)->port(), row.line, TimeRequest(), host++);
    if (row.answered) {
      EXPECT_FALSE(testing::ResponseOf(reply).empty()) << row.name;
    } else {
      EXPECT_TRUE(reply.empty()) << row.name;
    }
  }
}

// Flooding senders get exactly 60 answers each per minute, while an honest sender beside them is
// answered; never more requests execute at once than there are slots. Both clocks stand still so
// that what is counted is the rate limits alone, not which requests a loaded machine ran late or
// let wait for the execution lock past their run window (the start deadline, the lock's bound
// and the release buckets are shown on a fake clock in the service's tests).
TEST_F(RegistryServerTest, FloodFromAFewAddressesBesideAnHonestClient) {
  constexpr int kSlots = 16;
  constexpr int kFloodAddresses = 3;
  constexpr int kConnectionsPerAddress = 4;
  constexpr int kPerConnection = 17;  // 68 requests per address, 8 past its window
  constexpr int kHonest = 6;
  auto server = RegistryServer::Start(
      ServerOptions(kSlots), [](const std::string&) {},
      std::make_shared<v2::testing::StillServiceClock>(),
      std::make_shared<continuous::FakeClock>());
  ASSERT_TRUE(server) << server.error().Message();
  const uint16_t port = (*server)->port();

  std::atomic<int> answered[kFloodAddresses] = {};
  std::vector<std::thread> threads;
  for (int a = 0; a < kFloodAddresses; ++a) {
    for (int c = 0; c < kConnectionsPerAddress; ++c) {
      threads.emplace_back([&, a] {
        for (int i = 0; i < kPerConnection; ++i) {
          if (testing::Exchange(port, TimeRequest(), 2 + a).size() == v2::kReplyFrameSize) {
            ++answered[a];
          }
        }
      });
    }
  }
  int honest = 0;
  for (int i = 0; i < kHonest; ++i) {
    if (testing::Exchange(port, TimeRequest(), 50).size() == v2::kReplyFrameSize) ++honest;
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(honest, kHonest);
  for (int a = 0; a < kFloodAddresses; ++a) EXPECT_EQ(answered[a].load(), 60) << "address " << a;
  v2::Service& service = (*server)->service();
  EXPECT_LE(service.most_executing(), kSlots);
  EXPECT_EQ(service.executing(), 0);
}

// The program is killed at random moments while clients commit through it; every request whose
// reply arrived is found again after the restart, answered with the very same bytes. A round
// starts the sanitized program anew and costs about a second of CPU; CI runs 10 rounds,
// TW_TEST_SCALE=2 the 20 this test once ran.
TEST_F(RegistryServerTest, KilledMidRunKeepsEveryAnsweredCommit) {
  std::mt19937 random(20261215);
  std::vector<std::pair<base::Bytes, base::Bytes>> acknowledged;
  std::mutex mu;
  std::condition_variable answered;
  int host = 10;
  const int rounds = scale::Count(10);
  for (int round = 0; round < rounds; ++round) {
    uint16_t port = 0;
    auto program = StartProgram(&port);
    ASSERT_TRUE(program) << "round " << round;

    // What the last run answered must have survived its end.
    std::vector<std::pair<base::Bytes, base::Bytes>> earlier;
    {
      std::lock_guard lock(mu);
      earlier.swap(acknowledged);
    }
    std::vector<std::thread> checks;
    std::atomic<int> lost{0};
    for (const auto& [request, response] : earlier) {
      checks.emplace_back([&, h = host++ % 200 + 10] {
        if (testing::Repeat(port, request, h) != response) ++lost;
      });
    }
    for (std::thread& t : checks) t.join();
    ASSERT_EQ(lost.load(), 0) << "round " << round << " of " << earlier.size();

    const int wanted = std::uniform_int_distribution<int>(0, 4)(random);
    std::atomic<int> answers{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
      clients.emplace_back([&, h = host++ % 200 + 10] {
        while (!stop) {
          base::Bytes request = StoredRequest();
          base::Bytes response = testing::ResponseOf(testing::Exchange(port, request, h));
          if (response.empty()) continue;
          std::lock_guard lock(mu);
          acknowledged.emplace_back(std::move(request), std::move(response));
          ++answers;
          answered.notify_all();
        }
      });
    }
    {
      std::unique_lock lock(mu);
      answered.wait(lock, [&] { return answers.load() >= wanted; });
    }
    program->Kill();
    stop = true;
    for (std::thread& t : clients) t.join();
  }
  uint16_t port = 0;
  auto program = StartProgram(&port);
  ASSERT_TRUE(program);
  for (const auto& [request, response] : acknowledged) {
    EXPECT_EQ(testing::Repeat(port, request, host++ % 200 + 10), response) << program->Stderr();
  }
  EXPECT_EQ(program->Stop(std::chrono::seconds(30)), 0);
}

// A service clock that moves only when the test moves it; every release is due at once.
class SetClock final : public v2::ServiceClock {
 public:
  explicit SetClock(uint64_t ms) : ms_(ms) {}
  continuous::WallTime Now() override { return *continuous::WallTimeOfMS(ms_.load()); }
  boost::asio::awaitable<base::Status> WaitUntil(continuous::WallTime) override {
    co_return base::Ok();
  }
  uint64_t ms() const { return ms_.load(); }
  void Advance(uint64_t ms) { ms_ += ms; }

 private:
  std::atomic<uint64_t> ms_;
};

// The program over a state built from the signed test deployment: its Relay trust and endpoint
// IDs, signing with the deployment's Registry key; the Companion and the agent register through
// challenge and commit before they ask for tickets.
class PostJoinProgramTest : public RegistryServerTest {
 protected:
  void WriteWorld(const v2::testing::PostJoinWorld& world,
                  const std::function<void(v2::State&)>& edit = nullptr) {
    ASSERT_EQ(::unlink(key_.c_str()), 0);
    ASSERT_TRUE(
        ownerfile::WriteExclusive(key_, base::ByteSpan(world.registry_key.secret.data(), 32)));
    v2::State state = world.FreshState();
    if (edit) edit(state);
    auto encoded = v2::EncodeState(state);
    ASSERT_TRUE(encoded) << encoded.error().Message();
    // A filled state is larger than an owner-private file may be.
    std::ofstream out(state_, std::ios::binary);
    out.write(reinterpret_cast<const char*>(encoded->data()),
              static_cast<std::streamsize>(encoded->size()));
    ASSERT_TRUE(out.flush());
  }

  Options WorldOptions(const v2::testing::PostJoinWorld& world) const {
    Options options = ServerOptions(4);
    options.audience = world.audience();
    options.accept_realms = {world.d.companion.Realm.text()};
    return options;
  }

  // Sends each request from its own loopback address, so that the address windows never count;
  // keeps the last answer's bytes.
  v2::testing::PostJoinClient::Exchange Wire(uint16_t port) {
    return [this, port](base::ByteSpan raw) -> std::optional<base::Bytes> {
      last_ = testing::Repeat(port, raw, 20 + next_host_++ % 200);
      if (last_.empty()) return std::nullopt;
      return last_;
    };
  }

  v2::State StoredState() const {
    std::ifstream in(state_, std::ios::binary);
    base::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto state = v2::DecodeState(bytes);
    EXPECT_TRUE(state) << state.error().Message();
    return state ? std::move(*state) : v2::State{};
  }

  base::Bytes last_;
  int next_host_ = 0;
};

// The ticket of an "ok" answer, its signature checked under the deployment's Registry key.
v2::PostJoinRelayTicketBody TicketOf(const v2::testing::PostJoinWorld& world,
                                     const v2::ServiceResponseBody& body) {
  auto decoded = v2::decodePostJoinSuccess(body.Result);
  EXPECT_TRUE(decoded);
  if (!decoded) return {};
  auto key_id =
      cspregistrytrust::RegistrySigningKeyID(world.audience(), world.registry_key.public_key);
  EXPECT_TRUE(v2::verifyPostJoinTicketSignature(decoded->Success.SignedTicket, *key_id,
                                                world.registry_key.public_key));
  return decoded->TicketBody;
}

// The least of 30 s after issue and the capability's, proof's, challenge's and request's
// expiries, read from the request as sent.
uint64_t ExpectedExpiry(const v2::testing::PostJoinWorld& world, base::ByteSpan raw,
                        uint64_t issued_at_ms, std::string_view route_role) {
  v2::ServiceRequest request = *v2::ParseRequest(raw);
  v2::PostJoinRendezvousRequest payload;
  v2::PostJoinRendezvousProof proof;
  v2::PostJoinRendezvousProofBody body;
  v2::IdentityChallenge challenge;
  EXPECT_TRUE(cspwire::UnmarshalExact(request.Payload, payload));
  EXPECT_TRUE(cspwire::UnmarshalExact(payload.Proof, proof));
  EXPECT_TRUE(cspwire::UnmarshalExact(proof.Body, body));
  EXPECT_TRUE(cspwire::UnmarshalExact(body.Challenge, challenge));
  const uint64_t capability =
      route_role == "primary_login" ? world.caps.primary.ExpiresAtMS : world.caps.retry.ExpiresAtMS;
  return std::min({issued_at_ms + 30000, capability, body.ExpiresAtMS, challenge.ExpiresAtMS,
                   request.ExpiresAtMS});
}

// The server's clock stands still while a request executes, so that no request misses its run
// window on a loaded machine: the issue is checked in full, signatures, state and store included,
// and takes longer under the sanitizers than the window is wide.
TEST_F(PostJoinProgramTest, EndpointAndControllerReceiveTickets) {
  // Ahead of the wall clock, so that the key's window, which opens when the server starts,
  // covers every time the test clock shows.
  const v2::testing::PostJoinWorld world(NowMS() + 60000);
  WriteWorld(world);
  auto clock = std::make_shared<SetClock>(world.now_ms);
  auto server = RegistryServer::Start(
      WorldOptions(world), [](const std::string&) {}, clock);
  ASSERT_TRUE(server) << server.error().Message();
  const uint16_t port = (*server)->port();
  v2::testing::PostJoinClient client(world, Wire(port), [&clock] { return clock->ms(); });
  ASSERT_TRUE(client.Register(world.companion));
  ASSERT_TRUE(client.Register(world.agent));
  // 20 s before the capabilities expire: the tickets end with them, not 30 s after issue.
  clock->Advance(100000);

  std::vector<std::pair<base::Bytes, base::Bytes>> issued;
  for (const char* role : {"endpoint", "controller"}) {
    SCOPED_TRACE(role);
    base::Bytes raw = client.AskTicket({.requester_role = role});
    v2::ServiceResponseBody body = client.Send(raw);
    ASSERT_EQ(body.Status, v2::kStatusOK);
    issued.emplace_back(raw, last_);
    v2::PostJoinRelayTicketBody ticket = TicketOf(world, body);
    EXPECT_EQ(ticket.RequesterRole, role);
    EXPECT_EQ(ticket.Generation, 1u);
    EXPECT_EQ(ticket.ExpiresAtMS, ExpectedExpiry(world, raw, ticket.IssuedAtMS, "primary_login"));
    EXPECT_EQ(ticket.ExpiresAtMS, world.caps.primary.ExpiresAtMS);
    // One outstanding ticket per requester role.
    EXPECT_EQ(client.Send(client.AskTicket({.requester_role = role})).Status,
              v2::kStatusUnavailable);
  }
  // A repeat is answered with the stored bytes.
  for (const auto& [raw, response] : issued) EXPECT_EQ(testing::Repeat(port, raw, 7), response);
  server->reset();

  // Each issued attempt was written together with its answer's idempotency record.
  v2::State state = StoredState();
  auto record = v2::findPostJoinCapability(state.PostJoinCapabilities, world.audience(),
                                           world.issue.enrollment.EnrollmentID, "primary_login");
  ASSERT_TRUE(record);
  for (size_t i = 0; i < issued.size(); ++i) {
    const auto& series =
        i == 0 ? record->record.EndpointAttempts : record->record.ControllerAttempts;
    ASSERT_EQ(series.size(), 1u);
    EXPECT_EQ(series[0].State, v2::kAttemptIssued);
    EXPECT_EQ(base::ToBytes(series[0].SignedResponse), issued[i].second);
    const v2::ServiceRequest request = *v2::ParseRequest(issued[i].first);
    const v2::IdempotencyRecord* kept =
        v2::findIdempotency(state, world.audience(), request.RequestID);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(base::ToBytes(kept->SignedResponse), issued[i].second);
  }
}

// On a clock the test moves: the next ticket of a role only after the last has expired, four at
// most; the retry route's controller only with the Companion's release.
TEST_F(PostJoinProgramTest, GenerationsAndTheRetryRelease) {
  // Ahead of the wall clock, so that the key's window, which opens when the server starts,
  // covers every time the test clock shows.
  const v2::testing::PostJoinWorld world(NowMS() + 60000);
  WriteWorld(world);
  auto clock = std::make_shared<SetClock>(world.now_ms);
  auto server = RegistryServer::Start(
      WorldOptions(world), [](const std::string&) {}, clock);
  ASSERT_TRUE(server) << server.error().Message();
  v2::testing::PostJoinClient client(world, Wire((*server)->port()),
                                     [&clock] { return clock->ms(); });
  ASSERT_TRUE(client.Register(world.companion));
  ASSERT_TRUE(client.Register(world.agent));

  const v2::testing::PostJoinAsk ask{
      .edit = [&](v2::PostJoinRendezvousProofBody& b) { b.ExpiresAtMS = clock->ms() + 1000; }};
  for (uint64_t generation = 1; generation <= 4; ++generation) {
    SCOPED_TRACE(generation);
    v2::ServiceResponseBody body = client.Send(client.AskTicket(ask));
    ASSERT_EQ(body.Status, v2::kStatusOK);
    EXPECT_EQ(TicketOf(world, body).Generation, generation);
    clock->Advance(999);
    EXPECT_EQ(client.Send(client.AskTicket(ask)).Status, v2::kStatusUnavailable);
    clock->Advance(2);
  }
  EXPECT_EQ(client.Send(client.AskTicket(ask)).Status, v2::kStatusUnavailable);

  v2::testing::PostJoinAsk retry{.requester_role = "controller",
                                 .route_role = "status2_normal_retry"};
  EXPECT_EQ(client.Send(client.AskTicket(retry)).Status, v2::kStatusUnavailable);
  retry.retry_release = world.RetryRelease(clock->ms(), clock->ms() + 60000);
  v2::ServiceResponseBody body = client.Send(client.AskTicket(retry));
  ASSERT_EQ(body.Status, v2::kStatusOK);
  EXPECT_EQ(base::ToBytes(TicketOf(world, body).RetryReleaseSHA256),
            base::ToBytes(primitives::Sha256(retry.retry_release)));
}

// When the state cannot take the issued attempt, the answer is "unavailable" and no attempt is
// issued, while the presented challenge is gone.
TEST_F(PostJoinProgramTest, FailedFinalizeIsUnavailable) {
  const v2::testing::PostJoinWorld world(NowMS() + 60000);
  WriteWorld(world, [&](v2::State& s) { ASSERT_TRUE(world.FillAgentQuotaBelowAnIssue(s)); });
  auto clock = std::make_shared<SetClock>(world.now_ms);
  auto server = RegistryServer::Start(
      WorldOptions(world), [](const std::string&) {}, clock);
  ASSERT_TRUE(server) << server.error().Message();
  v2::testing::PostJoinClient client(world, Wire((*server)->port()),
                                     [&clock] { return clock->ms(); });
  ASSERT_TRUE(client.Register(world.companion));
  ASSERT_TRUE(client.Register(world.agent));
  const size_t records = StoredState().PostJoinCapabilities.size();

  EXPECT_EQ(client.Send(client.AskTicket({})).Status, v2::kStatusUnavailable);
  v2::State state = StoredState();
  EXPECT_EQ(state.PostJoinCapabilities.size(), records);
  EXPECT_FALSE(v2::findPostJoinCapability(state.PostJoinCapabilities, world.audience(),
                                          world.issue.enrollment.EnrollmentID, "primary_login"));
  for (const v2::ChallengeRecord& c : state.Challenges) EXPECT_EQ(c.State, v2::kChallengeConsumed);
}

}  // namespace
}  // namespace twregistryservice
