#ifndef COMPANION_E2EE_CMD_TW_LINK_SESSIONS_SESSION_REGISTRY_H_
#define COMPANION_E2EE_CMD_TW_LINK_SESSIONS_SESSION_REGISTRY_H_

// The owner process's registry of live sessions: it starts connections one at a time through a
// launcher, registers each session under its local ID, wires the session's application side to
// itself (activity, route changes, the live-handover hook), runs one reaper per session that
// removes it when its link ends, keeps the eight most recent ended sessions, and publishes every
// change as a new revision. It also ends single sessions on request, all of them when the owner
// closes, and hands a Mobile-mediated session over to its direct Companion (session_handover.cc).
//
// Lock order: a session's execution lock, `mu_`, a session's identity lock, an application
// session's lock, a Mobile-mediated service's lock. No lock is held while the launcher, a hook, a
// service or the endpoint is called, nor while anything is waited for.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/job_runner.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_session.h"
#include "companion-e2ee/cmd/tw-link/sessions/application_session.h"
#include "companion-e2ee/cmd/tw-link/sessions/gui_launch_request.h"
#include "companion-e2ee/cmd/tw-link/sessions/hybrid_companion.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace twlink {

class linkSessionMedia;

inline const base::Error& ErrAlreadyStarting =
    base::Sentinel("a Tarnwick Link connection is already starting");
inline const base::Error& ErrInvalidLaunch =
    base::Sentinel("Link launcher returned an invalid session");

// How long ending a session waits for the running agent request, and for the endpoint's answer
// to "session_end".
inline constexpr std::chrono::seconds kSessionEndBound{5};
inline constexpr size_t kRecentSessions = 8;


// The end of one link and its cause, delivered once.
class sessionEnd {
 public:
  void Deliver(base::Status cause);
  // The cause, or nothing when `ctx` ended first.
  std::optional<base::Status> Wait(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable delivered_;
  std::optional<base::Status> cause_;
};

// What a launcher returns: the session's identity and its parts.
struct guiSessionStart {
  guiSessionFields fields;
  std::string Grant = "active";
  std::string ComparisonCode;
  continuous::WallTime StartedAt;
  std::shared_ptr<linkApplicationSession> application;
  std::shared_ptr<sessionEnd> done;
  // Stops the session's work at once; used only when Close runs out of time.
  std::function<void()> forceStop;
};

// One registry session.
class guiSession final : public OwnerSession {
 public:
  explicit guiSession(guiSessionStart start);

  guiSessionFields Fields() const override;
  OwnerApplicationSession* Application() override { return application_.get(); }
  executionLock& agentExecution() override { return agent_execution_; }

  const std::string& ID() const { return id_; }
  const std::shared_ptr<linkApplicationSession>& application() const { return application_; }
  // Ends when the session's lifetime context does (set by the registry's start).
  base::Context Lifetime() const;
  // Ends once the reaper has run every end hook.
  base::Context Terminated() const { return terminated_; }
  // Cancels the lifetime context.
  void Cancel() const;
  // The session's media (session_media.h) behind the entry's media lock: absent until first
  // opened, never replaced once set.
  std::mutex& mediaMu() { return media_mu_; }
  std::shared_ptr<linkSessionMedia>& mediaLocked() { return media_; }

 private:
  friend class linkRuntime;
  const std::string id_;
  const std::string grant_;
  const std::string comparison_code_;
  const continuous::WallTime started_at_;
  const std::shared_ptr<linkApplicationSession> application_;
  const std::shared_ptr<sessionEnd> done_;
  const std::function<void()> force_stop_;
  executionLock agent_execution_;

  mutable std::mutex fields_mu_;
  guiSessionFields fields_;
  base::Context lifetime_;
  base::CancelFunc cancel_;

  base::Context terminated_;
  base::CancelFunc close_terminated_;

