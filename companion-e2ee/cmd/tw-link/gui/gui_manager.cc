/*
 * Builds and runs the manager at the centre of an owner process. newGUIManager creates the media
 * host, the session registry and the broker in that order and ties them together with hooks that
 * look the broker up at each call. An agent's claim enters through startForClaim, which makes a
 * request of it; startContext then adds the window's dialogs, runs the registry's start and
 * reports the outcome to the diagnostics and to the claim. State under mu_ is copied out before
 * anything is called, because the registry's hooks take that same non-recursive mutex. Close ends
 * waiting activations first, then the registry, then the broker.
 */
#include "companion-e2ee/cmd/tw-link/gui/gui_manager.h"

#include "companion-e2ee/cmd/tw-link/gui/gui_launch_failure.h"
#include "companion-e2ee/cmd/tw-link/gui/mobile_lan_route.h"
#include "companion-e2ee/cmd/tw-link/media/packaged_media_openers.h"
#include "companion-e2ee/cmd/tw-link/owner/gui_token.h"
#include "companion-e2ee/cmd/tw-link/products/packaged_link.h"
#include "companion-e2ee/cmd/tw-link/transfer/application_bridge.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace twlink {

namespace {

// What a start carried that a waiting claim is compared with.
ownerLaunchTarget claimTarget(const guiLaunchRequest& request) {
  // Copies the fields that startForClaim puts into a request, in the other direction. The password
  // and the store root are not part of a target, so they stay behind; a field added to one of the
  // two functions belongs in the other as well.
  ownerLaunchTarget target;
  target.relay = request.RelayAddress;
  target.endpoint_type = request.EndpointType;
  target.computer_id = request.ComputerID;
  target.descriptor = request.Descriptor;
  target.lan_discovery = request.LANDiscovery;
  target.lan_authentication = request.LANAuthentication;
  target.lan_fallback_relay = request.LANFallbackRelay;
  target.agent_claim_id = request.AgentClaimID;
  return target;
}

// Forwards a start's reports to the broker. It holds a share of its own, so the broker lives on
// after the destructor has dropped agent_, until broker_claims_ is destroyed with the members.
class brokerClaimReports final : public directClaimReports {
 public:
  explicit brokerClaimReports(std::shared_ptr<agentBroker> broker) : broker_(std::move(broker)) {}
  void directProgress(std::string_view claim_id, std::string_view word) override {
    broker_->directProgress(claim_id, word);
  }
  void failDirectSubmissionByID(std::string_view claim_id, const base::Error& err) override {
    broker_->failDirectSubmissionByID(claim_id, err);
  }

 private:
  std::shared_ptr<agentBroker> broker_;
};

// Limits only the Close that the destructor runs; a direct caller of Close brings its own bound in
// the context.
constexpr std::chrono::seconds kCloseBound{3};

}  // namespace

