/*
 * Turns a command line and an environment into either an exit status or the state a run starts
 * from. ParseStart binds the options to an Options object, parses the arguments into it and moves
 * it into Validate. Validate returns a message at the first check that fails, or a StartState with
 * the derived values filled in. The order of its checks therefore decides which message a command
 * line with several mistakes gets. CodecIds and CaptureIds hold the accepted identifiers, and
 * FfmpegFreeAllows narrows them to the pairs the restricted runtime offers.
 */
#include "stream-tools/cmd/control/options.h"

#include <algorithm>

#include "base/option_set.h"

namespace control {
namespace {

// Compares contents, exactly and with case, so "VP8" does not match "vp8".
bool OneOf(const std::string& value, std::initializer_list<const char*> allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return value == a; });
}

bool Listed(const std::string& value, const std::vector<std::string>& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// The set is given the addresses of o's members, so o must stay in place until parsing is done.
// The defaults that count are the ones given here: initial_fps starts at 30, not at the 0 of the
// struct.
void Define(base::OptionSet& set, Options& o) {
  set.String("receiver", &o.receiver, "",
             "absolute path of the stream receiver executable (lab mode)");
  set.String("file-explorer", &o.file_explorer, "",
             "absolute path to the existing double-explorer executable (laboratory only)");
  set.Bool("attached-stdio", &o.attached_stdio, false,
           "attach this window to its product owner through inherited pipes; never launch a "
           "receiver");
  set.Bool("attached-interactive", &o.attached_interactive, false,
           "show product clipboard control only for an approved interactive attachment");
  set.String("native-view", &o.native_view, "", "absolute path to the native OS video adapter");
  set.String("server", &o.server, "http://127.0.0.1:18447", "temporary lab signaling endpoint");
  set.String("token", &o.token, "", "temporary lab token (or TW_LAB_TOKEN)");
  // Validate refuses this default and the capture default below for an attached start, which must
  // therefore name both a codec and a capture path.
  set.String("initial-codec", &o.initial_codec, "av1",
             "av1, av1-vbr, av1-sw, av1-sw-vbr, av1-sw-cbr, av1-aom, av1-aom-vbr, av1-rav1e-vbr, "
             "vp8 or vp9");
  set.String("initial-capture", &o.initial_capture, "ddagrab-copy",
             "ddagrab-copy, native-dxgi or native-wgc");
  set.Bool("native-only", &o.native_only, false,
           "show only codecs backed by the native DXGI capture lab");
  set.Bool("ffmpeg-free", &o.ffmpeg_free, false,
           "constrain this diagnostic runtime to capture/codec adapters that never execute FFmpeg");
  set.Bool("file-lab", &o.file_lab, false,
           "keep the diagnostic file channel connected while screen capture permission is pending");
  set.Int("initial-fps", &o.initial_fps, 30, "initial capture target, 30 or 60 fps");
  set.Int("initial-vbr-max-mbps", &o.initial_vbr_max_mbps, 18,
          "initial codec bitrate target, 2..80 Mbit/s");
  set.String("cursor-log", &o.cursor_log, "", "optional bounded cursor diagnostic log under /tmp");
  set.Int("audio-reserve-ms", &o.audio_reserve_ms, 0,
          "obsolete: must be zero; use the common AV slider");
  set.Bool("audio-sync-video", &o.audio_sync_video, true,
           "delay video by the audio reserve; false keeps video latency independent");
  set.Int("initial-buffer-ms", &o.initial_buffer_ms, 40, "initial common AV slider, 0..200 ms");
  // Used by a lab start only; Validate replaces it with attached-clipboard-enabled when the window
  // is attached.
  set.Bool("initial-clipboard", &o.initial_clipboard, true,
           "initial clipboard sync choice, retained across receiver restarts");
  set.Bool("attached-clipboard-enabled", &o.attached_clipboard_enabled, false,
           "restore the product owner's explicit clipboard choice on an approved interactive "
           "attachment");
  set.Int("initial-audio-volume", &o.initial_audio_volume, 100,
          "initial stream-local volume, 0..100 percent");
  set.String("attached-ice-mode", &o.attached_ice_mode, "direct",
             "product owner's desired UDP policy: direct, auto-udp or relay-udp");
  set.Bool("lab-damage-control", &o.lab_damage_control, false,
           "show damage A/B switch for the temporary laboratory hub only");
  set.Bool("initial-damage-hints", &o.initial_damage_hints, false,
           "initial laboratory damage-hint choice");
  set.Int("av-sync-point-ms", &o.av_sync_point_ms, 40,
          "calibrated video delay with unbuffered audio, 0..200 ms");
}

// A variable that is missing and one that is set but empty both give an empty string, so callers
// treat them alike.
std::string EnvValue(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// The fatal checks in their fixed order; the first that fails names the message.
std::variant<std::string, StartState> Validate(Options o, const Environment& env) {
  if (o.initial_audio_volume < 0 || o.initial_audio_volume > 100) {
    return "initial stream volume must be 0..100 percent";
  }
  // Comes before the owner check, so a misspelt policy is reported as invalid even on a lab start.
  if (!OneOf(o.attached_ice_mode, {"direct", "auto-udp", "relay-udp"})) {
    return "invalid product UDP policy";
  }
  if (!o.attached_stdio && o.attached_ice_mode != "direct") {
    return "product UDP policy requires attached owner";
  }
  // The link program passes the flag with its value on every attached start, false included, so
  // only a true value asks for the interactive owner.
  if (o.attached_clipboard_enabled && !(o.attached_stdio && o.attached_interactive)) {
    return "restoring clipboard requires an interactive product owner";
  }
  // An option on the command line wins over the environment. This must run before the token is
  // looked at below: it lets a lab start pass without the option, and it makes an attached start
  // fail when the variable is set.
  if (o.token.empty()) o.token = EnvValue(env, "TW_LAB_TOKEN");
  if (o.audio_reserve_ms != 0) return "legacy audio reserve must be zero; use the common AV slider";
  if (o.av_sync_point_ms < 0 || o.av_sync_point_ms > 200) return "AV sync point must be 0..200 ms";
  if (o.initial_buffer_ms < 0 || o.initial_buffer_ms > 200) {
    return "initial video smoothing must be 0..200 ms";
  }
  if (o.initial_vbr_max_mbps < 2 || o.initial_vbr_max_mbps > 80) {
    return "initial codec bitrate must be 2..80 Mbit/s";
  }
  // An attached start needs none of these three. The length is counted in bytes: 15 is too short,
  // 16 is enough.
  bool lab_incomplete =
      !o.attached_stdio && (o.receiver.empty() || o.native_view.empty() || o.token.size() < 16);
  // Four conditions share one message, so a frame rate of 45 or an unlisted codec is also answered
  // with the text about the receiver.
  if (lab_incomplete || (o.initial_fps != 30 && o.initial_fps != 60) ||
      !Listed(o.initial_codec, CodecIds()) || !Listed(o.initial_capture, CaptureIds())) {
    return "receiver, native-view and 16+ character lab token are required";
  }
  StartState s;
  s.attached = o.attached_stdio;
  s.native_only = o.native_only;
  s.ffmpeg_free = o.ffmpeg_free;
  s.clipboard = o.initial_clipboard;
  if (s.attached) {
    // Tested ahead of the combined check below so that this option gets a message of its own.
    if (!o.file_explorer.empty()) {
      return "file-explorer launch is laboratory-only, not a product adapter";
    }
    if (!o.receiver.empty() || !o.native_view.empty() || !o.token.empty() || o.file_lab ||
        !OneOf(o.initial_codec, {"vp8", "vp9"}) || o.initial_capture != "native-dxgi") {
      return "attached product window requires VP8/VP9 native DXGI, without a lab receiver or "
             "credential";
    }
    // An attached window ignores the lab choices: the clipboard follows the owner's flag, and both
    // restrictions are on whatever the command line said.
    s.clipboard = o.attached_clipboard_enabled;
    s.native_only = true;
    s.ffmpeg_free = true;
  }
  if (o.attached_interactive && !o.attached_stdio) {
    return "interactive attached control requires a product owner";
  }
  // Reads the derived flag, not the option, so it must follow the attached block. With
  // -ffmpeg-free alone, the default ddagrab-copy fails here.
  if (s.ffmpeg_free && !FfmpegFreeAllows(o.initial_capture, o.initial_codec)) {
    return "capture/codec unavailable in the FFmpeg-free diagnostic runtime";
  }
  // Every other accepted capture path keeps the kWindows default.
  if (o.initial_capture == "native-sck") s.source = Source::kMac;
  if (o.initial_capture == "native-pipewire") s.source = Source::kLinux;
  // Repeats the codec limit for runs without the FFmpeg restriction: native-sck with the default
  // av1 gets past the check above and stops here.
  if (s.source != Source::kWindows && !OneOf(o.initial_codec, {"vp8", "vp9"})) {
    return "platform image prototype offers VP8 and VP9 only";
  }
  s.title = EnvValue(env, "TW_LAB_WINDOW_TITLE");
  if (s.title.empty()) {
    s.title = o.file_lab ? "Tarnwick · Datei-Labor" : "Tarnwick · Streamsteuerung";
  }
  // Moved last, because the checks and the title still read o.
  s.options = std::move(o);
  return s;
}

}  // namespace

// Built on the first call and kept afterwards, so callers may hold the reference.
const std::vector<std::string>& CodecIds() {
  static const std::vector<std::string> ids = {
      "av1",     "av1-vbr",     "av1-sw",        "av1-sw-vbr", "av1-sw-cbr",
      "av1-aom", "av1-aom-vbr", "av1-rav1e-vbr", "vp8",        "vp9"};
  return ids;
}

const std::vector<std::string>& CaptureIds() {
  static const std::vector<std::string> ids = {"ddagrab-copy", "native-dxgi", "native-wgc",
                                               "native-pipewire", "native-sck"};
  return ids;
}

bool FfmpegFreeAllows(const std::string& capture, const std::string& codec) {
  // These two captures have no AV1 at all here, while the next two take the av1-aom variants but
  // not plain av1.
  if (OneOf(capture, {"native-sck", "native-pipewire"})) return OneOf(codec, {"vp8", "vp9"});
  if (OneOf(capture, {"native-wgc", "native-dxgi"})) {
    return OneOf(codec, {"av1-aom", "av1-aom-vbr", "vp8", "vp9"});
  }
  // Reached by ddagrab-copy and by any unknown capture name.
  return false;
}

std::variant<int, StartState> ParseStart(const std::vector<std::string>& args,
                                         const Environment& env, base::Writer& err) {
  Options o;
  base::OptionSet set("tw-stream-control", err);
  Define(set, o);
  // The set writes help and parse errors to err itself, so only the status is chosen here.
  if (auto st = set.Parse(args); !st) return base::Is(st.error(), base::ErrHelp) ? 0 : 2;
  // After this move the set still points at the emptied o and must not parse again.
  auto validated = Validate(std::move(o), env);
  // The string alternative means failure; its text is printed without the usage.
  if (auto* message = std::get_if<std::string>(&validated)) {
    err.Write(base::AsBytes(*message + "\n"));
    return 1;
  }
  return std::get<StartState>(std::move(validated));
}

}  // namespace control
