#include "companion-e2ee/cmd/tw-link/media/media_control_window.h"

#include "base/jsonrecord/tree.h"
#include "companion-e2ee/cmd/tw-link/media/media_helpers.h"
#include "companion-e2ee/csplinkruntime/product_media.h"

namespace twlink {
namespace {

std::string StateLine(std::string_view payload) {
  return R"({"type":"state","payload":)" + std::string(payload) + "}";
}
constexpr std::string_view kShowLine = R"({"type":"show"})";

}  // namespace

base::Result<std::shared_ptr<mediaControlWindow>> mediaControlWindow::newMediaControlWindow(
    Setup setup) {
  if (setup.lifetime.Done() || setup.executable.empty() || !setup.hooks.command) {
    if (setup.cancel) setup.cancel();
    return base::Fail(cspapplication::ErrMediaSignaling);
  }
  base::Result<std::shared_ptr<worker::Owner>> owner =
      worker::NewOwner(setup.lifetime, setup.clock ? setup.clock : continuous::SystemClock());
  if (!owner) {
    if (setup.cancel) setup.cancel();
    return base::Fail(cspapplication::ErrMediaSignaling);
  }
  std::shared_ptr<mediaControlWindow> window(new mediaControlWindow(std::move(setup)));
  window->owner_ = std::move(*owner);
  // The window ends with its lifetime (the grant's expiry, a channel no longer current).
  (void)window->runner_.Start([w = window.get()](const base::Context& job) {
    auto [either, stop] = base::Context::WithCancel(job);
    base::Subscription ended = w->setup_.lifetime.OnDone(stop);
    either.Wait();
    ended.Reset();
    stop();
    if (w->setup_.lifetime.Done()) w->Close();
  });
  return window;
}

mediaControlWindow::~mediaControlWindow() {
  Close();
  (void)runner_.Stop(std::chrono::seconds(5));
}

void mediaControlWindow::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (setup_.cancel) setup_.cancel();
  owner_->Close();
}

base::Result<mediaPreferences> mediaControlWindow::preferencesLocked() const {
  mediaPreferences preferences =
      setup_.hooks.preferences ? setup_.hooks.preferences() : mediaPreferences{};
  if (preferences.ICEPolicy.empty()) preferences.ICEPolicy = std::string(kIceDirect);
  if (preferences.AudioVolume < 0 || preferences.AudioVolume > kMaxAudioVolume ||
      !validIcePolicy(preferences.ICEPolicy)) {
    return base::Fail(cspapplication::ErrMediaSignaling);
  }
  return preferences;
}

std::optional<uint64_t> mediaControlWindow::readyGenerationLocked() {
  std::optional<worker::Status> status = owner_->Status(kControlWorker);
  if (!status || status->State != "ready") return std::nullopt;
  return status->Generation;
}

base::Status mediaControlWindow::writeLocked(const base::Context& ctx, std::string_view line) {
  std::optional<worker::Status> status = owner_->Status(kControlWorker);
  if (!status || status->Generation == 0) return base::Fail(worker::ErrCommandFailed);
  return owner_->CommandGeneration(ctx, kControlWorker, status->Generation, line);
}

base::Status mediaControlWindow::startLocked(const base::Context& ctx,
                                             const mediaSettings& settings,
                                             const mediaPreferences& preferences,
                                             bool interactive) {
  if (owner_->Status(kControlWorker)) owner_->Stop(kControlWorker);
  worker::Spec spec{.Executable = setup_.executable,
                    .Args = mediaControlArguments(settings, preferences, interactive),
                    .Env = setup_.environment,
                    .EventTypes = {"command"}};
  if (!owner_->Start(ctx, kControlWorker, spec)) {
    owner_->Stop(kControlWorker);
    return base::Fail(cspapplication::ErrMediaSignaling);
  }
  std::optional<uint64_t> generation = readyGenerationLocked();
  std::shared_ptr<worker::EventQueue> events = owner_->Events(kControlWorker);
  if (!generation || !events) return base::Fail(cspapplication::ErrMediaSignaling);
  last_interactive_ = interactive;
  (void)runner_.Start(
      [this, g = *generation, events](const base::Context&) { readEvents(g, events); });
  return base::Ok();
}

