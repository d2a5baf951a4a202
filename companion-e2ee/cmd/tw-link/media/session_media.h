#ifndef COMPANION_E2EE_CMD_TW_LINK_MEDIA_SESSION_MEDIA_H_
#define COMPANION_E2EE_CMD_TW_LINK_MEDIA_SESSION_MEDIA_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/job_runner.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/files/link_diagnostics.h"
#include "companion-e2ee/cmd/tw-link/media/media_control_model.h"
#include "companion-e2ee/cspapplication/media_signal.h"
#include "companion-e2ee/cspmediaworker/receiver.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/worker/queue.h"

// The picture and files of one Companion product session: the stream receiver, the control
// window and the file explorer, seen through the small interfaces below, with the settings and
// choices the operator made. The session entry (session_media_entry.h) makes it on the first show
// and keeps it, closed at the session's end, for the rest of the session.
namespace twlink {

// The media receiver as the session media uses it (cspmediaworker::Receiver).
class linkMediaReceiver {
 public:
  virtual ~linkMediaReceiver() = default;
  virtual base::Status ShowRenderWindow(const base::Context& ctx) = 0;
  virtual base::Status Start(const base::Context& ctx,
                             const cspapplication::MediaSignalRequest& request,
                             int64_t buffer_ms) = 0;
  virtual base::Result<std::string> Status(const base::Context& ctx, std::string_view kind) = 0;
  virtual void Stop(std::string_view kind) = 0;
  virtual base::Status VideoControl(const base::Context& ctx, std::string_view value) = 0;
  virtual base::Result<std::string> RecommendNode(const base::Context& ctx) = 0;
  virtual base::Result<std::string> FileAPIConfig(const base::Context& ctx) = 0;
  virtual uint64_t CurrentVideoGeneration() = 0;
  virtual std::vector<cspmediaworker::VideoTelemetry> VideoTelemetrySnapshot() = 0;
  virtual bool IsCurrentVideoTelemetry(const cspmediaworker::VideoTelemetry& record) = 0;
  // Null once the receiver is closed.
  virtual std::shared_ptr<worker::Queue<cspmediaworker::ReceiverLifecycle>> Lifecycle() = 0;
  virtual std::shared_ptr<worker::Queue<cspmediaworker::VideoTelemetry>> VideoTelemetry() = 0;
};

// The real receiver behind that interface.
std::shared_ptr<linkMediaReceiver> receiverMedia(std::shared_ptr<cspmediaworker::Receiver> r);

// The stream control window.
class mediaWindow {
 public:
  virtual ~mediaWindow() = default;
  virtual void Close() = 0;
  virtual base::Status Show(const base::Context& ctx, const mediaSettings& settings,
                            std::string_view name) = 0;
  virtual base::Status UpdateState(const base::Context& ctx, const mediaSettings& settings,
                                   std::string_view name) = 0;
  virtual base::Status UpdateTelemetry(const base::Context& ctx, std::string_view value) = 0;
};

// The file explorer window.
class fileMediaWindow {
 public:
  virtual ~fileMediaWindow() = default;
  virtual void Close() = 0;
  virtual base::Status Show(const base::Context& ctx) = 0;
};

// What the control window is built with: the command handler and the two queries, which it calls
// only inside operations that already hold the session media's lock.
struct mediaControlHooks {
  std::function<base::Status(std::string_view line)> command;
  std::function<bool()> interactive;
  std::function<mediaPreferences()> preferences;
};

inline constexpr std::chrono::milliseconds kTelemetryPeriod{100};
inline constexpr size_t kTelemetryTypesPending = 32;

// Hands on the newest record of each telemetry type at most once per `period`, at most 32 types
// at a time, until `ctx` ends or the queue closes. Records that came before a tick are taken
// before it is delivered.
void coalesceProductTelemetry(
    const base::Context& ctx, continuous::Clock& clock,
    worker::Queue<cspmediaworker::VideoTelemetry>& queue, std::chrono::nanoseconds period,
    const std::function<void(const cspmediaworker::VideoTelemetry&)>& deliver);

// What one session's media is made of; the session entry builds it from the product package.
struct sessionMediaParts {
  base::Context ctx;  // the media lifetime, a child of the process background
  base::CancelFunc cancel;
  std::shared_ptr<linkMediaReceiver> receiver;
  // Releases the receiver and its viewer bundle; the media ends its lifetime after it.
  std::function<void()> release;
  // Opens the explorer window on the media lifetime, the receiver's connection file its source.
  std::function<base::Result<std::shared_ptr<fileMediaWindow>>(const base::Context& lifetime)>
      openFiles;
  std::shared_ptr<continuous::Clock> clock;
  base::RandomSource* random = nullptr;  // the system's source when null
  std::shared_ptr<linkDiagnostics> diagnostics;
};

// One session's media. Its lock serialises every operation; it is taken inside the session
// entry's media lock and outside the control window's and the explorer's locks.
class linkSessionMedia : public std::enable_shared_from_this<linkSessionMedia> {
 public:
  explicit linkSessionMedia(sessionMediaParts parts);
  ~linkSessionMedia();
  linkSessionMedia(const linkSessionMedia&) = delete;
  linkSessionMedia& operator=(const linkSessionMedia&) = delete;

