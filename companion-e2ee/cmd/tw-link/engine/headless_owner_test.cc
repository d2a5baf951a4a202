// The window-less owner on the user's owner socket (the cache directory is the test's own): the
// one session it serves, the second owner it refuses, and `connect` itself, which runs until the
// session is disconnected or the process is interrupted. Each test runs in a process of its own,
// so blocking the stop signals at a test's start holds for every thread it starts.

#include "companion-e2ee/cmd/tw-link/engine/headless_owner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/jsonrecord/tree.h"
#include "base/stop_signals.h"
#include "companion-e2ee/cmd/tw-link/commands_test_support.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_socket.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_test_client.h"
#include "companion-e2ee/cmd/tw-link/sessions/fake_canonical_service.h"
#include "companion-e2ee/linkruntime/link_test_support.h"
#include "testing/linkendpoint/endpoint.h"
#include "testing/relayserve/relay_peer.h"

namespace twlink {
namespace {

template <typename T>
std::string Told(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

const std::string kOwnerRunning = std::string(kOwnerAlreadyRunning) + ": ";

// Lines written from the engine's task, read by the test as they come.
class LineWriter final : public base::Writer {
 public:
  base::IoResult Write(base::ByteSpan data) override {
    std::lock_guard lock(mu_);
    text_.append(base::AsText(data));
    changed_.notify_all();
    return {static_cast<int64_t>(data.size()), std::nullopt};
  }
  bool WaitFor(std::string_view line) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, commandtest::kBound,
                             [&] { return text_.find(line) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
};

class HeadlessOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::setenv("XDG_CACHE_HOME", dir_.path().c_str(), 1), 0); }
  std::string Store() const { return dir_.path() + "/store"; }
  static std::string Ask(std::string_view operation) {
    base::Result<std::string> reply = exchangeWithOwner(
        agentIPCAddress(), R"({"operation":")" + std::string(operation) + "\"}\n");
    return reply ? *reply : "no reply: " + reply.error().Message();
  }

  std::shared_ptr<linkApplicationSession> Application(
      std::shared_ptr<FakeCanonicalService> service = std::make_shared<FakeCanonicalService>()) {
    return std::make_shared<linkApplicationSession>(
        linkIdentity{.SessionID = "session-1",
                     .Endpoint = "mobile:123456789",
                     .Transport = "opaque_framed_relay",
                     .ExpiresAt = "2099-01-01T00:00:00Z"},
        std::move(service), continuous::SystemClock());
  }

  nativestream::TempDir dir_;
};

TEST_F(HeadlessOwnerTest, AnAbsentSessionIsRefused) {
  EXPECT_EQ(Told(startOwnedApplication(nullptr, Store())), ErrOwnedApplication.Message());
  EXPECT_FALSE(std::filesystem::exists(agentIPCAddress()));
}

TEST_F(HeadlessOwnerTest, TheSuccessorOfAKilledOwnerRemovesWhatItStagedButARefusedOwnerDoesNot) {
  const std::string left = Store() + "/.mobile-lan-killed";
  std::filesystem::create_directories(left);
  std::ofstream(left + "/lan.key") << "key";
  auto owner = startOwnedApplication(Application(), Store());
  ASSERT_TRUE(owner) << Told(owner);
  EXPECT_FALSE(std::filesystem::exists(left));

  // Staged by the serving owner's own start: a second owner, refused, leaves it be.
  const std::string staged = Store() + "/.mobile-lan-serving";
  std::filesystem::create_directories(staged);
  ASSERT_FALSE(startOwnedApplication(Application(), Store()));
  EXPECT_TRUE(std::filesystem::exists(staged));
  (void)Ask("disconnect");
  (*owner)->Close();
}

