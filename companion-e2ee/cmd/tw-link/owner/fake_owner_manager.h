/*
 * Gives tests an in-memory OwnerManager: setters script the answers, the overridden calls mostly
 * record their arguments and return what was scripted, and getters hand back copies of the
 * records. One mutex guards scripts and records, so the code under test may call from one thread
 * while the test reads from another. Handover and nativeChooseTarget copy their callback under the
 * lock but run it unlocked, so a callback may call the fake again. Claim starts signal a condition
 * variable that WaitForStarts blocks on, while the window's visibility is a context that
 * ShowWindow cancels.
 */
#ifndef COMPANION_E2EE_CMD_TW_LINK_OWNER_FAKE_OWNER_MANAGER_H_
#define COMPANION_E2EE_CMD_TW_LINK_OWNER_FAKE_OWNER_MANAGER_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "companion-e2ee/cmd/tw-link/owner/owner_session.h"

namespace twlink {

// A registry and window that record what the broker asks of them and answer as scripted.
class FakeOwnerManager : public OwnerManager {
 public:
  // Registry IDs that Disconnect knows.
  void Know(std::string id) {
    std::lock_guard lock(mu_);
    known_.insert(std::move(id));
  }
  // The result of every Handover; success until set.
  void SetHandover(base::Status result) {
    std::lock_guard lock(mu_);
    handover_ = std::move(result);
  }
  // Installs the window's activation hook with the result it gives.
  void SetNativeActivate(base::Status result) {
    std::lock_guard lock(mu_);
    activate_ = std::move(result);
  }
  std::vector<std::string> Disconnected() {
    std::lock_guard lock(mu_);
    return disconnected_;
  }

  bool Disconnect(std::string_view id) override {
    std::lock_guard lock(mu_);
    // An unknown ID leaves no record. A known one stays known, so disconnecting it twice returns
    // true twice and records it twice.
    if (!known_.contains(std::string(id))) return false;
    disconnected_.emplace_back(id);
    return true;
  }
  // Runs inside every Handover with its context, before its result is given.
  void WhileHandingOver(std::function<void(const base::Context&)> during) {
    std::lock_guard lock(mu_);
    during_ = std::move(during);
  }

  base::Status Handover(const base::Context& ctx, std::string_view) override {
    std::function<void(const base::Context&)> during;
    {
      // The lock ends with this scope because std::mutex is not recursive: a callback that called
      // SetHandover while it was held would deadlock. The result is read afterwards, so one set by
      // the callback already counts for this call.
      std::lock_guard lock(mu_);
      during = during_;
    }
    if (during) during(ctx);
    // Checked after the callback, so a context cancelled while it ran overrides the scripted
    // result.
    if (auto err = ctx.Err()) return base::Fail(*err);
    std::lock_guard lock(mu_);
    return handover_;
  }
  // Tells whether a hook is installed, not whether it succeeds: a scripted failure still counts as
  // installed.
  bool HasNativeActivate() override {
    std::lock_guard lock(mu_);
    return activate_.has_value();
  }
  base::Status nativeActivate() override {
    std::lock_guard lock(mu_);
    return activate_.value_or(base::Fail("no hook"));
  }

  // The window's target chooser: installed by SetChooser, which answers every question; each
  // question is recorded.
  struct targetQuestion {
    std::string agent_name;
    std::vector<agentTargetChoice> choices;
    std::string hint;
  };
  using Chooser = std::function<base::Result<std::string>(const targetQuestion&)>;
  // An empty function takes the chooser away again, and HasNativeChooseTarget then returns false.
  void SetChooser(Chooser chooser) {
    std::lock_guard lock(mu_);
    chooser_ = std::move(chooser);
  }
  std::vector<targetQuestion> Questions() {
    std::lock_guard lock(mu_);
    return questions_;
  }
  bool HasNativeChooseTarget() override {
    std::lock_guard lock(mu_);
    return static_cast<bool>(chooser_);
  }
  base::Result<std::string> nativeChooseTarget(std::string_view agent_name,
                                               const std::vector<agentTargetChoice>& choices,
                                               std::string_view hint) override {
    Chooser chooser;
    targetQuestion question{std::string(agent_name), choices, std::string(hint)};
    {
      std::lock_guard lock(mu_);
      // Recorded before the chooser is looked at, so a question that fails with "no chooser" still
      // shows up in Questions.
      questions_.push_back(question);
      chooser = chooser_;
    }
    if (!chooser) return base::Fail("no chooser");
    return chooser(question);
  }

