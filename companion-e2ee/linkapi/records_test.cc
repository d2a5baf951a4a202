#include "companion-e2ee/linkapi/records.h"

#include <gtest/gtest.h>

#include <chrono>

namespace linkapi {
namespace {

using std::chrono::nanoseconds;

TEST(LinkApiService, AResultWritesOnlyWhatItHolds) {
  Result result{.request_id = "a", .state = "completed"};
  result.context = ContextDelta{.state_revision = 1, .observed_at = "2026-01-02T03:04:05Z"};
  result.context->input.emplace();
  EXPECT_EQ(WriteResult(result),
            R"({"request_id":"a","state":"completed","context_delta":{"state_revision":1,)"
            R"("observed_at":"2026-01-02T03:04:05Z"}})");
  result.context->transport_changed = false;
  result.context->cleared = {"input"};
  EXPECT_EQ(WriteContextDelta(*result.context),
            R"({"state_revision":1,"observed_at":"2026-01-02T03:04:05Z",)"
            R"("transport_changed":false,"cleared":["input"]})");
}

TEST(LinkApiService, AnErrorAlwaysWritesItsFlagAndEscapesMarkup) {
  Result result = Failed("r<1>", kCallInvalid);
  EXPECT_EQ(WriteResult(result),
            R"({"request_id":"r\u003c1\u003e","state":"failed","error":{"code":"CALL_INVALID",)"
            R"("message":"bounded canonical call required","retryable":false,)"
            R"("effect":"not_executed"}})");
}

TEST(LinkApiService, ACallIsReadLenientlyAndNeverCarriesInProcessBindings) {
  base::Result<Call> call =
      ReadCall(R"({"REQUEST_ID":"x","Operation":"session_status","arguments":{ "a" : 1.50 },)"
               R"("expected_mobile_companion_binding":"b","ExpectedMobileCompanionBinding":"b",)"
               R"("application_binding":{},"unknown":true})");
  ASSERT_TRUE(call) << call.error().Message();
  EXPECT_EQ(call->request_id, "x");
  EXPECT_EQ(call->operation, "session_status");
  EXPECT_EQ(call->arguments.text, R"({ "a" : 1.50 })");
  EXPECT_TRUE(call->expected_mobile_companion_binding.empty());
  EXPECT_EQ(call->application_binding, nullptr);
  EXPECT_FALSE(ReadCall("[1]"));
}

TEST(LinkApiService, TimesAreUtcWithTrailingZerosDropped) {
  const WallTime base = std::chrono::sys_days(std::chrono::year(2026) / 12 / 16);
  EXPECT_EQ(FormatTime(base), "2026-12-16T00:00:00Z");
  EXPECT_EQ(FormatTime(base + nanoseconds(500000000)), "2026-12-16T00:00:00.5Z");
  EXPECT_EQ(FormatTime(base + nanoseconds(1)), "2026-12-16T00:00:00.000000001Z");
  EXPECT_EQ(FormatTimeSeconds(base + nanoseconds(999999999)), "2026-12-16T00:00:00Z");

  struct Case {
    const char* text;
    std::optional<WallTime> want;
  };
  const Case cases[] = {
      {"2026-12-16T00:00:00Z", base},
      {"2026-12-16T00:00:00.000000001Z", base + nanoseconds(1)},
      {"2026-12-16T01:30:00+01:30", base},
      {"2026-12-15T23:00:00-01:00", base},
      {"2026-12-16t00:00:00.5z", base + nanoseconds(500000000)},
      {"2026-12-16T00:00:00.0000000001Z", std::nullopt},
      {"2026-12-16T00:00:00.Z", std::nullopt},
      {"2026-12-16T00:00:00", std::nullopt},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2026-12-16T24:00:00Z", std::nullopt},
      {"2026-12-16 00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTime(c.text), c.want) << c.text;
}

TEST(LinkApiService, ValidJsonIsOneValueAndNothingAfterIt) {
  EXPECT_TRUE(ValidJSON("null"));
  EXPECT_TRUE(ValidJSON(" {\"a\":[1,2]} \n"));
  EXPECT_FALSE(ValidJSON(""));
  EXPECT_FALSE(ValidJSON("{} {}"));
  EXPECT_FALSE(ValidJSON("{\"a\":"));
  EXPECT_TRUE(ValidJSON(std::string(100000, '[') + std::string(100000, ']')));
}

}  // namespace
}  // namespace linkapi
