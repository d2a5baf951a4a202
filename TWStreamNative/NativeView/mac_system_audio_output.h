#ifndef TWSTREAMNATIVE_NATIVEVIEW_MAC_SYSTEM_AUDIO_OUTPUT_H_
#define TWSTREAMNATIVE_NATIVEVIEW_MAC_SYSTEM_AUDIO_OUTPUT_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "TWStreamNative/NativeView/viewer_context.h"
#include "TWStreamNative/nativeplatform/audio_engine.h"
#include "base/bytes.h"
#include "base/context.h"

namespace NativeView {

// 20 ms of the side channel's 48 kHz stereo 16-bit PCM.
inline constexpr size_t kAudioChunkBytes = 3840;
inline constexpr int kAudioChunkFrames = 960;

// Where the audio diagnostics go, one dated line appended per message.
inline constexpr std::string_view kAudioDiagnosticsLog = "/tmp/tw-stream-audio-native.log";

// Plays the remote system audio: converts each 20 ms chunk and schedules it on the player with
// at most four buffers in flight (a slow consumer loses chunks instead of building up delay),
// and every 5 seconds of offers logs what arrived and what was lost.
class MacSystemAudioOutput : public std::enable_shared_from_this<MacSystemAudioOutput> {
 public:
  // Starts the engine and its player. When the engine does not start, writes "system audio
  // output unavailable: " and the reason to standard error and gives nothing.
  static std::shared_ptr<MacSystemAudioOutput> Create(
      std::unique_ptr<nativeplatform::AudioEngine> engine, const ViewerContext& context,
      std::string logPath = std::string(kAudioDiagnosticsLog));
  MacSystemAudioOutput(const MacSystemAudioOutput&) = delete;
  MacSystemAudioOutput& operator=(const MacSystemAudioOutput&) = delete;

  // One chunk of exactly kAudioChunkBytes; the reader's thread only.
  void offer(base::ByteSpan chunk);
  // Appends one dated line to the diagnostics log; a log that cannot be opened loses the line.
  void probe(std::string_view message);

  int64_t inFlight();

 private:
  MacSystemAudioOutput(std::unique_ptr<nativeplatform::AudioEngine> engine,
                       const ViewerContext& context, std::string logPath);

  std::unique_ptr<nativeplatform::AudioEngine> engine_;
  ViewerContext context_;
  const std::string logPath_;

  std::mutex lock_;
  int64_t inFlight_ = 0;

  // Touched by the reader's thread alone.
  int64_t offered_ = 0;
  int64_t nonzeroSamples_ = 0;
  std::optional<double> lastOffer_;
  double maxOfferGap_ = 0;
  int64_t longOfferGaps_ = 0;
  int64_t fullQueueDrops_ = 0;
  int64_t emptyQueueArrivals_ = 0;
  double windowStarted_ = 0;
};

// Reads the system-audio descriptor in whole chunks until it ends or fails or `ctx` ends, offers
// each chunk to the output (or discards it when there is none), and closes the descriptor.
void readSystemAudio(int fd, const std::shared_ptr<MacSystemAudioOutput>& output,
                     const base::Context& ctx = base::Context());

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_MAC_SYSTEM_AUDIO_OUTPUT_H_
