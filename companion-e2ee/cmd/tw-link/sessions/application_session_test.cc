// The application session's call front: local budgets on a stepped continuous clock, the handover
// gate with its in-flight count, the direct-handover activation, the terminal signal and the JSON
// entries, over fake services with and without a bounded call and a remaining lifetime.

#include "companion-e2ee/cmd/tw-link/sessions/application_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "companion-e2ee/cmd/tw-link/sessions/fake_canonical_service.h"
#include "companion-e2ee/linkapi/service_fixture.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace twlink {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Builds the smallest call the entries accept: an ID, an operation and an empty argument object.
// The default ID is also the one ExpectFailure looks for.
linkapi::Call CallOf(std::string operation, std::string id = "agent-7") {
  linkapi::Call call{.request_id = std::move(id), .operation = std::move(operation)};
  call.arguments.text = "{}";
  return call;
}

// Sessions made in one test share the clock and the activity counter, so a count compared in a
// test covers all its sessions together.
class LinkApplicationSessionTest : public ::testing::Test {
 protected:
  // The expiry matters where the service offers no remaining lifetime of its own. The listener
  // captures the fixture, which therefore has to outlive the session's use.
  std::shared_ptr<linkApplicationSession> Make(std::shared_ptr<canonicalService> service,
                                               std::string expires = "2026-12-17T10:00:00Z") {
    auto session =
        std::make_shared<linkApplicationSession>(linkIdentity{.SessionID = "mobile-session",
                                                              .Endpoint = "mobile:m-1",
                                                              .Transport = "relay",
                                                              .ExpiresAt = std::move(expires)},
                                                 std::move(service), clock_);
    session->setActivityListener([this] { ++activity_; });
    return session;
  }
  // Checks a local refusal as a whole: the caller's ID comes back, the row's code, message and
  // retry flag are kept, the effect is "not_executed" and there is no result text. ASSERT_TRUE
  // leaves this helper alone, so the test that called it goes on.
  void ExpectFailure(const linkapi::Result& r, const linkapi::ErrorRow& row,
                     std::string_view id = "agent-7") {
    EXPECT_EQ(r.request_id, id);
    EXPECT_EQ(r.state, "failed");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, row.code);
    EXPECT_EQ(r.error->message, row.message);
    EXPECT_EQ(r.error->retryable, row.retryable);
    EXPECT_EQ(r.error->effect, "not_executed");
    EXPECT_TRUE(r.result.text.empty());
  }

  // Time moves for the budgets when a test calls Advance(), which lets the tests expect exact
  // durations.
  std::shared_ptr<continuous::FakeClock> clock_ = std::make_shared<continuous::FakeClock>(5000);
  std::shared_ptr<FakeBoundedService> bounded_ = std::make_shared<FakeBoundedService>();
  std::shared_ptr<FakeCanonicalService> plain_ = std::make_shared<FakeCanonicalService>();
  int activity_ = 0;
};

// Both ends of the range are included: 1 ns and 300 s reach the service, while 0, a negative value
// and one nanosecond above 300 s are refused.
TEST_F(LinkApplicationSessionTest, BoundedCallsTakeOneNanosecondToThreeHundredSeconds) {
  const struct {
    nanoseconds timeout;
    bool reaches;
  } rows[] = {{0ns, false}, {-1ns, false}, {1ns, true}, {300s, true}, {300s + 1ns, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.timeout.count());
    // A fresh service per row keeps the call list at zero or one entry, whatever the earlier rows
    // did.
    auto service = std::make_shared<FakeBoundedService>();
    auto session = Make(service);
    linkapi::Result r =
        session->CallWithTimeout(base::Context(), CallOf("companion_status"), row.timeout);
    if (!row.reaches) {
      ExpectFailure(r, kLocalDeadlineInvalid);
      // The range is judged before the service is asked, so a refused call leaves no record there.
      EXPECT_TRUE(service->Calls().empty());
      continue;
    }
    EXPECT_EQ(r.state, "completed");
    ASSERT_EQ(service->Calls().size(), 1u);
    EXPECT_TRUE(service->Calls()[0].bounded);
    // Nothing advances the clock between entry and service, so the whole timeout arrives, together
    // with a budget in the context.
    EXPECT_EQ(service->Calls()[0].timeout, row.timeout);
    EXPECT_TRUE(service->Calls()[0].budget);
  }
}

