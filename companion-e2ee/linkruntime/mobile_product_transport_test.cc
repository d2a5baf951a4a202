#include "companion-e2ee/linkruntime/mobile_product_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "base/io.h"
#include "companion-e2ee/csplogin/test_fixture.h"
#include "companion-e2ee/linkruntime/link_test_support.h"
#include "companion-e2ee/linkruntime/session.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "testing/companion/login/login_companion.h"
#include "testing/companion/login/serve_login.h"
#include "testing/linkendpoint/endpoint.h"
#include "testing/linkendpoint/product_stream.h"
#include "testing/relayserve/relay_peer.h"

namespace linkruntime {
namespace {

using linkendpoint::StepReply;
using linkendpoint::StreamStep;
using std::chrono::milliseconds;

using testing::kCheap;

class SystemSessionClock final : public SessionClock {
 public:
  continuous::WallTime Now() override { return continuous::SystemWallClock().Now(); }
  void Close() override {}
};

// A Mobile link session over tw-relay-serve to the test endpoint, whose product stream carries
// each opened stream to `product`.
struct MobileLink {
  explicit MobileLink(std::function<void(int fd)> product = nullptr) : stream(std::move(product)) {
    auto started = relayserve::RelayProcess::Start();
    EXPECT_TRUE(started) << started.error().Message();
    if (!started) return;
    relay = std::move(*started);
    const std::string address = relay->host() + ":" + std::to_string(relay->port());
    linkendpoint::Config config;
    config.relay = address;
    config.endpoint_type = "mobile";
    config.endpoint_id = "mobile-key-1";
    config.computer_id = "123456789";
    config.offer_version = 2;
    config.categories = {"mobile.companion", "session"};
    config.argon2id = kCheap;
    config.answer = stream.answerer();
    auto endpoint_started = linkendpoint::Endpoint::Start(config);
    EXPECT_TRUE(endpoint_started) << endpoint_started.error().Message();
    if (!endpoint_started) return;
    endpoint = std::move(*endpoint_started);
    ConnectEnvironment environment;
    environment.handshake.Argon2id = kCheap;
    auto connected = ConnectMobileWithClock(
        base::Context(), address, "123456789", "mobile-key-1", base::AsBytes(config.password),
        std::make_shared<SystemSessionClock>(), {}, environment);
    EXPECT_TRUE(connected) << connected.error().Message();
    if (connected) session = std::move(*connected);
  }

  std::shared_ptr<MobileProductTransport> Transport(TransportEnvironment environment = {}) {
    if (!session) return nullptr;
    auto transport = MobileProductTransport::For(*session, std::move(environment));
    EXPECT_TRUE(transport) << transport.error().Message();
    return transport ? *transport : nullptr;
  }

  std::vector<StreamStep> Steps(std::string_view operation) {
    std::vector<StreamStep> out;
    for (const StreamStep& s : stream.Steps()) {
      if (s.operation == operation) out.push_back(s);
    }
    return out;
  }

