// A product session's canonical calls, discovery, catalogs, lifetime and close, against the test
// Companion after a real login: what the Companion receives is compared byte for byte with the
// request the call must become.

#include "companion-e2ee/csplinkruntime/product_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "companion-e2ee/csplinkruntime/product_session_fixture.h"

namespace csplinkruntime {
namespace {

using namespace std::chrono_literals;
using testing::Text;

class ProductSessionTest : public testing::ProductSessionFixture {};

struct Want {
  std::string state = "completed";
  std::string code;
  std::string message;
  std::string effect;
  std::string request_id;  // the call's own when empty
  // The call request the Companion must see, with "ID" for the call's identifier; none when the
  // call must not reach it.
  std::string sent;
};

void Expect(const linkapi::Result& got, const linkapi::Call& call, const Want& want) {
  EXPECT_EQ(got.request_id, want.request_id.empty() ? call.request_id : want.request_id);
  EXPECT_EQ(got.state, want.state);
  if (want.state == "failed") {
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->code, want.code);
    EXPECT_EQ(got.error->message, want.message);
    EXPECT_EQ(got.error->effect, want.effect);
    EXPECT_FALSE(got.error->retryable);
    EXPECT_TRUE(got.result.empty());
    EXPECT_TRUE(got.effect.empty());
  } else {
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.result.text, R"({"ok":true})");
  }
}

std::string WithID(std::string text, const std::string& id) {
  for (size_t at = text.find("ID"); at != std::string::npos; at = text.find("ID", at + id.size())) {
    text.replace(at, 2, id);
  }
  return text;
}

