/*
 * Drives the control window without a toolkit: records go in as JSON, user changes as direct
 * calls, and the checks read the row model and the lines written to a pipe. A fixture joins the
 * window, its controller and the attached channel, and keeps the main thread and the background
 * work as queues, so posted work takes effect when a test drains them. In attached mode a user
 * change becomes a command line on the pipe; in lab mode it may try to start a receiver, which
 * cannot succeed here. Expected texts are the window's literal German strings, so a change of
 * wording there has to be repeated here.
 */
#include "stream-tools/cmd/control/control_window.h"

#include <gtest/gtest.h>

#include <memory>

#include "stream-tools/cmd/control/test_command_lines.h"

namespace control {
namespace {

// The link program's end of standard output: collects lines, or refuses them on request.
class OwnerPipe : public base::Writer {
 public:
  // A refused write reports zero bytes and appends nothing, so `text` holds exactly what was
  // accepted. A successful write takes the whole span and reports its full size; short writes do
  // not occur in these tests.
  base::IoResult Write(base::ByteSpan data) override {
    if (broken) return {0, base::Error("broken pipe")};
    text.append(base::AsText(data));
    return {static_cast<int64_t>(data.size()), std::nullopt};
  }
  std::string text;
  // Can be switched in the middle of a test, so one window can meet a failing pipe first and a
  // working one later.
  bool broken = false;
};

// A window over its controller and the attached channel, with both the main thread and the
// background tasks as queues that the test drains.
struct Fixture {
  // Builds the parts in the order they depend on each other: start state, controller, window, then
  // the update callback. The member initializers have already run when the body starts, so
  // `channel` can be handed to the controller.
  explicit Fixture(std::vector<std::string> args, Environment env = {}) {
    base::StringWriter err;
    auto parsed = ParseStart(args, env, err);
    EXPECT_TRUE(std::holds_alternative<StartState>(parsed)) << err.Text();
    // The expectation above does not stop the constructor. With arguments that fail to parse, this
    // `std::get` throws, and the parser's message has already been recorded as the failure text.
    start = std::get<StartState>(parsed);
    ctrl = std::make_unique<controller>(ControllerConfigFor(start, &channel, env));
    window = std::make_unique<ControlWindow>(start, *ctrl, main, tasks, WindowOutputs{&log});
    // Set after the window exists, because the callback uses it. The lambda captures `this`, so a
    // fixture must stay at its address while the controller can still call back.
    ctrl->SetUpdate([this](message m) { window->update(std::move(m)); });
    if (start.attached) {
      // Before the ready line the channel drops commands, as
      // ARestartBeforeTheReadyLineWritesNothing shows. Emitting it here lets later changes reach
      // the pipe, and clearing the text afterwards means tests compare their own command lines
      // without the leading ready line.
      EXPECT_TRUE(channel.EmitReady());
      pipe.text.clear();
    }
  }
  // Drains both queues until a pass finds nothing to run, since a background task may post its
  // result to the main queue and a main task may start new background work. The plus sign makes
  // both calls happen in each pass; a short-circuit operator would skip one of them.
  void Run() {
    while (tasks.RunPending() + main.RunPending() > 0) {
    }
  }
  // Takes a record through the same entry as a real one, including the gating, and then drains the
  // queues so that the rows are final on return. The ASSERT leaves this helper only, so the
  // calling test continues after a parse failure.
  void Record(const std::string& json) {
    auto record = ParseMessage(json);
    ASSERT_TRUE(record) << json;
    window->update(*record);
    Run();
  }
  // Returns a reference into the live model, so a later record or user change alters what it
  // refers to. `At` gives write access as well, which some tests use to put a row into a state
  // they need.
  const std::string& Text(Id id) { return window->model()[id].text; }
  Control& At(Id id) { return window->model()[id]; }
  // Picks by visible label and passes on the index, as a toolkit would. It does not look at
  // `enabled`, so a test that cares about a locked selector has to check that itself. A label that
  // is not offered fails here, before any index is passed to the window.
  void Choose(Id id, const std::string& label) {
    const auto& options = At(id).options;
    auto it = std::find(options.begin(), options.end(), label);
    ASSERT_NE(it, options.end()) << label;
    window->OnSelect(id, static_cast<int>(it - options.begin()));
    Run();
  }

