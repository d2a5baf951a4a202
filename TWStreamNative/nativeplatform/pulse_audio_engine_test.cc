#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "TWStreamNative/nativeplatform/audio_engine.h"
#include "testing/nativestream/pulse_server.h"

namespace nativeplatform {
namespace {

std::shared_ptr<AudioPCMBuffer> Constant(float left, float right) {
  auto buffer = std::make_shared<AudioPCMBuffer>(960);
  buffer->frame_length = 960;
  std::fill(buffer->channels[0].begin(), buffer->channels[0].end(), left);
  std::fill(buffer->channels[1].begin(), buffer->channels[1].end(), right);
  return buffer;
}

TEST(PulseAudioEngineTest, PlaysScheduledBuffersIntoTheServer) {
  auto server = nativestream::PulseServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  // The engine calls a buffer's completion from its own thread until it is destroyed, so what
  // the completions touch is declared before it and outlives it.
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, completed = 0;
  std::atomic<bool> stop{false};
  auto engine = CreatePulseAudioEngine((*server)->address());
  ASSERT_TRUE(engine->Start()) << "engine did not start";
  engine->Play();
  EXPECT_TRUE(engine->IsRunning());
  EXPECT_TRUE(engine->IsPlaying());

  // Keep the player fed from another thread while the sink's monitor is recorded.
  std::thread feeder([&] {
    while (!stop) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return inFlight < 4 || stop; });
      if (stop) break;
      ++inFlight;
      lock.unlock();
      engine->ScheduleBuffer(Constant(0.25f, -0.5f), [&] {
        std::lock_guard done(mu);
        --inFlight;
        ++completed;
        cv.notify_all();
      });
    }
  });
  auto recorded = (*server)->RecordSink(48000 * 4, std::chrono::seconds(20));
  stop = true;
  cv.notify_all();
  feeder.join();
  ASSERT_TRUE(recorded) << recorded.error().Message();

  // Somewhere in the recording the two channels carry the fed levels.
  int matching = nativestream::FramesAtLevels(*recorded, 8192, -16384);
  EXPECT_GT(matching, 4800) << "frames at the fed levels";
  std::lock_guard lock(mu);
  EXPECT_GT(completed, 10);
}

TEST(PulseAudioEngineTest, MissingServerFailsToStart) {
  nativestream::TempDir dir;
  auto engine = CreatePulseAudioEngine("unix:" + dir.path() + "/none");
  base::Status started = engine->Start();
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().Message().empty());
  EXPECT_FALSE(engine->IsRunning());
}

}  // namespace
}  // namespace nativeplatform
