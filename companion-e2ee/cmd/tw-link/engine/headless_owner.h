#ifndef COMPANION_E2EE_CMD_TW_LINK_ENGINE_HEADLESS_OWNER_H_
#define COMPANION_E2EE_CMD_TW_LINK_ENGINE_HEADLESS_OWNER_H_

// The window-less owner: once `connect` holds an authenticated application session, the process
// builds the owner state the desktop window builds (the session registry and the IPC broker over
// it) without a window, binds the per-user owner socket, and registers that one session, so that
// the short clients, `mcp` and the other IPC users reach it. The socket makes it the one owner of
// the user; a second owner is refused there and registers nothing.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/job_runner.h"
#include "base/result.h"
#include "base/stop_signals.h"
#include "companion-e2ee/cmd/tw-link/engine/connection_engine.h"
#include "companion-e2ee/cmd/tw-link/gui/gui_manager.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/sessions/application_session.h"
#include "companion-e2ee/cmd/tw-link/sessions/session_registry.h"

namespace twlink {

inline const base::Error& ErrOwnedApplication =
    base::Sentinel("authenticated Link application required");
inline constexpr std::string_view kOwnerAlreadyRunning =
    "another Tarnwick Link owner is already running";
inline constexpr std::chrono::seconds kOwnedCloseBound{3};

// Where the broker binds: the user's owner socket unless a test names another path; and how the
// session's media opens its programs, the running program's packaged ones where left empty.
struct ownedApplicationOptions {
  std::string socketPath;
  sessionMediaOpeners media;
};

class ownedApplicationServer {
 public:
  ~ownedApplicationServer();
  ownedApplicationServer(const ownedApplicationServer&) = delete;
  ownedApplicationServer& operator=(const ownedApplicationServer&) = delete;

  // Ends the registry's sessions within 3 s, closes the broker and removes the socket file.
  // Safe on a server without a manager, and again.
  void Close();

  const std::shared_ptr<guiSession>& session() const { return session_; }
  // Ends when the registry ends the served session: a disconnect, whether or not its endpoint
  // confirmed it, or the registry's close.
  const base::Context& ended() const { return ended_; }
  linkRuntime* runtime() const { return manager_ ? &manager_->runtime() : nullptr; }

 private:
  friend base::Result<std::unique_ptr<ownedApplicationServer>> startOwnedApplicationWith(
      std::shared_ptr<linkApplicationSession>, std::string_view, const ownedApplicationOptions&);
  ownedApplicationServer() = default;

  std::unique_ptr<guiManager> manager_;
  std::shared_ptr<guiSession> session_;
  bool closed_ = false;
  // The watchers of the served session's end: the registry's cancellation or the session's own
  // terminal end, whichever comes first, tells the registry's reaper that the session is over.
  base::Context ended_;
  base::Subscription on_cancel_;
  base::Subscription on_terminal_;
};

// The window-less owner's stop: a context that ends on the first SIGINT or SIGTERM while this
// lives. Made before any task starts: it blocks the signals in the calling thread, which the
// threads started later inherit, so that only its watcher takes them.
class ownerStopSignals {
 public:
  ownerStopSignals();
  ownerStopSignals(const ownerStopSignals&) = delete;
  ownerStopSignals& operator=(const ownerStopSignals&) = delete;

  // Starts the watcher.
  base::Status start();
  const base::Context& context() const { return ctx_; }

 private:
  base::StopSignals stop_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  // Last, so that it is joined before what its job uses goes.
  base::JobRunner watcher_;
};

base::Result<std::unique_ptr<ownedApplicationServer>> startOwnedApplication(
    std::shared_ptr<linkApplicationSession> application, std::string_view store);
base::Result<std::unique_ptr<ownedApplicationServer>> startOwnedApplicationWith(
    std::shared_ptr<linkApplicationSession> application, std::string_view store,
    const ownedApplicationOptions& options);

// `connect`: the engine with a window-less owner as its owner, until SIGINT, SIGTERM or the end
// of the session.
base::Status ownedConnectCommand(std::span<const std::string> args, base::Reader& in,
                                 base::Writer& out);
// The same on a test's engine seams and socket; `err` takes the diagnostic lines when given.
base::Status ownedConnectCommandWith(std::span<const std::string> args, PasswordInput in,
                                     base::Writer& out, const connectionEngineSeams& seams,
                                     const ownedApplicationOptions& options,
                                     base::Writer* err = nullptr);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_ENGINE_HEADLESS_OWNER_H_