  std::mutex media_mu_;
  std::shared_ptr<linkSessionMedia> media_;
};

// A snapshot copy of one registered session.
struct guiSessionView {
  guiSessionFields fields;
  std::string Grant;
  std::string ComparisonCode;
  continuous::WallTime StartedAt;
  std::string CompanionRouteState;
  std::string CompanionRouteError;
  int64_t AgentCallsInFlight = 0;
  bool HandoverInProgress = false;
  bool MediaAvailable = false;
};

struct linkAttachment {
  std::string ID;  // "owner:" + the local session ID
  std::string SessionID;
  std::string Kind;  // "operator"
};

struct guiRecent {
  std::string Endpoint;
  std::string Transport;
  std::string Ended;  // UTC, RFC 3339 with whole seconds
  std::string Reason;
};

struct linkRuntimeSnapshot {
  uint64_t Revision = 0;
  bool Starting = false;
  std::vector<guiSessionView> Active;
  std::vector<linkAttachment> Attachments;
  std::vector<guiRecent> Recent;
};

// Ends one session politely: "session_end" when the running agent request lets it within the
// bound, then the lifetime in every case. The waits also end with `parent` (the task's own end).
void endLinkRuntimeSession(const std::shared_ptr<guiSession>& session,
                           const std::shared_ptr<continuous::Clock>& clock,
                           const base::Context& parent = base::Context::Background());

class linkRuntime final : public OwnerManager {
 public:
  using Launcher = std::function<base::Result<std::shared_ptr<guiSession>>(
      const base::Context&, const guiLaunchRequest&)>;
  struct Settings {
    Launcher launcher;
    std::function<void(const std::shared_ptr<guiSession>&, const guiLaunchRequest&)> onConnected;
    std::function<void(const std::shared_ptr<guiSession>&)> onEnded;
    std::function<void(const std::shared_ptr<guiSession>&, const std::string&)> onReaped;
    // The session media's hooks; until sessions have media they stay empty.
    std::function<void(guiSession&)> closeMedia;
    std::function<bool(guiSession&)> selectedMediaCompanion;
    // The connection failure code of a link's end.
    std::function<std::string(const base::Error&)> failureCode;
    std::shared_ptr<continuous::Clock> clock = continuous::SystemClock();
    continuous::WallClock* wall = &continuous::SystemWallClock();
  };
  explicit linkRuntime(Settings settings);
  // Stops the reapers and disconnect tasks; the owner calls Close first.
  ~linkRuntime() override;
  linkRuntime(const linkRuntime&) = delete;
  linkRuntime& operator=(const linkRuntime&) = delete;

  base::Result<std::shared_ptr<guiSession>> StartContext(const base::Context& ctx,
                                                         const guiLaunchRequest& request);
  std::shared_ptr<guiSession> Session(std::string_view id);
  linkRuntimeSnapshot Snapshot();
  linkRuntimeSnapshot WaitForChange(const base::Context& ctx, uint64_t revision);
  bool Disconnect(std::string_view id) override;
  base::Status Close(const base::Context& ctx);

  // The handover (session_handover.cc).
  base::Status Handover(const base::Context& ctx, std::string_view id) override;
  linkapi::Result handoverFromCall(const base::Context& ctx,
                                   const std::shared_ptr<guiSession>& session);
  base::Status handoverReserved(const base::Context& ctx, const std::shared_ptr<guiSession>& session,
                                const std::shared_ptr<liveHandoverService>& service);

  // The registry has no window.
  bool HasNativeActivate() override { return false; }
  base::Status nativeActivate() override;

 private:
  void notifyLocked();
  // Notifies when `session` is still the one registered under its ID.
  void notifyIfRegistered(const std::shared_ptr<guiSession>& session);
  bool registeredLocked(const std::shared_ptr<guiSession>& session) const;
  void wire(const std::shared_ptr<guiSession>& session);
  void reap(const std::shared_ptr<guiSession>& session, const base::Context& ctx);
  base::Status failStart(const base::CancelFunc& cancel, base::Error err);

  const Settings settings_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<guiSession>> active_;
  std::map<std::string, linkAttachment> attachments_;
  std::vector<guiRecent> recent_;
  bool starting_ = false;
  uint64_t revision_ = 0;

  // Declared last: destroyed first, it joins the reapers and disconnects before what they use.
  base::JobRunner runner_{base::Context::Background()};
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_SESSIONS_SESSION_REGISTRY_H_
