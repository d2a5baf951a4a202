#include "companion-e2ee/cmd/tw-link/gui/gui_launcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "companion-e2ee/cmd/tw-link/gui/fake_mobile_lan_staging.h"
#include "companion-e2ee/cmd/tw-link/gui/gui_launch_failure.h"
#include "companion-e2ee/cmd/tw-link/gui/gui_launcher_fixture.h"
#include "companion-e2ee/cmd/tw-link/sessions/hybrid_companion.h"

namespace twlink {
namespace {

using namespace std::chrono_literals;

class GuiLauncher : public LauncherWorld {
 protected:
  void SetUp() override {
    LauncherWorld::SetUp();
    launcher_ = std::make_unique<guiLauncher>(Seams());
    std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
  }
  void TearDown() override {
    cancel_();
    launcher_.reset();
    LauncherWorld::TearDown();
  }

  // Launches on a thread of its own, steps the clock to `bound` once the launch waits on it and
  // its connection (of `fake`) runs, and returns the launch's result.
  base::Result<std::shared_ptr<guiSession>> LaunchPast(const guiLaunchRequest& request,
                                                       std::chrono::seconds bound,
                                                       fakeConnections& fake) {
    base::Result<std::shared_ptr<guiSession>> got = base::Fail("not launched");
    std::thread launch([&] { got = launcher_->launchLinkRuntime(ctx_, request); });
    EXPECT_TRUE(fake.WaitForRuns(1));
    EXPECT_TRUE(clock_->WaitForPending(std::vector<std::chrono::nanoseconds>{bound}));
    clock_->Advance(bound - 1ns);
    // Just short of the bound the launch still waits.
    EXPECT_TRUE(clock_->WaitForPending(std::vector<std::chrono::nanoseconds>{1ns}));
    clock_->Advance(1ns);
    launch.join();
    return got;
  }

  static std::string Kind(const base::Error& err) {
    const guiLaunchFailure* failure = base::As<guiLaunchFailure>(err);
    return failure ? failure->kind : "(none)";
  }

