/*
 * Runs the stream reader over byte streams built in memory and checks what reaches the host, the
 * handler and the diagnostics. The recording host and handler stand in for the application: they
 * store what they are given and can be told to refuse a frame, supply no handler or own no window.
 * RunStream wires them to one stream and also keeps the count of bytes consumed, which shows where
 * reading stopped. The cases follow the order of a stream, from the header to the records and
 * their limits, then to broken or cut input.
 */
#include "TWStreamNative/NativeView/native_stream_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TWStreamNative/NativeView/native_view_error.h"
#include "testing/nativestream/stream_builder.h"

namespace NativeView {
namespace {

using base::SpanReader;
using nativestream::StreamBuilder;
using ::testing::ElementsAre;

class RecordingHandler : public FrameHandler {
 public:
  base::Status handleFrame(base::ByteSpan frame, int64_t frameNumber) override {
    if (keepBytes) frames.emplace_back(frame.begin(), frame.end());
    sizes.push_back(frame.size());
    numbers.push_back(frameNumber);
    // The frame is recorded before it is refused, so `numbers` lists refused frames as well.
    if (rejected.contains(frameNumber)) return base::Fail(NativeViewError(-1, "bad frame"));
    return base::Ok();
  }
  // Without keepBytes a frame is recorded by its size alone, in `sizes`.
  bool keepBytes = true;
  std::vector<base::Bytes> frames;
  std::vector<size_t> sizes;
  std::vector<int64_t> numbers;
  std::set<int64_t> rejected;
};

class RecordingHost : public NativeStreamHost {
 public:
  FrameHandler* setUpStream(const NativeStreamConfiguration& c) override {
    // Stored even when no handler is returned. As the reader calls this only after the header has
    // passed its checks, an empty `configuration` means that the header was refused.
    configuration = c;
    return makeHandler ? &handler : nullptr;
  }
  bool ownedWindow() override { return owned; }
  void postControl(ControlRecord action) override { actions.push_back(std::move(action)); }
  // Counted rather than flagged, so that a second request would fail the tests that expect exactly
  // one.
  void requestTermination() override { ++terminations; }