  StartState start;
  // Declared before `channel`, which holds on to it, and `ctrl` and `window` come last because
  // they use the members above. Members are destroyed in reverse order, so the users go before the
  // things they refer to; keep this order when adding members.
  OwnerPipe pipe;
  attachedControl channel{pipe};
  base::StringWriter log;
  TaskQueue main;
  TaskQueue tasks;
  std::unique_ptr<controller> ctrl;
  std::unique_ptr<ControlWindow> window;
};

// Pins the complete first picture of attached mode before any record has arrived. Rows that wait
// for a report from the other side start with a placeholder or locked.
TEST(ControlWindowTest, AttachedStartRows) {
  Fixture f(kAttached);
  EXPECT_EQ(f.Text(Id::kHeadline), "Bild und Ton · ausgewählte Produktverbindung");
  EXPECT_EQ(f.Text(Id::kStatus), "Status der ausgewählten Verbindung wird geladen …");
  EXPECT_EQ(f.At(Id::kCodecSelect).options,
            (std::vector<std::string>{"VP8 · VBR (Software)", "VP9 · VBR (Software)"}));
  EXPECT_EQ(f.window->model().Selected(Id::kCodecSelect), "VP9 · VBR (Software)");
  EXPECT_FALSE(f.At(Id::kProductRouteSelect).hidden);
  EXPECT_EQ(f.window->model().Selected(Id::kProductRouteSelect), "Direkt · TURN aus");
  EXPECT_TRUE(f.At(Id::kProductRouteSelect).enabled);
  EXPECT_TRUE(f.At(Id::kLabRouteSelect).hidden);
  // Hidden rows still exist in the model and still take text: the record table further down checks
  // the clipboard status in this same mode, where that row is hidden.
  for (Id hidden :
       {Id::kClipboardCheck, Id::kClipboardStatus, Id::kFileLabCaption, Id::kFileLabLocal,
        Id::kExplorerButton, Id::kExplorerStatus, Id::kDamageCheck, Id::kDamageStatus}) {
    EXPECT_TRUE(f.At(hidden).hidden) << static_cast<int>(hidden);
  }
  EXPECT_FALSE(f.At(Id::kCaptureSelect).enabled);
  EXPECT_EQ(f.window->model().Selected(Id::kCaptureSelect), "Natives DXGI-Labor");
  EXPECT_EQ(f.Text(Id::kModeNote), "Native Windows-Erfassung · VP8/VP9 · ohne FFmpeg");
  EXPECT_EQ(f.Text(Id::kBitrateCaption), "VP9 VBR-Durchschnittsziel (kein hartes Limit)");
  EXPECT_EQ(f.window->model().Selected(Id::kFpsSelect), "30 fps");
  EXPECT_EQ(f.window->model().Selected(Id::kBitrateSelect), "18 Mbit/s");
  // The axis labels follow from twenty bins of the chosen width, marked at bins 0, 5, 10 and 15,
  // with the last bin open. For 2 ms that gives 0, 10, 20, 30 and >38, because the last bin starts
  // at 19 × 2. The 0,5 ms axis ends at >9.50 in the same way.
  EXPECT_EQ(f.Text(Id::kCaptureAxis), "2-ms-Bins: 0      10      20      30      >38 ms");
  EXPECT_EQ(f.Text(Id::kLatencyAxis), "10-ms-Bins: 0      50      100      150      >190 ms");
  EXPECT_EQ(f.Text(Id::kDecodeAxis), "0,5 ms-Bins: 0      2.50      5.00      7.50      >9.50 ms");
  EXPECT_EQ(f.Text(Id::kSourceRates), "Windows-Bildwechsel: –");
  EXPECT_EQ(f.Text(Id::kVolumeCaption), "Stream-Lautstärke: 100 % · nur dieser Stream");
  EXPECT_EQ(f.Text(Id::kAvCaption), "Gemeinsamer A/V-Regler: 40 ms");
  // Ticked but locked: the box shows the starting state, and a cursor-capability record has to
  // arrive before it can be changed. The packet drop button below likewise waits for a
  // lab-capability record.
  EXPECT_TRUE(f.At(Id::kCursorCheck).checked);
  EXPECT_FALSE(f.At(Id::kCursorCheck).enabled);
  EXPECT_FALSE(f.At(Id::kPacketDropButton).enabled);
  EXPECT_EQ(f.pipe.text, "") << "building the window sends nothing";
}

// Each case starts its own window, because these texts are chosen from the start arguments while
// the rows are built. The cases vary three things: lab or attached mode, the source system implied
// by the initial capture, and flags that change a caption.
TEST(ControlWindowTest, StartRowsFollowModeAndSource) {
  struct Case {
    std::vector<std::string> args;
    Id id;
    std::string text;
  };
  const Case cases[] = {
      {kLab, Id::kHeadline, "Windows-Desktop · Bild, Ton und Fernsteuerung"},
      {kLab, Id::kStatus, "Verbinde mit dem P16 …"},
      {kLab, Id::kModeNote, ""},
      {kLab, Id::kClipboardStatus,
       "Zwischenablage aus · Datei-Labor startet nur nach ausdrücklichem Knopfdruck"},
      {With(kLab, {"-initial-capture", "native-sck", "-initial-codec", "vp8"}), Id::kHeadline,
       "macOS-Desktop · Bild, Ton und Fernsteuerung"},
      {With(kLab, {"-initial-capture", "native-sck", "-initial-codec", "vp8"}), Id::kStatus,
       "Verbinde mit dem M3 Max …"},
      {With(kLab, {"-initial-capture", "native-sck", "-initial-codec", "vp8"}), Id::kSourceRates,
       "ScreenCaptureKit-Bildankunft: –"},
      {With(kLab, {"-initial-capture", "native-pipewire", "-initial-codec", "vp9"}), Id::kHeadline,
       "Linux-Desktop · Bild, Ton und Fernsteuerung"},
      {With(kLab, {"-native-only"}), Id::kModeNote,
       "Native Windows-Erfassung für alle angebotenen Encoder; FFmpeg nur als Standard-Encoder, "
       "nicht als Capture-Sonderbuild"},
      {With(kLab, {"-initial-codec", "vp8"}), Id::kBitrateCaption, "AV1-Bitrate · VP8 +30 %"},
      {With(kLab, {"-initial-codec", "vp8", "-native-only"}), Id::kBitrateCaption, "Bitratenziel"},
      {With(kAttached, {"-attached-interactive"}), Id::kClipboardStatus,
       "Zwischenablage aus · durch Klick einschalten"},
      {With(kAttached, {"-attached-interactive", "-attached-clipboard-enabled"}),
       Id::kClipboardStatus, "Zwischenablage eingeschaltet · durch Klick ausschalten"},
      {With(kAttached, {"-attached-interactive"}), Id::kClipboardCheck,
       "Zwischenablage: Text und Bilder in beide Richtungen"},
      {With(kAttached, {"-initial-audio-volume", "0"}), Id::kVolumeButton, "Ton an"},
      {With(kLab,
            {"-initial-capture", "native-dxgi", "-initial-codec", "vp9", "-lab-damage-control"}),
       Id::kDamageStatus,
       "Änderungsbereiche von DXGI/ScreenCaptureKit an VP9; bei fehlenden Hinweisen "
       "Vollbild-Fallback"},
  };
  // The trace carries the expected text, so a failure inside the loop names its case although the
  // checks share one source line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Fixture f(c.args);
    EXPECT_EQ(f.Text(c.id), c.text);
  }
  Fixture ffmpeg_free(
      With(kLab, {"-ffmpeg-free", "-initial-capture", "native-wgc", "-initial-codec", "vp9"}));
  // The FFmpeg-free start offers four codecs where the plain lab offers ten and attached mode two,
  // and its capture list shrinks to the two entries compared below.
  EXPECT_EQ(ffmpeg_free.At(Id::kCodecSelect).options.size(), 4u);
  EXPECT_EQ(
      ffmpeg_free.At(Id::kCaptureSelect).options,
      (std::vector<std::string>{"Natives DXGI-Labor", "Windows Graphics Capture (gelber Rahmen)"}));
  Fixture lab(kLab);
  EXPECT_EQ(lab.At(Id::kCodecSelect).options.size(), 10u);
  EXPECT_FALSE(lab.At(Id::kLabRouteSelect).hidden);
  EXPECT_TRUE(lab.At(Id::kRouteStatus).hidden) << "lab mode never shows the route status";
  EXPECT_TRUE(lab.At(Id::kDamageCheck).hidden);
  EXPECT_FALSE(lab.At(Id::kClipboardCheck).enabled);
  // 80 is not among the offered bitrates, so no entry is selected and the selector shows its
  // placeholder instead of a nearby value. It is also locked, because this codec runs at constant
  // quality without a bitrate target.
  Fixture eighty(With(kLab, {"-initial-vbr-max-mbps", "80", "-initial-codec", "av1-sw"}));
  EXPECT_EQ(eighty.window->model().Shown(Id::kBitrateSelect), "(Select one)");
  EXPECT_FALSE(eighty.At(Id::kBitrateSelect).enabled);
}

// One record, one fresh window, one row: the table maps record types to the row they change. Some
// types appear more than once because they fill several rows, as ice-route does with the route
// status and the main status, or because a field such as `error` takes the place of `name`.
TEST(ControlWindowTest, EachRecordTypeChangesItsRow) {
  struct Case {
    std::string record;
    Id id;
    std::string text;
  };
  // Numbers are rounded to the places shown, and exact ties go to the even digit: 3.25 becomes
  // 3.2, 12.25 becomes 12.2 and 33.5 becomes 34. Windows arrive in milliseconds and are shown in
  // seconds, so 2500 reads 2.5 s. A rate below 1 Mbit/s is shown in kbit/s, as 0.5 reads 500.0.
  // Decode statistics count only if `decodeSamples` matches the number of values; 5 against four
  // values leaves the waiting text.
  const Case cases[] = {
      {R"({"type":"error","error":"Stream beendet: kaputt"})", Id::kStatus,
       "Stream beendet: kaputt"},
      {R"({"type":"stats","fps":29.94,"videoMbps":0.5,"rtpDroppedWindow":2,"rtpDropped":7,)"
       R"("gapMaxMs":120.4})",
       Id::kReceiverMeasurement,
       "Empfänger (10 s): 29.9 fps · 500.0 kbit/s\nRTP-Verlust (10 s) 2 · seit Start 7 · größte "
       "Lücke 120 ms"},
      {R"({"type":"buffer","bufferMs":85})", Id::kAvCaption, "Gemeinsamer A/V-Regler: 85 ms"},
      {R"({"type":"decoder","name":"libvpx","hardware":false})", Id::kReceiverDecoder,
       "Empfänger-Decoder: libvpx · Software"},
      {R"({"type":"decoder","name":"VT","hardware":true})", Id::kReceiverDecoder,
       "Empfänger-Decoder: VT · Hardware"},
      {R"({"type":"stopped"})", Id::kStatus, "Stream beendet"},
      {R"({"type":"fallback","error":"Codec vp9 fehlgeschlagen","codec":"vp8"})",
       Id::kSwitchWarning, "Codec vp9 fehlgeschlagen"},
      {R"({"type":"lab-loss","name":"3 verworfen"})", Id::kPacketLossStatus,
       "Paketverlust-Test: 3 verworfen"},
      {R"({"type":"snapshot","name":"Laptop · aktiv","codec":"vp8"})", Id::kStatus,
       "Ausgewählte Produktverbindung · Laptop · aktiv"},
      {R"({"type":"snapshot","name":"Laptop","codec":"vp8"})", Id::kActiveCodec,
       "Aktiver Codec: VP8 · Software-Encoder"},
      {R"({"type":"clipboard","name":"Zwischenablage an","error":""})", Id::kClipboardStatus,
       "Zwischenablage an"},
      {R"({"type":"clipboard","name":"x","error":"verweigert"})", Id::kClipboardStatus,
       "verweigert"},
      {R"({"type":"connected","codec":"vp9","hardware":true})", Id::kStatus, "Verbunden"},
      {R"({"type":"connected","codec":"vp9","hardware":true})", Id::kActiveCodec,
       "Aktiver Codec: VP9 · Hardware-Encoder"},
      {R"({"type":"ice-route","name":"relay/udp"})", Id::kRouteStatus,
       "Tatsächlicher ICE-Weg: relay/udp"},
      {R"({"type":"ice-route","name":"relay/udp"})", Id::kStatus, "Verbunden · relay/udp"},
      {R"({"type":"connecting","codec":"vp9"})", Id::kStatus, "Verbinde: VP9"},
      {R"({"type":"file-offer","name":"a.txt"})", Id::kFileLabStatus,
       "Datei-Angebot von der Gegenstelle: a.txt · noch keine Dateibytes übertragen"},
      {R"({"type":"cursor-mode","error":"nicht erlaubt"})", Id::kCursorStatus,
       "Cursorwechsel: nicht erlaubt"},
      {R"({"type":"sender-rate","senderFps":59.941,"windowMs":2500})", Id::kSenderRate,
       "Sender: 59.94 fps · kodiert (2.5 s)"},
      {R"({"type":"audio-buffer","name":"Tonpuffer: 40 ms"})", Id::kAudioBuffer,
       "Tonpuffer: 40 ms"},
      {R"({"type":"cursor-stage","cursorSeq":12,"cursorTransitMs":3.25,"cursorLocalMs":1.04})",
       Id::kCursorStages, "Cursor #12: P16 → Mac-Empfang 3.2 ms · Empfang → Zeichnen 1.0 ms"},
      {R"({"type":"capture-only","error":"kein Adapter"})", Id::kCaptureStatus,
       "Capture-Labor: kein Adapter"},
      {R"({"type":"capture-only","enabled":true})", Id::kCaptureStatus,
       "Encoding aus · Capture läuft · Videobild hält letztes Frame"},
      {R"({"type":"capture-only","enabled":false})", Id::kCaptureStatus,
       "Encoding aktiv · Capture läuft"},
      {R"({"type":"decode-stats","decodeSamples":2,"decodeValuesMs":[1,2],"decodeP50Ms":1.04,)"
       R"("decodeP95Ms":1.96,"decodeP99Ms":2})",
       Id::kDecoder, "Decoder (10 s, n=2): p50 1.0 · p95 2.0 · p99 2.0 ms"},
      {R"({"type":"decode-stats","decodeSamples":5,"decodeValuesMs":[1,2,3,4]})", Id::kDecoder,
       "Decoder: Warte auf Messwerte …"},
      {R"({"type":"audio-decoded"})", Id::kAudioDecode,
       "Ton: Opus dekodiert · hörbare Wiedergabe nicht automatisch bestätigt"},
      {R"({"type":"file-transfer","name":"Datei gespeichert"})", Id::kFileLabStatus,
       "Datei gespeichert"},
      {R"({"type":"file-transfer","error":"voll"})", Id::kFileLabStatus, "Datei-Labor: voll"},
      {R"({"type":"latency-stats","breakdownSamples":0})", Id::kTimeSplit,
       "Zeitaufteilung: Warte auf passende P16- und Mac-Zeitstempel …"},
      {R"({"type":"latency-stats","breakdownSamples":4,"worstTotalMs":80.4,"worstWriteMs":2,)"
       R"("worstTransferMs":60,"worstPlayoutMs":18})",
       Id::kTimeSplit,
       "Längstes Bild (gleitende 3 s): gesamt 80 ms = WebRTC-Übergabe 2 + bis Empfänger "
       "vollständig 60 + Empfänger-Puffer 18 ms · n=4"},
      {R"({"type":"latency-stats","latencySamples":0,"probeRttAgeMs":2500})", Id::kLatency,
       "Encoder bis Empfänger (gleitende 3 s): keine neuen Messwerte\nNetzwerk-RTT: keine neue "
       "Antwort seit 2.5 s"},
      {R"({"type":"latency-stats","latencySamples":2,"latencyValuesMs":[30,40],)"
       R"("latencyP50Ms":30,"latencyP95Ms":40,"latencyP99Ms":40,"clockOffsetMs":-1.25,)"
       R"("clockRttMs":4})",
       Id::kLatency,
       "Encoder bis Empfänger (gleitende 3 s, n=2): p50 30 · p95 40 · p99 40 ms\nUhrenabgleich "
       "Sender−Empfänger: -1.2 ms · Basis-RTT 4.0 ms\nNetzwerk-RTT: warte auf Antworten"},
      {R"({"type":"latency-stats","encoderSamples":1,"encoderP50Ms":5,"encoderP95Ms":9,)"
       R"("preToMacP50Ms":40,"preToMacP95Ms":55})",
       Id::kPreEncoder,
       "Vor Encoder bis fertig (0,5 s): p50 5 / p95 9 ms\nVor Encoder bis Empfänger (0,5 s): p50 "
       "40 / p95 55 ms (Näherung)"},
      {R"({"type":"latency-stats","encoderSamples":0})", Id::kPreEncoder,
       "Vor Encoder: Labormessung aus"},
      {R"({"type":"cursor-latency","cursorLatencySamples":9,"cursorLatencyP50Ms":12.25,)"
       R"("cursorLatencyP95Ms":20,"cursorClockUncertaintyMs":0.5})",
       Id::kCursorLatency,
       "Sender-Cursor bis Anzeige (n=9): p50 12.2 · p95 20.0 ms · Uhrunsicherheit ±0.5 ms"},
      {R"({"type":"lab-capability","enabled":false})", Id::kPacketLossStatus,
       "Paketverlust-Test: Sender nicht im Testmodus"},
      {R"({"type":"native-enqueue","nativeFps":59.96,"nativeGapP95Ms":17.4,"nativeGapMaxMs":33.5,)"
       R"("nativeDroppedWindow":1,"nativeDroppedTotal":4})",
       Id::kVideoSurface,
       "Videofläche (10 s): 60.0 fps · Lücke p95 17 / max 34 ms · verdrängt 1 (4 gesamt)"},
      {R"({"type":"cursor-capability","enabled":true})", Id::kCursorStatus,
       "Mausfernsteuerung: Windows-Cursor live umschaltbar"},
      {R"({"type":"cursor-capability","cursorSeparateOnly":true})", Id::kCursorStatus,
       "Cursor direkt am Empfänger; dieser Capture-Pfad kann ihn nicht ohne Neustart ins Video "
       "einzeichnen"},
      {R"({"type":"cursor-capability"})", Id::kCursorStatus,
       "Cursorwechsel für diesen Capture-Pfad nicht verfügbar"},
      {R"({"type":"cursor-applied-seq","cursorSeq":41})", Id::kCursorDiagnosis,
       "Cursor-Diagnose: empfangen #0 · gezeichnet #41"},
      {R"({"type":"cursor-position-seq","cursorSeq":42})", Id::kCursorDiagnosis,
       "Cursor-Diagnose: empfangen #42 · gezeichnet #0"},
      {R"({"type":"capture-output-rate","windowMs":1500,"fps":59.5,"captureP50Ms":16.6,)"
       R"("captureP95Ms":18.04,"captureMaxMs":40,"captureLongGaps":3,"captureGapValuesMs":[16]})",
       Id::kCaptureRate,
       "Capture-Abstände (1.5 s): 59.50 fps · p50 16.6 / p95 18.0 / max 40.0 ms · Abstände >25 "
       "ms: 3"},
      {R"({"type":"native-capture-rate","rawFps":60,"inputFps":59.5,"cursorFps":120})",
       Id::kSourceRates,
       "Windows-Bildwechsel: 60.00/s · Capture-Ausgabe: 59.50/s\nEncoder-Eingang: 0.00/s · "
       "Cursor: 120.00/s"},
      {R"({"type":"native-encoder-input-rate","encoderInputFps":30})", Id::kSourceRates,
       "Windows-Bildwechsel: 0.00/s · Capture-Ausgabe: 0.00/s\nEncoder-Eingang: 30.00/s · "
       "Cursor: 0.00/s"},
      {R"({"type":"clipboard-capability","enabled":false})", Id::kClipboardStatus,
       "Zwischenablage: Plattformadapter noch nicht verfügbar"},
      {R"({"type":"capture-only-capability","enabled":true})", Id::kCaptureStatus,
       "Capture-Labor bereit · Encoding aktiv"},
      {R"({"type":"capture-only-capability","enabled":false})", Id::kCaptureRate,
       "Native Capture-Ausgabe vor Encoder: warte auf Abstände"},
      {R"({"type":"unknown-kind","name":"x","error":"y"})", Id::kStatus,
       "Status der ausgewählten Verbindung wird geladen …"},
  };
  // Fresh windows keep the cases independent. Rows fed by two record types therefore show zero for
  // the part that has not arrived: an applied cursor sequence of 41 reads received #0, drawn #41.
  // The unknown type at the end of the table leaves the starting status untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    Fixture f(kAttached);
    f.Record(c.record);
    EXPECT_EQ(f.Text(c.id), c.text);
  }
}

