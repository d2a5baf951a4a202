// The session registry over a fake launcher: one start at a time, registration with its
// revisions and attachment, the reaper and the recent list, change waits, disconnects (also past
// an agent request that never returns), Close, the broker's hooks, and the lock order under races.

#include "companion-e2ee/cmd/tw-link/sessions/session_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "companion-e2ee/cmd/tw-link/owner/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/sessions/session_registry_fixture.h"
#include "companion-e2ee/linkapi/service_fixture.h"
#include "testing/scale/scale.h"

namespace twlink {
namespace {

using namespace std::chrono_literals;

bool Ended(const std::shared_ptr<guiSession>& session) {
  return session->Terminated().WaitFor(60s);
}

class SessionRegistryTest : public ::testing::Test, public RegistryFixture {};

TEST_F(SessionRegistryTest, OnlyOneStartRunsAtATime) {
  std::latch entered(1), release(1);
  next = [&](const base::Context& lifetime, const guiLaunchRequest&) {
    entered.count_down();
    release.wait();
    return base::Result<std::shared_ptr<guiSession>>(Session(lifetime, service()));
  };
  base::Result<std::shared_ptr<guiSession>> first = base::Fail("not run");
  std::thread starter([&] { first = runtime->StartContext(base::Context(), {}); });
  entered.wait();
  const uint64_t revision = runtime->Snapshot().Revision;
  EXPECT_TRUE(runtime->Snapshot().Starting);
  auto second = runtime->StartContext(base::Context(), {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "a Tarnwick Link connection is already starting");
  EXPECT_EQ(runtime->Snapshot().Revision, revision);
  release.count_down();
  starter.join();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(launches, 1);
}

TEST_F(SessionRegistryTest, AStartRegistersTheSessionWithItsAttachment) {
  guiLaunchRequest seen;
  agentBroker broker({.instance = "test"});
  runtime = std::make_unique<linkRuntime>(linkRuntime::Settings{
      .launcher =
          [&](const base::Context& lifetime, const guiLaunchRequest& request) {
            seen = request;
            return base::Result<std::shared_ptr<guiSession>>(Session(lifetime, service(), "s-1"));
          },
      .onConnected = [&](const std::shared_ptr<guiSession>& s,
                         const guiLaunchRequest&) { broker.sessionConnected(s); },
      .onEnded = [&](const std::shared_ptr<guiSession>& s) { broker.sessionEnded(s); },
      .clock = clock,
      .wall = &wall});
  ASSERT_EQ(runtime->Snapshot().Revision, 0u);
  auto started = runtime->StartContext(base::Context(), {.ComputerID = "123456789"});
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(seen.ComputerID, "123456789");
  linkRuntimeSnapshot snapshot = runtime->Snapshot();
  EXPECT_EQ(snapshot.Revision, 3u);
  EXPECT_FALSE(snapshot.Starting);
  ASSERT_EQ(snapshot.Active.size(), 1u);
  EXPECT_EQ(snapshot.Active[0].fields.SessionID, "mobile-s-1");
  EXPECT_EQ(snapshot.Active[0].Grant, "active");
  EXPECT_EQ(snapshot.Active[0].CompanionRouteState, "");
  ASSERT_EQ(snapshot.Attachments.size(), 1u);
  EXPECT_EQ(snapshot.Attachments[0].ID, "owner:s-1");
  EXPECT_EQ(snapshot.Attachments[0].SessionID, "s-1");
  EXPECT_EQ(snapshot.Attachments[0].Kind, "operator");
  EXPECT_EQ(runtime->Session("s-1"), *started);
  auto selected = broker.selectedSession("mobile-s-1");
  ASSERT_TRUE(selected) << selected.error().Message();
  EXPECT_EQ(*selected, *started);

  ASSERT_TRUE(runtime->Disconnect("s-1"));
  ASSERT_TRUE(Ended(*started));
  EXPECT_FALSE(broker.selectedSession("s-1"));
  EXPECT_TRUE(runtime->Snapshot().Attachments.empty());
  runtime.reset();  // its hooks name the broker
}

TEST_F(SessionRegistryTest, ALaunchThatFailsRegistersNothing) {
  auto end = std::make_shared<sessionEnd>();
  const struct {
    const char* name;
    Launch launch;
    std::string error;
  } rows[] = {
      {"launcher error",
       [](const base::Context&, const guiLaunchRequest&)
           -> base::Result<std::shared_ptr<guiSession>> { return base::Fail("relay unavailable"); },
       "relay unavailable"},
      {"no session",
       [](const base::Context&, const guiLaunchRequest&) {
         return base::Result<std::shared_ptr<guiSession>>(nullptr);
       },
       "Link launcher returned an invalid session"},
      {"no ID",
       [&](const base::Context&, const guiLaunchRequest&) {
         return base::Result<std::shared_ptr<guiSession>>(
             std::make_shared<guiSession>(guiSessionStart{.done = end}));
       },
       "Link launcher returned an invalid session"},
      {"no end channel",
       [](const base::Context&, const guiLaunchRequest&) {
         return base::Result<std::shared_ptr<guiSession>>(
             std::make_shared<guiSession>(guiSessionStart{.fields = {.ID = "x"}}));
       },
       "Link launcher returned an invalid session"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    next = row.launch;
    auto started = runtime->StartContext(base::Context(), {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), row.error);
    linkRuntimeSnapshot snapshot = runtime->Snapshot();
    EXPECT_FALSE(snapshot.Starting);
    EXPECT_TRUE(snapshot.Active.empty());
    EXPECT_TRUE(snapshot.Recent.empty());
  }
}

TEST_F(SessionRegistryTest, ACallerCancelledDuringTheLaunchGetsItsErrorAndTheSessionEnds) {
  auto [caller, cancel] = base::Context::WithCancel(base::Context());
  std::shared_ptr<guiSession> launched;
  bool lifetime_ended = false;
  next = [&](const base::Context& lifetime, const guiLaunchRequest&) {
    launched = Session(lifetime, service());
    cancel();
    lifetime_ended = lifetime.Done();
    return base::Result<std::shared_ptr<guiSession>>(launched);
  };
  auto started = runtime->StartContext(caller, {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "context canceled");
  EXPECT_TRUE(lifetime_ended);
  ASSERT_TRUE(launched);
  EXPECT_TRUE(launched->Lifetime().Done());
  auto calls = ServiceOf(0)->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].call.operation, "session_end");
  EXPECT_EQ(calls[0].call.request_id, "disconnect-" + launched->ID());
  EXPECT_EQ(calls[0].call.idempotency_key, calls[0].call.request_id);
  EXPECT_EQ(calls[0].timeout, 5s);
  EXPECT_TRUE(launched->application()->Done().Done());
  linkRuntimeSnapshot snapshot = runtime->Snapshot();
  EXPECT_TRUE(snapshot.Active.empty());
  EXPECT_TRUE(snapshot.Recent.empty());
  EXPECT_FALSE(snapshot.Starting);
}

TEST_F(SessionRegistryTest, EndedSessionsAreKeptEightNewestFirst) {
  for (int i = 0; i < 9; ++i) {
    auto session = Start();
    ASSERT_TRUE(session);
    EndOf(session)->Deliver(i == 8 ? base::Status(base::Fail(base::ErrCanceled)) : base::Ok());
    ASSERT_TRUE(Ended(session));
  }
  linkRuntimeSnapshot snapshot = runtime->Snapshot();
  ASSERT_EQ(snapshot.Recent.size(), 8u);
  EXPECT_EQ(snapshot.Recent[0].Endpoint, "mobile:m-local-9");
  EXPECT_EQ(snapshot.Recent[0].Reason, "local_cancelled");
  EXPECT_EQ(snapshot.Recent[0].Ended, "2026-12-17T09:30:00Z");
  EXPECT_EQ(snapshot.Recent[1].Reason, "session_ended");
  EXPECT_EQ(snapshot.Recent[7].Endpoint, "mobile:m-local-2");
  EXPECT_EQ(snapshot.Recent[7].Transport, "opaque_via_mobile_v1");
  // The reaper closes the media before it tells the hooks.
  const std::vector<std::string> events = Events();
  EXPECT_EQ(std::vector<std::string>(events.end() - 4, events.end()),
            (std::vector<std::string>{"connected local-9", "media closed local-9", "ended local-9",
                                      "reaped local-9 local_cancelled"}));
}

TEST_F(SessionRegistryTest, ASnapshotAsksTheMediaHookAndCopiesTheActivity) {
  auto first = Start();
  auto second = Start();
  ASSERT_TRUE(first && second);
  {
    std::lock_guard lock(mu);
    media_session = second->ID();
  }
  int64_t in_flight = -1;
  ServiceOf(0)->SetAnswer([&](const base::Context&, const linkapi::Call& call) {
    for (const guiSessionView& view : runtime->Snapshot().Active) {
      if (view.fields.ID == first->ID()) in_flight = view.AgentCallsInFlight;
    }
    return FakeCanonicalService::Completed(call);
  });
  first->application()->Call(base::Context(), linkapi::Call{.request_id = "c", .operation = "x"});
  EXPECT_EQ(in_flight, 1);
  ASSERT_TRUE(first->application()->reserveHandoverWithInFlight(0));
  linkRuntimeSnapshot snapshot = runtime->Snapshot();
  ASSERT_EQ(snapshot.Active.size(), 2u);
  for (const guiSessionView& view : snapshot.Active) {
    const bool is_first = view.fields.ID == first->ID();
    EXPECT_EQ(view.MediaAvailable, !is_first);
    EXPECT_EQ(view.HandoverInProgress, is_first);
    EXPECT_EQ(view.AgentCallsInFlight, 0);
    EXPECT_EQ(view.ComparisonCode, "");
    EXPECT_EQ(view.StartedAt, wall.Now());
  }
}

TEST_F(SessionRegistryTest, WaitForChangeReturnsAFreshSnapshot) {
  const uint64_t before = runtime->Snapshot().Revision;
  auto session = Start();
  ASSERT_TRUE(session);
  EXPECT_EQ(runtime->WaitForChange(base::Context(), before).Revision, before + 3);

  const uint64_t current = runtime->Snapshot().Revision;
  linkRuntimeSnapshot after_change;
  std::thread waiter([&] { after_change = runtime->WaitForChange(base::Context(), current); });
  EndOf(session)->Deliver(base::Ok());
  waiter.join();
  EXPECT_GT(after_change.Revision, current);
  ASSERT_TRUE(Ended(session));

  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  const uint64_t quiet = runtime->Snapshot().Revision;
  linkRuntimeSnapshot unchanged;
  std::thread idle([&, ctx = ctx] { unchanged = runtime->WaitForChange(ctx, quiet); });
  cancel();
  idle.join();
  EXPECT_EQ(unchanged.Revision, quiet);
}

TEST_F(SessionRegistryTest, DisconnectEndsAKnownSessionPolitely) {
  EXPECT_FALSE(runtime->Disconnect("nobody"));
  // Held open: the link does not end with the lifetime until the test lets it.
  std::shared_ptr<guiSession> session;
  next = [&](const base::Context& lifetime, const guiLaunchRequest&) {
    session = Session(lifetime, service(), "held", false);
    return base::Result<std::shared_ptr<guiSession>>(session);
  };
  ASSERT_TRUE(Start());
  ASSERT_TRUE(runtime->Disconnect("held"));
  ASSERT_TRUE(session->Lifetime().WaitFor(60s));
  EXPECT_EQ(runtime->Snapshot().Active.size(), 1u);  // until the link ends, the reaper waits
  auto calls = ServiceOf(0)->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].call.request_id, "disconnect-held");
  EXPECT_EQ(calls[0].call.arguments.text, "{}");
  EXPECT_TRUE(session->application()->Done().Done());
  EndOf(session)->Deliver(base::Ok());
  ASSERT_TRUE(Ended(session));
  EXPECT_TRUE(runtime->Snapshot().Active.empty());
}

TEST_F(SessionRegistryTest, DisconnectEndsASessionWhoseAgentRequestNeverReturns) {
  auto stuck = std::make_shared<FakeBoundedService>();
  std::shared_ptr<guiSession> session;
  next = [&](const base::Context& lifetime, const guiLaunchRequest&) {
    // A read-only call without deadline: it ends only when the link does.
    stuck->SetAnswer([lifetime](const base::Context&, const linkapi::Call& call) {
      lifetime.Wait();
      return linkapi::Failed(call.request_id, "TRANSPORT_FAILED", "secure endpoint call failed",
                             false, "unknown");
    });
    session = Session(lifetime, stuck, "stuck");
    return base::Result<std::shared_ptr<guiSession>>(session);
  };
  ASSERT_TRUE(Start());
  base::Result<std::string> answered = base::Fail("not run");
  std::thread agent([&] {
    std::lock_guard execution(session->agentExecution());
    answered = session->Application()->CallJSON(
        base::Context(), R"({"request_id":"a-1","operation":"companion_windows_list"})");
  });
  ASSERT_TRUE(stuck->WaitForCalls(1));
  ASSERT_TRUE(runtime->Disconnect("stuck"));
  ASSERT_TRUE(clock->WaitForPending({5s}));
  EXPECT_FALSE(session->Lifetime().Done());
  clock->Advance(5s);
  ASSERT_TRUE(Ended(session));
  agent.join();
  ASSERT_TRUE(answered);
  EXPECT_NE(answered->find("TRANSPORT_FAILED"), std::string::npos);
  ASSERT_EQ(stuck->Calls().size(), 1u);  // no "session_end" was sent
  EXPECT_FALSE(session->application()->Done().Done());
}

TEST_F(SessionRegistryTest, CloseOutOfBudgetStopsTheRemainingSessions) {
  std::shared_ptr<guiSession> session;
  std::atomic<int> stops = 0;
  next = [&](const base::Context& lifetime, const guiLaunchRequest&) {
    session = Session(lifetime, service(), "slow", false, [&] {
      ++stops;
      EndOf(session)->Deliver(base::Ok());
    });
    return base::Result<std::shared_ptr<guiSession>>(session);
  };
  ASSERT_TRUE(Start());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  cancel();
  base::Status closed = runtime->Close(ctx);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "context canceled");
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(session->Lifetime().Done());
  EXPECT_TRUE(ServiceOf(0)->Calls().empty());  // no "session_end" on Close
  ASSERT_TRUE(Ended(session));

