#include "companion-e2ee/linkapi/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "companion-e2ee/linkapi/fake_operation_interceptor.h"
#include "companion-e2ee/linkapi/service_fixture.h"

namespace linkapi {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

const std::vector<std::string> kAll = {
    "exec",          "processes",        "files",       "desktop", "input", "endpoint",
    "mobile.camera", "mobile.companion", "mobile.input"};

Call MakeCall(std::string operation, std::string arguments = "{}") {
  Call call{.request_id = "agent-1", .operation = std::move(operation)};
  call.arguments.text = std::move(arguments);
  return call;
}

// A session clock that reads the given times in turn, then repeats the last one.
SessionClock Scripted(std::vector<WallTime> times) {
  auto state =
      std::make_shared<std::pair<std::vector<WallTime>, std::atomic<size_t>>>(std::move(times), 0);
  return [state] {
    const size_t i = state->second.fetch_add(1);
    return state->first[std::min(i, state->first.size() - 1)];
  };
}

TEST(LinkApiService, ConstructionRefusesAnUnboundedSession) {
  ServiceFixture f;
  struct Case {
    const char* name;
    std::function<void(ServiceSetup&)> spoil;
    const char* error;
  };
  const char* kBounded = "bounded authenticated Mobile or Companion session required";
  const Case cases[] = {
      {"no clock, nothing else either", [](ServiceSetup& s) { s = ServiceSetup{}; },
       "authenticated session time reference required"},
      {"endpoint type in another case", [](ServiceSetup& s) { s.endpoint_type = "Mobile"; },
       kBounded},
      {"grant version 0", [](ServiceSetup& s) { s.grant_version = 0; }, kBounded},
      {"no caller", [](ServiceSetup& s) { s.caller = nullptr; }, kBounded},
      {"no endpoint id", [](ServiceSetup& s) { s.endpoint_id.clear(); }, kBounded},
      {"no session id", [](ServiceSetup& s) { s.session_id.clear(); }, kBounded},
      {"no time", [](ServiceSetup& s) { s.clock = [] { return WallTime(); }; }, kBounded},
      {"expired at construction", [](ServiceSetup& s) { s.expires_at = ServiceFixture::Start(); },
       kBounded},
  };
  for (const Case& c : cases) {
    ServiceSetup setup = f.Setup("mobile");
    c.spoil(setup);
    base::Result<std::shared_ptr<Service>> service =
        newServiceWithClock(std::move(setup), f.Environment());
    ASSERT_FALSE(service) << c.name;
    EXPECT_EQ(service.error().Message(), c.error) << c.name;
  }
  base::Result<std::shared_ptr<Service>> plain =
      NewServiceWithClock("hybrid", "e", "s", ServiceFixture::Start() + 1s, 1, 0, {}, f.caller,
                          [&] { return f.session_clock.Now(); });
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ((*plain)->GrantVersion(), 1u);
  EXPECT_EQ((*plain)->EffectiveGrantHash(), (std::array<uint8_t, 32>{}));
}

TEST(LinkApiService, CategoriesGrantTheirCatalogsAndSingleCapabilities) {
  ServiceFixture f;
  std::shared_ptr<Service> service =
      f.Make("hybrid", {"exec", "processes", "mobile.camera.capture"});
  ASSERT_TRUE(service);
  const WallTime now = ServiceFixture::Start();
  for (const char* granted :
       {"companion_exec_run", "companion_process_list", "session_status", "catalog_get",
        "artifact_read", "input_release_all", "mobile_camera_capture"}) {
    EXPECT_TRUE(service->OperationPolicy(granted, now).second) << granted;
  }
  for (const char* refused :
       {"mobile_camera_status", "companion_files_list", "endpoint_events_poll"}) {
    auto [op, granted] = service->OperationPolicy(refused, now);
    EXPECT_FALSE(granted) << refused;
    EXPECT_EQ(op.name, refused);
  }
  EXPECT_EQ(service->OperationPolicy("no_such_operation", now).first.name, "");
  auto [binding, bound] = service->OperationRegistryBinding("companion_exec_run", now);
  ASSERT_TRUE(bound);
  EXPECT_EQ(binding.endpoint, "companion");
  EXPECT_EQ(binding.registry_digest, agentapi::RegistryDigest());
  EXPECT_FALSE(service->OperationRegistryBinding("companion_files_list", now).second);
}

TEST(LinkApiService, PolicyAndRemainingEndAtTheExpiry) {
  ServiceFixture f;
  std::shared_ptr<Service> service = f.Make("mobile");
  const WallTime expiry = ServiceFixture::Start() + 10min;
  EXPECT_TRUE(service->OperationPolicy("session_status", expiry - 1ns).second);
  EXPECT_EQ(service->OperationPolicy("session_status", expiry - 1ns).first.name, "session_status");
  EXPECT_FALSE(service->OperationPolicy("session_status", expiry).second);
  EXPECT_EQ(service->OperationPolicy("session_status", expiry).first.name, "");
  EXPECT_FALSE(service->OperationPolicy("session_status", WallTime()).second);
  EXPECT_EQ(service->Remaining(), 10min);
  f.session_clock.Set(expiry + 1s);
  EXPECT_EQ(service->Remaining(), 0ns);
  f.session_clock.Set(WallTime());
  EXPECT_EQ(service->Remaining(), 0ns);
}

TEST(LinkApiService, DeadlinesDefaultTo30SecondsAndReachAtMostFiveMinutes) {
  ServiceFixture f;
  std::shared_ptr<Service> service = f.Make("mobile");
  const WallTime now = ServiceFixture::Start();
  Call call = MakeCall("session_status");
  base::Result<CallDeadline> deadline = service->callDeadline(call, now);
  ASSERT_TRUE(deadline);
  EXPECT_EQ(deadline->at, now + 30s);
  EXPECT_FALSE(deadline->explicit_deadline);

  call.deadline = FormatTime(now + 300s);
  deadline = service->callDeadline(call, now);
  ASSERT_TRUE(deadline);
  EXPECT_EQ(deadline->at, now + 300s);
  EXPECT_TRUE(deadline->explicit_deadline);
  call.deadline = FormatTime(now - 1h);
  EXPECT_TRUE(service->callDeadline(call, now)) << "the call path refuses a past deadline";
  for (std::string refused : {FormatTime(now + 300s + 1ns), std::string("tomorrow")}) {
    call.deadline = refused;
    deadline = service->callDeadline(call, now);
    ASSERT_FALSE(deadline) << refused;
    EXPECT_EQ(deadline.error().Message(),
              "deadline must be a valid time no more than five minutes ahead");
  }
}

TEST(LinkApiService, CallWithTimeoutTakesUpToFiveMinutesAndNoDeadlineOfItsOwn) {
  ServiceFixture f;
  std::shared_ptr<Service> service = f.Make("mobile");
  Result accepted = service->CallWithTimeout(base::Context(), MakeCall("session_status"), 300s);
  EXPECT_EQ(accepted.state, "completed") << WriteResult(accepted);
  ASSERT_EQ(f.caller->Calls().size(), 1u);
  EXPECT_EQ(f.caller->Calls()[0].deadline, ServiceFixture::Start() + 300s);

  Call with_deadline = MakeCall("session_status");
  with_deadline.deadline = FormatTime(ServiceFixture::Start() + 1s);
  Call with_binding = MakeCall("session_status");
  with_binding.application_binding = std::make_shared<ApplicationBinding>();
  using Refused = std::pair<Call, std::chrono::nanoseconds>;
  for (const auto& [call, timeout] :
       {Refused{MakeCall("session_status"), 300s + 1ns}, Refused{MakeCall("session_status"), 0ns},
        Refused{with_deadline, 1s}, Refused{with_binding, 1s}}) {
    Result refused = service->CallWithTimeout(base::Context(), call, timeout);
    EXPECT_EQ(WriteResult(refused),
              R"({"request_id":"agent-1","state":"failed","error":{"code":"DEADLINE_INVALID",)"
              R"("message":"local call timeout rejected","retryable":false,)"
              R"("effect":"not_executed"}})");
  }
}

TEST(LinkApiService, AnApplicationBindingPassesOnlyEveryCheck) {
  ServiceFixture f;
  std::array<uint8_t, 32> hash{};
  hash.fill(9);
  ServiceSetup setup = f.Setup("mobile", kAll);
  setup.effective_grant_hash = hash;
  std::shared_ptr<Service> service = f.Make(std::move(setup));
  std::shared_ptr<Service> zero_hash = f.Make("mobile", kAll);
  const WallTime now = ServiceFixture::Start();

  ApplicationBinding good;
  good.attachment_id.fill(1);
  good.grant_version = 3;
  good.effective_grant_hash = hash;
  good.boot_generation.fill(2);
  good.channel_slot_id.fill(3);
  good.channel_generation = (uint64_t{1} << 53) - 1;
  good.canonical_request_digest.fill(4);
  good.deadline_at = now + 10s;
  good.deadline_kind = "execute_by";
  good.explicit_deadline = true;

  struct Case {
    const char* name;
    std::function<void(ApplicationBinding&, Call&)> spoil;
  };
  const Case cases[] = {
      {"a deadline text", [&](ApplicationBinding&, Call& c) { c.deadline = FormatTime(now); }},
      {"zero attachment", [](ApplicationBinding& b, Call&) { b.attachment_id = {}; }},
      {"other grant version", [](ApplicationBinding& b, Call&) { b.grant_version = 4; }},
      {"other grant hash", [](ApplicationBinding& b, Call&) { b.effective_grant_hash[31] = 8; }},
      {"zero boot generation", [](ApplicationBinding& b, Call&) { b.boot_generation = {}; }},
      {"channel generation 0", [](ApplicationBinding& b, Call&) { b.channel_generation = 0; }},
      {"channel generation 2^53",
       [](ApplicationBinding& b, Call&) { b.channel_generation = uint64_t{1} << 53; }},
      {"zero request digest",
       [](ApplicationBinding& b, Call&) { b.canonical_request_digest = {}; }},
      {"other deadline kind", [](ApplicationBinding& b, Call&) { b.deadline_kind = "soon"; }},
      {"retry-only for another operation",
       [](ApplicationBinding& b, Call&) { b.expired_start_retry_only = true; }},
  };
  const auto deadline = [&](Service& s, const ApplicationBinding& b, Call call) {
    call.application_binding = std::make_shared<ApplicationBinding>(b);
    return s.callDeadline(call, now);
  };
  base::Result<CallDeadline> accepted = deadline(*service, good, MakeCall("session_status"));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->at, now + 10s);
  EXPECT_TRUE(accepted->explicit_deadline);
  base::Result<CallDeadline> no_hash = deadline(*zero_hash, good, MakeCall("session_status"));
  ASSERT_FALSE(no_hash);
  EXPECT_EQ(no_hash.error().Message(), "authoritative Link application binding rejected");
  for (const Case& c : cases) {
    ApplicationBinding binding = good;
    Call call = MakeCall("session_status");
    c.spoil(binding, call);
    base::Result<CallDeadline> refused = deadline(*service, binding, call);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().Message(), "authoritative Link application binding rejected");
  }
  ApplicationBinding retry = good;
  retry.expired_start_retry_only = true;
  retry.deadline_kind = "accept_by";
  retry.deadline_at = now;
  EXPECT_TRUE(deadline(*service, retry, MakeCall("mobile_companion_start")));
  retry.deadline_at = now + 1ns;
  EXPECT_FALSE(deadline(*service, retry, MakeCall("mobile_companion_start")));
}