// The steps that can fail, drawing the instance token and loading the settings, come before the
// manager exists, so a failure has nothing to take down. The clock, wall clock and random source
// in `options.launcher` must be set, as they are dereferenced without a check.
base::Result<std::unique_ptr<guiManager>> newGUIManager(std::string_view root,
                                                        guiManager::Launcher launcher,
                                                        guiManagerOptions options) {
  TW_ASSIGN_OR_RETURN(std::string instance,
                      guiRandomToken(kInstanceTokenBytes, *options.launcher.random));
  std::string settings_path = settingsPathForStore(root);
  TW_ASSIGN_OR_RETURN(relaySettings settings, loadRelaySettings(settings_path));
  // Defaults are filled in here because the manager keeps its options const once they have been
  // moved into it.
  if (!options.bridge)
    options.bridge = std::make_shared<linkApplicationBridge>(mcpBridgeSettings{});
  if (!options.failureCode) {
    options.failureCode = [](const base::Error& err) { return linkConnectionFailureCode(err); };
  }
  const sessionMediaOpeners packaged = packagedMediaOpeners();
  // Each opener is defaulted separately: a caller that sets only `control` keeps its own there and
  // gets the packaged receiver and explorer.
  if (!options.media.receiver) options.media.receiver = packaged.receiver;
  if (!options.media.control) options.media.control = packaged.control;
  if (!options.media.explorer) options.media.explorer = packaged.explorer;

  // The constructor is private and open to this friend function, which std::make_unique could not
  // use.
  std::unique_ptr<guiManager> manager(new guiManager(std::string(root), std::move(instance),
                                                     std::move(settings_path), std::move(settings),
                                                     std::move(options)));
  // The hooks below capture this raw pointer. It stays valid when the unique_ptr is handed to the
  // caller, since the object itself does not move.
  guiManager* self = manager.get();
  if (!launcher) {
    // Reads `self->options_` because `options` has been moved from. The closure holds a share of
    // the launcher, and launcher_ stays null when the caller brought its own.
    self->launcher_ = std::make_shared<guiLauncher>(self->options_.launcher);
    launcher = [held = self->launcher_](const base::Context& ctx, const guiLaunchRequest& request) {
      return held->launchLinkRuntime(ctx, request);
    };
  }
  self->media_ = std::make_shared<sessionMediaHost>(
      sessionMediaHost::Settings{.openers = self->options_.media,
                                 .clock = self->options_.launcher.clock,
                                 .random = self->options_.launcher.random,
                                 .diagnostics = [self] { return self->diagnostics(); }});
  // No broker exists yet at this point, and the destructor takes it away before the reapers are
  // joined. The hooks therefore ask broker() each time and skip the call on null instead of
  // capturing the broker here.
  self->runtime_ = std::make_unique<linkRuntime>(linkRuntime::Settings{
      .launcher = std::move(launcher),
      .onConnected =
          [self](const std::shared_ptr<guiSession>& session, const guiLaunchRequest& request) {
            if (auto agent = self->broker()) agent->sessionConnected(session, claimTarget(request));
          },
      .onEnded =
          [self](const std::shared_ptr<guiSession>& session) {
            if (auto agent = self->broker()) agent->sessionEnded(session);
          },
      .onReaped =
          [self](const std::shared_ptr<guiSession>&, const std::string& reason) {
            self->event("session.ended",
                        {{"state", "ended"}, {"operation", "session"}, {"error_code", reason}});
          },
      .closeMedia = [media = self->media_](guiSession& session) { media->closeMedia(session); },
      .selectedMediaCompanion =
          [](guiSession& session) { return selectedMediaCompanion(session) != nullptr; },
      .failureCode = self->options_.failureCode,
      .clock = self->options_.launcher.clock,
      .wall = self->options_.launcher.wall,
  });
  // The manager, bridge and media go in as raw pointers, so they must outlive the broker; options_
  // and media_ are declared before agent_ and broker_claims_ and are thus destroyed after them.
  self->agent_ = std::make_shared<agentBroker>(agentBroker::Settings{
      .instance = self->instance_,
      .manager = self,
      .bridge = self->options_.bridge.get(),
      .media = self->media_.get(),
      .identity = self->options_.identity,
      .clock = self->options_.launcher.clock,
      .wall = continuous::BorrowedWallClock(*self->options_.launcher.wall),
      // An agent runs the fast start from wherever it is, so it gets the program's full path.
      .executable = twlinkproducts::locatePackagedExecutable(twlinkproducts::currentLinkStart())
                        .value_or(std::filesystem::path())
                        .string(),
  });
  // Needs agent_ to be set already. The manager owns this adapter, while claims_ only points to
  // it.
  self->broker_claims_ = std::make_unique<brokerClaimReports>(self->agent_);
  self->setClaimReports(self->broker_claims_.get());
  return manager;
}

base::Result<std::string> guiManager::validatePrefill(std::string_view relay,
                                                      std::string_view endpoint_type,
                                                      std::string_view computer_id) {
  // The id handed back is the one the validator produced, not the argument.
  TW_ASSIGN_OR_RETURN(guiPrefill prefill, validateGUIPrefill(relay, endpoint_type, computer_id));
  return prefill.ComputerID;
}