  linkendpoint::ProductStream stream;
  std::unique_ptr<relayserve::RelayProcess> relay;
  std::unique_ptr<linkendpoint::Endpoint> endpoint;
  std::unique_ptr<Session> session;
};

TEST(MobileProductStream, TheTestCompanionsLoginRunsThroughTheTunnelledStream) {
  constexpr uint64_t kNowMS = 1700000100000;
  base::FakeRandom random{21};
  base::FakeRandom agent_random{22};
  companionlogin::LoginCompanion companion{companion::CompanionIdentity{}, random};
  const cspenroll::testing::Agent agent = cspenroll::testing::SampleAgent(companion);
  auto enrollment = companion.BeginEnrollment(agent.join, {.now_ms = kNowMS - 5000});
  ASSERT_TRUE(enrollment);
  auto enrolled_run = cspenroll::testing::Enroll(companion, *enrollment, agent, false, random);
  ASSERT_TRUE(enrolled_run) << enrolled_run.error().Message();
  const csplogin::testing::Enrolled enrolled =
      csplogin::testing::FromEnrollment(*enrolled_run, agent);
  auto login = companion.BeginLogin({.now_ms = kNowMS});
  std::promise<base::Status> served;
  MobileLink link([&](int fd) {
    base::FdReader reader(fd);
    base::FdWriter writer(fd);
    base::Status status = companionlogin::ServeLogin(*login, reader, writer);
    if (!status) ::shutdown(fd, SHUT_WR);
    served.set_value(status);
  });
  auto transport = link.Transport();
  ASSERT_TRUE(transport);
  auto conn = transport->Open(base::Context());
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_TRUE((*conn)->StreamID().starts_with("stream-"));
  EXPECT_EQ((*conn)->StreamID().size(), 31u);

  csplogin::testing::AgentLogin run;
  const base::Status agent_side = csplogin::testing::RunAgentLogin(
      **conn, **conn, agent, enrolled,
      csplogin::testing::SampleIntent(agent, enrolled, companion.identity().PublicID, kNowMS),
      companion.PublicKey(), false, agent_random, run);
  ASSERT_TRUE(agent_side) << agent_side.error().Message();
  const base::Status companion_side = served.get_future().get();
  ASSERT_TRUE(companion_side) << companion_side.error().Message();
  EXPECT_EQ(base::ToBytes(run.session_key), base::ToBytes(login->SessionKey()));
  EXPECT_TRUE((*conn)->Close());
  EXPECT_EQ(link.Steps("reset").size(), 1u);
}

TEST(MobileProductStream, AWriteGoesInChunksOf256KiBWithOneSequence) {
  std::promise<size_t> drained;
  MobileLink link([&](int fd) {
    char buffer[65536];
    size_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) total += static_cast<size_t>(n);
    drained.set_value(total);
  });
  auto transport = link.Transport();
  ASSERT_TRUE(transport);
  auto conn = transport->Open(base::Context());
  ASSERT_TRUE(conn) << conn.error().Message();
  const base::Bytes data(600000, 0x5a);
  const base::IoResult written = (*conn)->Write(data);
  EXPECT_FALSE(written.err) << written.err->Message();
  EXPECT_EQ(written.count, 600000);
  EXPECT_EQ((*conn)->Write({}).count, 0);
  ASSERT_TRUE((*conn)->CloseWrite());
  EXPECT_TRUE((*conn)->CloseWrite());
  EXPECT_EQ(drained.get_future().get(), 600000u);
  EXPECT_TRUE((*conn)->Close());
  EXPECT_TRUE((*conn)->Close());