  next = nullptr;  // a link that ends with its lifetime: Close waits for it
  ASSERT_TRUE(Start());
  EXPECT_TRUE(runtime->Close(base::Context()));
  EXPECT_TRUE(runtime->Snapshot().Active.empty());
}

TEST_F(SessionRegistryTest, AMobileMediatedSessionShowsItsRouteNotChecked) {
  auto mobile = std::make_shared<FakeBoundedService>();
  auto hybrid = std::make_shared<hybridCompanionService>(
      hybridCompanionService::Setup{.base = mobile, .clock = clock});
  next = [&](const base::Context& lifetime, const guiLaunchRequest&) {
    return base::Result<std::shared_ptr<guiSession>>(Session(lifetime, hybrid));
  };
  ASSERT_TRUE(Start());
  linkRuntimeSnapshot snapshot = runtime->Snapshot();
  ASSERT_EQ(snapshot.Active.size(), 1u);
  EXPECT_EQ(snapshot.Active[0].CompanionRouteState, "not_checked");
  EXPECT_EQ(snapshot.Active[0].CompanionRouteError, "");
  EXPECT_TRUE(mobile->Calls().empty());
}

// The handover sequence past the prepare, on a service that hands over as scripted: every step
// that stops says so in German, opens the gate again and leaves the Mobile link alone.
TEST_F(SessionRegistryTest, AHandoverThatStopsAfterThePrepareSaysWhere) {
  using Info = csplinkruntime::ProductSessionInfo;
  const Info prepared{.SessionID = "direct-session",
                      .Endpoint = "companion:123456789",
                      .ExpiresAt = "2026-12-17T12:00:00Z",
                      .Transport = "opaque_framed_relay_v2"};
  struct Step {
    std::shared_ptr<guiSession> session;
    FakeLiveHandoverService* service;
    base::CancelFunc end_caller;
  };
  const struct {
    const char* name;
    std::function<void(Step&)> script;
    std::string error;
    int commits;           // the promotions asked for
    bool renamed = false;  // the registry entry already names the direct session
  } rows[] = {
      {"prepare refused",
       [](Step& s) { s.service->prepare = base::Fail("Mobile owner did not approve"); },
       "Mobile owner did not approve", 0},
      {"lifetime ended",
       [](Step& s) {
         s.service->during_prepare = [&s](const base::Context&) { s.session->Cancel(); };
       },
       "Sitzung während der Übergabe beendet", 0},
      {"direct session ended",
       [](Step& s) {
         s.service->during_prepare = [&s](const base::Context&) { s.service->close_direct(); };
       },
       "direkter Companion-Kanal vor der Übergabe beendet", 0},
      {"caller gone",
       [](Step& s) { s.service->during_prepare = [&s](const base::Context&) { s.end_caller(); }; },
       "Sitzung während der Übergabe beendet", 0},
      {"left the registry",
       [this](Step& s) {
         s.service->during_prepare = [this, &s](const base::Context& handover) {
           EndOf(s.session)->Deliver(base::Ok());
           ASSERT_TRUE(s.session->Terminated().WaitFor(60s));
           EXPECT_FALSE(handover.Done());
         };
       },
       "Sitzung während der Übergabe beendet", 0},
      {"commit failed", [](Step& s) { s.service->commit = base::Fail("promotion failed"); },
       "direkter Companion-Kanal konnte nicht übernommen werden", 1},
      {"commit took another session",
       [prepared](Step& s) {
         Info other = prepared;
         other.SessionID = "other-session";
         s.service->commit = other;
       },
       "direkter Companion-Kanal konnte nicht übernommen werden", 1},
      {"activation refused",
       [prepared](Step& s) {
         Info no_transport = prepared;
         no_transport.Transport.clear();
         s.service->commit = no_transport;
       },
       "direkte Sitzungsüberwachung konnte nicht aktiviert werden", 1},
      {"completed", [](Step&) {}, "", 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto service = std::make_shared<FakeLiveHandoverService>();
    std::shared_ptr<guiSession> session;
    next = [&](const base::Context& lifetime, const guiLaunchRequest&) {
      session = Session(lifetime, service, {}, false);
      return base::Result<std::shared_ptr<guiSession>>(session);
    };
    ASSERT_TRUE(Start());
    const std::string mobile_id = session->Fields().SessionID;
    auto [caller, end_caller] = base::Context::WithCancel(base::Context());
    Step step{session, service.get(), end_caller};
    row.script(step);
    const uint64_t revision = runtime->Snapshot().Revision;
    base::Status handed = runtime->Handover(caller, session->ID());
    const auto application = session->application();
    EXPECT_FALSE(application->handoverActivity().second);
    if (row.error.empty()) {
      ASSERT_TRUE(handed) << handed.error().Message();
    } else {
      ASSERT_FALSE(handed);
      EXPECT_EQ(handed.error().Message(), row.error);
    }
    EXPECT_EQ(service->commits(), row.commits);
    EXPECT_EQ(service->retires(), row.error.empty() ? 1 : 0);
    EXPECT_EQ(application->DirectHandover().Done(), row.renamed);
    const guiSessionFields fields = session->Fields();
    EXPECT_EQ(fields.SessionID, row.renamed ? "direct-session" : mobile_id);
    if (row.renamed) {
      EXPECT_EQ(fields.Endpoint, "companion:123456789");
      EXPECT_EQ(fields.ComputerID, "123456789");
      EXPECT_EQ(fields.Transport, "opaque_framed_relay_v2");
      EXPECT_EQ(fields.ExpiresAt, "2026-12-17T12:00:00Z");
      EXPECT_EQ(application->Identity().SessionID, "direct-session");
      EXPECT_GT(runtime->Snapshot().Revision, revision);
    }
    // Whatever happened, the gate lets calls through again.
    EXPECT_EQ(application
                  ->Call(base::Context(),
                         linkapi::Call{.request_id = "after", .operation = "companion_status"})
                  .state,
              "completed");
    EndOf(session)->Deliver(base::Ok());
    ASSERT_TRUE(Ended(session));
  }
}

// Snapshots, calls, handovers, disconnects and reaps race on sessions whose route changes call
// back into the registry; every other round's handover goes through to its identity change. A
// lock taken against the order would deadlock, which the bound turns into a failure.
TEST_F(SessionRegistryTest, RacingSnapshotsCallsHandoversAndReapsKeepTheLockOrder) {
  const int rounds = scale::Count(20);
  linkapi::ServiceFixture f;
  auto link = std::make_shared<linkCanonicalService>(f.Make("mobile", {"mobile.companion"}));
  std::atomic<int> finished = 0;
  auto [done, all_done] = base::Context::WithCancel(base::Context());
  std::thread race([&, all_done = all_done] {
    for (int round = 0; round < rounds; ++round) {
      auto mobile = std::make_shared<FakeBoundedService>();
      mobile->SetAnswer([&](const base::Context& ctx, const linkapi::Call& call) {
        // The Mobile link's own service runs an agent's handover through the session's hook.
        if (call.operation == "mobile_companion_handover") return link->Call(ctx, call);
        return FakeCanonicalService::Completed(
            call, call.operation == "mobile_companion_status"
                      ? R"({"connection_mode":"mobile_product","connected":true})"
                      : R"({"ok":true})");
      });
      std::shared_ptr<hybridCompanionService> hybrid;
      std::shared_ptr<canonicalService> service;
      if (round % 2 == 0) {
        hybrid = std::make_shared<hybridCompanionService>(hybridCompanionService::Setup{
            .base = mobile,
            .connect = [](const base::Context&, const std::shared_ptr<mobileLink>&,
                          base::ByteSpan) -> base::Result<attachedCompanion> {
              // Not a product session: a handover's prepare fails and discards it again.
              return attachedCompanion{.service = std::make_shared<FakeBoundedService>()};
            },
            .clock = clock});
        service = hybrid;
      } else {
        // A handover that commits, renaming the entry under the registry lock.
        service = std::make_shared<FakeLiveHandoverService>();
      }
      next = [&, service](const base::Context& lifetime, const guiLaunchRequest&) {
        return base::Result<std::shared_ptr<guiSession>>(Session(lifetime, service));
      };
      std::shared_ptr<guiSession> session = Start();
      if (!session) break;
      std::atomic<int> handed_over = 0;
      std::vector<std::thread> racers;
      racers.emplace_back([&] {
        for (int i = 0; i < 20; ++i) (void)runtime->Snapshot();
      });
      racers.emplace_back([&, session] {
        for (int i = 0; i < 10; ++i) {
          (void)session->application()->Call(base::Context(),
                                             linkapi::Call{.request_id = "c-" + std::to_string(i),
                                                           .operation = "companion_windows_list"});
        }
      });
      racers.emplace_back([&, session] {
        for (int i = 0; i < 5; ++i) {
          if (runtime->Handover(base::Context(), session->ID())) ++handed_over;
        }
      });
      racers.emplace_back([&, session] {
        std::lock_guard execution(session->agentExecution());
        (void)session->application()->Call(
            base::Context(),
            linkapi::Call{.request_id = "h", .operation = "mobile_companion_handover"});
      });
      // The end of the session, and so its reap, while the others still run.
      racers.emplace_back([&, session] {
        for (int i = 0; i < 5; ++i) (void)runtime->Snapshot();
        (void)runtime->Disconnect(session->ID());
      });
      for (auto& racer : racers) racer.join();
      if (!session->Terminated().WaitFor(60s)) break;
      if (hybrid) EXPECT_EQ(hybrid->productCalls(), 0);
      EXPECT_LE(handed_over, 1);  // a session is handed over once
      EXPECT_FALSE(session->application()->handoverActivity().second);
      ++finished;
    }
    all_done();
  });
  const bool in_time = done.WaitFor(std::chrono::minutes(2));
  if (!in_time) {
    ADD_FAILURE() << "the race did not finish: a lock is taken against the order";
    std::abort();  // a deadlocked thread cannot be joined
  }
  race.join();
  EXPECT_EQ(finished, rounds);
  EXPECT_EQ(runtime->Snapshot().Recent.size(), std::min<size_t>(rounds, 8));
}

}  // namespace
}  // namespace twlink