TEST_F(ProductSessionTest, CallsBecomeTypedCallRequests) {
  ASSERT_NO_FATAL_FAILURE(OpenSession());
  const std::string key = "idempotency-key-0001";
  const std::string invalid_call = "bounded canonical call required";
  const struct Row {
    const char* name;
    std::string request_id = "";  // "auto" unless given
    std::string operation;
    std::string arguments = "{}";
    std::string deadline = "";
    std::string key = "";
    Want want;
  } rows[] = {
      {.name = "read-only, no deadline, no key: neither is sent",
       .operation = "companion_system_info",
       .want = {.sent =
                    R"({"request_id":"ID","operation":"companion_system_info","arguments":{}})"}},
      {.name = "read-only with a deadline and a key: both are sent",
       .operation = "companion_system_info",
       .arguments = "{ \"note\" : \"a<b&c>\", \"n\": 1.50 }",
       .deadline = "2026-12-16T20:00:05.25Z",
       .key = key,
       .want = {.sent = R"({"request_id":"ID","operation":"companion_system_info",)"
                        R"("arguments":{"note":"a\u003cb\u0026c\u003e","n":1.50},)"
                        R"("deadline":{"kind":"controller_wait_until","unix_ms":1797451205250},)"
                        R"("idempotency_key":"idempotency-key-0001"})"}},
      {.name = "escapes and white space inside strings stay, line separators are escaped",
       .operation = "companion_system_info",
       .arguments = "{ \"s\" : \"x y\\\"<\\\\\" ,\n\"t\" : \"\xE2\x80\xA8|\xE2\x80\xA9\" }",
       .want = {.sent = R"({"request_id":"ID","operation":"companion_system_info",)"
                        R"("arguments":{"s":"x y\"\u003c\\","t":"\u2028|\u2029"}})"}},
      {.name = "a waiting operation waits on the controller",
       .operation = "context_events",
       .deadline = "2026-12-16T20:00:05Z",
       .want = {.sent = R"({"request_id":"ID","operation":"context_events","arguments":{},)"
                        R"("deadline":{"kind":"controller_wait_until","unix_ms":1797451205000}})"}},
      {.name = "a mutating operation executes by its deadline",
       .operation = "companion_files_write",
       .deadline = "2026-12-16T21:00:05+01:00",
       .key = key,
       .want = {.sent = R"({"request_id":"ID","operation":"companion_files_write","arguments":{},)"
                        R"("deadline":{"kind":"execute_by","unix_ms":1797451205000},)"
                        R"("idempotency_key":"idempotency-key-0001"})"}},
      {.name = "the Companion start is accepted by its deadline",
       .operation = "mobile_companion_start",
       .deadline = "2026-12-16T20:00:05Z",
       .key = key,
       .want = {.sent = R"({"request_id":"ID","operation":"mobile_companion_start","arguments":{},)"
                        R"("deadline":{"kind":"accept_by","unix_ms":1797451205000},)"
                        R"("idempotency_key":"idempotency-key-0001"})"}},
      {.name = "empty request identifier",
       .request_id = "-",
       .operation = "companion_system_info",
       .want = {"failed", "CALL_INVALID", invalid_call, "not_executed", "rejected"}},
      {.name = "request identifier of 129 bytes",
       .request_id = std::string(129, 'r'),
       .operation = "companion_system_info",
       .want = {"failed", "CALL_INVALID", invalid_call, "not_executed"}},
      {.name = "empty arguments",
       .operation = "companion_system_info",
       .arguments = "",
       .want = {"failed", "CALL_INVALID", invalid_call, "not_executed"}},
      {.name = "arguments that are not JSON",
       .operation = "no_such_operation",
       .arguments = "{\"a\":",
       .want = {"failed", "CALL_INVALID", invalid_call, "not_executed"}},
      {.name = "operation outside the registry",
       .operation = "no_such_operation",
       .want = {"failed", "CALL_INVALID", "operation is not present in the canonical registry",
                "not_executed"}},
      {.name = "mutating operation without a key",
       .operation = "companion_files_write",
       .deadline = "2026-12-16T20:00:05Z",
       .want = {"failed", "CALL_INVALID", "mutating operation requires idempotency key",
                "not_executed"}},
      {.name = "waiting operation without a deadline",
       .operation = "operation_wait",
       .want = {"failed", "CALL_INVALID", "operation requires explicit deadline", "not_executed"}},
      {.name = "mutating operation without a deadline",
       .operation = "companion_files_write",
       .key = key,
       .want = {"failed", "CALL_INVALID", "operation requires explicit deadline", "not_executed"}},
      {.name = "a deadline that is no time",
       .operation = "companion_system_info",
       .deadline = "tomorrow",
       .want = {"failed", "CALL_INVALID", "deadline is invalid", "not_executed"}},
      {.name = "a deadline one second before the epoch",
       .operation = "companion_system_info",
       .deadline = "1969-12-31T23:59:59Z",
       .want = {"failed", "CALL_INVALID", "deadline is invalid", "not_executed"}},
      {.name = "a deadline 0.9 ms after the epoch is 0 ms, which the protocol refuses",
       .operation = "companion_system_info",
       .deadline = "1970-01-01T00:00:00.0009Z",
       .want = {"failed", "CALL_INVALID", "canonical call request rejected", "not_executed"}},
      {.name = "a key the protocol refuses",
       .operation = "companion_system_info",
       .key = "short",
       .want = {"failed", "CALL_INVALID", "canonical call request rejected", "not_executed"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    linkapi::Call call = CallOf(row.operation, row.arguments);
    if (row.request_id == "-") call.request_id.clear();
    if (!row.request_id.empty() && row.request_id != "-") call.request_id = row.request_id;
    call.deadline = row.deadline;
    call.idempotency_key = row.key;
    const size_t before = CallPayloads(*primary_).size();
    Expect(session_->Call(base::Context::Background(), call), call, row.want);
    const std::vector<std::string> sent = CallPayloads(*primary_);
    if (row.want.sent.empty()) {
      EXPECT_EQ(sent.size(), before);
    } else {
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back(), WithID(row.want.sent, call.request_id));
    }
  }
}

