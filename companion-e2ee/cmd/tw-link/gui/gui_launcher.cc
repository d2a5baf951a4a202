#include "companion-e2ee/cmd/tw-link/gui/gui_launcher.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "companion-e2ee/cmd/tw-link/gui/gui_launch_failure.h"
#include "companion-e2ee/cmd/tw-link/owner/gui_token.h"
#include "companion-e2ee/cmd/tw-link/products/product_passphrase.h"
#include "companion-e2ee/cmd/tw-link/sessions/hybrid_companion.h"
#include "companion-e2ee/internal/portableroot/portableroot.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace twlink {

namespace {

// Standard output of the in-process connect routine: the owner shows none of it.
class discardWriter final : public base::Writer {
 public:
  base::IoResult Write(base::ByteSpan data) override {
    return {static_cast<int64_t>(data.size()), std::nullopt};
  }
};

// What one connection task hands the launcher that waits for it: the session once, then the
// connection's result. The task is the only sender and never waits to deliver.
class launchHandoff {
 public:
  explicit launchHandoff(std::shared_ptr<sessionEnd> done) : done_(std::move(done)) {}

  void offer(std::shared_ptr<linkApplicationSession> session) {
    {
      std::lock_guard lock(mu_);
      if (offered_) return;
      offered_ = true;
      session_ = std::move(session);
    }
    changed_.notify_all();
  }
  // The connection has ended: the result goes to the waiting launcher and to the session's end.
  void finish(base::Status result) {
    {
      std::lock_guard lock(mu_);
      result_ = result;
    }
    changed_.notify_all();
    done_->Deliver(std::move(result));
  }

  struct outcome {
    // A session was handed over, or the connection ended without one; `session` may be null.
    bool offered = false;
    std::shared_ptr<linkApplicationSession> session;
    std::optional<base::Error> err;
    bool timedOut = false;
  };
  // The first of: `ctx` ending, `bound` ending (the start's time bound), a result, a session.
  outcome wait(const base::Context& ctx, const base::Context& bound) {
    auto wake = [this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    };
    base::Subscription ended = ctx.OnDone(wake);
    base::Subscription expired = bound.OnDone(wake);
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return ctx.Done() || bound.Done() || result_ || offered_; });
    if (ctx.Done()) return {.err = *ctx.Err()};
    if (offered_) return {.offered = true, .session = session_};
    // A connection that ended well without a session produced none: never a success.
    if (result_ && *result_) return {.offered = true};
    if (result_) return {.err = result_->error()};
    return {.timedOut = true};
  }

  const std::shared_ptr<sessionEnd>& done() const { return done_; }

 private:
  const std::shared_ptr<sessionEnd> done_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool offered_ = false;
  std::shared_ptr<linkApplicationSession> session_;
  std::optional<base::Status> result_;
};

class productRoutesOfPackage final : public companionProductRoutes {
 public:
  base::Status connectProductByLAN(const base::Context& ctx,
                                   const twlinkproducts::productRouteRequest& request) override {
    return twlinkproducts::connectProductByLAN(ctx, request);
  }
  base::Status connectProductByInvitation(
      const base::Context& ctx, const twlinkproducts::productRouteRequest& request) override {
    return twlinkproducts::connectProductByInvitation(ctx, request);
  }
  base::Status connectProductByAccess(const base::Context& ctx,
                                      const twlinkproducts::productRouteRequest& request) override {
    return twlinkproducts::connectProductByAccess(ctx, request);
  }
};

std::string passphrasePath(std::string_view store_root) {
  return std::string(store_root) + "/" + std::string(twlinkproducts::kProductPassphraseFile);
}

// A failure of the running Mobile connection: a time-out by its deadline or its words, any
// other by its text.
base::Error classifyMobileFailure(const base::Error& err) {
  if (base::Is(err, base::ErrDeadlineExceeded) ||
      err.Message().find("timed out") != std::string::npos) {
    return newGUILaunchFailure("timeout", err);
  }
  return classifyGUIChildFailure(err.Message(), err);
}

// The request's one invitation check, when it has one.
std::vector<linkInvitationCheck> invitationChecks(const guiLaunchRequest& request) {
  if (!request.InvitationValid) return {};
  return {request.InvitationValid};
}

}  // namespace

std::shared_ptr<companionProductRoutes> productRoutes() {
  return std::make_shared<productRoutesOfPackage>();
}

guiLauncher::guiLauncher(guiLauncherSeams seams)
    : seams_([&] {
        if (!seams.companion) seams.companion = productRoutes();
        if (!seams.packageRoot) {
          seams.packageRoot = [] { return portableroot::Current().value_or(std::string()); };
        }
        return std::move(seams);
      }()) {}