base::Result<ownerLaunchTarget> guiManager::preparedMobileLAN(base::ByteSpan descriptor,
                                                              std::string_view lan_discovery,
                                                              base::ByteSpan lan_authentication,
                                                              bool fallback_relay) {
  // The route is prepared against the wall clock's present time. The target built from it leaves
  // the relay and the agent claim id at their defaults, as this route supplies neither.
  TW_ASSIGN_OR_RETURN(guiLaunchRequest route,
                      preparedMobileLANRequest(descriptor, lan_discovery, lan_authentication,
                                               fallback_relay, options_.launcher.wall->Now()));
  return ownerLaunchTarget{.endpoint_type = std::move(route.EndpointType),
                           .computer_id = std::move(route.ComputerID),
                           .descriptor = std::move(route.Descriptor),
                           .lan_discovery = std::move(route.LANDiscovery),
                           .lan_authentication = std::move(route.LANAuthentication),
                           .lan_fallback_relay = route.LANFallbackRelay};
}

void guiManager::prefillForClaim(std::string_view relay, std::string_view endpoint_type,
                                 std::string_view computer_id) {
  // The hook is copied under mu_ and called after the lock is gone, so it may itself call
  // prefill() or windowHooks(). The relay goes only to the hook; the stored prefill has just the
  // endpoint type and the id.
  std::function<void(std::string_view, std::string_view, std::string_view)> hook;
  {
    std::lock_guard lock(mu_);
    prefill_endpoint_ = std::string(endpoint_type);
    prefill_id_ = std::string(computer_id);
    hook = hooks_.nativePrefillConnection;
  }
  // The hook only posts the values to the window's event loop.
  if (hook) hook(relay, endpoint_type, computer_id);
}

base::Status guiManager::startForClaim(ownerLaunchTarget target, base::SecureBytes password) {
  // Moves the target and password into a request and adds the manager's own store root. The claim
  // id travels along so that startContext can report progress or failure to the claim.
  guiLaunchRequest request;
  request.Descriptor = std::move(target.descriptor);
  request.Password = std::move(password);
  request.StoreRoot = root_;
  request.RelayAddress = std::move(target.relay);
  request.LANDiscovery = std::move(target.lan_discovery);
  request.LANAuthentication = std::move(target.lan_authentication);
  request.LANFallbackRelay = target.lan_fallback_relay;
  request.EndpointType = std::move(target.endpoint_type);
  request.ComputerID = std::move(target.computer_id);
  request.AgentClaimID = std::move(target.agent_claim_id);
  // Runs under the background context, so no caller's cancellation reaches the start. The session
  // itself is not returned: the registry's onConnected hook passes it to the broker.
  base::Result<std::shared_ptr<guiSession>> started =
      startContext(base::Context::Background(), std::move(request));
  if (!started) return base::Fail(started.error());
  return base::Ok();
}

guiManager::guiManager(std::string root, std::string instance, std::string settings_path,
                       relaySettings settings, guiManagerOptions options)
    : root_(std::move(root)),
      instance_(std::move(instance)),
      settings_path_(std::move(settings_path)),
      options_(std::move(options)),
      settings_(std::move(settings)) {
  // Both contexts serve as one-time signals: gui_visible_ is cancelled when the window shows,
  // open_ when the manager closes. Neither carries an error that is read here.
  std::tie(gui_visible_, close_gui_visible_) =
      base::Context::WithCancel(base::Context::Background());
  std::tie(open_, close_open_) = base::Context::WithCancel(base::Context::Background());
}

guiManager::~guiManager() {
  // After an explicit Close this returns at once, and only the teardown below remains.
  auto [bound, release] =
      continuous::WithTimeout(*options_.launcher.clock, base::Context::Background(), kCloseBound);
  (void)Close(bound);
  release();
  // Taking agent_ out under mu_ makes later hook calls find null, while a hook that already holds
  // a share can finish. The share is dropped outside the lock, so no broker code runs under mu_.
  std::shared_ptr<agentBroker> agent;
  {
    std::lock_guard lock(mu_);
    agent = std::move(agent_);
  }
  agent.reset();
  // Joins the reapers, the last users of the broker's hooks, then the connection tasks.
  runtime_.reset();
  // Released after the registry, whose launcher closure holds the other share.
  launcher_.reset();
}

