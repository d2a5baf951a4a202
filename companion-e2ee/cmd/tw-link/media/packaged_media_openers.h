#ifndef COMPANION_E2EE_CMD_TW_LINK_MEDIA_PACKAGED_MEDIA_OPENERS_H_
#define COMPANION_E2EE_CMD_TW_LINK_MEDIA_PACKAGED_MEDIA_OPENERS_H_

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/media/media_helpers.h"
#include "companion-e2ee/cmd/tw-link/media/session_media_entry.h"
#include "companion-e2ee/csplinkruntime/product_session.h"

// How an owner opens the media of a Companion product session: every program taken from the
// product package beside the running link program, verified under the release that the session
// itself verifies, and run on the session's media channel.
namespace twlink {

// The stream receiver of `product` on the media lifetime `ctx`: the helpers resolved through the
// running program's package, the viewer's bundle prepared, the session's media channel prepared
// and the receiver opened on it in file-API mode. Its release closes the receiver, ends the
// channel's lifetime and removes the bundle. Every refusal is the shared media refusal, with
// whatever was made already released.
base::Result<openedMediaReceiver> openPackagedProductMediaReceiver(
    const base::Context& ctx, csplinkruntime::ProductSession& product);
// The same with the helpers found through `lookup`.
base::Result<openedMediaReceiver> openProductMediaReceiverWith(
    const base::Context& ctx, csplinkruntime::ProductSession& product,
    const packagedMediaLookup& lookup);

// The receiver, control window and explorer of the running program's package.
sessionMediaOpeners packagedMediaOpeners();

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_MEDIA_PACKAGED_MEDIA_OPENERS_H_
