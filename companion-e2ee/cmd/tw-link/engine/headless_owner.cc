#include "companion-e2ee/cmd/tw-link/engine/headless_owner.h"

#include <signal.h>
#include <unistd.h>

#include <tuple>
#include <utility>

#include "base/job_runner.h"
#include "base/stop_signals.h"
#include "companion-e2ee/cmd/tw-link/engine/connection_engine.h"
#include "companion-e2ee/cmd/tw-link/files/link_settings.h"
#include "companion-e2ee/cmd/tw-link/gui/mobile_lan_route.h"
#include "companion-e2ee/cmd/tw-link/owner/gui_token.h"
#include "streaming-worker/continuous/io_deadline.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace twlink {

ownerStopSignals::ownerStopSignals()
    : stop_({SIGINT, SIGTERM}), watcher_(base::Context::Background()) {
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
}

base::Status ownerStopSignals::start() {
  // The job's context ends when the watcher stops, which ends the wait.
  return watcher_.Start([this](const base::Context& job) {
    if (stop_.Wait(job)) cancel_();
  });
}

ownedApplicationServer::~ownedApplicationServer() { Close(); }

void ownedApplicationServer::Close() {
  if (closed_ || !manager_) return;
  closed_ = true;
  auto [bounded, release] = continuous::WithTimeout(*continuous::SystemClock(),
                                                    base::Context::Background(), kOwnedCloseBound);
  (void)manager_->Close(bounded);
  release();
}

base::Result<std::unique_ptr<ownedApplicationServer>> startOwnedApplication(
    std::shared_ptr<linkApplicationSession> application, std::string_view store) {
  return startOwnedApplicationWith(std::move(application), store, {});
}

base::Result<std::unique_ptr<ownedApplicationServer>> startOwnedApplicationWith(
    std::shared_ptr<linkApplicationSession> application, std::string_view store,
    const ownedApplicationOptions& options) {
  if (!application) return base::Fail(ErrOwnedApplication);
  std::unique_ptr<ownedApplicationServer> server(new ownedApplicationServer());
  ownedApplicationServer* raw = server.get();
  // The registry calls this with its own context for the one session it serves.
  linkRuntime::Launcher launcher =
      [raw, application](const base::Context& lifetime,
                         const guiLaunchRequest&) -> base::Result<std::shared_ptr<guiSession>> {
    auto done = std::make_shared<sessionEnd>();
    raw->ended_ = lifetime;
    raw->on_cancel_ = lifetime.OnDone([done] { done->Deliver(base::Ok()); });
    raw->on_terminal_ = application->Done().OnDone([done] { done->Deliver(base::Ok()); });
    TW_ASSIGN_OR_RETURN(std::string id, guiRandomToken(15));
    const linkIdentity identity = application->Identity();
    return std::make_shared<guiSession>(
        guiSessionStart{.fields = {.ID = id,
                                   .SessionID = identity.SessionID,
                                   .Endpoint = identity.Endpoint,
                                   .ComputerID = endpointComputerID(identity.Endpoint),
                                   .Transport = identity.Transport,
                                   .ExpiresAt = identity.ExpiresAt},
                        .Grant = "active",
                        .StartedAt = continuous::SystemWallClock().Now(),
                        .application = application,
                        .done = done});
  };
  TW_ASSIGN_OR_RETURN(
      server->manager_,
      newGUIManager(
          store, std::move(launcher),
          guiManagerOptions{
              .failureCode = [](const base::Error& err) { return linkConnectionFailureCode(err); },
              .media = options.media}));
  agentBroker& agent = server->manager_->agent();
  base::Status bound =
      options.socketPath.empty() ? agent.start() : agent.startAt(options.socketPath);
  if (!bound) {
    return base::Fail(base::Wrap(std::string(kOwnerAlreadyRunning) + ": %w", bound.error()));
  }
  // Bound: no other owner of the user runs, so what one left staged is nobody's.
  removeStaleMobileLANStaging(store);
  base::Result<std::shared_ptr<guiSession>> registered =
      server->manager_->startContext(base::Context::Background(), guiLaunchRequest{});
  if (!registered) {
    agent.close();
    server->closed_ = true;
    return base::Fail(registered.error());
  }
  server->session_ = *registered;
  return server;
}

base::Status ownedConnectCommand(std::span<const std::string> args, base::Reader& in,
                                 base::Writer& out) {
  return ownedConnectCommandWith(args, PasswordInput{.stream = &in, .fd = STDIN_FILENO}, out,
                                 programConnectionEngineSeams(), {});
}

base::Status ownedConnectCommandWith(std::span<const std::string> args, PasswordInput in,
                                     base::Writer& out, const connectionEngineSeams& seams,
                                     const ownedApplicationOptions& options, base::Writer* err) {
  ownerStopSignals stop;
  TW_RETURN_IF_ERROR(stop.start());
  // The engine's wait also ends when the registry ends the session: a disconnect whose end the
  // endpoint never confirmed (its transport gone) leaves no terminal signal to wait for.
  auto [ctx, end_engine] = base::Context::WithCancel(stop.context());
  base::Subscription on_registry_end;
  std::unique_ptr<ownedApplicationServer> owner;
  const std::string store = defaultStoreRoot();
  base::Status result = connectWithContextManagedWith(
      ctx, args, in, out, nullptr,
      [&](const std::shared_ptr<linkApplicationSession>& session) -> base::Status {
        TW_ASSIGN_OR_RETURN(owner, startOwnedApplicationWith(session, store, options));
        on_registry_end = owner->ended().OnDone(end_engine);
        const std::string line = std::string(kReadyLine) + "\n";
        (void)out.Write(base::AsBytes(line));
        return base::Ok();
      },
      {}, seams, err);
  on_registry_end = base::Subscription();
  end_engine();
  if (owner) owner->Close();
  return result;
}

}  // namespace twlink
