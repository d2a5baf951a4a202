#include "companion-e2ee/cmd/tw-link/gui/gui_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "companion-e2ee/cmd/tw-link/gui/fake_direct_claim_reports.h"
#include "companion-e2ee/cmd/tw-link/gui/gui_launch_failure.h"
#include "companion-e2ee/cmd/tw-link/gui/gui_launcher_fixture.h"

namespace twlink {
namespace {

using namespace std::chrono_literals;

// A diagnostics sink whose lines the test reads back as (event, fields) pairs.
class EventLines {
 public:
  explicit EventLines(continuous::WallClock& wall)
      : diagnostics_(std::make_shared<linkDiagnostics>(2, &out_, wall)) {}
  const std::shared_ptr<linkDiagnostics>& diagnostics() const { return diagnostics_; }
  std::vector<nlohmann::json> Lines() const {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out_.Text());
    for (std::string line; std::getline(in, line);) {
      nlohmann::json event = nlohmann::json::parse(line);
      event.erase("time");
      lines.push_back(std::move(event));
    }
    return lines;
  }

 private:
  base::StringWriter out_;
  std::shared_ptr<linkDiagnostics> diagnostics_;
};

class GuiManager : public LauncherWorld {
 protected:
  base::Result<std::unique_ptr<guiManager>> New(guiManager::Launcher launcher = {}) {
    return newGUIManager(store_, std::move(launcher), {.launcher = Seams()});
  }
  void Start(guiManager::Launcher launcher = {}) {
    auto made = New(std::move(launcher));
    ASSERT_TRUE(made) << made.error().Message();
    manager_ = std::move(*made);
    manager_->setDiagnostics(events_.diagnostics());
    manager_->setClaimReports(&claims_);
  }
  // The window's prompts, counting how often they are handed out and given back.
  void InstallPrompts(bool with_recovery = true) {
    guiWindowHooks hooks;
    hooks.nativeCompanionPrompts = [this, with_recovery] {
      ++prompts_given_;
      companionPrompts prompts{
          .compare =
              [](const csplinkruntime::ProductComparisonPrompt&) {
                return base::Result<cspjoinruntime::CodeReview>(cspjoinruntime::CodeReview{});
              },
          .release = [this] { ++prompts_released_; }};
      if (with_recovery) {
        prompts.recovery = [](const csplinkruntime::ProductPreparedRecoveryPrompt& asked) {
          return base::Result<bool>(asked.EnrollmentIDs.size() == 2);
        };
      }
      return prompts;
    };
    manager_->installWindowHooks(std::move(hooks));
  }
  // A launcher that records the request it is given and answers `answer`.
  guiManager::Launcher Recording(
      std::function<base::Result<std::shared_ptr<guiSession>>(const base::Context&)> answer) {
    return [this, answer](const base::Context& ctx, const guiLaunchRequest& request) {
      seen_ = request;
      return answer(ctx);
    };
  }
  std::vector<std::string> EventNames() const {
    std::vector<std::string> names;
    for (const nlohmann::json& line : events_.Lines()) names.push_back(line["event"]);
    return names;
  }

