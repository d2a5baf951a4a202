/*
 * Runs the desktop window's behaviour on a model of its controls that belongs to the UI thread. A
 * press copies what it needs from the form and gives a task to runTask; the task does the slow
 * work and posts closures to uiQueue, and drain() runs them on the UI thread, where they change
 * the controls and render. The semaphore admits one connection attempt at a time, the update
 * result sits behind its own mutex, and the shutdown context bounds the Wormhole receive and the
 * update check. start() fills the form and is meant to run before the actions.
 */
#include "companion-e2ee/cmd/tw-link/window/desktop_window.h"

#include <boost/url/parse.hpp>

#include "base/host_port.h"
#include "companion-e2ee/cmd/tw-link/gui/connection_form.h"
#include "companion-e2ee/cmd/tw-link/gui/gui_launch_failure.h"
#include "companion-e2ee/cmd/tw-link/text_trim.h"
#include "companion-e2ee/cspupdatepolicy/policy.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace twlink {

namespace {

constexpr std::string_view kCancelled = "Verbindungsaufbau abgebrochen.";
constexpr std::string_view kFetchFailed =
    "Updateprüfung fehlgeschlagen; letzter gültiger Stand wird verwendet.";

// Overwrites the characters before clear(), because clear() by itself resets the length and does
// not touch the rest of the buffer.
void wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

void wipe(base::SecureBytes& secret) {
  std::fill(secret.begin(), secret.end(), 0);
  secret.clear();
}

}  // namespace

// Copies the wake function under the lock and calls it after the lock is gone. A wake function
// that calls back into the queue would otherwise block on the non-recursive mutex.
void uiQueue::post(std::function<void()> work) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    work_.push_back(std::move(work));
    wake = wake_;
  }
  posted_.notify_all();
  if (wake) wake();
}

void uiQueue::setWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

void uiQueue::wake() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    wake = wake_;
  }
  if (wake) wake();
}

// Takes one closure at a time and runs it unlocked, so that the closure may post more work. That
// work runs in the same call, which means a closure that reposts itself without end would keep
// drain() from returning.
size_t uiQueue::drain() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(mu_);
      if (work_.empty()) return ran;
      next = std::move(work_.front());
      work_.pop_front();
    }
    next();
    ++ran;
  }
}

void uiQueue::waitPosted() {
  std::unique_lock lock(mu_);
  // The predicate covers work posted before the wait began as well as spurious wakeups. The work
  // stays queued for drain().
  posted_.wait(lock, [&] { return !work_.empty(); });
}

// What the connect step read from the form for its attempt task.
struct desktopWindow::attemptValues {
  uint64_t generation = 0;
  base::Context ctx;
  base::CancelFunc cancel;
  // These values start as the form's. A received invitation replaces the password, host, port,
  // route, endpoint type and ID inside attemptBody.
  base::SecureBytes password;
  std::string code;
  std::string host;
  std::string port;
  std::string route;
  std::string endpointType;
  std::string id;
};

desktopWindow::desktopWindow(desktopWindowOptions options) : options_(std::move(options)) {
  std::tie(shutdown_, raise_shutdown_) = base::Context::WithCancel(base::Context::Background());
}

// Ends the waits that derive from the shutdown signal but does not join any task. Tasks and hooks
// capture `this`, so they must be finished with the window before it is destroyed.
desktopWindow::~desktopWindow() {
  raise_shutdown_();
  wipe(controls_.password);
}

// Fills both the visible route entries and the remembered relay pair from the saved settings. An
// endpoint type other than "companion", including an empty one, selects the Smartphone target.
void desktopWindow::start() {
  const relaySettings saved = options_.owner->settings();
  relay_host_ = saved.Host;
  relay_port_ = std::to_string(saved.Port);
  controls_.routeHost = relay_host_;
  controls_.routePort = relay_port_;
  controls_.target =
      std::string(options_.prefillEndpointType == "companion" ? kTargetCompanion : kTargetMobile);
  controls_.id = options_.prefillComputerID;
  controls_.version = options_.version;
  controls_.checkUpdates = saved.CheckUpdates;
  controls_.checkUpdatesEnabled = static_cast<bool>(options_.updateCheck);
  render(options_.owner->Snapshot(), "");
  // Without an update context this call returns at once, even when the saved setting asks for the
  // check.
  if (saved.CheckUpdates) runUpdateCheck();
}