// The lab status is put together from what has been seen so far: route, then negotiated peer, then
// received pictures. The records go to one window in sequence, because each text depends on the
// ones before.
TEST(ControlWindowTest, LabRowsUseTheReadinessText) {
  Fixture f(kLab);
  f.Record(R"({"type":"ice-route","name":"host"})");
  EXPECT_EQ(f.Text(Id::kStatus), "ICE-Weg ermittelt · host · Verbindungsaufbau");
  f.Record(R"({"type":"connected","codec":"av1"})");
  EXPECT_EQ(f.Text(Id::kStatus), "Gegenstelle ausgehandelt · host · wartet auf erste Bilddaten");
  // Statistics with zero frames are no evidence of a picture, so the status stays where it was.
  // Three frames move it on, but the text still says that the display itself is unconfirmed.
  f.Record(R"({"type":"stats","frames":0})");
  EXPECT_EQ(f.Text(Id::kStatus), "Gegenstelle ausgehandelt · host · wartet auf erste Bilddaten");
  f.Record(R"({"type":"stats","frames":3})");
  EXPECT_EQ(f.Text(Id::kStatus),
            "Gegenstelle ausgehandelt · host · Bilddaten empfangen; Anzeige noch nicht bestätigt");
  f.Record(R"({"type":"cursor-capability","enabled":true})");
  EXPECT_TRUE(f.At(Id::kCursorCheck).enabled);
  // Both outcomes of a file transfer also go to the log, the failure with its error and the
  // success with the file name, one line each and in the order of arrival.
  f.Record(R"({"type":"file-transfer","error":"voll"})");
  f.Record(R"({"type":"file-transfer","name":"a.txt"})");
  EXPECT_EQ(f.log.Text(), "file transfer failed: voll\nfile transfer completed: a.txt\n");
}

