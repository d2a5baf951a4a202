// The control window's command lines, decoded strictly at each of their three levels.
#include "companion-e2ee/cmd/tw-link/media/media_command_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace twlink {
namespace {

// Accepts one settings line and one control line, then goes through lines that each break one
// rule.
TEST(MediaCommand, CommandLinesDecodeStrictlyAtEachLevel) {
  base::Result<mediaCommandPayload> settings = decodeMediaCommandLine(
      R"({"type":"command","payload":{"action":"settings","codec":"vp8","fps":60,)"
      R"("bitrate_mbps":8,"buffer_ms":0,"capture":"native-dxgi"}})");
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_EQ(settings->action, "settings");
  EXPECT_EQ(settings->codec, "vp8");
  EXPECT_EQ(settings->fps, 60);
  // A payload without the "control" key leaves the raw member empty.
  EXPECT_TRUE(settings->control.empty());

  base::Result<mediaCommandPayload> control = decodeMediaCommandLine(
      R"({"type":"command","payload":{"action":"control","control":{"audioVolume": 70}}})");
  ASSERT_TRUE(control);
  // The space after the colon is gone: the raw member holds compact text, not the bytes as sent.
  EXPECT_EQ(control->control.text, R"({"audioVolume":70})");

  // Covers unknown and repeated keys, wrong types, a second object after the first and excess
  // length. In the last line the action alone fills the 65536 bytes, so the text around it exceeds
  // the limit.
  const std::string refused[] = {
      "",
      R"({"type":"command","payload":{},"extra":1})",
      R"({"type":"command","payload":{"action":"settings","volume":1}})",
      R"({"type":"state","payload":{}})",
      R"({"type":"command","payload":[]})",
      R"({"type":"command","payload":{"fps":"30"}})",
      R"({"type":"command","payload":{}} {})",
      R"({"type":"command","payload":{},"type":"command"})",
      R"({"type":"command","payload":{"action":")" + std::string(kMediaCommandMaxLine, 'a') +
          R"("}})",
  };
  for (const std::string& line : refused) {
    base::Result<mediaCommandPayload> decoded = decodeMediaCommandLine(line);
    // Cuts the failure message short for the oversized line.
    ASSERT_FALSE(decoded) << line.substr(0, 80);
    EXPECT_TRUE(base::Is(decoded.error(), cspapplication::ErrMediaSignaling));
  }
}

// Ranges and the one-field rule are not the decoder's: 201 lies above kMaxMediaBuffer and still
// decodes.
TEST(MediaCommand, AControlRecordNamesItsFieldsOnly) {
  mediaControlRecord two;
  ASSERT_TRUE(decodeMediaCommand(R"({"bufferMs":201,"clipboard":true})", two));
  EXPECT_EQ(two.present(), 2);  // the session media refuses it; the decoder only reads it
  EXPECT_EQ(two.bufferMs, 201);
  for (std::string_view refused : {R"({"bufferMs":1.5})", R"({"clipboard":1})", R"({"volume":1})",
                                   R"([])", R"({"audioVolume":"1"})"}) {
    // A fresh record each time keeps fields of one input out of the next.
    mediaControlRecord record;
    EXPECT_FALSE(decodeMediaCommand(refused, record)) << refused;
  }
}

}  // namespace
}  // namespace twlink
