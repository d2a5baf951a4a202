#include "TWStreamNative/NativeView/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace NativeView {
namespace {

TEST(LineWriterTest, EmitsOneCompactLine) {
  base::StringWriter out;
  LineWriter writer(out);
  EXPECT_TRUE(writer.emitLine({{"type", "pointer"}, {"x", 0.25}, {"down", true}, {"n", 3}}));
  std::string line = out.Text();
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find(' '), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(line),
            (nlohmann::json{{"type", "pointer"}, {"x", 0.25}, {"down", true}, {"n", 3}}));
}

TEST(LineWriterTest, LineBreaksInsideTextAreEscaped) {
  base::StringWriter out;
  LineWriter writer(out);
  ASSERT_TRUE(writer.emitLine({{"type", "key"}, {"text", "a\nb\r\n"}}));
  EXPECT_EQ(std::count(out.Text().begin(), out.Text().end(), '\n'), 1);
  EXPECT_EQ(out.Text().back(), '\n');
}

TEST(LineWriterTest, ObjectsThatCannotBeSerialisedWriteNothing) {
  base::StringWriter out;
  LineWriter writer(out);
  EXPECT_FALSE(writer.emitLine({{"type", "decode-times"}, {"durationMs", {1.0, NAN}}}));
  EXPECT_FALSE(writer.emitLine(
      {{"type", "native-enqueue"}, {"fps", std::numeric_limits<double>::infinity()}}));
  EXPECT_FALSE(writer.emitLine({{"type", "key"}, {"text", "\xff"}}));
  EXPECT_EQ(out.Text(), "");
}

TEST(LineWriterTest, LinesFromManyThreadsStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  base::FdWriter pipeWriter(fds[1]);
  LineWriter writer(pipeWriter);

  // Each line is far longer than a pipe writes atomically.
  constexpr int kThreads = 4, kLines = 40;
  std::string collected;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) collected.append(buffer, n);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&writer, t] {
      std::vector<double> durations(20000, static_cast<double>(t) + 0.5);
      for (int i = 0; i < kLines; ++i) {
        writer.emitLine({{"type", "decode-times"}, {"durationMs", durations}});
      }
    });
  }
  for (auto& w : writers) w.join();
  close(fds[1]);
  reader.join();
  close(fds[0]);

  int lines = 0;
  size_t start = 0;
  while (start < collected.size()) {
    size_t end = collected.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    auto object = nlohmann::json::parse(collected.substr(start, end - start));
    const auto& d = object["durationMs"];
    ASSERT_EQ(d.size(), 20000u);
    EXPECT_EQ(d.front(), d.back());
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(LineWriterTest, TextLinesGetOneLineFeed) {
  base::StringWriter out;
  LineWriter writer(out);
  writer.writeTextLine("native decoded 300 frames, 30.0 fps, failures 0");
  EXPECT_EQ(out.Text(), "native decoded 300 frames, 30.0 fps, failures 0\n");
}

}  // namespace
}  // namespace NativeView
