#ifndef COMPANION_E2EE_CMD_TW_LINK_TRANSFER_CAPTURE_H_
#define COMPANION_E2EE_CMD_TW_LINK_TRANSFER_CAPTURE_H_

// Capture: one still picture from the Mobile's camera stored as a new, verified JPEG file. The
// routine runs in the owner (the `capture` command, capture_command.h, asks it) and drives the
// Mobile through canonical calls of the selected session, releasing the picture's artifact on the
// Mobile on every way out once it exists.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/sessions/application_session.h"
#include "streaming-worker/continuous/clock.h"

namespace twlink {

// One request to the session's API: ("GET", "/v1/discovery", "") or ("POST", "/v1/calls", call).
using captureRequester = std::function<base::Result<std::string>(
    std::string_view method, std::string_view path, std::string_view body)>;

// The owner's routine over `session`; the caller has checked target, format and the absolute path.
base::Status captureWithApplication(linkApplicationSession* session, std::string_view target,
                                    std::string_view format, const std::string& output,
                                    base::Writer& out,
                                    const std::shared_ptr<continuous::Clock>& clock = nullptr);

base::Status captureWithRequester(const captureRequester& requester, std::string_view target,
                                  std::string_view format, const std::string& output,
                                  base::Writer& out, continuous::Clock& clock);

base::Result<std::string> captureRequestID();
base::Status releaseCapturedArtifactChecked(const captureRequester& requester,
                                            std::string_view reference);
bool validCaptureContext(std::string_view context);
// Writes `data` as a new file at `path`; an existing file is never replaced.
base::Status writeCapturedImage(const std::string& path, std::string_view data);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_TRANSFER_CAPTURE_H_
