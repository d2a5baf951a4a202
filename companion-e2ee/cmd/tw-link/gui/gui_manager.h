#ifndef COMPANION_E2EE_CMD_TW_LINK_GUI_GUI_MANAGER_H_
#define COMPANION_E2EE_CMD_TW_LINK_GUI_GUI_MANAGER_H_

// The state of one owner process, with or without its window: the session registry, the broker
// of the owner IPC socket wired to the registry's hooks, the settings of the store, the prefill
// of the connection form and the hooks through which the window takes part in a connection.
// Every connection the owner starts goes through startContext.
//
// Lock order: `settings_mu_` and `mu_` are never held together, nor while the registry, the
// broker, a hook or a prompt is called.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/files/link_diagnostics.h"
#include "companion-e2ee/cmd/tw-link/files/link_settings.h"
#include "companion-e2ee/cmd/tw-link/gui/gui_launcher.h"
#include "companion-e2ee/cmd/tw-link/media/session_media_entry.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_session.h"
#include "companion-e2ee/cmd/tw-link/sessions/gui_launch_request.h"
#include "companion-e2ee/cmd/tw-link/sessions/session_registry.h"
#include "companion-e2ee/cmd/tw-link/version.h"

namespace twlink {

inline const base::Error& ErrMobileRecoveryDecision =
    base::Sentinel("local Companion recovery decision unavailable");

inline constexpr size_t kInstanceTokenBytes = 24;
// How long an activation waits for a window that is still being built: as long as `gui-connect`
// waits for a window it started.
inline constexpr std::chrono::seconds kWindowActivationBound{20};

// A session an agent may be given, as the window offers it to a person (the claims' record).
struct agentTargetChoice;

// The broker's claim side as a start reports to it: progress words and the failure of the
// waiting agent claim that the start serves. Nothing happens for a claim that does not wait.
class directClaimReports {
 public:
  virtual ~directClaimReports() = default;
  virtual void directProgress(std::string_view claim_id, std::string_view word) = 0;
  virtual void failDirectSubmissionByID(std::string_view claim_id, const base::Error& err) = 0;
};

// The window's security-code and recovery dialogs for one connection, and what gives them back.
struct companionPrompts {
  csplinkruntime::ProductComparison compare;
  csplinkruntime::ProductPreparedRecoveryDecision recovery;
  std::function<void()> release;
};

// The hooks the window installs once it has built itself; absent in a window-less owner.
struct guiWindowHooks {
  std::function<base::Status()> nativeActivate;
  std::function<base::Result<std::string>(std::string_view agent_name,
                                          const std::vector<agentTargetChoice>& choices,
                                          std::string_view hint)>
      nativeChooseTarget;
  std::function<void(std::string_view relay, std::string_view endpoint_type,
                     std::string_view computer_id)>
      nativePrefillConnection;
  std::function<companionPrompts()> nativeCompanionPrompts;
};

// What newGUIManager takes besides the store root and the launcher.
struct guiManagerOptions {
  // The default launcher's seams; their clock, wall clock and random source serve the manager.
  guiLauncherSeams launcher;
  // The broker's tool bridge and capture; the program's own when null.
  std::shared_ptr<OwnerApplicationBridge> bridge;
  buildIdentity identity = BuildIdentity();
  // The failure code of a failed start or an ended link; linkConnectionFailureCode when empty.
  std::function<std::string(const base::Error&)> failureCode;
  // How a session's media opens its programs; each one left empty is the running program's
  // packaged one.
  sessionMediaOpeners media;
};

class guiManager final : public OwnerManager {
 public:
  using Launcher = linkRuntime::Launcher;

  // Closes within 3 s when the owner has not closed it.
  ~guiManager() override;
  guiManager(const guiManager&) = delete;
  guiManager& operator=(const guiManager&) = delete;

  // Starts one connection through the registry with the window's prompts added.
  base::Result<std::shared_ptr<guiSession>> startContext(const base::Context& ctx,
                                                         guiLaunchRequest request);

  // Closes guiVisible once; later calls do nothing.
  void markGUIVisible();
  // Ends once the window has become visible.
  base::Context guiVisible() const { return gui_visible_; }

