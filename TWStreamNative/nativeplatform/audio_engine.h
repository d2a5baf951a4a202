#ifndef TWSTREAMNATIVE_NATIVEPLATFORM_AUDIO_ENGINE_H_
#define TWSTREAMNATIVE_NATIVEPLATFORM_AUDIO_ENGINE_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace nativeplatform {

// The player's one format: 48000 Hz, two channels, 32-bit float, one plane per channel.
inline constexpr int kAudioSampleRate = 48000;
inline constexpr int kAudioChannels = 2;

// A block of audio for the player, one plane of floats per channel.
struct AudioPCMBuffer {
  explicit AudioPCMBuffer(int capacity_frames)
      : frame_length(0), channels(kAudioChannels, std::vector<float>(capacity_frames)) {}
  int frame_length;
  std::vector<std::vector<float>> channels;
};

// The sound output: an engine with one player node in the player format. Buffers play in the
// order scheduled; a completion runs, on an engine thread, once the player has taken a buffer's
// data.
class AudioEngine {
 public:
  virtual ~AudioEngine() = default;
  virtual base::Status Start() = 0;
  virtual void Play() = 0;
  virtual bool IsRunning() = 0;
  virtual bool IsPlaying() = 0;
  virtual void ScheduleBuffer(std::shared_ptr<const AudioPCMBuffer> buffer,
                              std::function<void()> completion) = 0;
};

// The engine over a PulseAudio server: the named one, or the session's (PULSE_SERVER and the
// client's usual defaults) when none is named.
std::unique_ptr<AudioEngine> CreatePulseAudioEngine(std::string server = "");

}  // namespace nativeplatform

#endif  // TWSTREAMNATIVE_NATIVEPLATFORM_AUDIO_ENGINE_H_