// A bounded call may bring neither a deadline nor an application binding. The unbounded entries
// take the same deadline and hand it on as text.
TEST_F(LinkApplicationSessionTest, ACallWithItsOwnDeadlineIsRefusedBoundedAndPassedUnbounded) {
  auto session = Make(bounded_);
  linkapi::Call call = CallOf("companion_status");
  call.deadline = "2026-12-17T09:00:00Z";
  ExpectFailure(session->CallWithTimeout(base::Context(), call, 10s), kLocalDeadlineInvalid);
  // This call has no deadline, so the refusal can come from the binding alone.
  linkapi::Call bound = CallOf("companion_status");
  bound.application_binding = std::make_shared<const linkapi::ApplicationBinding>();
  ExpectFailure(session->CallWithTimeout(base::Context(), bound, 10s), kLocalDeadlineInvalid);
  EXPECT_TRUE(bounded_->Calls().empty());

  EXPECT_EQ(session->Call(base::Context(), call).state, "completed");
  auto json = session->CallJSON(
      base::Context(),
      R"({"request_id":"agent-7","operation":"companion_status","arguments":{},"deadline":"2026-12-17T09:00:00Z"})");
  ASSERT_TRUE(json) << json.error().Message();
  ASSERT_EQ(bounded_->Calls().size(), 2u);
  for (const auto& seen : bounded_->Calls()) {
    EXPECT_FALSE(seen.bounded);
    // Both entries pass the deadline unchanged and put no local budget into the context, since the
    // call's own deadline is its limit.
    EXPECT_EQ(seen.call.deadline, "2026-12-17T09:00:00Z");
    EXPECT_FALSE(seen.budget);
  }
}

// Both nested calls ask for 300 s, far more than the outer 30 s. After 20 s the first is cut to 10
// s; after 30 s the second is refused without reaching the inner service.
TEST_F(LinkApplicationSessionTest, ANestedCallSharesTheOuterBudgetAndStopsWhenItIsSpent) {
  auto inner = std::make_shared<FakeBoundedService>();
  std::shared_ptr<const localBudget> outer_budget;
  linkapi::Result nested, expired;
  bounded_->SetAnswer([&](const base::Context& ctx, const linkapi::Call& call) {
    // Keeps the outer budget beyond the call, so that its pointer can be compared with the one the
    // inner service saw.
    outer_budget = ctx.Value(localCallBudgetKey);
    clock_->Advance(20s);  // 10 s of the 30 s budget are left
    // The context already carries a budget, so this boundedCall works with that one instead of
    // opening another of 300 s.
    nested = boundedCall(clock_, ctx, CallOf("companion_inner"), 300s, [&](const base::Context& c) {
      return callCanonicalWithTimeout(c, inner.get(), 300s, CallOf("companion_inner"));
    });
    clock_->Advance(10s);  // and now none
    expired = callCanonicalWithTimeout(ctx, inner.get(), 300s, CallOf("companion_late"));
    return FakeCanonicalService::Completed(call);
  });
  auto session = Make(bounded_);
  EXPECT_EQ(session->CallWithTimeout(base::Context(), CallOf("companion_outer"), 30s).state,
            "completed");
  // One record proves that the late call was stopped before the service.
  ASSERT_EQ(inner->Calls().size(), 1u);
  EXPECT_EQ(inner->Calls()[0].timeout, 10s);
  ASSERT_TRUE(outer_budget);
  EXPECT_EQ(inner->Calls()[0].budget, outer_budget);  // one budget, one clock watcher
  EXPECT_EQ(expired.error->code, "DEADLINE_INVALID");
  // The refusal carries the ID of the late call, although no service ever answered it.
  EXPECT_EQ(expired.request_id, "agent-7");
}

TEST_F(LinkApplicationSessionTest, CancelledCallersAndServicesWithoutATimeout) {
  auto session = Make(bounded_);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  // The end comes before the call and 5 s is a valid timeout, which leaves the cancelled context
  // as the sole reason for the refusal.
  cancel();
  ExpectFailure(session->CallWithTimeout(ctx, CallOf("companion_status"), 5s), kLocalCallCancelled);
  EXPECT_TRUE(bounded_->Calls().empty());

  // The plain service has no bounded entry. The session refuses the bounded call instead of
  // running it without a limit, while an ordinary call still goes through.
  auto plain = Make(plain_);
  ExpectFailure(plain->CallWithTimeout(base::Context(), CallOf("companion_status"), 5s),
                kLocalTimeUnavailable);
  EXPECT_TRUE(plain_->Calls().empty());
  EXPECT_EQ(plain->Call(base::Context(), CallOf("companion_status")).state, "completed");
  EXPECT_EQ(plain_->Calls().size(), 1u);
}

