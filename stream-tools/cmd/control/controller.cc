/*
 * Drives one video stream in one of two modes, set at construction: with an attached channel it
 * sends JSON commands over that channel, without one it starts a receiver process and supervises
 * it. A switch in the second mode stops the running receiver, starts the next and posts three
 * tasks that read its output, wait for a first frame and wait for its exit; a failed exit can lead
 * to a new start through retryStream. switchMu_ serializes switches and is taken before mu_, which
 * guards the settings, the current process and the control-line writer. Events leave as message
 * records through the callback given to SetUpdate, which runs without mu_ but sometimes with
 * switchMu_ held.
 */
#include "stream-tools/cmd/control/controller.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/jsonrecord/record.h"
#include "stream-tools/cmd/control/file_explorer.h"
#include "stream-tools/cmd/control/format.h"
#include "stream-tools/cmd/control/lab_damage.h"
#include "stream-tools/cmd/control/lines.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace control {
namespace {

using namespace std::chrono_literals;

inline const base::Error& ErrReceiverLineTooLong = base::Sentinel("receiver output line too long");

// Grace period in stop() between closing the receiver's input and killing the process.
constexpr auto kStopWait = 6s;

// compare() clips the length to the end of the entry, so an entry shorter than the prefix is
// simply unequal and does not throw.
bool StartsWith(const std::string& entry, const std::string& prefix) {
  return entry.compare(0, prefix.size(), prefix) == 0;
}

// Pass owner 0 for a record that belongs to no particular process: acceptsGeneration then does not
// compare it with the current one.
message Record(ProcessId owner, const char* type, std::string error = "") {
  message m;
  m.owner = owner;
  m.type = type;
  m.error = std::move(error);
  return m;
}

bool IsProductPolicy(const std::string& policy) {
  return policy == "direct" || policy == "auto-udp" || policy == "relay-udp";
}

std::string Flag(bool value) { return value ? "true" : "false"; }

// The commands the window sends the link program over the attached channel.
struct SettingsCommand {
  std::string action;
  std::string codec;
  std::string capture;
  int64_t fps = 0;
  int64_t bitrate_mbps = 0;
  int64_t buffer_ms = 0;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("action", &SettingsCommand::action),
      jsonrecord::Member("codec", &SettingsCommand::codec),
      jsonrecord::Member("capture", &SettingsCommand::capture),
      jsonrecord::Member("fps", &SettingsCommand::fps),
      jsonrecord::Member("bitrate_mbps", &SettingsCommand::bitrate_mbps),
      jsonrecord::Member("buffer_ms", &SettingsCommand::buffer_ms),
  };
};

struct TransportCommand {
  std::string action;
  std::string ice_policy;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("action", &TransportCommand::action),
      jsonrecord::Member("ice_policy", &TransportCommand::ice_policy),
  };
};

// A control line to the receiver: one member per line, the one that is set.
struct ReceiverControl {
  // Optional members keep an explicit false or 0, such as volume 0, distinct from a member that
  // was not set.
  std::optional<bool> clipboard;
  std::optional<int64_t> audio_volume;
  std::optional<int64_t> buffer_ms;
  std::optional<bool> lab_drop_next;
  std::optional<bool> cursor_embedded;
  std::optional<bool> capture_only;
  std::optional<std::string> file_paste;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("clipboard", &ReceiverControl::clipboard, jsonrecord::kOmitEmpty),
      jsonrecord::Member("audioVolume", &ReceiverControl::audio_volume, jsonrecord::kOmitEmpty),
      jsonrecord::Member("bufferMs", &ReceiverControl::buffer_ms, jsonrecord::kOmitEmpty),
      jsonrecord::Member("labDropNext", &ReceiverControl::lab_drop_next, jsonrecord::kOmitEmpty),
      jsonrecord::Member("cursorEmbedded", &ReceiverControl::cursor_embedded,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("captureOnly", &ReceiverControl::capture_only, jsonrecord::kOmitEmpty),
      jsonrecord::Member("filePaste", &ReceiverControl::file_paste, jsonrecord::kOmitEmpty),
  };

  // The newline ends the control line, so callers must not add their own.
  std::string Line() const { return jsonrecord::Write(*this) + "\n"; }
};

}  // namespace

