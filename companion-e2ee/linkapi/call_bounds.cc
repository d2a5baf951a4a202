#include "companion-e2ee/linkapi/call_bounds.h"

#include <algorithm>
#include <vector>

namespace linkapi {
namespace {

constexpr int64_t kMaxSleepNS = 100'000'000;

const base::Error& ErrBoundUnavailable = base::Sentinel("call bound unavailable");

}  // namespace

CallBounds::CallBounds(std::shared_ptr<continuous::Clock> clock) : clock_(std::move(clock)) {}

base::Result<std::pair<base::Context, base::CancelFunc>> CallBounds::Bound(
    const base::Context& parent, std::chrono::nanoseconds duration) {
  const base::Result<int64_t> now = clock_->Now();
  int64_t deadline = 0;
  if (!now || *now < 0 || duration.count() <= 0 ||
      __builtin_add_overflow(*now, duration.count(), &deadline) || parent.Done()) {
    return base::Fail(ErrBoundUnavailable);
  }
  auto [child, cancel] = base::Context::WithCancel(parent);
  std::lock_guard lock(mu_);
  if (!started_) {
    if (!runner_.Start([this](const base::Context& ctx) { Watch(ctx); })) {
      cancel();
      return base::Fail(ErrBoundUnavailable);
    }
    started_ = true;
  }
  const uint64_t id = next_id_++;
  bounds_.emplace(deadline, Entry{id, cancel});
  if (sleeping_until_ && deadline < *sleeping_until_ && wake_) wake_();
  cv_.notify_all();
  base::CancelFunc done = [this, deadline, id, cancel = std::move(cancel)] {
    cancel();
    std::lock_guard lock(mu_);
    auto [first, last] = bounds_.equal_range(deadline);
    for (auto it = first; it != last; ++it) {
      if (it->second.id != id) continue;
      bounds_.erase(it);
      break;
    }
  };
  return std::pair{std::move(child), std::move(done)};
}

void CallBounds::Watch(const base::Context& ctx) {
  base::Subscription ended = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (!ctx.Done()) {
    if (bounds_.empty()) {
      cv_.wait(lock, [&] { return ctx.Done() || !bounds_.empty(); });
      continue;
    }
    const int64_t earliest = bounds_.begin()->first;
    auto [sleep, wake] = base::Context::WithCancel(ctx);
    sleeping_until_ = earliest;
    wake_ = wake;
    lock.unlock();
    const base::Result<int64_t> now = clock_->Now();
    base::Result<int64_t> reached = now;
    if (now) reached = clock_->SleepUntil(sleep, std::min(earliest, *now + kMaxSleepNS));
    const bool woken = sleep.Done();
    wake();
    std::vector<base::CancelFunc> due;
    lock.lock();
    sleeping_until_.reset();
    wake_ = nullptr;
    if (!reached && woken) continue;
    // A reading that failed leaves no way to tell when a bound ends, so every bound ends now.
    auto it = bounds_.begin();
    while (it != bounds_.end() && (!reached || it->first <= *reached)) {
      due.push_back(std::move(it->second.cancel));
      it = bounds_.erase(it);
    }
    // Ending a context runs its callbacks, which may be anything; never under the lock.
    lock.unlock();
    for (const base::CancelFunc& cancel : due) cancel();
    lock.lock();
  }
}

}  // namespace linkapi