// Built by hand because the fixture passes no report writer. The record type is unknown to the
// window on purpose: the report must contain it although no row changes.
TEST(ControlWindowTest, TheLabReportWritesEveryAcceptedRecord) {
  base::StringWriter err;
  auto start = std::get<StartState>(ParseStart(kLab, {}, err));
  controller ctrl(ControllerConfigFor(start, nullptr));
  TaskQueue main, tasks;
  base::StringWriter report, log;
  ControlWindow window(start, ctrl, main, tasks, WindowOutputs{&log, &report});
  auto record = ParseMessage(R"({"type":"unknown-kind","name":"x"})");
  ASSERT_TRUE(record);
  window.update(*record);
  // Lab mode refuses records that carry a video generation. This one would change a row if it were
  // accepted, and it must also leave no line in the report, which is why the comparison below
  // expects exactly one encoded record.
  message generation;
  generation.type = "stats";
  generation.videoGeneration = 2;
  window.update(generation);  // refused by the gating before the report
  main.RunPending();
  EXPECT_EQ(report.Text(), EncodeMessage(*record) + "\n");
  EXPECT_EQ(window.model()[Id::kStatus].text, "Verbinde mit dem P16 …") << "changes nothing";
}

// Uses a controller without a window, so that the callback catches whatever the controller itself
// reports. The ready line has to be the first thing on the pipe, since the reader at the other end
// waits for it before any command.
TEST(ControlWindowTest, ARestartBeforeTheReadyLineWritesNothing) {
  base::StringWriter err;
  auto start = std::get<StartState>(ParseStart(kAttached, {}, err));
  OwnerPipe pipe;
  attachedControl channel(pipe);
  controller ctrl(ControllerConfigFor(start, &channel));
  std::vector<message> posted;
  ctrl.SetUpdate([&](message m) { posted.push_back(std::move(m)); });
  // This request is dropped, not queued: after the ready line the pipe holds a single settings
  // command, the one from the second call. Codec, rate and bitrate come from the arguments, while
  // capture and buffer come from the start state.
  ctrl.switchCodec("vp8", 60, 4);
  EXPECT_EQ(pipe.text, "");
  EXPECT_TRUE(posted.empty()) << "no error is reported";
  ASSERT_TRUE(channel.EmitReady());
  ctrl.switchCodec("vp8", 60, 4);
  EXPECT_EQ(pipe.text,
            "{\"type\":\"ready\"}\n{\"type\":\"command\",\"payload\":{\"action\":\"settings\","
            "\"codec\":\"vp8\",\"capture\":\"native-dxgi\",\"fps\":60,\"bitrate_mbps\":4,"
            "\"buffer_ms\":40}}\n");
}