// Per receiver run, shared by its output reader, first-frame watchdog and exit watcher.
struct controller::Run {
  std::shared_ptr<Process> process;
  streamChoice choice;
  // Fired by watchExit once the process has ended. The controller keeps a second reference in
  // done_, so stop() can wait on it without the Run.
  std::shared_ptr<Signal> done = std::make_shared<Signal>();
  Signal watchEnd;  // the first frame, or the exit
  // Fired when the reader is finished, also after a read error. watchExit waits for it, so
  // lastError and framesSeen no longer change when it reads them.
  Signal outputFinished;
  // Guards the three fields below. It is released before the controller's mu_ is taken, so the two
  // are never nested.
  std::mutex mu;
  bool decoderSeen = false;
  bool framesSeen = false;
  std::string lastError;
};

// Members initialize in declaration order, so lab_, which moves from c, has to be declared after
// the fields that read c. stdin_ starts as the attached channel; when that is null, setters only
// store their value until a receiver runs.
controller::controller(ControllerConfig c, continuous::Clock* clock)
    : attached_(c.attached),
      explorer_(c.explorer),
      clock_(clock != nullptr ? *clock : DefaultClock()),
      stdin_(c.attached),
      bufferMs_(c.bufferMs),
      audioAttenuation_(c.audioAttenuation),
      cursorEmbedded_(c.cursorEmbedded),
      damageHints_(c.damageHints),
      iceMode_(c.iceMode),
      capture_(c.capture),
      lab_(std::move(c)) {}

controller::~controller() { close(); }

// A post() already under way holds its own copy, so the previous callback can still be called once
// after this returns.
void controller::SetUpdate(std::function<void(message)> update) {
  std::lock_guard lock(mu_);
  update_ = std::move(update);
}

// Copies the callback under the lock and calls it outside, so the callback may use the getters,
// which take mu_ themselves. Without a callback the record is dropped.
void controller::post(message record) {
  std::function<void(message)> update;
  {
    std::lock_guard lock(mu_);
    update = update_;
  }
  if (update) update(std::move(record));
}

void controller::switchCodec(const std::string& codec, int64_t fps, int64_t mbps) {
  std::lock_guard lock(switchMu_);
  switchCodecLocked(codec, fps, mbps);
}

// Expects the caller to hold switchMu_, as switchCodec, switchLabICE and retryStream do.
void controller::switchCodecLocked(const std::string& codec, int64_t fps, int64_t mbps) {
  if (attached_ == nullptr) {
    switchLabLocked(codec, fps, mbps);
    return;
  }
  base::Status written;
  {
    // The settings are read and the command sent under one lock, so close() cannot close the
    // channel between the check and the write.
    std::lock_guard lock(mu_);
    if (closed_) return;
    written = attached_->EmitCommand(
        jsonrecord::Write(SettingsCommand{"settings", codec, capture_, fps, mbps, bufferMs_}));
  }
  if (!written) {
    message failed;
    failed.type = "error";
    failed.error = "Stream-Einstellungen konnten nicht übermittelt werden";
    post(std::move(failed));
  }
}