guiWindowHooks desktopWindow::hooks() {
  guiWindowHooks hooks;
  hooks.nativeActivate = [this] { return nativeActivate(); };
  hooks.nativePrefillConnection = [this](std::string_view relay, std::string_view type,
                                         std::string_view id) {
    nativePrefillConnection(relay, type, id);
  };
  hooks.nativeChooseTarget =
      [this](std::string_view agent, const std::vector<agentTargetChoice>& choices,
             std::string_view requested) { return nativeChooseTarget(agent, choices, requested); };
  hooks.nativeCompanionPrompts = [this] { return nativeCompanionPrompts(); };
  return hooks;
}

base::Status desktopWindow::nativeActivate() {
  queue_.post([this] {
    controls_.shown = true;
    controls_.focusRequested = true;
  });
  return base::Ok();
}

void desktopWindow::nativePrefillConnection(std::string_view /*relay*/,
                                            std::string_view endpoint_type,
                                            std::string_view computer_id) {
  // The closure runs after this call has returned, so it owns copies of the texts instead of the
  // caller's views.
  queue_.post([this, type = std::string(endpoint_type), id = std::string(computer_id)] {
    // Resetting the list drops a prepared route left by an earlier prefill. Going through setRoute
    // also puts the relay's texts back if the LAN entries were showing.
    controls_.routes = {std::string(kRouteRelay), std::string(kRouteLAN)};
    setRoute(kRouteRelay);
    controls_.target = std::string(type == "companion" ? kTargetCompanion : kTargetMobile);
    controls_.id = id;
    wipe(controls_.password);
    controls_.wormholeCode.clear();
    controls_.status = "Ein Agent wartet auf die Verbindung zu ID " + id + ".";
    // The prepared route is offered and selected only when the owner has a pending claim for this
    // type and ID; its status then replaces the general one.
    if (options_.owner->pendingMobileLAN(type, id)) {
      controls_.routes.emplace_back(kRoutePrepared);
      setRoute(kRoutePrepared);
      controls_.status = "LAN-Verbindung zum Smartphone vorbereitet. Bitte das Passwort eingeben.";
    }
    controls_.shown = true;
    controls_.focusRequested = true;
  });
}

// Accepts just the routes currently offered, so an unknown or withdrawn name changes nothing.
void desktopWindow::chooseRoute(std::string_view route) {
  for (const std::string& offered : controls_.routes) {
    if (offered == route) {
      setRoute(route);
      return;
    }
  }
}

// Swaps the two shared entries between the relay's texts and the LAN's. From
// "relay.example"/"7443", a first change to LAN stores that pair and shows an empty host with port
// 47641; leaving LAN stores what was typed there and brings the relay pair back.
void desktopWindow::setRoute(std::string_view route) {
  // Needed for correctness too: choosing LAN again while it is showing would store the LAN's texts
  // as the relay's.
  if (controls_.route == route) return;
  // Has to be read before the next line overwrites the route.
  const bool was_lan = controls_.route == kRouteLAN;
  controls_.route = std::string(route);
  if (route == kRouteLAN) {
    controls_.lanVisible = true;
    relay_host_ = controls_.routeHost;
    relay_port_ = controls_.routePort;
    controls_.routeHost = lan_host_;
    controls_.routePort = lan_port_;
  } else if (was_lan) {
    // Only the entries that held the LAN's texts are remembered as the LAN's: between the relay
    // and a prepared route they hold the relay's.
    controls_.lanVisible = false;
    lan_host_ = controls_.routeHost;
    lan_port_ = controls_.routePort;
    controls_.routeHost = relay_host_;
    controls_.routePort = relay_port_;
  }
}

// Ignores unknown targets. Switching to a Smartphone leaves the LAN route, but LAN can still be
// chosen afterwards; attemptBody then refuses the combination.
void desktopWindow::chooseTarget(std::string_view target) {
  if (target != kTargetMobile && target != kTargetCompanion) return;
  controls_.target = std::string(target);
  // Direct LAN is for a Zielrechner only.
  if (target == kTargetMobile && controls_.route == kRouteLAN) setRoute(kRouteRelay);
}