// Fills the diagnostic rows first, then sends `connecting` and checks which rows return to a
// waiting text. A reset row may read differently from its first text; the capture status, for
// instance, waits for a connection again.
TEST(ControlWindowTest, ConnectionResetBringsBackTheWaitingTexts) {
  Fixture f(kAttached);
  f.Record(R"({"type":"cursor-position-seq","cursorSeq":9})");
  f.Record(R"({"type":"capture-only-capability","enabled":true})");
  f.Record(R"({"type":"lab-capability","enabled":true})");
  f.Record(R"({"type":"capture-output-rate","captureGapValuesMs":[1,2]})");
  f.Record(R"({"type":"latency-stats","latencySamples":1,"latencyValuesMs":[5]})");
  f.Record(R"({"type":"decode-stats","decodeSamples":1,"decodeValuesMs":[1]})");
  f.Record(R"({"type":"stats","fps":30})");
  f.Record(R"({"type":"ice-route","name":"relay"})");
  // Makes sure the button was really unlocked, so that finding it locked after the reset proves
  // something. ASSERT is used because the rest of the test would mean little without it.
  ASSERT_TRUE(f.At(Id::kPacketDropButton).enabled);
  f.Record(R"({"type":"connecting","codec":"vp8"})");
  EXPECT_EQ(f.Text(Id::kStatus), "Verbinde: VP8");
  EXPECT_EQ(f.Text(Id::kCursorDiagnosis), "Cursor-Diagnose: warte auf Positionspaket …");
  EXPECT_EQ(f.Text(Id::kCaptureStatus), "Capture-Labor: warte auf Verbindung");
  EXPECT_EQ(f.Text(Id::kCaptureRate), "Capture-Ausgang: warte auf Messwerte");
  EXPECT_EQ(f.Text(Id::kPacketLossStatus), "Paketverlust-Test: warte auf Verbindung");
  EXPECT_EQ(f.Text(Id::kLatency), "Encoder bis Empfänger: Warte auf Messwerte …");
  EXPECT_EQ(f.Text(Id::kDecoder), "Decoder: Warte auf Messwerte …");
  EXPECT_EQ(f.Text(Id::kTimeSplit), "Zeitaufteilung: Warte auf P16-Sendestempel …");
  EXPECT_FALSE(f.At(Id::kPacketDropButton).enabled);
  EXPECT_FALSE(f.At(Id::kCaptureOnlyCheck).enabled);
  // A chart has two parts to clear, the stored samples and the drawn bins. Samples left behind
  // would bring the old connection's values back at the next change of bin width.
  for (Id chart : {Id::kCaptureChart, Id::kLatencyChart, Id::kDecodeChart}) {
    EXPECT_TRUE(f.window->samples(chart).empty());
    EXPECT_TRUE(f.At(chart).chart->bins().empty());
  }
  EXPECT_NE(f.Text(Id::kReceiverMeasurement), "Messung: –") << "kept by the connection reset";
  EXPECT_EQ(f.Text(Id::kRouteStatus), "Tatsächlicher ICE-Weg: relay");
  // Shows that the counters were cleared and not just the text: sequence 9 had been received
  // before the reset, yet the row now reads received #0.
  f.Record(R"({"type":"cursor-applied-seq","cursorSeq":2})");
  EXPECT_EQ(f.Text(Id::kCursorDiagnosis), "Cursor-Diagnose: empfangen #0 · gezeichnet #2");
}

// Follows one window through generations 4, 3, 5 and 6. A higher generation is accepted and clears
// the diagnostics once, a lower one is refused, and an equal one passes without clearing. Unlike
// the connection reset above, this also clears the route status.
TEST(ControlWindowTest, GenerationsGateRecordsAndResetDiagnosticsOnce) {
  Fixture f(kAttached);
  f.Record(R"({"type":"sender-rate","senderFps":30,"windowMs":1000,"videoGeneration":4})");
  EXPECT_EQ(f.Text(Id::kSenderRate), "Sender: 30.00 fps · kodiert (1.0 s)");
  f.Record(R"({"type":"sender-rate","senderFps":31,"windowMs":1000,"videoGeneration":3})");
  EXPECT_EQ(f.Text(Id::kSenderRate), "Sender: 30.00 fps · kodiert (1.0 s)") << "older generation";
  f.Record(R"({"type":"ice-route","name":"relay","videoGeneration":4})");
  // The first record of generation 5 is not a sender rate, so the cleared sender row shows that
  // the change of generation did it, not a new value. Order matters inside the window: clearing
  // after applying the record would wipe the values it brought.
  f.Record(R"({"type":"stats","fps":30,"videoGeneration":5})");
  EXPECT_EQ(f.Text(Id::kSenderRate), "Sender: warte auf Messwerte");
  EXPECT_EQ(f.Text(Id::kRouteStatus), "ICE-Weg: noch nicht gemeldet");
  EXPECT_EQ(f.Text(Id::kSourceRates), "Windows-Bildwechsel: warte auf Messwerte");
  f.Record(R"({"type":"sender-rate","senderFps":29,"windowMs":1000,"videoGeneration":5})");
  f.Record(R"({"type":"audio-decoded","videoGeneration":5})");
  EXPECT_EQ(f.Text(Id::kSenderRate), "Sender: 29.00 fps · kodiert (1.0 s)")
      << "the same generation resets nothing";

  // The video stops: an inactive snapshot without a generation.
  f.Record(R"({"type":"snapshot","name":"Laptop","codec":"vp9","videoActive":false,)"
           R"("targetFps":30,"targetMbps":18,"bufferMs":40})");
  EXPECT_EQ(f.Text(Id::kActiveCodec), "Kein aktives Video · gewählter Codec: VP9");
  EXPECT_EQ(f.Text(Id::kRouteStatus), "ICE-Weg: kein aktives Video");
  EXPECT_EQ(f.Text(Id::kSenderRate), "Sender: warte auf Messwerte");
  // The inactive snapshot retired generation 5, so a late record of that generation is refused
  // although its number equals the highest seen. Generation 6 below is newer and brings the rows
  // back to life.
  f.Record(R"({"type":"sender-rate","senderFps":28,"windowMs":1000,"videoGeneration":5})");
  EXPECT_EQ(f.Text(Id::kSenderRate), "Sender: warte auf Messwerte") << "inactive generation";
  f.Record(R"({"type":"snapshot","name":"x","codec":"vp9","videoActive":false,)"
           R"("videoGeneration":5})");
  EXPECT_EQ(f.Text(Id::kStatus), "Ausgewählte Produktverbindung · Laptop")
      << "an inactive snapshot with a generation is refused";
  f.Record(R"({"type":"sender-rate","senderFps":27,"windowMs":1000,"videoGeneration":6})");
  EXPECT_EQ(f.Text(Id::kSenderRate), "Sender: 27.00 fps · kodiert (1.0 s)");
  f.Record(R"({"type":"snapshot","name":"y","codec":"vp9","videoActive":true})");
  EXPECT_EQ(f.Text(Id::kStatus), "Ausgewählte Produktverbindung · Laptop")
      << "an active snapshot needs a generation";

  Fixture lab(kLab);
  lab.Record(R"({"type":"error","error":"neu","videoGeneration":1})");
  EXPECT_EQ(lab.Text(Id::kStatus), "Verbinde mit dem P16 …") << "lab mode drops generations";
}

