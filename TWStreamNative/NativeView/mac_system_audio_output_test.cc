/*
 * Drives the audio output and its read loop against a fake engine, a fake clock and a log in a
 * temporary directory. The fixture builds a started output, so its log already holds the start
 * line and window reports begin at index 1. Tests offer synthetic chunks, complete buffers by hand
 * and move the clock, then compare exact log text, in-flight counts and scheduled samples. The
 * reader tests use real pipes and confirm with fstat that the descriptor was closed.
 */
#include "TWStreamNative/NativeView/mac_system_audio_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "TWStreamNative/NativeView/fake_viewer_context.h"
#include "TWStreamNative/nativeplatform/fake_audio_engine.h"
#include "base/job_runner.h"
#include "testing/nativestream/child_process.h"

namespace NativeView {
namespace {

using nativeplatform::FakeAudioEngine;

// Builds one full chunk in which all 960 frames carry the same pair. Each step of four bytes is
// one frame, left then right, low byte first, matching what the output decodes.
base::Bytes Chunk(int16_t left, int16_t right) {
  base::Bytes chunk(kAudioChunkBytes);
  for (size_t i = 0; i < kAudioChunkBytes; i += 4) {
    chunk[i] = static_cast<uint8_t>(left);
    chunk[i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(left) >> 8);
    chunk[i + 2] = static_cast<uint8_t>(right);
    chunk[i + 3] = static_cast<uint8_t>(static_cast<uint16_t>(right) >> 8);
  }
  return chunk;
}

class MacSystemAudioOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = std::make_unique<FakeAudioEngine>();
    // The output takes ownership of the engine, so this plain pointer is usable only while the
    // output lives.
    fake = engine.get();
    output = MacSystemAudioOutput::Create(std::move(engine), v.context, LogPath());
    ASSERT_NE(output, nullptr);
  }

  std::string LogPath() const { return dir.path() + "/audio.log"; }
  std::vector<std::string> LogLines() const {
    std::ifstream in(LogPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Reads the file afresh on each call, so a test must call again to see lines appended later.
    return lines;
  }
  // The message of a log line, without its date.
  static std::string Message(const std::string& line) { return line.substr(26); }

  nativestream::TempDir dir;
  FakeViewerContext v;
  FakeAudioEngine* fake = nullptr;
  std::shared_ptr<MacSystemAudioOutput> output;
};

TEST_F(MacSystemAudioOutputTest, LogsTheStartWithItsDate) {
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  // The fake clock's wall time at its start.
  EXPECT_EQ(lines[0], "2024-01-02 03:04:05 +0000 CoreAudio engine running=true player=true");
}

TEST_F(MacSystemAudioOutputTest, FourBuffersInFlightAtMost) {
  // The fifth offer finds four in flight and is dropped, giving the single full-drop in the report
  // below.
  for (int i = 0; i < 5; ++i) output->offer(Chunk(1, 1));
  EXPECT_EQ(fake->AllScheduled().size(), 4u);
  EXPECT_EQ(output->inFlight(), 4);
  ASSERT_TRUE(fake->CompleteOne());
  EXPECT_EQ(output->inFlight(), 3);
  output->offer(Chunk(1, 1));
  EXPECT_EQ(fake->AllScheduled().size(), 5u);

  // The counts of this window appear with the first offer five seconds in.
  v.clock.AdvanceSeconds(5);
  // This seventh offer triggers the report and is itself dropped afterwards, outside the reported
  // window. The six earlier chunks, the dropped one included, give 6 * 1920 = 11520 nonzero
  // samples; this silent one adds none. Only the very first offer found the queue empty.
  output->offer(Chunk(0, 0));
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Message(lines[1]),
            "5s offered=7 nonzero-samples=11520 pending=4 engine=true player=true "
            "offer-max=5000.0ms gaps>40ms=1 full-drops=1 empty-arrivals=1");
}

TEST_F(MacSystemAudioOutputTest, GapsSilenceAndTheNextWindow) {
  output->offer(Chunk(0, 0));
  v.clock.AdvanceMilliseconds(50);
  output->offer(Chunk(0, 0));
  // Asks for more completions than the two buffers queued; the surplus calls must not push the
  // count below zero, which pending=0 in the report confirms.
  for (int i = 0; i < 4; ++i) fake->CompleteOne();
  v.clock.AdvanceMilliseconds(4950);
  for (int i = 0; i < 4; ++i) fake->CompleteOne();
  // Arrives exactly 5000 ms after the start, and the limit is inclusive, so it reports. The gaps
  // were 50 and 4950 ms, both above 40. The second offer came while the first buffer was in
  // flight, so only the first counts as an empty arrival.
  output->offer(Chunk(0, 0));
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  // The gap of 4950 ms is the largest; the third arrival's empty queue counts in the next window.
  EXPECT_EQ(Message(lines[1]),
            "5s offered=3 nonzero-samples=0 pending=0 engine=true player=true "
            "offer-max=4950.0ms gaps>40ms=2 full-drops=0 empty-arrivals=1");

  // The window restarted: a gap of 50 ms alone gives offer-max 50.0 and one long gap.
  v.clock.AdvanceMilliseconds(20);
  output->offer(Chunk(0, 0));
  v.clock.AdvanceMilliseconds(50);
  output->offer(Chunk(0, 0));
  v.clock.AdvanceMilliseconds(4930);
  for (int i = 0; i < 8; ++i) fake->CompleteOne();
  // The offers of this window come 20, 70 and 5000 ms after its start, so the third one reports.
  // Only its left samples are nonzero, one per frame, hence 960 rather than 1920.
  output->offer(Chunk(5, 0));
  lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(Message(lines[2]).find("offered=3 nonzero-samples=960 "), std::string::npos)
      << lines[2];
}