struct ErrorCase {
  const char* name;
  std::function<Result(ServiceFixture&)> run;
  std::string code;
  std::string message;
  bool retryable;
  std::string effect;
  bool delta = true;
};

std::shared_ptr<Service> WithClock(ServiceFixture& f, std::string type, SessionClock clock) {
  ServiceSetup setup = f.Setup(std::move(type), kAll);
  setup.clock = std::move(clock);
  return f.Make(std::move(setup));
}

std::shared_ptr<Service> Intercepted(ServiceFixture& f, Result answer) {
  auto interceptor = std::make_shared<FakeOperationInterceptor>();
  interceptor->Answer(std::move(answer), true);
  ServiceSetup setup = f.Setup("companion", kAll);
  setup.interceptor = interceptor;
  return f.Make(std::move(setup));
}

Result Scripted(ServiceFixture& f, std::string operation, FakeCaller::Answer answer) {
  f.caller->Script(std::move(answer));
  return f.Make("companion", kAll)->Call(base::Context(), MakeCall(std::move(operation)));
}

Result Handover(std::shared_ptr<Service> service, std::string arguments = "{}") {
  const base::Context ctx =
      WithLiveHandoverExecution(base::Context(), [](const base::Context&) { return Result{}; });
  return service->Call(ctx, MakeCall("mobile_companion_handover", std::move(arguments)));
}

