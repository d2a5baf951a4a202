/*
 * Checks the decoder through a scripted fake session that runs on a fake clock. A test queues
 * outcomes, and each decode call takes the next one, moves the clock and calls the decoder's
 * callback before it returns. Results are therefore visible right after decode in the counters and
 * the captured output streams, while shown pictures are checked after the main queue has been run.
 */
#include "TWStreamNative/NativeView/native_decoder.h"

#include <gtest/gtest.h>

#include <deque>

#include "TWStreamNative/NativeView/fake_viewer_context.h"
#include "TWStreamNative/NativeView/native_view_error.h"

namespace NativeView {
namespace {

using nativeplatform::MediaTime;

// What the fake session does with the next frame.
struct Outcome {
  int32_t submitStatus = 0;    // non-zero: the frame is refused
  int32_t callbackStatus = 0;  // non-zero: the callback reports a failure
  bool withImage = true;
  bool keepTime = true;           // hand back the submitted time stamp
  int32_t timescale = 0;          // with keepTime false: 0 gives an invalid time, else this scale
  uint64_t decodeNs = 2'000'000;  // how long decoding takes on the fake clock
};

// Calls back synchronously from DecodeFrame, on the caller's thread. The clock and the script are
// held by reference, so both must outlive the session.
class FakeSession : public nativeplatform::DecompressionSession {
 public:
  FakeSession(nativeplatform::DecompressionOutputCallback output, nativeplatform::FakePresentationClock& clock,
              std::deque<Outcome>& script, std::optional<bool> hardware)
      : output_(std::move(output)), clock_(clock), script_(script), hardware_(hardware) {}

  int32_t DecodeFrame(base::ByteSpan, MediaTime time) override {
    // An empty script means ordinary success: a picture with its own time stamp after 2 ms.
    Outcome o = script_.empty() ? Outcome{} : script_.front();
    if (!script_.empty()) script_.pop_front();
    // A refused frame uses up its outcome but neither moves the clock nor reaches the callback.
    if (o.submitStatus != 0) return o.submitStatus;
    // Moves the clock after the decoder has stamped the frame and before the callback reads it, so
    // this step is exactly the duration the decoder measures.
    clock_.AdvanceNanoseconds(o.decodeNs);
    // Without keepTime the value stays and only the scale changes. A scale of 0 also marks the
    // time invalid, while 90000 gives a valid time in other units.
    MediaTime handed = o.keepTime ? time : MediaTime{time.value, o.timescale, o.timescale != 0};
    std::shared_ptr<nativeplatform::Picture> image;
    if (o.withImage) image = std::make_shared<nativeplatform::Picture>();
    output_(o.callbackStatus, image, handed);
    return 0;
  }
  std::optional<bool> UsingHardwareAcceleratedVideoDecoder() override { return hardware_; }
  std::string DecoderName() override { return "Fake AV1"; }

 private:
  nativeplatform::DecompressionOutputCallback output_;
  nativeplatform::FakePresentationClock& clock_;
  std::deque<Outcome>& script_;
  std::optional<bool> hardware_;
};

class NativeDecoderTest : public ::testing::Test {
 protected:
  // A non-zero createStatus makes the factory fail with that status. The script is shared by
  // reference, so tests can fill it after the decoder has been made.
  base::Result<std::unique_ptr<NativeDecoder>> Make(std::optional<bool> hardware = false,
                                                    int32_t createStatus = 0) {
    return NativeDecoder::Create(
        64, 48, {0x81, 0, 0x0C, 0}, v.surface, v.context,
        [&, hardware, createStatus](const nativeplatform::VideoFormatDescription& format,
                                    nativeplatform::DecompressionOutputCallback output)
            -> std::expected<std::unique_ptr<nativeplatform::DecompressionSession>, int32_t> {
          // Copied into the fixture so that a test can inspect the format after the decoder is
          // gone.
          seenFormat = format;
          if (createStatus != 0) return std::unexpected(createStatus);
          return std::make_unique<FakeSession>(std::move(output), v.clock, script, hardware);
        });
  }

