// The live handover of a registered Mobile-mediated session to its direct Companion session: the
// product session's direct route to the test Companion, the fake Mobile owner's approval, the
// explicit path of the registry and the agent's own call through the Mobile link's service.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "companion-e2ee/cmd/tw-link/sessions/companion_route_records.h"
#include "companion-e2ee/cmd/tw-link/sessions/session_registry_fixture.h"
#include "companion-e2ee/csplinkruntime/product_session_fixture.h"
#include "companion-e2ee/linkapi/service_fixture.h"

namespace twlink {
namespace {

using namespace std::chrono_literals;
using csplinkruntime::testing::CallPayloads;
using csplinkruntime::testing::Text;

constexpr std::string_view kApproved =
    R"({"ok":true,"direct_session_id":"direct-session","companion_id":"123456789","mobile_remains_connected":true})";

linkapi::Call LinkCall(std::string operation, std::string id) {
  linkapi::Call call{.request_id = std::move(id), .operation = std::move(operation)};
  call.arguments.text = "{}";
  return call;
}

// The Mobile side of the link: the Mobile link's own service for an agent's handover call, the
// owner's scripted approval, the product route status and plain answers to other Mobile calls.
class MobileSide final : public canonicalService, public boundedCanonicalService {
 public:
  explicit MobileSide(std::shared_ptr<canonicalService> link) : link_(std::move(link)) {}
  linkapi::Result Call(const base::Context& ctx, const linkapi::Call& call) override {
    return answer(ctx, call, 0ns);
  }
  linkapi::Result CallWithTimeout(const base::Context& ctx, const linkapi::Call& call,
                                  std::chrono::nanoseconds timeout) override {
    return answer(ctx, call, timeout);
  }
  base::Result<agentapi::CatalogDocument> Catalog(std::string_view id) override {
    return link_->Catalog(id);
  }
  base::Result<agentapi::Discovery> Discovery() override { return link_->Discovery(); }

  void Approve(std::string answer) {
    std::lock_guard lock(mu_);
    approval_ = std::move(answer);
  }
  // Mobile calls named "mobile_hold" wait here until let go.
  std::latch held{1}, let_go{1};
  std::vector<std::pair<linkapi::Call, std::chrono::nanoseconds>> approvals() {
    std::lock_guard lock(mu_);
    return approvals_;
  }

 private:
  linkapi::Result answer(const base::Context& ctx, const linkapi::Call& call,
                         std::chrono::nanoseconds timeout) {
    if (call.operation == "mobile_companion_handover") return link_->Call(ctx, call);
    if (call.operation == "mobile_hold") {
      held.count_down();
      let_go.wait();
    }
    linkapi::Result done{.request_id = call.request_id, .state = "completed"};
    if (call.operation == "mobile_companion_status") {
      done.result.text = R"({"connection_mode":"mobile_product","connected":true})";
    } else if (call.operation == "mobile_companion_live_handover_approve") {
      std::lock_guard lock(mu_);
      approvals_.emplace_back(call, timeout);
      done.result.text = approval_;
    } else {
      done.result.text = R"({"mobile":true})";
    }
    return done;
  }