TEST(LinkApiService, EveryErrorOfTheTableComesWithItsFlagsAndADelta) {
  const WallTime t0 = ServiceFixture::Start();
  const ErrorCase cases[] = {
      {"no time at the start",
       [&](ServiceFixture& f) {
         return WithClock(f, "mobile", Scripted({t0, WallTime()}))
             ->Call(base::Context(), MakeCall("session_status"));
       },
       "TIME_REFERENCE_UNAVAILABLE",
       "authenticated time reference unavailable; request was not sent", true, "not_executed"},
      {"no time before sending",
       [&](ServiceFixture& f) {
         return WithClock(f, "mobile", Scripted({t0, t0, WallTime()}))
             ->Call(base::Context(), MakeCall("session_status"));
       },
       "TIME_REFERENCE_UNAVAILABLE",
       "authenticated time reference unavailable; request was not sent", true, "not_executed"},
      {"timeout without time",
       [&](ServiceFixture& f) {
         return WithClock(f, "mobile", Scripted({t0, WallTime()}))
             ->CallWithTimeout(base::Context(), MakeCall("session_status"), 1s);
       },
       "TIME_REFERENCE_UNAVAILABLE", "authenticated time reference unavailable", true,
       "not_executed", false},
      {"handover without time",
       [&](ServiceFixture& f) {
         return Handover(WithClock(f, "mobile", Scripted({t0, t0, WallTime()})));
       },
       "TIME_REFERENCE_UNAVAILABLE", "authenticated time reference unavailable", true,
       "not_executed"},
      {"handover without a continuous limit",
       [&](ServiceFixture& f) {
         std::shared_ptr<Service> service = f.Make("mobile", kAll);
         f.continuous_clock->FailNext();
         return Handover(service);
       },
       "TIME_REFERENCE_UNAVAILABLE", "local handover duration unavailable", true, "not_executed"},
      {"expired",
       [&](ServiceFixture& f) {
         std::shared_ptr<Service> service = f.Make("mobile");
         f.session_clock.Set(t0 + 10min);
         return service->Call(base::Context(), MakeCall("session_status"));
       },
       "SESSION_EXPIRED", "authenticated session has expired", false, "not_executed"},
      {"not in the registry",
       [](ServiceFixture& f) {
         Call call = MakeCall("no_such_operation");
         call.request_id.clear();
         return f.Make("mobile")->Call(base::Context(), call);
       },
       "OPERATION_UNAVAILABLE", "operation is not granted by this endpoint", false, "not_executed"},
      {"not granted",
       [](ServiceFixture& f) {
         return f.Make("mobile")->Call(base::Context(), MakeCall("mobile_camera_capture"));
       },
       "OPERATION_UNAVAILABLE", "operation is not granted by this endpoint", false, "not_executed"},
      {"empty arguments",
       [](ServiceFixture& f) {
         return f.Make("mobile")->Call(base::Context(), MakeCall("session_status", ""));
       },
       "CALL_INVALID", "bounded canonical call required", false, "not_executed"},
      {"cancelled",
       [](ServiceFixture& f) {
         auto [ctx, cancel] = base::Context::WithCancel(base::Context());
         cancel();
         return f.Make("mobile")->Call(ctx, MakeCall("session_status"));
       },
       "CALL_CANCELLED", "call was cancelled before dispatch", false, "not_executed"},
      {"unreadable deadline",
       [](ServiceFixture& f) {
         Call call = MakeCall("session_status");
         call.deadline = "soon";
         return f.Make("mobile")->Call(base::Context(), call);
       },
       "DEADLINE_INVALID", "deadline must be a valid time no more than five minutes ahead", false,
       "not_executed"},
      {"past deadline",
       [&](ServiceFixture& f) {
         Call call = MakeCall("mobile_companion_start");
         call.deadline = FormatTime(t0 - 1s);
         return f.Make("mobile", kAll)->Call(base::Context(), call);
       },
       "DEADLINE_INVALID", "deadline is no longer current", false, "not_executed"},
      {"deadline passed before sending",
       [&](ServiceFixture& f) {
         return WithClock(f, "mobile", Scripted({t0, t0, t0 + 31s}))
             ->Call(base::Context(), MakeCall("session_status"));
       },
       "DEADLINE_INVALID", "deadline elapsed before native dispatch", false, "not_executed"},
      {"bad local timeout",
       [](ServiceFixture& f) {
         return f.Make("mobile")->CallWithTimeout(base::Context(), MakeCall("session_status"), 0s);
       },
       "DEADLINE_INVALID", "local call timeout rejected", false, "not_executed", false},
      {"handover after its deadline",
       [&](ServiceFixture& f) {
         return Handover(WithClock(f, "mobile", Scripted({t0, t0, t0 + 30s})));
       },
       "DEADLINE_INVALID", "handover deadline elapsed before admission", false, "not_executed"},
      {"unknown catalog",
       [](ServiceFixture& f) {
         return f.Make("mobile")->Call(base::Context(),
                                       MakeCall("catalog_get", R"({"catalog":"nope"})"));
       },
       "CATALOG_UNAVAILABLE", "catalog is unavailable for endpoint", false, "not_executed"},
      {"no catalog named",
       [](ServiceFixture& f) {
         return f.Make("mobile")->Call(base::Context(),
                                       MakeCall("catalog_get", R"({"catalog":7})"));
       },
       "ARGUMENTS_INVALID", "catalog is required", false, "not_executed"},
      {"handover with arguments",
       [](ServiceFixture& f) { return Handover(f.Make("mobile", kAll), R"({"x":1})"); },
       "ARGUMENTS_INVALID", "handover takes no arguments", false, "not_executed"},
      {"no endpoint operation",
       [](ServiceFixture& f) {
         return f.Make("companion", kAll)->Call(base::Context(), MakeCall("companion_files_mkdir"));
       },
       "OPERATION_UNSUPPORTED",
       "companion_files_mkdir is catalogued but not implemented by this Companion revision", false,
       "not_executed"},
      {"no routing identity",
       [](ServiceFixture& f) {
         std::shared_ptr<Service> service = f.Make("mobile");
         f.random.FailFrom(0);
         return service->Call(base::Context(), MakeCall("session_status"));
       },
       "RANDOM_UNAVAILABLE", "routing identity unavailable", true, "not_executed"},
      {"no message identity",
       [](ServiceFixture& f) {
         std::shared_ptr<Service> service = f.Make("mobile");
         f.random.FailFrom(1);
         return service->Call(base::Context(), MakeCall("session_status"));
       },
       "RANDOM_UNAVAILABLE", "message identity unavailable", true, "not_executed"},
      {"cancelled while sending",
       [](ServiceFixture& f) {
         return Scripted(f, "companion_exec_run", base::Wrap("relay: %w", base::ErrCanceled));
       },
       "CALL_OUTCOME_UNKNOWN", "call ended after dispatch; endpoint outcome is not confirmed",
       false, "unknown"},
      {"transport failure of a read",
       [](ServiceFixture& f) {
         return Scripted(f, "companion_files_list", base::Error("relay lost"));
       },
       "TRANSPORT_FAILED", "secure endpoint call failed", true, "not_executed"},
      {"transport failure of a change",
       [](ServiceFixture& f) { return Scripted(f, "session_pause", base::Error("relay lost")); },
       "TRANSPORT_FAILED", "secure endpoint call failed", false, "unknown"},
      {"unreadable response",
       [](ServiceFixture& f) {
         return Scripted(f, "session_status", std::string(R"({"type":"request"})"));
       },
       "RESULT_INVALID", "authenticated endpoint result was malformed", false, "unknown"},
      {"endpoint failure",
       [](ServiceFixture& f) {
         return Scripted(
             f, "session_status",
             FakeCaller::Response(
                 R"({"ok":false,"error":{"code":"BUSY","message":"later","retryable":true}})"));
       },
       "BUSY", "later", true, "not_executed"},
      {"endpoint failure without a code",
       [](ServiceFixture& f) {
         return Scripted(f, "session_status",
                         FakeCaller::Response(R"({"ok":false,"error":{"message":"no"}})"));
       },
       "ENDPOINT_FAILED", "no", false, "not_executed"},
      {"partial input",
       [](ServiceFixture& f) {
         return Scripted(
             f, "companion_input_type_text",
             FakeCaller::Response(R"({"ok":false,"error":{"code":"INPUT_INJECTION_PARTIAL"}})"));
       },
       "INPUT_INJECTION_PARTIAL", "", false, "unknown"},
      {"intercepted result without a status url",
       [](ServiceFixture& f) {
         return Intercepted(
                    f, Result{.state = "accepted", .effect = "unknown", .operation_ref = "op-1"})
             ->Call(base::Context(), MakeCall("session_status"));
       },
       "INTERCEPT_RESULT_INVALID", "intercepted operation result was malformed", false, "unknown"},
      {"intercepted progress that is no object",
       [](ServiceFixture& f) {
         Result accepted{.state = "accepted",
                         .effect = "unknown",
                         .operation_ref = "op-1",
                         .status_url = "/op-1"};
         accepted.result.text = "[]";
         return Intercepted(f, accepted)->Call(base::Context(), MakeCall("session_status"));
       },
       "INTERCEPT_RESULT_INVALID", "intercepted operation progress was malformed", false,
       "unknown"},
      {"endpoint catalog result outside its contract",
       [](ServiceFixture& f) {
         Result done{.state = "completed"};
         done.result.text = "{}";
         return Intercepted(f, done)->Call(base::Context(), MakeCall("endpoint_catalog_snapshot"));
       },
       "ENDPOINT_CONTEXT_UNAVAILABLE", "Endpoint catalog operation did not complete.", false,
       "not_executed"},
      {"endpoint confirmation outside its contract",
       [](ServiceFixture& f) {
         return Intercepted(f, Failed("", "NOT_LISTED", "no", false, "not_executed"))
             ->Call(base::Context(), MakeCall("endpoint_catalog_confirm"));
       },
       "ENDPOINT_CONFIRMATION_REJECTED", "Endpoint catalog operation did not complete.", false,
       "not_executed"},
  };
  for (const ErrorCase& c : cases) {
    ServiceFixture f;
    const Result result = c.run(f);
    SCOPED_TRACE(std::string(c.name) + ": " + WriteResult(result));
    EXPECT_EQ(result.request_id, c.name == std::string("not in the registry") ? "" : "agent-1");
    EXPECT_EQ(result.state, "failed");
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, c.code);
    EXPECT_EQ(result.error->message, c.message);
    EXPECT_EQ(result.error->retryable, c.retryable);
    EXPECT_EQ(result.error->effect, c.effect);
    EXPECT_EQ(result.context.has_value(), c.delta);
    if (result.context) EXPECT_NE(result.context->state_revision, 0u);
    EXPECT_TRUE(result.result.empty() && !result.evidence && result.effect.empty() &&
                result.operation_ref.empty() && result.status_url.empty());
  }
}

