#include <chrono>

#include "base/jsonrecord/record.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_ipc_reply.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_media.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace twlink {
namespace {

// What the media windows may take for one request, opening the media included.
constexpr std::chrono::seconds kMediaBound{45};

struct mediaReply {
  std::string state;
  std::string video;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("state", &mediaReply::state),
      jsonrecord::Member("video", &mediaReply::video),
  };
};

// Carries out one media action and reads the video state after it, all on `ctx`.
base::Result<std::string> RunMediaAction(OwnerMedia* media, OwnerSession& session,
                                         std::string_view action, const base::Context& ctx) {
  if (action == "show" || action == "files") {
    if (media == nullptr) return base::Fail("media unavailable");
    TW_RETURN_IF_ERROR(media->showSelectedMedia(session, ctx, action == "files"));
  } else if (action == "stop" && media != nullptr) {
    media->stopMediaVideo(session);
  }
  if (media == nullptr) return std::string("stopped");
  return media->mediaVideoState(session, ctx);
}

}  // namespace

agentBroker::AfterDelivery agentBroker::handleMedia(const agentIPCRequest& request,
                                                    base::Writer& out) {
  const std::string& action = request.media_action;
  if (action != "show" && action != "files" && action != "stop" && action != "status") {
    writeRejected(out, "rejected", "invalid_media_action");
    return {};
  }
  base::Result<std::shared_ptr<OwnerSession>> session = selectedSession(request.session_id);
  if (!session) {
    writeRejected(out, "unavailable", "media_session_unavailable");
    return {};
  }
  continuous::Clock& clock = settings_.clock ? *settings_.clock : *continuous::SystemClock();
  auto [ctx, cancel] = continuous::WithTimeout(clock, base::Context::Background(), kMediaBound);
  base::Result<std::string> video = RunMediaAction(settings_.media, **session, action, ctx);
  cancel();
  if (!video) {
    writeRejected(out, "unavailable", "media_operation_failed");
  } else {
    writeAgentJSON(out, mediaReply{.state = "completed", .video = *video});
  }
  return {};
}

}  // namespace twlink
