#ifndef COMPANION_E2EE_CMD_TW_LINK_FAKE_OWNER_MANAGER_H_
#define COMPANION_E2EE_CMD_TW_LINK_FAKE_OWNER_MANAGER_H_

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "companion-e2ee/cmd/tw-link/owner_session.h"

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
      std::lock_guard lock(mu_);
      during = during_;
    }
    if (during) during(ctx);
    if (auto err = ctx.Err()) return base::Fail(*err);
    std::lock_guard lock(mu_);
    return handover_;
  }
  bool HasNativeActivate() override {
    std::lock_guard lock(mu_);
    return activate_.has_value();
  }
  base::Status nativeActivate() override {
    std::lock_guard lock(mu_);
    return activate_.value_or(base::Fail("no hook"));
  }

 private:
  std::mutex mu_;
  std::set<std::string> known_;
  std::vector<std::string> disconnected_;
  base::Status handover_;
  std::function<void(const base::Context&)> during_;
  std::optional<base::Status> activate_;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_FAKE_OWNER_MANAGER_H_
