#include "TWStreamNative/NativeView/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "TWStreamNative/NativeView/output_lines.h"

namespace NativeView {
namespace {

struct SampleLine {
  std::string type = "pointer";
  double x = 0.25;
  bool down = true;
  int n = 3;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("type", &SampleLine::type),
      jsonrecord::Member("x", &SampleLine::x),
      jsonrecord::Member("down", &SampleLine::down),
      jsonrecord::Member("n", &SampleLine::n),
  };
};

// A line of text alone, in the order of its names.
struct TextLine {
  std::string text;
  std::string type = "key";
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("text", &TextLine::text),
      jsonrecord::Member("type", &TextLine::type),
  };
};

TEST(LineWriterTest, EmitsOneCompactLine) {
  base::StringWriter out;
  LineWriter writer(out);
  EXPECT_TRUE(writer.emitLine(SampleLine{}));
  std::string line = out.Text();
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find(' '), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(line),
            (nlohmann::json{{"type", "pointer"}, {"x", 0.25}, {"down", true}, {"n", 3}}));
}

TEST(LineWriterTest, LineBreaksInsideTextAreEscaped) {
  base::StringWriter out;
  LineWriter writer(out);
  ASSERT_TRUE(writer.emitLine(TextLine{.text = "a\nb\r\n"}));
  EXPECT_EQ(std::count(out.Text().begin(), out.Text().end(), '\n'), 1);
  EXPECT_EQ(out.Text().back(), '\n');
}

TEST(LineWriterTest, ObjectsThatCannotBeSerialisedWriteNothing) {
  base::StringWriter out;
  LineWriter writer(out);
  EXPECT_FALSE(writer.emitLine(DecodeTimesLine{.duration_ms = {1.0, NAN}}));
  EXPECT_FALSE(writer.emitLine(NativeEnqueueLine{.fps = std::numeric_limits<double>::infinity()}));
  EXPECT_FALSE(writer.emitLine(TextLine{.text = "\xff"}));
  EXPECT_EQ(out.Text(), "");
}

TEST(LineWriterTest, LinesFromManyThreadsStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  base::FdWriter pipeWriter(fds[1]);
  LineWriter writer(pipeWriter);

  // Each line is longer than the pipe holds, so every one is written in several parts. A line is
  // one thread's letter repeated: it serialises without number formatting, and each line read
  // back must be exactly one thread's line.
  constexpr int kThreads = 4, kLines = 40;
  const auto textOf = [](int t) { return std::string(70000, static_cast<char>('a' + t)); };
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    expected.push_back(nlohmann::json{{"type", "key"}, {"text", textOf(t)}}.dump());
  }
  std::string collected;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) collected.append(buffer, n);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&writer, object = TextLine{.text = textOf(t)}] {
      for (int i = 0; i < kLines; ++i) writer.emitLine(object);
    });
  }
  for (auto& w : writers) w.join();
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::vector<int> lines(kThreads, 0);
  size_t start = 0;
  while (start < collected.size()) {
    size_t end = collected.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(collected.data() + start, end - start);
    const auto found = std::find(expected.begin(), expected.end(), line);
    ASSERT_NE(found, expected.end()) << "a line of " << line.size() << " bytes is not whole";
    ++lines[found - expected.begin()];
    start = end + 1;
  }
  EXPECT_EQ(lines, std::vector<int>(kThreads, kLines));
}

// The viewer's lines keep the bytes they had when each was built as a JSON object of the
// library, which writes members in the order of their names.
TEST(LineWriterTest, TheViewersLinesKeepTheirBytes) {
  using nlohmann::json;
  const std::pair<std::optional<std::string>, json> cases[] = {
      {jsonrecord::WriteUnaltered(PointerLine{.action = "move", .x = 0.5, .y = 0.125}),
       json{{"type", "pointer"}, {"action", "move"}, {"x", 0.5}, {"y", 0.125}}},
      {jsonrecord::WriteUnaltered(PointerLine{.action = "scroll",
                                              .button = "left",
                                              .pixel_x = -3,
                                              .pixel_y = 0,
                                              .wheel_x = 0,
                                              .wheel_y = -1.5,
                                              .x = 1,
                                              .y = 0}),
       json{{"type", "pointer"},
            {"action", "scroll"},
            {"x", 1.0},
            {"y", 0.0},
            {"button", "left"},
            {"wheelX", 0.0},
            {"wheelY", -1.5},
            {"pixelX", int64_t{-3}},
            {"pixelY", int64_t{0}}}},
      {jsonrecord::WriteUnaltered(
           KeyLine{.action = "down", .code = 65535, .repeat = true, .text = "\"\n\xc3\xa9"}),
       json{{"type", "key"},
            {"action", "down"},
            {"code", uint16_t{65535}},
            {"text", "\"\n\xc3\xa9"},
            {"repeat", true}}},
      {jsonrecord::WriteUnaltered(WindowFocusLine{.focused = true}),
       json{{"type", "window-focus"}, {"focused", true}}},
      {jsonrecord::WriteUnaltered(CursorTargetLine{.pixel_x = 1920, .pixel_y = -1}),
       json{{"type", "cursor-target"}, {"pixelX", int64_t{1920}}, {"pixelY", int64_t{-1}}}},
      {jsonrecord::WriteUnaltered(
           CursorAppliedLine{.applied_ns = INT64_MAX, .sent_ns = 1, .seq = UINT64_MAX}),
       json{{"type", "cursor-applied"},
            {"seq", UINT64_MAX},
            {"sentNs", int64_t{1}},
            {"appliedNs", INT64_MAX}}},
      {jsonrecord::WriteUnaltered(NativeEnqueueLine{.dropped_total = 7,
                                                    .dropped_window = 0,
                                                    .fps = 59.94,
                                                    .gap_max_ms = 100,
                                                    .gap_p95_ms = 16.683333333333334}),
       json{{"type", "native-enqueue"},
            {"fps", 59.94},
            {"gapP95Ms", 16.683333333333334},
            {"gapMaxMs", 100.0},
            {"droppedWindow", int64_t{0}},
            {"droppedTotal", int64_t{7}}}},
      {jsonrecord::WriteUnaltered(DecodeTimesLine{.duration_ms = {4999.9, 1e-7, 0}}),
       json{{"type", "decode-times"}, {"durationMs", {4999.9, 1e-7, 0.0}}}},
      {jsonrecord::WriteUnaltered(DecodeTimesLine{}),
       json{{"type", "decode-times"}, {"durationMs", json::array()}}},
  };
  for (const auto& [written, before] : cases) {
    ASSERT_TRUE(written) << before.dump();
    EXPECT_EQ(*written, before.dump());
  }
  // The decoder line was written by hand, type first; a name is now escaped like any text.
  EXPECT_EQ(jsonrecord::WriteUnaltered(DecoderLine{.name = "libvpx VP9"}),
            R"({"type":"decoder","name":"libvpx VP9","hardware":false})");
  EXPECT_EQ(jsonrecord::WriteUnaltered(DecoderLine{.name = "a\"b\\", .hardware = true}),
            R"({"type":"decoder","name":"a\"b\\","hardware":true})");
}

TEST(LineWriterTest, TextLinesGetOneLineFeed) {
  base::StringWriter out;
  LineWriter writer(out);
  writer.writeTextLine("native decoded 300 frames, 30.0 fps, failures 0");
  EXPECT_EQ(out.Text(), "native decoded 300 frames, 30.0 fps, failures 0\n");
}

}  // namespace
}  // namespace NativeView