// Only the first call does the work and returns the registry's status. A later one returns Ok
// straight away, without waiting for the first to finish.
base::Status guiManager::Close(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
  }
  // Comes before the registry's Close so that an activation waiting for the window wakes now
  // instead of sitting out its 20 s.
  close_open_();
  base::Status closed = runtime_->Close(ctx);
  // The broker is closed even when the registry's Close failed; that failure is still what the
  // caller gets.
  if (auto agent = broker()) agent->close();
  return closed;
}

// Returns a share, so the broker stays alive through the caller's use even if the destructor
// clears agent_ meanwhile.
std::shared_ptr<agentBroker> guiManager::broker() const {
  std::lock_guard lock(mu_);
  return agent_;
}

void guiManager::markGUIVisible() {
  std::call_once(gui_visible_once_, [this] { close_gui_visible_(); });
}

void guiManager::expectWindow() {
  std::lock_guard lock(mu_);
  window_expected_ = true;
}

void guiManager::installWindowHooks(guiWindowHooks hooks) {
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
}

// Returns a copy, which lets callers run a hook without holding mu_.
guiWindowHooks guiManager::windowHooks() const {
  std::lock_guard lock(mu_);
  return hooks_;
}

void guiManager::setPrefill(std::string endpoint_type, std::string computer_id) {
  std::lock_guard lock(mu_);
  prefill_endpoint_ = std::move(endpoint_type);
  prefill_id_ = std::move(computer_id);
}

// Both values are read under one lock, as they are written, so an endpoint type is never paired
// with the id of another prefill.
std::pair<std::string, std::string> guiManager::prefill() const {
  std::lock_guard lock(mu_);
  return {prefill_endpoint_, prefill_id_};
}

void guiManager::setDiagnostics(std::shared_ptr<linkDiagnostics> diagnostics) {
  std::lock_guard lock(mu_);
  diagnostics_ = std::move(diagnostics);
}

std::shared_ptr<linkDiagnostics> guiManager::diagnostics() const {
  std::lock_guard lock(mu_);
  return diagnostics_;
}

void guiManager::setClaimReports(directClaimReports* claims) {
  std::lock_guard lock(mu_);
  claims_ = claims;
}

directClaimReports* guiManager::claimReports() const {
  std::lock_guard lock(mu_);
  return claims_;
}

relaySettings guiManager::settings() const {
  std::lock_guard lock(settings_mu_);
  return settings_;
}

// Replaces the copy in memory only; nothing is written to settings_path_ here.
void guiManager::setSettings(relaySettings settings) {
  std::lock_guard lock(settings_mu_);
  settings_ = std::move(settings);
}

// True as soon as the hook is installed, and before that while a window is expected and the
// manager is open. With window_expected_ set and no hook, the answer turns from true to false at
// Close.
bool guiManager::HasNativeActivate() {
  std::lock_guard lock(mu_);
  return hooks_.nativeActivate || (window_expected_ && !closed_);
}

base::Status guiManager::nativeActivate() {
  // windowHooks() takes mu_ itself, so the flag has to be read under a second, separate lock.
  std::function<base::Status()> activate = windowHooks().nativeActivate;
  bool expected = false;
  {
    std::lock_guard lock(mu_);
    expected = window_expected_;
  }
  if (!activate && expected) {
    // The window installs its hooks before it becomes visible.
    auto [bound, release] =
        continuous::WithTimeout(*options_.launcher.clock, open_, kWindowActivationBound);
    // `either` ends at the first of three events: the window becomes visible, the bound of 20 s
    // runs out, or open_ ends because the manager closes. The first arrives through the
    // subscription, the other two through the parent context.
    auto [either, stop] = base::Context::WithCancel(bound);
    base::Subscription shown = gui_visible_.OnDone(stop);
    either.Wait();
    stop();
    release();
    // Looks again whatever ended the wait. After a timeout or a close the hook is normally still
    // empty, and the call then fails below.
    activate = windowHooks().nativeActivate;
  }
  if (!activate) return base::Fail("desktop window unavailable");
  return activate();
}

bool guiManager::HasNativeChooseTarget() {
  return static_cast<bool>(windowHooks().nativeChooseTarget);
}