  // The claim side: a prefill check that takes no relay, "mobile" or "companion" and nine
  // digits; prefills and claim starts recorded; the window shown once ShowWindow ran.
  base::Result<std::string> validatePrefill(std::string_view relay, std::string_view endpoint_type,
                                            std::string_view computer_id) override {
    if (!relay.empty()) return base::Fail("relay refused");
    if (endpoint_type != "mobile" && endpoint_type != "companion") {
      return base::Fail("endpoint type refused");
    }
    // Both halves are needed: "12345678" fails on its length, and "12345678a" has nine characters
    // but fails on the letter.
    if (computer_id.size() != 9 ||
        computer_id.find_first_not_of("0123456789") != computer_id.npos) {
      return base::Fail("Computer ID refused");
    }
    return std::string(computer_id);
  }
  void prefillForClaim(std::string_view relay, std::string_view endpoint_type,
                       std::string_view computer_id) override {
    std::lock_guard lock(mu_);
    // An empty relay keeps its separator, so a mobile prefill reads "|mobile|123456789".
    prefills_.push_back(std::string(relay) + "|" + std::string(endpoint_type) + "|" +
                        std::string(computer_id));
  }
  std::vector<std::string> Prefills() {
    std::lock_guard lock(mu_);
    return prefills_;
  }
  // This context being done means that the window is visible; it carries no failure.
  base::Context guiVisibleSignal() override { return visible_; }
  void ShowWindow() { show_(); }
  struct claimStart {
    ownerLaunchTarget target;
    std::string password;
  };
  base::Status startForClaim(ownerLaunchTarget target, base::SecureBytes password) override {
    std::lock_guard lock(mu_);
    // The start is recorded even when the scripted result is a failure. The password is copied
    // into a plain string so that a test can compare it.
    starts_.push_back({std::move(target), std::string(password.begin(), password.end())});
    started_.notify_all();
    return start_result_;
  }
  void SetStartResult(base::Status result) {
    std::lock_guard lock(mu_);
    start_result_ = std::move(result);
  }
  // Blocks until `count` claim starts were made; the starts.
  std::vector<claimStart> WaitForStarts(size_t count) {
    std::unique_lock lock(mu_);
    // Returns at once if enough starts were already made, and otherwise waits without a timeout.
    // The copy below holds every start so far, which can be more than `count`.
    started_.wait(lock, [&] { return starts_.size() >= count; });
    std::vector<claimStart> copy;
    for (const claimStart& start : starts_) {
      ownerLaunchTarget target = start.target;
      copy.push_back({std::move(target), start.password});
    }
    return copy;
  }

 private:
  std::mutex mu_;
  std::set<std::string> known_;
  std::vector<std::string> disconnected_;
  base::Status handover_;
  std::function<void(const base::Context&)> during_;
  std::optional<base::Status> activate_;
  Chooser chooser_;
  std::vector<targetQuestion> questions_;
  std::vector<std::string> prefills_;
  // Only a placeholder whose cancel function is dropped; the constructor replaces it.
  base::Context visible_ = base::Context::WithCancel(base::Context::Background()).first;
  base::CancelFunc show_;
  std::vector<claimStart> starts_;
  base::Status start_result_;
  std::condition_variable started_;

 public:
  FakeOwnerManager() {
    // Both halves must come from the same WithCancel call, or ShowWindow would cancel a context
    // that nobody was given.
    auto [visible, show] = base::Context::WithCancel(base::Context::Background());
    visible_ = visible;
    show_ = show;
  }
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_OWNER_FAKE_OWNER_MANAGER_H_