  EventLines events_{wall_};
  FakeDirectClaimReports claims_;
  std::unique_ptr<guiManager> manager_;
  std::optional<guiLaunchRequest> seen_;
  int prompts_given_ = 0;
  int prompts_released_ = 0;
};

TEST_F(GuiManager, NewManagerDrawsItsInstanceAndLoadsTheStoreSettings) {
  Start();
  EXPECT_EQ(manager_->instance().size(), 32u);
  EXPECT_EQ(manager_->instance().find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto other = New();
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->instance(), manager_->instance());
  EXPECT_EQ(manager_->root(), store_);
  EXPECT_EQ(manager_->settingsPath(), store_ + "/settings.json");
  EXPECT_EQ(manager_->settings().Address(), relaySettings::Defaults().Address());

  const guiWindowHooks hooks = manager_->windowHooks();
  EXPECT_FALSE(hooks.nativeActivate || hooks.nativeChooseTarget || hooks.nativePrefillConnection ||
               hooks.nativeCompanionPrompts);
  EXPECT_FALSE(manager_->HasNativeActivate());
  EXPECT_FALSE(manager_->nativeActivate());

  EXPECT_FALSE(manager_->guiVisible().Done());
  manager_->markGUIVisible();
  manager_->markGUIVisible();
  EXPECT_TRUE(manager_->guiVisible().Done());
}

// A window's owner answers on its socket before its window is built: an activation then waits
// for the window's hooks instead of being refused, and gives up when the manager closes or the
// bound passes.
TEST_F(GuiManager, AWindowOwnerAnswersAnActivationThatComesBeforeItsWindow) {
  const struct {
    const char* name;
    // What ends the wait: the window, the manager's close or the bound.
    std::string ends;
    std::string want;
  } rows[] = {
      {"the window comes", "window", "ok"},
      {"the manager closes", "close", "desktop window unavailable"},
      {"the bound passes", "bound", "desktop window unavailable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Start();
    manager_->expectWindow();
    EXPECT_TRUE(manager_->HasNativeActivate());
    int shown = 0;
    std::future<base::Status> asked =
        std::async(std::launch::async, [this] { return manager_->nativeActivate(); });
    ASSERT_TRUE(
        clock_->WaitForPending(std::vector<std::chrono::nanoseconds>{kWindowActivationBound}));
    if (row.ends == "window") {
      manager_->installWindowHooks({.nativeActivate = [&shown] {
        ++shown;
        return base::Ok();
      }});
      manager_->markGUIVisible();
    } else if (row.ends == "close") {
      ASSERT_TRUE(manager_->Close(base::Context::Background()));
    } else {
      clock_->Advance(kWindowActivationBound);
    }
    const base::Status got = asked.get();
    EXPECT_EQ(got ? "ok" : got.error().Message(), row.want);
    EXPECT_EQ(shown, row.ends == "window" ? 1 : 0);
    if (row.ends == "close") EXPECT_FALSE(manager_->HasNativeActivate());
    manager_.reset();
  }
}

// The broker names a session to agents under the manager's own instance token, which it checks
// again when a code comes back.
TEST_F(GuiManager, TheBrokerHoldsTheManagersInstanceToken) {
  Start();
  routes_->Script({.session = Application("companion:123456789", "opaque_framed_relay_v2")});
  auto got = manager_->startContext(base::Context(), Request("companion"));
  ASSERT_TRUE(got) << got.error().Message();
  auto confirmation = manager_->agent().issueConfirmation(wall_.Now());
  ASSERT_TRUE(confirmation) << confirmation.error().Message();
  EXPECT_EQ(confirmation->instance.size(), 32u);
  EXPECT_EQ(confirmation->instance, manager_->instance());
  EXPECT_EQ(confirmation->activeID, (*got)->ID());
  ASSERT_TRUE(manager_->Disconnect((*got)->ID()));
  (*got)->Terminated().Wait();
}

// The fast start that agents are handed names this very program by its full path, so that an
// agent whose PATH does not hold it can still run it.
TEST_F(GuiManager, AgentsFastStartNamesTheRunningProgramByItsFullPath) {
  Start();
  routes_->Script({.session = Application("companion:123456789", "opaque_framed_relay_v2")});
  auto got = manager_->startContext(base::Context(), Request("companion"));
  ASSERT_TRUE(got) << got.error().Message();
  auto claim = std::make_shared<agentClaim>();
  claim->kind = "direct";
  const std::string token(43, 'k');
  claim->continuationHash = continuationDigest(token);
  claim->continuationExpires = wall_.Now() + 600s;
  manager_->agent().bindClaim(claim, *got);
  ASSERT_TRUE(claim->takeResult()->session);
  base::StringWriter out;
  (void)manager_->agent().handleContinue({.operation = "continue", .continuation_token = token},
                                         out);
  const nlohmann::json connected = nlohmann::json::parse(out.Text());
  ASSERT_EQ(connected["state"], "connected") << out.Text();
  EXPECT_EQ(connected["local_fast_start"]["capture_to_file"]["executable"],
            std::filesystem::canonical(program_invocation_name).string());
  ASSERT_TRUE(manager_->Disconnect((*got)->ID()));
  (*got)->Terminated().Wait();
}

TEST_F(GuiManager, ARandomSourceThatFailsEndsTheConstruction) {
  struct failingRandom final : base::RandomSource {
    base::Status Fill(base::MutableByteSpan) override { return base::Fail("entropy exhausted"); }
  } random;
  guiLauncherSeams seams = Seams();
  seams.random = &random;
  auto made = newGUIManager(store_, {}, {.launcher = seams});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(), "entropy exhausted");
}

TEST_F(GuiManager, SettingsThatDoNotLoadEndTheConstruction) {
  ASSERT_EQ(::mkdir(store_.c_str(), 0700), 0);
  WriteFile("store/settings.json", R"({"version":1,"relay_host":"relay.example","relay_port":1})",
            0644);
  auto made = New();
  ASSERT_FALSE(made);
  EXPECT_TRUE(base::Is(made.error(), ErrSettingsFile)) << made.error().Message();
}

TEST_F(GuiManager, CompanionStartGetsTheWindowPromptsAndReportsEachStepUntilItEnds) {
  Start();
  InstallPrompts();
  routes_->Script({.session = Application("companion:123456789", "opaque_framed_relay_v2")});
  guiLaunchRequest request = Request("companion");
  request.Compare = nullptr;
  request.AgentClaimID = "claim-7";
  auto got = manager_->startContext(base::Context(), request);
  ASSERT_TRUE(got) << got.error().Message();

  ASSERT_EQ(routes_->Routes().size(), 1u);
  EXPECT_TRUE(routes_->Routes()[0].compare);
  EXPECT_TRUE(routes_->Routes()[0].recovery);
  EXPECT_EQ(prompts_given_, 1);
  EXPECT_EQ(prompts_released_, 1);
  EXPECT_EQ(claims_.Reports(), (std::vector<std::string>{"claim-7 connection_starting",
                                                         "claim-7 connection_authenticated",
                                                         "claim-7 connection_registered"}));
  EXPECT_EQ(EventNames(),
            (std::vector<std::string>{"session.start_requested", "session.connected"}));
  EXPECT_EQ(events_.Lines()[0], nlohmann::json::parse(
                                    R"({"event":"session.start_requested","state":"starting",
                                        "operation":"connect"})"));
  EXPECT_EQ(events_.Lines()[1], nlohmann::json::parse(
                                    R"({"event":"session.connected","state":"connected",
                                        "operation":"connect"})"));

  // The registry told the broker, which now offers the session.
  const std::string id = (*got)->ID();
  auto selected = manager_->agent().selectedSession(id);
  ASSERT_TRUE(selected) << selected.error().Message();
  EXPECT_EQ(selected->get(), got->get());
  const linkRuntimeSnapshot snapshot = manager_->runtime().Snapshot();
  ASSERT_EQ(snapshot.Active.size(), 1u);
  EXPECT_EQ(snapshot.Active[0].Grant, "active");
  EXPECT_EQ(snapshot.Active[0].fields.Transport, "opaque_framed_relay_v2");
  // Only the Mobile route carries a comparison code.
  EXPECT_EQ(snapshot.Active[0].ComparisonCode, "");

  // Ending it: the polite end completes, the connection returns, the reaper writes the end.
  ASSERT_TRUE(manager_->Disconnect(id));
  (*got)->Terminated().Wait();
  EXPECT_EQ(events_.Lines().back(), nlohmann::json::parse(
                                        R"({"event":"session.ended","state":"ended",
                                            "operation":"session","error_code":"session_ended"})"));
  EXPECT_FALSE(manager_->agent().selectedSession(id));
  EXPECT_EQ(prompts_released_, 1);
}

TEST_F(GuiManager, AMobileSessionKeepsItsComparisonCodeAndStartTime) {
  Start();
  routine_->Script({.session = Application("mobile:123456789", "opaque_framed_relay_v2")});
  auto got = manager_->startContext(base::Context(), Request("mobile"));
  ASSERT_TRUE(got) << got.error().Message();
  const linkRuntimeSnapshot snapshot = manager_->runtime().Snapshot();
  ASSERT_EQ(snapshot.Active.size(), 1u);
  EXPECT_EQ(snapshot.Active[0].ComparisonCode, "4711");
  EXPECT_EQ(snapshot.Active[0].Grant, "active");
  EXPECT_EQ(snapshot.Active[0].StartedAt, wall_.Now());
  EXPECT_EQ(snapshot.Active[0].fields.ComputerID, "123456789");
  EXPECT_EQ(snapshot.Attachments.size(), 1u);
}

TEST_F(GuiManager, FailedStartsAreReportedAndGiveThePromptsBack) {
  Start();
  routine_->Script({.failure = base::Error("OPAQUE login through relay failed")});
  guiLaunchRequest request = Request("mobile");
  request.AgentClaimID = "claim-1";
  auto got = manager_->startContext(base::Context(), request);
  ASSERT_FALSE(got);
  EXPECT_EQ(guiConnectionStatus(got.error()),
            "Anmeldung fehlgeschlagen. Bitte ID und Passwort prüfen.");
  EXPECT_EQ(claims_.Reports(),
            (std::vector<std::string>{
                "claim-1 connection_starting",
                "claim-1 failed: authentication: OPAQUE login through relay failed"}));
  EXPECT_EQ(events_.Lines().back(),
            nlohmann::json::parse(R"({"event":"session.connection_failed","state":"failed",
                                      "operation":"connect","error_code":"authentication_failed"})"));
  // The launcher had the manager's diagnostics.
  EXPECT_EQ(routine_->Runs()[0].diagnostics, events_.diagnostics().get());

  // A window-less owner has no prompts for a Companion.
  request = Request("companion");
  request.Compare = nullptr;
  got = manager_->startContext(base::Context(), request);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(ErrCompanionComparison));