ordered_json Inner(const FakeCaller::Recorded& recorded) {
  return ordered_json::parse(recorded.request);
}

TEST(LinkApiService, TheInnerRequestCarriesFreshIdentifiersAndTheNextSequence) {
  ServiceFixture f;
  std::shared_ptr<Service> service = f.Make("companion", kAll);
  Call call = MakeCall("companion_files_list", R"({"path":"/tmp"})");
  call.idempotency_key = "idem";
  call.expected_mobile_companion_binding = "binding";
  EXPECT_EQ(service->Call(base::Context(), MakeCall("catalog_list")).state, "completed");
  EXPECT_EQ(
      service->Call(base::Context(), MakeCall("catalog_get", R"({"catalog":"session"})")).state,
      "completed");
  EXPECT_TRUE(f.caller->Calls().empty());
  Result result = service->Call(base::Context(), call);
  EXPECT_EQ(result.state, "completed") << WriteResult(result);
  ASSERT_EQ(f.caller->Calls().size(), 1u);
  const FakeCaller::Recorded sent = f.caller->Calls()[0];
  const ordered_json inner = Inner(sent);
  const std::string request_id = inner["request_id"];
  EXPECT_EQ(sent.request_id, request_id);
  EXPECT_EQ(request_id.size(), 26u);
  EXPECT_TRUE(request_id.starts_with("r-"));
  EXPECT_EQ(sent.category, "files");
  EXPECT_EQ(sent.deadline, ServiceFixture::Start() + 30s);
  const ordered_json& message = inner["companion_message"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : message.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"message_id", "payload", "sequence", "session_id",
                                            "type", "version"}));
  const std::string message_id = message["message_id"];
  EXPECT_EQ(message_id.size(), 26u);
  EXPECT_TRUE(message_id.starts_with("m-"));
  EXPECT_NE(message_id.substr(2), request_id.substr(2));
  EXPECT_EQ(message["sequence"], 101);
  const int64_t deadline_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  (ServiceFixture::Start() + 30s).time_since_epoch())
                                  .count();
  EXPECT_EQ(
      inner.dump(),
      R"({"version":1,"profile":"companion_e2ee_v1","session_id":"session-1","request_id":")" +
          request_id + R"(","category":"files","deadline_unix_ms":)" + std::to_string(deadline_ms) +
          R"(,"type":"request","companion_message":{"message_id":")" + message_id +
          R"(","payload":{"arguments":{"path":"/tmp"},"operation":"files.list"},)"
          R"("sequence":101,"session_id":"session-1","type":"request","version":1}})");

  // The translated arguments go out in the conventional form.
  EXPECT_EQ(
      service->Call(base::Context(), MakeCall("companion_files_list", R"({"path":"/<&>"})")).state,
      "completed");
  ASSERT_EQ(f.caller->Calls().size(), 2u);
  EXPECT_NE(
      f.caller->Calls()[1].request.find(
          R"("payload":{"arguments":{"path":"/\u003c\u0026\u003e"},"operation":"files.list"})"),
      std::string::npos)
      << f.caller->Calls()[1].request;

  // Only the Companion route of a hybrid session carries the call's key and binding.
  ServiceFixture h;
  std::shared_ptr<Service> hybrid = h.Make("hybrid", kAll);
  EXPECT_EQ(hybrid->Call(base::Context(), call).state, "completed");
  EXPECT_EQ(hybrid->Call(base::Context(), MakeCall("session_status")).state, "completed");
  ASSERT_EQ(h.caller->Calls().size(), 2u);
  const ordered_json payload = Inner(h.caller->Calls()[0])["companion_message"]["payload"];
  EXPECT_EQ(payload.dump(), R"({"arguments":{"path":"/tmp"},"expected_target_binding":"binding",)"
                            R"("idempotency_key":"idem","operation":"files.list"})");
  const ordered_json mobile = Inner(h.caller->Calls()[1])["companion_message"];
  EXPECT_EQ(mobile["payload"].dump(), R"({"arguments":{},"operation":"session_status"})");
  EXPECT_EQ(mobile["sequence"], 102);
  EXPECT_EQ(h.caller->Calls()[1].category, "session");
}