  bool makeHandler = true;
  bool owned = false;
  std::optional<NativeStreamConfiguration> configuration;
  RecordingHandler handler;
  std::vector<ControlRecord> actions;
  int terminations = 0;
};

struct StreamRun {
  RecordingHost host;
  std::string diagnostics;
  size_t consumed = 0;
};

// `handler` false makes the host return null from its set-up; `owned` is its answer to
// ownedWindow().
std::unique_ptr<StreamRun> RunStream(const base::Bytes& stream, bool owned = false,
                                     bool handler = true) {
  auto run = std::make_unique<StreamRun>();
  run->host.owned = owned;
  run->host.makeHandler = handler;
  // Seven bytes per read, so that fields arrive split across reads as from a pipe.
  SpanReader input(stream, 7);
  base::StringWriter diagnostics;
  readStream(input, run->host, diagnostics);
  run->diagnostics = diagnostics.Text();
  run->consumed = input.consumed();
  return run;
}

struct HeaderCase {
  const char* name;
  base::Bytes stream;
  std::string diagnostics;  // empty: accepted
};

// `extra` is the length written in the header and `extraBytes` the number of bytes that really
// follow it. The end marker comes last, so an accepted header leads to a silent end.
base::Bytes Header(std::string_view tag, uint16_t w, uint16_t h, uint32_t extra,
                   size_t extraBytes) {
  StreamBuilder b;
  b.Header(tag, w, h, extra);
  b.Raw(base::Bytes(extraBytes, 0x81));
  b.End();
  return b.bytes();
}

TEST(NativeStreamReaderTest, HeaderAndConfigurationOutcomes) {
  const std::string missing = "native stream header missing\n";
  const std::string invalid = "invalid native stream configuration\n";
  // The limits are tried from both sides: 8192 and 8193 for a side, 3 and 4 bytes for the smallest
  // AV1 extra data, 65536 and 65537 for the largest. Eleven bytes is one short of a header.
  const HeaderCase cases[] = {
      {"empty input", {}, missing},
      {"eleven bytes", base::Bytes{'V', 'A', 'V', '1', 1, 0, 1, 0, 4, 0, 0}, missing},
      {"tag in lower case", Header("vav1", 64, 64, 4, 4), missing},
      {"tag one character off", Header("VAV2", 64, 64, 4, 4), missing},
      {"tag not ASCII", Header("VAV\xB1", 64, 64, 4, 4), missing},
      {"largest sides", Header("VAV1", 8192, 8192, 4, 4), ""},
      {"width above the bound", Header("VAV1", 8193, 64, 4, 4), invalid},
      {"height above the bound", Header("VNV8", 64, 8193, 0, 0), invalid},
      {"zero width", Header("VNV9", 0, 64, 0, 0), invalid},
      {"zero height", Header("VAV1", 64, 0, 4, 4), invalid},
      {"av1C of three bytes", Header("VAV1", 64, 64, 3, 3), invalid},
      {"av1C of four bytes", Header("VAV1", 64, 64, 4, 4), ""},
      {"largest extra data", Header("VAV1", 64, 64, 65536, 65536), ""},
      {"extra data above the bound", Header("VAV1", 64, 64, 65537, 65537), invalid},
      {"raw stream with extra data", Header("VNV8", 64, 64, 1, 1), invalid},
      {"raw VP9 with extra data", Header("VNV9", 64, 64, 1, 1), invalid},
      {"extra data cut short",
       StreamBuilder().Header("VAV1", 64, 64, 10).Raw(base::Bytes(9)).bytes(), invalid},
  };
  for (const auto& c : cases) {
    auto run = RunStream(c.stream);
    EXPECT_EQ(run->diagnostics, c.diagnostics) << c.name;
    // Accepted and refused headers alike must lead to a single termination request.
    EXPECT_EQ(run->host.terminations, 1) << c.name;
    EXPECT_EQ(run->host.configuration.has_value(), c.diagnostics.empty()) << c.name;
  }
}

TEST(NativeStreamReaderTest, ConfigurationCarriesCodecSizeAndExtraData) {
  base::Bytes av1c = {0x81, 0x08, 0x0C, 0x00, 0x0A, 0x0B};
  auto run = RunStream(StreamBuilder().Av1Header(1920, 1080, av1c).End().bytes());
  ASSERT_TRUE(run->host.configuration);
  EXPECT_EQ(run->host.configuration->codec, NativeCodec::kAV1);
  EXPECT_EQ(run->host.configuration->width, 1920);
  EXPECT_EQ(run->host.configuration->height, 1080);
  // The extra data must arrive unchanged and without bytes of the record that follows it.
  EXPECT_EQ(run->host.configuration->extra, av1c);

  auto vp9 = RunStream(StreamBuilder().RawHeader("VNV9", 2, 2).End().bytes());
  ASSERT_TRUE(vp9->host.configuration);
  EXPECT_EQ(vp9->host.configuration->codec, NativeCodec::kVP9);
}

TEST(NativeStreamReaderTest, RawRecordsStartRightAfterTheHeader) {
  // Six bytes is a full 2x2 NV12 picture: 2 * 2 * 3 / 2. The reader itself does not compare a
  // frame's length with the picture size.
  base::Bytes frame(6, 0x42);
  auto run = RunStream(StreamBuilder().RawHeader("VNV8", 2, 2).Frame(frame).End().bytes());
  EXPECT_THAT(run->host.handler.frames, ElementsAre(frame));
  EXPECT_EQ(run->diagnostics, "");
}

TEST(NativeStreamReaderTest, EndMarkerRightAfterTheHeaderEndsSilently) {
  // The frame placed after the end marker is bait: it would be recorded if reading went on.
  base::Bytes stream = StreamBuilder().RawHeader("VNV8", 2, 2).End().Frame(base::Bytes(6)).bytes();
  auto run = RunStream(stream);
  EXPECT_EQ(run->diagnostics, "");
  EXPECT_TRUE(run->host.handler.frames.empty());
  EXPECT_EQ(run->host.terminations, 1);
  // Nothing after the end marker is read.
  EXPECT_EQ(run->consumed, 12u + 8u);
}

TEST(NativeStreamReaderTest, RecordLengthBounds) {
  // The largest control body is read and handled; one byte more ends the stream unread.
  std::string body = R"({"type":"cursor-mode","embedded":false})";
  // JSON allows white space after a value, so the padding brings the body to exactly the limit
  // without changing its meaning.
  body.resize(kMaxControlLength, ' ');
  auto largest = RunStream(StreamBuilder().RawHeader("VNV8", 2, 2).Control(body).End().bytes());
  ASSERT_EQ(largest->host.actions.size(), 1u);
  EXPECT_FALSE(std::get<CursorModeAction>(largest->host.actions[0]).embedded);

  StreamBuilder over;
  // The length words are written by hand because the declared length does not match the two-byte
  // body.
  over.RawHeader("VNV8", 2, 2).U32(0).U32(kMaxControlLength + 1).Raw(base::AsBytes("{}"));
  auto tooLarge = RunStream(over.bytes());
  EXPECT_EQ(tooLarge->diagnostics, "");
  // The 12-byte header and both length words are consumed, and the body is left alone.
  EXPECT_EQ(tooLarge->consumed, 12u + 8u);
  EXPECT_EQ(tooLarge->host.terminations, 1);

  StreamBuilder frameOver;
  // Sixteen bytes are enough here, since the length is refused before any of the frame is read.
  frameOver.RawHeader("VNV8", 2, 2).U32(kMaxFrameLength + 1).Raw(base::Bytes(16));
  auto frameTooLarge = RunStream(frameOver.bytes());
  EXPECT_TRUE(frameTooLarge->host.handler.frames.empty());
  // Only the header and the one length word are consumed.
  EXPECT_EQ(frameTooLarge->consumed, 12u + 4u);
  EXPECT_EQ(frameTooLarge->diagnostics, "");
}

// Every 128 MiB buffer costs seconds to fill under the sanitizers, so the stream is built in
// place, the frame is read about as much at a time as a pipe holds (an odd count, so that records
// still split across reads) and the handler keeps its size instead of a copy.
TEST(NativeStreamReaderTest, LargestFrameIsHandedOver) {
  StreamBuilder stream;
  stream.RawHeader("VNV8", 2, 2).FilledFrame(kMaxFrameLength, 0x5A).End();
  // The run is put together by hand because keepBytes must be off before reading starts and the
  // read size differs from RunStream's.
  auto run = std::make_unique<StreamRun>();
  run->host.handler.keepBytes = false;
  SpanReader input(stream.bytes(), 65535);
  base::StringWriter diagnostics;
  readStream(input, run->host, diagnostics);
  EXPECT_EQ(diagnostics.Text(), "");
  ASSERT_EQ(run->host.handler.sizes.size(), 1u);
  EXPECT_EQ(run->host.handler.sizes[0], kMaxFrameLength);
  // Consuming the whole stream shows that reading went on past the frame and through the end
  // marker.
  EXPECT_EQ(input.consumed(), stream.bytes().size());
}

TEST(NativeStreamReaderTest, MalformedControlEndsAndUnknownTypesAreSkipped) {
  base::Bytes frame(6, 1);
  // An array, plain text, an object without its closing brace and a bare string: none is a
  // complete JSON object. The frame behind each must not arrive.
  const char* ending[] = {"[1,2]", "not json", R"({"type":"cursor-mode")", "\"text\""};
  for (const char* body : ending) {
    auto run =
        RunStream(StreamBuilder().RawHeader("VNV8", 2, 2).Control(body).Frame(frame).End().bytes());
    EXPECT_TRUE(run->host.handler.frames.empty()) << body;
    EXPECT_EQ(run->diagnostics, "") << body;
    EXPECT_EQ(run->host.terminations, 1) << body;
  }
  // An unknown type, a missing type and a type that is not a string are each read to their end and
  // dropped. The frame after them arrives only if the reader is still in step with the record
  // boundaries.
  auto skipped = RunStream(StreamBuilder()
                               .RawHeader("VNV8", 2, 2)
                               .Control(R"({"type":"something-else","visible":true})")
                               .Control(R"({"visible":true})")
                               .Control(R"({"type":7})")
                               .Frame(frame)
                               .End()
                               .bytes());
  EXPECT_EQ(skipped->host.handler.frames.size(), 1u);
  EXPECT_TRUE(skipped->host.actions.empty());
}

TEST(NativeStreamReaderTest, WindowVisibleAppliesOnlyToAnOwnedWindow) {
  base::Bytes stream = StreamBuilder()
                           .RawHeader("VNV8", 2, 2)
                           .Control(R"({"type":"window-visible","visible":false})")
                           .End()
                           .bytes();
  // The same bytes run twice with only the ownership changed, so the difference in actions comes
  // from ownedWindow() alone.
  auto owned = RunStream(stream, /*owned=*/true);
  ASSERT_EQ(owned->host.actions.size(), 1u);
  EXPECT_FALSE(std::get<WindowVisibleAction>(owned->host.actions[0]).visible);
  auto notOwned = RunStream(stream, /*owned=*/false);
  EXPECT_TRUE(notOwned->host.actions.empty());
  EXPECT_EQ(notOwned->host.terminations, 1);
}

TEST(NativeStreamReaderTest, RejectedFramesAreReportedAndCounted) {
  base::Bytes frame(6, 1);
  StreamBuilder b;
  b.RawHeader("VNV8", 2, 2).Frame(frame).Frame(frame).Frame(frame).End();
  auto run = std::make_unique<StreamRun>();
  // Refusing the first and last of three frames shows that the stream survives a refusal and that
  // the count moves on: otherwise the second frame would be numbered 0 again.
  run->host.handler.rejected = {0, 2};
  SpanReader input(b.bytes());
  base::StringWriter diagnostics;
  readStream(input, run->host, diagnostics);
  EXPECT_THAT(run->host.handler.numbers, ElementsAre(0, 1, 2));
  EXPECT_EQ(diagnostics.Text(),
            "native decode frame 0: bad frame\nnative decode frame 2: bad frame\n");
}

TEST(NativeStreamReaderTest, InputEndingInsideARecordHandsNothingOver) {
  base::Bytes frame(6, 1);
  // Each stream holds one whole frame and then stops: after 5 of 6 frame bytes, after 2 of 4
  // length bytes, after 1 of 4 control length bytes, after 2 of 9 body bytes, and at a record
  // boundary with no end marker.
  const base::Bytes cut[] = {
      StreamBuilder().RawHeader("VNV8", 2, 2).Frame(frame).U32(6).Raw(base::Bytes(5)).bytes(),
      StreamBuilder().RawHeader("VNV8", 2, 2).Frame(frame).Raw(base::Bytes{6, 0}).bytes(),
      StreamBuilder().RawHeader("VNV8", 2, 2).Frame(frame).U32(0).Raw(base::Bytes{9}).bytes(),
      StreamBuilder()
          .RawHeader("VNV8", 2, 2)
          .Frame(frame)
          .U32(0)
          .U32(9)
          .Raw(base::AsBytes("{}"))
          .bytes(),
      StreamBuilder().RawHeader("VNV8", 2, 2).Frame(frame).bytes(),
  };
  for (const auto& stream : cut) {
    auto run = RunStream(stream);
    // The whole frame stays delivered and the cut record adds nothing. Running out of input is a
    // silent end, even in the middle of a record.
    EXPECT_EQ(run->host.handler.frames.size(), 1u);
    EXPECT_EQ(run->diagnostics, "");
    EXPECT_EQ(run->host.terminations, 1);
  }
}

TEST(NativeStreamReaderTest, NoHandlerMeansNoRecordIsRead) {
  auto run = RunStream(StreamBuilder().RawHeader("VNV8", 2, 2).Frame(base::Bytes(6)).End().bytes(),
                       false, /*handler=*/false);
  EXPECT_TRUE(run->host.handler.frames.empty());
  // Reading stops right behind the header, although a valid frame is waiting.
  EXPECT_EQ(run->consumed, 12u);
  EXPECT_EQ(run->host.terminations, 1);
  EXPECT_EQ(run->diagnostics, "");
}

TEST(NativeStreamReaderTest, ReadExactNeverReadsBeyondTheCount) {
  base::Bytes bytes = {1, 2, 3, 4, 5};
  // With two bytes per read, a count of 3 takes a read of two and then one of a single byte;
  // asking for two again would consume a fourth.
  SpanReader input(bytes, 2);
  // A count of 0 gives an empty buffer, which is distinct from the nullopt that marks the end of
  // input.
  EXPECT_EQ(readExact(input, 0), base::Bytes{});
  EXPECT_EQ(input.consumed(), 0u);
  EXPECT_EQ(readExact(input, 3), (base::Bytes{1, 2, 3}));
  EXPECT_EQ(input.consumed(), 3u);
  // Only 4 and 5 are left, so the request fails as a whole instead of returning a short buffer.
  EXPECT_EQ(readExact(input, 3), std::nullopt);
}

}  // namespace
}  // namespace NativeView
