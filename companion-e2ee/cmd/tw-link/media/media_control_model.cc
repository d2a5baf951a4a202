/*
 * Holds the rules for stream settings and control commands, and turns settings with preferences
 * into start arguments or a state snapshot. Both of these read an unset ICE policy as direct, so a
 * window is told the same path either way. The functions keep no state; control commands pass the
 * strict decoder first and are then checked for count, range and permission.
 */
#include "companion-e2ee/cmd/tw-link/media/media_control_model.h"

#include "base/jsonrecord/tree.h"
#include "companion-e2ee/cspapplication/media_signal.h"

namespace twlink {

// All bounds are inclusive. Empty settings are not valid, so take effective() first where they may
// occur.
bool mediaSettings::valid() const {
  return (Codec == "vp8" || Codec == "vp9") && Capture == "native-dxgi" &&
         (FPS == 30 || FPS == 60) && Bitrate >= 2 && Bitrate <= 80 && Buffer >= 0 &&
         Buffer <= kMaxMediaBuffer;
}

// Swaps in the defaults only as a whole: settings with a codec but FPS 0 are returned unchanged
// and fail valid().
mediaSettings mediaSettings::effective() const { return empty() ? kDefaultMediaSettings : *this; }

// An empty policy is refused here, although the arguments and the snapshot read it as direct.
bool validIcePolicy(std::string_view policy) {
  return policy == kIceDirect || policy == kIceAutoUDP || policy == kIceRelayUDP;
}

std::string_view mediaModeLabel(bool interactive, bool clipboard) {
  if (!interactive) return "Nur Bild · Eingabe und Zwischenablage nicht freigegeben";
  return clipboard ? "Bild und Eingabe freigegeben · Zwischenablage eingeschaltet"
                   : "Bild und Eingabe freigegeben · Zwischenablage zunächst aus";
}

std::vector<std::string> mediaControlArguments(const mediaSettings& settings,
                                               const mediaPreferences& preferences,
                                               bool interactive) {
  std::vector<std::string> args = {
      "-attached-stdio",
      "-initial-codec",
      settings.Codec,
      "-initial-capture",
      settings.Capture,
      "-initial-fps",
      std::to_string(settings.FPS),
      "-initial-vbr-max-mbps",
      std::to_string(settings.Bitrate),
      "-initial-buffer-ms",
      std::to_string(settings.Buffer),
      "-initial-audio-volume",
      std::to_string(preferences.AudioVolume),
      std::string("-attached-clipboard-enabled=") + (preferences.Clipboard ? "true" : "false"),
      "-attached-ice-mode",
      preferences.ICEPolicy.empty() ? std::string(kIceDirect) : preferences.ICEPolicy,
  };
  if (interactive) args.emplace_back("-attached-interactive");
  return args;
}

mediaSnapshot mediaStateSnapshot(const mediaSettings& settings, const mediaPreferences& preferences,
                                 std::string_view name) {
  // The active flag is derived from the generation, so the two cannot disagree.
  return mediaSnapshot{
      .name = std::string(name),
      .codec = settings.Codec,
      .targetFps = settings.FPS,
      .targetMbps = settings.Bitrate,
      .bufferMs = settings.Buffer,
      .videoGeneration = preferences.VideoGeneration,
      .videoActive = preferences.VideoGeneration != 0,
      .icePolicy = preferences.ICEPolicy.empty() ? std::string(kIceDirect) : preferences.ICEPolicy,
  };
}

base::Result<mediaControlRecord> checkMediaControl(std::string_view control, bool interactive) {
  mediaControlRecord record;
  TW_RETURN_IF_ERROR(decodeMediaCommand(control, record));
  // The strict reader takes a null for an absent optional; the rule counts what was written.
  base::Result<jsonrecord::Tree> tree = jsonrecord::ParseStrictTree(control);
  // For {"clipboard":null,"bufferMs":50} the record has one field present but the tree has two
  // keys, so it is refused here. A lone null passes this test and fails the next, with no field
  // present.
  if (!tree || !tree->is_object() || tree->size() != 1 || record.present() > 1) {
    return base::Fail(cspapplication::ErrMediaSignaling);
  }
  const bool in_range =
      (!record.bufferMs || (*record.bufferMs >= 0 && *record.bufferMs <= kMaxMediaBuffer)) &&
      (!record.audioVolume || (*record.audioVolume >= 0 && *record.audioVolume <= kMaxAudioVolume));
  // The clipboard test asks whether the field is present, not what it holds: without interactive,
  // {"clipboard":false} is refused too.
  if (record.present() != 1 || !in_range || (record.clipboard && !interactive)) {
    return base::Fail(cspapplication::ErrMediaSignaling);
  }
  return record;
}

}  // namespace twlink