// Needs switchMu_ held throughout: stopping the old receiver and starting the new one must not
// interleave with another switch, or two receivers could run at once.
void controller::switchLabLocked(const std::string& codec, int64_t fps, int64_t mbps) {
  stop();
  int64_t buffer;
  int attenuation;
  std::string capture, ice;
  bool damage;
  {
    // Taken after stop(), which can wait for seconds, so a setting changed meanwhile still reaches
    // the new receiver. If close() comes after this check, it waits for switchMu_, and its stop()
    // then ends the process started below.
    std::lock_guard lock(mu_);
    if (closed_) return;
    buffer = bufferMs_;
    attenuation = audioAttenuation_;
    capture = capture_;
    ice = iceMode_;
    // Hints need all three conditions; vp9 with another capture, or another codec with
    // native-dxgi, sends false even when damageHints_ is on.
    damage =
        damageHints_ && codec == "vp9" && (capture == "native-dxgi" || capture == "native-sck");
  }
  // Sent before the receiver starts, so a failure ends the switch without starting one.
  if (lab_.labDamageControl) {
    if (auto st = sendLabDamageChoice(damage); !st) {
      post(Record(0, "error",
                  "Dirty-Rectangle-Einstellung fehlgeschlagen: " + st.error().Message()));
      return;
    }
  }
  auto run = std::make_shared<Run>();
  run->choice = {codec, capture, fps, mbps};
  auto started = Process::Start(receiverCommand(run->choice, buffer, attenuation, ice), true);
  if (!started) {
    post(Record(0, "error", started.error().Message()));
    return;
  }
  run->process = std::move(*started);
  const ProcessId owner = run->process->id();
  base::Status start_line;
  {
    // The start line is written under the lock, so no control line can come before it.
    std::lock_guard lock(mu_);
    cmd_ = run->process;
    stdin_ = &run->process->input();
    done_ = run->done;
    start_line = writeLineLocked(ReceiverControl{.clipboard = clipboard_}.Line());
  }
  // A failed start line is only reported. The tasks below are still posted, so the exit of the
  // process is noticed in any case.
  if (!start_line) {
    post(Record(owner, "error", "Zwischenablage-Startzustand: " + start_line.error().Message()));
  }
  // Posted before the reader task exists, so it precedes every record this receiver prints.
  message connecting = Record(owner, "connecting");
  connecting.codec = codec;
  post(std::move(connecting));
  // Each task holds a reference to the Run, which therefore outlives its replacement as the
  // current stream.
  tasks_.Post([this, run] { readOutput(run); });
  tasks_.Post([this, run] { watchFirstFrame(run); });
  tasks_.Post([this, run] { watchExit(run); });
}

// Settings that can change come in as arguments, so this reads none of them and needs no mu_. The
// receiver takes a volume where the controller stores an attenuation: 30 is passed as 70.
ProcessSpec controller::receiverCommand(const streamChoice& choice, int64_t bufferMs,
                                        int audioAttenuation, const std::string& iceMode) const {
  ProcessSpec spec;
  spec.path = lab_.path;
  spec.args = {"-server",
               lab_.server,
               "-codec",
               choice.codec,
               "-capture",
               choice.capture,
               "-fps",
               std::to_string(choice.fps),
               "-vbr-max-mbps",
               std::to_string(choice.mbps),
               "-buffer-ms",
               std::to_string(bufferMs),
               "-native-view",
               lab_.native,
               "-audio-reserve-ms",
               std::to_string(lab_.audioReserveMs),
               std::string("-audio-sync-video=") + Flag(lab_.audioSyncVideo),
               "-control-stdio",
               "-av-sync-point-ms",
               std::to_string(lab_.avSyncPointMs),
               "-audio-volume",
               std::to_string(100 - audioAttenuation)};
  // The clock count gives each start its own log name: a path "cursor" and a count of 123 give
  // "cursor.123.log".
  if (!lab_.cursorLogPath.empty()) {
    auto now = continuous::SystemWallClock().Now().time_since_epoch();
    spec.args.push_back("-cursor-log");
    spec.args.push_back(
        Format("%s.%lld.log", lab_.cursorLogPath.c_str(), static_cast<long long>(now.count())));
  }
  // The token goes only into the environment, where other users cannot read it.
  std::vector<std::string> env;
  // Drops an inherited token entry, so that the child sees exactly one, the value from lab_.token.
  for (const auto& e : lab_.environment) {
    if (!StartsWith(e, "TW_LAB_TOKEN=")) env.push_back(e);
  }
  env.push_back("TW_LAB_TOKEN=" + lab_.token);
  // A chosen mode replaces the inherited entry; an empty one leaves the inherited entry in force.
  if (!iceMode.empty()) {
    std::erase_if(env, [](const std::string& e) { return StartsWith(e, "TW_LAB_ICE_MODE="); });
    env.push_back("TW_LAB_ICE_MODE=" + iceMode);
  }
  if (explorer_ != nullptr) {
    env.push_back("TW_FILE_API=1");
    env.push_back("TW_FILE_API_CONFIG=" + explorer_->config());
    env.push_back("TW_LAB_EXPLORER_FILES=1");
  }
  spec.env = std::move(env);
  return spec;
}

