#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/io.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/owner/fake_owner_application_bridge.h"
#include "companion-e2ee/cmd/tw-link/owner/fake_owner_manager.h"
#include "companion-e2ee/cmd/tw-link/owner/fake_owner_session.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_test_client.h"
#include "companion-e2ee/cmd/tw-link/owner/terminal_delivery.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "testing/scale/scale.h"
#include "testing/sharefs/temp_tree.h"

namespace twlink {
namespace {

using nlohmann::json;

// 2026-01-02T03:04:05Z
constexpr continuous::WallTime kNow{std::chrono::seconds(1767323045)};

class BrokerShortOperationsTest : public ::testing::Test {
 protected:
  BrokerShortOperationsTest()
      : clock_(kNow),
        broker_(agentBroker::Settings{.instance = "instance",
                                      .manager = &manager_,
                                      .bridge = &bridge_,
                                      .identity = {"V1.2", "abc123"}}) {
    base::Status started = broker_.startAt(Path());
    EXPECT_TRUE(started) << started.error().Message();
  }

  std::string Path() const { return tree_.Path("TarnwickLink/run/agent.sock"); }

  std::shared_ptr<FakeOwnerSession> Connect(std::string id) {
    auto session = FakeOwnerSession::ValidForAnHour(id, clock_);
    manager_.Know(id);
    broker_.sessionConnected(session);
    return session;
  }

  // One request line through the real socket, and the reply as JSON.
  json Ask(const json& request) {
    base::Result<std::string> reply = exchangeWithOwner(Path(), request.dump() + "\n");
    EXPECT_TRUE(reply) << reply.error().Message();
    if (!reply || reply->empty() || reply->back() != '\n') return json("no reply line");
    return json::parse(*reply);
  }

  // A request handed to the handler itself, for payloads no request line can carry.
  json Request(std::string payload) {
    agentIPCRequest request{.operation = "request"};
    request.payload.text = std::move(payload);
    base::StringWriter out;
    EXPECT_FALSE(broker_.handleApplicationRequest(request, out));
    return json::parse(out.Text());
  }