// Records are gated twice, on arrival and again when the main thread gets to them, because a newer
// generation can come in between.
TEST(ControlWindowTest, ARecordOvertakenWhileWaitingIsNotShown) {
  Fixture f(kAttached);
  message old_generation;
  old_generation.type = "error";
  old_generation.error = "alt";
  old_generation.videoGeneration = 2;
  // Calls `update` directly, since `Record` would drain the queue at once. The record stays queued
  // until the next `Record` accepts generation 3 and then runs both.
  f.window->update(old_generation);  // accepted, waits for the main thread
  f.Record(R"({"type":"error","error":"neu","videoGeneration":3})");
  EXPECT_EQ(f.Text(Id::kStatus), "neu");

  // Stopping affects what is shown from then on: the next record passes through `update`, but the
  // status keeps its text.
  f.window->SetStopped();
  f.Record(R"({"type":"error","error":"danach"})");
  EXPECT_EQ(f.Text(Id::kStatus), "neu");
}

// A record can carry settings the selectors do not offer. Where the value exists, the selector
// moves; where it does not, the selector keeps its last valid entry. Moving a selector from a
// record must not count as a user change, or the window would answer each snapshot with a new
// settings command.
TEST(ControlWindowTest, SettingsSyncMovesSelectorsThatHaveTheValue) {
  Fixture f(kAttached);
  f.Record(R"({"type":"snapshot","name":"L","codec":"vp8","targetFps":60,"targetMbps":30,)"
           R"("bufferMs":120,"icePolicy":"relay-udp","videoGeneration":1,"videoActive":true})");
  auto& model = f.window->model();
  EXPECT_EQ(model.Selected(Id::kCodecSelect), "VP8 · VBR (Software)");
  EXPECT_EQ(model.Selected(Id::kFpsSelect), "60 fps");
  EXPECT_EQ(model.Selected(Id::kBitrateSelect), "30 Mbit/s");
  EXPECT_EQ(model.Selected(Id::kProductRouteSelect), "TURN erzwingen · UDP");
  EXPECT_EQ(f.At(Id::kAvSlider).value, 120);
  EXPECT_EQ(f.Text(Id::kAvCaption), "Gemeinsamer A/V-Regler: 120 ms");
  EXPECT_EQ(f.ctrl->bufferMs(), 120);
  EXPECT_EQ(f.ctrl->iceMode(), "relay-udp");
  EXPECT_EQ(f.window->codec(), "vp8");
  EXPECT_EQ(f.pipe.text, "") << "a sync sends nothing";

  f.Record(R"({"type":"snapshot","name":"L","codec":"vp9","targetFps":45,"targetMbps":80,)"
           R"("bufferMs":250,"videoGeneration":1,"videoActive":true})");
  // The codec is offered and moves, while 45 fps, 80 Mbit/s and a 250 ms buffer are not taken over
  // by their controls. The controller's buffer also stays at 120, in step with the slider.
  EXPECT_EQ(model.Selected(Id::kCodecSelect), "VP9 · VBR (Software)");
  EXPECT_EQ(model.Selected(Id::kFpsSelect), "60 fps");
  EXPECT_EQ(model.Selected(Id::kBitrateSelect), "30 Mbit/s");
  EXPECT_EQ(f.At(Id::kAvSlider).value, 120);
  EXPECT_EQ(f.ctrl->bufferMs(), 120);
  // Selector and current choice may differ: the selector still reads 60 fps, but the next settings
  // command would send 45.
  EXPECT_EQ(f.window->fps(), 45) << "the current choice follows the record";

  f.Record(R"({"type":"fallback","codec":"vp8","targetFps":30,"targetMbps":12,"bufferMs":0,)"
           R"("error":"Rückkehr"})");
  EXPECT_EQ(model.Selected(Id::kFpsSelect), "30 fps");
  EXPECT_EQ(model.Selected(Id::kBitrateSelect), "12 Mbit/s");
  EXPECT_EQ(f.At(Id::kAvSlider).value, 120) << "a fallback leaves the A/V slider";
}