  const std::shared_ptr<canonicalService> link_;
  std::mutex mu_;
  std::string approval_ = std::string(kApproved);
  std::vector<std::pair<linkapi::Call, std::chrono::nanoseconds>> approvals_;
};

class CountedMobileLink final : public mobileLink {
 public:
  void Close() override { ++closes; }
  std::atomic<int> closes = 0;
};

class LiveHandoverTest : public csplinkruntime::testing::ProductSessionFixture {
 protected:
  void SetUp() override {
    ProductSessionFixture::SetUp();
    mobile_ = std::make_shared<MobileSide>(
        std::make_shared<linkCanonicalService>(link_.Make("mobile", {"mobile.companion"})));
    hybrid_ = std::make_shared<hybridCompanionService>(
        hybridCompanionService::Setup{.base = mobile_,
                                      .mobile = link_end_,
                                      .passphrase = base::Bytes(20, 'p'),
                                      .connect = Attach(),
                                      .clock = registry_.clock});
    registry_.next = [this](const base::Context& lifetime, const guiLaunchRequest&) {
      return base::Result<std::shared_ptr<guiSession>>(registry_.Session(lifetime, hybrid_));
    };
    session_entry_ = registry_.Start();
    ASSERT_TRUE(session_entry_);
  }
  void TearDown() override {
    registry_.runtime.reset();
    ProductSessionFixture::TearDown();
  }
  // Opens a product session to the test Companion, with its direct route beside it.
  companionAttach Attach() {
    return [this](const base::Context& ctx, const std::shared_ptr<mobileLink>&,
                  base::ByteSpan) -> base::Result<attachedCompanion> {
      if (auto token = ctx.Value(handoverAttemptContextKey)) attempt_ = *token;
      if (during_attach_) during_attach_();
      companionapp::ApplicationOptions primary, direct;
      primary.discovery.session_id = "mobile-carried-session";
      direct.discovery = {.endpoint_id = "123456789",
                          .session_id = "direct-session",
                          .expires_at = "2026-12-16T22:00:00Z"};
      OpenSession(primary, direct);
      if (!session_) return base::Fail("test Companion unavailable");
      auto product = session_;
      return attachedCompanion{.service = std::make_shared<productCanonicalService>(product),
                               .close = [product] { return product->Close(); }};
    };
  }
  guiSessionView View() {
    linkRuntimeSnapshot snapshot = registry_.runtime->Snapshot();
    return snapshot.Active.empty() ? guiSessionView{} : snapshot.Active[0];
  }
  linkapi::Result CallAs(std::string operation, std::string id) {
    return session_entry_->application()->Call(base::Context(),
                                               LinkCall(std::move(operation), std::move(id)));
  }
  // What a refused or failed handover must leave: the Mobile route, the gate open, Mobile calls
  // working, and the product session it attached closed.
  void ExpectMobileRouteKept() {
    guiSessionView view = View();
    EXPECT_EQ(view.fields.SessionID, "mobile-local-1");
    EXPECT_EQ(view.CompanionRouteState, "failed");
    EXPECT_EQ(view.CompanionRouteError, "Die Übergabe wurde nicht abgeschlossen.");
    EXPECT_FALSE(view.HandoverInProgress);
    EXPECT_EQ(CallAs("mobile_camera_frame", "m-1").state, "completed");
    EXPECT_EQ(link_end_->closes, 0);
    EXPECT_FALSE(session_entry_->application()->DirectHandover().Done());
    ASSERT_TRUE(session_);
    EXPECT_EQ(Text(session_->Info()), "portable Link product session unavailable");
  }

  // The refused attempt's product session is closed; the next attach opens one of its own.
  void NextAttempt() {
    session_.reset();
    primary_.reset();
    direct_.reset();
    FreshRoot();
  }

  linkapi::ServiceFixture link_;
  RegistryFixture registry_;
  std::shared_ptr<CountedMobileLink> link_end_ = std::make_shared<CountedMobileLink>();
  std::shared_ptr<MobileSide> mobile_;
  std::shared_ptr<hybridCompanionService> hybrid_;
  std::shared_ptr<guiSession> session_entry_;
  std::string attempt_;
  std::function<void()> during_attach_;
};

TEST_F(LiveHandoverTest, AHandoverMovesTheSessionToTheDirectCompanion) {
  ASSERT_EQ(View().CompanionRouteState, "not_checked");
  base::Status handed = registry_.runtime->Handover(base::Context(), session_entry_->ID());
  ASSERT_TRUE(handed) << handed.error().Message();

  // Prepared with a fresh product session bound to this attempt, probed twice, approved once.
  EXPECT_EQ(attempt_.size(), 43u);
  auto approvals = mobile_->approvals();
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].second, 115s);
  EXPECT_TRUE(approvals[0].first.request_id.starts_with("handover-approve-"));
  EXPECT_EQ(
      approvals[0].first.arguments.text,
      R"({"companion_id":"123456789","direct_session_id":"direct-session","handover_attempt":")" +
          attempt_ + R"("})");
  // The probes check that the direct session answers.
  size_t probes = 0;
  for (const std::string& sent : CallPayloads(*direct_)) {
    if (sent.find(R"("request_id":"handover-probe-)") == std::string::npos) continue;
    EXPECT_NE(sent.find(R"("operation":"companion_system_info")"), std::string::npos);
    ++probes;
  }
  EXPECT_EQ(probes, 2u);

  guiSessionView view = View();
  EXPECT_EQ(view.fields.ID, session_entry_->ID());
  EXPECT_EQ(view.fields.SessionID, "direct-session");
  EXPECT_EQ(view.fields.Endpoint, "companion:123456789");
  EXPECT_EQ(view.fields.ComputerID, "123456789");
  EXPECT_EQ(view.fields.ExpiresAt, "2026-12-16T22:00:00Z");
  EXPECT_EQ(view.CompanionRouteState, "direct");
  EXPECT_FALSE(view.HandoverInProgress);
  EXPECT_EQ(session_entry_->Fields().SessionID, "direct-session");
  auto application = session_entry_->application();
  EXPECT_TRUE(application->DirectHandover().Done());
  EXPECT_EQ(application->Identity().Endpoint, "companion:123456789");
  EXPECT_EQ(link_end_->closes, 1);

  // Mobile calls are retired; Companion calls reach the direct session; the entry stays.
  linkapi::Result retired = CallAs("mobile_camera_frame", "m-2");
  ASSERT_TRUE(retired.error);
  EXPECT_EQ(retired.error->code, "MOBILE_ROUTE_RETIRED");
  EXPECT_EQ(retired.error->message, "Diese TW-Link-Sitzung nutzt jetzt Companion direkt");
  const size_t direct_calls = CallPayloads(*direct_).size();
  EXPECT_EQ(CallAs("companion_system_info", "c-1").state, "completed");
  ASSERT_EQ(CallPayloads(*direct_).size(), direct_calls + 1);
  EXPECT_NE(CallPayloads(*direct_).back().find(R"("request_id":"c-1")"), std::string::npos);
  EXPECT_EQ(Text(hybrid_->commitLiveHandover()), "direct Companion handover unavailable");
  EXPECT_EQ(registry_.runtime->Snapshot().Active.size(), 1u);
  auto discovery = application->Discovery();
  ASSERT_TRUE(discovery);
  EXPECT_EQ(discovery->endpoint.type, "companion");
}