  FakeViewerContext v;
  std::deque<Outcome> script;
  nativeplatform::VideoFormatDescription seenFormat;
};

TEST_F(NativeDecoderTest, AnnouncesTheDecoderInUse) {
  struct Case {
    std::optional<bool> hardware;
    const char* line;
  } cases[] = {
      {true, "{\"type\":\"decoder\",\"name\":\"Fake AV1\",\"hardware\":true}\n"},
      {false, "{\"type\":\"decoder\",\"name\":\"Fake AV1\",\"hardware\":false}\n"},
      {std::nullopt, "{\"type\":\"decoder\",\"name\":\"Fake AV1\",\"hardware\":false}\n"},
  };
  for (const auto& c : cases) {
    // A new context for each case keeps its output to one announcement, which lets the whole text
    // be compared.
    FakeViewerContext fresh;
    auto decoder = NativeDecoder::Create(
        8, 8, {1, 2, 3, 4}, fresh.surface, fresh.context,
        [&](const nativeplatform::VideoFormatDescription&,
            nativeplatform::DecompressionOutputCallback output)
            -> std::expected<std::unique_ptr<nativeplatform::DecompressionSession>, int32_t> {
          return std::make_unique<FakeSession>(std::move(output), fresh.clock, script, c.hardware);
        });
    ASSERT_TRUE(decoder);
    EXPECT_EQ(fresh.out.Text(), c.line);
  }
}

TEST_F(NativeDecoderTest, FormatCarriesSizeAndConfiguration) {
  // The decoder is a temporary and is destroyed at the end of this statement; the checks below use
  // the fixture's copy of the format.
  ASSERT_TRUE(Make());
  EXPECT_EQ(seenFormat.width, 64);
  EXPECT_EQ(seenFormat.height, 48);
  EXPECT_EQ(seenFormat.av1c, (base::Bytes{0x81, 0, 0x0C, 0}));
}

TEST_F(NativeDecoderTest, SessionThatCannotBeMadeFailsConstruction) {
  auto decoder = Make(false, -12911);
  ASSERT_FALSE(decoder);
  EXPECT_EQ(decoder.error().Message(), "VideoToolbox AV1 decoder failed");
  EXPECT_EQ(NativeViewErrorCode(decoder.error()), -12911);
  // The announcement is written only after a session exists, so a failed creation leaves standard
  // output empty.
  EXPECT_EQ(v.out.Text(), "");
}

TEST_F(NativeDecoderTest, RefusedFrameFailsWithTheStatusAndTheSessionGoesOn) {
  auto decoder = Make();
  ASSERT_TRUE(decoder);
  // The first decode takes the refusal and the second the success. The refused frame never reached
  // the callback, so one picture is counted.
  script = {Outcome{.submitStatus = -22}, Outcome{}};
  base::Status refused = (*decoder)->decode(base::Bytes{1}, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(NativeViewErrorCode(refused.error()), -22);
  EXPECT_TRUE((*decoder)->decode(base::Bytes{1}, 1));
  EXPECT_EQ((*decoder)->decoded(), 1);
}

TEST_F(NativeDecoderTest, StatusLineEveryThreeHundredPictures) {
  auto decoder = Make();
  ASSERT_TRUE(decoder);
  // A failed callback still lets decode succeed. It counts as a failure and not as a picture, so
  // the first status line comes at i = 300 and reports failures 1.
  script.push_back(Outcome{.callbackStatus = -1, .withImage = false});
  ASSERT_TRUE((*decoder)->decode(base::Bytes{1}, 0));
  for (int i = 1; i <= 600; ++i) {
    script.push_back(Outcome{.decodeNs = 0});
    // Only this step moves the clock for the 600 frames, since their decoding takes no time. 300
    // steps of a thirtieth of a second make about 10 seconds, hence 30.0 fps.
    v.clock.AdvanceMilliseconds(1000.0 / 30);
    ASSERT_TRUE((*decoder)->decode(base::Bytes{1}, i));
    if (i == 299) {
      EXPECT_EQ(v.out.Text().find("native decoded"), std::string::npos);
    }
  }
  std::vector<nlohmann::json> lines;
  for (const auto& line : v.Lines()) {
    // Keeps the plain text lines and the announcement, and leaves out other JSON objects such as
    // decoding times.
    if (line.is_string() || line["type"] == "decoder") lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 3u);  // the decoder line and two status lines
  EXPECT_EQ(lines[1], "native decoded 300 frames, 30.0 fps, failures 1");
  EXPECT_EQ(lines[2], "native decoded 600 frames, 30.0 fps, failures 1");
}

TEST_F(NativeDecoderTest, OnlyTheFirstFiveFailedCallbacksAreReported) {
  auto decoder = Make();
  ASSERT_TRUE(decoder);
  // These outcomes keep their picture, so the test also shows that a non-zero status rejects a
  // frame that came with one. Distinct codes reveal which five were printed: -12909 to -12913, but
  // not -12914.
  for (int i = 0; i < 6; ++i) script.push_back(Outcome{.callbackStatus = -12909 - i});
  for (int i = 0; i < 6; ++i) ASSERT_TRUE((*decoder)->decode(base::Bytes{1}, i));
  EXPECT_EQ(v.err.Text(),
            "VideoToolbox callback failed: -12909\nVideoToolbox callback failed: -12910\n"
            "VideoToolbox callback failed: -12911\nVideoToolbox callback failed: -12912\n"
            "VideoToolbox callback failed: -12913\n");
  EXPECT_EQ((*decoder)->failures(), 6);
  EXPECT_EQ((*decoder)->decoded(), 0);
  // Runs whatever was posted, so that a picture wrongly handed to the presenter would show up in
  // the layer.
  v.mainQueue.RunPending();
  EXPECT_TRUE(v.layer.enqueued.empty());
}

TEST_F(NativeDecoderTest, PicturesWithoutUsableTimeAreShownButNotMeasured) {
  auto decoder = Make();
  ASSERT_TRUE(decoder);
  // First a measured picture starts the meter's window; ten seconds later only pictures whose
  // time is missing or on another scale arrive, then one measured one closes the window.
  script = {Outcome{.decodeNs = 2'000'000}};
  ASSERT_TRUE((*decoder)->decode(base::Bytes{1}, 0));
  v.mainQueue.RunPending();
  v.clock.AdvanceSeconds(10);
  // The first outcome has an invalid time and the second a valid one on a scale of 90000, so
  // neither is measured. The third takes 4 ms and is.
  script = {Outcome{.keepTime = false}, Outcome{.keepTime = false, .timescale = 90000},
            Outcome{.decodeNs = 4'000'000}};
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE((*decoder)->decode(base::Bytes{1}, i));
    v.mainQueue.RunPending();
  }
  // All four pictures are counted and shown, yet the single report holds two durations, 2.0 from
  // the first frame and 4.0 from the last.
  EXPECT_EQ((*decoder)->decoded(), 4);
  EXPECT_EQ(v.layer.enqueued.size(), 4u);
  std::vector<nlohmann::json> times;
  for (const auto& line : v.Lines()) {
    if (line.is_object() && line["type"] == "decode-times") times.push_back(line);
  }
  ASSERT_EQ(times.size(), 1u);
  EXPECT_EQ(times[0], (nlohmann::json{{"type", "decode-times"}, {"durationMs", {2.0, 4.0}}}));
}

}  // namespace
}  // namespace NativeView