// Compares whole lines, so field order and spelling are part of the contract with the program that
// reads them. Settings commands carry the complete choice, whereas the volume and buffer sliders
// send just the one value that changed.
TEST(ControlWindowTest, ControlsWriteTheirCommandLines) {
  Fixture f(kAttached);
  f.window->OnSlider(Id::kVolumeSlider, 40);
  f.Run();
  EXPECT_EQ(f.pipe.text,
            "{\"type\":\"command\",\"payload\":{\"action\":\"control\",\"control\":"
            "{\"audioVolume\":40}}}\n");
  EXPECT_EQ(f.Text(Id::kVolumeCaption), "Stream-Lautstärke: 40 % · nur dieser Stream");

  f.pipe.text.clear();
  f.Choose(Id::kCodecSelect, "VP8 · VBR (Software)");
  f.Choose(Id::kCodecSelect, "VP9 · VBR (Software)");
  EXPECT_EQ(f.pipe.text,
            "{\"type\":\"command\",\"payload\":{\"action\":\"settings\",\"codec\":\"vp8\","
            "\"capture\":\"native-dxgi\",\"fps\":30,\"bitrate_mbps\":18,\"buffer_ms\":40}}\n"
            "{\"type\":\"command\",\"payload\":{\"action\":\"settings\",\"codec\":\"vp9\","
            "\"capture\":\"native-dxgi\",\"fps\":30,\"bitrate_mbps\":18,\"buffer_ms\":40}}\n");

  f.pipe.text.clear();
  // The three changes build on each other: the first line has 60 fps with the old 18 Mbit/s, the
  // second keeps 60 and brings 4. Both still carry a buffer of 40, because the slider moves
  // afterwards.
  f.Choose(Id::kFpsSelect, "60 fps");
  f.Choose(Id::kBitrateSelect, "4 Mbit/s");
  f.window->OnSlider(Id::kAvSlider, 55);
  f.Run();
  EXPECT_EQ(f.pipe.text,
            "{\"type\":\"command\",\"payload\":{\"action\":\"settings\",\"codec\":\"vp9\","
            "\"capture\":\"native-dxgi\",\"fps\":60,\"bitrate_mbps\":18,\"buffer_ms\":40}}\n"
            "{\"type\":\"command\",\"payload\":{\"action\":\"settings\",\"codec\":\"vp9\","
            "\"capture\":\"native-dxgi\",\"fps\":60,\"bitrate_mbps\":4,\"buffer_ms\":40}}\n"
            "{\"type\":\"command\",\"payload\":{\"action\":\"control\",\"control\":"
            "{\"bufferMs\":55}}}\n");
  EXPECT_EQ(f.Text(Id::kAvCaption), "Gemeinsamer A/V-Regler: 55 ms");

  f.pipe.text.clear();
  // A route change is a request that the other side has to confirm, so the selector is locked
  // until a snapshot names the policy in force. That prevents a second request while the first is
  // open.
  f.Choose(Id::kProductRouteSelect, "Automatisch · UDP · direkt bevorzugt");
  EXPECT_EQ(f.pipe.text,
            "{\"type\":\"command\",\"payload\":{\"action\":\"transport\",\"ice_policy\":"
            "\"auto-udp\"}}\n");
  EXPECT_EQ(f.Text(Id::kSwitchWarning), "UDP-Verbindungsweg beim Produkt-Owner angefragt …");
  EXPECT_FALSE(f.At(Id::kProductRouteSelect).enabled) << "until a snapshot applies a policy";
  f.Record(R"({"type":"snapshot","name":"L","codec":"vp9","icePolicy":"auto-udp",)"
           R"("targetFps":60,"targetMbps":4,"bufferMs":55})");
  EXPECT_TRUE(f.At(Id::kProductRouteSelect).enabled);
}

// A failed route request puts its message in the switch warning, the other controls in the main
// status. Route and settings failures use fixed sentences; volume and buffer add the writer's own
// error.
TEST(ControlWindowTest, FailedWritesAreShownWhereTheControlSits) {
  Fixture f(kAttached);
  f.pipe.broken = true;
  f.Choose(Id::kProductRouteSelect, "TURN erzwingen · UDP");
  // The selector goes back to the last confirmed route and is unlocked again. No snapshot will
  // answer a request that was not sent, so a lock left in place would stay.
  EXPECT_EQ(f.window->model().Selected(Id::kProductRouteSelect), "Direkt · TURN aus");
  EXPECT_TRUE(f.At(Id::kProductRouteSelect).enabled);
  EXPECT_EQ(f.Text(Id::kSwitchWarning), "Verbindungsweg konnte nicht übermittelt werden");

  f.Choose(Id::kFpsSelect, "60 fps");
  EXPECT_EQ(f.Text(Id::kStatus), "Stream-Einstellungen konnten nicht übermittelt werden");
  f.window->OnSlider(Id::kVolumeSlider, 10);
  EXPECT_EQ(f.Text(Id::kStatus), "Stream-Lautstärke: broken pipe");
  f.window->OnSlider(Id::kAvSlider, 10);
  EXPECT_EQ(f.Text(Id::kStatus), "Pufferänderung fehlgeschlagen: broken pipe");

  // The pipe works again from here on, so the empty text at the end shows that the closed
  // controller itself holds back the commands. Buffer and volume report the closed state with
  // different wording, and both texts are pinned.
  f.ctrl->close();
  f.pipe.broken = false;
  f.window->OnSlider(Id::kAvSlider, 20);
  EXPECT_EQ(f.Text(Id::kStatus), "Pufferänderung fehlgeschlagen: io: read/write on closed pipe");
  f.window->OnSlider(Id::kVolumeSlider, 30);
  EXPECT_EQ(f.Text(Id::kStatus), "Stream-Lautstärke: Streamfenster ist geschlossen");
  f.Choose(Id::kCodecSelect, "VP8 · VBR (Software)");
  f.Choose(Id::kProductRouteSelect, "Automatisch · UDP · direkt bevorzugt");
  EXPECT_EQ(f.pipe.text, "") << "nothing is written after close";
}

// Zero is not remembered as a level: after 65 and then 0, the button returns to 65. The controller
// keeps attenuation, the complement of the volume, so volume 0 reads 100 and volume 65 reads 35.
TEST(ControlWindowTest, VolumeButtonMutesAndRestoresTheLastLevel) {
  Fixture f(kAttached);
  f.window->OnSlider(Id::kVolumeSlider, 65);
  f.window->OnSlider(Id::kVolumeSlider, 0);
  EXPECT_EQ(f.Text(Id::kVolumeCaption), "Stream-Lautstärke: stumm · Systemlautstärke unverändert");
  EXPECT_EQ(f.Text(Id::kVolumeButton), "Ton an");
  f.window->OnButton(Id::kVolumeButton);
  EXPECT_EQ(f.At(Id::kVolumeSlider).value, 65);
  EXPECT_EQ(f.Text(Id::kVolumeButton), "Stumm");
  f.window->OnButton(Id::kVolumeButton);
  EXPECT_EQ(f.At(Id::kVolumeSlider).value, 0);
  EXPECT_EQ(f.ctrl->audioAttenuation(), 100);
  f.window->OnButton(Id::kVolumeButton);
  EXPECT_EQ(f.At(Id::kVolumeSlider).value, 65);
  EXPECT_EQ(f.ctrl->audioAttenuation(), 35);
}