// All three entries refuse at the closed gate, before the call is counted, before the listener is
// told and before the service is reached.
TEST_F(LinkApplicationSessionTest, TheClosedGateRefusesEveryCallAndCountsNothing) {
  auto session = Make(bounded_);
  ASSERT_TRUE(session->reserveHandoverWithInFlight(0));
  // Taken after the reservation, because closing the gate is itself a change the listener hears.
  const int before = activity_;
  // An ID other than the default shows that the refusal answers this very call.
  ExpectFailure(session->Call(base::Context(), CallOf("companion_status", "agent-9")),
                kHandoverInProgress, "agent-9");
  ExpectFailure(session->CallWithTimeout(base::Context(), CallOf("companion_status"), 5s),
                kHandoverInProgress);
  auto json =
      session->CallJSON(base::Context(), R"({"request_id":"r-1","operation":"companion_status"})");
  // CallJSON succeeds here: a refusal at the gate is a written result, not an error of the reader.
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("HANDOVER_IN_PROGRESS"), std::string::npos);
  EXPECT_EQ(session->handoverActivity(), (std::pair<int64_t, bool>{0, true}));
  EXPECT_EQ(activity_, before);
  EXPECT_TRUE(bounded_->Calls().empty());
  // A reservation is exclusive until finishHandover() opens the gate again.
  EXPECT_FALSE(session->reserveHandoverWithInFlight(0));
}

// The handover is itself a call, so while it reserves the gate it sees itself as one call in
// flight and has to say so.
TEST_F(LinkApplicationSessionTest, ReservingCountsTheCallsInFlight) {
  auto session = Make(bounded_);
  // Each flag starts with the opposite of the expected value, so the test fails if the callback
  // never runs.
  bool with_zero = true, with_one = false;
  std::pair<int64_t, bool> inside{};
  bounded_->SetAnswer([&](const base::Context&, const linkapi::Call& call) {
    inside = session->handoverActivity();
    // The refused attempt leaves the gate open for the next one and does not wake the listener,
    // which is why three changes are counted below and not four.
    with_zero = session->reserveHandoverWithInFlight(0);
    with_one = session->reserveHandoverWithInFlight(1);
    return FakeCanonicalService::Completed(call);
  });
  session->Call(base::Context(), CallOf("mobile_companion_handover"));
  EXPECT_EQ(inside, (std::pair<int64_t, bool>{1, false}));
  EXPECT_FALSE(with_zero);
  EXPECT_TRUE(with_one);
  // The end of the call lowers the count to 0 but leaves the gate closed; opening it is the task
  // of finishHandover().
  EXPECT_EQ(session->handoverActivity(), (std::pair<int64_t, bool>{0, true}));
  // Reserve, call start, call end: the listener heard each change.
  EXPECT_EQ(activity_, 3);

  // Without commit the gate opens and the service stays; a commit needs a service.
  auto other = std::make_shared<FakeBoundedService>();
  // A commit without a service fails and keeps the reservation, so the handover can still be
  // finished properly.
  EXPECT_FALSE(session->finishHandover(nullptr, true));
  EXPECT_TRUE(session->handoverActivity().second);
  EXPECT_TRUE(session->finishHandover(other, false));
  EXPECT_EQ(session->currentService(), bounded_);
  // The gate is open by now, so there is no reservation left to finish.
  EXPECT_FALSE(session->finishHandover(other, false));
  ASSERT_TRUE(session->reserveHandoverWithInFlight(0));
  EXPECT_TRUE(session->finishHandover(other, true));
  EXPECT_EQ(session->currentService(), other);
}

// The hook replaces the call to the service and is taken away again with nullptr, after which the
// same operation reaches the fixture's caller.
TEST_F(LinkApplicationSessionTest, TheLiveHandoverHookRunsInsteadOfTheMobileCall) {
  linkapi::ServiceFixture f;
  auto session = Make(
      std::make_shared<linkCanonicalService>(f.Make("mobile", {"mobile.companion", "endpoint"})));
  int runs = 0;
  session->setLiveHandover([&](const base::Context&) {
    ++runs;
    linkapi::Result done{.state = "completed"};
    done.result.text = R"({"handover_verified":true})";
    return done;
  });
  EXPECT_EQ(session->Call(base::Context(), CallOf("mobile_companion_handover")).state, "completed");
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(f.caller->Calls().empty());
  session->setLiveHandover(nullptr);
  session->Call(base::Context(), CallOf("mobile_companion_handover"));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(f.caller->Calls().size(), 1u);
}

