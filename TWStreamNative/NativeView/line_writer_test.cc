#include "TWStreamNative/NativeView/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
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

  // Each line is longer than the pipe holds, so every one is written in several parts. A line is
  // one thread's letter repeated: it serialises without number formatting, and each line read
  // back must be exactly one thread's line.
  constexpr int kThreads = 4, kLines = 40;
  const auto objectOf = [](int t) {
    return nlohmann::json{{"type", "key"}, {"text", std::string(70000, static_cast<char>('a' + t))}};
  };
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) expected.push_back(objectOf(t).dump());
  std::string collected;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) collected.append(buffer, n);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&writer, object = objectOf(t)] {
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

TEST(LineWriterTest, TextLinesGetOneLineFeed) {
  base::StringWriter out;
  LineWriter writer(out);
  writer.writeTextLine("native decoded 300 frames, 30.0 fps, failures 0");
  EXPECT_EQ(out.Text(), "native decoded 300 frames, 30.0 fps, failures 0\n");
}

}  // namespace
}  // namespace NativeView
