#ifndef COMPANION_E2EE_CMD_TW_LINK_MEDIA_SESSION_MEDIA_ENTRY_H_
#define COMPANION_E2EE_CMD_TW_LINK_MEDIA_SESSION_MEDIA_ENTRY_H_

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/files/link_diagnostics.h"
#include "companion-e2ee/cmd/tw-link/media/session_media.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_media.h"
#include "companion-e2ee/cmd/tw-link/sessions/session_registry.h"
#include "companion-e2ee/csplinkruntime/product_session.h"

// The session media as the registry's session entries hold it: opened once per Companion product
// session by the first show that succeeds, closed when the session is reaped or its lifetime
// ends, and then kept, closed, so that the session's later show requests are refused.
namespace twlink {

// The Companion product session whose media a session may show: its current service when that
// is one, or the Companion of a Mobile-mediated service once the product route was chosen. Null
// otherwise.
std::shared_ptr<csplinkruntime::ProductSession> selectedMediaCompanion(guiSession& session);

struct openedMediaReceiver {
  std::shared_ptr<linkMediaReceiver> receiver;
  std::function<void()> release;  // releases the receiver and its viewer bundle
};

// How the media's three programs are opened for a product session, each on the media lifetime.
struct sessionMediaOpeners {
  std::function<base::Result<openedMediaReceiver>(const base::Context& lifetime,
                                                  csplinkruntime::ProductSession& product)>
      receiver;
  std::function<base::Result<std::shared_ptr<mediaWindow>>(const base::Context& lifetime,
                                                           csplinkruntime::ProductSession& product,
                                                           mediaControlHooks hooks)>
      control;
  std::function<base::Result<std::shared_ptr<fileMediaWindow>>(
      const base::Context& lifetime, csplinkruntime::ProductSession& product,
      std::function<base::Result<std::string>(const base::Context&)> connection_file)>
      explorer;
};

// The entry's three media operations, and the broker's face of them.
class sessionMediaHost final : public OwnerMedia {
 public:
  struct Settings {
    sessionMediaOpeners openers;
    std::shared_ptr<continuous::Clock> clock;
    base::RandomSource* random = nullptr;
    // The owner's diagnostics as they are when a media opens; none when empty.
    std::function<std::shared_ptr<linkDiagnostics>()> diagnostics;
  };
  explicit sessionMediaHost(Settings settings) : settings_(std::move(settings)) {}

  base::Status showSelectedMedia(guiSession* session, const base::Context& ctx, bool files);
  void stopMediaVideo(guiSession* session);
  // For the registry's reaper.
  void closeMedia(guiSession& session);

  // OwnerMedia: the broker's sessions are the registry's entries.
  base::Status showSelectedMedia(OwnerSession& session, const base::Context& ctx,
                                 bool files) override;
  void stopMediaVideo(OwnerSession& session) override;
  base::Result<std::string> mediaVideoState(OwnerSession& session,
                                            const base::Context& ctx) override;

 private:
  base::Result<std::shared_ptr<linkSessionMedia>> open(guiSession& session,
                                                       const base::Context& lifetime);

  const Settings settings_;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_MEDIA_SESSION_MEDIA_ENTRY_H_
