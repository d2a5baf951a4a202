#include <gtest/gtest.h>
#include <poll.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/random.h"
#include "base/timestamp.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/owner/fake_owner_application_bridge.h"
#include "companion-e2ee/cmd/tw-link/owner/fake_owner_manager.h"
#include "companion-e2ee/cmd/tw-link/owner/fake_owner_session.h"
#include "companion-e2ee/cmd/tw-link/owner/gui_token.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_socket.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_test_client.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "testing/scale/scale.h"
#include "testing/sharefs/temp_tree.h"

namespace twlink {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// 2026-01-02T03:04:05Z
constexpr continuous::WallTime kStart{seconds(1767323045)};

std::string At(seconds offset) { return agentTime(kStart + offset); }

json Refusal(std::string_view state, std::string_view reason) {
  return {{"state", state}, {"reason", reason}};
}

// A broker on a real socket with a stepped wall clock, and the sessions and claims a test gives
// it.
class AgentClaimsFixture : public ::testing::Test {
 protected:
  AgentClaimsFixture()
      : clock_(kStart),
        broker_(agentBroker::Settings{.instance = "instance",
                                      .manager = &manager_,
                                      .bridge = &bridge_,
                                      .clock = ticks_,
                                      .wall = continuous::BorrowedWallClock(clock_),
                                      .executable = "/opt/tw/TarnwickLink"}) {
    base::Status started = broker_.startAt(Path());
    EXPECT_TRUE(started) << started.error().Message();
  }

  std::string Path() const { return tree_.Path("TarnwickLink/run/agent.sock"); }

  std::shared_ptr<FakeOwnerSession> Connect(std::string id, seconds left = seconds(3600)) {
    auto session = std::make_shared<FakeOwnerSession>(guiSessionFields{
        .ID = id,
        .SessionID = "session-" + id,
        .Endpoint = "mobile:123456789",
        .ComputerID = "123456789",
        .Transport = "relay",
        .ExpiresAt = base::FormatTimestamp(base::Timestamp::Of(clock_.Now() + left))});
    manager_.Know(id);
    broker_.sessionConnected(session);
    return session;
  }

  // A direct claim as its registration makes it: a fresh continuation token valid for 600 s.
  struct Pipe {
    std::shared_ptr<agentClaim> claim;
    std::string token;
    // Outlives the fixture's pipe: the broker may close the claim after the test let it go.
    std::shared_ptr<int> closed = std::make_shared<int>(0);
  };
  std::unique_ptr<Pipe> DirectClaim() {
    auto pipe = std::make_unique<Pipe>();
    pipe->claim = std::make_shared<agentClaim>();
    pipe->claim->id = *guiRandomToken(18);
    pipe->claim->kind = "direct";
    pipe->claim->created = clock_.Now();
    pipe->claim->expires = clock_.Now() + seconds(120);
    pipe->token = *guiRandomToken(32);
    pipe->claim->continuationHash = continuationDigest(pipe->token);
    pipe->claim->continuationExpires = clock_.Now() + seconds(600);
    pipe->claim->setCloser([closed = pipe->closed] { ++*closed; });
    return pipe;
  }

  // A direct claim bound to `session`; its token.
  std::string Bind(const std::shared_ptr<FakeOwnerSession>& session,
                   std::unique_ptr<Pipe>* kept = nullptr) {
    std::unique_ptr<Pipe> pipe = DirectClaim();
    broker_.bindClaim(pipe->claim, session);
    std::optional<agentClaimResult> result = pipe->claim->takeResult();
    EXPECT_TRUE(result && result->session == session) << (result ? result->err : "no result");
    std::string token = pipe->token;
    if (kept != nullptr) *kept = std::move(pipe);
    return token;
  }

  // Every reply line of one request.
  std::vector<json> AskLines(const json& request) {
    base::Result<std::string> reply = exchangeWithOwner(Path(), request.dump() + "\n");
    EXPECT_TRUE(reply) << reply.error().Message();
    std::vector<json> lines;
    if (!reply) return lines;
    std::string_view rest = *reply;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      EXPECT_NE(end, std::string_view::npos) << "unterminated reply line";
      if (end == std::string_view::npos) break;
      lines.push_back(json::parse(rest.substr(0, end)));
      rest.remove_prefix(end + 1);
    }
    return lines;
  }
  json Ask(const json& request) {
    std::vector<json> lines = AskLines(request);
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? json() : lines.front();
  }