TEST_F(ProductSessionTest, CallWithTimeoutSetsTheDeadlineFromTheSessionClock) {
  ASSERT_NO_FATAL_FAILURE(OpenSession());
  const std::string unavailable = "local authenticated call deadline unavailable";
  const struct {
    std::chrono::nanoseconds timeout;
    bool with_deadline;
    uint64_t unix_ms;  // 0: refused
  } rows[] = {
      {0ns, false, 0},
      {-1ns, false, 0},
      {1ns, false, 1797451200000},
      {300s, false, 1797451500000},
      {300s + 1ns, false, 0},
      {20s, true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.timeout.count());
    linkapi::Call call = CallOf("companion_system_info");
    if (row.with_deadline) call.deadline = "2026-12-16T20:00:05Z";
    const size_t before = CallPayloads(*primary_).size();
    const linkapi::Result got =
        session_->CallWithTimeout(base::Context::Background(), call, row.timeout);
    if (row.unix_ms == 0) {
      Expect(got, call, {"failed", "DEADLINE_INVALID", unavailable, "not_executed"});
      EXPECT_EQ(CallPayloads(*primary_).size(), before);
      continue;
    }
    Expect(got, call, {});
    EXPECT_EQ(CallPayloads(*primary_).back(),
              R"({"request_id":")" + call.request_id +
                  R"(","operation":"companion_system_info","arguments":{},"deadline":)"
                  R"({"kind":"controller_wait_until","unix_ms":)" +
                  std::to_string(row.unix_ms) + "}}");
  }
  linkapi::Call bound = CallOf("companion_system_info");
  bound.application_binding = std::make_shared<linkapi::ApplicationBinding>();
  Expect(session_->CallWithTimeout(base::Context::Background(), bound, 20s), bound,
         {"failed", "DEADLINE_INVALID", unavailable, "not_executed"});

  session_wall_.Set(continuous::WallTime());
  linkapi::Call zero = CallOf("companion_system_info");
  Expect(session_->CallWithTimeout(base::Context::Background(), zero, 20s), zero,
         {"failed", "TIME_REFERENCE_UNAVAILABLE", unavailable, "not_executed"});
}

