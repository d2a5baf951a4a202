#ifndef COMPANION_E2EE_CMD_TW_LINK_OWNER_OWNER_SESSION_H_
#define COMPANION_E2EE_CMD_TW_LINK_OWNER_OWNER_SESSION_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_target_choice.h"
#include "streaming-worker/continuous/wall_clock.h"

// What the broker sees of the owner's sessions, its registry and the window: small interfaces
// that the session registry and the GUI manager implement, with fakes beside them
// (fake_owner_session.h).
namespace twlink {

// The members of a canonical result that ending a session looks at.
struct completedResultMembers {
  std::string request_id;
  std::string state;
  std::string result;  // raw JSON values, empty when absent
  std::string error;
  std::string evidence;
  std::string context_delta;
  std::string effect;
  std::string operation_ref;
  std::string status_url;
};

// The application side of one authenticated link.
class OwnerApplicationSession {
 public:
  virtual ~OwnerApplicationSession() = default;
  // Runs one canonical call and returns the canonical result as JSON.
  virtual base::Result<std::string> CallJSON(const base::Context& ctx, std::string_view call) = 0;
  // The session's agent discovery document.
  virtual base::Result<std::string> DiscoveryJSON() = 0;
  // Ends the session once when a delivered "session_end" result completed.
  virtual void completeTerminal(std::string_view operation,
                                const completedResultMembers& result) = 0;
};

// The execution lock of one session: a mutex whose waiter can give up when a context ends, so
// that ending a session never waits without bound for an agent request that does not return.
class executionLock {
 public:
  void lock() {
    std::unique_lock l(mu_);
    free_.wait(l, [&] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard l(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    free_.notify_all();
  }
  // Takes the lock unless `ctx` ends first; whether it was taken.
  bool lockUntil(const base::Context& ctx) {
    base::Subscription ended = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      free_.notify_all();
    });
    std::unique_lock l(mu_);
    free_.wait(l, [&] { return !held_ || ctx.Done(); });
    if (held_) return false;
    held_ = true;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;
};

// The texts of one registry session that the broker reads; a committed handover changes all but
// the ID, so they are read as a copy.
struct guiSessionFields {
  std::string ID;         // the registry ID, the key of the broker's session map
  std::string SessionID;  // the authenticated session's ID
  std::string Endpoint;
  std::string ComputerID;
  std::string Transport;
  std::string ExpiresAt;             // RFC 3339
  continuous::WallTime StartedAt{};  // orders the sessions an agent's person chooses from
};

// One entry of the owner's session registry.
class OwnerSession {
 public:
  virtual ~OwnerSession() = default;
  virtual guiSessionFields Fields() const = 0;
  // Null when the session has no application side.
  virtual OwnerApplicationSession* Application() = 0;
  // Held for the whole of one agent request, taken before the broker lock.
  virtual executionLock& agentExecution() = 0;
};

// The target data of a start that a waiting direct claim is compared with, and that a start
// for a claim's password carries: the route of a login by ID, or a prepared Mobile LAN route.
struct ownerLaunchTarget {
  std::string relay;
  std::string endpoint_type;
  std::string computer_id;
  base::Bytes descriptor;
  std::string lan_discovery;
  base::SecureBytes lan_authentication;
  bool lan_fallback_relay = false;
  std::string agent_claim_id;  // the claim a start serves; empty for a person's own
};

// The session registry and the window hook, as the GUI manager offers them. The claim side's
// members answer as an owner without a window does until the manager provides them.
class OwnerManager {
 public:
  virtual ~OwnerManager() = default;
  // The window's prefill check; the Computer ID in its nine-digit form.
  virtual base::Result<std::string> validatePrefill(std::string_view /*relay*/,
                                                    std::string_view /*endpoint_type*/,
                                                    std::string_view /*computer_id*/) {
    return base::Fail("local GUI unavailable");
  }
  // The prepared Mobile LAN route of a direct request.
  virtual base::Result<ownerLaunchTarget> preparedMobileLAN(base::ByteSpan /*descriptor*/,
                                                            std::string_view /*lan_discovery*/,
                                                            base::ByteSpan /*lan_authentication*/,
                                                            bool /*fallback_relay*/) {
    return base::Fail("prepared Mobile LAN route unavailable");
  }
  // Sets the form's prefill and hands it to the window's event loop. Called under the broker
  // lock: it must not call into the broker.
  virtual void prefillForClaim(std::string_view /*relay*/, std::string_view /*endpoint_type*/,
                               std::string_view /*computer_id*/) {}
  // Ends once the window has become visible.
  virtual base::Context guiVisibleSignal() { return base::Context::Background(); }
  // Starts a connection for a claim's password, with a context that never ends.
  virtual base::Status startForClaim(ownerLaunchTarget /*target*/, base::SecureBytes /*password*/) {
    return base::Fail("local GUI unavailable");
  }
  // False when the registry has no such active session; otherwise the end has begun.
  virtual bool Disconnect(std::string_view id) = 0;
  virtual base::Status Handover(const base::Context& ctx, std::string_view id) = 0;
  // Whether the window installed its activation hook.
  virtual bool HasNativeActivate() = 0;
  // Shows and raises the window.
  virtual base::Status nativeActivate() = 0;
  // Whether the window installed its target chooser, and the person's choice for an agent: the
  // chosen registry ID, or the chooser's refusal. Blocks until the person answers.
  virtual bool HasNativeChooseTarget() { return false; }
  virtual base::Result<std::string> nativeChooseTarget(
      std::string_view /*agent_name*/, const std::vector<agentTargetChoice>& /*choices*/,
      std::string_view /*hint*/) {
    return base::Fail("local human target selection unavailable");
  }
};

// The MCP tool bridge and the capture pipeline, which run on an application session.
class OwnerApplicationBridge {
 public:
  virtual ~OwnerApplicationBridge() = default;
  // One JSON-RPC message; the bridge's own failures come back as complete JSON-RPC lines.
  virtual base::Result<std::string> executeApplicationMCP(const base::Context& ctx,
                                                          OwnerApplicationSession* session,
                                                          std::string_view payload) = 0;
  // The session's MCP tool definitions as one JSON array.
  virtual base::Result<std::string> applicationToolsJSON(OwnerApplicationSession* /*session*/) {
    return base::Fail("tool list unavailable");
  }
  // Takes a picture into the file at `output` and writes one result object to `out`.
  virtual base::Status captureWithApplication(OwnerApplicationSession* session,
                                              std::string_view target, std::string_view format,
                                              std::string_view output, base::Writer& out) = 0;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_OWNER_OWNER_SESSION_H_