TEST_F(HeadlessOwnerTest, TheOneSessionIsServedUntilItEndsAndASecondOwnerIsRefused) {
  auto service = std::make_shared<FakeBoundedService>();
  auto owner = startOwnedApplication(Application(service), Store());
  ASSERT_TRUE(owner) << Told(owner);
  const std::shared_ptr<guiSession>& entry = (*owner)->session();
  ASSERT_TRUE(entry);
  const guiSessionFields fields = entry->Fields();
  EXPECT_EQ(fields.ID.size(), 20u) << "15 random bytes in base64url";
  EXPECT_EQ(fields.SessionID, "session-1");
  EXPECT_EQ(fields.ComputerID, "123456789");
  EXPECT_EQ(fields.Transport, "opaque_framed_relay");
  const std::string status = Ask("status");
  EXPECT_NE(status.find("session-1"), std::string::npos) << status;

  // Another owner of the same user finds the socket taken and registers nothing.
  auto second = startOwnedApplication(Application(), Store());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Message().starts_with(kOwnerRunning)) << Told(second);
  EXPECT_GT(second.error().Message().size(), kOwnerRunning.size());
  EXPECT_NE(Ask("status").find("session-1"), std::string::npos) << "the first owner still serves";

  // A disconnect ends the session politely and the registry lets it go.
  EXPECT_NE(Ask("disconnect").find("disconnecting"), std::string::npos);
  linkRuntime& runtime = *(*owner)->runtime();
  linkRuntimeSnapshot snapshot = runtime.Snapshot();
  while (!snapshot.Active.empty())
    snapshot = runtime.WaitForChange(base::Context::Background(), snapshot.Revision);
  ASSERT_EQ(snapshot.Recent.size(), 1u);
  const std::vector<FakeCanonicalService::Seen> calls = service->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].call.operation, "session_end");
  EXPECT_TRUE(calls[0].bounded);

  // Closing after the session ended is quick and takes the socket file away.
  (*owner)->Close();
  EXPECT_FALSE(std::filesystem::exists(agentIPCAddress()));
  (*owner)->Close();
}

// `connect` with a descriptor of the test endpoint over tw-relay-serve; the engine's admission is
// empty, since the test relay answers with the plain acknowledgement.
class OwnedConnectTest : public HeadlessOwnerTest {
 protected:
  static connectionEngineSeams Seams() {
    connectionEngineSeams seams = programConnectionEngineSeams();
    seams.loadAdmission = [](continuous::WallTime) {
      return base::Result<cspproductadmission::Admission>(cspproductadmission::Admission{});
    };
    seams.connectDescriptor = [](const base::Context& ctx, const linkruntime::Descriptor& d,
                                 base::ByteSpan password,
                                 const cspproductadmission::Admission& admission, bool) {
      linkruntime::ConnectEnvironment environment;
      environment.handshake.Argon2id = linkruntime::testing::kCheap;
      return linkruntime::ConnectWithProductAdmission(ctx, d, password, admission, environment);
    };
    return seams;
  }
  void StartPeers() {
    auto relay = relayserve::RelayProcess::Start();
    ASSERT_TRUE(relay) << Told(relay);
    relay_ = std::move(*relay);
  }
  std::unique_ptr<linkendpoint::Endpoint> Endpoint(const std::string& dir) {
    linkendpoint::Config config;
    config.relay = relay_->host() + ":" + std::to_string(relay_->port());
    config.computer_id = "123456789";
    config.argon2id = linkruntime::testing::kCheap;
    auto endpoint = linkendpoint::Endpoint::Start(config);
    EXPECT_TRUE(endpoint) << Told(endpoint);
    if (!endpoint) return nullptr;
    std::filesystem::create_directories(dir);
    auto files = (*endpoint)->WriteFiles(dir);
    EXPECT_TRUE(files) << Told(files);
    return std::move(*endpoint);
  }
  std::future<base::Status> Connect(const std::string& dir, LineWriter& out) {
    return std::async(std::launch::async, [dir, &out] {
      const std::vector<std::string> args = {"--descriptor-file", dir + "/descriptor.json",
                                             "--password-file", dir + "/password"};
      base::StringWriter err;
      return ownedConnectCommandWith(args, PasswordInput{}, out, Seams(), {}, &err);
    });
  }

  std::unique_ptr<relayserve::RelayProcess> relay_;
};

