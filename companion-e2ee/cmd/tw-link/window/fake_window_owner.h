#ifndef COMPANION_E2EE_CMD_TW_LINK_WINDOW_FAKE_WINDOW_OWNER_H_
#define COMPANION_E2EE_CMD_TW_LINK_WINDOW_FAKE_WINDOW_OWNER_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "companion-e2ee/cmd/tw-link/window/window_owner.h"

namespace twlink {

// A registry, launcher and broker for the window, scripted by the test and recording what the
// window asks of them. The test thread sets and reads the members; tasks that the window hands
// off run where the test runs them (manualTasks).
class fakeWindowOwner final : public windowOwner {
 public:
  fakeWindowOwner();

  linkRuntimeSnapshot Snapshot() override;
  linkRuntimeSnapshot WaitForChange(const base::Context& ctx, uint64_t revision) override;
  base::Status startContext(const base::Context& ctx, guiLaunchRequest request) override;
  bool Disconnect(std::string_view id) override;
  base::Status Handover(const base::Context& ctx, std::string_view id) override;
  relaySettings settings() override;
  base::Status saveSettings(const base::Context& attempt, const relaySettings& settings) override;
  bool pendingMobileLAN(std::string_view endpoint_type, std::string_view computer_id) override;
  std::optional<base::Result<guiLaunchRequest>> preparedHumanLANRequest(
      std::string_view endpoint_type, std::string_view computer_id,
      base::ByteSpan password) override;
  base::Status showSelectedMedia(const base::Context& ctx, std::string_view id,
                                 bool files) override;
  void stopMediaVideo(std::string_view id) override;

  // Publishes `next` as a change (its revision one above the last).
  void publish(linkRuntimeSnapshot next);
  // Blocks until a WaitForChange waits.
  void waitForWatcher();

  std::mutex mu;
  linkRuntimeSnapshot snapshot;
  relaySettings saved;
  bool failSave = false;
  std::vector<relaySettings> saves;
  // The starts asked for, and what each gives (success when unset).
  std::vector<guiLaunchRequest> starts;
  std::function<base::Status(const base::Context&, const guiLaunchRequest&)> onStart;
  std::vector<std::string> disconnects;
  std::vector<std::string> handovers;
  base::Status handoverResult;
  // A prepared LAN route for this endpoint type and ID, and the request it gives.
  std::string preparedType, preparedID;
  std::optional<base::Result<guiLaunchRequest>> preparedRequest;
  std::vector<std::string> preparedAsks;
  std::vector<std::pair<std::string, bool>> mediaShown;
  base::Status mediaResult;
  std::vector<std::string> videoStops;

 private:
  std::condition_variable changed_;
  int waiting_ = 0;
};

// Wormhole codes and the invitations they give; any other code fails to arrive.
class fakeInvitations final : public invitationReceiver {
 public:
  base::Result<receivedInvitation> receive(
      const base::Context& ctx, std::string_view code,
      const std::function<void(const std::string&)>& verifier) override;

  std::string code;
  std::optional<receivedInvitation> invitation;
  std::string verifierText;  // shown when not empty
  std::vector<std::string> asked;
};

// The window's hand-off of tasks, run when the test says.
class manualTasks {
 public:
  std::function<void(std::function<void()>)> runner();
  // Runs the tasks handed off so far, and those they hand off; how many ran.
  size_t runAll();
  size_t pending() const { return tasks_->size(); }

 private:
  std::shared_ptr<std::deque<std::function<void()>>> tasks_ =
      std::make_shared<std::deque<std::function<void()>>>();
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_WINDOW_FAKE_WINDOW_OWNER_H_