  std::vector<json> Continue(std::string_view token, const std::vector<json>& requests = {}) {
    json request = {{"operation", "continue"}, {"continuation_token", token}};
    if (!requests.empty()) request["requests"] = requests;
    return AskLines(request);
  }

  sharefs::TempTree tree_;
  continuous::FakeWallClock clock_;
  FakeOwnerManager manager_;
  FakeOwnerApplicationBridge bridge_;
  std::shared_ptr<continuous::FakeClock> ticks_ = std::make_shared<continuous::FakeClock>();
  agentBroker broker_;
};

// An agent's pipe to the owner, as the client commands hold it.
class TestPipe {
 public:
  TestPipe(const std::string& path, const json& request) {
    base::Result<base::UniqueFd> fd = dialAgentIPCAt(path);
    EXPECT_TRUE(fd) << fd.error().Message();
    if (fd) fd_ = std::move(*fd);
    Send(request);
  }
  void Send(const json& line) {
    const std::string text = line.dump() + "\n";
    EXPECT_EQ(::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // Whether a line or the end waits to be read.
  bool Readable() {
    pollfd in{.fd = fd_.get(), .events = POLLIN};
    return !buffer_.empty() || ::poll(&in, 1, 0) > 0;
  }
  // The next line, or "closed" once the owner closed the pipe.
  json Next() {
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        json line = json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::read(fd_.get(), chunk, sizeof(chunk));
      if (n <= 0) return "closed";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  base::UniqueFd fd_;
  std::string buffer_;
};

using ConfirmationCodeTest = AgentClaimsFixture;
using ContinuationTest = AgentClaimsFixture;

TEST(ConfirmationCodeFormTest, WordsAndNumberComeFromTheirBytes) {
  const struct {
    base::Bytes bytes;
    std::string code;
  } cases[] = {
      {{0x00, 0x1f, 0x00, 0x00, 0x03, 0xe9}, "amber001zephyr"},
      // Only the low five bits choose a word; the number is taken modulo 1000.
      {{0xe8, 0x38, 0xff, 0xff, 0xff, 0xff}, "harbor295tiger"},
      {{0x1d, 0x3d, 0x00, 0x00, 0x00, 0x2a}, "woodland042woodland"},
  };
  for (const auto& c : cases) {
    base::FakeRandom random(c.bytes, 0);
    EXPECT_EQ(*confirmationCode(random), c.code);
  }
  base::FakeRandom failing;
  failing.FailFrom(0);
  EXPECT_FALSE(confirmationCode(failing));
}

TEST_F(ConfirmationCodeTest, ACodeNamesTheOnePreparedSessionFor120Seconds) {
  Connect("r1");
  std::string words;
  for (std::string_view word : kConfirmationWords)
    words += (words.empty() ? "" : "|") + std::string(word);
  const std::regex form("^(" + words + ")[0-9]{3}(" + words + ")$");
  for (int i = 0; i < scale::Count(16); ++i) {
    const json reply = Ask({{"operation", "resume_code"}});
    ASSERT_EQ(reply["state"], "confirmation_available") << reply;
    EXPECT_TRUE(std::regex_match(reply["confirmation_code"].get<std::string>(), form)) << reply;
    EXPECT_EQ(reply["expires_at"], At(seconds(120)));
  }
}

TEST_F(ConfirmationCodeTest, OnlyAnUnheldSessionWithTimeLeftIsPrepared) {
  EXPECT_EQ(Ask({{"operation", "resume_code"}}), Refusal("unavailable", "no prepared session"));
  auto r1 = Connect("r1");
  auto r2 = Connect("r2");
  EXPECT_EQ(Ask({{"operation", "resume_code"}}),
            Refusal("unavailable", "multiple prepared sessions"));
  // A session held by a bound pipe is no longer offered.
  Bind(r1);
  EXPECT_EQ(Ask({{"operation", "resume_code"}})["state"], "confirmation_available");
  Bind(r2);
  EXPECT_EQ(Ask({{"operation", "resume_code"}}), Refusal("unavailable", "no prepared session"));
}

TEST_F(ConfirmationCodeTest, ASessionEndingSoonerCutsTheCode) {
  Connect("r1", seconds(40));
  EXPECT_EQ(Ask({{"operation", "resume_code"}})["expires_at"], At(seconds(40)));
  clock_.Advance(seconds(40));
  EXPECT_EQ(Ask({{"operation", "resume_code"}}), Refusal("unavailable", "no prepared session"));
}

TEST_F(ContinuationTest, ABoundClaimsTokenTakesTheSessionOverFromItsPipe) {
  auto session = Connect("r1");
  session->OfferBootstrap();
  std::unique_ptr<Pipe> pipe;
  const std::string token = Bind(session, &pipe);
  EXPECT_EQ(pipe->claim->targetRef, "t1");

  // An empty batch answers only the connected reply, with a fresh token.
  std::vector<json> lines = Continue(token);
  ASSERT_EQ(lines.size(), 1u);
  const std::string next = lines[0]["continuation_token"];
  EXPECT_EQ(next.size(), 43u);
  lines[0].erase("continuation_token");
  EXPECT_EQ(lines[0],
            json({{"state", "connected"},
                  {"channel", "local_continuation"},
                  {"endpoint", "mobile:123456789"},
                  {"transport", "relay"},
                  {"expires_at", At(seconds(3600))},
                  {"target_ref", "t1"},
                  {"continuation_expires_at", At(seconds(600))},
                  {"local_fast_start", json::parse(localAgentFastStart("/opt/tw/TarnwickLink"))},
                  {"discovery", json::parse(FakeOwnerSession::kBootstrapDiscovery)},
                  {"context_delta", json::parse(FakeOwnerSession::kContextDelta)}}));
  // The pipe lost the session: its connection was closed and the session is unheld again.
  EXPECT_EQ(*pipe->closed, 1);
  EXPECT_EQ(Ask({{"operation", "resume_code"}})["state"], "confirmation_available");

  // A token is used once; the chain keeps its first expiry.
  EXPECT_EQ(Continue(token), std::vector<json>{Refusal("unavailable", "continuation_unavailable")});
  clock_.Advance(seconds(100));
  lines = Continue(next, {{{"request_id", "q1"}, {"operation", "session_status"}}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["continuation_expires_at"], At(seconds(600)));
  EXPECT_EQ(lines[1]["request_id"], "q1");
  EXPECT_EQ(lines[1]["state"], "completed");
  clock_.Advance(seconds(500));
  EXPECT_EQ(Continue(lines[0]["continuation_token"].get<std::string>()),
            std::vector<json>{Refusal("unavailable", "continuation_unavailable")});
}

TEST_F(ContinuationTest, ASessionWithLessTimeLeftCutsTheChain) {
  auto session = Connect("r1", seconds(30));
  const std::string token = Bind(session);
  std::vector<json> lines = Continue(token);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["continuation_expires_at"], At(seconds(30)));
  EXPECT_EQ(lines[0]["bootstrap_state"], "discovery_unavailable");
  EXPECT_FALSE(lines[0].contains("discovery"));
}

TEST_F(ContinuationTest, BatchesOutsideTheBoundsAreRejectedBeforeAnythingRuns) {
  auto session = Connect("r1");
  const std::string token = Bind(session);
  const json status = {{"request_id", "q"}, {"operation", "session_status"}};
  const json end = {{"request_id", "e"}, {"operation", "session_end"}};
  const json mcp_end = {{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "tools/call"},
                        {"params", {{"name", "session_end"}}}};
  const struct {
    std::string name, token;
    std::vector<json> requests;
    json reply;
  } cases[] = {
      {"33 requests", token, std::vector<json>(33, status),
       Refusal("rejected", "invalid_continuation")},
      {"129 characters", std::string(129, 'a'), {}, Refusal("rejected", "invalid_continuation")},
      {"end before the last",
       token,
       {status, end, status},
       Refusal("rejected", "session_end_must_be_last")},
      {"tool end before the last",
       token,
       {mcp_end, status},
       Refusal("rejected", "session_end_must_be_last")},
      {"128 characters, unknown",
       std::string(128, 'a'),
       {},
       Refusal("unavailable", "continuation_unavailable")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Continue(c.token, c.requests), std::vector<json>{c.reply}) << c.name;
  }
  // Bounds no request line can carry reach the handler itself.
  const auto direct = [&](std::vector<std::string> requests) {
    agentIPCRequest request{.operation = "continue", .continuation_token = token};
    for (std::string& text : requests) request.requests.push_back({std::move(text)});
    base::StringWriter out;
    EXPECT_FALSE(broker_.handleContinue(request, out));
    return json::parse(out.Text());
  };
  const json unbounded = Refusal("rejected", "bounded_json_required");
  const std::string half = "\"" + std::string(24574, 'a') + "\"";  // 24,576 bytes
  EXPECT_EQ(direct({half, half + " "}), unbounded);
  EXPECT_EQ(direct({"{}", ""}), unbounded);
  EXPECT_EQ(direct({"{} {}"}), unbounded);
  // Nothing ran and the token is still good.
  EXPECT_EQ(Continue(token).size(), 1u);
  EXPECT_TRUE(session->Terminals().empty());
}

TEST_F(ContinuationTest, ABatchEndingTheSessionGetsNoTokenAndEndsItAfterDelivery) {
  auto session = Connect("r1");
  const std::string token = Bind(session);
  std::vector<json> lines = Continue(token, {{{"request_id", "q"}, {"operation", "session_status"}},
                                             {{"request_id", "e"}, {"operation", "session_end"}}});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(lines[0].contains("continuation_token"));
  EXPECT_EQ(lines[2], json({{"request_id", "e"}, {"state", "completed"}}));
  EXPECT_TRUE(session->Ended());
  ASSERT_EQ(session->Terminals().size(), 1u);
  EXPECT_EQ(session->Terminals()[0].request_id, "e");
}

TEST_F(ContinuationTest, AnUnknownLocalCommandStopsTheBatch) {
  auto session = Connect("r1");
  const std::string token = Bind(session);
  std::vector<json> lines = Continue(
      token, {{{"tarnwick", "other"}}, {{"request_id", "q"}, {"operation", "session_status"}}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], Refusal("rejected", "unknown_local_command"));
  // The batch's fresh token still continues the chain.
  EXPECT_EQ(Continue(lines[0]["continuation_token"].get<std::string>()).size(), 1u);
}

TEST_F(ContinuationTest, TheSessionsEndTakesItsTokensAndClosesItsPipe) {
  auto session = Connect("r1");
  std::unique_ptr<Pipe> pipe;
  const std::string token = Bind(session, &pipe);
  broker_.sessionEnded(session);
  EXPECT_EQ(*pipe->closed, 1);
  EXPECT_EQ(Continue(token), std::vector<json>{Refusal("unavailable", "continuation_unavailable")});
}

class AgentClaimTest : public AgentClaimsFixture {
 protected:
  static json Direct(json more = json::object()) {
    json request = {
        {"operation", "direct"}, {"endpoint_type", "mobile"}, {"computer_id", "123456789"}};
    request.update(more);
    return request;
  }
  static ownerLaunchTarget Target(std::string claim_id = {}) {
    return {.endpoint_type = "mobile", .computer_id = "123456789", .agent_claim_id = claim_id};
  }
  // The waiting direct pipe's first two lines.
  void Opened(TestPipe& pipe) {
    json first = pipe.Next();
    ASSERT_EQ(first["state"], "waiting_for_human") << first;
    EXPECT_EQ(first["confirmation_code"], "");
    EXPECT_EQ(first["continuation_token"].get<std::string>().size(), 43u);
    EXPECT_EQ(first["continuation_expires_at"], At(seconds(600)));
    EXPECT_EQ(pipe.Next(), json({{"state", "gui_visible"}}));
  }
  // Connects a session for the waiting claim on the starting task, as the registry does; the
  // probe then waits for the pipe's echo.
  std::thread ConnectForClaim(const std::shared_ptr<FakeOwnerSession>& session,
                              ownerLaunchTarget target = Target()) {
    std::thread start([this, session, target] { broker_.sessionConnected(session, target); });
    EXPECT_TRUE(ticks_->WaitForPending([](const auto& pending) {
      return std::find(pending.begin(), pending.end(), seconds(3)) != pending.end();
    }));
    return start;
  }
  // Times out the conversation's polls until the pipe has a line: what the conversation waits
  // for (a bound result, its timer) is taken at once when it had not yet gone back to its poll,
  // else when that poll times out, so the clock is stepped only while a poll is pending.
  void StepPollsUntilLine(TestPipe& pipe) {
    const auto polling = [](const std::vector<std::chrono::nanoseconds>& pending) {
      return std::find(pending.begin(), pending.end(), std::chrono::milliseconds(1250)) !=
             pending.end();
    };
    while (!pipe.Readable()) {
      if (polling(ticks_->Pending())) ticks_->Advance(std::chrono::milliseconds(1250));
      std::this_thread::yield();
    }
  }
  std::shared_ptr<FakeOwnerSession> Unregistered(std::string id) {
    auto session =
        std::make_shared<FakeOwnerSession>(guiSessionFields{.ID = id,
                                                            .SessionID = "session-" + id,
                                                            .Endpoint = "mobile:123456789",
                                                            .ComputerID = "123456789",
                                                            .Transport = "relay",
                                                            .ExpiresAt = At(seconds(3600))});
    manager_.Know(id);
    return session;
  }
};

TEST(AgentClaimQueueTest, TheNinthProgressWordIsDroppedAndTheFirstResultWins) {
  agentClaim claim;
  for (int i = 1; i <= 9; ++i) claim.offerProgress("p" + std::to_string(i));
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(claim.takeProgress(), "p" + std::to_string(i));
  EXPECT_FALSE(claim.takeProgress());
  claim.offerResult({.err = "expired"});
  claim.offerResult({.err = "superseded"});
  EXPECT_EQ(claim.takeResult()->err, "expired");
}

TEST(AgentClaimFrameTest, FramesAreReadLenientlyWithTheirPasswordInStandardBase64) {
  agentIPCFrame frame;
  ASSERT_TRUE(decodeAgentIPCFrame(
      R"({"state":"password_submit","password":"c2VjcmV0LXB3","other":[1]})", frame));
  EXPECT_EQ(std::string(frame.password.begin(), frame.password.end()), "secret-pw");
  agentIPCFrame bad;
  EXPECT_FALSE(decodeAgentIPCFrame(R"({"challenge":"x"})", bad));
  EXPECT_FALSE(decodeAgentIPCFrame("not json", bad));
}

TEST_F(AgentClaimTest, RegistrationRefusalsEndTheConversationWithTheirReason) {
  manager_.ShowWindow();
  Connect("r9");
  const std::string other_code = [&] {
    std::string code = Ask({{"operation", "resume_code"}})["confirmation_code"];
    return code == "amber000amber" ? std::string("apple000apple") : std::string("amber000amber");
  }();
  TestPipe waiting(Path(), Direct());
  Opened(waiting);
  const struct {
    std::string name;
    json request;
    std::string reason;
  } cases[] = {
      {"resume with LAN",
       {{"operation", "resume"}, {"lan_discovery", "1.2.3.4:5"}},
       "prepared LAN route requires a new direct connection request"},
      {"LAN without descriptor", Direct({{"lan_fallback_relay", true}}),
       "LAN material requires its prepared descriptor"},
      {"relay", Direct({{"relay", "relay.example:443"}}),
       "relay, endpoint type or Computer ID rejected"},
      {"endpoint", Direct({{"endpoint_type", "tablet"}}),
       "relay, endpoint type or Computer ID rejected"},
      {"rejected route", Direct({{"descriptor", {{"v", 1}}}}),
       "relay, endpoint type or Computer ID rejected"},
      {"second direct", Direct(), "another direct request is already waiting"},
      {"never issued",
       {{"operation", "resume"}, {"confirmation_code", other_code}},
       "confirmation code unavailable"},
  };
  for (const auto& c : cases) {
    TestPipe pipe(Path(), c.request);
    EXPECT_EQ(pipe.Next(), Refusal("unavailable", c.reason)) << c.name;
    EXPECT_EQ(pipe.Next(), "closed") << c.name;
  }
  // The first claim is unaffected.
  waiting.Send({{"state", "waiting"}});
  EXPECT_EQ(manager_.Prefills(), std::vector<std::string>{"|mobile|123456789"});
}

TEST_F(AgentClaimTest, APersonConnectingInTheWindowBindsThePipeAfterItsEcho) {
  manager_.ShowWindow();
  TestPipe pipe(Path(), Direct());
  Opened(pipe);
  auto session = Unregistered("r1");
  session->OfferBootstrap();
  std::thread start = ConnectForClaim(session);
  pipe.Send({{"state", "waiting"}});
  json ready = pipe.Next();
  ASSERT_EQ(ready["state"], "claim_ready") << ready;
  pipe.Send({{"state", "claim_ack"}, {"challenge", ready["challenge"]}});
  start.join();
  StepPollsUntilLine(pipe);
  json connected = pipe.Next();
  EXPECT_EQ(connected["state"], "connected") << connected;
  EXPECT_EQ(connected["channel"], "owner_bound_stdio");
  EXPECT_EQ(connected["target_ref"], "t1");
  EXPECT_EQ(connected["discovery"], json::parse(FakeOwnerSession::kBootstrapDiscovery));
  EXPECT_EQ(connected["context_delta"], json::parse(FakeOwnerSession::kContextDelta));

  pipe.Send({{"request_id", "q1"}, {"operation", "session_status"}});
  EXPECT_EQ(pipe.Next()["request_id"], "q1");
  pipe.Send({{"tarnwick", "other"}});
  EXPECT_EQ(pipe.Next(), Refusal("rejected", "unknown_local_command"));
  // The pipe's own end keeps it open for the final reply, even as the session goes.
  pipe.Send({{"request_id", "e1"}, {"operation", "session_end"}});
  EXPECT_EQ(pipe.Next(), json({{"request_id", "e1"}, {"state", "completed"}}));
  // The session ends after the delivery; the proxy then ends.
  EXPECT_EQ(pipe.Next(), "closed");
  EXPECT_TRUE(session->Ended());
}

TEST_F(AgentClaimTest, AWrongEchoLosesTheClaimAndTheSessionStaysUnclaimed) {
  manager_.ShowWindow();
  TestPipe pipe(Path(), Direct());
  Opened(pipe);
  std::thread start = ConnectForClaim(Unregistered("r1"));
  pipe.Send({{"state", "waiting"}});
  ASSERT_EQ(pipe.Next()["state"], "claim_ready");
  pipe.Send({{"state", "claim_ack"}, {"challenge", "another"}});
  start.join();
  EXPECT_EQ(pipe.Next(), "closed");
  EXPECT_EQ(Ask({{"operation", "resume_code"}})["state"], "confirmation_available");
}

TEST_F(AgentClaimTest, AnotherSessionsEndClosesTheBoundPipe) {
  manager_.ShowWindow();
  TestPipe pipe(Path(), Direct());
  Opened(pipe);
  auto session = Unregistered("r1");
  std::thread start = ConnectForClaim(session);
  pipe.Send({{"state", "waiting"}});
  json ready = pipe.Next();
  pipe.Send({{"state", "claim_ack"}, {"challenge", ready["challenge"]}});
  start.join();
  StepPollsUntilLine(pipe);
  EXPECT_EQ(pipe.Next()["bootstrap_state"], "discovery_unavailable");
  broker_.sessionEnded(session);
  EXPECT_EQ(pipe.Next(), "closed");
}

// What a new agent's stream is handed on its own: the targets its first tool list assigned, and
// the answer of another new agent's request for a target (the fixture's window has no chooser).
struct FirstLook {
  json targets;
  json requested;
};
FirstLook NewAgentsLook(const std::string& path) {
  const auto ask = [](TestPipe& agent, int id, const json& message) {
    json payload = {{"jsonrpc", "2.0"}, {"id", id}};
    payload.update(message);
    agent.Send({{"operation", "request"}, {"payload", payload}});
    for (;;) {
      json line = agent.Next();
      if (!line.is_object() || line.value("id", 0) == id) return line;
    }
  };
  const auto call = [&](TestPipe& agent, int id, std::string_view tool) {
    return ask(agent, id,
               {{"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", {}}}}});
  };
  TestPipe lister(path, {{"operation", "agent_stream"}});
  (void)ask(lister, 1, {{"method", "tools/list"}});
  FirstLook look;
  look.targets = call(lister, 2, "link_list_targets")["result"]["structuredContent"]["targets"];
  if (look.targets.empty()) {
    TestPipe requester(path, {{"operation", "agent_stream"}});
    look.requested = call(requester, 3, "link_request_target");
  }
  return look;
}

TEST_F(AgentClaimTest, ASessionAPipeAgentHoldsIsNeverAnotherAgentsFirstTarget) {
  manager_.ShowWindow();
  const json unavailable = {{"code", -32001},
                            {"message", "local human target selection unavailable"}};
  const json one_target = json::array(
      {{{"state", "connected"}, {"target_ref", "t1"}, {"target", "Smartphone ID 123456789"}}});
  struct Row {
    std::string hold;
    // Makes the connected `session` held as the row says, calls `look` and lets go of what it
    // started.
    std::function<void(const std::shared_ptr<FakeOwnerSession>&, const std::function<void()>&)>
        hold_while;
    bool held;
    bool connects_for_claim = false;  // the row's own start connects the session
  };
  const Row rows[] = {
      {"none", [](const auto&, const auto& look) { look(); }, false},
      {"a bound pipe",
       [&](const auto& session, const auto& look) {
         Bind(session);
         look();
       },
       true},
      {"the chain after a batch took it from its pipe",
       [&](const auto& session, const auto& look) {
         ASSERT_EQ(Continue(Bind(session)).size(), 1u);
         look();
       },
       true},
      {"a running batch that ends the session",
       [&](const auto& session, const auto& look) {
         const std::string token = Bind(session);
         session->HoldCalls();
         std::thread batch([&] {
           (void)Continue(token, {{{"request_id", "e"}, {"operation", "session_end"}}});
         });
         session->WaitUntilHeld();
         look();
         session->Release();
         batch.join();
       },
       true},
      {"a probe for a waiting claim",
       [&](const auto& session, const auto& look) {
         TestPipe pipe(Path(), Direct());
         Opened(pipe);
         std::thread start = ConnectForClaim(session);
         pipe.Send({{"state", "waiting"}});
         json ready = pipe.Next();
         ASSERT_EQ(ready["state"], "claim_ready") << ready;
         look();
         pipe.Send({{"state", "claim_ack"}, {"challenge", ready["challenge"]}});
         start.join();
       },
       true, true},
      // Last: the clock stays stepped.
      {"a chain past its expiry",
       [&](const auto& session, const auto& look) {
         ASSERT_EQ(Continue(Bind(session)).size(), 1u);
         clock_.Advance(seconds(601));
         look();
       },
       false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hold);
    auto session = Unregistered("r" + std::to_string(++n));
    if (!row.connects_for_claim) broker_.sessionConnected(session);
    FirstLook look;
    row.hold_while(session, [&] { look = NewAgentsLook(Path()); });
    if (row.held) {
      EXPECT_EQ(look.targets, json::array());
      EXPECT_EQ(look.requested["error"], unavailable);
    } else {
      EXPECT_EQ(look.targets, one_target);
    }
    broker_.sessionEnded(session);
  }
}

TEST_F(AgentClaimTest, APasswordIsHandedOverOnceAndOnlyOnAPasswordPipe) {
  {
    TestPipe plain(Path(), Direct());
    EXPECT_EQ(plain.Next()["state"], "waiting_for_human");
    plain.Send({{"state", "password_submit"}, {"password", "c2VjcmV0LXB3"}});
    EXPECT_EQ(plain.Next(), "closed");
  }
  TestPipe pipe(Path(), Direct({{"password_stdin", true}}));
  EXPECT_EQ(pipe.Next()["state"], "waiting_for_human");
  // The window is not shown yet: the owner asks for a frame on each poll.
  EXPECT_EQ(pipe.Next(), json({{"state", "agent_poll"}}));
  pipe.Send({{"state", "password_submit"}, {"password", "c2VjcmV0LXB3"}});
  EXPECT_EQ(pipe.Next(), json({{"state", "password_received"}}));
  EXPECT_EQ(pipe.Next(), json({{"state", "agent_poll"}}));
  std::vector<FakeOwnerManager::claimStart> starts = manager_.WaitForStarts(1);
  EXPECT_EQ(starts[0].password, "secret-pw");
  EXPECT_EQ(starts[0].target.computer_id, "123456789");
  EXPECT_EQ(starts[0].target.agent_claim_id.size(), 24u);
  // A progress word offered before the next frame is written on the pass after it.
  broker_.directProgress(starts[0].target.agent_claim_id, "connection_starting");
  broker_.directProgress("another claim", "connection_registered");
  pipe.Send({{"state", "waiting"}});
  EXPECT_EQ(pipe.Next(), json({{"state", "connection_starting"}}));
  EXPECT_EQ(pipe.Next(), json({{"state", "agent_poll"}}));
  pipe.Send({{"state", "password_submit"}, {"password", "c2VjcmV0LXB3"}});
  EXPECT_EQ(pipe.Next(), Refusal("unavailable", "password_submission_rejected"));
  EXPECT_EQ(pipe.Next(), "closed");
}

TEST_F(AgentClaimTest, AFailedStartCancelsTheClaim) {
  manager_.SetStartResult(base::Fail("relay unreachable"));
  TestPipe pipe(Path(), Direct({{"password_stdin", true}}));
  EXPECT_EQ(pipe.Next()["state"], "waiting_for_human");
  EXPECT_EQ(pipe.Next(), json({{"state", "agent_poll"}}));
  pipe.Send({{"state", "password_submit"}, {"password", "c2VjcmV0LXB3"}});
  EXPECT_EQ(pipe.Next(), json({{"state", "password_received"}}));
  manager_.WaitForStarts(1);
  // The failure reaches the pipe only as a cancelled claim.
  json next = pipe.Next();
  while (next == json({{"state", "agent_poll"}})) {
    pipe.Send({{"state", "waiting"}});
    next = pipe.Next();
  }
  EXPECT_EQ(next, Refusal("unavailable", "claim_cancelled"));
}

TEST_F(AgentClaimTest, ANewCodeCancelsTheWaitingPipesOfTheOldOne) {
  manager_.ShowWindow();
  TestPipe direct(Path(), Direct());
  Opened(direct);
  Connect("r1");
  const std::string code = Ask({{"operation", "resume_code"}})["confirmation_code"];
  direct.Send({{"state", "waiting"}});
  EXPECT_EQ(direct.Next(), Refusal("unavailable", "claim_cancelled"));

  TestPipe resume(Path(), {{"operation", "resume"}, {"confirmation_code", " " + code + " "}});
  EXPECT_EQ(resume.Next(), json({{"state", "waiting_for_human"}, {"confirmation_code", code}}));
  EXPECT_EQ(resume.Next(), json({{"state", "gui_visible"}}));
  {
    TestPipe second(Path(), {{"operation", "resume"}, {"confirmation_code", code}});
    EXPECT_EQ(second.Next(),
              Refusal("unavailable", "confirmation code already has a waiting pipe"));
  }
  EXPECT_EQ(Ask({{"operation", "resume_code"}})["state"], "confirmation_available");
  resume.Send({{"state", "waiting"}});
  EXPECT_EQ(resume.Next(), Refusal("unavailable", "claim_cancelled"));
  TestPipe old(Path(), {{"operation", "resume"}, {"confirmation_code", code}});
  EXPECT_EQ(old.Next(), Refusal("unavailable", "confirmation code unavailable"));
}

TEST_F(AgentClaimTest, AClaimsTimerEndsItAsExpired) {
  manager_.ShowWindow();
  TestPipe pipe(Path(), Direct());
  Opened(pipe);
  ASSERT_TRUE(ticks_->WaitForPending({std::chrono::milliseconds(1250)}));
  ticks_->Advance(seconds(120));
  StepPollsUntilLine(pipe);
  EXPECT_EQ(pipe.Next(), json({{"state", "expired"}}));
  EXPECT_EQ(pipe.Next(), "closed");
}

TEST_F(ContinuationTest, TheTokenOfAWaitingClaimOnlyReportsTheWait) {
  TestPipe pipe(
      Path(), {{"operation", "direct"}, {"endpoint_type", "mobile"}, {"computer_id", "123456789"}});
  json first = pipe.Next();
  EXPECT_EQ(
      Continue(first["continuation_token"].get<std::string>()),
      std::vector<json>{json({{"state", "waiting_for_human"}, {"expires_at", At(seconds(120))}})});
}

}  // namespace
}  // namespace twlink
