/*
 * Checks the JSON form of a telemetry record in both directions. ParseMessage is fed accepted and
 * rejected texts, and EncodeMessage output is compared as text, counted with a separate JSON
 * parser and read back through ParseMessage.
 */
#include "stream-tools/cmd/control/message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace control {
namespace {

TEST(MessageTest, ReadsKnownKeysAndIgnoresOthers) {
  auto record = ParseMessage(
      R"({"type":"stats","fps":29.5,"frames":900,"rtpDropped":3,"bufferMs":-5,"videoActive":false,
          "latencyValuesMs":[1,2.5],"name":"x","unknown":{"a":[1]},"error":null,"codec":"vp9",
          "videoGeneration":18446744073709551615})");
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(record->type, "stats");
  EXPECT_DOUBLE_EQ(record->fps, 29.5);
  EXPECT_EQ(record->frames, 900u);
  EXPECT_EQ(record->rtpDropped, 3u);
  EXPECT_EQ(record->bufferMs, -5);
  // An empty optional never equals false, so this also proves the member was set; line for line it
  // differs from the absent case below.
  EXPECT_EQ(record->videoActive, false);
  EXPECT_EQ(record->latencyValuesMs, (std::vector<double>{1, 2.5}));
  // The largest uint64_t must survive exactly, which a detour through double would not allow.
  EXPECT_EQ(record->videoGeneration, UINT64_MAX);
  EXPECT_EQ(record->error, "");
  EXPECT_FALSE(ParseMessage(R"({"type":"x"})")->videoActive.has_value());
}

TEST(MessageTest, AMemberOfTheWrongTypeMakesTheRecordUnreadable) {
  // Each text breaks one rule: 9223372036854775808 is one above the int64_t maximum, 30.0 is a
  // fraction form given to an integer member, 1e999 overflows a double, and the last has text
  // after the object.
  const char* cases[] = {
      R"({"type":1})",
      R"({"enabled":"true"})",
      R"({"frames":-1})",
      R"({"frames":1.5})",
      R"({"bufferMs":9223372036854775808})",
      R"({"targetFps":30.0})",
      R"({"fps":"30"})",
      R"({"videoActive":0})",
      R"({"decodeValuesMs":[1,"2"]})",
      R"({"decodeValuesMs":{"a":1}})",
      R"({"fps":1e999})",
      R"([{"type":"stats"}])",
      R"("stats")",
      R"({"type":"stats"} x)",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto record = ParseMessage(text);
    ASSERT_FALSE(record);
    EXPECT_TRUE(base::Is(record.error(), ErrUnreadableRecord));
  }
}

TEST(MessageTest, WritesEveryMemberInRecordOrderAndReadsItBack) {
  message record;
  record.type = "latency-stats";
  record.latencyValuesMs = {3, 4};
  std::string text = EncodeMessage(record);
  EXPECT_EQ(
      text.rfind(R"({"type":"latency-stats","enabled":false,"codec":"","hardware":false,)", 0), 0u)
      << text;
  // Whole doubles keep a fraction part (3.0), while integer members such as decodeSamples do not.
  EXPECT_NE(text.find(R"("latencyValuesMs":[3.0,4.0],"decodeSamples":0,)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"(,"error":""})")) << text;
  auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed.size(), 68u) << "the three members written only when set are left out";

  record.videoGeneration = 7;
  record.icePolicy = "relay-udp";
  record.videoActive = false;
  text = EncodeMessage(record);
  EXPECT_EQ(text.rfind(R"({"videoGeneration":7,"icePolicy":"relay-udp","videoActive":false,)", 0),
            0u);
  EXPECT_EQ(nlohmann::json::parse(text).size(), 71u);
  auto back = ParseMessage(text);
  ASSERT_TRUE(back);
  // Comparing the two encodings covers every JSON member at once, without an equality operator on
  // the record.
  EXPECT_EQ(EncodeMessage(*back), text);
}

}  // namespace
}  // namespace control
