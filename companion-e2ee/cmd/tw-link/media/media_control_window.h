#ifndef COMPANION_E2EE_CMD_TW_LINK_MEDIA_MEDIA_CONTROL_WINDOW_H_
#define COMPANION_E2EE_CMD_TW_LINK_MEDIA_MEDIA_CONTROL_WINDOW_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/job_runner.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/media/media_helpers.h"
#include "companion-e2ee/cmd/tw-link/media/session_media.h"
#include "companion-e2ee/csplinkruntime/product_session.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/worker/owner.h"

// The stream control program `tw-stream-control` run in attached mode as the worker "control"
// of a session's media: started with the stream's settings and the operator's choices on its
// command line, sent state snapshots, show requests and telemetry as JSON lines, and read back
// for the operator's commands, which go to the session media.
//
// Its lock is taken inside the session media's lock. The event reader hands commands over
// without it and takes it only to stop the worker at its end; Close never waits for the reader,
// which may be waiting for the session media's lock at that moment.
namespace twlink {

inline constexpr std::string_view kControlWorker = "control";
inline constexpr size_t kMaxTelemetryValue = 32768;

class mediaControlWindow final : public mediaWindow,
                                 public std::enable_shared_from_this<mediaControlWindow> {
 public:
  struct Setup {
    base::Context lifetime;  // the media channel's lifetime taken for this window
    base::CancelFunc cancel;
    std::string executable;
    std::vector<std::string> environment;
    // Re-verifies the executable before each show.
    std::function<base::Status(const base::Context&)> guard;
    mediaControlHooks hooks;
    std::shared_ptr<continuous::Clock> clock;
  };
  static base::Result<std::shared_ptr<mediaControlWindow>> newMediaControlWindow(Setup setup);
  ~mediaControlWindow() override;

  void Close() override;
  base::Status Show(const base::Context& ctx, const mediaSettings& settings,
                    std::string_view name) override;
  base::Status UpdateState(const base::Context& ctx, const mediaSettings& settings,
                           std::string_view name) override;
  base::Status UpdateTelemetry(const base::Context& ctx, std::string_view value) override;

 private:
  explicit mediaControlWindow(Setup setup) : setup_(std::move(setup)) {}
  base::Result<mediaPreferences> preferencesLocked() const;
  base::Status startLocked(const base::Context& ctx, const mediaSettings& settings,
                           const mediaPreferences& preferences, bool interactive);
  base::Status writeLocked(const base::Context& ctx, std::string_view line);
  std::optional<uint64_t> readyGenerationLocked();
  void readEvents(uint64_t generation, const std::shared_ptr<worker::EventQueue>& events);

  const Setup setup_;
  std::mutex mu_;
  std::shared_ptr<worker::Owner> owner_;
  bool last_interactive_ = false;
  bool closed_ = false;
  // Last: the readers are joined before what they use goes.
  base::JobRunner runner_{base::Context::Background()};
};

// The control window of a product session's media, its program resolved and verified in the
// product package, on a lifetime of the session's media channel.
base::Result<std::shared_ptr<mediaWindow>> openPackagedProductMediaControl(
    const base::Context& ctx, csplinkruntime::ProductSession& product, mediaControlHooks hooks);
// The same with the program found through `lookup`.
base::Result<std::shared_ptr<mediaWindow>> openProductMediaControlWith(
    const base::Context& ctx, csplinkruntime::ProductSession& product, mediaControlHooks hooks,
    const packagedMediaLookup& lookup);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_MEDIA_MEDIA_CONTROL_WINDOW_H_