TEST_F(LiveHandoverTest, AHandoverTheMobileOwnerRefusesLeavesTheMobileRoute) {
  const std::string refusals[] = {
      R"({"ok":false,"direct_session_id":"direct-session","companion_id":"123456789","mobile_remains_connected":true})",
      R"({"ok":true,"direct_session_id":"direct-session","companion_id":"companion-other","mobile_remains_connected":true})",
      R"({"ok":true,"direct_session_id":"direct-session","companion_id":"123456789","mobile_remains_connected":false})",
  };
  for (const std::string& refusal : refusals) {
    SCOPED_TRACE(refusal);
    mobile_->Approve(refusal);
    base::Status handed = registry_.runtime->Handover(base::Context(), session_entry_->ID());
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error().Message(),
              "Mobile owner did not approve this direct Companion handover");
    ASSERT_NO_FATAL_FAILURE(ExpectMobileRouteKept());
    NextAttempt();
  }
}

TEST_F(LiveHandoverTest, AHandoverOnAnAttachedCompanionLeavesItAttachedWhenRefused) {
  hybrid_->retireMobileRoute();  // before a commit it does nothing
  EXPECT_EQ(link_end_->closes, 0);
  ASSERT_EQ(CallAs("companion_system_info", "c-0").state, "completed");
  ASSERT_EQ(View().CompanionRouteState, "connected");
  attempt_ = "unset";
  mobile_->Approve(R"({"ok":false})");
  EXPECT_EQ(Text(registry_.runtime->Handover(base::Context(), session_entry_->ID())),
            "Mobile owner did not approve this direct Companion handover");
  auto approvals = mobile_->approvals();
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_NE(approvals[0].first.arguments.text.find(R"("handover_attempt":"")"), std::string::npos);
  EXPECT_EQ(attempt_, "unset");  // no new attach
  EXPECT_EQ(View().CompanionRouteState, "connected");
  EXPECT_EQ(Text(session_->Info()), "ok");
  EXPECT_EQ(CallAs("companion_system_info", "c-1").state, "completed");
}

TEST_F(LiveHandoverTest, AnAgentsHandoverCallCompletesThroughTheMobileLinksService) {
  std::lock_guard execution(session_entry_->agentExecution());
  linkapi::Result done = CallAs("mobile_companion_handover", "agent-h");
  ASSERT_EQ(done.state, "completed") << linkapi::WriteResult(done);
  EXPECT_EQ(done.request_id, "agent-h");
  EXPECT_EQ(
      done.result.text,
      R"({"ok":true,"code":"HANDOVER_COMPLETED","handover_verified":true,"endpoint":"companion","route":"direct"})");
  EXPECT_EQ(done.result.text.size(), 104u);
  ASSERT_TRUE(done.context);
  EXPECT_EQ(done.context->endpoint, "companion");
  EXPECT_EQ(done.context->route, "direct");
  EXPECT_EQ(View().fields.SessionID, "direct-session");
  EXPECT_EQ(View().AgentCallsInFlight, 0);
}