// Runs until the output ends or a read fails. Lines that do not parse as a message are skipped and
// reading goes on.
void controller::readOutput(const std::shared_ptr<Run>& run) {
  const std::shared_ptr<Process>& process = run->process;
  auto read = ReadLines(process->output(), ErrReceiverLineTooLong, [&](std::string_view line) {
    auto record = ParseMessage(line);
    if (!record) return base::Ok();
    // The process id lets acceptsGeneration reject a late record once another receiver has taken
    // over.
    record->owner = process->id();
    bool good;
    {
      std::lock_guard lock(run->mu);
      if (record->type == "decoder") run->decoderSeen = true;
      if (record->type == "stats" && record->frames > 0 && !run->framesSeen) {
        run->framesSeen = true;
        run->watchEnd.Fire();
      }
      if (record->type == "error") run->lastError = record->error;
      // A choice counts as good only after both a decoder record and a stats record with at least
      // one frame, in either order.
      good = run->decoderSeen && run->framesSeen;
    }
    {
      std::lock_guard lock(mu_);
      // Only the current receiver may change these: late output of a replaced one would otherwise
      // overwrite the fallback choice or clear the retry count.
      if (cmd_ == process) {
        if (good) lastGood_ = run->choice;
        // Clearing the count only at 900 frames keeps the delays growing for a stream that starts
        // and soon fails again.
        if (record->type == "stats" && record->frames >= 900) retries_ = 0;
      }
    }
    post(std::move(*record));
    return base::Ok();
  });
  if (!read) post(Record(process->id(), "error", read.error().Message()));
  // Must fire on the error path too, or watchExit would never get past its first wait.
  run->outputFinished.Fire();
}

void controller::watchFirstFrame(const std::shared_ptr<Run>& run) {
  const std::string& capture = run->choice.capture;
  // The later assignment wins: fileLab gives 1800 seconds whatever the capture, otherwise the two
  // listed captures get 120 and the rest 20.
  int seconds = 20;
  if (capture == "native-pipewire" || capture == "native-sck") seconds = 120;
  if (lab_.fileLab) seconds = 1800;
  if (WaitFor(clock_, run->watchEnd, std::chrono::seconds(seconds))) return;
  {
    std::lock_guard lock(mu_);
    // A receiver that has been replaced or stopped meanwhile is neither reported nor killed here.
    if (cmd_ != run->process) return;
  }
  post(Record(0, "error",
              Format("Kein erstes Videobild innerhalb von %d Sekunden; Wechsel wird zurückgenommen",
                     seconds)));
  // Only ends the process. watchExit then sees the exit and decides between fallback and retry.
  run->process->Kill();
}

// Waits for the output first, so that the last error and the last good choice are settled before
// they are read. done must fire before anything here needs switchMu_, because stop() waits for it
// while its caller holds that lock.
void controller::watchExit(const std::shared_ptr<Run>& run) {
  const std::shared_ptr<Process>& process = run->process;
  const ProcessId owner = process->id();
  run->outputFinished.Wait();
  base::Status exit = process->Wait();
  run->done->Fire();
  // Releases watchFirstFrame when the process ended without showing a frame.
  run->watchEnd.Fire();
  bool current;
  streamChoice fallback;
  int n;
  {
    std::lock_guard lock(mu_);
    // stop() clears cmd_ before it waits, so a requested exit is not current and brings neither a
    // record nor a retry.
    current = !closed_ && cmd_ == process;
    fallback = lastGood_;
    if (current && retries_ < 5) ++retries_;
    n = retries_;
  }
  if (!current) return;
  std::string detail;
  bool frames;
  {
    std::lock_guard lock(run->mu);
    detail = run->lastError;
    frames = run->framesSeen;
  }
  // A successful exit is taken as intended and is not retried.
  if (exit) {
    post(Record(owner, "stopped"));
    return;
  }
  // The receiver's own last error record takes precedence over the exit status.
  if (detail.empty()) detail = exit.error().Message();
  post(Record(owner, "error", "Stream beendet: " + detail));
  // This one error ends the stream for good, with neither fallback nor retry.
  if (detail == kTurnRefusal) return;
  // Falls back only if this run never showed a frame and another choice has worked before. An
  // empty codec means that none has; a run that did show frames is retried with its own choice.
  if (!frames && !fallback.codec.empty() && fallback != run->choice) {
    message back =
        Record(owner, "fallback",
               Format("Codec %s fehlgeschlagen: %s. Rückkehr zu %s …", run->choice.codec.c_str(),
                      detail.c_str(), fallback.codec.c_str()));
    back.codec = fallback.codec;
    back.targetFps = fallback.fps;
    back.targetMbps = fallback.mbps;
    post(std::move(back));
    tasks_.Post([this, process, fallback] { retryStream(process, fallback); });
    return;
  }
  // The delay doubles with each failure and is capped: counts 1 to 5 give 2, 4, 8, 16 and 30
  // seconds, the last cut down from 32. The count stays at 5 until enough frames reset it.
  const int wait = std::min(1 << std::min(std::max(n, 1), 5), 30);
  // Closing the window ends the wait; the retry then finds the controller closed.
  (void)WaitFor(clock_, closedSignal_, std::chrono::seconds(wait));
  retryStream(process, run->choice);
}