// Copies the state under the lock and decides after releasing it. A newer or discouraged version
// leads to a question first; with no result the state is empty and the attempt starts directly.
void desktopWindow::pressConnect() {
  std::string state;
  {
    std::lock_guard lock(update_mu_);
    if (update_result_) state = update_result_->decision.state;
  }
  if (state == cspupdatepolicy::kUpdateAvailable || state == cspupdatepolicy::kDiscouraged) {
    askUpdateConfirmation(state);
    return;
  }
  connectNow();
}

void desktopWindow::connectNow() {
  // A try never blocks the UI thread: while an attempt holds the semaphore, a further press does
  // nothing. From here each early return must release it, and otherwise runAttempt does.
  if (!attempt_lock_.try_acquire()) return;
  // A start already under way at the owner also blocks this one. The test comes before the form is
  // read, so the password entry stays filled.
  const linkRuntimeSnapshot snapshot = options_.owner->Snapshot();
  if (snapshot.Starting) {
    attempt_lock_.release();
    return;
  }
  auto values = std::make_shared<attemptValues>();
  std::tie(values->ctx, values->cancel) = base::Context::WithCancel(base::Context::Background());
  // The number lets the attempt's closing step recognise whether a newer attempt has begun.
  values->generation = ++attempt_generation_;
  attempt_cancel_ = values->cancel;
  attempt_running_ = true;
  render(snapshot, "Verbindung wird hergestellt …");

  controls_.wormholeNote.clear();
  // The task runs off the UI thread and must not read the controls, so everything it needs is
  // copied here. The password entry is emptied as soon as its copy is made.
  values->password.assign(controls_.password.begin(), controls_.password.end());
  wipe(controls_.password);
  // Trimming makes a blank entry an empty code, which attemptBody takes as a manual connection.
  values->code = std::string(TrimSpace(controls_.wormholeCode));
  values->host = controls_.routeHost;
  values->port = controls_.routePort;
  values->route = controls_.route;
  values->endpointType = controls_.target == kTargetCompanion ? "companion" : "mobile";
  values->id = controls_.id;
  options_.runTask([this, values] { runAttempt(values); });
}

// Only signals the attempt's context. The task still ends by itself and releases the semaphore, so
// a new attempt has to wait for that.
void desktopWindow::pressCancel() {
  if (!attempt_cancel_) return;
  attempt_cancel_();
  controls_.status = "Verbindung wird abgebrochen …";
  controls_.cancelEnabled = false;
}

// Runs off the UI thread. The message is posted before the closing step, and the queue keeps that
// order, so the result is rendered first and the attempt is marked as ended after it.
void desktopWindow::runAttempt(std::shared_ptr<attemptValues> values) {
  std::optional<std::string> message;
  base::Status started = attemptBody(*values);
  if (!started) {
    message = started.error().Message();
  }
  postRender(message.value_or(""));
  wipe(values->password);
  queue_.post([this, generation = values->generation] {
    // The semaphore is released without waiting for this closure. If attempt 2 starts before
    // attempt 1's closure is drained, 1 differs from 2 and the closure leaves the newer attempt's
    // cancel function and running flag alone.
    if (generation != attempt_generation_) return;
    attempt_running_ = false;
    attempt_cancel_ = nullptr;
    render(options_.owner->Snapshot(), "");
  });
  values->cancel();
  attempt_lock_.release();
}