  // Said by the window's owner before its broker starts: from then on an activation that comes
  // before the window has installed its hooks waits for the window (within
  // kWindowActivationBound, or until the manager closes) instead of being refused, so an owner
  // that answers on the socket can always be asked to show itself.
  void expectWindow();
  void installWindowHooks(guiWindowHooks hooks);
  guiWindowHooks windowHooks() const;
  void setPrefill(std::string endpoint_type, std::string computer_id);
  std::pair<std::string, std::string> prefill() const;
  void setDiagnostics(std::shared_ptr<linkDiagnostics> diagnostics);
  std::shared_ptr<linkDiagnostics> diagnostics() const;
  // The broker's claim side; may be null (no claim waits). It must outlive the manager.
  void setClaimReports(directClaimReports* claims);

  relaySettings settings() const;
  void setSettings(relaySettings settings);
  const std::string& settingsPath() const { return settings_path_; }
  const std::string& root() const { return root_; }
  const std::string& instance() const { return instance_; }
  linkRuntime& runtime() { return *runtime_; }
  agentBroker& agent() { return *agent_; }
  // The sessions' media, which the registry closes with each session and the broker and the
  // window show.
  const std::shared_ptr<sessionMediaHost>& media() const { return media_; }

  // Closes the registry within `ctx`, then the broker.
  base::Status Close(const base::Context& ctx);

  bool Disconnect(std::string_view id) override { return runtime_->Disconnect(id); }
  base::Status Handover(const base::Context& ctx, std::string_view id) override {
    return runtime_->Handover(ctx, id);
  }
  bool HasNativeActivate() override;
  base::Status nativeActivate() override;
  bool HasNativeChooseTarget() override;
  base::Result<std::string> nativeChooseTarget(std::string_view agent_name,
                                               const std::vector<agentTargetChoice>& choices,
                                               std::string_view hint) override;

  // The claim side of the broker.
  base::Result<std::string> validatePrefill(std::string_view relay, std::string_view endpoint_type,
                                            std::string_view computer_id) override;
  base::Result<ownerLaunchTarget> preparedMobileLAN(base::ByteSpan descriptor,
                                                    std::string_view lan_discovery,
                                                    base::ByteSpan lan_authentication,
                                                    bool fallback_relay) override;
  void prefillForClaim(std::string_view relay, std::string_view endpoint_type,
                       std::string_view computer_id) override;
  base::Context guiVisibleSignal() override { return gui_visible_; }
  base::Status startForClaim(ownerLaunchTarget target, base::SecureBytes password) override;

 private:
  friend base::Result<std::unique_ptr<guiManager>> newGUIManager(std::string_view, Launcher,
                                                                 guiManagerOptions);
  guiManager(std::string root, std::string instance, std::string settings_path,
             relaySettings settings, guiManagerOptions options);
  void event(std::string_view name, const DiagnosticFields& fields) const;
  void reportProgress(std::string_view claim_id, std::string_view word) const;
  std::string failureCode(const base::Error& err) const;
  std::shared_ptr<agentBroker> broker() const;
  directClaimReports* claimReports() const;
  // The decision the Mobile route asks through the window's prompts each time it needs one.
  static csplinkruntime::ProductPreparedRecoveryDecision mobileRecovery(
      std::function<companionPrompts()> prompts);

  const std::string root_;
  const std::string instance_;
  const std::string settings_path_;
  const guiManagerOptions options_;

  mutable std::mutex settings_mu_;
  relaySettings settings_;

  mutable std::mutex mu_;
  std::string prefill_endpoint_;
  std::string prefill_id_;
  guiWindowHooks hooks_;
  std::shared_ptr<linkDiagnostics> diagnostics_;
  directClaimReports* claims_ = nullptr;
  bool closed_ = false;
  bool window_expected_ = false;

  base::Context gui_visible_;
  base::CancelFunc close_gui_visible_;
  std::once_flag gui_visible_once_;
  // Ends when the manager closes: no window will come any more.
  base::Context open_;
  base::CancelFunc close_open_;

  // Before the registry and the broker, so that it outlives the reapers and the media operation.
  std::shared_ptr<sessionMediaHost> media_;
  std::shared_ptr<guiLauncher> launcher_;
  std::unique_ptr<linkRuntime> runtime_;
  // Read under `mu_` by the registry's hooks, which may still run while the manager goes.
  std::shared_ptr<agentBroker> agent_;
  // The broker's claim side as the starts report to it.
  std::unique_ptr<directClaimReports> broker_claims_;
};

// The owner's manager for `root`; the default launcher when `launcher` is empty.
base::Result<std::unique_ptr<guiManager>> newGUIManager(std::string_view root,
                                                        guiManager::Launcher launcher = {},
                                                        guiManagerOptions options = {});

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_GUI_GUI_MANAGER_H_