base::Result<std::string> guiManager::nativeChooseTarget(
    std::string_view agent_name, const std::vector<agentTargetChoice>& choices,
    std::string_view hint) {
  // Unlike an activation, this does not wait for an expected window: without an installed hook it
  // fails at once.
  auto choose = windowHooks().nativeChooseTarget;
  if (!choose) return base::Fail("local human target selection unavailable");
  return choose(agent_name, choices, hint);
}

void guiManager::event(std::string_view name, const DiagnosticFields& fields) const {
  // The temporary shared_ptr lives to the end of this statement, so setDiagnostics cannot destroy
  // the recorder during the call.
  Event(diagnostics().get(), name, fields);
}

std::string guiManager::failureCode(const base::Error& err) const {
  // Never empty, since newGUIManager fills in a default; calling an empty std::function would
  // throw.
  return options_.failureCode(err);
}

void guiManager::reportProgress(std::string_view claim_id, std::string_view word) const {
  // An empty claim id marks a start that serves no agent claim, so there is nobody to tell.
  if (directClaimReports* claims = claimReports(); claims && !claim_id.empty()) {
    claims->directProgress(claim_id, word);
  }
}

csplinkruntime::ProductPreparedRecoveryDecision guiManager::mobileRecovery(
    std::function<companionPrompts()> prompts) {
  // Prompts are fetched and given back for each question, so two questions in one connection use
  // two sets. The Companion route in startContext keeps one set for the whole start instead.
  return [prompts = std::move(prompts)](
             const csplinkruntime::ProductPreparedRecoveryPrompt& asked) -> base::Result<bool> {
    companionPrompts given = prompts();
    // A missing recovery dialog yields an error, not `false`, so that it cannot be mistaken for a
    // person's refusal.
    base::Result<bool> decided = base::Fail(ErrMobileRecoveryDecision);
    if (given.recovery) decided = given.recovery(asked);
    if (given.release) given.release();
    return decided;
  };
}

base::Result<std::shared_ptr<guiSession>> guiManager::startContext(const base::Context& ctx,
                                                                   guiLaunchRequest request) {
  // A context that has already ended stops the start before any prompt, event or claim report.
  if (ctx.Done()) return base::Fail(*ctx.Err());
  std::function<void()> release;
  // A recovery handler that the request already carries is kept. Without the window's hook the
  // field stays empty.
  if (request.EndpointType == "mobile" && !request.MobileRecovery) {
    if (auto prompts = windowHooks().nativeCompanionPrompts) {
      request.MobileRecovery = mobileRecovery(std::move(prompts));
    }
  }
  // Here the dialogs are taken before the connection begins. Compare and Reconcile come from the
  // same set, and its `release` must run on both the failure and the success path below.
  if (request.EndpointType == "companion" && !request.Compare) {
    if (auto prompts = windowHooks().nativeCompanionPrompts) {
      companionPrompts given = prompts();
      request.Compare = std::move(given.compare);
      request.Reconcile = std::move(given.recovery);
      release = std::move(given.release);
    }
  }
  request.Diagnostics = diagnostics();
  event("session.start_requested", {{"state", "starting"}, {"operation", "connect"}});
  reportProgress(request.AgentClaimID, "connection_starting");

  // `request` is not moved, because its claim id is still needed for the reports that follow.
  base::Result<std::shared_ptr<guiSession>> started = runtime_->StartContext(ctx, request);
  if (!started) {
    event("session.connection_failed", {{"state", "failed"},
                                        {"operation", "connect"},
                                        {"error_code", failureCode(started.error())}});
    // The claim receives the error itself, whereas the event above records only its code.
    if (directClaimReports* claims = claimReports(); claims && !request.AgentClaimID.empty()) {
      claims->failDirectSubmissionByID(request.AgentClaimID, started.error());
    }
    if (release) release();
    return started;
  }
  event("session.connected", {{"state", "connected"}, {"operation", "connect"}});
  // Both words follow in one go once StartContext has succeeded, so a claim sees
  // connection_starting, then either these two or a failure.
  reportProgress(request.AgentClaimID, "connection_authenticated");
  reportProgress(request.AgentClaimID, "connection_registered");
  if (release) release();
  return started;
}

}  // namespace twlink