  std::vector<std::pair<size_t, uint64_t>> writes;
  for (const StreamStep& s : link.Steps("write")) writes.emplace_back(s.data_bytes, s.sequence);
  EXPECT_EQ(writes,
            (std::vector<std::pair<size_t, uint64_t>>{{262144, 1}, {262144, 2}, {75712, 3}}));
  ASSERT_EQ(link.Steps("half_close").size(), 1u);
  EXPECT_EQ(link.Steps("half_close")[0].sequence, 4u);
  // After a half close, Close sends nothing; a second Close does nothing either.
  EXPECT_TRUE(link.Steps("reset").empty());
  const base::IoResult after = (*conn)->Write(data);
  ASSERT_TRUE(after.err);
  EXPECT_TRUE(base::Is(*after.err, ErrClosedPipe));
}

TEST(MobileProductStream, ResultsOutsideTheRulesAreRefused) {
  MobileLink link;
  auto transport = link.Transport();
  ASSERT_TRUE(transport);
  // A write whose second chunk is taken short, and a read with data and a retry hint.
  link.stream.Script([](const StreamStep& s) -> std::optional<StepReply> {
    if (s.operation == "write") {
      const int64_t accepted = s.sequence == 2 ? 10 : static_cast<int64_t>(s.data_bytes);
      return StepReply{true, R"({"accepted":)" + std::to_string(accepted) + "}", ""};
    }
    if (s.operation == "read") return StepReply{true, R"({"data":"AAAA","retry_after_ms":10})", ""};
    return std::nullopt;
  });
  auto conn = transport->Open(base::Context());
  ASSERT_TRUE(conn) << conn.error().Message();
  const base::IoResult written = (*conn)->Write(base::Bytes(300000, 1));
  ASSERT_TRUE(written.err);
  EXPECT_TRUE(base::Is(*written.err, ErrWriteResult));
  EXPECT_EQ(written.count, 262144);
  base::Bytes buffer(16);
  const base::IoResult read = (*conn)->Read(buffer);
  ASSERT_TRUE(read.err);
  EXPECT_TRUE(base::Is(*read.err, ErrReadResult)) << read.err->Message();

  // A read deadline in the past fails before any step, as a timeout.
  const size_t steps = link.stream.Steps().size();
  (*conn)->SetReadDeadline(continuous::SystemWallClock().Now() - milliseconds(1));
  const base::IoResult late = (*conn)->Read(buffer);
  ASSERT_TRUE(late.err);
  EXPECT_EQ(late.err->Message(), "Mobile product stream deadline exceeded");
  EXPECT_TRUE(IsMobileProductTimeout(*late.err));
  EXPECT_EQ(link.stream.Steps().size(), steps);

  // An operation refusal carries its code.
  link.stream.Script([](const StreamStep&) -> std::optional<StepReply> {
    return StepReply{false, "", "MOBILE_STREAM_REJECTED"};
  });
  EXPECT_TRUE(base::Is(transport->Open(base::Context()).error(), ErrStreamOpen));
  auto refused = transport->call(base::Context(), "read", "stream-x", 0, {}, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Mobile product operation rejected: MOBILE_STREAM_REJECTED");
  EXPECT_EQ(MobileProductOperationCode(refused.error()), "MOBILE_STREAM_REJECTED");
}

TEST(MobileProductStream, AHandoverAttemptHasExactly43Characters) {
  MobileLink link;
  auto transport = link.Transport();
  ASSERT_TRUE(transport);
  EXPECT_TRUE(base::Is(transport->ForHandover(std::string(44, 'h')).error(), ErrHandoverAttempt));
  EXPECT_TRUE(base::Is(transport->ForHandover(std::string(42, 'h')).error(), ErrHandoverAttempt));
  auto handover = transport->ForHandover(std::string(43, 'h'));
  ASSERT_TRUE(handover) << handover.error().Message();
  ASSERT_TRUE((*handover)->Open(base::Context()));
  ASSERT_EQ(link.Steps("open").size(), 1u);
  EXPECT_EQ(link.Steps("open")[0].handover_attempt, std::string(43, 'h'));
}

TEST(MobileProductStream, ConnectionInfoWaitsWhileNotReadyForTwentySeconds) {
  MobileLink link;
  auto clock = std::make_shared<continuous::FakeClock>(1000);
  auto transport = link.Transport({.clock = clock});
  ASSERT_TRUE(transport);
  auto info = std::async(std::launch::async, [&] { return transport->ConnectionInfo({}); });
  std::chrono::nanoseconds waited{0};
  while (waited < std::chrono::seconds(20)) {
    ASSERT_TRUE(clock->WaitForPending([](const auto& p) { return p.size() == 2; }));
    const std::chrono::nanoseconds next = clock->Pending().front();
    EXPECT_LE(next, milliseconds(100));
    waited += next;
    clock->Advance(next);
  }
  auto failed = info.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(MobileProductInfoCode(failed.error()), "MOBILE_PRODUCT_NOT_READY");
  EXPECT_EQ(failed.error().Message(),
            "Mobile Companion ConnectionInfo unavailable (MOBILE_PRODUCT_NOT_READY)");
  EXPECT_EQ(link.Steps("connection_info").size(), 200u);

  struct Case {
    size_t size;
    bool accepted;
  };
  for (const Case& c : {Case{14, false}, Case{15, true}, Case{393216, true}, Case{393217, false}}) {
    SCOPED_TRACE(c.size);
    link.stream.SetConnectionInfo(std::string(c.size, 'c'));
    auto got = transport->ConnectionInfo(base::Context());
    EXPECT_EQ(got.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(base::Is(got.error(), ErrConnectionInfo));
    }
  }
}

TEST(MobileProductStream, AClosedSessionOpensNoStream) {
  MobileLink link;
  auto transport = link.Transport();
  ASSERT_TRUE(transport);
  link.session->Close();
  auto conn = transport->Open(base::Context());
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), ErrStreamOpen));
  EXPECT_TRUE(link.stream.Steps().empty());
}

}  // namespace
}  // namespace linkruntime
