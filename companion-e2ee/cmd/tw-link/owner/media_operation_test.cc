// The broker's media operation over the real socket, on session media that a fake stands for.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/owner/fake_owner_media.h"
#include "companion-e2ee/cmd/tw-link/owner/fake_owner_session.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_test_client.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "testing/sharefs/temp_tree.h"

namespace twlink {
namespace {

using nlohmann::json;

constexpr continuous::WallTime kMediaWallNow{std::chrono::seconds(1767323045)};

class MediaCommand : public ::testing::Test {
 protected:
  MediaCommand()
      : wall_(kMediaWallNow),
        steps_(std::make_shared<continuous::FakeClock>()),
        broker_(agentBroker::Settings{.media = &media_, .clock = steps_}) {
    base::Status started = broker_.startAt(tree_.Path("TarnwickLink/run/agent.sock"));
    EXPECT_TRUE(started) << started.error().Message();
  }

  json Ask(std::string_view action, std::string_view session_id = "") {
    json request = {{"operation", "media"}, {"media_action", action}};
    if (!session_id.empty()) request["session_id"] = session_id;
    base::Result<std::string> reply =
        exchangeWithOwner(tree_.Path("TarnwickLink/run/agent.sock"), request.dump() + "\n");
    EXPECT_TRUE(reply) << reply.error().Message();
    if (!reply || reply->empty() || reply->back() != '\n') return json("no reply line");
    return json::parse(*reply);
  }

  sharefs::TempTree tree_;
  continuous::FakeWallClock wall_;
  std::shared_ptr<continuous::FakeClock> steps_;
  FakeOwnerMedia media_;
  agentBroker broker_;
};

json MediaRefused(std::string_view state, std::string_view reason) {
  return {{"state", state}, {"reason", reason}};
}
json Video(std::string_view state) { return {{"state", "completed"}, {"video", state}}; }

TEST_F(MediaCommand, ActionsReachTheSessionsMedia) {
  broker_.sessionConnected(FakeOwnerSession::ValidForAnHour("r1", wall_));
  EXPECT_EQ(Ask("status"), Video("stopped"));
  EXPECT_EQ(Ask("show"), Video("running"));
  EXPECT_EQ(Ask("files", "session-r1"), Video("running"));
  EXPECT_EQ(Ask("stop"), Video("stopped"));
  EXPECT_EQ(media_.Calls(), (std::vector<std::string>{"show r1", "files r1", "stop r1"}));

  media_.SetShow(base::Fail("media signaling rejected"));
  EXPECT_EQ(Ask("show"), MediaRefused("unavailable", "media_operation_failed"));
}

TEST_F(MediaCommand, TheActionAndTheSessionAreCheckedFirst) {
  EXPECT_EQ(Ask("show"), MediaRefused("unavailable", "media_session_unavailable"));
  broker_.sessionConnected(FakeOwnerSession::ValidForAnHour("r1", wall_));
  for (std::string_view action : {"pause", "", "Show", "show "}) {
    EXPECT_EQ(Ask(action), MediaRefused("rejected", "invalid_media_action")) << action;
  }
  EXPECT_EQ(Ask("show", "elsewhere"), MediaRefused("unavailable", "media_session_unavailable"));
  broker_.sessionConnected(FakeOwnerSession::ValidForAnHour("r2", wall_));
  EXPECT_EQ(Ask("status", "session-r1"), MediaRefused("unavailable", "media_session_unavailable"));
  EXPECT_EQ(Ask("show", "r2"), MediaRefused("unavailable", "media_session_unavailable"));
  EXPECT_TRUE(media_.Calls().empty());
}

TEST_F(MediaCommand, AnOwnerWithoutMediaHasNoVideo) {
  agentBroker plain(agentBroker::Settings{});
  plain.sessionConnected(FakeOwnerSession::ValidForAnHour("r1", wall_));
  base::StringWriter status, show;
  plain.handleMedia(agentIPCRequest{.media_action = "status"}, status);
  EXPECT_EQ(json::parse(status.Text()), Video("stopped"));
  plain.handleMedia(agentIPCRequest{.media_action = "show"}, show);
  EXPECT_EQ(json::parse(show.Text()), MediaRefused("unavailable", "media_operation_failed"));
}

// The media windows have 45 s on the broker's clock: at 1 ns before them the show still runs, at
// them it has failed.
TEST_F(MediaCommand, AShowIsBoundedOnTheBrokersClock) {
  broker_.sessionConnected(FakeOwnerSession::ValidForAnHour("r1", wall_));
  media_.WhileShowing([&](const base::Context& ctx) {
    EXPECT_FALSE(ctx.Deadline().has_value());
    steps_->Advance(std::chrono::seconds(45) - std::chrono::nanoseconds(1));
    EXPECT_FALSE(ctx.Done());
    steps_->Advance(std::chrono::nanoseconds(1));
    EXPECT_TRUE(ctx.Done());
  });
  EXPECT_EQ(Ask("show"), MediaRefused("unavailable", "media_operation_failed"));
  EXPECT_TRUE(steps_->Pending().empty());
}

}  // namespace
}  // namespace twlink
