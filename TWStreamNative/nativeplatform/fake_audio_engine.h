#ifndef TWSTREAMNATIVE_NATIVEPLATFORM_FAKE_AUDIO_ENGINE_H_
#define TWSTREAMNATIVE_NATIVEPLATFORM_FAKE_AUDIO_ENGINE_H_

#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "TWStreamNative/nativeplatform/audio_engine.h"

namespace nativeplatform {

// An engine that keeps the scheduled buffers and completes them only when the test says so.
class FakeAudioEngine : public AudioEngine {
 public:
  struct Scheduled {
    std::shared_ptr<const AudioPCMBuffer> buffer;
    std::function<void()> completion;
  };

  // With a start error the engine refuses to start with that text.
  explicit FakeAudioEngine(std::optional<std::string> startError = std::nullopt)
      : startError_(std::move(startError)) {}

  base::Status Start() override {
    if (startError_) return base::Fail(*startError_);
    running_ = true;
    return base::Ok();
  }
  void Play() override { playing_ = running_; }
  bool IsRunning() override { return running_; }
  bool IsPlaying() override { return playing_; }
  void ScheduleBuffer(std::shared_ptr<const AudioPCMBuffer> buffer,
                      std::function<void()> completion) override {
    std::lock_guard lock(mu_);
    scheduled_.push_back({std::move(buffer), std::move(completion)});
    all_.push_back(scheduled_.back().buffer);
  }

  // Completes the oldest scheduled buffer; false when none is waiting.
  bool CompleteOne() {
    std::function<void()> completion;
    {
      std::lock_guard lock(mu_);
      if (scheduled_.empty()) return false;
      completion = std::move(scheduled_.front().completion);
      scheduled_.pop_front();
    }
    if (completion) completion();
    return true;
  }

  std::vector<std::shared_ptr<const AudioPCMBuffer>> AllScheduled() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  std::optional<std::string> startError_;
  bool running_ = false;
  bool playing_ = false;
  std::mutex mu_;
  std::deque<Scheduled> scheduled_;
  std::vector<std::shared_ptr<const AudioPCMBuffer>> all_;
};

}  // namespace nativeplatform

#endif  // TWSTREAMNATIVE_NATIVEPLATFORM_FAKE_AUDIO_ENGINE_H_
