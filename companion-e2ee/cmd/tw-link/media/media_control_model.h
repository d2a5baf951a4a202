#ifndef COMPANION_E2EE_CMD_TW_LINK_MEDIA_MEDIA_CONTROL_MODEL_H_
#define COMPANION_E2EE_CMD_TW_LINK_MEDIA_MEDIA_CONTROL_MODEL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonrecord/record.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/media/media_command_decoder.h"

// What the stream control window shows and asks for, apart from drawing it: the stream settings
// with their ranges and defaults, the operator's preferences, the mode labels and state texts,
// the program's start arguments and the state snapshot it is sent, and the rules a control
// command must keep. The session media and the control window's worker both decide by these.
namespace twlink {

// The stream settings, also the JSON of the control window's settings command. Empty while
// `Codec` is; empty settings stand for the defaults as a whole.
struct mediaSettings {
  std::string Codec;
  std::string Capture;
  int64_t FPS = 0;
  int64_t Bitrate = 0;  // Mbit/s
  int64_t Buffer = 0;   // ms
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("codec", &mediaSettings::Codec),
      jsonrecord::Member("capture", &mediaSettings::Capture),
      jsonrecord::Member("fps", &mediaSettings::FPS),
      jsonrecord::Member("bitrate_mbps", &mediaSettings::Bitrate),
      jsonrecord::Member("buffer_ms", &mediaSettings::Buffer),
  };

  bool empty() const { return Codec.empty(); }
  bool valid() const;
  // These settings, or the defaults while they are empty.
  mediaSettings effective() const;
  friend bool operator==(const mediaSettings&, const mediaSettings&) = default;
};
inline const mediaSettings kDefaultMediaSettings{
    .Codec = "vp9", .Capture = "native-dxgi", .FPS = 30, .Bitrate = 4, .Buffer = 110};

inline constexpr int64_t kMaxMediaBuffer = 200;
inline constexpr int64_t kMaxAudioVolume = 100;

// What the control window asks for each time it starts or is sent a snapshot.
struct mediaPreferences {
  int64_t AudioVolume = kMaxAudioVolume;
  bool Clipboard = false;
  uint64_t VideoGeneration = 0;  // 0 while no video worker runs
  std::string ICEPolicy;
};

inline constexpr std::string_view kIceDirect = "direct";
inline constexpr std::string_view kIceAutoUDP = "auto-udp";
inline constexpr std::string_view kIceRelayUDP = "relay-udp";
bool validIcePolicy(std::string_view policy);

std::string_view mediaModeLabel(bool interactive, bool clipboard);

// The texts the operator reads as the stream's name after what the session media did.
inline constexpr std::string_view kVideoStopped =
    "Video beendet · Dateiverbindungen bleiben bestehen";
inline constexpr std::string_view kVideoSettingsNotReady =
    "Videostart nicht bereit · Einstellungen erneut wählen oder neu starten";
inline constexpr std::string_view kVideoTransportNotReady =
    "Videostart nicht bereit · Verbindungsweg erneut wählen oder neu starten";
inline constexpr std::string_view kRenderWindowFailed =
    "Video gestartet · Renderfenster konnte nicht angezeigt werden";
inline constexpr std::string_view kTransportUnchanged = " · Verbindungsweg unverändert";
inline constexpr std::string_view kTransportNotReady =
    "Verbindungsweg nicht bereit · bisheriges Video bleibt unverändert";
inline constexpr std::string_view kTransportTaken = " · UDP-Verbindungsweg übernommen";

// The control program's arguments for attached mode, each option and its value apart.
std::vector<std::string> mediaControlArguments(const mediaSettings& settings,
                                               const mediaPreferences& preferences,
                                               bool interactive);

// The state snapshot line's payload for `name`, the ICE policy "direct" while none is set.
struct mediaSnapshot {
  std::string type = "snapshot";
  std::string name;
  std::string codec;
  int64_t targetFps = 0;
  int64_t targetMbps = 0;
  int64_t bufferMs = 0;
  uint64_t videoGeneration = 0;
  bool videoActive = false;
  std::string icePolicy;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("type", &mediaSnapshot::type),
      jsonrecord::Member("name", &mediaSnapshot::name),
      jsonrecord::Member("codec", &mediaSnapshot::codec),
      jsonrecord::Member("targetFps", &mediaSnapshot::targetFps),
      jsonrecord::Member("targetMbps", &mediaSnapshot::targetMbps),
      jsonrecord::Member("bufferMs", &mediaSnapshot::bufferMs),
      jsonrecord::Member("videoGeneration", &mediaSnapshot::videoGeneration),
      jsonrecord::Member("videoActive", &mediaSnapshot::videoActive),
      jsonrecord::Member("icePolicy", &mediaSnapshot::icePolicy),
  };
};
mediaSnapshot mediaStateSnapshot(const mediaSettings& settings, const mediaPreferences& preferences,
                                 std::string_view name);

// A control command's record, strictly decoded, with exactly one of its six fields written (a
// null counts as written), each within its range, "clipboard" only while input is granted.
base::Result<mediaControlRecord> checkMediaControl(std::string_view control, bool interactive);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_MEDIA_MEDIA_CONTROL_MODEL_H_