guiLauncher::~guiLauncher() { (void)runner_.Stop(base::JobRunner::kStopBound); }

base::Result<std::shared_ptr<guiSession>> guiLauncher::sessionFor(
    const guiLaunchRequest& request, const std::shared_ptr<linkApplicationSession>& application,
    std::shared_ptr<sessionEnd> done, bool comparison_code) {
  TW_ASSIGN_OR_RETURN(std::string id, guiRandomToken(kLocalSessionIDBytes, *seams_.random));
  const linkIdentity identity = application->Identity();
  guiSessionStart start{.fields = {.ID = std::move(id),
                                   .SessionID = identity.SessionID,
                                   .Endpoint = identity.Endpoint,
                                   .ComputerID = request.ComputerID,
                                   .Transport = identity.Transport,
                                   .ExpiresAt = identity.ExpiresAt},
                        .Grant = "active",
                        .ComparisonCode = comparison_code ? identity.ComparisonCode : std::string(),
                        .StartedAt = seams_.wall->Now(),
                        .application = application,
                        .done = std::move(done)};
  return std::make_shared<guiSession>(std::move(start));
}

base::Result<std::shared_ptr<guiSession>> guiLauncher::launchLinkRuntime(
    const base::Context& ctx, const guiLaunchRequest& request) {
  const bool lan_material = !request.LANDiscovery.empty() || !request.LANAuthentication.empty() ||
                            request.LANFallbackRelay;
  if (request.Descriptor.empty() ? lan_material : request.EndpointType != "mobile") {
    return base::Fail(ErrLANRouteDescriptor);
  }
  if (request.ComputerID.empty()) return base::Fail(ErrComputerIDRequired);
  TW_RETURN_IF_ERROR(
      twlinkproducts::ensureMobileRoutingStore(request.StoreRoot, seams_.packageRoot()));
  if (request.EndpointType == "companion") return launchDirectCompanionRuntime(ctx, request);

  std::function<void()> cleanup = [] {};
  base::Result<std::vector<std::string>> args = mobileArguments(request, cleanup);
  if (!args) return base::Fail(args.error());
  if (!seams_.connect) {
    cleanup();
    return base::Fail(ErrConnectRoutineUnavailable);
  }
  return launchMobile(ctx, request, std::move(*args), std::move(cleanup));
}

base::Result<std::vector<std::string>> guiLauncher::mobileArguments(
    const guiLaunchRequest& request, std::function<void()>& cleanup) {
  std::vector<std::string> args{
      "--store",       request.StoreRoot,  "--endpoint-type", request.EndpointType,
      "--computer-id", request.ComputerID, "--password-stdin"};
  if (request.EndpointType == "mobile" && request.InvitationRoute) {
    if (request.RelayAddress.empty()) return base::Fail(ErrMobileInvitationRoute);
    args.insert(args.end(), {"--invitation-relay", request.RelayAddress});
  }
  if (!request.Descriptor.empty()) {
    if (!seams_.lanStaging) return base::Fail(ErrLANStagingUnavailable);
    TW_ASSIGN_OR_RETURN(stagedMobileLAN staged,
                        seams_.lanStaging->stageMobileLANArguments(request));
    args = std::move(staged.args);
    if (staged.cleanup) cleanup = std::move(staged.cleanup);
  }
  if (request.EndpointType == "mobile") {
    base::Result<std::string> passphrase = twlinkproducts::ensureMobileProductPassphrase(
        passphrasePath(request.StoreRoot), *seams_.random);
    if (!passphrase) {
      cleanup();
      return base::Fail(passphrase.error());
    }
    args.insert(args.end(),
                {"--mobile-companion-product-lazy", "--product-passphrase-file", *passphrase});
  }
  return args;
}

