#ifndef COMPANION_E2EE_CMD_TW_LINK_OWNER_OWNER_MEDIA_H_
#define COMPANION_E2EE_CMD_TW_LINK_OWNER_OWNER_MEDIA_H_

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_session.h"

namespace twlink {

// The picture and files of the owner's sessions, as the broker's media operation reaches them.
// The session media implements it; each call takes the session's media locks itself, so the
// broker calls it holding neither a session's execution lock nor its own.
class OwnerMedia {
 public:
  virtual ~OwnerMedia() = default;
  // Opens the session's media when it has none yet, then shows its picture or, with `files`,
  // its file explorer.
  virtual base::Status showSelectedMedia(OwnerSession& session, const base::Context& ctx,
                                         bool files) = 0;
  // Stops the session's video stream, if it has one.
  virtual void stopMediaVideo(OwnerSession& session) = 0;
  // The receiver's state of the video stream while the session's media is open, else "stopped".
  virtual base::Result<std::string> mediaVideoState(OwnerSession& session,
                                                    const base::Context& ctx) = 0;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_OWNER_OWNER_MEDIA_H_