TEST_F(OwnedConnectTest, ConnectServesUntilDisconnectAndRefusesASecondOwnerAfterConnecting) {
  base::StopSignals blocked({SIGINT, SIGTERM});
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  auto first = Endpoint(dir_.path() + "/first");
  ASSERT_TRUE(first);
  LineWriter out;
  std::future<base::Status> running = Connect(dir_.path() + "/first", out);
  ASSERT_TRUE(out.WaitFor(std::string(kReadyLine) + "\n")) << out.Text();

  // The second connects, finds the socket taken, and closes its link.
  auto second = Endpoint(dir_.path() + "/second");
  ASSERT_TRUE(second);
  LineWriter second_out;
  const std::string refused = Told(Connect(dir_.path() + "/second", second_out).get());
  EXPECT_TRUE(refused.starts_with(kOwnerRunning)) << refused;
  EXPECT_TRUE(second->WaitComparisonCode()) << "it had connected";
  EXPECT_FALSE(second->WaitEnded());
  EXPECT_EQ(second_out.Text(), "");

  EXPECT_NE(Ask("disconnect").find("disconnecting"), std::string::npos);
  EXPECT_EQ(Told(running.get()), "ok");
  EXPECT_FALSE(first->WaitEnded());
  EXPECT_FALSE(std::filesystem::exists(agentIPCAddress()));
}

// A Companion whose transport is gone: the session end is never confirmed, yet the disconnect
// that the registry carries out ends `connect`, which gives the socket up for the next owner.
TEST_F(OwnedConnectTest, ADisconnectThatTheEndpointNeverConfirmsEndsConnect) {
  base::StopSignals blocked({SIGINT, SIGTERM});
  const std::string password = dir_.path() + "/password";
  { std::ofstream(password) << "temporary-code\n"; }
  std::filesystem::permissions(password, std::filesystem::perms::owner_read);
  auto service = std::make_shared<FakeBoundedService>();
  service->SetAnswer([](const base::Context&, const linkapi::Call& call) {
    return linkapi::Result{.request_id = call.request_id,
                           .state = "failed",
                           .error = linkapi::APIError{.code = "APPLICATION_TRANSPORT_FAILED"}};
  });
  std::shared_ptr<linkApplicationSession> application = Application(service);
  connectionEngineSeams seams = Seams();
  // The route as the product routes hold a session: until its terminal end or the context's.
  seams.connectCompanion = [application](const base::Context& ctx, std::string_view,
                                         std::string_view, const base::Bytes&, base::Writer&,
                                         const linkOwnerCallback& owner) -> base::Status {
    TW_RETURN_IF_ERROR(owner(application));
    auto [ended, end] = base::Context::WithCancel(ctx);
    const base::Subscription on_terminal = application->Done().OnDone(end);
    ended.Wait();
    return base::Ok();
  };
  LineWriter out;
  std::future<base::Status> running = std::async(std::launch::async, [&] {
    const std::vector<std::string> args = {"--endpoint-type", "companion",       "--computer-id",
                                           "123456789",       "--password-file", password};
    base::StringWriter err;
    return ownedConnectCommandWith(args, PasswordInput{}, out, seams, {}, &err);
  });
  ASSERT_TRUE(out.WaitFor(std::string(kReadyLine) + "\n")) << out.Text();

  EXPECT_NE(Ask("disconnect").find("disconnecting"), std::string::npos);
  const bool ended = running.wait_for(commandtest::kBound) == std::future_status::ready;
  // Frees a connect that waits on: the interrupt ends it.
  if (!ended) ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(ended) << "connect kept the socket after the registry let the session go";
  EXPECT_EQ(Told(running.get()), "ok");
  EXPECT_FALSE(application->Done().Done()) << "the endpoint never confirmed the end";
  EXPECT_FALSE(std::filesystem::exists(agentIPCAddress()));
  ASSERT_TRUE(service->WaitForCalls(1));
  EXPECT_EQ(service->Calls()[0].call.operation, "session_end");
}

// A suite of its own, so that its process has started no thread before the signals are blocked.
class OwnedConnectInterruptTest : public OwnedConnectTest {};

TEST_F(OwnedConnectInterruptTest, ConnectEndsWellOnAnInterrupt) {
  base::StopSignals blocked({SIGINT, SIGTERM});
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  auto endpoint = Endpoint(dir_.path() + "/first");
  ASSERT_TRUE(endpoint);
  LineWriter out;
  std::future<base::Status> running = Connect(dir_.path() + "/first", out);
  ASSERT_TRUE(out.WaitFor(std::string(kReadyLine) + "\n")) << out.Text();
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(Told(running.get()), "ok");
  EXPECT_FALSE(endpoint->WaitEnded());
  EXPECT_FALSE(std::filesystem::exists(agentIPCAddress()));
}

}  // namespace
}  // namespace twlink
