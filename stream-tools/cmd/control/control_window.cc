/*
 * Turns settings, user input and incoming records into the state of a control window: texts,
 * selections, enabled flags and histograms. Build fills the model once; after that, records enter
 * through update, are checked against the controller's current generation, posted to main_ and
 * applied there by type. User input enters through the On… handlers, which change the model first
 * and then call the controller directly or through tasks_. Tasks that have a result to show post
 * it back to main_ instead of touching the model themselves. The fields codec_, fps_ and mbps_
 * hold the settings that the next restart request carries, so handlers update them before asking
 * for one.
 */
#include "stream-tools/cmd/control/control_window.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "stream-tools/cmd/control/file_explorer.h"
#include "stream-tools/cmd/control/format.h"

namespace control {
namespace {

// One encoder choice. `codec` is the key compared throughout the window, `label` is both shown in
// the select and parsed back by CodecForLabel, and `caption` is the text above the bitrate select.
struct CodecRow {
  const char* codec;
  const char* label;
  const char* caption;
};

// Table order is the order offered when no platform or build restriction applies. A new row also
// needs a matching test in CodecForLabel, because labels are recognised there by the words they
// contain and not by looking them up here.
constexpr CodecRow kCodecs[] = {
    {"av1", "AV1 · Hardware · CBR", "Bitratenziel"},
    {"av1-vbr", "AV1 · Hardware · VBR (Test)", "AV1-Hardware VBR-Obergrenze"},
    {"av1-sw", "AV1 · SVT-AV1 · CRF (Software)", "SVT-AV1 CRF 38 · kein Bitratenziel"},
    {"av1-sw-vbr", "AV1 · SVT-AV1 · VBR (Labor, ohne RTC)", "SVT-AV1 VBR-Durchschnittsziel"},
    {"av1-sw-cbr", "AV1 · SVT-AV1 · CBR (Software)", "SVT-AV1 CBR-Bitratenziel"},
    {"av1-aom", "AV1 · libaom · CBR", "Bitratenziel"},
    {"av1-aom-vbr", "AV1 · libaom · VBR", "libaom VBR-Durchschnittsziel (kein hartes Limit)"},
    {"av1-rav1e-vbr", "AV1 · rav1e · VBR (Labor)",
     "rav1e VBR-Durchschnittsziel (kein hartes Limit)"},
    {"vp8", "VP8 · VBR (Software)", "AV1-Bitrate · VP8 +30 %"},
    {"vp9", "VP9 · VBR (Software)", "VP9 VBR-Durchschnittsziel (kein hartes Limit)"},
};

// One capture path: the key given to the controller, the label shown in the select, and the policy
// line shown for it. Labels must stay distinct, since CaptureForLabel finds the key by exact
// label.
struct CaptureRow {
  const char* capture;
  const char* label;
  const char* policy;
};

constexpr CaptureRow kCaptures[] = {
    {"ddagrab-copy", "FFmpeg ddagrab (DXGI)",
     "Gleichbilder: FFmpeg wiederholt bei Timeout nicht; kein exakter Bildvergleich"},
    {"native-dxgi", "Natives DXGI-Labor",
     "Gleichbilder: nativer Bildvergleich (GPU, mit CPU-Fallback)"},
    {"native-wgc", "Windows Graphics Capture (gelber Rahmen)",
     "Gleichbilder: exakter WGC-Prototyp; gelber Windows-Erfassungsrahmen bleibt sichtbar"},
    {"native-pipewire", "Linux Bildschirmfreigabe (Portal/PipeWire)",
     "Linux: Portal/PipeWire · exakter Vergleich der ausgegebenen Bilder · Quellauflösung"},
    {"native-sck", "macOS Bildschirmfreigabe (ScreenCaptureKit)",
     "macOS: ScreenCaptureKit · exakter Bildvergleich · Quellauflösung"},
};

// One connection route. The label identifies the user's selection, while the mode is what is
// passed to the controller when the route is switched.
struct RouteRow {
  const char* label;
  const char* mode;
};

// The first row is the one Build selects and records as accepted, so the row order matters here.
constexpr RouteRow kLabRoutes[] = {
    {"Vorgabe des Laborstarts", ""},
    {"Empfänger direkt · ohne eigenes TURN", "direct"},
    {"Automatisch · direkt bevorzugt", "auto"},
    {"TURN erzwingen · UDP", "relay-udp"},
    {"TURN erzwingen · TCP", "relay-tcp"},
    {"TURN erzwingen · TLS", "relay-tls"},
};

// These modes differ from the lab ones: the automatic entry is "auto-udp" here and "auto" there.
// applySnapshot accepts just the modes in this table, so "relay-tcp" is ignored in an attached
// window.
constexpr RouteRow kProductRoutes[] = {
    {"Direkt · TURN aus", "direct"},
    {"Automatisch · UDP · direkt bevorzugt", "auto-udp"},
    {"TURN erzwingen · UDP", "relay-udp"},
};

// The row of a route table whose label (or, with `by_mode`, whose mode) is `key`, or null.
template <size_t N>
const RouteRow* FindRoute(const RouteRow (&table)[N], const std::string& key, bool by_mode) {
  // The returned pointer refers to a constexpr table at namespace scope, so it stays valid for the
  // whole run and callers may keep it without copying the row.
  for (const auto& r : table) {
    if (key == (by_mode ? r.mode : r.label)) return &r;
  }
  return nullptr;
}

// Each entry must read exactly as a whole number followed by " Mbit/s". Build and SettingsSync
// format that same text to select an entry, and OnSelect strips the suffix to get the number back:
// "18 Mbit/s" becomes 18.
const std::vector<std::string> kBitrates = {"2 Mbit/s",  "4 Mbit/s",  "8 Mbit/s",
                                            "12 Mbit/s", "18 Mbit/s", "20 Mbit/s",
                                            "30 Mbit/s", "40 Mbit/s", "60 Mbit/s"};

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

std::string Upper(std::string text) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, which a plain char can hold for non-ASCII bytes.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Text without the suffix comes back unchanged, so the number parser that follows decides whether
// it is acceptable.
std::string WithoutSuffix(std::string text, const std::string& suffix) {
  if (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
  return text;
}

std::optional<int64_t> ReadInt(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be a number: "60" gives 60, while "60 fps" stops at the space and gives
  // nullopt. Empty text and values outside int64_t are reported through ec and also give nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> ReadNumber(const std::string& text) {
  // Without this test empty text would count as 0, because strtod would stop at the start, which
  // is then also the end of the text.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Trailing characters are refused, and so are "inf", "nan" and numbers too large for a double,
  // so a caller gets either a finite value or nothing.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

const char* HardwareOr(bool hardware, const char* yes, const char* no) {
  return hardware ? yes : no;
}

// These waiting texts are shared by Build, DiagnosticsReset and ConnectionReset, so a reset line
// reads the same as a new one.
constexpr const char* kCursorDiagnosisStart = "Cursor-Diagnose: warte auf Positionspaket …";
constexpr const char* kCursorStagesStart = "Cursor-Teilstrecken: warte auf Positionsbewegung …";
constexpr const char* kCursorLatencyStart = "Sender-Cursor bis Anzeige: warte auf Bewegung …";

}  // namespace

// An unknown codec gives an empty label. The key must match a table row exactly, including
// suffixes such as "-vbr".
std::string CodecLabel(const std::string& codec) {
  for (const auto& row : kCodecs) {
    if (codec == row.codec) return row.label;
  }
  return "";
}

// Works by words contained in the label, so the order of the tests decides the result. Specific
// names come before the general "VBR" test: "AV1 · rav1e · VBR (Labor)" also contains "VBR" and
// would become "av1-vbr" if that test ran first. "AV1 · Hardware · CBR" matches none of the tests
// and falls through to "av1".
std::string CodecForLabel(const std::string& l) {
  if (Contains(l, "VP9")) return "vp9";
  if (Contains(l, "VP8")) return "vp8";
  if (Contains(l, "rav1e")) return "av1-rav1e-vbr";
  if (Contains(l, "libaom") && Contains(l, "VBR")) return "av1-aom-vbr";
  if (Contains(l, "libaom")) return "av1-aom";
  if (Contains(l, "SVT-AV1") && Contains(l, "VBR")) return "av1-sw-vbr";
  if (Contains(l, "SVT-AV1") && Contains(l, "CBR")) return "av1-sw-cbr";
  // What is left of the SVT-AV1 labels here is the CRF entry, since its VBR and CBR entries have
  // already returned above.
  if (Contains(l, "SVT-AV1")) return "av1-sw";
  if (Contains(l, "VBR")) return "av1-vbr";
  return "av1";
}

std::string CaptureLabel(const std::string& capture) {
  for (const auto& row : kCaptures) {
    if (capture == row.capture) return row.label;
  }
  return "";
}

// The inverse of CaptureLabel, by exact label. The ddagrab row is skipped because its key is also
// the result for an unknown label, so both cases end at the last return.
std::string CaptureForLabel(const std::string& label) {
  for (const auto& row : kCaptures) {
    if (label == row.label && std::string_view(row.capture) != "ddagrab-copy") return row.capture;
  }
  return "ddagrab-copy";
}

// A key without a table row gets a neutral text saying that no policy is stated, so the policy
// line is never left blank.
std::string CapturePolicy(const std::string& capture) {
  for (const auto& row : kCaptures) {
    if (capture == row.capture) return row.policy;
  }
  return "Gleichbilder: für diesen Capture-Pfad nicht ausgewiesen";
}

// Translates the start options into the controller's configuration. The pointers `attached` and
// `explorer` are passed on as they are, and just one of them is used, depending on s.attached.
ControllerConfig ControllerConfigFor(const StartState& s, attachedControl* attached,
                                     const Environment& env, fileExplorerWindow* explorer) {
  const Options& o = s.options;
  ControllerConfig c;
  c.path = o.receiver;
  c.native = o.native_view;
  c.server = o.server;
  c.capture = o.initial_capture;
  c.fileLab = o.file_lab;
  c.labDamageControl = o.lab_damage_control;
  c.damageHints = o.initial_damage_hints;
  c.token = o.token;
  c.cursorLogPath = o.cursor_log;
  c.audioReserveMs = static_cast<int>(o.audio_reserve_ms);
  c.audioSyncVideo = o.audio_sync_video;
  c.avSyncPointMs = static_cast<int>(o.av_sync_point_ms);
  c.bufferMs = o.initial_buffer_ms;
  // The cursor starts out separate from the video, which agrees with the cursor checkbox that
  // Build sets to checked.
  c.cursorEmbedded = false;
  // The option is a volume and the controller takes an attenuation, both on a scale of 100. A
  // volume of 80 becomes an attenuation of 20, and Build turns it back into 80 for the slider.
  c.audioAttenuation = static_cast<int>(100 - o.initial_audio_volume);
  // An attached window takes its control channel and ICE mode from the existing connection.
  // Otherwise the configuration carries the explorer and the environment, flattened into
  // "NAME=value" strings.
  if (s.attached) {
    c.attached = attached;
    c.iceMode = o.attached_ice_mode;
  } else {
    c.explorer = explorer;
    for (const auto& [name, value] : env) c.environment.push_back(name + "=" + value);
  }
  return c;
}

// Build runs inside the constructor and already calls the controller, so `ctrl` must be fully
// constructed. The controller and both posters are used again in later calls and in posted work,
// so they need to outlive that use.
ControlWindow::ControlWindow(const StartState& start, controller& ctrl, Poster& main, Poster& tasks,
                             WindowOutputs outputs)
    : ctrl_(ctrl), main_(main), tasks_(tasks), out_(outputs) {
  Build(start);
}

// Names the origin of the first source rate. The Windows case leaves the switch and shares the
// final return, which also serves as the result for a value outside the three cases.
std::string ControlWindow::SourceLabel() const {
  switch (source_) {
    case Source::kMac:
      return "ScreenCaptureKit-Bildankunft";
    case Source::kLinux:
      return "PipeWire-Bildankunft";
    case Source::kWindows:
      break;
  }
  return "Windows-Bildwechsel";
}

// Sets the first state of every control from the start state. The mode flags are copied first
// because the texts, visibility and option lists below depend on them, and helpers such as
// SetBitrateFor and SourceLabel read them too.
void ControlWindow::Build(const StartState& s) {
  const Options& o = s.options;
  title_ = s.title;
  attached_ = s.attached;
  interactive_ = s.attached && o.attached_interactive;
  nativeOnly_ = s.native_only;
  ffmpegFree_ = s.ffmpeg_free;
  source_ = s.source;
  codec_ = o.initial_codec;
  fps_ = o.initial_fps;
  mbps_ = o.initial_vbr_max_mbps;
  const bool explorer = !o.file_explorer.empty();
  const bool mac = source_ == Source::kMac;
  const bool linux = source_ == Source::kLinux;
  auto& m = model_;

  if (attached_) {
    SetText(Id::kHeadline, "Bild und Ton · ausgewählte Produktverbindung");
  } else if (linux) {
    SetText(Id::kHeadline, "Linux-Desktop · Bild, Ton und Fernsteuerung");
  } else if (mac) {
    SetText(Id::kHeadline, "macOS-Desktop · Bild, Ton und Fernsteuerung");
  } else {
    SetText(Id::kHeadline, "Windows-Desktop · Bild, Ton und Fernsteuerung");
  }
  SetText(Id::kStatus, attached_ ? "Status der ausgewählten Verbindung wird geladen …"
                       : mac     ? "Verbinde mit dem M3 Max …"
                                 : "Verbinde mit dem P16 …");

  Control& clip = m[Id::kClipboardCheck];
  clip.text = explorer || interactive_ ? "Zwischenablage: Text und Bilder in beide Richtungen"
                                       : "Zwischenablage: Text, Bilder und Datei-Labor in beide "
                                         "Richtungen";
  // Without an interactive attachment the checkbox stays disabled until a "clipboard-capability"
  // record enables it.
  clip.enabled = interactive_;
  clip.checked = s.clipboard;
  (void)ctrl_.setClipboard(s.clipboard);  // stores the choice; nothing is sent before the start
  if (interactive_) {
    SetText(Id::kClipboardStatus, s.clipboard
                                      ? "Zwischenablage eingeschaltet · durch Klick ausschalten"
                                      : "Zwischenablage aus · durch Klick einschalten");
  } else {
    SetText(Id::kClipboardStatus,
            explorer ? "Zwischenablage aus · Doppel-Explorer nutzt einen unabhängigen Dateikanal"
                     : "Zwischenablage aus · Datei-Labor startet nur nach ausdrücklichem "
                       "Knopfdruck");
  }
  // An attached window that may not interact has no clipboard row at all, although its texts are
  // filled in regardless.
  m[Id::kClipboardCheck].hidden = m[Id::kClipboardStatus].hidden = attached_ && !interactive_;

  SetText(Id::kFileLabCaption, "Datei-Labor (noch kein Finder-/Nautilus-Einfügen)");
  SetText(Id::kFileLabLocal, "Remote-Datei nach meinen Downloads");
  SetText(Id::kFileLabRemote, "Meine Datei zu Remote-Downloads");
  SetText(Id::kFileLabStatus,
          "Datei-Labor: eine kopierte Datei, Bytes erst auf Knopfdruck; Speicherung in Downloads");
  for (Id id : {Id::kFileLabCaption, Id::kFileLabLocal, Id::kFileLabRemote, Id::kFileLabStatus}) {
    m[id].hidden = attached_ || explorer;
  }
  SetText(Id::kExplorerButton, "Dateien · Doppel-Explorer");
  // The button follows whether the controller has an explorer at this moment. ShowExplorer checks
  // the pointer again before using it.
  m[Id::kExplorerButton].enabled = ctrl_.explorer() != nullptr;
  if (ctrl_.explorer() == nullptr) {
    SetText(Id::kExplorerStatus, "Doppel-Explorer ist für diesen Laborstart noch nicht hinterlegt");
  }
  m[Id::kExplorerButton].hidden = m[Id::kExplorerStatus].hidden = attached_;

  SetText(Id::kLabRouteCaption, "Verbindungsweg · Labor-Empfänger");
  for (const auto& r : kLabRoutes) m[Id::kLabRouteSelect].options.push_back(r.label);
  m[Id::kLabRouteSelect].selected = 0;
  // Remembers the route to return to if a later switch fails; LabRouteChanged moves it forward
  // after a successful switch.
  acceptedLabRoute_ = kLabRoutes[0].label;
  SetText(Id::kLabRouteHint,
          "Die Sender-Vorgabe bleibt unverändert. TURN benötigt den geschützten Laborzugang.");
  SetText(Id::kProductRouteCaption, "Video-Verbindungsweg · Produkt-Owner");
  for (const auto& r : kProductRoutes) m[Id::kProductRouteSelect].options.push_back(r.label);
  SetText(Id::kRouteStatus, "ICE-Weg: noch nicht gemeldet");
  SetText(Id::kProductRouteHint,
          "Umschalten startet nur das Video neu. Dateiverbindungen bleiben bestehen. Der "
          "tatsächliche ICE-Weg wird separat angezeigt.");
  for (Id id : {Id::kLabRouteCaption, Id::kLabRouteSelect, Id::kLabRouteHint}) {
    m[id].hidden = attached_;
  }
  for (Id id : {Id::kProductRouteCaption, Id::kProductRouteSelect, Id::kRouteStatus,
                Id::kProductRouteHint}) {
    m[id].hidden = !attached_;
  }
  // Has to come after the product route options are filled in, because applySnapshot selects one
  // of them by label. An ICE mode that is not in the product table leaves the select without a
  // choice made here.
  if (attached_) applySnapshot(o.attached_ice_mode);

  SetText(Id::kCodecCaption, "Codec wählen");
  std::vector<std::string> codecs;
  for (const auto& row : kCodecs) codecs.push_back(row.codec);
  // Mac, Linux and attached windows offer VP8 and VP9 and take precedence over the FFmpeg-free
  // list, so an FFmpeg-free Linux window does not offer the two libaom entries.
  if (mac || linux || attached_) {
    codecs = {"vp8", "vp9"};
  } else if (ffmpegFree_) {
    codecs = {"av1-aom", "av1-aom-vbr", "vp8", "vp9"};
  }
  for (const auto& c : codecs) m[Id::kCodecSelect].options.push_back(CodecLabel(c));
  m.Select(Id::kCodecSelect, CodecLabel(codec_));

  SetText(Id::kCaptureCaption, "Capture-Pfad wählen (Labor; Verbindung startet kurz neu)");
  std::vector<std::string> captures = {"ddagrab-copy", "native-dxgi", "native-wgc"};
  // The later assignments win: a Linux or Mac window ends up with its single native path whatever
  // ffmpegFree_ says.
  if (ffmpegFree_) captures = {"native-dxgi", "native-wgc"};
  if (linux) captures = {"native-pipewire"};
  if (mac) captures = {"native-sck"};
  for (const auto& c : captures) m[Id::kCaptureSelect].options.push_back(CaptureLabel(c));
  m.Select(Id::kCaptureSelect, CaptureLabel(o.initial_capture));
  // An attached window shows the capture path but cannot change it; CaptureChanged also returns
  // early in that case.
  m[Id::kCaptureSelect].enabled = !attached_;
  SetText(Id::kCapturePolicy, CapturePolicy(o.initial_capture));

  Control& damage = m[Id::kDamageCheck];
  damage.text = "Dirty Rectangles (VP9 · Stream startet beim Umschalten neu)";
  damage.checked = o.initial_damage_hints;
  // The damage controls appear just for lab windows that asked for them. Whether the checkbox can
  // be used is a separate matter, settled by RefreshDamage for the current capture and codec.
  damage.hidden = m[Id::kDamageStatus].hidden = attached_ || !o.lab_damage_control;
  RefreshDamage(o.initial_capture, codec_);

  SetText(Id::kModeNote, attached_ ? "Native Windows-Erfassung · VP8/VP9 · ohne FFmpeg"
                         : nativeOnly_
                             ? "Native Windows-Erfassung für alle angebotenen Encoder; FFmpeg "
                               "nur als Standard-Encoder, nicht als Capture-Sonderbuild"
                             : "");

  SetText(Id::kFpsCaption, "Zielbildrate");
  m[Id::kFpsSelect].options = {"30 fps", "60 fps"};
  // The text must equal one of the options above to select it, so a rate such as 50 has no
  // matching entry in this list.
  m.Select(Id::kFpsSelect, Format("%lld fps", static_cast<long long>(fps_)));
  m[Id::kBitrateSelect].options = kBitrates;
  m.Select(Id::kBitrateSelect, Format("%lld Mbit/s", static_cast<long long>(mbps_)));
  SetBitrateFor(codec_);

  SetText(Id::kActiveCodec, "Aktiver Codec: –");
  SetText(Id::kReceiverDecoder, "Empfänger-Decoder: –");
  m[Id::kCaptureOnlyCheck].text = "Encoding ausschalten (nur Capture messen)";
  // Stays off until a "capture-only-capability" record reports that the capture path supports it.
  // ConnectionReset switches it off again for each new connection.
  m[Id::kCaptureOnlyCheck].enabled = false;
  SetText(Id::kCaptureStatus, "Encoding: aktiv");
  SetText(Id::kCaptureRate, "Capture-Ausgang: warte auf Messwerte");
  SetText(Id::kCaptureWidthCaption, "Capture-Binbreite");
  m[Id::kCaptureWidthSelect].options = {"1 ms", "2 ms", "5 ms", "10 ms"};
  SetText(Id::kSourceRates, SourceLabel() + ": –");
  SetText(Id::kSenderRate, "Sender: –");
  m[Id::kCursorCheck].text = "Cursor direkt am Empfänger (sonst im Videobild)";
  m[Id::kCursorCheck].checked = true;
  m[Id::kCursorCheck].enabled = false;
  SetText(Id::kCursorStatus, "Mausfernsteuerung: warte auf Verbindung");
  SetText(Id::kCursorDiagnosis, kCursorDiagnosisStart);
  SetText(Id::kCursorStages, kCursorStagesStart);
  SetText(Id::kCursorLatency, kCursorLatencyStart);
  SetText(Id::kPacketDropButton, "Labor: ein Videopaket verwerfen");
  // Enabled later by a "lab-capability" record, because the sender has to be in test mode.
  m[Id::kPacketDropButton].enabled = false;
  SetText(Id::kPacketLossStatus, "Paketverlust-Test: bereit");

  Control& volume = m[Id::kVolumeSlider];
  volume.min = 0;
  volume.max = 100;
  volume.step = 1;
  // Reads the attenuation back from the controller instead of the option, so the slider shows what
  // the controller holds: an attenuation of 30 appears as 70.
  volume.value = 100 - ctrl_.audioAttenuation();
  // Zero is not remembered, otherwise the unmute button would restore silence.
  if (volume.value > 0) rememberedVolume_ = volume.value;
  if (volume.value == 0) {
    SetText(Id::kVolumeCaption, "Stream-Lautstärke: stumm · Systemlautstärke unverändert");
    SetText(Id::kVolumeButton, "Ton an");
  } else {
    SetText(Id::kVolumeCaption,
            Format("Stream-Lautstärke: %d %% · nur dieser Stream", volume.value));
    SetText(Id::kVolumeButton, "Stumm");
  }
  SetText(Id::kAvCaption,
          Format("Gemeinsamer A/V-Regler: %lld ms", static_cast<long long>(o.initial_buffer_ms)));
  Control& av = m[Id::kAvSlider];
  // SettingsSync accepts snapshot values within this same range of 0 to 200, so both places must
  // change together.
  av.min = 0;
  av.max = 200;
  av.step = 5;
  av.value = static_cast<int>(o.initial_buffer_ms);

  SetText(Id::kAudioBuffer, "Tonpuffer: warte auf Audiotrack");
  SetText(Id::kAudioDecode, "Ton: warte auf erste Opus-Dekodierung");
  SetText(Id::kReceiverMeasurement, "Messung: –");
  SetText(Id::kVideoSurface, "Videofläche: Warte auf Messwerte …");
  SetText(Id::kLatency, "Encoder bis Empfänger: Warte auf Messwerte …");
  SetText(Id::kLatencyWidthCaption, "Binbreite");
  m[Id::kLatencyWidthSelect].options = {"5 ms", "10 ms", "20 ms", "40 ms"};
  SetText(Id::kTimeSplit, "Zeitaufteilung: Warte auf P16-Sendestempel …");
  SetText(Id::kPreEncoder, "Vor Encoder: Labormessung aus");
  SetText(Id::kDecoder, "Decoder: Warte auf Messwerte …");
  SetText(Id::kDecodeWidthCaption, "Binbreite");
  m[Id::kDecodeWidthSelect].options = {"0,25 ms", "0,5 ms", "1 ms", "2 ms",
                                       "5 ms",    "10 ms",  "20 ms"};
  SetText(Id::kNote,
          "Oben: ab Encoder-Ausgabe inkl. WebRTC/Netz/Empfänger-Puffer, ohne "
          "Capture/Decoder/Anzeige; unten nur Decoder");
  // The model keeps a pointer to each histogram's state. The histograms must therefore stay at the
  // same address for as long as the model is used, and SetSamples updates the state in place.
  for (Histogram* h : {&capture_, &latency_, &decode_}) m[h->chart].chart = &h->state;
  for (auto [h, start] : {std::pair{&capture_, "2 ms"}, std::pair{&latency_, "10 ms"},
                          std::pair{&decode_, "0,5 ms"}}) {
    m.Select(h->select, start);
    // Selecting a width does not compute anything by itself. This call reads the selected text,
    // stores the numeric width, writes the axis text and sets up the still empty chart.
    WidthChanged(*h);
  }
}

// ---- record path ----

void ControlWindow::update(message record) {
  // A record announces a product generation when it carries a nonzero number or is a snapshot that
  // states whether video is active. The controller must take up that generation before
  // acceptsGeneration is asked about the record.
  bool generation =
      record.videoGeneration != 0 || (record.type == "snapshot" && record.videoActive.has_value());
  if (generation && !ctrl_.prepareProductGeneration(record)) return;
  if (!ctrl_.acceptsGeneration(record)) return;
  // The report is written before the stop check, so accepted records that arrive after the stop
  // are still logged. It must also precede the move below, which empties the record.
  Report(record);
  if (stopped_.load()) return;
  // The posted work uses `this`, so the window has to outlive what has been queued on main_.
  main_.Post([this, record = std::move(record)] { handle(record); });
}

void ControlWindow::Report(const message& r) {
  if (out_.report == nullptr) return;
  // The lock keeps each encoded record and its newline together when several callers report at
  // once.
  std::lock_guard lock(report_mu_);
  out_.report->Write(base::AsBytes(EncodeMessage(r) + "\n"));
}

void ControlWindow::handle(const message& r) {
  // Checked a second time because the generation may have moved on while the record was waiting in
  // the queue; a stale record would otherwise overwrite newer values.
  if (!ctrl_.acceptsGeneration(r)) return;
  // The reset comes before Apply, so values carried by the same record survive it and are shown.
  if (r.resetDiagnostics) DiagnosticsReset();
  // Attached windows do not feed readiness_ at all, since the left side stops the evaluation.
  // `changed` is therefore false for them, and "stats" records leave their status line alone.
  bool changed = !attached_ && readiness_.observe(r);
  Apply(r, changed);
}

// The line combines numbers from two record types: "native-capture-rate" supplies three and
// "native-encoder-input-rate" the fourth. Keeping them in fields lets either record redraw the
// full text without losing the other's values.
void ControlWindow::RebuildSourceRates() {
  SetText(Id::kSourceRates,
          Format("%s: %.2f/s · Capture-Ausgabe: %.2f/s\nEncoder-Eingang: %.2f/s "
                 "· Cursor: %.2f/s",
                 SourceLabel().c_str(), sourceFrames_, captureOutput_, encoderInput_, cursorRate_));
}

// The received and drawn numbers arrive in separate records, so both are kept and the line is
// rebuilt when either changes. A growing distance between them shows drawing falling behind
// reception.
void ControlWindow::RebuildCursorDiagnosis() {
  SetText(Id::kCursorDiagnosis, Format("Cursor-Diagnose: empfangen #%llu · gezeichnet #%llu",
                                       static_cast<unsigned long long>(cursorReceived_),
                                       static_cast<unsigned long long>(cursorDrawn_)));
}

// Clears measurements only. Status, active codec and the enabled flags of the controls stay,
// because the connection itself continues; ConnectionReset handles a new one.
void ControlWindow::DiagnosticsReset() {
  sourceFrames_ = captureOutput_ = encoderInput_ = cursorRate_ = 0;
  cursorReceived_ = cursorDrawn_ = 0;
  // The cached rates and sequence numbers above must be cleared along with the texts, or the next
  // partial record would bring old numbers back into a rebuilt line.
  for (Histogram* h : {&capture_, &latency_, &decode_}) SetSamples(*h, {});
  SetText(Id::kSenderRate, "Sender: warte auf Messwerte");
  SetText(Id::kSourceRates, SourceLabel() + ": warte auf Messwerte");
  SetText(Id::kReceiverMeasurement, "Empfänger: warte auf Messwerte");
  SetText(Id::kVideoSurface, "Videofläche: warte auf Messwerte");
  SetText(Id::kReceiverDecoder, "Empfänger-Decoder: –");
  SetText(Id::kCaptureRate, "Capture-Ausgang: warte auf Messwerte");
  SetText(Id::kLatency, "Encoder bis Empfänger: warte auf Messwerte");
  SetText(Id::kTimeSplit, "Zeitaufteilung: warte auf Messwerte");
  SetText(Id::kPreEncoder, "Vor Encoder: warte auf Messwerte");
  SetText(Id::kDecoder, "Decoder: warte auf Messwerte");
  SetText(Id::kAudioBuffer, "Tonpuffer: warte auf Audiotrack");
  SetText(Id::kAudioDecode, "Ton: warte auf erste Opus-Dekodierung");
  SetText(Id::kRouteStatus, "ICE-Weg: noch nicht gemeldet");
  SetText(Id::kCursorLatency, kCursorLatencyStart);
  SetText(Id::kCursorDiagnosis, kCursorDiagnosisStart);
  SetText(Id::kCursorStages, kCursorStagesStart);
}

// Prepares for a new connection. Besides clearing measurements, it disables the controls whose
// support depends on the peer, which then wait for fresh capability records.
void ControlWindow::ConnectionReset(const message& r) {
  cursorReceived_ = cursorDrawn_ = 0;
  SetText(Id::kCursorDiagnosis, kCursorDiagnosisStart);
  SetText(Id::kCursorStages, kCursorStagesStart);
  SetText(Id::kCursorLatency, kCursorLatencyStart);
  model_[Id::kCaptureOnlyCheck].enabled = false;
  SetText(Id::kCaptureRate, "Capture-Ausgang: warte auf Messwerte");
  SetSamples(capture_, {});
  SetText(Id::kCaptureStatus, "Capture-Labor: warte auf Verbindung");
  SetText(Id::kPacketLossStatus, "Paketverlust-Test: warte auf Verbindung");
  model_[Id::kPacketDropButton].enabled = false;
  SetText(Id::kStatus, "Verbinde: " + Upper(r.codec));
  SetText(Id::kActiveCodec, "Aktiver Codec: –");
  SetText(Id::kReceiverDecoder, "Empfänger-Decoder: –");
  SetText(Id::kSenderRate, "Sender: –");
  SetText(Id::kSourceRates, SourceLabel() + ": –");
  sourceFrames_ = captureOutput_ = encoderInput_ = cursorRate_ = 0;
  SetText(Id::kVideoSurface, "Videofläche: Warte auf Messwerte …");
  SetText(Id::kLatency, "Encoder bis Empfänger: Warte auf Messwerte …");
  SetText(Id::kTimeSplit, "Zeitaufteilung: Warte auf P16-Sendestempel …");
  SetText(Id::kPreEncoder, "Vor Encoder: Labormessung aus");
  SetSamples(latency_, {});
  SetText(Id::kDecoder, "Decoder: Warte auf Messwerte …");
  SetSamples(decode_, {});
}

// Takes over the settings in force after a snapshot or fallback. Storing codec, frame rate and
// bitrate here makes the next restart request start from them and not from an earlier choice.
void ControlWindow::SettingsSync(const message& r, bool snapshot) {
  codec_ = r.codec;
  fps_ = r.targetFps;
  mbps_ = r.targetMbps;
  // The capture path comes from the controller, not from the record.
  std::string capture = ctrl_.capture();
  // Selections below are made directly on the model, so no change handler runs for them.
  if (snapshot && r.bufferMs >= 0 && r.bufferMs <= 200) {
    ctrl_.storeBufferMs(r.bufferMs);
    model_[Id::kAvSlider].value = static_cast<int>(r.bufferMs);
    SetText(Id::kAvCaption,
            Format("Gemeinsamer A/V-Regler: %lld ms", static_cast<long long>(r.bufferMs)));
  }
  model_.Select(Id::kCodecSelect, CodecLabel(r.codec));
  // The policy line changes only when the capture path could be selected, so it keeps describing
  // an entry that this window offers.
  if (model_.Select(Id::kCaptureSelect, CaptureLabel(capture))) {
    SetText(Id::kCapturePolicy, CapturePolicy(capture));
  }
  model_.Select(Id::kFpsSelect, Format("%lld fps", static_cast<long long>(r.targetFps)));
  model_.Select(Id::kBitrateSelect, Format("%lld Mbit/s", static_cast<long long>(r.targetMbps)));
}

// Updates the controls that one record type concerns. Types are exclusive and an unknown type
// changes nothing. `readiness_changed` keeps frequent measurement records from overwriting the
// status line each time they arrive.
void ControlWindow::Apply(const message& r, bool readiness_changed) {
  const std::string& t = r.type;
  auto& m = model_;
  if (t == "error") {
    SetText(Id::kStatus, r.error);
  } else if (t == "stats") {
    if (readiness_changed) SetText(Id::kStatus, readiness_.text());
    SetText(Id::kReceiverMeasurement,
            Format("Empfänger (10 s): %.1f fps · %s\nRTP-Verlust (10 s) %llu · seit Start %llu · "
                   "größte Lücke %.0f ms",
                   r.fps, formatVideoRate(r.videoMbps).c_str(),
                   static_cast<unsigned long long>(r.rtpDroppedWindow),
                   static_cast<unsigned long long>(r.rtpDropped), r.gapMaxMs));
  } else if (t == "buffer") {
    SetText(Id::kAvCaption,
            Format("Gemeinsamer A/V-Regler: %lld ms", static_cast<long long>(r.bufferMs)));
  } else if (t == "decoder") {
    SetText(Id::kReceiverDecoder, "Empfänger-Decoder: " + r.name + " · " +
                                      HardwareOr(r.hardware, "Hardware", "Software"));
  } else if (t == "stopped") {
    SetText(Id::kStatus, "Stream beendet");
  } else if (t == "fallback") {
    // A fallback shows its reason twice, as status and as switch warning, and then moves the
    // selections to the settings that the record reports.
    SetText(Id::kStatus, r.error);
    SetText(Id::kSwitchWarning, r.error);
    SettingsSync(r, false);
  } else if (t == "lab-loss") {
    SetText(Id::kPacketLossStatus, "Paketverlust-Test: " + r.name);
  } else if (t == "snapshot") {
    // The route is handled before the texts below. If the policy is in the product table and the
    // controller adopts it, this also enables the route select that ProductRouteChanged had
    // locked.
    applySnapshot(r.icePolicy);
    SetText(Id::kStatus, "Ausgewählte Produktverbindung · " + r.name);
    SetText(Id::kSwitchWarning, "");
    if (r.inactiveProductSnapshot) {
      SetText(Id::kActiveCodec, "Kein aktives Video · gewählter Codec: " + Upper(r.codec));
      SetText(Id::kRouteStatus, "ICE-Weg: kein aktives Video");
    } else {
      SetText(Id::kActiveCodec, "Aktiver Codec: " + Upper(r.codec) + " · Software-Encoder");
    }
    SettingsSync(r, true);
  } else if (t == "clipboard") {
    SetText(Id::kClipboardStatus, r.error.empty() ? r.name : r.error);
  } else if (t == "connected") {
    SetText(Id::kStatus, attached_ ? "Verbunden" : readiness_.text());
    SetText(Id::kSwitchWarning, "");
    SetText(Id::kActiveCodec, "Aktiver Codec: " + Upper(r.codec) + " · " +
                                  HardwareOr(r.hardware, "Hardware-Encoder", "Software-Encoder"));
  } else if (t == "ice-route") {
    if (attached_) {
      SetText(Id::kRouteStatus, "Tatsächlicher ICE-Weg: " + r.name);
      SetText(Id::kStatus, "Verbunden · " + r.name);
    } else {
      // A ready text from readiness_ takes precedence; the route is shown as connection progress
      // just while that text is empty.
      std::string ready = readiness_.text();
      SetText(Id::kStatus,
              !ready.empty() ? ready : "ICE-Weg ermittelt · " + r.name + " · Verbindungsaufbau");
    }
  } else if (t == "connecting") {
    ConnectionReset(r);
  } else if (t == "file-offer") {
    SetText(Id::kFileLabStatus,
            "Datei-Angebot von der Gegenstelle: " + r.name + " · noch keine Dateibytes übertragen");
  } else if (t == "cursor-mode") {
    if (!r.error.empty()) {
      SetText(Id::kCursorStatus, "Cursorwechsel: " + r.error);
    } else {
      ctrl_.storeCursorEmbedded(r.enabled);
      // The checkbox means the opposite of the record's flag: checked is a cursor drawn at the
      // receiver, enabled is a cursor embedded in the video.
      m[Id::kCursorCheck].checked = !r.enabled;
    }
  } else if (t == "sender-rate") {
    SetText(Id::kSenderRate, Format("Sender: %.2f fps · kodiert (%.1f s)", r.senderFps,
                                    static_cast<double>(r.windowMs) / 1000));
  } else if (t == "audio-buffer") {
    SetText(Id::kAudioBuffer, r.name);
  } else if (t == "cursor-stage") {
    SetText(
        Id::kCursorStages,
        Format("Cursor #%llu: P16 → Mac-Empfang %.1f ms · Empfang → Zeichnen %.1f ms",
               static_cast<unsigned long long>(r.cursorSeq), r.cursorTransitMs, r.cursorLocalMs));
  } else if (t == "capture-only") {
    if (!r.error.empty()) {
      SetText(Id::kCaptureStatus, "Capture-Labor: " + r.error);
    } else {
      SetText(Id::kCaptureStatus,
              r.enabled ? "Encoding aus · Capture läuft · Videobild hält letztes Frame"
                        : "Encoding aktiv · Capture läuft");
      m[Id::kCaptureOnlyCheck].checked = r.enabled;
    }
  } else if (t == "decode-stats") {
    // The count must match the number of values, otherwise the text and the histogram would
    // describe different samples. Testing for a positive count first keeps a negative one from
    // turning into a huge unsigned number. A record that fails the test leaves the previous
    // decoder values in place.
    if (r.decodeSamples > 0 && static_cast<uint64_t>(r.decodeSamples) == r.decodeValuesMs.size()) {
      SetText(Id::kDecoder, Format("Decoder (10 s, n=%lld): p50 %.1f · p95 %.1f · p99 %.1f ms",
                                   static_cast<long long>(r.decodeSamples), r.decodeP50Ms,
                                   r.decodeP95Ms, r.decodeP99Ms));
      SetSamples(decode_, r.decodeValuesMs);
    }
  } else if (t == "audio-decoded") {
    SetText(Id::kAudioDecode,
            "Ton: Opus dekodiert · hörbare Wiedergabe nicht automatisch bestätigt");
  } else if (t == "file-transfer") {
    std::string line =
        r.error.empty() ? "file transfer completed: " + r.name : "file transfer failed: " + r.error;
    // The log is optional, so a null pointer skips the write while the status line is still
    // updated.
    if (out_.log != nullptr) out_.log->Write(base::AsBytes(line + "\n"));
    SetText(Id::kFileLabStatus, r.error.empty() ? r.name : "Datei-Labor: " + r.error);
  } else if (t == "latency-stats") {
    // Breakdown, latency and encoder values have separate sample counts, so each part of this
    // record is judged on its own. A record may update the time split while reporting no new
    // latency.
    if (r.breakdownSamples < 1) {
      SetText(Id::kTimeSplit, "Zeitaufteilung: Warte auf passende P16- und Mac-Zeitstempel …");
    } else {
      SetText(Id::kTimeSplit,
              Format("Längstes Bild (gleitende 3 s): gesamt %.0f ms = WebRTC-Übergabe %.0f + bis "
                     "Empfänger vollständig %.0f + Empfänger-Puffer %.0f ms · n=%lld",
                     r.worstTotalMs, r.worstWriteMs, r.worstTransferMs, r.worstPlayoutMs,
                     static_cast<long long>(r.breakdownSamples)));
    }
    std::string network = networkProbeLabel(r);
    if (r.latencySamples > 0 &&
        static_cast<uint64_t>(r.latencySamples) == r.latencyValuesMs.size()) {
      SetText(Id::kLatency,
              Format("Encoder bis Empfänger (gleitende 3 s, n=%lld): p50 %.0f · p95 %.0f · p99 "
                     "%.0f ms\nUhrenabgleich Sender−Empfänger: %.1f ms · Basis-RTT %.1f ms\n%s",
                     static_cast<long long>(r.latencySamples), r.latencyP50Ms, r.latencyP95Ms,
                     r.latencyP99Ms, r.clockOffsetMs, r.clockRttMs, network.c_str()));
      // Unlike the decoder case, missing or inconsistent samples clear this histogram in the
      // branch below, while the network line is still shown.
      SetSamples(latency_, r.latencyValuesMs);
    } else {
      SetText(Id::kLatency,
              "Encoder bis Empfänger (gleitende 3 s): keine neuen Messwerte\n" + network);
      SetSamples(latency_, {});
    }
    // Without encoder samples the earlier text stays, for example the one saying that this lab
    // measurement is off.
    if (r.encoderSamples >= 1) {
      SetText(Id::kPreEncoder,
              Format("Vor Encoder bis fertig (0,5 s): p50 %.0f / p95 %.0f ms\nVor Encoder bis "
                     "Empfänger (0,5 s): p50 %.0f / p95 %.0f ms (Näherung)",
                     r.encoderP50Ms, r.encoderP95Ms, r.preToMacP50Ms, r.preToMacP95Ms));
    }
  } else if (t == "cursor-latency") {
    SetText(Id::kCursorLatency,
            Format("Sender-Cursor bis Anzeige (n=%lld): p50 %.1f · p95 %.1f ms · Uhrunsicherheit "
                   "±%.1f ms",
                   static_cast<long long>(r.cursorLatencySamples), r.cursorLatencyP50Ms,
                   r.cursorLatencyP95Ms, r.cursorClockUncertaintyMs));
  } else if (t == "lab-capability") {
    m[Id::kPacketDropButton].enabled = r.enabled;
    SetText(Id::kPacketLossStatus, r.enabled ? "Paketverlust-Test: bereit"
                                             : "Paketverlust-Test: Sender nicht im Testmodus");
  } else if (t == "native-enqueue") {
    if (readiness_changed) SetText(Id::kStatus, readiness_.text());
    SetText(Id::kVideoSurface,
            Format("Videofläche (10 s): %.1f fps · Lücke p95 %.0f / max %.0f ms · verdrängt %llu "
                   "(%llu gesamt)",
                   r.nativeFps, r.nativeGapP95Ms, r.nativeGapMaxMs,
                   static_cast<unsigned long long>(r.nativeDroppedWindow),
                   static_cast<unsigned long long>(r.nativeDroppedTotal)));
  } else if (t == "cursor-capability") {
    // The cases are tested in order of precedence. Linux comes first and disables the checkbox
    // whatever the record says; then come live switching, a cursor that can only be separate, and
    // finally no support.
    Control& cursor = m[Id::kCursorCheck];
    if (source_ == Source::kLinux) {
      cursor.enabled = false;
      SetText(Id::kCursorStatus,
              "Linux: Maus und Tastatur über Freigabe-Portal · Systemton über PipeWire · Cursor "
              "separat");
    } else if (r.enabled) {
      cursor.enabled = true;
      SetText(Id::kCursorStatus, "Mausfernsteuerung: Windows-Cursor live umschaltbar");
      // Passes the separate-cursor choice to the controller again now that the peer has reported
      // support for switching. Attached windows leave the running connection's cursor mode alone.
      if (!attached_ && !ctrl_.cursorEmbedded()) (void)ctrl_.setCursorEmbedded(false);
    } else if (r.cursorSeparateOnly) {
      cursor.enabled = false;
      cursor.checked = true;
      // Checkbox and controller are brought to the same state, since this capture path cannot
      // embed the cursor without a restart.
      ctrl_.storeCursorEmbedded(false);
      SetText(Id::kCursorStatus,
              "Cursor direkt am Empfänger; dieser Capture-Pfad kann ihn nicht ohne Neustart ins "
              "Video einzeichnen");
    } else {
      cursor.enabled = false;
      SetText(Id::kCursorStatus, "Cursorwechsel für diesen Capture-Pfad nicht verfügbar");
    }
  } else if (t == "cursor-applied-seq") {
    cursorDrawn_ = r.cursorSeq;
    RebuildCursorDiagnosis();
  } else if (t == "capture-output-rate") {
    SetText(Id::kCaptureRate,
            Format("Capture-Abstände (%.1f s): %.2f fps · p50 %.1f / p95 %.1f / max %.1f ms · "
                   "Abstände >25 ms: %lld",
                   static_cast<double>(r.windowMs) / 1000, r.fps, r.captureP50Ms, r.captureP95Ms,
                   r.captureMaxMs, static_cast<long long>(r.captureLongGaps)));
    SetSamples(capture_, r.captureGapValuesMs);
  } else if (t == "cursor-position-seq") {
    cursorReceived_ = r.cursorSeq;
    RebuildCursorDiagnosis();
  } else if (t == "native-capture-rate") {
    sourceFrames_ = r.rawFps;
    captureOutput_ = r.inputFps;
    cursorRate_ = r.cursorFps;
    RebuildSourceRates();
  } else if (t == "clipboard-capability") {
    if (r.enabled) {
      m[Id::kClipboardCheck].enabled = true;
      // The choice stored at start is submitted now that the other side can handle it. An attached
      // window just gets its checkbox enabled.
      if (!attached_) (void)ctrl_.setClipboard(ctrl_.clipboard());
    } else {
      m[Id::kClipboardCheck].enabled = false;
      SetText(Id::kClipboardStatus, "Zwischenablage: Plattformadapter noch nicht verfügbar");
    }
  } else if (t == "capture-only-capability") {
    if (r.enabled) {
      m[Id::kCaptureOnlyCheck].enabled = true;
      SetText(Id::kCaptureStatus, "Capture-Labor bereit · Encoding aktiv");
      // Requests capture-only again if it was chosen before the connection was rebuilt, so the
      // choice carries over to the new sender.
      if (ctrl_.captureOnly()) (void)ctrl_.setCaptureOnly(true);
    } else {
      m[Id::kCaptureOnlyCheck].enabled = false;
      SetText(Id::kCaptureStatus, "Capture-only für diesen Erfassungspfad nicht verfügbar");
      SetText(Id::kCaptureRate, "Native Capture-Ausgabe vor Encoder: warte auf Abstände");
    }
  } else if (t == "native-encoder-input-rate") {
    encoderInput_ = r.encoderInputFps;
    RebuildSourceRates();
  }
}

// ---- histograms ----

ControlWindow::Histogram& ControlWindow::HistogramFor(Id id) {
  for (Histogram* h : {&capture_, &latency_, &decode_}) {
    if (h->select == id || h->chart == id) return *h;
  }
  return capture_;
}

const std::vector<double>& ControlWindow::samples(Id chart) const {
  // The cast only allows the non-const lookup to be shared; nothing is modified. The returned
  // reference shows new contents after the next SetSamples on the same histogram, so copy the
  // values to keep them.
  return const_cast<ControlWindow*>(this)->HistogramFor(chart).samples;
}

// Keeps the raw samples beside the bins, which lets WidthChanged sort the same values into new
// bins later. Empty input clears the chart without calling binsForSamples.
void ControlWindow::SetSamples(Histogram& h, std::vector<double> samples) {
  h.samples = std::move(samples);
  if (h.samples.empty()) {
    h.state.set({});
  } else {
    h.state.set(binsForSamples(h.samples, h.width));
  }
}

void ControlWindow::WidthChanged(Histogram& h) {
  std::string option = model_.Selected(h.select);
  std::string number = WithoutSuffix(option, " ms");
  const bool decode = &h == &decode_;
  // The decode widths are written with a decimal comma, which the parser is not given: "0,25 ms"
  // loses its suffix, becomes "0.25" and is read as 0.25. The other two selects offer whole
  // numbers.
  if (decode) std::replace(number.begin(), number.end(), ',', '.');
  auto width = ReadNumber(number);
  // A selection that cannot be read keeps the previous width, axis text and bins.
  if (!width) return;
  h.width = *width;
  SetText(h.axis, decode ? DecodeAxis(option, h.width) : MillisecondAxis(h.width));
  // Moving the histogram's own samples into the call works because the parameter is a separate
  // vector, which SetSamples then moves back before computing the bins.
  SetSamples(h, std::move(h.samples));
}

// ---- controls ----

void ControlWindow::RestartRequest() {
  tasks_.Post([&ctrl = ctrl_, codec = codec_, fps = fps_, mbps = mbps_] {
    ctrl.switchCodec(codec, fps, mbps);
  });
}

void ControlWindow::RefreshDamage(const std::string& capture, const std::string& codec) {
  // Needs VP9 together with one of two capture paths: "vp9" with "native-dxgi" is offered, while
  // "vp9" with "native-wgc" or "vp8" with "native-dxgi" is not. Only the enabled flag changes, so
  // the user's check mark survives a detour through an unsupported pair.
  bool offered = codec == "vp9" && (capture == "native-dxgi" || capture == "native-sck");
  model_[Id::kDamageCheck].enabled = offered;
  SetText(Id::kDamageStatus,
          offered
              ? "Änderungsbereiche von DXGI/ScreenCaptureKit an VP9; bei fehlenden Hinweisen "
                "Vollbild-Fallback"
              : "Für diesen Capture-/Codec-Pfad noch nicht umgesetzt · Vollbild-Fallback aktiv");
}

void ControlWindow::SetBitrateFor(const std::string& codec) {
  std::string caption = "Bitratenziel";
  for (const auto& row : kCodecs) {
    if (codec == row.codec) caption = row.caption;
  }
  // Replaces the table's VP8 caption, which speaks of a bitrate 30 percent above AV1, in windows
  // limited to native capture.
  if (codec == "vp8" && nativeOnly_) caption = "Bitratenziel";
  SetText(Id::kBitrateCaption, caption);
  // The CRF entry works without a bitrate target, so its select is disabled.
  model_[Id::kBitrateSelect].enabled = codec != "av1-sw";
}

void ControlWindow::CodecChanged(const std::string& label) {
  SetText(Id::kSwitchWarning, "");
  std::string codec = CodecForLabel(label);
  std::string capture = ctrl_.capture();
  // The check comes before codec_ is changed, so a refused combination leaves the stored codec as
  // it was and requests no restart.
  if (ffmpegFree_ && !FfmpegFreeAllows(capture, codec)) {
    SetText(Id::kStatus,
            "Dieser Codec ist im FFmpeg-freien Diagnoseaufbau nicht verfügbar; der Stream bleibt "
            "unverändert");
    return;
  }
  codec_ = codec;
  RefreshDamage(capture, codec);
  // A codec change returns both charts to their starting widths. The selection alone has no effect
  // on the bins, so WidthChanged has to follow each one.
  model_.Select(Id::kLatencyWidthSelect, "10 ms");
  WidthChanged(latency_);
  model_.Select(Id::kDecodeWidthSelect, "0,5 ms");
  WidthChanged(decode_);
  SetBitrateFor(codec);
  RestartRequest();
}

void ControlWindow::CaptureChanged(const std::string& label) {
  if (attached_) return;
  std::string capture = CaptureForLabel(label);
  if (ffmpegFree_ && !FfmpegFreeAllows(capture, codec_)) {
    SetText(Id::kStatus, "Dieser Capture-Pfad ist im FFmpeg-freien Diagnoseaufbau nicht verfügbar");
    return;
  }
  // The path must reach the controller before the restart request, because that request carries
  // codec, frame rate and bitrate but no capture path.
  ctrl_.setCapture(capture);
  SetText(Id::kCapturePolicy, CapturePolicy(capture));
  RefreshDamage(capture, codec_);
  SetText(Id::kSwitchWarning,
          "Capture-Wechsel: Verbindung wird neu aufgebaut; bei Fehler Rückkehr zum letzten "
          "funktionierenden Pfad");
  RestartRequest();
}

// Adopts a product route policy in the model. An unknown policy, or one the controller does not
// adopt, changes nothing, including the select's enabled flag. Build, snapshot records and a
// failed route switch all come through here.
void ControlWindow::applySnapshot(const std::string& policy) {
  const RouteRow* row = FindRoute(kProductRoutes, policy, true);
  if (row == nullptr) return;
  if (!ctrl_.adoptProductPolicy(policy)) return;
  // This is the policy that ProductRouteChanged falls back to when its request cannot be
  // delivered.
  accepted_ = policy;
  model_.Select(Id::kProductRouteSelect, row->label);
  model_[Id::kProductRouteSelect].enabled = true;
}

void ControlWindow::ProductRouteChanged(const std::string& label) {
  const RouteRow* row = FindRoute(kProductRoutes, label, false);
  if (row == nullptr) return;
  // The select is locked while a request is under way, so a second choice cannot overtake the
  // first.
  model_[Id::kProductRouteSelect].enabled = false;
  SetText(Id::kSwitchWarning, "UDP-Verbindungsweg beim Produkt-Owner angefragt …");
  tasks_.Post([this, policy = std::string(row->mode)] {
    auto st = ctrl_.switchProductICE(policy);
    // Success means the request was passed on, not that the route is in force. The select stays
    // locked until a snapshot record brings the adopted policy through applySnapshot.
    if (st) return;
    main_.Post([this] {
      applySnapshot(accepted_);
      SetText(Id::kSwitchWarning, "Verbindungsweg konnte nicht übermittelt werden");
    });
  });
}

void ControlWindow::LabRouteChanged(const std::string& label) {
  const RouteRow* row = FindRoute(kLabRoutes, label, false);
  if (row == nullptr) return;
  model_[Id::kLabRouteSelect].enabled = false;
  // Taken before the task is posted, so a failure returns to the route that was accepted when the
  // user made this choice.
  const std::string previous = acceptedLabRoute_;
  tasks_.Post([this, mode = std::string(row->mode), label, previous, codec = codec_, fps = fps_,
               mbps = mbps_] {
    auto st = ctrl_.switchLabICE(mode, codec, fps, mbps);
    // The error text is extracted here and travels as a plain string, so the work on main_ does
    // not need the result object.
    std::string failure = st ? "" : st.error().Message();
    main_.Post([this, ok = bool(st), failure, label, previous] {
      // The selection is put back on the model directly, so no change handler runs for it.
      if (!ok) {
        SetText(Id::kSwitchWarning, failure);
        model_.Select(Id::kLabRouteSelect, previous);
      } else {
        acceptedLabRoute_ = label;
        SetText(Id::kSwitchWarning,
                "Labor-Empfänger startet mit neuem ICE-Modus; tatsächlicher Weg wird separat "
                "gemeldet");
      }
      // Runs after success and failure alike, in contrast to the product route, which waits for a
      // snapshot.
      model_[Id::kLabRouteSelect].enabled = true;
    });
  });
}

void ControlWindow::ShowExplorer() {
  fileExplorerWindow* explorer = ctrl_.explorer();
  if (explorer == nullptr) return;
  // Opening the explorer is left to tasks_, so the caller does not wait for it. Just the resulting
  // text goes back through main_.
  tasks_.Post([this, explorer] {
    auto st = explorer->show();
    std::string text = st ? "Doppel-Explorer der aktuellen Sitzung geöffnet" : st.error().Message();
    main_.Post([this, text] { SetText(Id::kExplorerStatus, text); });
  });
}

void ControlWindow::VolumeChanged(int value) {
  // The slider moves before the controller is asked. If the controller refuses, the caption,
  // button text and remembered volume keep their earlier state and the status line shows the
  // error.
  model_[Id::kVolumeSlider].value = value;
  auto st = ctrl_.setAudioVolume(value);
  if (!st) {
    SetText(Id::kStatus, "Stream-Lautstärke: " + st.error().Message());
    return;
  }
  if (value > 0) {
    // Only audible values are remembered, so muting does not replace the level to return to.
    rememberedVolume_ = value;
    SetText(Id::kVolumeCaption, Format("Stream-Lautstärke: %d %% · nur dieser Stream", value));
    SetText(Id::kVolumeButton, "Stumm");
  } else {
    SetText(Id::kVolumeCaption, "Stream-Lautstärke: stumm · Systemlautstärke unverändert");
    SetText(Id::kVolumeButton, "Ton an");
  }
}

void ControlWindow::OnSelect(Id id, int index) {
  Control& c = model_[id];
  // Rejects an index outside the options, including a negative one, and input for a disabled
  // control before anything is changed.
  if (index < 0 || index >= static_cast<int>(c.options.size()) || !c.enabled) return;
  c.selected = index;
  // A copy is taken because the handlers below change the model while still using the label.
  const std::string label = c.options[index];
  switch (id) {
    case Id::kCodecSelect:
      CodecChanged(label);
      break;
    case Id::kCaptureSelect:
      CaptureChanged(label);
      break;
    case Id::kFpsSelect:
      if (auto v = ReadInt(WithoutSuffix(label, " fps"))) {
        // fps_ is stored before the request is posted, since RestartRequest copies the field: "60
        // fps" is cut to "60" and sent as 60.
        fps_ = *v;
        RestartRequest();
      }
      break;
    case Id::kBitrateSelect:
      if (auto v = ReadInt(WithoutSuffix(label, " Mbit/s"))) {
        mbps_ = *v;
        // With the CRF codec the bitrate has no effect, so no restart is requested. The value is
        // still stored and goes out with the next request.
        if (codec_ != "av1-sw") RestartRequest();
      }
      break;
    case Id::kProductRouteSelect:
      ProductRouteChanged(label);
      break;
    case Id::kLabRouteSelect:
      LabRouteChanged(label);
      break;
    case Id::kCaptureWidthSelect:
    case Id::kLatencyWidthSelect:
    case Id::kDecodeWidthSelect:
      WidthChanged(HistogramFor(id));
      break;
    default:
      break;
  }
}

void ControlWindow::OnCheck(Id id, bool checked) {
  Control& c = model_[id];
  if (!c.enabled) return;
  c.checked = checked;
  switch (id) {
    case Id::kClipboardCheck:
      if (auto st = ctrl_.setClipboard(checked); !st) {
        SetText(Id::kClipboardStatus, "Zwischenablage: " + st.error().Message());
      }
      break;
    case Id::kCursorCheck:
      // Inverted on purpose: a checked box means a cursor at the receiver, so embedding in the
      // video is false.
      if (auto st = ctrl_.setCursorEmbedded(!checked); !st) {
        SetText(Id::kCursorStatus, "Cursorwechsel: " + st.error().Message());
      }
      break;
    case Id::kCaptureOnlyCheck:
      if (auto st = ctrl_.setCaptureOnly(checked); !st) {
        SetText(Id::kCaptureStatus, "Capture-Labor: " + st.error().Message());
      } else {
        // Acceptance by the controller is not yet the switch itself. The text stays provisional
        // until a "capture-only" record reports the actual state.
        SetText(Id::kCaptureStatus, "Capture-Labor: Umschaltung läuft …");
      }
      break;
    case Id::kDamageCheck:
      // The controller must know the new setting before the restart, because the restart request
      // itself does not contain it.
      ctrl_.setDamageHints(checked);
      RestartRequest();
      break;
    default:
      break;
  }
}

void ControlWindow::OnSlider(Id id, int value) {
  Control& c = model_[id];
  if (!c.enabled) return;
  // Values are limited to the slider's range but not rounded to its step: 250 on the A/V slider
  // becomes 200, while 7 stays 7 despite the step of 5.
  value = std::clamp(value, c.min, c.max);
  if (id == Id::kVolumeSlider) {
    VolumeChanged(value);
  } else if (id == Id::kAvSlider) {
    c.value = value;
    SetText(Id::kAvCaption, Format("Gemeinsamer A/V-Regler: %d ms", value));
    if (auto st = ctrl_.setBuffer(value); !st) {
      SetText(Id::kStatus, "Pufferänderung fehlgeschlagen: " + st.error().Message());
    }
  }
}

// Disabled buttons are ignored here as well, so the handler does not depend on the surface holding
// such clicks back.
void ControlWindow::OnButton(Id id) {
  if (!model_[id].enabled) return;
  switch (id) {
    case Id::kVolumeButton:
      // Toggles between silence and the last audible level. At 70 a click sets 0 and keeps 70 as
      // remembered; the next click sets 70 again.
      VolumeChanged(model_[Id::kVolumeSlider].value != 0 ? 0 : rememberedVolume_);
      break;
    case Id::kPacketDropButton:
      if (auto st = ctrl_.requestLabDrop(); !st) {
        SetText(Id::kPacketLossStatus, "Paketverlust-Test: " + st.error().Message());
      } else {
        SetText(Id::kPacketLossStatus, "Paketverlust-Test: Anforderung gesendet");
      }
      break;
    case Id::kExplorerButton:
      ShowExplorer();
      break;
    case Id::kFileLabLocal:
    case Id::kFileLabRemote:
      // Both file buttons share one call, and the id alone decides the direction. Success writes
      // nothing here; the outcome appears when a "file-transfer" record arrives.
      if (auto st = ctrl_.testFilePaste(id == Id::kFileLabLocal ? "local" : "remote"); !st) {
        SetText(Id::kFileLabStatus, "Datei-Labor: " + st.error().Message());
      }
      break;
    default:
      break;
  }
}

}  // namespace control
