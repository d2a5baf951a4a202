/*
 * Connects the desktop window's two interfaces to the code that does the work: one adapter
 * forwards window calls to the GUI manager, its session runtime, its agent and the session media,
 * and the other turns a Wormhole code into a receivedInvitation. Callers get both through the
 * factory functions at the end, since the classes are local to this source. The owner keeps no
 * session state and looks each session up by ID per call; its one lock orders settings saves. The
 * receiver holds just its rendezvous string, so each receive stands alone.
 */
#include "companion-e2ee/cmd/tw-link/window/window_owner.h"

#include <mutex>

#include "companion-e2ee/cmd/tw-link/gui/gui_manager.h"
#include "companion-e2ee/cmd/tw-link/gui/mobile_lan_route.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_media.h"
#include "companion-e2ee/cspwormhole/code.h"
#include "companion-e2ee/cspwormhole/invitation.h"

namespace twlink {

namespace {

// Returned both when there is no media object and when the ID matches no session, so a caller
// cannot tell the two apart by this error.
inline const base::Error& ErrNoSessionMedia = base::Sentinel("session media unavailable");

class managerOwner final : public windowOwner {
 public:
  managerOwner(guiManager& manager, std::shared_ptr<OwnerMedia> media)
      : manager_(manager), media_(std::move(media)) {}

  linkRuntimeSnapshot Snapshot() override { return manager_.runtime().Snapshot(); }
  linkRuntimeSnapshot WaitForChange(const base::Context& ctx, uint64_t revision) override {
    return manager_.runtime().WaitForChange(ctx, revision);
  }
  base::Status startContext(const base::Context& ctx, guiLaunchRequest request) override {
    // The started session is dropped here and the caller learns just success or the error; the
    // window follows sessions through snapshots and IDs.
    base::Result<std::shared_ptr<guiSession>> started =
        manager_.startContext(ctx, std::move(request));
    if (!started) return base::Fail(started.error());
    return base::Ok();
  }
  bool Disconnect(std::string_view id) override { return manager_.Disconnect(id); }
  base::Status Handover(const base::Context& ctx, std::string_view id) override {
    return manager_.Handover(ctx, id);
  }

  relaySettings settings() override { return manager_.settings(); }
  base::Status saveSettings(const base::Context& attempt, const relaySettings& settings) override {
    // Taken before the check, so an attempt that ends while waiting behind another save fails
    // without writing. Holding it to the end also keeps file and memory in step: with overlapping
    // saves A then B, both end up holding B.
    std::lock_guard lock(save_mu_);
    if (attempt.Done()) return base::Fail(*attempt.Err());
    if (base::Status saved = saveRelaySettings(manager_.settingsPath(), settings); !saved) {
      return saved;
    }
    // Comes after the write, so a failed save leaves the manager on its previous settings.
    manager_.setSettings(settings);
    return base::Ok();
  }

  bool pendingMobileLAN(std::string_view endpoint_type, std::string_view computer_id) override {
    return manager_.agent().pendingMobileLAN(endpoint_type, computer_id);
  }
  std::optional<base::Result<guiLaunchRequest>> preparedHumanLANRequest(
      std::string_view endpoint_type, std::string_view computer_id,
      base::ByteSpan password) override {
    // The twlink:: qualifier is needed: inside this method the bare name finds the member itself,
    // which hides the free function.
    preparedHumanLAN prepared = twlink::preparedHumanLANRequest(
        manager_.agent(), endpoint_type, computer_id,
        base::SecureBytes(password.begin(), password.end()), manager_.root());
    // Two levels of outcome: nullopt means no prepared route took the request, while a handled
    // route that failed comes back as a filled optional holding an error.
    if (!prepared.handled) return std::nullopt;
    return std::move(prepared.request);
  }

  base::Status showSelectedMedia(const base::Context& ctx, std::string_view id,
                                 bool files) override {
    // The local shared_ptr keeps the session alive for the whole media call, even if the registry
    // lets go of it meanwhile.
    std::shared_ptr<guiSession> session = manager_.runtime().Session(id);
    if (!media_ || !session) return base::Fail(ErrNoSessionMedia);
    return media_->showSelectedMedia(*session, ctx, files);
  }
  void stopMediaVideo(std::string_view id) override {
    std::shared_ptr<guiSession> session = manager_.runtime().Session(id);
    // Missing media or an unknown ID makes this a silent no-op, so stopping a session that has
    // already gone is harmless.
    if (media_ && session) media_->stopMediaVideo(*session);
  }

 private:
  // Held by reference, so the manager must outlive this owner and every shared_ptr to it.
  guiManager& manager_;
  const std::shared_ptr<OwnerMedia> media_;
  // Between the attempt's last look at its end and the save.
  std::mutex save_mu_;
};

class wormholeReceiver final : public invitationReceiver {
 public:
  explicit wormholeReceiver(std::string rendezvous) : rendezvous_(std::move(rendezvous)) {}

  base::Result<receivedInvitation> receive(
      const base::Context& ctx, std::string_view code,
      const std::function<void(const std::string&)>& verifier) override {
    receivedInvitation out;
    // The form of the code alone picks the branch. The verifier callback is not used for a Mobile
    // code.
    if (cspwormhole::IsMobileCode(code)) {
      base::Result<cspwormhole::PendingMobileInvitation> got =
          cspwormhole::ReceiveMobilePending(&ctx, code, rendezvous_);
      if (!got) return base::Fail(got.error());
      auto& data = got->data;
      out.mobile = true;
      out.routeMode = "relay_password_private";
      out.address = data.Address;
      out.id = data.MobileID;
      out.password.assign(data.Password.begin(), data.Password.end());
      // The check reads the whole invitation, password included, so it keeps its own copy.
      out.valid = [pending = *got](continuous::WallTime now) { return pending.ValidateAt(now); };
      // Must follow both copies above: blanked earlier, out.password and the validity check would
      // see zeros. The fill overwrites the characters in place and leaves the length as it was.
      std::fill(data.Password.begin(), data.Password.end(), '\0');
      return out;
    }
    cspwormhole::PendingInvitation pending;
    if (base::Status got = cspwormhole::ReceivePending(&ctx, code, rendezvous_, verifier, pending);
        !got) {
      return base::Fail(got.error());
    }
    auto& data = pending.data;
    // The route mode comes from the invitation here, unlike the fixed Mobile value, and out.mobile
    // keeps its default of false.
    out.routeMode = data.Search;
    out.address = data.Address;
    out.id = data.CompanionID;
    out.password.assign(data.Password.begin(), data.Password.end());
    // Captures the whole invitation by value before the fill below, so the check can run after
    // this function returns and still sees the password.
    out.valid = [pending](continuous::WallTime now) { return pending.ValidateAt(now); };
    std::fill(data.Password.begin(), data.Password.end(), '\0');
    return out;
  }

 private:
  const std::string rendezvous_;
};

}  // namespace

std::shared_ptr<invitationReceiver> wormholeInvitations(std::string rendezvous) {
  return std::make_shared<wormholeReceiver>(std::move(rendezvous));
}

std::shared_ptr<windowOwner> guiManagerWindowOwner(guiManager& manager,
                                                   std::shared_ptr<OwnerMedia> media) {
  return std::make_shared<managerOwner>(manager, std::move(media));
}

}  // namespace twlink
