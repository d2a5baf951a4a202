#include "companion-e2ee/cmd/tw-link/media/media_explorer_window.h"

#include <chrono>

#include "companion-e2ee/cmd/tw-link/media/media_helpers.h"
#include "companion-e2ee/csplinkruntime/product_media.h"

namespace twlink {
namespace {

constexpr std::chrono::seconds kExplorerStart{40};
constexpr std::string_view kExplorerArchive = "tw-file-explorer.zip";
constexpr std::string_view kExplorerShow = R"({"type":"show"})";

}  // namespace

base::Result<std::shared_ptr<mediaExplorerWindow>> mediaExplorerWindow::newMediaExplorerWindow(
    Setup setup) {
  auto refuse = [&setup] {
    setup.bundle.Remove();
    if (setup.cancel) setup.cancel();
    return base::Fail(cspapplication::ErrMediaSignaling);
  };
  if (setup.lifetime.Done() || setup.bundle.directory.empty() || !setup.config ||
      !setup.archiveCheck) {
    return refuse();
  }
  if (!setup.bundle.check(setup.lifetime) || !setup.archiveCheck(setup.lifetime)) return refuse();
  auto [alive, end] = base::Context::WithCancel(setup.lifetime);
  base::Result<std::shared_ptr<worker::Owner>> owner =
      worker::NewOwner(alive, setup.clock ? setup.clock : continuous::SystemClock());
  if (!owner) {
    end();
    return refuse();
  }
  std::shared_ptr<mediaExplorerWindow> window(new mediaExplorerWindow(std::move(setup)));
  window->alive_ = alive;
  window->end_ = end;
  window->owner_ = std::move(*owner);
  (void)window->runner_.Start([w = window.get()](const base::Context& job) {
    auto [either, stop] = base::Context::WithCancel(job);
    base::Subscription ended = w->alive_.OnDone(stop);
    either.Wait();
    ended.Reset();
    stop();
    if (w->alive_.Done()) w->Close();
  });
  return window;
}

mediaExplorerWindow::~mediaExplorerWindow() {
  Close();
  (void)runner_.Stop(std::chrono::seconds(5));
}

base::Status mediaExplorerWindow::guard(const base::Context& ctx) const {
  if (alive_.Done()) return base::Fail(cspapplication::ErrMediaSignaling);
  TW_RETURN_IF_ERROR(setup_.archiveCheck(ctx));
  return setup_.bundle.check(ctx);
}

base::Status mediaExplorerWindow::Show(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(cspapplication::ErrMediaSignaling);
  base::Result<std::string> config = ctx.Done() || !guard(ctx)
                                         ? base::Result<std::string>(base::Fail("explorer refused"))
                                         : setup_.config(ctx);
  if (!config || config->empty()) {
    owner_->Stop(kExplorerWorker);
    return base::Fail(cspapplication::ErrMediaSignaling);
  }
  std::optional<worker::Status> status = owner_->Status(kExplorerWorker);
  if (!status || status->State != "ready" || current_config_ != *config) {
    owner_->Stop(kExplorerWorker);
    worker::Spec spec{
        .Executable = setup_.bundle.directory + "/" + std::string(kExplorerExecutable),
        .Args = {"--attached-stdio", "--config", *config},
        .Env = setup_.environment,
        .StartTimeout = kExplorerStart};
    if (!owner_->Start(ctx, kExplorerWorker, spec)) {
      owner_->Stop(kExplorerWorker);
      return base::Fail(cspapplication::ErrMediaSignaling);
    }
    current_config_ = *config;
    status = owner_->Status(kExplorerWorker);
  }
  if (!status || status->Generation == 0) return base::Fail(cspapplication::ErrMediaSignaling);
  return owner_->CommandGeneration(ctx, kExplorerWorker, status->Generation, kExplorerShow);
}

void mediaExplorerWindow::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (end_) end_();
  if (setup_.cancel) setup_.cancel();
  owner_->Close();
  setup_.bundle.Remove();
}

base::Result<std::shared_ptr<fileMediaWindow>> openPackagedProductMediaExplorer(
    const base::Context& ctx, csplinkruntime::ProductSession& product,
    std::function<base::Result<std::string>(const base::Context&)> config) {
  if (ctx.Done() || !config) return base::Fail(cspapplication::ErrMediaSignaling);
  std::shared_ptr<const mediaPackageRefresh> refresh;
  if (!packagedMediaResolver(ctx, &product, &refresh) || !refresh) {
    return base::Fail(cspapplication::ErrMediaSignaling);
  }
  return openProductMediaExplorerWith(ctx, product, std::move(config), std::move(refresh));
}

base::Result<std::shared_ptr<fileMediaWindow>> openProductMediaExplorerWith(
    const base::Context& ctx, csplinkruntime::ProductSession& product,
    std::function<base::Result<std::string>(const base::Context&)> config,
    std::shared_ptr<const mediaPackageRefresh> refresh) {
  if (ctx.Done() || !config || !refresh) return base::Fail(cspapplication::ErrMediaSignaling);
  mediaDigest digest{};
  base::Result<base::Bytes> archive = refresh->read(ctx, kExplorerArchive, &digest);
  if (!archive) return base::Fail(cspapplication::ErrMediaSignaling);
  base::Result<explorerBundle> bundle = unpackExplorerBundle(ctx, *archive);
  base::Wipe(*archive);
  if (!bundle) return base::Fail(cspapplication::ErrMediaSignaling);
  base::Result<std::shared_ptr<csplinkruntime::PreparedProductMediaChannel>> channel =
      product.PrepareMediaChannel();
  auto lifetime = channel ? (*channel)->Lifetime(ctx) : base::Fail(channel.error());
  if (!lifetime) {
    bundle->Remove();
    return base::Fail(cspapplication::ErrMediaSignaling);
  }
  auto check = [refresh, digest](const base::Context& c) {
    return refresh->unchanged(c, kExplorerArchive, digest);
  };
  base::Result<std::shared_ptr<mediaExplorerWindow>> window =
      mediaExplorerWindow::newMediaExplorerWindow({.lifetime = lifetime->first,
                                                   .cancel = lifetime->second,
                                                   .bundle = std::move(*bundle),
                                                   .environment = productMediaEnvironment(),
                                                   .config = std::move(config),
                                                   .archiveCheck = check});
  if (!window) return base::Fail(window.error());
  return std::shared_ptr<fileMediaWindow>(std::move(*window));
}

}  // namespace twlink