base::Result<std::shared_ptr<guiSession>> guiLauncher::launchMobile(const base::Context& ctx,
                                                                    const guiLaunchRequest& request,
                                                                    std::vector<std::string> args,
                                                                    std::function<void()> cleanup) {
  base::SecureBytes line(request.Password.begin(), request.Password.end());
  line.push_back('\n');
  auto input = std::make_shared<secretInput>(std::move(line));
  auto handoff = std::make_shared<launchHandoff>(std::make_shared<sessionEnd>());
  linkSessionCallback on_session = [ctx, handoff, input, recovery = request.MobileRecovery](
                                       const std::shared_ptr<linkApplicationSession>& session) {
    if (session && recovery) {
      if (auto hybrid =
              std::dynamic_pointer_cast<hybridCompanionService>(session->currentService())) {
        hybrid->setPreparedRecoveryDecision(recovery);
      }
    }
    if (ctx.Done()) return base::Status(base::Fail(*ctx.Err()));
    handoff->offer(session);
    input->Wipe();
    return base::Ok();
  };
  base::Status started =
      runner_.Start(ctx, [connect = seams_.connect, args = std::move(args), input, handoff,
                          diagnostics = request.Diagnostics, checks = invitationChecks(request),
                          on_session = std::move(on_session), cleanup](const base::Context& task) {
        discardWriter out;
        base::Status result = connect->connectWithContextManaged(
            task, args, *input, out, diagnostics.get(), on_session, checks);
        input->Wipe();
        cleanup();
        handoff->finish(std::move(result));
      });
  if (!started) {
    input->Wipe();
    cleanup();
    return base::Fail(started.error());
  }

  auto [bound, release_bound] = continuous::WithTimeout(*seams_.clock, ctx, kMobileLaunchBound);
  launchHandoff::outcome got = handoff->wait(ctx, bound);
  release_bound();
  if (got.timedOut) got.err = ErrLinkConnectionTimedOut;
  if (got.offered && !got.session) got.err = ErrInvalidApplicationSession;
  if (got.err) return base::Fail(classifyMobileFailure(*got.err));
  return sessionFor(request, got.session, handoff->done(), /*comparison_code=*/true);
}

base::Result<std::shared_ptr<guiSession>> guiLauncher::launchDirectCompanionRuntime(
    const base::Context& ctx, const guiLaunchRequest& request) {
  if (!request.Compare) return base::Fail(ErrCompanionComparison);
  TW_ASSIGN_OR_RETURN(std::string path, twlinkproducts::ensureMobileProductPassphrase(
                                            passphrasePath(request.StoreRoot), *seams_.random));
  TW_ASSIGN_OR_RETURN(base::SecureBytes passphrase,
                      twlinkproducts::loadMobileProductPassphrase(path, false, *seams_.random));

  auto [task_ctx, cancel_task] = base::Context::WithCancel(ctx);
  auto handoff = std::make_shared<launchHandoff>(std::make_shared<sessionEnd>());
  // The copies live in the route request, which the task owns and wipes.
  auto route = std::make_shared<twlinkproducts::productRouteRequest>();
  route->computerID = request.ComputerID;
  route->accessCode.assign(request.Password.begin(), request.Password.end());
  route->passphrase.assign(passphrase.begin(), passphrase.end());
  route->agentDisplayName = std::string(kCompanionAgentName);
  route->compare = request.Compare;
  std::weak_ptr<twlinkproducts::productRouteRequest> weak_route = route;
  auto wipe = [](twlinkproducts::productRouteRequest& held) {
    base::Wipe(held.accessCode);
    base::Wipe(held.passphrase);
  };
  route->onSession = [task_ctx, handoff, weak_route,
                      wipe](const std::shared_ptr<linkApplicationSession>& session) {
    if (auto held = weak_route.lock()) wipe(*held);
    if (task_ctx.Done()) return base::Status(base::Fail(*task_ctx.Err()));
    handoff->offer(session);
    return base::Ok();
  };
  enum class via { lan, invitation, access };
  via chosen = via::access;
  if (!request.LANAddress.empty()) {
    chosen = via::lan;
    route->address = request.LANAddress;
    route->invitationChecks = invitationChecks(request);
  } else if (request.InvitationRoute) {
    chosen = via::invitation;
    route->address = request.RelayAddress;
    route->recovery = request.Reconcile;
    route->invitationChecks = invitationChecks(request);
  } else {
    route->recovery = request.Reconcile;
  }
  base::Status started = runner_.Start(task_ctx, [routes = seams_.companion, route, chosen, handoff,
                                                  wipe, cancel_task](const base::Context& task) {
    base::Status result = chosen == via::lan ? routes->connectProductByLAN(task, *route)
                          : chosen == via::invitation
                              ? routes->connectProductByInvitation(task, *route)
                              : routes->connectProductByAccess(task, *route);
    handoff->finish(std::move(result));
    wipe(*route);
    cancel_task();
  });
  if (!started) {
    cancel_task();
    return base::Fail(started.error());
  }

  auto [bound, release_bound] = continuous::WithTimeout(*seams_.clock, ctx, kCompanionLaunchBound);
  launchHandoff::outcome got = handoff->wait(ctx, bound);
  release_bound();
  if (got.timedOut) got.err = ErrCompanionConnectionTimedOut;
  if (got.offered && !got.session) got.err = ErrCompanionApplicationSession;
  if (got.err) {
    cancel_task();
    return base::Fail(classifyGUIChildFailure(got.err->Message(), *got.err));
  }
  base::Result<std::shared_ptr<guiSession>> session =
      sessionFor(request, got.session, handoff->done(), /*comparison_code=*/false);
  if (!session) cancel_task();
  return session;
}

}  // namespace twlink