// What the Companion answers must be its result for that very request.
TEST_F(ProductSessionTest, AnAnswerThatIsNoResultForTheCallIsRejected) {
  const struct {
    const char* name;
    companionapp::ApplicationOptions options;
    Want want;
  } rows[] = {
      // The protocol check of the application client already refuses this one, which ends the
      // channel: nothing is known of what ran.
      {"another request_id",
       {.call_result_request_id = "call-999"},
       {"failed", "APPLICATION_TRANSPORT_FAILED", "authenticated application channel unavailable",
        "unknown"}},
      {"no result",
       {.call_result_not_a_result = true},
       {"failed", "APPLICATION_RESPONSE_INVALID", "authenticated application response rejected",
        "unknown"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    // Discovery during adoption is answered normally: only calls meet the option.
    companionapp::ApplicationOptions options = row.options;
    ASSERT_NO_FATAL_FAILURE(OpenSession(options));
    const linkapi::Call call = CallOf("companion_system_info");
    Expect(session_->Call(base::Context::Background(), call), call, row.want);
  }
}

TEST(ProductCallResultTest, OnlyAResultForTheRequestCounts) {
  const struct {
    std::string payload;
    bool accepted;
  } rows[] = {
      {R"({"request_id":"r-1","state":"completed","result":{"a":1}})", true},
      {R"({"REQUEST_ID":"r-1","State":"failed","extra":[1,2]})", true},
      {R"({"request_id":"r-2","state":"completed"})", false},
      {R"({"request_id":"R-1","state":"completed"})", false},
      {R"({"state":"completed"})", false},
      {R"({"request_id":"r-1","evidence":{"kind":"k","observed_at":"t","source":7}})", false},
      {R"(["r-1"])", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    auto got = decodeProductCallResult(base::AsBytes(row.payload), "r-1");
    EXPECT_EQ(got.has_value(), row.accepted);
  }
}

TEST_F(ProductSessionTest, DiscoveryCatalogsAndLifetime) {
  ASSERT_NO_FATAL_FAILURE(OpenSession());
  auto discovery = session_->Discovery();
  ASSERT_TRUE(discovery) << discovery.error().Message();
  EXPECT_EQ(discovery->endpoint.id, "companion-1");
  auto catalog = session_->Catalog("companion.system");
  ASSERT_TRUE(catalog) << catalog.error().Message();
  EXPECT_EQ(catalog->catalog.id, "companion.system");
  EXPECT_EQ(Text(session_->Catalog("no.such.catalog")),
            "portable Link product Catalog unavailable");

  auto info = session_->Info();
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (ProductSessionInfo{"session-1", "companion:companion-1", "2026-12-16T21:00:00Z",
                                       "opaque_framed_relay_v2"}));
  EXPECT_EQ(session_->Remaining(), 1h);
  session_wall_.Advance(59min + 59s);
  EXPECT_EQ(session_->Remaining(), 1s);
  session_wall_.Advance(1s);
  EXPECT_EQ(session_->Remaining(), 0s);
  session_wall_.Advance(1h);
  EXPECT_EQ(session_->Remaining(), 0s);
}

TEST_F(ProductSessionTest, AnExpiryThatIsNoTimeLeavesNothing) {
  edit_info_ = [](ProductSessionInfo& info) { info.ExpiresAt = "2026-12-16 21:00:00"; };
  ASSERT_NO_FATAL_FAILURE(OpenSession());
  EXPECT_EQ(session_->Remaining(), 0s);
}

TEST_F(ProductSessionTest, AClosedSessionRefusesAtRoutingAndClosesOnce) {
  ASSERT_NO_FATAL_FAILURE(OpenSession());
  EXPECT_EQ(Text(session_->Close()), "ok");
  // Routing comes before the registry: an operation it lacks fails as a closed channel.
  const linkapi::Call call = CallOf("no_such_operation");
  Expect(session_->Call(base::Context::Background(), call), call,
         {"failed", "APPLICATION_TRANSPORT_FAILED", "authenticated application channel unavailable",
          "not_executed"});
  EXPECT_EQ(Text(session_->Info()), "portable Link product session unavailable");
  EXPECT_EQ(session_->Remaining(), 0s);
  EXPECT_EQ(Text(session_->Discovery()), "portable Link product Discovery unavailable");
  EXPECT_EQ(Text(session_->request(base::Context::Background(), cspapplication::kDiscovery,
                                   base::AsBytes(std::string_view("{}")))),
            "portable Link product Application unavailable");
  EXPECT_EQ(Text(session_->nextProductRequestID()),
            "portable Link product request identity unavailable");
  // The package went with the first close; the second returns its result and closes nothing.
  EXPECT_FALSE(std::filesystem::exists(run_dir_));
  EXPECT_EQ(Text(session_->Close()), "ok");
  primary_->serve.join();
  EXPECT_EQ(Text(primary_->served), "ok");
}

TEST_F(ProductSessionTest, CallsRouteToTheDirectCompanionOnlyWhenOneIsHeld) {
  const struct {
    std::string operation;
    std::string arguments;
    bool direct;
  } rows[] = {
      {"companion_system_info", "{}", true},
      {"artifact_read", R"({"artifact_ref":"companion:artifact-1"})", true},
      {"artifact_stat", R"({"ARTIFACT_REF":"companion:artifact-1"})", true},
      {"artifact_read", R"({"artifact_ref":"mobile:artifact-1"})", false},
      {"artifact_read", R"({"artifact_ref":["companion:artifact-1"]})", false},
      {"mobile_status_get", "{}", false},
  };
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "with a direct client" : "without");
    TearDown();
    if (held) {
      ASSERT_NO_FATAL_FAILURE(OpenSession({}, companionapp::ApplicationOptions{}));
    } else {
      ASSERT_NO_FATAL_FAILURE(OpenSession());
    }
    for (const auto& row : rows) {
      SCOPED_TRACE(row.operation + " " + row.arguments);
      const size_t primary = CallPayloads(*primary_).size();
      const size_t direct = held ? CallPayloads(*direct_).size() : 0;
      linkapi::Call call = CallOf(row.operation, row.arguments);
      EXPECT_EQ(session_->Call(base::Context::Background(), call).state, "completed");
      const bool went_direct = held && CallPayloads(*direct_).size() == direct + 1;
      EXPECT_EQ(went_direct, held && row.direct);
      EXPECT_EQ(CallPayloads(*primary_).size(), primary + (went_direct ? 0 : 1));
    }
    // Discovery and catalogs always ask the primary route.
    const size_t primary = primary_->companion->requests().size();
    const size_t direct = held ? direct_->companion->requests().size() : 0;
    ASSERT_TRUE(session_->Discovery());
    ASSERT_TRUE(session_->Catalog("companion.system"));
    EXPECT_EQ(primary_->companion->requests().size(), primary + 2);
    if (held) EXPECT_EQ(direct_->companion->requests().size(), direct);
  }
}

}  // namespace
}  // namespace csplinkruntime