TEST(LinkApiService, ACallerThatNeverAnswersEndsAtTheDeadline) {
  struct Case {
    const char* operation;
    bool retryable;
    const char* effect;
  };
  for (const Case& c :
       {Case{"session_pause", false, "unknown"}, Case{"session_status", true, "not_executed"}}) {
    ServiceFixture f;
    std::shared_ptr<Service> service = f.Make("companion", kAll);
    f.caller->Script(FakeCaller::NoAnswer{});
    Result result;
    std::thread call(
        [&] { result = service->CallWithTimeout(base::Context(), MakeCall(c.operation), 5s); });
    ASSERT_TRUE(f.caller->WaitForCalls(1));
    f.continuous_clock->Advance(5s - 1ns);
    // The bound's watcher then sleeps for exactly what is left of the five seconds.
    ASSERT_TRUE(f.continuous_clock->WaitForPending({1ns}));
    f.continuous_clock->Advance(1ns);
    call.join();
    ASSERT_TRUE(result.error) << c.operation;
    EXPECT_EQ(result.error->code, "CALL_OUTCOME_UNKNOWN");
    EXPECT_EQ(result.error->retryable, c.retryable);
    EXPECT_EQ(result.error->effect, c.effect);
    EXPECT_TRUE(result.context);
  }
}