// Restarts only if the failed process is still the current one, so a switch or close during the
// wait wins over the retry. The answer stays valid until the switch, since cmd_ is replaced only
// under switchMu_.
void controller::retryStream(const std::shared_ptr<Process>& failed, const streamChoice& choice) {
  std::lock_guard switch_lock(switchMu_);
  bool current;
  {
    std::lock_guard lock(mu_);
    current = failed != nullptr && !closed_ && failed == cmd_;
    // The switch reads capture_ rather than taking it as an argument, so a fallback has to put its
    // capture back first.
    if (current) capture_ = choice.capture;
  }
  if (current) switchCodecLocked(choice.codec, choice.fps, choice.mbps);
}

// Expects switchMu_ to be held. It waits without mu_, because readOutput takes mu_ for each parsed
// record; holding it here would stall the reader, and done would not fire.
void controller::stop() {
  std::shared_ptr<Process> process;
  std::shared_ptr<Signal> done;
  {
    std::lock_guard lock(mu_);
    // Moving these out makes the exit look requested to watchExit. With no process running, the
    // call ends below without waiting.
    process = std::move(cmd_);
    done = std::move(done_);
    cmd_ = nullptr;
    // The attached channel stays the control-line writer until the controller closes it.
    if (attached_ == nullptr) stdin_ = nullptr;
  }
  if (process == nullptr) return;
  (void)process->input().Close();
  if (!WaitFor(clock_, *done, kStopWait)) {
    process->Kill();
    // Even after a kill this waits for watchExit, so no caller goes on while the old process still
    // exists.
    done->Wait();
  }
}

// The empty mode and "direct" need no TURN access. The others require a credentials entry in the
// environment.
base::Status controller::validateLabICE(const std::string& mode) const {
  static const char* const kModes[] = {"", "direct", "auto", "relay-udp", "relay-tcp", "relay-tls"};
  if (std::none_of(std::begin(kModes), std::end(kModes),
                   [&](const char* m) { return mode == m; })) {
    return base::Fail("unbekannter Labor-Verbindungsmodus");
  }
  if (mode.empty() || mode == "direct") return base::Ok();
  const std::string name = "TW_LAB_TURN_CREDENTIALS_FILE=";
  for (const auto& e : lab_.environment) {
    // The value must be an absolute path: "/run/turn" passes, while "turn" or an empty value does
    // not. The file itself is not opened here.
    if (StartsWith(e, name) && e.size() > name.size() && e[name.size()] == '/') return base::Ok();
  }
  return base::Fail(
      "TURN-Zugang fehlt für diesen Laborstart; der bisherige Stream bleibt unverändert");
}

// Validates before anything is stored or stopped, so a refused mode leaves the running stream
// alone. Ok means only that the switch was carried out; a receiver that fails to start is reported
// through post().
base::Status controller::switchLabICE(const std::string& mode, const std::string& codec,
                                      int64_t fps, int64_t mbps) {
  TW_RETURN_IF_ERROR(validateLabICE(mode));
  std::lock_guard switch_lock(switchMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_ || attached_ != nullptr) {
      return base::Fail("Verbindungsmodus ist nur in einer offenen Laborsitzung veränderbar");
    }
    iceMode_ = mode;
  }
  switchCodecLocked(codec, fps, mbps);
  return base::Ok();
}

