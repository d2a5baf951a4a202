#include "TWStreamNative/NativeView/control_record.h"

#include <gtest/gtest.h>

namespace NativeView {
namespace {

ControlRecord Parse(std::string_view json, bool owned = true) {
  return ParseControlRecord(base::AsBytes(json), owned);
}

TEST(ControlRecordTest, CursorModeNeedsABooleanMember) {
  EXPECT_TRUE(
      std::get<CursorModeAction>(Parse(R"({"type":"cursor-mode","embedded":true})")).embedded);
  EXPECT_TRUE(
      std::holds_alternative<IgnoredControl>(Parse(R"({"type":"cursor-mode","embedded":1})")));
  EXPECT_TRUE(std::holds_alternative<IgnoredControl>(Parse(R"({"type":"cursor-mode"})")));
}

TEST(ControlRecordTest, CursorShapeWithoutVisibleIsIgnored) {
  EXPECT_TRUE(std::holds_alternative<IgnoredControl>(
      Parse(R"({"type":"cursor-shape","png":"AQID","hotX":1,"hotY":2})")));
  EXPECT_TRUE(
      std::holds_alternative<IgnoredControl>(Parse(R"({"type":"cursor-shape","visible":"yes"})")));
}

TEST(ControlRecordTest, CursorShapeReadsItsMembersWithDefaults) {
  auto full = std::get<CursorShapeAction>(Parse(
      R"({"type":"cursor-shape","visible":true,"png":"AQID","hotX":4,"hotY":6,"sourceScale":2.5,)"
      R"("kind":"ibeam","inkHeight":17,"pixelExact":true})"));
  ASSERT_TRUE(full.visible && full.shape);
  EXPECT_EQ(*full.shape, (MacCursorPresentation{{1, 2, 3}, 4, 6, "ibeam", 17, 2.5, true}));

  auto defaults = std::get<CursorShapeAction>(
      Parse(R"({"type":"cursor-shape","visible":true,"png":"AQID","hotX":0,"hotY":3,)"
            R"("kind":5,"inkHeight":"tall","pixelExact":1})"));
  ASSERT_TRUE(defaults.shape);
  EXPECT_EQ(*defaults.shape, (MacCursorPresentation{{1, 2, 3}, 0, 3, "", 0, 1.0, false}));
}

TEST(ControlRecordTest, SourceScaleThatIsNotPositiveBecomesOne) {
  for (const char* scale : {"0", "-2", "\"big\""}) {
    std::string json = std::string(R"({"type":"cursor-shape","visible":true,"png":"AQID",)") +
                       R"("hotX":1,"hotY":1,"sourceScale":)" + scale + "}";
    auto action = std::get<CursorShapeAction>(Parse(json));
    ASSERT_TRUE(action.shape) << scale;
    EXPECT_EQ(action.shape->sourceScale, 1.0) << scale;
  }
}

TEST(ControlRecordTest, VisibleShapeWithoutUsableImageKeepsTheStoredShape) {
  const char* records[] = {
      R"({"type":"cursor-shape","visible":true,"png":"AQID","hotY":2})",
      R"({"type":"cursor-shape","visible":true,"png":"AQID","hotX":1.5,"hotY":2})",
      R"({"type":"cursor-shape","visible":true,"png":"AQ ID","hotX":1,"hotY":2})",
      R"({"type":"cursor-shape","visible":true,"hotX":1,"hotY":2})",
      R"({"type":"cursor-shape","visible":false,"png":"AQID","hotX":1,"hotY":2})",
  };
  for (const char* json : records) {
    auto action = std::get<CursorShapeAction>(Parse(json));
    EXPECT_FALSE(action.shape) << json;
  }
}

TEST(ControlRecordTest, WindowVisibleDependsOnOwnership) {
  EXPECT_TRUE(
      std::get<WindowVisibleAction>(Parse(R"({"type":"window-visible","visible":true})")).visible);
  EXPECT_TRUE(std::holds_alternative<IgnoredControl>(
      Parse(R"({"type":"window-visible","visible":true})", /*owned=*/false)));
  EXPECT_TRUE(std::holds_alternative<IgnoredControl>(Parse(R"({"type":"window-visible"})")));
}

TEST(ControlRecordTest, OnlyJsonObjectsAreRecords) {
  for (const char* body : {"[]", "1", "nul", "{\"type\":", "\xff\xfe"}) {
    EXPECT_TRUE(std::holds_alternative<MalformedControl>(Parse(body))) << body;
  }
}

TEST(ControlRecordTest, StrictBase64) {
  EXPECT_EQ(DecodeStrictBase64("AQID"), (base::Bytes{1, 2, 3}));
  EXPECT_EQ(DecodeStrictBase64("AQI="), (base::Bytes{1, 2}));
  EXPECT_EQ(DecodeStrictBase64("AQ=="), (base::Bytes{1}));
  EXPECT_EQ(DecodeStrictBase64("+/+/"), (base::Bytes{0xFB, 0xFF, 0xBF}));
  EXPECT_EQ(DecodeStrictBase64(""), base::Bytes{});
  for (const char* bad : {"AQI", "AQID\n", "A=ID", "AQ=D", "-_-_", "AQ==AQID", "AQ I"}) {
    EXPECT_FALSE(DecodeStrictBase64(bad)) << bad;
  }
}

}  // namespace
}  // namespace NativeView