  // The hooks for the control window built for this media.
  mediaControlHooks controlHooks();
  // Takes the control window; until then the media runs without one.
  void attachWindow(std::shared_ptr<mediaWindow> window);
  // Starts the lifecycle log, the telemetry coalescer and the watcher that closes the media
  // when `session` (the session's lifetime) ends first.
  void startTasks(const base::Context& session);

  base::Status show(const base::Context& ctx);
  base::Status showFiles(const base::Context& ctx);
  void stopVideo();
  void close();
  base::Status windowCommand(std::string_view line);
  void updateTelemetry(const cspmediaworker::VideoTelemetry& record);
  // The receiver's state of "video" while open, else "stopped".
  base::Result<std::string> videoState(const base::Context& ctx);

 private:
  struct transport {
    std::string node;
    std::string ice;
  };
  bool openLocked() const { return !closed_ && !ctx_.Done(); }
  std::string icePolicyLocked() const;
  mediaPreferences preferencesLocked() const;
  base::Result<std::string> streamIDLocked();
  base::Result<transport> prepareTransport(const base::Context& ctx, std::string_view policy,
                                           std::string_view node);
  void reportTransportState(std::string_view text);
  base::Status startVideo(const base::Context& ctx);
  base::Status startVideoAttempt(const base::Context& ctx, const mediaSettings& settings,
                                 const transport& route, bool interactive);
  base::Status applyStoredControls(const base::Context& ctx);
  void updateTelemetryLocked(const cspmediaworker::VideoTelemetry& record);
  base::Status settingsCommand(const base::Context& ctx, const mediaCommandPayload& payload);
  base::Status transportCommand(const base::Context& ctx, const mediaCommandPayload& payload);
  base::Status controlCommand(const base::Context& ctx, const mediaCommandPayload& payload);
  // After a restart of the video: the texts of a failed start and of a render window that could
  // not be raised, or nothing when both went well.
  std::optional<std::string_view> restartOutcome(const base::Context& ctx, std::string_view failed);
  void logLifecycle(const base::Context& ctx);

  std::mutex mu_;
  const base::Context ctx_;
  const base::CancelFunc cancel_;
  const std::shared_ptr<linkMediaReceiver> receiver_;
  std::function<void()> release_;
  const std::function<base::Result<std::shared_ptr<fileMediaWindow>>(const base::Context&)>
      open_files_;
  const std::shared_ptr<continuous::Clock> clock_;
  base::RandomSource* const random_;
  const std::shared_ptr<linkDiagnostics> diagnostics_;

  bool closed_ = false;
  std::shared_ptr<mediaWindow> window_;
  mediaSettings settings_;
  bool interactive_ = false;
  std::optional<int64_t> audio_volume_;
  bool clipboard_ = false;
  std::string ice_policy_;
  std::string media_node_;
  std::shared_ptr<fileMediaWindow> files_;

  // Last: its tasks are joined before what they use goes.
  base::JobRunner runner_{base::Context::Background()};
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_MEDIA_SESSION_MEDIA_H_