base::Status controller::sendLabDamageChoice(bool enabled) {
  return PostLabDamageChoice(lab_.server, lab_.token, enabled, clock_);
}

// Sends the request without touching iceMode_; adoptProductPolicy is what stores a policy.
base::Status controller::switchProductICE(const std::string& policy) {
  if (!IsProductPolicy(policy)) return base::Fail("ungültiger Produkt-UDP-Modus");
  std::lock_guard switch_lock(switchMu_);
  std::lock_guard lock(mu_);
  if (closed_ || attached_ == nullptr) {
    return base::Fail("Produkt-Verbindungsweg benötigt seinen aktiven Owner");
  }
  return attached_->EmitCommand(jsonrecord::Write(TransportCommand{"transport", policy}));
}

// Returns false once the controller is closed, and then stores nothing.
bool controller::adoptProductPolicy(const std::string& policy) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  iceMode_ = policy;
  return true;
}

// Needs mu_ held and stdin_ non-null. The lock keeps lines from different setters from mixing.
base::Status controller::writeLineLocked(const std::string& line) {
  base::IoResult written = stdin_->Write(base::AsBytes(line));
  if (written.err) return base::Fail(*written.err);
  // The rest of a partly written line is not sent again, so a short count is an error.
  if (written.count != static_cast<int64_t>(line.size())) {
    return base::Fail("short write of control line");
  }
  return base::Ok();
}

base::Status controller::setAudioVolume(int64_t percent) {
  if (percent < 0 || percent > 100) {
    return base::Fail("Lautstärke muss zwischen 0 und 100 Prozent liegen");
  }
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("Streamfenster ist geschlossen");
  // Stored as attenuation: 70 percent becomes 30, while the line below carries 70. Without a
  // receiver the value waits for the next start.
  audioAttenuation_ = static_cast<int>(100 - percent);
  if (stdin_ == nullptr) return base::Ok();
  return writeLineLocked(ReceiverControl{.audio_volume = percent}.Line());
}

base::Status controller::setBuffer(int64_t ms) {
  if (ms < 0 || ms > 200) return base::Fail("gemeinsamer A/V-Regler muss 0..200 ms sein");
  std::lock_guard lock(mu_);
  // Stored before the write, so even if that fails, the next receiver start or settings command
  // carries the new value.
  bufferMs_ = ms;
  if (stdin_ == nullptr) return base::Ok();
  return writeLineLocked(ReceiverControl{.buffer_ms = ms}.Line());
}

// A one-time request with nothing to store for later, so unlike the settings it fails when no
// writer exists.
base::Status controller::requestLabDrop() {
  std::lock_guard lock(mu_);
  if (stdin_ == nullptr) return base::Fail("kein aktiver Stream");
  return writeLineLocked(ReceiverControl{.lab_drop_next = true}.Line());
}

base::Status controller::setCursorEmbedded(bool embedded) {
  std::lock_guard lock(mu_);
  cursorEmbedded_ = embedded;
  if (stdin_ == nullptr) return base::Ok();
  return writeLineLocked(ReceiverControl{.cursor_embedded = embedded}.Line());
}

// Stores the flag only after the line was written, so captureOnly() never reports a change that
// could not be sent.
base::Status controller::setCaptureOnly(bool on) {
  std::lock_guard lock(mu_);
  if (stdin_ == nullptr) return base::Fail("kein aktiver Stream");
  TW_RETURN_IF_ERROR(writeLineLocked(ReceiverControl{.capture_only = on}.Line()));
  captureOnly_ = on;
  return base::Ok();
}

base::Status controller::setClipboard(bool on) {
  std::lock_guard lock(mu_);
  // Kept for the next receiver as well, whose start line carries this value.
  clipboard_ = on;
  if (stdin_ == nullptr) return base::Ok();
  return writeLineLocked(ReceiverControl{.clipboard = on}.Line());
}

base::Status controller::testFilePaste(const std::string& direction) {
  if (direction != "local" && direction != "remote") {
    return base::Fail("ungültige Dateirichtung");
  }
  std::lock_guard lock(mu_);
  if (stdin_ == nullptr) return base::Fail("kein aktiver Stream");
  return writeLineLocked(ReceiverControl{.file_paste = direction}.Line());
}

