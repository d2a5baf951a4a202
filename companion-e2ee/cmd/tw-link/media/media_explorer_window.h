#ifndef COMPANION_E2EE_CMD_TW_LINK_MEDIA_MEDIA_EXPLORER_WINDOW_H_
#define COMPANION_E2EE_CMD_TW_LINK_MEDIA_MEDIA_EXPLORER_WINDOW_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/job_runner.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/media/explorer_archive.h"
#include "companion-e2ee/cmd/tw-link/media/media_helpers.h"
#include "companion-e2ee/cmd/tw-link/media/session_media.h"
#include "companion-e2ee/csplinkruntime/product_session.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/worker/owner.h"

// The unpacked file explorer run as the worker "explorer" of a session's media, on the
// connection file of the file service that the receiver's file stream reports. Before every show
// the packaged archive and the unpacked copy are verified again; a change stops the explorer.
namespace twlink {

inline constexpr std::string_view kExplorerWorker = "explorer";

class mediaExplorerWindow final : public fileMediaWindow {
 public:
  struct Setup {
    base::Context lifetime;  // the media channel's lifetime taken for this window
    base::CancelFunc cancel;
    explorerBundle bundle;  // removed by Close
    std::vector<std::string> environment;
    std::function<base::Result<std::string>(const base::Context&)> config;
    // Reads the packaged archive again and compares it with the one unpacked.
    std::function<base::Status(const base::Context&)> archiveCheck;
    std::shared_ptr<continuous::Clock> clock;
  };
  static base::Result<std::shared_ptr<mediaExplorerWindow>> newMediaExplorerWindow(Setup setup);
  ~mediaExplorerWindow() override;

  void Close() override;
  base::Status Show(const base::Context& ctx) override;

 private:
  explicit mediaExplorerWindow(Setup setup) : setup_(std::move(setup)) {}
  base::Status guard(const base::Context& ctx) const;

  Setup setup_;
  base::Context alive_;
  base::CancelFunc end_;
  std::mutex mu_;
  std::shared_ptr<worker::Owner> owner_;
  std::string current_config_;
  bool closed_ = false;
  // Last: the watcher is joined before what it uses goes.
  base::JobRunner runner_{base::Context::Background()};
};

// The explorer of a product session's media, unpacked from the archive of the running program's
// package.
base::Result<std::shared_ptr<fileMediaWindow>> openPackagedProductMediaExplorer(
    const base::Context& ctx, csplinkruntime::ProductSession& product,
    std::function<base::Result<std::string>(const base::Context&)> config);
// The same with the archive read, and read again before every show, through `refresh`.
base::Result<std::shared_ptr<fileMediaWindow>> openProductMediaExplorerWith(
    const base::Context& ctx, csplinkruntime::ProductSession& product,
    std::function<base::Result<std::string>(const base::Context&)> config,
    std::shared_ptr<const mediaPackageRefresh> refresh);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_MEDIA_MEDIA_EXPLORER_WINDOW_H_