TEST(LinkApiService, TheHandoverFunctionRunsWithinTheDeadlineOnTheContinuousClock) {
  ServiceFixture f;
  std::shared_ptr<Service> service = f.Make("mobile", kAll);
  std::atomic<int> runs = 0;
  bool ended_in_time = false;
  bool still_running_before = false;
  const base::Context ctx =
      WithLiveHandoverExecution(base::Context(), [&](const base::Context& bounded) {
        ++runs;
        f.continuous_clock->Advance(999ms);
        const size_t reads = f.continuous_clock->Reads();
        still_running_before = f.continuous_clock->WaitForReads(reads + 2, 60s) && !bounded.Done();
        f.continuous_clock->Advance(1ms);
        ended_in_time = bounded.WaitFor(60s);
        Result done{.state = "completed"};
        done.result.text = R"({"handover_verified":true})";
        return done;
      });
  Call call = MakeCall("mobile_companion_handover");
  call.deadline = FormatTime(ServiceFixture::Start() + 1s);
  Result result = service->Call(ctx, call);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(still_running_before);
  EXPECT_TRUE(ended_in_time);
  EXPECT_TRUE(f.caller->Calls().empty());
  ASSERT_EQ(result.state, "completed") << WriteResult(result);
  EXPECT_EQ(result.request_id, "agent-1");
  EXPECT_EQ(result.evidence->kind, "operation_result");
  EXPECT_EQ(result.context->endpoint, "companion");
  EXPECT_EQ(result.context->route, "direct");

  // Refused arguments never run the function; without a function the call is sent.
  Result refused = service->Call(ctx, MakeCall("mobile_companion_handover", R"({"now":true})"));
  EXPECT_EQ(refused.error->message, "handover takes no arguments");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(service->Call(base::Context(), MakeCall("mobile_companion_handover")).state,
            "completed");
  ASSERT_EQ(f.caller->Calls().size(), 1u);
  EXPECT_EQ(f.caller->Calls()[0].category, "mobile.companion");
}