  sharefs::TempTree tree_;
  continuous::FakeWallClock clock_;
  FakeOwnerManager manager_;
  FakeOwnerApplicationBridge bridge_;
  agentBroker broker_;
};

json Refused(std::string_view state, std::string_view reason) {
  return {{"state", state}, {"reason", reason}};
}

TEST_F(BrokerShortOperationsTest, StatusNamesTheOneSessionOrWhyNot) {
  const json identity = {{"version", "V1.2"}, {"source_commit", "abc123"}};
  EXPECT_EQ(Ask({{"operation", "status"}}),
            json({{"state", "idle"}, {"version", "V1.2"}, {"source_commit", "abc123"}}));

  Connect("r1");
  const json connected = {{"state", "connected"},
                          {"version", "V1.2"},
                          {"source_commit", "abc123"},
                          {"session_id", "session-r1"},
                          {"endpoint", "companion:123456789"},
                          {"transport", "relay"},
                          {"expires_at", "2026-01-02T04:04:05Z"}};
  EXPECT_EQ(Ask({{"operation", "status"}}), connected);
  EXPECT_EQ(Ask({{"operation", "status"}, {"session_id", "r1"}}), connected);
  EXPECT_EQ(Ask({{"operation", "status"}, {"session_id", "session-r1"}}), connected);
  json unknown = Refused("unavailable", "session unavailable");
  unknown.update(identity);
  EXPECT_EQ(Ask({{"operation", "status"}, {"session_id", "r2"}}), unknown);

  Connect("r2");
  json several = Refused("unavailable", "agent target assignment required");
  several.update(identity);
  EXPECT_EQ(Ask({{"operation", "status"}, {"session_id", "r1"}}), several);
  EXPECT_EQ(Ask({{"operation", "status"}}), several);
}

TEST_F(BrokerShortOperationsTest, ARequestPayloadMustBeBoundedJSONBeforeAnySessionIsChosen) {
  Connect("r1");
  Connect("r2");
  const json refused = Refused("rejected", "bounded_json_required");
  EXPECT_EQ(Ask({{"operation", "request"}}), refused);
  const std::string at_bound = "\"" + std::string(49150, 'a') + "\"";
  const struct {
    std::string name, payload;
  } cases[] = {
      {"absent", ""},
      {"49,153 bytes", "\"" + std::string(49151, 'a') + "\""},
      {"not JSON", "{\"tarnwick\":"},
      {"two values", "1 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Request(c.payload), refused) << c.name;
  // One byte less passes the bound and meets the selection.
  EXPECT_EQ(Request(at_bound), Refused("unavailable", "agent target assignment required"));
}

TEST_F(BrokerShortOperationsTest, RequestsRunOnTheSession) {
  auto session = Connect("r1");
  EXPECT_EQ(Ask({{"operation", "request"}, {"payload", {{"tarnwick", "discover"}}}}),
            json::parse(FakeOwnerSession::kDiscovery));
  EXPECT_EQ(Ask({{"operation", "request"}, {"payload", {{"tarnwick", "other"}}}}),
            Refused("unavailable", "unknown local agent command"));
  EXPECT_EQ(Ask({{"operation", "request"},
                 {"payload", {{"request_id", "q1"}, {"operation", "session_status"}}}}),
            json({{"request_id", "q1"},
                  {"state", "completed"},
                  {"result", {{"session_id", "session-r1"}}}}));
  EXPECT_EQ(Ask({{"operation", "request"}, {"payload", {{"operation", "session_status"}}}}),
            Refused("unavailable", "canonical call required"));
  EXPECT_EQ(Ask({{"operation", "request"},
                 {"payload", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}}}),
            json::parse(FakeOwnerApplicationBridge::kMCPReply));
  EXPECT_EQ(Ask({{"operation", "request"},
                 {"session_id", "nobody"},
                 {"payload", {{"tarnwick", "discover"}}}}),
            Refused("unavailable", "session unavailable"));
  EXPECT_FALSE(session->Ended());
  EXPECT_TRUE(session->Terminals().empty());
}

TEST_F(BrokerShortOperationsTest, ADeliveredSessionEndEndsTheSessionOnlyWhenItCompleted) {
  auto session = Connect("r1");
  EXPECT_EQ(Ask({{"operation", "request"},
                 {"payload", {{"request_id", "q2"}, {"operation", "session_end"}}}}),
            json({{"request_id", "q2"}, {"state", "completed"}}));
  // The reply is closed only after the delivered result reached the session.
  ASSERT_EQ(session->Terminals().size(), 1u);
  EXPECT_EQ(session->Terminals()[0].request_id, "q2");
  EXPECT_TRUE(session->Ended());
}

TEST_F(BrokerShortOperationsTest, TerminalResultsAreReadDirectlyOrFromAToolResult) {
  const struct {
    std::string name, reply, state;
  } cases[] = {
      {"canonical", R"({"request_id":"a","state":"completed","result":{"x":1}})", "completed"},
      {"tool result",
       R"({"jsonrpc":"2.0","id":3,"result":{"structuredContent":{"request_id":"a","state":"completed"}}})",
       "completed"},
      {"failed call", R"({"request_id":"a","state":"failed"})", "failed"},
      {"not JSON", "{", ""},
  };
  for (const auto& c : cases) {
    FakeOwnerSession session(guiSessionFields{.ID = "r"});
    completeTerminalAfterDelivery(&session, c.reply);
    ASSERT_EQ(session.Terminals().size(), 1u) << c.name;
    EXPECT_EQ(session.Terminals()[0].state, c.state) << c.name;
    EXPECT_EQ(session.Ended(), c.state == "completed") << c.name;
  }
  completeTerminalAfterDelivery(nullptr, cases[0].reply);
}

TEST_F(BrokerShortOperationsTest, Capture) {
  const json valid = {{"operation", "capture"},
                      {"target", "mobile"},
                      {"format", "jpeg"},
                      {"output", "/tmp/picture.jpg"}};
  json relative = valid;
  relative["output"] = "picture.jpg";
  EXPECT_EQ(Ask(relative), Refused("unavailable", "no_active_session"));
  auto session = Connect("r1");
  EXPECT_EQ(Ask(relative), Refused("rejected", "invalid_capture_request"));
  for (const auto& [key, value] : {std::pair{"target", "desktop"}, std::pair{"format", "png"}}) {
    json changed = valid;
    changed[key] = value;
    EXPECT_EQ(Ask(changed), Refused("rejected", "invalid_capture_request")) << key;
  }
  EXPECT_EQ(Ask(valid), json::parse(FakeOwnerApplicationBridge::kCaptured));
  EXPECT_EQ(bridge_.Outputs(), std::vector<std::string>{"/tmp/picture.jpg"});
  bridge_.FailCapture("camera unavailable");
  EXPECT_EQ(Ask(valid), Refused("unavailable", "camera unavailable"));
  EXPECT_EQ(Ask({{"operation", "request"},
                 {"payload",
                  {{"tarnwick", "capture_to_file"},
                   {"target", "mobile"},
                   {"format", "jpeg"},
                   {"output", "/tmp/p.jpg"}}}}),
            Refused("unavailable", "camera unavailable"));
  session->DropApplication();
  EXPECT_EQ(Ask(valid), Refused("unavailable", "no_active_session"));
}

TEST_F(BrokerShortOperationsTest, DisconnectAsksTheRegistry) {
  EXPECT_EQ(Ask({{"operation", "disconnect"}}), Refused("unavailable", "no active session"));
  Connect("r1");
  EXPECT_EQ(Ask({{"operation", "disconnect"}}),
            json({{"state", "disconnecting"}, {"session_id", "session-r1"}}));
  EXPECT_EQ(manager_.Disconnected(), std::vector<std::string>{"r1"});
  // A session the registry no longer has, and an owner without a registry.
  auto gone = FakeOwnerSession::ValidForAnHour("r1", clock_);
  broker_.sessionEnded(broker_.selectedSession("r1").value());
  broker_.sessionConnected(FakeOwnerSession::ValidForAnHour("r3", clock_));
  EXPECT_EQ(Ask({{"operation", "disconnect"}}), Refused("unavailable", "session unavailable"));
  agentBroker without_registry(agentBroker::Settings{});
  without_registry.sessionConnected(gone);
  base::StringWriter out;
  without_registry.handleDisconnect(agentIPCRequest{}, out);
  EXPECT_EQ(json::parse(out.Text()), Refused("unavailable", "session unavailable"));
  EXPECT_EQ(manager_.Disconnected(), std::vector<std::string>{"r1"});
}

TEST_F(BrokerShortOperationsTest, OnlyTheEndOfTheVerySessionRemovesIt) {
  auto first = Connect("r1");
  broker_.sessionEnded(FakeOwnerSession::ValidForAnHour("r1", clock_));
  EXPECT_EQ(Ask({{"operation", "status"}})["state"], "connected");
  broker_.sessionEnded(first);
  EXPECT_EQ(Ask({{"operation", "status"}})["state"], "idle");
}

TEST_F(BrokerShortOperationsTest, HandoverReportsTheRegistrysOutcome) {
  Connect("r1");
  EXPECT_EQ(Ask({{"operation", "handover"}}),
            json({{"state", "completed"}, {"session_id", "session-r1"}}));
  manager_.SetHandover(base::Fail("diese Sitzung kann gerade nicht übergeben werden"));
  EXPECT_EQ(Ask({{"operation", "handover"}}),
            json({{"state", "failed"},
                  {"reason", "diese Sitzung kann gerade nicht übergeben werden"},
                  {"session_id", "session-r1"}}));
  agentBroker windowless(agentBroker::Settings{});
  windowless.sessionConnected(FakeOwnerSession::ValidForAnHour("r1", clock_));
  base::StringWriter out;
  windowless.handleHandover(agentIPCRequest{}, out);
  EXPECT_EQ(json::parse(out.Text()), Refused("unavailable", "local_gui_unavailable"));
}

// The registry's hand-over has 120 s on the broker's clock: at 1 ns before them it still runs,
// at them it has failed with the end of its time.
TEST_F(BrokerShortOperationsTest, AHandoverIsBoundedOnTheBrokersClock) {
  auto steps = std::make_shared<continuous::FakeClock>();
  agentBroker bounded(agentBroker::Settings{.manager = &manager_, .clock = steps});
  bounded.sessionConnected(FakeOwnerSession::ValidForAnHour("r1", clock_));
  manager_.WhileHandingOver([&](const base::Context& ctx) {
    EXPECT_FALSE(ctx.Deadline().has_value());  // kept on the clock, not on real time
    steps->Advance(std::chrono::seconds(120) - std::chrono::nanoseconds(1));
    EXPECT_FALSE(ctx.Done());
    steps->Advance(std::chrono::nanoseconds(1));
    EXPECT_TRUE(ctx.Done());
  });
  base::StringWriter out;
  bounded.handleHandover(agentIPCRequest{}, out);
  EXPECT_EQ(json::parse(out.Text()), json({{"state", "failed"},
                                           {"reason", "context deadline exceeded"},
                                           {"session_id", "session-r1"}}));
  EXPECT_TRUE(steps->Pending().empty());
}

TEST_F(BrokerShortOperationsTest, ActivateCallsTheWindowsHook) {
  EXPECT_EQ(Ask({{"operation", "activate"}}),
            Refused("unavailable", "native GUI activation unavailable"));
  manager_.SetNativeActivate(base::Fail("window closing"));
  EXPECT_EQ(Ask({{"operation", "activate"}}), Refused("unavailable", "window closing"));
  manager_.SetNativeActivate(base::Ok());
  EXPECT_EQ(Ask({{"operation", "activate"}}), json({{"state", "gui_visible"}}));
  agentBroker without_manager(agentBroker::Settings{});
  base::StringWriter out;
  without_manager.handleActivate(agentIPCRequest{}, out);
  EXPECT_EQ(json::parse(out.Text()), Refused("unavailable", "local_gui_unavailable"));
}

// The broker lock is never held across a call: while a session holds a request open, short
// operations on the same session go on answering.
TEST_F(BrokerShortOperationsTest, AHeldCallLeavesStatusAndDisconnectAnswering) {
  auto session = Connect("r1");
  session->HoldCalls();
  json held;
  std::thread caller([&] {
    held = Ask({{"operation", "request"},
                {"payload", {{"request_id", "q3"}, {"operation", "session_status"}}}});
  });
  session->WaitUntilHeld();
  const int count = scale::Count(16);
  std::vector<json> replies(count);
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&, i] { replies[i] = Ask({{"operation", "status"}}); });
  }
  for (std::thread& client : clients) client.join();
  for (const json& reply : replies) EXPECT_EQ(reply["state"], "connected");
  EXPECT_EQ(Ask({{"operation", "disconnect"}})["state"], "disconnecting");
  session->Release();
  caller.join();
  EXPECT_EQ(held["state"], "completed");
}

TEST(AgentRequestTest, SemanticOperation) {
  const struct {
    std::string payload, operation;
  } cases[] = {
      {R"({"request_id":"a","operation":"session_end"})", "session_end"},
      {R"({"operation":7})", ""},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"session_end"}})", "session_end"},
      {R"({"jsonrpc":"2.0","method":"tools/list","params":{"name":"session_end"}})", ""},
      {R"({"jsonrpc":"2.0","operation":"session_end"})", ""},
      {R"(["operation"])", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(semanticAgentOperation(c.payload), c.operation) << c.payload;
}

}  // namespace
}  // namespace twlink
