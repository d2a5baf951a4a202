#include "stream-tools/cmd/control/fake_timers.h"

#include <algorithm>

namespace control {

bool FakeTimers::WaitFor(Signal& signal, std::chrono::nanoseconds timeout) {
  std::list<Sleeper>::iterator self;
  int64_t deadline;
  {
    std::lock_guard lock(mu_);
    deadline = now_ + timeout.count();
    self = sleepers_.insert(sleepers_.end(), Sleeper{&signal, deadline});
  }
  changed_.notify_all();
  auto expired = [&] {
    std::lock_guard lock(mu_);
    return now_ >= deadline;
  };
  bool fired;
  {
    // Advance wakes this wait through the signal's own condition, after moving the time under
    // its own lock, so a step between the check and the wait is never missed.
    std::unique_lock lock(signal.mu_);
    signal.cv_.wait(lock, [&] { return signal.fired_ || expired(); });
    fired = signal.fired_;
  }
  {
    // Advance may still be waking this signal; it must not outlive that.
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return waking_ == 0; });
    sleepers_.erase(self);
  }
  changed_.notify_all();
  return fired;
}

void FakeTimers::Advance(std::chrono::nanoseconds by) {
  std::vector<Signal*> wake;
  {
    std::lock_guard lock(mu_);
    now_ += by.count();
    ++waking_;
    for (const auto& s : sleepers_) wake.push_back(s.signal);
  }
  for (Signal* s : wake) {
    std::lock_guard lock(s->mu_);
    s->cv_.notify_all();
  }
  {
    std::lock_guard lock(mu_);
    --waking_;
  }
  changed_.notify_all();
}

std::vector<std::chrono::nanoseconds> FakeTimers::RemainingLocked() const {
  std::vector<std::chrono::nanoseconds> out;
  for (const auto& s : sleepers_) out.emplace_back(std::max<int64_t>(s.deadline - now_, 0));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::chrono::nanoseconds> FakeTimers::Remaining() const {
  std::lock_guard lock(mu_);
  return RemainingLocked();
}

bool FakeTimers::WaitUntil(
    const std::function<bool(const std::vector<std::chrono::nanoseconds>&)>& done,
    std::chrono::nanoseconds bound) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, bound, [&] { return done(RemainingLocked()); });
}

bool FakeTimers::WaitForSleeping(std::vector<std::chrono::nanoseconds> remaining,
                                 std::chrono::nanoseconds bound) const {
  std::sort(remaining.begin(), remaining.end());
  return WaitUntil([&](const auto& now) { return now == remaining; }, bound);
}

}  // namespace control
