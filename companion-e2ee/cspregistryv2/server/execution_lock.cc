/*
 * Grants one holder at a time by flipping held_ under mu_. Plain lockers sleep on released_, timed
 * ones on a cancellable context kept in waiters_, and unlock wakes both kinds, which then compete
 * again for the flag.
 */
#include "companion-e2ee/cspregistryv2/server/execution_lock.h"

#include <utility>
#include <vector>

namespace cspregistryv2 {

ExecutionLock::Taken ExecutionLock::LockUntil(continuous::Clock& clock, int64_t deadline,
                                              const std::function<bool()>& guard) {
  for (;;) {
    if (!guard()) return Taken::kRefused;
    auto [woken, wake] = base::Context::WithCancel(base::Context::Background());
    uint64_t waiter = 0;
    {
      std::lock_guard lock(mu_);
      if (!held_) {
        held_ = true;
        return Taken::kYes;
      }
      // Registering under the same hold of mu_ that saw held_ set means a release cannot slip in
      // between unnoticed.
      waiter = next_waiter_++;
      waiters_.emplace(waiter, wake);
    }
    const base::Result<int64_t> slept = clock.SleepUntil(woken, deadline);
    {
      std::lock_guard lock(mu_);
      waiters_.erase(waiter);
    }
    // Only a release ends the waiter's context; any other failure is the clock's.
    const bool released = woken.Err().has_value();
    wake();
    if (slept) return Taken::kWindowOver;
    if (!released) return Taken::kRefused;
  }
}

void ExecutionLock::lock() {
  std::unique_lock lock(mu_);
  released_.wait(lock, [this] { return !held_; });
  held_ = true;
}

bool ExecutionLock::try_lock() {
  std::lock_guard lock(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

void ExecutionLock::unlock() {
  // Copied under mu_ but called after it is dropped, so no callback runs with the mutex held.
  std::vector<base::CancelFunc> wakes;
  {
    std::lock_guard lock(mu_);
    held_ = false;
    for (auto& [waiter, wake] : waiters_) wakes.push_back(wake);
  }
  released_.notify_all();
  for (const auto& wake : wakes) wake();
}

}  // namespace cspregistryv2