// Fails with the status line to show; succeeds once the connection has started.
base::Status desktopWindow::attemptBody(attemptValues& v) {
  const auto fail = [](std::string_view text) { return base::Fail(std::string(text)); };
  const bool invitation = !v.code.empty();
  std::function<base::Status(continuous::WallTime)> valid;
  if (invitation) {
    // The receive ends at the first of three events: the attempt is cancelled, 90 seconds pass, or
    // the window shuts down through the subscription below.
    auto [receive_ctx, stop_receive] =
        continuous::WithTimeout(*options_.clock, v.ctx, kWormholeReceiveBound);
    base::Result<receivedInvitation> got;
    {
      base::Subscription closing = shutdown_.OnDone(stop_receive);
      got = options_.invitations->receive(receive_ctx, v.code, [this](const std::string& code) {
        queue_.post([this, code] {
          controls_.wormholeNote = "Optionaler Wormhole-Vergleichscode: " + code +
                                   ". Der TW-Sicherheitscode wird danach getrennt geprüft.";
        });
      });
    }
    stop_receive();
    if (!got) {
      // Tests the attempt's own context, not the receive's, so a timeout is reported as an
      // unreachable code and the cancel button as a cancellation.
      if (v.ctx.Done()) return fail(kCancelled);
      queue_.post([this, code = v.code] {
        // The person may have typed another code during the receive. Comparing trimmed texts
        // clears the entry just when it still holds the code that failed.
        if (TrimSpace(controls_.wormholeCode) == code) controls_.wormholeCode.clear();
      });
      return fail(
          "Wormhole-Code ungültig, abgelaufen oder derzeit nicht erreichbar. Die manuelle "
          "Verbindung bleibt möglich.");
    }
    const auto host_port = base::SplitHostPortText(got->address);
    if (!host_port) return fail("Wormhole-Verbindungsdaten ungültig.");
    // The invitation's password takes the place of a typed one, so the form's copy is erased
    // first.
    wipe(v.password);
    v.password = got->password;
    wipe(got->password);
    v.host = host_port->first;
    v.port = host_port->second;
    v.id = got->id;
    v.endpointType = got->mobile ? "mobile" : "companion";
    // Only "direct_lan_identity" selects the LAN; every other mode goes through the relay.
    v.route = std::string(got->routeMode == "direct_lan_identity" ? kRouteLAN : kRouteRelay);
    valid = got->valid;
    // Shows the received target and ID in the form. The selected route and its entries are left as
    // the person set them.
    queue_.post([this, mobile = got->mobile, id = got->id] {
      controls_.target = std::string(mobile ? kTargetMobile : kTargetCompanion);
      controls_.id = id;
      controls_.wormholeCode.clear();
    });
  }

  windowOwner& owner = *options_.owner;
  const bool check_updates = owner.settings().CheckUpdates;
  relaySettings save = owner.settings();
  // Two layers: an empty optional means no request has been built yet, while a failed Result
  // inside it is a validation error to report.
  std::optional<base::Result<guiLaunchRequest>> built;
  // The owner is asked for a prepared LAN request on the manual relay route as well. If it has
  // none, the attempt falls through to the ID connection below.
  if (!invitation && (v.route == kRouteRelay || v.route == kRoutePrepared)) {
    built = owner.preparedHumanLANRequest(v.endpointType, v.id, v.password);
  }
  if (!built) {
    if (invitation || v.route == kRouteLAN) {
      base::Result<nativeConnection> explicit_route = nativeConnectionRequest(
          v.host, v.port, v.endpointType, v.id, v.password, options_.storeRoot, check_updates);
      if (explicit_route) {
        save = explicit_route->settings;
        built = std::move(explicit_route->request);
      } else {
        built = base::Fail(explicit_route.error());
      }
    } else {
      built = nativeIDConnectionRequest(v.endpointType, v.id, v.password, options_.storeRoot);
    }
  }
  if (!*built) return fail(nativeConnectionValidationStatus(built->error()));
  guiLaunchRequest request = std::move(**built);
  if (v.route == kRouteLAN) {
    if (v.endpointType != "companion") return fail("Direktes LAN ist für Zielrechner vorgesehen.");
    // The address was built in the relay field and moves over for a direct start. clear() is
    // needed because a moved-from string has an unspecified value.
    request.LANAddress = std::move(request.RelayAddress);
    request.RelayAddress.clear();
    // The LAN entries never become relay settings.
    save = owner.settings();
  }
  // Set just for invitations that go through the relay; a direct LAN invitation leaves it false.
  request.InvitationRoute = invitation && v.route != kRouteLAN;
  if (invitation) request.InvitationValid = valid;

  // An invitation does not change the saved settings, so this branch only checks for cancellation.
  // A manual attempt must save before it may start.
  if (invitation) {
    if (v.ctx.Done()) return fail(kCancelled);
  } else {
    save.Version = 1;
    save.CheckUpdates = check_updates;
    if (base::Status saved = owner.saveSettings(v.ctx, save); !saved) {
      if (v.ctx.Done()) return fail(kCancelled);
      return fail("Relay-Einstellungen konnten nicht sicher gespeichert werden.");
    }
  }
  base::Status started = owner.startContext(v.ctx, std::move(request));
  if (started) return base::Ok();
  // Either sign counts as a cancellation, because a cancelled start may come back with some other
  // error.
  if (base::Is(started.error(), base::ErrCanceled) || v.ctx.Done()) return fail(kCancelled);
  return fail(guiConnectionStatus(started.error()));
}

