#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "base/random.h"
#include "base/timestamp.h"
#include "companion-e2ee/cmd/tw-link/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/fake_owner_application_bridge.h"
#include "companion-e2ee/cmd/tw-link/fake_owner_manager.h"
#include "companion-e2ee/cmd/tw-link/fake_owner_session.h"
#include "companion-e2ee/cmd/tw-link/gui_token.h"
#include "companion-e2ee/cmd/tw-link/owner_test_client.h"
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
  agentBroker broker_;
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

}  // namespace
}  // namespace twlink
