/*
 * Takes raw stereo PCM from a descriptor, cuts it into whole chunks and queues them as float
 * buffers on an audio engine. The read loop passes each full chunk to the output, which updates
 * its statistics, may log and restart the five-second window, and only then decides whether the
 * chunk is queued or dropped. The in-flight count is the one value shared with the engine's
 * completion callbacks, so it is guarded by the lock; the statistics belong to the reader's thread
 * and take none.
 */
#include "TWStreamNative/NativeView/mac_system_audio_output.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fd_wait.h"

namespace NativeView {
namespace {

const char* Flag(bool value) { return value ? "true" : "false"; }

// Samples are little-endian and interleaved, left at even indexes and right at odd ones. Bytes
// 0x00 0x80 form 0x8000, which the final cast turns into -32768.
int16_t SampleAt(base::ByteSpan chunk, size_t index) {
  return static_cast<int16_t>(static_cast<uint16_t>(chunk[2 * index]) |
                              static_cast<uint16_t>(chunk[2 * index + 1]) << 8);
}

}  // namespace

std::shared_ptr<MacSystemAudioOutput> MacSystemAudioOutput::Create(
    std::unique_ptr<nativeplatform::AudioEngine> engine, const ViewerContext& context,
    std::string logPath) {
  // The constructor is private, which rules out make_shared, and a shared_ptr must own the object
  // before offer can use weak_from_this.
  std::shared_ptr<MacSystemAudioOutput> output(
      new MacSystemAudioOutput(std::move(engine), context, std::move(logPath)));
  base::Status started = output->engine_->Start();
  if (!started) {
    WriteDiagnostic(context, "system audio output unavailable: " + started.error().Message());
    return nullptr;
  }
  output->engine_->Play();
  output->probe(std::string("CoreAudio engine running=") + Flag(output->engine_->IsRunning()) +
                " player=" + Flag(output->engine_->IsPlaying()));
  return output;
}

MacSystemAudioOutput::MacSystemAudioOutput(std::unique_ptr<nativeplatform::AudioEngine> engine,
                                           const ViewerContext& context, std::string logPath)
    : engine_(std::move(engine)),
      context_(context),
      logPath_(std::move(logPath)),
      windowStarted_(context.clock.UptimeSeconds()) {}

void MacSystemAudioOutput::offer(base::ByteSpan chunk) {
  // A chunk of another size is ignored before any counter moves, so the fixed loops below cannot
  // read past its end.
  if (chunk.size() != kAudioChunkBytes) return;
  double now = context_.clock.UptimeSeconds();
  if (lastOffer_) {
    double gap = now - *lastOffer_;
    maxOfferGap_ = std::max(maxOfferGap_, gap);
    if (gap > 0.04) ++longOfferGaps_;
  }
  lastOffer_ = now;
  ++offered_;
  for (size_t i = 0; i < kAudioChunkBytes / 2; ++i) {
    // Counts single samples, not frames: a chunk holds 1920, and a dropped chunk contributes too.
    if (SampleAt(chunk, i) != 0) ++nonzeroSamples_;
  }

  // The current chunk is already in the offered count here, but its drop or empty arrival is
  // decided below and so falls into the next window.
  if (context_.clock.UptimeSeconds() - windowStarted_ >= 5.0) {
    int64_t pending = inFlight();
    char line[320];
    std::snprintf(line, sizeof line,
                  "5s offered=%lld nonzero-samples=%lld pending=%lld engine=%s player=%s "
                  "offer-max=%.1fms gaps>40ms=%lld full-drops=%lld empty-arrivals=%lld",
                  static_cast<long long>(offered_), static_cast<long long>(nonzeroSamples_),
                  static_cast<long long>(pending), Flag(engine_->IsRunning()),
                  Flag(engine_->IsPlaying()), maxOfferGap_ * 1000.0,
                  static_cast<long long>(longOfferGaps_), static_cast<long long>(fullQueueDrops_),
                  static_cast<long long>(emptyQueueArrivals_));
    probe(line);
    offered_ = nonzeroSamples_ = longOfferGaps_ = fullQueueDrops_ = emptyQueueArrivals_ = 0;
    maxOfferGap_ = 0;
    windowStarted_ = context_.clock.UptimeSeconds();
  }

  {
    std::unique_lock lock(lock_);
    // Three in flight still admits a fourth; a fifth is dropped. The drop counter needs no lock,
    // hence the early unlock.
    if (inFlight_ > 3) {
      lock.unlock();
      ++fullQueueDrops_;
      return;
    }
    if (inFlight_ == 0) ++emptyQueueArrivals_;
    // Raised before scheduling, so a completion that runs at once finds its own buffer counted and
    // cannot take the count below zero.
    ++inFlight_;
  }

  auto buffer = std::make_shared<nativeplatform::AudioPCMBuffer>(kAudioChunkFrames);
  buffer->frame_length = kAudioChunkFrames;
  for (int i = 0; i < kAudioChunkFrames; ++i) {
    // Dividing by 32768 maps -32768 to exactly -1.0 and 16384 to 0.5, while 32767 stays just under
    // 1.0.
    buffer->channels[0][i] = static_cast<float>(SampleAt(chunk, 2 * i)) / 32768.0f;
    buffer->channels[1][i] = static_cast<float>(SampleAt(chunk, 2 * i + 1)) / 32768.0f;
  }
  // The output owns the engine, so a strong reference held by a pending buffer's callback would
  // form a cycle. With a weak one, a completion after the output is gone does nothing.
  std::weak_ptr<MacSystemAudioOutput> weak = weak_from_this();
  engine_->ScheduleBuffer(std::move(buffer), [weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->lock_);
      --self->inFlight_;
    }
  });
}

void MacSystemAudioOutput::probe(std::string_view message) {
  time_t seconds = std::chrono::system_clock::to_time_t(context_.clock.WallTime());
  tm utc{};
  gmtime_r(&seconds, &utc);
  char date[40];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S +0000", &utc);
  std::string line = std::string(date) + " " + std::string(message) + "\n";
  // The log sits at a fixed name in a shared directory: never follow a link planted there.
  int fd = ::open(logPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  base::FdWriter(fd).Write(base::AsBytes(line));
  ::close(fd);
}

int64_t MacSystemAudioOutput::inFlight() {
  std::lock_guard lock(lock_);
  return inFlight_;
}

void readSystemAudio(int fd, const std::shared_ptr<MacSystemAudioOutput>& output,
                     const base::Context& ctx) {
  uint8_t buffer[kAudioChunkBytes];
  size_t fill = 0;
  while (true) {
    if (ctx.CanEnd() && !base::WaitReadable(ctx, fd)) break;
    // Asks only for what the current chunk lacks, so a read never crosses a chunk boundary. A
    // short read just raises the fill, and a partial chunk left at the end is discarded.
    ssize_t n = ::read(fd, buffer + fill, kAudioChunkBytes - fill);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    fill += static_cast<size_t>(n);
    if (fill == kAudioChunkBytes) {
      if (output) output->offer(base::ByteSpan(buffer, kAudioChunkBytes));
      fill = 0;
    }
  }
  ::close(fd);
}

}  // namespace NativeView
