#include "stream-tools/cmd/control/controller.h"

#include <nlohmann/json.hpp>

namespace control {
namespace {

bool IsProductPolicy(const std::string& policy) {
  return policy == "direct" || policy == "auto-udp" || policy == "relay-udp";
}

std::string Flag(bool value) { return value ? "true" : "false"; }

}  // namespace

controller::controller(ControllerConfig c)
    : attached_(c.attached),
      stdin_(c.attached),
      bufferMs_(c.bufferMs),
      audioAttenuation_(c.audioAttenuation),
      cursorEmbedded_(c.cursorEmbedded),
      damageHints_(c.damageHints),
      iceMode_(c.iceMode),
      capture_(c.capture),
      lab_(std::move(c)) {}

void controller::SetUpdate(std::function<void(message)> update) {
  std::lock_guard lock(mu_);
  update_ = std::move(update);
}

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

void controller::switchCodecLocked(const std::string& codec, int64_t fps, int64_t mbps) {
  // Receiver runs of lab mode are started by the lab supervision, which this program does not
  // carry yet; without it a lab restart request changes nothing.
  if (attached_ == nullptr) return;
  base::Status written;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    nlohmann::ordered_json command = {{"action", "settings"}, {"codec", codec},
                                      {"capture", capture_},  {"fps", fps},
                                      {"bitrate_mbps", mbps}, {"buffer_ms", bufferMs_}};
    written = attached_->EmitCommand(command);
  }
  if (!written) {
    message failed;
    failed.type = "error";
    failed.error = "Stream-Einstellungen konnten nicht übermittelt werden";
    post(std::move(failed));
  }
}

base::Status controller::switchProductICE(const std::string& policy) {
  if (!IsProductPolicy(policy)) return base::Fail("ungültiger Produkt-UDP-Modus");
  std::lock_guard switch_lock(switchMu_);
  std::lock_guard lock(mu_);
  if (closed_ || attached_ == nullptr) {
    return base::Fail("Produkt-Verbindungsweg benötigt seinen aktiven Owner");
  }
  nlohmann::ordered_json command = {{"action", "transport"}, {"ice_policy", policy}};
  return attached_->EmitCommand(command);
}

bool controller::adoptProductPolicy(const std::string& policy) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  iceMode_ = policy;
  return true;
}

base::Status controller::writeLineLocked(const std::string& line) {
  base::IoResult written = stdin_->Write(base::AsBytes(line));
  if (written.err) return base::Fail(*written.err);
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
  audioAttenuation_ = static_cast<int>(100 - percent);
  if (stdin_ == nullptr) return base::Ok();
  return writeLineLocked("{\"audioVolume\":" + std::to_string(percent) + "}\n");
}

base::Status controller::setBuffer(int64_t ms) {
  if (ms < 0 || ms > 200) return base::Fail("gemeinsamer A/V-Regler muss 0..200 ms sein");
  std::lock_guard lock(mu_);
  bufferMs_ = ms;
  if (stdin_ == nullptr) return base::Ok();
  return writeLineLocked("{\"bufferMs\":" + std::to_string(ms) + "}\n");
}

base::Status controller::requestLabDrop() {
  std::lock_guard lock(mu_);
  if (stdin_ == nullptr) return base::Fail("kein aktiver Stream");
  return writeLineLocked("{\"labDropNext\":true}\n");
}

base::Status controller::setCursorEmbedded(bool embedded) {
  std::lock_guard lock(mu_);
  cursorEmbedded_ = embedded;
  if (stdin_ == nullptr) return base::Ok();
  return writeLineLocked("{\"cursorEmbedded\":" + Flag(embedded) + "}\n");
}

base::Status controller::setCaptureOnly(bool on) {
  std::lock_guard lock(mu_);
  if (stdin_ == nullptr) return base::Fail("kein aktiver Stream");
  TW_RETURN_IF_ERROR(writeLineLocked("{\"captureOnly\":" + Flag(on) + "}\n"));
  captureOnly_ = on;
  return base::Ok();
}

base::Status controller::setClipboard(bool on) {
  std::lock_guard lock(mu_);
  clipboard_ = on;
  if (stdin_ == nullptr) return base::Ok();
  return writeLineLocked("{\"clipboard\":" + Flag(on) + "}\n");
}

base::Status controller::testFilePaste(const std::string& direction) {
  if (direction != "local" && direction != "remote") {
    return base::Fail("ungültige Dateirichtung");
  }
  std::lock_guard lock(mu_);
  if (stdin_ == nullptr) return base::Fail("kein aktiver Stream");
  return writeLineLocked("{\"filePaste\":\"" + direction + "\"}\n");
}

bool controller::prepareProductGeneration(message& record) {
  std::lock_guard lock(mu_);
  if (closed_ || attached_ == nullptr) return false;
  if (record.type == "snapshot" && record.videoActive == false) {
    if (record.videoGeneration != 0) return false;
    productInactive_ = true;
    record.videoGeneration = productGeneration_;
    record.resetDiagnostics = true;
    record.inactiveProductSnapshot = true;
    return true;
  }
  uint64_t g = record.videoGeneration;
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

bool controller::acceptsGeneration(const message& record) {
  std::lock_guard lock(mu_);
  bool open_attached = !closed_ && attached_ != nullptr;
  if (record.inactiveProductSnapshot) {
    return open_attached && productInactive_ && record.videoGeneration == productGeneration_;
  }
  if (record.videoGeneration != 0) {
    return open_attached && !productInactive_ && record.videoGeneration == productGeneration_;
  }
  if (record.owner == 0) return true;
  return !closed_ && record.owner == cmd_;
}

void controller::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (attached_ != nullptr) (void)attached_->Close();
  }
  std::lock_guard switch_lock(switchMu_);
}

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
void controller::storeCursorEmbedded(bool embedded) {
  std::lock_guard lock(mu_);
  cursorEmbedded_ = embedded;
}
void controller::storeBufferMs(int64_t ms) {
  std::lock_guard lock(mu_);
  bufferMs_ = ms;
}
void controller::setCapture(const std::string& capture) {
  std::lock_guard lock(mu_);
  capture_ = capture;
}
void controller::setDamageHints(bool on) {
  std::lock_guard lock(mu_);
  damageHints_ = on;
}
bool controller::damageHints() const {
  std::lock_guard lock(mu_);
  return damageHints_;
}

}  // namespace control