TEST(LinkApiService, InterceptorHooksSeeTheCallAndItsDeadline) {
  ServiceFixture f;
  auto interceptor = std::make_shared<FakeOperationInterceptor>();
  Result done{.state = "completed"};
  done.result.text = R"({"a":1})";
  interceptor->Answer(done, true);
  ServiceSetup setup = f.Setup("mobile", kAll);
  setup.interceptor = interceptor;
  std::shared_ptr<Service> service = f.Make(std::move(setup));
  Result result = service->Call(base::Context(), MakeCall("session_status"));
  EXPECT_EQ(WriteResult(result),
            R"({"request_id":"agent-1","state":"completed","result":{"a":1},"evidence":)"
            R"({"kind":"operation_result","observed_at":"2026-12-16T12:00:00Z","source":"mobile"},)"
            R"("context_delta":{"state_revision":1,"observed_at":"2026-12-16T12:00:00Z",)"
            R"("endpoint":"mobile","route":"direct"}})");
  ASSERT_EQ(interceptor->Deadlines().size(), 1u);
  EXPECT_EQ(interceptor->Deadlines()[0].at, ServiceFixture::Start() + 30s);
  EXPECT_TRUE(f.caller->Calls().empty());
  ASSERT_TRUE(service->PrepareResponseDelivery(base::Context(), MakeCall("x"), "bytes"));
  EXPECT_EQ(interceptor->Responses(), std::vector<std::string>{"bytes"});
  service->ChannelClosed(ApplicationBinding{});
  EXPECT_EQ(interceptor->ClosedChannels(), 1u);
  auto [admitted, retained] =
      service->CallWithAdmission(base::Context(), MakeCall("session_status"), nullptr);
  EXPECT_EQ(admitted.state, "completed");
  EXPECT_FALSE(retained);
}