base::Status mediaControlWindow::Show(const base::Context& ctx, const mediaSettings& settings,
                                      std::string_view name) {
  std::lock_guard lock(mu_);
  // Every check comes before any stop or start, so that a refusal leaves a running window be.
  if (closed_ || ctx.Done() || !settings.valid())
    return base::Fail(cspapplication::ErrMediaSignaling);
  if (!setup_.guard || !setup_.guard(ctx)) return base::Fail(cspapplication::ErrMediaSignaling);
  const bool interactive = setup_.hooks.interactive && setup_.hooks.interactive();
  base::Result<mediaPreferences> preferences = preferencesLocked();
  if (!preferences || (preferences->Clipboard && !interactive))
    return base::Fail(cspapplication::ErrMediaSignaling);
  if (owner_->Status(kControlWorker) && last_interactive_ != interactive) {
    owner_->Stop(kControlWorker);
  }
  if (!readyGenerationLocked()) {
    TW_RETURN_IF_ERROR(startLocked(ctx, settings, *preferences, interactive));
  }
  const std::string snapshot = jsonrecord::Write(mediaStateSnapshot(settings, *preferences, name));
  TW_RETURN_IF_ERROR(writeLocked(ctx, StateLine(snapshot)));
  return writeLocked(ctx, kShowLine);
}

base::Status mediaControlWindow::UpdateState(const base::Context& ctx,
                                             const mediaSettings& settings, std::string_view name) {
  std::lock_guard lock(mu_);
  if (closed_ || ctx.Done() || !settings.valid())
    return base::Fail(cspapplication::ErrMediaSignaling);
  if (!readyGenerationLocked()) return base::Ok();
  base::Result<mediaPreferences> preferences = preferencesLocked();
  if (!preferences) return base::Fail(cspapplication::ErrMediaSignaling);
  return writeLocked(
      ctx, StateLine(jsonrecord::Write(mediaStateSnapshot(settings, *preferences, name))));
}

base::Status mediaControlWindow::UpdateTelemetry(const base::Context& ctx, std::string_view value) {
  std::lock_guard lock(mu_);
  if (closed_ || ctx.Done() || value.empty() || value.size() > kMaxTelemetryValue) {
    return base::Fail(cspapplication::ErrMediaSignaling);
  }
  base::Result<jsonrecord::Tree> parsed = jsonrecord::ParseStrictTree(value);
  if (!parsed) return base::Fail(cspapplication::ErrMediaSignaling);
  if (!readyGenerationLocked()) return base::Ok();
  return writeLocked(ctx, StateLine(jsonrecord::Encode(*parsed)));
}

void mediaControlWindow::readEvents(uint64_t generation,
                                    const std::shared_ptr<worker::EventQueue>& events) {
  while (std::optional<worker::Event> event = events->Receive(base::Context::Background())) {
    std::optional<worker::Status> status = owner_->Status(kControlWorker);
    if (!status || status->Generation != event->Generation || status->State != "ready") return;
    if (event->Generation == generation && setup_.hooks.command(event->Payload)) continue;
    // A command the session media refused ends the program; the next show starts a new one.
    std::lock_guard lock(mu_);
    status = owner_->Status(kControlWorker);
    if (status && status->Generation == event->Generation) owner_->Stop(kControlWorker);
    return;
  }
}

base::Result<std::shared_ptr<mediaWindow>> openPackagedProductMediaControl(
    const base::Context& ctx, csplinkruntime::ProductSession& product, mediaControlHooks hooks) {
  base::Result<packagedMediaLookup> lookup = packagedMediaResolver(ctx, &product);
  if (!lookup) return base::Fail(cspapplication::ErrMediaSignaling);
  return openProductMediaControlWith(ctx, product, std::move(hooks), *lookup);
}

base::Result<std::shared_ptr<mediaWindow>> openProductMediaControlWith(
    const base::Context& ctx, csplinkruntime::ProductSession& product, mediaControlHooks hooks,
    const packagedMediaLookup& lookup) {
  if (!hooks.command || !hooks.interactive || !lookup)
    return base::Fail(cspapplication::ErrMediaSignaling);
  base::Result<std::filesystem::path> path = lookup(ctx, kStreamControl);
  if (!path) return base::Fail(cspapplication::ErrMediaSignaling);
  base::Result<std::shared_ptr<csplinkruntime::PreparedProductMediaChannel>> channel =
      product.PrepareMediaChannel();
  if (!channel) return base::Fail(cspapplication::ErrMediaSignaling);
  auto lifetime = (*channel)->Lifetime(ctx);
  if (!lifetime) return base::Fail(cspapplication::ErrMediaSignaling);
  auto [alive, cancel] = *lifetime;
  mediaControlWindow::Setup setup{
      .lifetime = alive,
      .cancel = cancel,
      .executable = path->string(),
      .environment = productMediaEnvironment(),
      .guard = [lookup, resolved = *path, alive](const base::Context& c) -> base::Status {
        base::Result<std::filesystem::path> again = lookup(c, kStreamControl);
        if (!again || *again != resolved || alive.Done())
          return base::Fail(cspapplication::ErrMediaSignaling);
        return base::Ok();
      },
      .hooks = std::move(hooks)};
  base::Result<std::shared_ptr<mediaControlWindow>> window =
      mediaControlWindow::newMediaControlWindow(std::move(setup));
  if (!window) return base::Fail(window.error());
  return std::shared_ptr<mediaWindow>(std::move(*window));
}

}  // namespace twlink