TEST_F(LiveHandoverTest, AnAgentsHandoverThatFailsSaysSo) {
  // Another call of the session is in flight: busy, and nothing was prepared.
  std::thread holder([&] { (void)CallAs("mobile_hold", "m-hold"); });
  mobile_->held.wait();
  linkapi::Result busy = CallAs("mobile_companion_handover", "agent-b");
  mobile_->let_go.count_down();
  holder.join();
  ASSERT_TRUE(busy.error) << linkapi::WriteResult(busy);
  EXPECT_EQ(busy.error->code, "HANDOVER_BUSY");
  EXPECT_EQ(busy.error->message, "Another call or handover is still active");
  EXPECT_TRUE(busy.error->retryable);
  EXPECT_EQ(busy.error->effect, "not_executed");
  EXPECT_TRUE(mobile_->approvals().empty());

  mobile_->Approve(R"({"ok":false})");
  linkapi::Result refused = CallAs("mobile_companion_handover", "agent-r");
  ASSERT_TRUE(refused.error) << linkapi::WriteResult(refused);
  EXPECT_EQ(refused.error->code, "HANDOVER_NOT_COMPLETED");
  EXPECT_EQ(refused.error->message,
            "Companion takeover was not confirmed; inspect the selected session before retrying");
  EXPECT_FALSE(refused.error->retryable);
  EXPECT_EQ(refused.error->effect, "unknown");
  ASSERT_NO_FATAL_FAILURE(ExpectMobileRouteKept());
}

TEST_F(LiveHandoverTest, HandoversThatCannotStartSayWhyInGerman) {
  EXPECT_EQ(Text(registry_.runtime->Handover(base::Context(), "nobody")),
            "gewählte Sitzung nicht mehr verfügbar");
  {
    std::lock_guard agent(session_entry_->agentExecution());
    EXPECT_EQ(Text(registry_.runtime->Handover(base::Context(), session_entry_->ID())),
              "Agent arbeitet noch; Übergabe später erneut versuchen");
  }
  // A plain Mobile session has nothing to hand over; its gate stays open.
  registry_.next = [this](const base::Context& lifetime, const guiLaunchRequest&) {
    return base::Result<std::shared_ptr<guiSession>>(registry_.Session(lifetime, mobile_, "plain"));
  };
  std::shared_ptr<guiSession> plain = registry_.Start();
  ASSERT_TRUE(plain);
  EXPECT_EQ(Text(registry_.runtime->Handover(base::Context(), "plain")),
            "diese Sitzung kann gerade nicht übergeben werden");
  EXPECT_FALSE(plain->application()->handoverActivity().second);
  EXPECT_TRUE(mobile_->approvals().empty());
}

TEST_F(LiveHandoverTest, ASessionThatEndsDuringThePrepareCommitsNothing) {
  during_attach_ = [this] { session_entry_->Cancel(); };
  base::Status handed = registry_.runtime->Handover(base::Context(), session_entry_->ID());
  ASSERT_FALSE(handed);
  EXPECT_FALSE(session_entry_->application()->DirectHandover().Done());
  EXPECT_EQ(session_entry_->application()->Identity().SessionID, "mobile-local-1");
  EXPECT_EQ(link_end_->closes, 0);
  EXPECT_NE(hybrid_->routeStatus().first, "direct");
}

// A prepare that attached the Companion itself and cannot go on discards it again, and the
// window shows that the handover did not finish.
TEST_F(LiveHandoverTest, APrepareThatCannotGoOnDiscardsWhatItAttached) {
  const struct {
    const char* name;
    bool product;  // the attach opens a real product session
    std::string error;
  } rows[] = {
      {"not a product session", false, "direct Companion product session unavailable"},
      {"a Mobile without call deadlines", true, "Mobile owner call deadline unavailable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int closes = 0;
    companionAttach product = Attach();
    auto hybrid = std::make_shared<hybridCompanionService>(hybridCompanionService::Setup{
        .base = std::make_shared<FakeCanonicalService>(),
        .connect = [&](const base::Context& ctx, const std::shared_ptr<mobileLink>& mobile,
                       base::ByteSpan passphrase) -> base::Result<attachedCompanion> {
          if (row.product) return product(ctx, mobile, passphrase);
          return attachedCompanion{.service = std::make_shared<FakeBoundedService>(), .close = [&] {
                                     ++closes;
                                     return base::Status(base::Ok());
                                   }};
        },
        .clock = registry_.clock});
    EXPECT_EQ(Text(hybrid->prepareLiveHandover(base::Context())), row.error);
    EXPECT_EQ(hybrid->routeStatus(), (std::pair<std::string, std::string>{
                                         "failed", "Die Übergabe wurde nicht abgeschlossen."}));
    if (row.product) {
      ASSERT_TRUE(session_);
      EXPECT_EQ(Text(session_->Info()), "portable Link product session unavailable");
      NextAttempt();
    } else {
      EXPECT_EQ(closes, 1);
    }
    EXPECT_EQ(Text(hybrid->commitLiveHandover()), "direct Companion handover unavailable");
  }
}

}  // namespace
}  // namespace twlink