  // With the window, its prompts go back after a failure too.
  InstallPrompts();
  routes_->Script({.failure = base::Error("Companion release below minimum")});
  got = manager_->startContext(base::Context(), request);
  ASSERT_FALSE(got);
  EXPECT_EQ(base::As<guiLaunchFailure>(got.error())->kind, "version");
  EXPECT_EQ(prompts_given_, 1);
  EXPECT_EQ(prompts_released_, 1);
  EXPECT_TRUE(manager_->runtime().Snapshot().Active.empty());
}

TEST_F(GuiManager, OneStartAtATimeAndATimedOutStartIsCancelled) {
  Start();
  base::Result<std::shared_ptr<guiSession>> first = base::Fail("not started");
  std::thread starter([&] { first = manager_->startContext(base::Context(), Request("mobile")); });
  ASSERT_TRUE(routine_->WaitForRuns(1));
  ASSERT_TRUE(clock_->WaitForPending(std::vector<std::chrono::nanoseconds>{kMobileLaunchBound}));

  auto second = manager_->startContext(base::Context(), Request("mobile"));
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrAlreadyStarting));
  EXPECT_EQ(EventNames(),
            (std::vector<std::string>{"session.start_requested", "session.start_requested",
                                      "session.connection_failed"}));

  clock_->Advance(kMobileLaunchBound);
  starter.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(base::As<guiLaunchFailure>(first.error())->kind, "timeout");
  // The registry ended the context the connection task runs under.
  ASSERT_TRUE(routine_->WaitReturned(0));
  EXPECT_TRUE(manager_->runtime().Snapshot().Active.empty());
}