// Activation asks for a closed gate, three non-empty texts and an end signal. The expiry may be
// empty.
TEST_F(LinkApplicationSessionTest, ActivationNeedsTheReservedGateAndACompleteIdentity) {
  auto session = Make(bounded_);
  auto [end, close_end] = base::Context::WithCancel(base::Context());
  // These arguments succeed further down, so the open gate is what refuses them here.
  EXPECT_FALSE(session->activateDirectHandover("d-1", "companion:123456789", "", "direct", end));
  ASSERT_TRUE(session->reserveHandoverWithInFlight(0));
  const struct {
    const char* name;
    std::string id, endpoint, transport;
    bool with_end;
  } refused[] = {{"no session ID", "", "companion:123456789", "direct", true},
                 {"no endpoint", "d-1", "", "direct", true},
                 {"no transport", "d-1", "companion:123456789", "", true},
                 {"no end signal", "d-1", "companion:123456789", "direct", false}};
  // Each row leaves out one part. A refusal must change neither the identity nor the handover
  // signal, so the gate stays usable for the next row.
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(session->activateDirectHandover(row.id, row.endpoint, "2026-12-17T11:00:00Z",
                                                 row.transport,
                                                 row.with_end ? std::optional(end) : std::nullopt));
    EXPECT_EQ(session->Identity().SessionID, "mobile-session");
    EXPECT_FALSE(session->DirectHandover().Done());
  }
  EXPECT_TRUE(session->activateDirectHandover("d-1", "companion:123456789", "", "direct", end));
  EXPECT_TRUE(session->DirectHandover().Done());
  EXPECT_EQ(session->Identity().Endpoint, "companion:123456789");
  EXPECT_EQ(session->Identity().ExpiresAt, "");
  auto [active, signal] = session->directHandoverState();
  EXPECT_TRUE(active);
  // The signal from directHandoverState() follows the context given at activation: ending that
  // context ends the signal.
  close_end();
  ASSERT_TRUE(signal);
  EXPECT_TRUE(signal->Done());
  // A session is handed over once; a second activation with complete arguments is refused and the
  // first identity stays.
  EXPECT_FALSE(session->activateDirectHandover("d-2", "companion:1", "", "direct", end));
  EXPECT_EQ(session->Identity().SessionID, "d-1");
}

// Operation and state must both fit: a failed "session_end" and a completed "session_status" leave
// the signal open.
TEST_F(LinkApplicationSessionTest, OnlyACompletedSessionEndClosesTheTerminalSignal) {
  auto session = Make(bounded_);
  linkapi::Result failed{.state = "failed"}, completed{.state = "completed"};
  session->completeTerminal("session_end", failed);
  session->completeTerminal("session_status", completed);
  EXPECT_FALSE(session->Done().Done());
  session->completeTerminal("session_end", completed);
  // The second end arrives in the other accepted form and finds the signal already closed, which
  // must do no harm.
  session->completeTerminal("session_end", completedResultMembers{.state = "completed"});
  EXPECT_TRUE(session->Done().Done());
}

// A lifetime the service reports wins over the expiry: 42 s is returned although the expiry is 60
// s away. Negative, past and unreadable values all become 0.
TEST_F(LinkApplicationSessionTest, RemainingComesFromTheServiceOrTheExpiry) {
  const continuous::WallTime now = *linkapi::ParseTime("2026-12-17T09:59:00Z");
  bounded_->remaining = 42s;
  EXPECT_EQ(Make(bounded_)->remainingAt(now), 42s);
  bounded_->remaining = -1s;
  EXPECT_EQ(Make(bounded_)->remainingAt(now), 0s);
  EXPECT_EQ(Make(plain_)->remainingAt(now), 60s);
  // The offset counts: 10:00 at +01:00 is 09:00 UTC, 59 minutes before now.
  EXPECT_EQ(Make(plain_, "2026-12-17T10:00:00+01:00")->remainingAt(now), 0s);
  EXPECT_EQ(Make(plain_, "tomorrow")->remainingAt(now), 0s);
}

// Member names match in any letter case, the unknown "extra" is ignored and missing arguments are
// accepted, but the request ID and the operation must both be there.
TEST_F(LinkApplicationSessionTest, CallJSONReadsLenientlyAndNeedsACanonicalCall) {
  auto session = Make(bounded_);
  auto ok = session->CallJSON(
      base::Context(), R"({"Request_ID":"r-2","operation":"companion_status","extra":[1,2]})");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_NE(ok->find(R"("request_id":"r-2")"), std::string::npos);
  EXPECT_NE(ok->find(R"("state":"completed")"), std::string::npos);
  // An empty operation, a missing request ID and text that is no JSON give the same error, and
  // none of them adds to the single call counted below.
  for (std::string_view bad :
       {R"({"request_id":"r-3","operation":""})", R"({"operation":"x"})", "not json"}) {
    auto refused = session->CallJSON(base::Context(), bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Message(), "canonical call required");
  }
  EXPECT_EQ(bounded_->Calls().size(), 1u);
  auto discovery = session->DiscoveryJSON();
  ASSERT_TRUE(discovery);
  EXPECT_NE(discovery->find(R"("type":"companion")"), std::string::npos);
}

}  // namespace
}  // namespace twlink
