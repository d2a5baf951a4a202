#include "companion-e2ee/cmd/tw-link/media/session_media_entry.h"

#include "companion-e2ee/cmd/tw-link/sessions/hybrid_companion.h"

namespace twlink {

std::shared_ptr<csplinkruntime::ProductSession> selectedMediaCompanion(guiSession& session) {
  const std::shared_ptr<linkApplicationSession>& application = session.application();
  return application ? selectedProductCompanion(*application) : nullptr;
}

base::Result<std::shared_ptr<linkSessionMedia>> sessionMediaHost::open(
    guiSession& session, const base::Context& lifetime) {
  std::shared_ptr<csplinkruntime::ProductSession> product = selectedMediaCompanion(session);
  const sessionMediaOpeners& openers = settings_.openers;
  if (!product || !openers.receiver || !openers.control || !openers.explorer) {
    return base::Fail(cspapplication::ErrMediaSignaling);
  }
  // The media outlives the request that opens it: its lifetime comes from the background.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Result<openedMediaReceiver> receiver = openers.receiver(ctx, *product);
  if (!receiver || !receiver->receiver) {
    cancel();
    return base::Fail(cspapplication::ErrMediaSignaling);
  }
  std::shared_ptr<linkMediaReceiver> opened = receiver->receiver;
  auto media = std::make_shared<linkSessionMedia>(sessionMediaParts{
      .ctx = ctx,
      .cancel = cancel,
      .receiver = opened,
      .release = std::move(receiver->release),
      .openFiles =
          [explorer = openers.explorer, product, opened](const base::Context& files_lifetime) {
            return explorer(files_lifetime, *product,
                            [opened](const base::Context& c) { return opened->FileAPIConfig(c); });
          },
      .clock = settings_.clock,
      .random = settings_.random,
      .diagnostics = settings_.diagnostics ? settings_.diagnostics() : nullptr});
  base::Result<std::shared_ptr<mediaWindow>> window =
      openers.control(ctx, *product, media->controlHooks());
  if (!window || !*window) {
    media->close();
    return base::Fail(cspapplication::ErrMediaSignaling);
  }
  media->attachWindow(std::move(*window));
  media->startTasks(lifetime);
  return media;
}

base::Status sessionMediaHost::showSelectedMedia(guiSession* session, const base::Context& ctx,
                                                 bool files) {
  if (session == nullptr || ctx.Done()) return base::Fail(cspapplication::ErrMediaSignaling);
  const base::Context lifetime = session->Lifetime();
  if (!lifetime.CanEnd()) return base::Fail(cspapplication::ErrMediaSignaling);
  std::shared_ptr<linkSessionMedia> media;
  {
    std::lock_guard lock(session->mediaMu());
    if (lifetime.Done()) return base::Fail(cspapplication::ErrMediaSignaling);
    if (!session->mediaLocked()) {
      base::Result<std::shared_ptr<linkSessionMedia>> opened = open(*session, lifetime);
      if (!opened) return base::Fail(opened.error());
      session->mediaLocked() = std::move(*opened);
    }
    media = session->mediaLocked();
    // Held to the end: a second show waits here until the first has opened and shown.
    return files ? media->showFiles(ctx) : media->show(ctx);
  }
}

void sessionMediaHost::stopMediaVideo(guiSession* session) {
  if (session == nullptr) return;
  std::shared_ptr<linkSessionMedia> media;
  {
    std::lock_guard lock(session->mediaMu());
    media = session->mediaLocked();
  }
  if (media) media->stopVideo();
}

void sessionMediaHost::closeMedia(guiSession& session) {
  std::shared_ptr<linkSessionMedia> media;
  {
    std::lock_guard lock(session.mediaMu());
    media = session.mediaLocked();
  }
  if (media) media->close();
}

base::Status sessionMediaHost::showSelectedMedia(OwnerSession& session, const base::Context& ctx,
                                                 bool files) {
  return showSelectedMedia(dynamic_cast<guiSession*>(&session), ctx, files);
}

void sessionMediaHost::stopMediaVideo(OwnerSession& session) {
  stopMediaVideo(dynamic_cast<guiSession*>(&session));
}

base::Result<std::string> sessionMediaHost::mediaVideoState(OwnerSession& session,
                                                            const base::Context& ctx) {
  auto* entry = dynamic_cast<guiSession*>(&session);
  if (entry == nullptr) return std::string("stopped");
  std::shared_ptr<linkSessionMedia> media;
  {
    std::lock_guard lock(entry->mediaMu());
    media = entry->mediaLocked();
  }
  if (!media) return std::string("stopped");
  return media->videoState(ctx);
}

}  // namespace twlink
