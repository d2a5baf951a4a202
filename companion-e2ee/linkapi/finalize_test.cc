#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion-e2ee/linkapi/service.h"
#include "companion-e2ee/linkapi/service_fixture.h"

namespace linkapi {
namespace {

constexpr const char* kObserved = "2026-12-16T12:00:00Z";

struct Step {
  const char* operation;
  const char* state;
  const char* result;  // the result's JSON, or empty
  const char* delta;   // the context delta it carries, or empty
  std::string want;    // the finalised delta
};

Result Make(const Step& step) {
  Result result{.request_id = "agent-1", .state = step.state};
  result.result.text = step.result;
  if (result.state == "failed") result.error = APIError{.code = "X", .effect = "not_executed"};
  if (*step.delta != '\0') {
    ContextDelta delta;
    EXPECT_TRUE(jsonrecord::ReadLenient(step.delta, delta)) << step.delta;
    result.context = delta;
  }
  return result;
}

// A finalised delta observed at kObserved: the revision, a comma, then its other members.
std::string Delta(const std::string& members) {
  const size_t comma = members.find(',');
  const std::string rest = members.substr(comma + 1);
  return R"({"state_revision":)" + members.substr(0, comma) + R"(,"observed_at":")" + kObserved +
         "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

void Finalise(Service& service, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const Result finalised = service.FinalizeResult(step.operation, Make(step));
    ASSERT_TRUE(finalised.context) << i;
    EXPECT_EQ(WriteContextDelta(*finalised.context), step.want)
        << "step " << i << " " << step.operation;
  }
}

TEST(ResultFinalisation, AHybridSessionFollowsItsEndpointAndRoute) {
  ServiceFixture f;
  std::shared_ptr<Service> service = f.Make("hybrid");
  const std::string all = R"("cleared":["active_window","input","screen","windows"])";
  Finalise(*service,
           {
               {"session_status", "completed", "{}", "",
                Delta(R"(1,"endpoint":"mobile","route":"direct")")},
               {"session_status", "completed", "{}", "", Delta("1,")},
               {"session_status", "completed", "{}", R"({"screen":{"w":1}})",
                Delta(R"(2,"screen":{"w":1})")},
               {"session_status", "completed", "{}", R"({"screen":{ "w" : 1.0 }})", Delta("2,")},
               {"session_status", "completed", "{}", R"({"input":{"a":"b"},"active_window":"win"})",
                Delta(R"(3,"input":{"a":"b"},"active_window":"win")")},
               // A failure keeps the pair, even of an operation of a Companion catalog.
               {"companion_exec_run", "failed", "", "", Delta("3,")},
               {"companion_exec_run", "completed", "{}", "",
                Delta(R"(4,"endpoint":"companion","route":"via_mobile",)" + all)},
               {"companion_exec_run", "completed", "{}", R"({"screen":{"w":2}})",
                Delta(R"(5,"screen":{"w":2})")},
               {"companion_exec_run", "completed", "{}",
                R"({"cleared":["screen","screen","bogus"]})", Delta(R"(6,"cleared":["screen"])")},
               {"companion_exec_run", "completed", "{}",
                R"({"cleared":["screen","screen","bogus"]})", Delta("7,")},
               {"mobile_companion_handover", "completed", R"({"handover_verified":false})", "",
                Delta("7,")},
               {"mobile_companion_handover", "completed", R"({"handover_verified":true})",
                R"({"endpoint":"mobile"})",
                Delta(R"(8,"endpoint":"companion","route":"direct",)" + all)},
           });
}

TEST(ResultFinalisation, RevisionsOnlyGrowAndALaterLowerOneIsAnsweredWithTheCurrent) {
  ServiceFixture f;
  std::shared_ptr<Service> service = f.Make("mobile");
  Finalise(
      *service,
      {
          {"session_status", "failed", "", "", Delta(R"(1,"endpoint":"mobile","route":"direct")")},
          {"session_status", "completed", "{}", R"({"transport_changed":false})",
           Delta(R"(2,"transport_changed":false)")},
          {"session_status", "completed", "{}", R"({"permission_changed":true})",
           Delta(R"(3,"permission_changed":true)")},
          {"session_status", "completed", "{}", R"({"state_revision":7,"windows":[1]})",
           Delta(R"(7,"windows":[1])")},
          {"session_status", "completed", "{}", R"({"state_revision":5,"screen":{"w":1}})",
           Delta("7,")},
          {"session_status", "completed", "{}",
           R"({"observed_at":"2026-01-01T00:00:00Z","route":"via_mobile"})",
           R"({"state_revision":8,"observed_at":"2026-01-01T00:00:00Z","endpoint":"mobile",)"
           R"("route":"via_mobile","cleared":["active_window","input","screen","windows"]})"},
      });
}

TEST(ResultFinalisation, TheObservationTimeKeepsTheLastTimeTheClockGave) {
  ServiceFixture f;
  std::shared_ptr<Service> service = f.Make("companion");
  f.session_clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(service->contextObservedAt(), "2026-12-16T12:00:01.5Z");
  f.session_clock.Set(WallTime());
  EXPECT_EQ(service->contextObservedAt(), "2026-12-16T12:00:01.5Z");
  EXPECT_EQ(service->FinalizeResult("", Result{.state = "completed"}).context->observed_at,
            "2026-12-16T12:00:01.5Z");
}

TEST(ResultFinalisation, EndpointResponsesBecomeResultsWithTheirRuntimeContext) {
  ServiceFixture f;
  std::shared_ptr<Service> service = f.Make("companion");
  Result ok = service->decodeNative(
      "agent-1", FakeCaller::Response(R"({"ok":true,"runtime_context":{"input":{"k":1},"x":2}})"));
  EXPECT_EQ(
      WriteResult(ok),
      R"({"request_id":"agent-1","state":"completed","result":{},"evidence":)"
      R"({"kind":"endpoint_result","observed_at":"2026-12-16T12:00:01Z","source":"companion"},)"
      R"("context_delta":{"state_revision":0,"observed_at":"","input":{"k":1}}})");
  Result failed = service->decodeNative(
      "agent-1", FakeCaller::Response(R"({"ok":false,"error":{"code":"","message":"m"},)"
                                      R"("runtime_context":{"screen":[1]}})"));
  EXPECT_EQ(failed.error->code, "ENDPOINT_FAILED");
  EXPECT_EQ(failed.context->screen.text, "[1]");
  for (const char* broken :
       {"", "[]", R"({"type":"request","companion_message":{"type":"result"}})",
        R"({"type":"result","companion_message":{"type":"goodbye"}})",
        R"({"type":"result","companion_message":"result"})",
        R"({"type":"result","companion_message":{"type":"result","payload":{"ok":"yes"}}})"}) {
    Result result = service->decodeNative("agent-1", broken);
    ASSERT_TRUE(result.error) << broken;
    EXPECT_EQ(result.error->code, "RESULT_INVALID") << broken;
  }

  struct Case {
    const char* runtime;
    bool some;
  };
  for (const Case& c : {Case{"", false}, Case{"{", false}, Case{"[]", false}, Case{"{}", false},
                        Case{R"({"input":5})", false}, Case{R"({"input":null})", false},
                        Case{R"({"input":{}})", true}, Case{R"({"screen":null})", true}}) {
    EXPECT_EQ(nativeRuntimeContext(c.runtime).has_value(), c.some) << c.runtime;
  }
}

TEST(ResultFinalisation, RawValuesChangeOnlyWhenTheNewOneIsValidAndDifferent) {
  struct Case {
    const char* next;
    const char* stored;
    bool changed;
  };
  for (const Case& c : {Case{"", "{}", false}, Case{"{", "", false}, Case{"{}", "", true},
                        Case{R"({"a":1})", R"({ "a": 1.0 })", false},
                        Case{R"({"a":1})", R"({"a":2})", true}, Case{"1", "{", true}}) {
    EXPECT_EQ(rawMessageChanged(c.next, c.stored), c.changed) << c.next << " / " << c.stored;
  }
}

TEST(ResultFinalisation, LocalResultsAreNormalisedToTheirFixedShape) {
  ServiceFixture f;
  std::shared_ptr<Service> hybrid = f.Make("hybrid");
  const WallTime now = ServiceFixture::Start();

  Result cancelled{.request_id = "a",
                   .state = "cancelled",
                   .effect = "executed",
                   .operation_ref = "op",
                   .status_url = "/op"};
  cancelled.error = APIError{.code = "X"};
  EXPECT_EQ(WriteResult(hybrid->normalizeIntercepted("session_status", now, cancelled)),
            R"({"request_id":"a","state":"cancelled","evidence":{"kind":"operation_cancelled",)"
            R"("observed_at":"2026-12-16T12:00:00Z","source":"hybrid"},"context_delta":)"
            R"({"state_revision":0,"observed_at":""},"effect":"executed"})");

  Result catalog{.request_id = "a", .state = "completed", .effect = "executed"};
  catalog.result.text = "[1]";
  EXPECT_EQ(WriteResult(hybrid->normalizeIntercepted("endpoint_catalog_snapshot", now, catalog)),
            R"({"request_id":"a","state":"completed","result":[1],"evidence":{"kind":)"
            R"("endpoint_catalog","observed_at":"2026-12-16T12:00:00Z"},"context_delta":)"
            R"({"state_revision":0,"observed_at":"","endpoint":"companion","route":"direct"}})");

  Result accepted{.request_id = "a",
                  .state = "accepted",
                  .effect = "not_executed",
                  .operation_ref = "op",
                  .status_url = "/op"};
  accepted.result.text = R"({"step":1})";
  accepted.evidence = Evidence{.kind = "x"};
  EXPECT_EQ(WriteResult(hybrid->normalizeIntercepted("session_status", now, accepted)),
            R"({"request_id":"a","state":"accepted","context_delta":{"state_revision":0,)"
            R"("observed_at":"","input":{"operation":{"step":1}}},"effect":"not_executed",)"
            R"("operation_ref":"op","status_url":"/op"})");

  const std::string malformed =
      R"({"request_id":"a","state":"failed","error":{"code":"INTERCEPT_RESULT_INVALID",)"
      R"("message":"intercepted operation result was malformed","retryable":false,)"
      R"("effect":"unknown"}})";
  Result no_effect = Failed("a", "X", "m", false, "");
  Result empty_completion{.request_id = "a", .state = "completed"};
  Result other_state{.request_id = "a", .state = "pending"};
  Result accepted_executed = accepted;
  accepted_executed.effect = "executed";
  for (const Result& bad : {no_effect, empty_completion, other_state, accepted_executed}) {
    EXPECT_EQ(WriteResult(hybrid->normalizeIntercepted("session_status", now, bad)), malformed)
        << bad.state;
  }
}

}  // namespace
}  // namespace linkapi
