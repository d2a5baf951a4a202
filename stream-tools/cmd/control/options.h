#ifndef STREAM_TOOLS_CMD_CONTROL_OPTIONS_H_
#define STREAM_TOOLS_CMD_CONTROL_OPTIONS_H_

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/io.h"

namespace control {

// The command line of tw-stream-control, one member per option.
struct Options {
  std::string receiver;
  std::string file_explorer;
  bool attached_stdio = false;
  bool attached_interactive = false;
  std::string native_view;
  std::string server;
  std::string token;
  std::string initial_codec;
  std::string initial_capture;
  bool native_only = false;
  bool ffmpeg_free = false;
  bool file_lab = false;
  int64_t initial_fps = 0;
  int64_t initial_vbr_max_mbps = 0;
  std::string cursor_log;
  int64_t audio_reserve_ms = 0;
  bool audio_sync_video = false;
  int64_t initial_buffer_ms = 0;
  bool initial_clipboard = false;
  bool attached_clipboard_enabled = false;
  int64_t initial_audio_volume = 0;
  std::string attached_ice_mode;
  bool lab_damage_control = false;
  bool initial_damage_hints = false;
  int64_t av_sync_point_ms = 0;
};

// The platform whose capture the initial capture path names; it decides several texts and is
// never evaluated again after a capture change.
enum class Source { kWindows, kMac, kLinux };

// What validation fixes for the whole run.
struct StartState {
  Options options;  // the token already taken from TW_LAB_TOKEN where the option was empty
  bool attached = false;
  bool native_only = false;
  bool ffmpeg_free = false;
  bool clipboard = false;  // initial clipboard choice
  Source source = Source::kWindows;
  std::string title;
};

using Environment = std::map<std::string, std::string>;

// Reads and validates the command line. Every message goes to `err`; a result that is an int is
// the exit status the program ends with (0 after help, 1 after a validation failure, 2 after an
// option that is not listed or a value that does not parse).
std::variant<int, StartState> ParseStart(const std::vector<std::string>& args,
                                         const Environment& env, base::Writer& err);

// The codec and capture identifiers the program knows, in the order of their selector tables.
const std::vector<std::string>& CodecIds();
const std::vector<std::string>& CaptureIds();

// Whether the FFmpeg-free diagnostic runtime offers this capture with this codec.
bool FfmpegFreeAllows(const std::string& capture, const std::string& codec);

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_OPTIONS_H_
