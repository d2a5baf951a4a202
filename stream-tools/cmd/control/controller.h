#ifndef STREAM_TOOLS_CMD_CONTROL_CONTROLLER_H_
#define STREAM_TOOLS_CMD_CONTROL_CONTROLLER_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/result.h"
#include "stream-tools/cmd/control/attached_control.h"
#include "stream-tools/cmd/control/message.h"

namespace control {

// What the start options give the controller.
struct ControllerConfig {
  std::string path;  // receiver executable
  std::string native;
  std::string server;
  std::string capture;
  bool fileLab = false;
  bool labDamageControl = false;
  bool damageHints = false;
  std::string token;
  std::string cursorLogPath;
  int audioReserveMs = 0;
  bool audioSyncVideo = true;
  int avSyncPointMs = 40;
  int64_t bufferMs = 40;
  int audioAttenuation = 0;
  bool cursorEmbedded = false;
  // Attached mode only: the channel to the link program, which also carries the control lines,
  // and the product route policy.
  attachedControl* attached = nullptr;
  std::string iceMode;
};

// The one object that owns the stream's life. In attached mode it owns no process: a change of
// codec, frame rate or bitrate becomes a "settings" command to the link program, and control
// lines become "control" commands. The window reads its fields and calls its setters; records
// reach the window through `update`.
//
// Lock order: switchMu_, then mu_, then the attached writer's own lock.
class controller {
 public:
  explicit controller(ControllerConfig config);
  controller(const controller&) = delete;
  controller& operator=(const controller&) = delete;

  // The record path every record the controller posts goes to.
  void SetUpdate(std::function<void(message)> update);

  // Restart request with the window's current choice; requests run in the order they were made.
  void switchCodec(const std::string& codec, int64_t fps, int64_t mbps);
  // Asks the link program for another product route policy.
  base::Status switchProductICE(const std::string& policy);
  // Adopts the product route policy of a snapshot; false once the controller has closed.
  bool adoptProductPolicy(const std::string& policy);

  // One control line each; see the window's controls for when they are sent.
  base::Status setAudioVolume(int64_t percent);
  base::Status setBuffer(int64_t ms);
  base::Status requestLabDrop();
  base::Status setCursorEmbedded(bool embedded);
  base::Status setCaptureOnly(bool on);
  base::Status setClipboard(bool on);
  base::Status testFilePaste(const std::string& direction);

  // Record gating of the product video generation and of the receiver run.
  bool prepareProductGeneration(message& record);
  bool acceptsGeneration(const message& record);

  void close();

  // Field reads for the window, each under the controller lock.
  bool attached() const { return attached_ != nullptr; }
  bool closed() const;
  std::string capture() const;
  int64_t bufferMs() const;
  int audioAttenuation() const;
  bool cursorEmbedded() const;
  bool captureOnly() const;
  bool clipboard() const;
  std::string iceMode() const;
  // A capability or mode record changes the stored choice without sending anything.
  void storeCursorEmbedded(bool embedded);
  void storeBufferMs(int64_t ms);
  // The capture path of the next receiver run.
  void setCapture(const std::string& capture);
  // The lab damage-hint choice of the next receiver run.
  void setDamageHints(bool on);
  bool damageHints() const;

 private:
  base::Status writeLineLocked(const std::string& line);
  void switchCodecLocked(const std::string& codec, int64_t fps, int64_t mbps);
  void post(message record);

  attachedControl* const attached_;
  mutable std::mutex mu_;
  std::mutex switchMu_;
  ProcessId cmd_ = 0;
  ControlLineWriter* stdin_ = nullptr;
  bool closed_ = false;
  int64_t bufferMs_;
  int audioAttenuation_;
  uint64_t productGeneration_ = 0;
  bool productInactive_ = false;
  bool cursorEmbedded_;
  bool captureOnly_ = false;
  bool clipboard_ = false;
  bool damageHints_;
  std::string iceMode_;
  std::string capture_;
  // The fixed settings of receiver runs: executable, native view, server, token, cursor log,
  // audio and A/V sync settings, file-lab and lab damage control.
  const ControllerConfig lab_;
  std::function<void(message)> update_;
};

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_CONTROLLER_H_