TEST(LinkApiService, TheCatalogOperationsAreAnsweredLocally) {
  ServiceFixture f;
  std::shared_ptr<Service> service = f.Make("hybrid", kAll);
  Result list = service->Call(base::Context(), MakeCall("catalog_list"));
  ASSERT_EQ(list.state, "completed");
  EXPECT_EQ(list.evidence->kind, "catalog");
  EXPECT_EQ(list.evidence->source, "hybrid");
  EXPECT_EQ(list.evidence->observed_at, "2026-12-16T12:00:01Z") << "the computer's wall clock";
  EXPECT_TRUE(list.result.text.starts_with(R"({"catalogs":[{"id":"session")")) << list.result.text;
  // The discovery that answered it made the session's first finalisation.
  EXPECT_TRUE(list.context->endpoint.empty());
  Result get =
      service->Call(base::Context(), MakeCall("catalog_get", R"({"Catalog":"companion.exec"})"));
  ASSERT_EQ(get.state, "completed") << WriteResult(get);
  EXPECT_NE(get.result.text.find(R"("companion_exec_run")"), std::string::npos);
  EXPECT_TRUE(f.caller->Calls().empty());
}

TEST(LinkApiService, DiscoveryReportsTheContextWithoutMovingIt) {
  ServiceFixture f;
  std::shared_ptr<Service> service = f.Make("mobile", kAll);
  base::Result<agentapi::Discovery> first = service->Discovery();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->context_delta.text,
            R"({"state_revision":1,"observed_at":"2026-12-16T12:00:00Z","endpoint":"mobile",)"
            R"("route":"direct"})");
  EXPECT_EQ(first->session.expires_at, "2026-12-16T12:10:00Z");
  base::Result<agentapi::Discovery> second = service->Discovery();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->context_delta.text,
            R"({"state_revision":1,"observed_at":"2026-12-16T12:00:00Z"})");
}

class CountingAdmission final : public OperationAdmission {
 public:
  void Release() override { ++releases; }
  int releases = 0;
};

TEST(LinkApiService, AnAdmissionIsNeverRetainedOrReleasedHere) {
  ServiceFixture f;
  std::shared_ptr<Service> service = f.Make("mobile");
  auto admission = std::make_shared<CountingAdmission>();
  auto [result, retained] =
      service->CallWithAdmission(base::Context(), MakeCall("session_status"), admission);
  EXPECT_EQ(result.state, "completed");
  EXPECT_FALSE(retained);
  EXPECT_EQ(admission->releases, 0);
}

TEST(LinkApiService, ResultsAreAttributedToTheirEndpointAndMarkedAsAgentInput) {
  ServiceFixture f;
  std::shared_ptr<Service> service = f.Make("hybrid", kAll);
  EXPECT_EQ(service->Call(base::Context(), MakeCall("session_status")).evidence->source, "mobile");
  Result typed =
      service->Call(base::Context(), MakeCall("companion_input_type_text", R"({"text":"hi"})"));
  ASSERT_EQ(typed.state, "completed") << WriteResult(typed);
  EXPECT_EQ(typed.evidence->source, "companion");
  EXPECT_EQ(WriteContextDelta(*typed.context),
            R"({"state_revision":2,"observed_at":"2026-12-16T12:00:00Z","input":)"
            R"({"operation":"companion_input_type_text","source":"agent"},"endpoint":"companion",)"
            R"("route":"via_mobile","cleared":["active_window","input","screen","windows"]})");
  ASSERT_EQ(f.caller->Calls().size(), 2u);
  EXPECT_EQ(f.caller->Calls()[1].category, "input");
}

}  // namespace
}  // namespace linkapi
