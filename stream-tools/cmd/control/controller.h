#ifndef STREAM_TOOLS_CMD_CONTROL_CONTROLLER_H_
#define STREAM_TOOLS_CMD_CONTROL_CONTROLLER_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "stream-tools/cmd/control/attached_control.h"
#include "stream-tools/cmd/control/message.h"
#include "stream-tools/cmd/control/process.h"
#include "stream-tools/cmd/control/tasks.h"
#include "stream-tools/cmd/control/timers.h"

namespace control {

class fileExplorerWindow;

// What the receiver's TURN refusal says; a run that ends with it is not restarted.
inline constexpr const char* kTurnRefusal =
    "TURN-Zugang abgelehnt; bitte die Freigabe oder neue Zugangsdaten prüfen";

// What a receiver run streams; the last one that produced a decoder and frames is where a failed
// switch falls back to.
struct streamChoice {
  std::string codec;
  std::string capture;
  int64_t fps = 0;
  int64_t mbps = 0;
  bool operator==(const streamChoice&) const = default;
};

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
  // Lab mode only: the file explorer launcher, when one was configured, and this program's
  // environment ("NAME=value" each), which the receiver inherits.
  fileExplorerWindow* explorer = nullptr;
  std::vector<std::string> environment;
};

// The one object that owns the stream's life. In lab mode it starts the outside stream receiver,
// feeds it its start line and control lines, reads its records, watches for the first frame,
// restarts it after failures with a back-off or falls back to the last choice that worked, and
// stops it. In attached mode it owns no process: a change of codec, frame rate or bitrate becomes
// a "settings" command to the link program, and control lines become "control" commands. The
// window reads its fields and calls its setters; records reach the window through `update`.
//
// Lock order: switchMu_, then mu_, then the attached writer's own lock. Every wait with a
// time-out runs on `clock` (see timers.h).
class controller {
 public:
  explicit controller(ControllerConfig config, continuous::Clock* clock = nullptr);
  // Closes the controller and waits for its tasks.
  ~controller();
  controller(const controller&) = delete;
  controller& operator=(const controller&) = delete;

  // The record path every record the controller posts goes to.
  void SetUpdate(std::function<void(message)> update);

  // Restart request with the window's current choice; requests run in the order they were made.
  void switchCodec(const std::string& codec, int64_t fps, int64_t mbps);
  // Restart after a failure, only while `failed` is still the current receiver.
  void retryStream(const std::shared_ptr<Process>& failed, const streamChoice& choice);
  // The lab route mode of the next start: validated, then a restart with it.
  base::Status switchLabICE(const std::string& mode, const std::string& codec, int64_t fps,
                            int64_t mbps);
  base::Status validateLabICE(const std::string& mode) const;
  // Stops the current receiver: its input is closed, and it is killed after 6 s.
  void stop();
  // Tells the lab hub whether the sender should deliver damage hints.
  base::Status sendLabDamageChoice(bool enabled);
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
  // The controller's own tasks: receiver output readers, watchdogs, exit watchers and retries.
  const ThreadTasks& tasks() const { return tasks_; }

  // Field reads for the window, each under the controller lock.
  bool attached() const { return attached_ != nullptr; }
  fileExplorerWindow* explorer() const { return explorer_; }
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
  struct Run;
  base::Status writeLineLocked(const std::string& line);
  void switchCodecLocked(const std::string& codec, int64_t fps, int64_t mbps);
  void switchLabLocked(const std::string& codec, int64_t fps, int64_t mbps);
  ProcessSpec receiverCommand(const streamChoice& choice, int64_t bufferMs, int audioAttenuation,
                              const std::string& iceMode) const;
  void readOutput(const std::shared_ptr<Run>& run);
  void watchFirstFrame(const std::shared_ptr<Run>& run);
  void watchExit(const std::shared_ptr<Run>& run);
  void post(message record);

  attachedControl* const attached_;
  fileExplorerWindow* const explorer_;
  continuous::Clock& clock_;
  mutable std::mutex mu_;
  std::mutex switchMu_;
  std::shared_ptr<Process> cmd_;
  ControlLineWriter* stdin_ = nullptr;
  std::shared_ptr<Signal> done_;
  bool closed_ = false;
  Signal closedSignal_;  // ends the back-off waits when the controller closes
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
  int retries_ = 0;
  streamChoice lastGood_;
  // The fixed settings of receiver runs: executable, native view, server, token, cursor log,
  // audio and A/V sync settings, file-lab and lab damage control.
  const ControllerConfig lab_;
  std::function<void(message)> update_;
  // Last, so that its threads are joined before anything they use goes away.
  ThreadTasks tasks_;
};

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_CONTROLLER_H_