// Covers lab rules that tie one control to another: the codec decides the bitrate caption and
// whether a bitrate can be chosen, and the capture decides the policy text.
TEST(ControlWindowTest, CodecRulesOfTheLab) {
  Fixture f(
      With(kLab, {"-ffmpeg-free", "-initial-capture", "native-wgc", "-initial-codec", "vp9"}));
  f.Choose(Id::kCodecSelect, "AV1 · libaom · VBR");
  EXPECT_EQ(f.window->codec(), "av1-aom-vbr");
  EXPECT_EQ(f.Text(Id::kBitrateCaption), "libaom VBR-Durchschnittsziel (kein hartes Limit)");
  f.Choose(Id::kCaptureSelect, "Natives DXGI-Labor");
  EXPECT_EQ(f.ctrl->capture(), "native-dxgi");
  EXPECT_EQ(f.Text(Id::kCapturePolicy),
            "Gleichbilder: nativer Bildvergleich (GPU, mit CPU-Fallback)");

  Fixture wide(kLab);
  // The wider bins are chosen first so that the codec change has something to undo: selecting this
  // codec puts the latency chart back to 10 ms, in the selector and on the axis alike.
  wide.Choose(Id::kLatencyWidthSelect, "40 ms");
  wide.Choose(Id::kCodecSelect, "AV1 · SVT-AV1 · CRF (Software)");
  EXPECT_EQ(wide.window->codec(), "av1-sw");
  EXPECT_FALSE(wide.At(Id::kBitrateSelect).enabled);
  EXPECT_EQ(wide.Text(Id::kBitrateCaption), "SVT-AV1 CRF 38 · kein Bitratenziel");
  EXPECT_EQ(wide.window->model().Selected(Id::kLatencyWidthSelect), "10 ms");
  EXPECT_EQ(wide.Text(Id::kLatencyAxis), "10-ms-Bins: 0      50      100      150      >190 ms");
  wide.window->model()[Id::kBitrateSelect].enabled = true;  // as a later codec change would
  wide.Choose(Id::kBitrateSelect, "8 Mbit/s");
  EXPECT_EQ(wide.window->mbps(), 8);
  wide.Choose(Id::kCodecSelect, "VP8 · VBR (Software)");
  EXPECT_EQ(wide.Text(Id::kBitrateCaption), "AV1-Bitrate · VP8 +30 %");
  wide.window->OnButton(Id::kPacketDropButton);  // disabled: no reaction
  EXPECT_EQ(wide.Text(Id::kPacketLossStatus), "Paketverlust-Test: bereit");
  // The capability record unlocks the button, so the same press now gets through. Without a
  // running stream the result is a message in the row, and the local file button answers in the
  // same way.
  wide.Record(R"({"type":"lab-capability","enabled":true})");
  wide.window->OnButton(Id::kPacketDropButton);
  EXPECT_EQ(wide.Text(Id::kPacketLossStatus), "Paketverlust-Test: kein aktiver Stream");
  wide.window->OnButton(Id::kFileLabLocal);
  EXPECT_EQ(wide.Text(Id::kFileLabStatus), "Datei-Labor: kein aktiver Stream");

  Fixture wgc(
      With(kLab, {"-ffmpeg-free", "-initial-capture", "native-wgc", "-initial-codec", "vp9"}));
  // The entry is added by hand so that `Choose` can reach the refusal inside the window. The check
  // there must hold even if the list offers too much: the status explains it and the codec stays
  // vp9.
  wgc.window->model()[Id::kCodecSelect].options.push_back("AV1 · SVT-AV1 · CRF (Software)");
  wgc.Choose(Id::kCodecSelect, "AV1 · SVT-AV1 · CRF (Software)");
  EXPECT_EQ(wgc.Text(Id::kStatus),
            "Dieser Codec ist im FFmpeg-freien Diagnoseaufbau nicht verfügbar; der Stream bleibt "
            "unverändert");
  EXPECT_EQ(wgc.window->codec(), "vp9");
}

// The lab route selector: a refusal comes back to the switch warning and the previous label; a
// mode that passes becomes the accepted one. No receiver can start here, which the status shows.
TEST(ControlWindowTest, LabRouteSelectorReportsRefusalsAndKeepsTheAcceptedLabel) {
  // This start has no TURN credentials, so a relay mode is refused before anything changes: the
  // label returns to the previous one, the selector is usable again and the controller keeps its
  // mode.
  Fixture f(kLab);
  EXPECT_FALSE(f.At(Id::kExplorerButton).enabled);
  EXPECT_EQ(f.Text(Id::kExplorerStatus),
            "Doppel-Explorer ist für diesen Laborstart noch nicht hinterlegt");
  f.Choose(Id::kLabRouteSelect, "TURN erzwingen · TLS");
  EXPECT_EQ(f.Text(Id::kSwitchWarning),
            "TURN-Zugang fehlt für diesen Laborstart; der bisherige Stream bleibt unverändert");
  EXPECT_EQ(f.window->model().Selected(Id::kLabRouteSelect), "Vorgabe des Laborstarts");
  EXPECT_TRUE(f.At(Id::kLabRouteSelect).enabled);
  EXPECT_EQ(f.ctrl->iceMode(), "");

  // Naming a credentials file in the environment is enough for the mode to pass; the test does not
  // create the file. The receiver then fails to start, but the mode stays accepted, so a failed
  // start does not roll back the route choice. The next choice replaces it in the normal way.
  Fixture turn(kLab, {{"TW_LAB_TURN_CREDENTIALS_FILE", "/etc/tw/turn.json"}});
  turn.Choose(Id::kLabRouteSelect, "TURN erzwingen · TLS");
  EXPECT_EQ(turn.Text(Id::kSwitchWarning),
            "Labor-Empfänger startet mit neuem ICE-Modus; tatsächlicher Weg wird separat gemeldet");
  EXPECT_EQ(turn.ctrl->iceMode(), "relay-tls");
  EXPECT_EQ(turn.Text(Id::kStatus), "start /opt/rx: No such file or directory");
  turn.Choose(Id::kLabRouteSelect, "Automatisch · direkt bevorzugt");
  EXPECT_EQ(turn.window->model().Selected(Id::kLabRouteSelect), "Automatisch · direkt bevorzugt");
  EXPECT_EQ(turn.ctrl->iceMode(), "auto");
}

// A value goes to bin floor(value / width), with anything past the end collected in bin 19. At 2
// ms, 0 and 1.99 fall into bin 0 and 2 into bin 1; 38 and 39.99 belong to bin 19, and 40 and 1000
// are held there too, which makes four.
TEST(ControlWindowTest, HistogramsFollowSamplesAndWidths) {
  Fixture f(kAttached);
  f.Record(R"({"type":"capture-output-rate","captureGapValuesMs":[0,1.99,2,38,39.99,40,1000]})");
  std::vector<uint64_t> expected(20, 0);
  expected[0] = 2;
  expected[1] = 1;
  expected[19] = 4;
  EXPECT_EQ(f.At(Id::kCaptureChart).chart->bins(), expected);
  // No new record arrives here: the bins are counted again from the stored samples, which is why
  // the raw values have to be kept. At 10 ms, 0, 1.99 and 2 share bin 0, 38 and 39.99 land in bin
  // 3, 40 in bin 4 and 1000 again in the last.
  f.Choose(Id::kCaptureWidthSelect, "10 ms");
  EXPECT_EQ(f.Text(Id::kCaptureAxis), "10-ms-Bins: 0      50      100      150      >190 ms");
  expected.assign(20, 0);
  expected[0] = 3;
  expected[3] = 2;
  expected[4] = 1;
  expected[19] = 1;
  EXPECT_EQ(f.At(Id::kCaptureChart).chart->bins(), expected);
  f.Choose(Id::kDecodeWidthSelect, "0,25 ms");
  // The prefix repeats the option label with its decimal comma, while the computed marks use a
  // point: 5 × 0.25 is 1.25 and the last bin starts at 19 × 0.25 = 4.75.
  EXPECT_EQ(f.Text(Id::kDecodeAxis), "0,25 ms-Bins: 0      1.25      2.50      3.75      >4.75 ms");
  f.Record(R"({"type":"latency-stats","latencySamples":0})");
  // Without samples the chart has no bins at all, which is different from twenty bins holding
  // zero.
  EXPECT_TRUE(f.At(Id::kLatencyChart).chart->bins().empty());
}

}  // namespace
}  // namespace control