TEST_F(MacSystemAudioOutputTest, ChunksBecomeTwoFloatPlanes) {
  output->offer(Chunk(-32768, 16384));
  output->offer(base::Bytes(kAudioChunkBytes - 1));  // not a whole chunk: ignored
  auto scheduled = fake->AllScheduled();
  ASSERT_EQ(scheduled.size(), 1u);
  ASSERT_EQ(scheduled[0]->frame_length, kAudioChunkFrames);
  // Both values are exact in binary floating point, so plain equality works. Checking the first
  // left and the last right sample covers both ends of the planes.
  EXPECT_EQ(scheduled[0]->channels[0][0], -1.0f);
  EXPECT_EQ(scheduled[0]->channels[1][959], 0.5f);
}

TEST(MacSystemAudioOutputStartTest, EngineThatDoesNotStartGivesNoOutput) {
  FakeViewerContext v;
  nativestream::TempDir dir;
  auto output =
      MacSystemAudioOutput::Create(std::make_unique<FakeAudioEngine>("Connection refused"),
                                   v.context, dir.path() + "/audio.log");
  EXPECT_EQ(output, nullptr);
  // The failure goes to the diagnostic stream and not to the log, because no output is returned.
  EXPECT_EQ(v.err.Text(), "system audio output unavailable: Connection refused\n");
}

TEST(MacSystemAudioOutputStartTest, LogThatIsALinkIsNotFollowed) {
  FakeViewerContext v;
  nativestream::TempDir dir;
  std::string target = dir.path() + "/target";
  { std::ofstream(target) << "keep\n"; }
  // The link must exist before Create, which writes its start line straight away and would append
  // it to the target if the open followed links.
  ASSERT_EQ(symlink(target.c_str(), (dir.path() + "/audio.log").c_str()), 0);
  auto output = MacSystemAudioOutput::Create(std::make_unique<FakeAudioEngine>(), v.context,
                                             dir.path() + "/audio.log");
  // A log that cannot be opened costs only the line, so the output still starts.
  ASSERT_NE(output, nullptr);
  std::ifstream in(target);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "keep\n");
}

TEST(SystemAudioReaderTest, ReadsWholeChunksAndClosesTheDescriptor) {
  FakeViewerContext v;
  nativestream::TempDir dir;
  auto engine = std::make_unique<FakeAudioEngine>();
  FakeAudioEngine* fake = engine.get();
  auto output = MacSystemAudioOutput::Create(std::move(engine), v.context, dir.path() + "/a.log");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The writer sends 1000, 1000, 1000 and 841 bytes, then closes its end. That close is what lets
  // the read loop on this thread finish.
  std::thread writer([fd = fds[1]] {
    base::Bytes bytes = Chunk(3, 4);
    bytes.push_back(9);  // 3841 bytes: the last one is discarded
    // In small pieces, so that chunks arrive split.
    for (size_t i = 0; i < bytes.size(); i += 1000) {
      EXPECT_GT(write(fd, bytes.data() + i, std::min<size_t>(1000, bytes.size() - i)), 0);
    }
    close(fd);
  });
  readSystemAudio(fds[0], output);
  writer.join();
  EXPECT_EQ(fake->AllScheduled().size(), 1u);
  struct stat st;
  EXPECT_NE(fstat(fds[0], &st), 0);  // closed by the reader
}

// Nothing is written and the write end stays open until after the check, so the read loop gets
// neither data nor end of file. Only the end of its context can stop it, and Stop must succeed
// within the bound.
TEST(SystemAudioReaderTest, AReaderOnAnOpenDescriptorEndsWithItsOwner) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    base::JobRunner runner(base::Context::Background());
    ASSERT_TRUE(runner.Start(
        [fd = fds[0]](const base::Context& ctx) { readSystemAudio(fd, nullptr, ctx); }));
    ASSERT_TRUE(runner.Stop(base::JobRunner::kStopBound));
  }
  struct stat st;
  EXPECT_NE(fstat(fds[0], &st), 0);  // closed by the reader
  close(fds[1]);
}

TEST(SystemAudioReaderTest, WithoutOutputChunksAreDiscarded) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  base::Bytes bytes = Chunk(1, 1);
  // Written before the reader runs on this same thread, so the whole chunk has to fit in the
  // pipe's buffer.
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Closed before reading, so the loop sees end of file after the one chunk instead of blocking.
  close(fds[1]);
  readSystemAudio(fds[0], nullptr);
  struct stat st;
  EXPECT_NE(fstat(fds[0], &st), 0);
}

}  // namespace
}  // namespace NativeView
