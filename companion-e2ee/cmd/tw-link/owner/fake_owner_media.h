#ifndef COMPANION_E2EE_CMD_TW_LINK_OWNER_FAKE_OWNER_MEDIA_H_
#define COMPANION_E2EE_CMD_TW_LINK_OWNER_FAKE_OWNER_MEDIA_H_

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "companion-e2ee/cmd/tw-link/owner/owner_media.h"

namespace twlink {

// Session media that records what the broker asks of it and answers as scripted: a show opens
// the media and starts its video, a stop stops it.
class FakeOwnerMedia : public OwnerMedia {
 public:
  // The result of every show; success until set.
  void SetShow(base::Status result) {
    std::lock_guard lock(mu_);
    show_ = std::move(result);
  }
  // Runs inside every show with its context, before its result is given.
  void WhileShowing(std::function<void(const base::Context&)> during) {
    std::lock_guard lock(mu_);
    during_ = std::move(during);
  }
  // "show", "files" or "stop" with the session's registry ID, in the order asked.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  base::Status showSelectedMedia(OwnerSession& session, const base::Context& ctx,
                                 bool files) override {
    std::function<void(const base::Context&)> during;
    {
      std::lock_guard lock(mu_);
      calls_.push_back((files ? "files " : "show ") + session.Fields().ID);
      during = during_;
    }
    if (during) during(ctx);
    std::lock_guard lock(mu_);
    if (ctx.Done()) return base::Fail(*ctx.Err());
    if (show_ && !files) video_ = "running";
    if (show_) open_ = true;
    return show_;
  }
  void stopMediaVideo(OwnerSession& session) override {
    std::lock_guard lock(mu_);
    calls_.push_back("stop " + session.Fields().ID);
    if (open_) video_ = "stopped";
  }
  base::Result<std::string> mediaVideoState(OwnerSession&, const base::Context& ctx) override {
    std::lock_guard lock(mu_);
    if (ctx.Done()) return base::Fail(*ctx.Err());
    return open_ ? video_ : std::string("stopped");
  }

 private:
  std::mutex mu_;
  base::Status show_;
  std::function<void(const base::Context&)> during_;
  std::vector<std::string> calls_;
  bool open_ = false;
  std::string video_ = "stopped";
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_OWNER_FAKE_OWNER_MEDIA_H_