  std::unique_ptr<guiLauncher> launcher_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

TEST_F(GuiLauncher, MobileRunsTheConnectRoutineWithSynthesisedArguments) {
  const auto application = Application("mobile:123456789", "opaque_framed_relay_v2");
  routine_->Script({.session = application});
  auto got = launcher_->launchLinkRuntime(ctx_, Request("mobile"));
  ASSERT_TRUE(got) << got.error().Message();

  ASSERT_TRUE(routine_->WaitHandedOver(0));
  const fakeConnectionRun run = routine_->Runs()[0];
  EXPECT_EQ(run.args, (std::vector<std::string>{"--store", store_, "--endpoint-type", "mobile",
                                                "--computer-id", "123456789", "--password-stdin",
                                                "--mobile-companion-product-lazy",
                                                "--product-passphrase-file", PassphrasePath()}));
  EXPECT_EQ(run.input, "correct horse\n");
  EXPECT_EQ(run.checks, 0u);
  EXPECT_TRUE(run.wipedAfterHandover);
  EXPECT_EQ(Mode(PassphrasePath()), 0600u);
  EXPECT_EQ(Mode(store_), 0700u);

  const guiSession& session = **got;
  const guiSessionFields fields = session.Fields();
  EXPECT_EQ(fields.ID.size(), 20u);
  EXPECT_EQ(fields.SessionID, "sess-1");
  EXPECT_EQ(fields.Endpoint, "mobile:123456789");
  EXPECT_EQ(fields.ComputerID, "123456789");
  EXPECT_EQ(fields.Transport, "opaque_framed_relay_v2");
  EXPECT_EQ(fields.ExpiresAt, "2026-03-05T14:00:00Z");
  EXPECT_EQ(session.application(), application);

  // The task lives as long as the connection.
  EXPECT_FALSE(routine_->Runs()[0].returned);
  cancel_();
  ASSERT_TRUE(routine_->WaitReturned(0));
}

TEST_F(GuiLauncher, InvitationRouteAddsItsRelayAfterThePasswordOption) {
  routine_->Script({.session = Application("mobile:inv-1", "relay")});
  guiLaunchRequest request = Request("mobile");
  request.InvitationRoute = true;
  request.RelayAddress = "[2001:db8::1]:7443";
  request.InvitationValid = [](continuous::WallTime) { return base::Ok(); };
  ASSERT_TRUE(launcher_->launchLinkRuntime(ctx_, request));
  const fakeConnectionRun run = routine_->Runs()[0];
  ASSERT_GE(run.args.size(), 9u);
  EXPECT_EQ(
      std::vector<std::string>(run.args.begin() + 6, run.args.begin() + 9),
      (std::vector<std::string>{"--password-stdin", "--invitation-relay", "[2001:db8::1]:7443"}));
  EXPECT_EQ(run.checks, 1u);
}

TEST_F(GuiLauncher, MobileHandsItsRecoveryDecisionToTheMobileMediatedService) {
  auto hybrid = std::make_shared<hybridCompanionService>(hybridCompanionService::Setup{
      .base = std::make_shared<FakeBoundedService>(), .clock = clock_});
  routine_->Script(
      {.session = std::make_shared<linkApplicationSession>(
           linkIdentity{.SessionID = "sess-2", .Endpoint = "mobile:123456789"}, hybrid, clock_)});
  guiLaunchRequest request = Request("mobile");
  request.MobileRecovery = [](const csplinkruntime::ProductPreparedRecoveryPrompt& asked) {
    return base::Result<bool>(asked.EnrollmentIDs.size() == 3);
  };
  ASSERT_TRUE(launcher_->launchLinkRuntime(ctx_, request));
  const auto decide = hybrid->preparedRecoveryDecision();
  ASSERT_TRUE(decide);
  EXPECT_TRUE(*decide({.EnrollmentIDs = {"a", "b", "c"}}));
}

TEST_F(GuiLauncher, APreparedLANRouteRunsOnItsStagedArgumentsAndIsCleanedUpAtTheEnd) {
  auto staging = std::make_shared<FakeMobileLANStaging>(
      std::vector<std::string>{"--store", store_, "--descriptor-file", "d", "--lan-discovery",
                               "192.0.2.4:9", "--lan-auth-file", "k", "--password-stdin"});
  guiLauncherSeams seams = Seams();
  seams.lanStaging = staging;
  launcher_ = std::make_unique<guiLauncher>(seams);
  routine_->Script({.session = Application("mobile:123456789", "direct_lan_v1")});
  guiLaunchRequest request = Request("mobile");
  request.Descriptor = {'{', '}'};
  request.LANDiscovery = "192.0.2.4:9";
  request.LANFallbackRelay = true;
  ASSERT_TRUE(launcher_->launchLinkRuntime(ctx_, request));
  EXPECT_EQ(routine_->Runs()[0].args,
            (std::vector<std::string>{"--store", store_, "--descriptor-file", "d",
                                      "--lan-discovery", "192.0.2.4:9", "--lan-auth-file", "k",
                                      "--password-stdin", "--mobile-companion-product-lazy",
                                      "--product-passphrase-file", PassphrasePath()}));
  EXPECT_EQ(staging->cleanups, 0);
  cancel_();
  ASSERT_TRUE(routine_->WaitReturned(0));
  launcher_.reset();
  EXPECT_EQ(staging->cleanups, 1);
}

TEST_F(GuiLauncher, RefusalsBeforeAnyTask) {
  struct row {
    std::string name;
    std::function<void(guiLaunchRequest&)> change;
    const base::Error* err;
  };
  const row rows[] = {
      {"companion descriptor",
       [](guiLaunchRequest& r) {
         r.EndpointType = "companion";
         r.Descriptor = {'{', '}'};
       },
       &ErrLANRouteDescriptor},
      {"discovery without descriptor", [](guiLaunchRequest& r) { r.LANDiscovery = "192.0.2.1:9"; },
       &ErrLANRouteDescriptor},
      {"fallback without descriptor", [](guiLaunchRequest& r) { r.LANFallbackRelay = true; },
       &ErrLANRouteDescriptor},
      {"no Computer ID", [](guiLaunchRequest& r) { r.ComputerID.clear(); }, &ErrComputerIDRequired},
      {"invitation without relay", [](guiLaunchRequest& r) { r.InvitationRoute = true; },
       &ErrMobileInvitationRoute},
      {"descriptor without staging",
       [](guiLaunchRequest& r) {
         r.Descriptor = {'{', '}'};
       },
       &ErrLANStagingUnavailable},
      {"window-less Companion",
       [](guiLaunchRequest& r) {
         r.EndpointType = "companion";
         r.Compare = nullptr;
       },
       &ErrCompanionComparison},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    guiLaunchRequest request = Request("mobile");
    r.change(request);
    auto got = launcher_->launchLinkRuntime(ctx_, request);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().SameAs(*r.err)) << got.error().Message();
    // A plain error: the window shows its general line for it.
    EXPECT_EQ(base::As<guiLaunchFailure>(got.error()), nullptr);
  }
  EXPECT_TRUE(routine_->Runs().empty());
  EXPECT_TRUE(routes_->Runs().empty());
}

TEST_F(GuiLauncher, MobileWithoutSessionIn45SecondsTimesOutAndRunsOnUntilCancelled) {
  auto got = LaunchPast(Request("mobile"), kMobileLaunchBound, *routine_);
  ASSERT_FALSE(got);
  EXPECT_EQ(Kind(got.error()), "timeout");
  EXPECT_EQ(got.error().Message(), "timeout: Link connection timed out");
  EXPECT_EQ(guiConnectionStatus(got.error()),
            "Relay oder Netzwerk ist nicht erreichbar oder der Verbindungsaufbau dauerte zu "
            "lange.");
  ASSERT_EQ(routine_->Runs().size(), 1u);
  EXPECT_FALSE(routine_->Runs()[0].returned);
  cancel_();
  ASSERT_TRUE(routine_->WaitReturned(0));
}

TEST_F(GuiLauncher, MobileFailuresAreClassified) {
  struct row {
    base::Error failure;
    std::string kind;
  };
  const row rows[] = {
      {base::Error("OPAQUE login through relay failed"), "authentication"},
      {base::Wrap("dial: %w", base::ErrDeadlineExceeded), "timeout"},
      {base::Error("registry request timed out"), "timeout"},
      {base::Error("Mobile session is active elsewhere"), "occupied"},
      {base::Error("peer went away"), "connection"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.failure.Message());
    routine_->Script({.failure = r.failure});
    auto got = launcher_->launchLinkRuntime(ctx_, Request("mobile"));
    ASSERT_FALSE(got);
    EXPECT_EQ(Kind(got.error()), r.kind);
    EXPECT_TRUE(base::Is(got.error(), r.failure));
  }
}

// A connection that hands over no session, or ends well without one, never starts a session.
TEST_F(GuiLauncher, NoSessionIsAFailureOnBothRoutes) {
  for (const fakeConnectionScript& script :
       {fakeConnectionScript{.handOver = true}, fakeConnectionScript{.succeed = true}}) {
    routine_->Script(script);
    routes_->Script(script);
    auto mobile = launcher_->launchLinkRuntime(ctx_, Request("mobile"));
    ASSERT_FALSE(mobile);
    EXPECT_TRUE(base::Is(mobile.error(), ErrInvalidApplicationSession));
    EXPECT_NE(base::As<guiLaunchFailure>(mobile.error()), nullptr);
    auto companion = launcher_->launchLinkRuntime(ctx_, Request("companion"));
    ASSERT_FALSE(companion);
    EXPECT_TRUE(base::Is(companion.error(), ErrCompanionApplicationSession));
  }
}

TEST_F(GuiLauncher, CompanionRouteIsChosenByLANAddressInvitationOrNeither) {
  struct row {
    std::string name;
    std::function<void(guiLaunchRequest&)> change;
    std::string route;
    std::string address;
    bool recovery;
    size_t checks;
  };
  const row rows[] = {
      {"LAN",
       [](guiLaunchRequest& r) {
         r.LANAddress = "192.0.2.9:47641";
         r.InvitationRoute = true;
         r.RelayAddress = "relay.example:7443";
       },
       "lan", "192.0.2.9:47641", false, 1},
      {"invitation",
       [](guiLaunchRequest& r) {
         r.InvitationRoute = true;
         r.RelayAddress = "relay.example:7443";
       },
       "invitation", "relay.example:7443", true, 1},
      {"Registry ID", [](guiLaunchRequest&) {}, "access", "", true, 0},
  };
  size_t runs = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    routes_->Script({.session = Application("companion:123456789", "opaque_framed_relay_v2")});
    guiLaunchRequest request = Request("companion");
    request.Reconcile = [](const csplinkruntime::ProductPreparedRecoveryPrompt&) {
      return base::Result<bool>(false);
    };
    request.InvitationValid = [](continuous::WallTime) { return base::Ok(); };
    r.change(request);
    auto got = launcher_->launchLinkRuntime(ctx_, request);
    ASSERT_TRUE(got) << got.error().Message();
    const FakeCompanionProductRoutes::Seen seen = routes_->Routes().back();
    EXPECT_EQ(seen.route, r.route);
    EXPECT_EQ(seen.address, r.address);
    EXPECT_EQ(seen.computerID, "123456789");
    EXPECT_EQ(seen.accessCode, "correct horse");
    EXPECT_EQ(seen.passphrase, Contents(PassphrasePath()));
    EXPECT_EQ(seen.agentDisplayName, "Tarnwick Link");
    EXPECT_TRUE(seen.compare);
    EXPECT_EQ(seen.recovery, r.recovery);
    EXPECT_EQ(seen.checks, r.checks);
    ASSERT_TRUE(routes_->WaitHandedOver(runs));
    EXPECT_TRUE(routes_->Runs()[runs].wipedAfterHandover);
    EXPECT_EQ((*got)->Fields().Endpoint, "companion:123456789");
    ++runs;
  }
  EXPECT_TRUE(routine_->Runs().empty());
}

TEST_F(GuiLauncher, CompanionWithoutSessionIn240SecondsFailsAsAConnection) {
  auto got = LaunchPast(Request("companion"), kCompanionLaunchBound, *routes_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "connection: Companion connection timed out");
  EXPECT_EQ(guiConnectionStatus(got.error()), "Verbindung konnte nicht hergestellt werden.");
  // The launcher ended the task's own context.
  ASSERT_TRUE(routes_->WaitReturned(0));
  EXPECT_FALSE(ctx_.Done());
}

TEST_F(GuiLauncher, ChildFailuresTakeTheFirstClassTheirWordsName) {
  const std::pair<std::string, std::string> rows[] = {
      // Both "opaque" and "relay": the authentication row comes first.
      {"Opaque login over the RELAY failed", "authentication"},
      {"stored credential unusable", "authentication"},
      {"partner rejected this release", "version"},
      {"peer below minimum version", "version"},
      {"the session is active elsewhere", "occupied"},
      {"Mobile already connected", "occupied"},
      {"dial tcp: connection refused", "transport"},
      {"registry timeout", "transport"},
      {"Companion not ready", "endpoint"},
      {"endpoint unavailable", "endpoint"},
      {"signature mismatch", "security"},
      // None of the words: "timed out" is not "timeout".
      {"Companion connection timed out", "connection"},
      {"", "connection"},
  };
  for (const auto& [message, kind] : rows) {
    SCOPED_TRACE(message);
    const base::Error cause("cause of " + message);
    const base::Error failure = classifyGUIChildFailure(message, cause);
    EXPECT_EQ(Kind(failure), kind);
    EXPECT_EQ(failure.Message(), kind + ": cause of " + message);
    ASSERT_NE(failure.Cause(), nullptr);
    EXPECT_TRUE(failure.Cause()->SameAs(cause));
  }
}

TEST_F(GuiLauncher, ConnectionStatusFindsTheClassAnywhereInTheChain) {
  const std::pair<std::string, std::string> rows[] = {
      {"timeout",
       "Relay oder Netzwerk ist nicht erreichbar oder der Verbindungsaufbau dauerte zu "
       "lange."},
      {"transport",
       "Relay oder Netzwerk ist nicht erreichbar oder der Verbindungsaufbau dauerte "
       "zu lange."},
      {"version", "Die Produktversion der Gegenstelle ist für diese Verbindung nicht zugelassen."},
      {"occupied", "Die Sitzung ist bereits verbunden oder wird gerade verwendet."},
      {"endpoint", "Smartphone oder Zielrechner ist noch nicht verbindungsbereit."},
      {"security", "Die Sicherheitsprüfung der Gegenstelle ist fehlgeschlagen."},
      {"authentication", "Anmeldung fehlgeschlagen. Bitte ID und Passwort prüfen."},
      {"connection", "Verbindung konnte nicht hergestellt werden."},
  };
  for (const auto& [kind, text] : rows) {
    const base::Error wrapped = base::Wrap(
        "claim failed: %w", base::Wrap("start: %w", newGUILaunchFailure(kind, base::Error("x"))));
    EXPECT_EQ(guiConnectionStatus(wrapped), text) << kind;
  }
  EXPECT_EQ(guiConnectionStatus(base::Error("relay unreachable")),
            "Verbindung konnte nicht hergestellt werden.");
}

TEST_F(GuiLauncher, PrefillTakesOnlyARegistryIDWithoutRelay) {
  auto grouped = validateGUIPrefill("", "companion", "123 456 789");
  ASSERT_TRUE(grouped) << grouped.error().Message();
  EXPECT_EQ(grouped->EndpointType, "companion");
  EXPECT_EQ(grouped->ComputerID, "123456789");
  EXPECT_EQ(validateGUIPrefill("", "mobile", "987654321")->ComputerID, "987654321");

  const struct {
    std::string relay, endpoint, id;
    const base::Error* err;
  } rows[] = {
      {"relay.example:7443", "companion", "123456789", &ErrPrefillRelay},
      {" ", "mobile", "123456789", &ErrPrefillRelay},
      {"", "Companion", "123456789", &ErrPrefillRelay},
      {"", "mobile", "12345678", &ErrPrefillComputerID},
      {"", "mobile", "012345678", &ErrPrefillComputerID},
      {"", "mobile", " 123456789", &ErrPrefillComputerID},
  };
  for (const auto& r : rows) {
    auto got = validateGUIPrefill(r.relay, r.endpoint, r.id);
    ASSERT_FALSE(got) << r.relay << "/" << r.endpoint << "/" << r.id;
    EXPECT_TRUE(got.error().SameAs(*r.err)) << got.error().Message();
  }
}

}  // namespace
}  // namespace twlink
