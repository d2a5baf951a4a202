#include "companion-e2ee/cmd/tw-link/media/packaged_media_openers.h"

#include <memory>
#include <utility>

#include "companion-e2ee/cmd/tw-link/media/media_control_window.h"
#include "companion-e2ee/cmd/tw-link/media/media_explorer_window.h"
#include "companion-e2ee/cspapplication/media_signal.h"
#include "companion-e2ee/csplinkruntime/product_media.h"

namespace twlink {

base::Result<openedMediaReceiver> openPackagedProductMediaReceiver(
    const base::Context& ctx, csplinkruntime::ProductSession& product) {
  base::Result<packagedMediaLookup> lookup = packagedMediaResolver(ctx, &product);
  if (!lookup) return base::Fail(cspapplication::ErrMediaSignaling);
  return openProductMediaReceiverWith(ctx, product, *lookup);
}

base::Result<openedMediaReceiver> openProductMediaReceiverWith(
    const base::Context& ctx, csplinkruntime::ProductSession& product,
    const packagedMediaLookup& lookup) {
  if (ctx.Done() || !lookup) return base::Fail(cspapplication::ErrMediaSignaling);
  base::Result<mediaReceiverStart> prepared = prepareMediaReceiverStart(ctx, lookup);
  if (!prepared || !prepared->bundle) return base::Fail(cspapplication::ErrMediaSignaling);
  // Shared by the guard, which the receiver runs before each stream's worker start, and the
  // release; the bundle goes with the release or with the first failure below.
  auto start = std::make_shared<const mediaReceiverStart>(std::move(*prepared));
  auto refuse = [&start] {
    start->bundle->close();
    return base::Fail(cspapplication::ErrMediaSignaling);
  };
  base::Result<std::shared_ptr<csplinkruntime::PreparedProductMediaChannel>> channel =
      product.PrepareMediaChannel();
  if (!channel || !*channel) return refuse();
  const worker::Spec spec{
      .Executable = start->receiver.string(), .Args = start->arguments, .Env = start->environment};
  // The media lifetime bounds every later lookup of the guard: once it has ended, nothing starts.
  base::Result<csplinkruntime::PreparedProductMediaChannel::OpenedReceiver> opened =
      (*channel)->OpenReceiver(
          ctx, spec, [start, lookup, ctx]() -> base::Status { return start->guard(ctx, lookup); });
  if (!opened || !opened->receiver) return refuse();
  std::function<void()> release = [close = opened->close, start] {
    if (close) close();
    start->bundle->close();
  };
  if (!opened->receiver->EnableFileAPI()) {
    release();
    return base::Fail(cspapplication::ErrMediaSignaling);
  }
  return openedMediaReceiver{.receiver = receiverMedia(opened->receiver),
                             .release = std::move(release)};
}

sessionMediaOpeners packagedMediaOpeners() {
  return sessionMediaOpeners{.receiver = openPackagedProductMediaReceiver,
                             .control = openPackagedProductMediaControl,
                             .explorer = openPackagedProductMediaExplorer};
}

}  // namespace twlink
