#ifndef COMPANION_E2EE_CMD_TW_LINK_OWNER_FAKE_OWNER_SESSION_H_
#define COMPANION_E2EE_CMD_TW_LINK_OWNER_FAKE_OWNER_SESSION_H_

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "companion-e2ee/cmd/tw-link/owner/owner_session.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace twlink {

// A scripted registry session with an application side: it answers the discovery document and
// the canonical calls "session_status" and "session_end", and can hold calls open until the test
// lets them go.
class FakeOwnerSession : public OwnerSession, public OwnerApplicationSession {
 public:
  // The discovery document every fake answers.
  static constexpr std::string_view kDiscovery =
      R"({"tarnwick":"discovery","operations":["session_status","session_end"]})";

  // A session valid for an hour from the wall clock's present, registry ID `id`, session ID
  // "session-" + id, a Companion endpoint and the transport "relay".
  static std::shared_ptr<FakeOwnerSession> ValidForAnHour(std::string id,
                                                          continuous::WallClock& clock);
  explicit FakeOwnerSession(guiSessionFields fields) : fields_(std::move(fields)) {}

  guiSessionFields Fields() const override { return fields_; }
  OwnerApplicationSession* Application() override { return without_application_ ? nullptr : this; }
  // Counts the asks, so that a test can step in between the ask and the taking of the lock.
  executionLock& agentExecution() override;

  base::Result<std::string> CallJSON(const base::Context& ctx, std::string_view call) override;
  base::Result<std::string> DiscoveryJSON() override;
  void completeTerminal(std::string_view operation, const completedResultMembers& result) override;

  void DropApplication() { without_application_ = true; }
  // From now on the discovery document carries a fast start and "session_status" a context
  // delta, as a bound agent's first look at the session needs them.
  static constexpr std::string_view kBootstrapDiscovery =
      R"({"tarnwick":"discovery","fast_start":["session_status"]})";
  static constexpr std::string_view kContextDelta = R"({"screen":"home"})";
  void OfferBootstrap();
  // Calls from now on wait inside CallJSON until Release.
  void HoldCalls();
  // Blocks until `count` calls wait inside CallJSON.
  void WaitUntilHeld(int count = 1);
  void Release();
  // How often the execution lock was asked for; blocks until it was asked for `count` times.
  int ExecutionAsks();
  void WaitUntilExecutionAsked(int count);
  // The results handed to completeTerminal, in order.
  std::vector<completedResultMembers> Terminals();
  // Whether a completed "session_end" ended the session.
  bool Ended();

 private:
  const guiSessionFields fields_;
  bool without_application_ = false;
  executionLock execution_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool holding_ = false;
  int held_ = 0;
  int execution_asks_ = 0;
  std::vector<completedResultMembers> terminals_;
  bool ended_ = false;
  bool bootstrap_ = false;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_OWNER_FAKE_OWNER_SESSION_H_