void desktopWindow::postRender(std::string message) {
  queue_.post(
      [this, message = std::move(message)] { render(options_.owner->Snapshot(), message); });
}

void desktopWindow::runUpdateCheck() {
  if (!options_.updateCheck) return;
  options_.runTask([this] {
    // Derived from the shutdown signal, so closing the window ends the check before its 15 seconds
    // are up.
    auto [ctx, release] = continuous::WithTimeout(*options_.clock, shutdown_, kUpdateCheckBound);
    cspupdatepolicy::CheckResult result = options_.updateCheck(ctx);
    release();
    queue_.post([this, result = std::move(result)] { showUpdateResult(result); });
  });
}

void desktopWindow::showUpdateResult(cspupdatepolicy::CheckResult result) {
  // The state and the presence of a URL are read here because the result is moved into
  // update_result_ below.
  const std::string state = result.decision.state;
  bool fetch_failed = result.fetch_error.has_value();
  const bool has_url = !result.decision.latest_url.empty();
  {
    std::lock_guard lock(update_mu_);
    update_result_ = std::move(result);
  }
  controls_.updateButtonVisible = false;
  std::string text;
  rgba color = kWindowOrange;
  bool offer_update = false;
  if (state == cspupdatepolicy::kCurrent) {
    if (fetch_failed) text = kFetchFailed;
  } else if (state == cspupdatepolicy::kUpdateAvailable) {
    text = "Eine neuere TW-Link-Version ist verfügbar.";
    offer_update = has_url;
  } else if (state == cspupdatepolicy::kDiscouraged) {
    text = "Diese TW-Link-Version soll nicht mehr verwendet werden.";
    color = kWindowRed;
    offer_update = has_url;
  } else {
    text = fetch_failed ? std::string(kFetchFailed) : "Updatezustand unbekannt.";
    // The failure text is already the whole message; leaving the flag set would put it in front a
    // second time below.
    fetch_failed = false;
  }
  // With a usable older policy both facts are shown: the failed fetch first, then the version's
  // state.
  if (fetch_failed && state != cspupdatepolicy::kCurrent) {
    text = std::string(kFetchFailed) + " " + text;
  }
  controls_.updateText = text;
  controls_.updateColor = color;
  controls_.updateTextVisible = !text.empty();
  controls_.updateButtonVisible = offer_update;
}

// Works from the stored result, not from the button's visibility. An empty or unparsable URL and
// any scheme other than "https" open nothing.
void desktopWindow::pressUpdate() {
  std::string url;
  {
    std::lock_guard lock(update_mu_);
    if (update_result_) url = update_result_->decision.latest_url;
  }
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "https") return;
  if (options_.openURL) options_.openURL(url);
}

void desktopWindow::setCheckUpdates(bool checked) {
  controls_.checkUpdates = checked;
  // Starts from the owner's current settings so that the save changes this one field and keeps the
  // relay host and port.
  relaySettings next = options_.owner->settings();
  next.CheckUpdates = checked;
  // A failed save keeps the owner's settings and is not reported.
  (void)options_.owner->saveSettings(base::Context::Background(), next);
  if (checked) {
    runUpdateCheck();
    return;
  }
  {
    std::lock_guard lock(update_mu_);
    // Forgetting the result also means that pressConnect no longer asks before connecting.
    update_result_.reset();
  }
  controls_.updateTextVisible = false;
  controls_.updateButtonVisible = false;
}

// Blocks in WaitForChange, so it belongs on its own thread. The wait is given just ctx; the
// shutdown signal is looked at when the wait returns, so a caller should end ctx as well.
void desktopWindow::watchRegistry(const base::Context& ctx) {
  uint64_t revision = options_.owner->Snapshot().Revision;
  while (!ctx.Done() && !shutdown_.Done()) {
    linkRuntimeSnapshot snapshot = options_.owner->WaitForChange(ctx, revision);
    if (shutdown_.Done() || ctx.Done()) return;
    // Carrying the returned revision into the next wait keeps the same change from being rendered
    // twice.
    revision = snapshot.Revision;
    queue_.post([this, snapshot = std::move(snapshot)] { render(snapshot, ""); });
  }
}

void desktopWindow::raiseShutdown() { raise_shutdown_(); }

}  // namespace twlink