// Filters records by generation and marks those that begin a new state; false means drop the
// record. With productGeneration_ at 4, a record of 3 is dropped, 4 passes while video is active,
// and 5 is adopted with a diagnostics reset.
bool controller::prepareProductGeneration(message& record) {
  std::lock_guard lock(mu_);
  if (closed_ || attached_ == nullptr) return false;
  if (record.type == "snapshot" && record.videoActive == false) {
    // An inactive snapshot must arrive without a generation. It is stamped with the current one,
    // so acceptsGeneration can tell later whether it has been overtaken.
    if (record.videoGeneration != 0) return false;
    productInactive_ = true;
    record.videoGeneration = productGeneration_;
    record.resetDiagnostics = true;
    record.inactiveProductSnapshot = true;
    return true;
  }
  uint64_t g = record.videoGeneration;
  // After an inactive snapshot the current generation stays rejected: from 4, only 5 or higher
  // makes video active again.
  if (g == 0 || g < productGeneration_ || (g == productGeneration_ && productInactive_)) {
    return false;
  }
  if (g > productGeneration_) {
    productGeneration_ = g;
    productInactive_ = false;
    record.resetDiagnostics = true;
  }
  return true;
}

// Compares a record with the present state, which may have moved on since the record was prepared
// or posted.
bool controller::acceptsGeneration(const message& record) {
  std::lock_guard lock(mu_);
  bool open_attached = !closed_ && attached_ != nullptr;
  // Has to come before the generation test: the stamped generation can be nonzero, and that branch
  // would reject it for being inactive.
  if (record.inactiveProductSnapshot) {
    return open_attached && productInactive_ && record.videoGeneration == productGeneration_;
  }
  if (record.videoGeneration != 0) {
    return open_attached && !productInactive_ && record.videoGeneration == productGeneration_;
  }
  // Records without an owner pass even after close(), so general errors still get through.
  if (record.owner == 0) return true;
  return !closed_ && cmd_ != nullptr && record.owner == cmd_->id();
}

// Sets closed_ and fires the signal before asking for switchMu_, so that a switch in progress can
// give up and a waiting retry wakes early. mu_ is released first to keep the lock order.
void controller::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (attached_ != nullptr) (void)attached_->Close();
  }
  closedSignal_.Fire();
  std::lock_guard switch_lock(switchMu_);
  // Runs under switchMu_, so it also catches a receiver started by a switch that had already
  // passed its closed_ check.
  stop();
  if (explorer_ != nullptr) explorer_->close();
}

// Like the other getters it returns a copy taken under mu_, which may be outdated by the time the
// caller uses it.
bool controller::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}
std::string controller::capture() const {
  std::lock_guard lock(mu_);
  return capture_;
}
int64_t controller::bufferMs() const {
  std::lock_guard lock(mu_);
  return bufferMs_;
}
int controller::audioAttenuation() const {
  std::lock_guard lock(mu_);
  return audioAttenuation_;
}
bool controller::cursorEmbedded() const {
  std::lock_guard lock(mu_);
  return cursorEmbedded_;
}
bool controller::captureOnly() const {
  std::lock_guard lock(mu_);
  return captureOnly_;
}
bool controller::clipboard() const {
  std::lock_guard lock(mu_);
  return clipboard_;
}
std::string controller::iceMode() const {
  std::lock_guard lock(mu_);
  return iceMode_;
}
// Only records the state; unlike setCursorEmbedded it writes no control line.
void controller::storeCursorEmbedded(bool embedded) {
  std::lock_guard lock(mu_);
  cursorEmbedded_ = embedded;
}
// Stores without sending; the next receiver start or settings command picks the value up.
void controller::storeBufferMs(int64_t ms) {
  std::lock_guard lock(mu_);
  bufferMs_ = ms;
}
// Takes effect with the next switch; a running receiver keeps the capture it was started with.
void controller::setCapture(const std::string& capture) {
  std::lock_guard lock(mu_);
  capture_ = capture;
}
// Read when the next receiver is started, so the current one is not affected.
void controller::setDamageHints(bool on) {
  std::lock_guard lock(mu_);
  damageHints_ = on;
}
bool controller::damageHints() const {
  std::lock_guard lock(mu_);
  return damageHints_;
}

}  // namespace control