TEST_F(GuiManager, MobileRecoveryAsksTheWindowEachTimeAndGivesThePromptsBack) {
  Start(Recording([](const base::Context&) -> base::Result<std::shared_ptr<guiSession>> {
    return base::Fail("stopped before connecting");
  }));
  const csplinkruntime::ProductPreparedRecoveryPrompt two{.EnrollmentIDs = {"a", "b"}};

  InstallPrompts();
  ASSERT_FALSE(manager_->startContext(base::Context(), Request("mobile")));
  ASSERT_TRUE(seen_ && seen_->MobileRecovery);
  EXPECT_EQ(prompts_given_, 0);
  for (int asked = 1; asked <= 2; ++asked) {
    base::Result<bool> decided = seen_->MobileRecovery(two);
    ASSERT_TRUE(decided);
    EXPECT_TRUE(*decided);
    EXPECT_EQ(prompts_given_, asked);
    EXPECT_EQ(prompts_released_, asked);
  }

  InstallPrompts(/*with_recovery=*/false);
  ASSERT_FALSE(manager_->startContext(base::Context(), Request("mobile")));
  base::Result<bool> decided = seen_->MobileRecovery(two);
  ASSERT_FALSE(decided);
  EXPECT_TRUE(decided.error().SameAs(ErrMobileRecoveryDecision));
  EXPECT_EQ(prompts_released_, 3);

  // A window-less owner leaves the decision to the connection.
  manager_->installWindowHooks({});
  ASSERT_FALSE(manager_->startContext(base::Context(), Request("mobile")));
  EXPECT_FALSE(seen_->MobileRecovery);
}

TEST_F(GuiManager, AnEndedContextStartsNothing) {
  Start(Recording([](const base::Context&) -> base::Result<std::shared_ptr<guiSession>> {
    return base::Fail("launched");
  }));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto got = manager_->startContext(ctx, Request("mobile"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(base::ErrCanceled));
  EXPECT_FALSE(seen_);
  EXPECT_TRUE(events_.Lines().empty());
}

}  // namespace
}  // namespace twlink
