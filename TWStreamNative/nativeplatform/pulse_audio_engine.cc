/*
 * Plays PCM buffers through a PulseAudio server, using the client library's threaded main loop.
 * Start connects the context, then a corked stream, and waits for each to become ready; Play
 * uncorks it. ScheduleBuffer appends to a queue, and Pump moves frames from that queue to the
 * server, called both from there and from the loop thread when the server wants data. The queue
 * and the library's objects are shared between these threads under the loop lock.
 */
#include <pulse/pulseaudio.h>

#include <cstring>
#include <deque>
#include <string>

#include "TWStreamNative/nativeplatform/audio_engine.h"

namespace nativeplatform {
namespace {

// One frame is one float sample for each channel, the smallest unit Pump writes.
constexpr size_t kFrameBytes = sizeof(float) * kAudioChannels;
// Bytes of a span of milliseconds in the player format.
constexpr uint32_t BytesOf(int ms) { return kAudioSampleRate / 1000 * ms * kFrameBytes; }

// Scoped hold of the threaded main loop's lock, which guards every object of the client and the
// queue of buffers not yet handed to the server.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

class PulseAudioEngine : public AudioEngine {
 public:
  explicit PulseAudioEngine(std::string server) : server_(std::move(server)) {}

  // The loop thread is stopped first, and without its lock, because stopping waits for that thread
  // to end. After that no callback can run, so the objects can be released unlocked, the stream
  // before its context and the loop last. Buffers still queued are dropped without their
  // completions being called.
  ~PulseAudioEngine() override {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_stop(loop_);
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  // An early return leaves running_ false, which turns the other methods into no-ops, and leaves
  // what was already made for the destructor to release.
  base::Status Start() override {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return base::Fail("audio main loop unavailable");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "TW Stream");
    if (context_ == nullptr) return base::Fail("audio context unavailable");
    pa_context_set_state_callback(context_, &PulseAudioEngine::OnContextState, this);
    if (pa_threaded_mainloop_start(loop_) < 0) return base::Fail("audio main loop did not start");

    // The loop thread runs from here on, so every further call on the context or stream needs the
    // lock, which is held until return.
    LoopLock lock(loop_);
    if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return base::Fail(pa_strerror(pa_context_errno(context_)));
    }
    // The state is read before each wait because it may already have changed. The wait gives up
    // the lock while it sleeps, which lets the loop thread run the state callback that signals it.
    while (true) {
      pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return base::Fail(pa_strerror(pa_context_errno(context_)));
      pa_threaded_mainloop_wait(loop_);
    }

    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kAudioSampleRate, kAudioChannels};
    stream_ = pa_stream_new(context_, "System audio", &spec, nullptr);
    if (stream_ == nullptr) return base::Fail(pa_strerror(pa_context_errno(context_)));
    pa_stream_set_state_callback(stream_, &PulseAudioEngine::OnStreamState, this);
    pa_stream_set_write_callback(stream_, &PulseAudioEngine::OnWritable, this);
    // A short server buffer keeps the bounded queue of the caller meaningful: the server asks
    // for data at the pace it plays instead of swallowing seconds of it at once.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = BytesOf(40);
    attr.prebuf = BytesOf(20);
    attr.minreq = BytesOf(10);
    attr.fragsize = static_cast<uint32_t>(-1);
    // A corked stream takes data but plays nothing until Play uncorks it.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
      return base::Fail(pa_strerror(pa_context_errno(context_)));
    }
    while (true) {
      pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return base::Fail(pa_strerror(pa_context_errno(context_)));
      pa_threaded_mainloop_wait(loop_);
    }
    running_ = true;
    return base::Ok();
  }

  void Play() override {
    if (!running_) return;
    LoopLock lock(loop_);
    pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr);
    if (op != nullptr) pa_operation_unref(op);
    playing_ = true;
  }

  bool IsRunning() override {
    if (!running_) return false;
    LoopLock lock(loop_);
    return pa_context_get_state(context_) == PA_CONTEXT_READY &&
           pa_stream_get_state(stream_) == PA_STREAM_READY;
  }

  bool IsPlaying() override {
    if (!running_) return false;
    LoopLock lock(loop_);
    return playing_ && pa_stream_get_state(stream_) == PA_STREAM_READY;
  }

  // The completion runs with the loop lock held, either on the loop thread or right here on the
  // caller's thread. A caller must therefore not hold a lock that its completion takes.
  void ScheduleBuffer(std::shared_ptr<const AudioPCMBuffer> buffer,
                      std::function<void()> completion) override {
    if (!running_) return;
    LoopLock lock(loop_);
    queue_.push_back({std::move(buffer), 0, std::move(completion)});
    // The server may have asked for data while the queue was empty, so the new buffer is offered
    // at once instead of waiting for another request.
    Pump(pa_stream_writable_size(stream_));
  }

 private:
  struct Pending {
    std::shared_ptr<const AudioPCMBuffer> buffer;
    // The first frame not yet handed over; it grows when a buffer is split over several requests.
    int next_frame;
    std::function<void()> completion;
  };

  static void OnContextState(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseAudioEngine*>(self)->loop_, 0);
  }
  static void OnStreamState(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseAudioEngine*>(self)->loop_, 0);
  }
  static void OnWritable(pa_stream*, size_t bytes, void* self) {
    static_cast<PulseAudioEngine*>(self)->Pump(bytes);
  }

  // Under the loop lock: hands queued frames to the server as far as it takes them, and
  // completes each buffer once all of it has been handed over.
  void Pump(size_t writable) {
    // The library reports a failed size query as the largest size_t value, which must not be taken
    // for free space.
    if (writable == static_cast<size_t>(-1)) return;
    while (!queue_.empty() && writable >= kFrameBytes) {
      Pending& head = queue_.front();
      const AudioPCMBuffer& buffer = *head.buffer;
      // With 960 frames in the buffer and room for 400, this writes 400 and leaves next_frame at
      // 400; the other 560 wait for the next request.
      int frames = std::min<int>(buffer.frame_length - head.next_frame,
                                 static_cast<int>(writable / kFrameBytes));
      if (frames > 0) {
        interleaved_.resize(static_cast<size_t>(frames) * kAudioChannels);
        for (int i = 0; i < frames; ++i) {
          for (int c = 0; c < kAudioChannels; ++c) {
            interleaved_[static_cast<size_t>(i) * kAudioChannels + c] =
                buffer.channels[c][head.next_frame + i];
          }
        }
        size_t bytes = static_cast<size_t>(frames) * kFrameBytes;
        // Without a free callback the library copies the data, so interleaved_ can be refilled on
        // the next pass.
        if (pa_stream_write(stream_, interleaved_.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) <
            0) {
          // The buffer stays at the head with its position unchanged, and its completion does not
          // run.
          return;
        }
        head.next_frame += frames;
        writable -= bytes;
      }
      // A buffer of zero frames skips the write and completes here, so it cannot block the queue.
      if (head.next_frame >= buffer.frame_length) {
        // Moved out before the pop, which destroys the entry that head refers to. The queue is
        // then consistent if the completion schedules another buffer.
        std::function<void()> completion = std::move(head.completion);
        queue_.pop_front();
        if (completion) completion();
      }
    }
  }

  std::string server_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool running_ = false;
  bool playing_ = false;
  std::deque<Pending> queue_;
  std::vector<float> interleaved_;
};

}  // namespace

std::unique_ptr<AudioEngine> CreatePulseAudioEngine(std::string server) {
  return std::make_unique<PulseAudioEngine>(std::move(server));
}

}  // namespace nativeplatform
