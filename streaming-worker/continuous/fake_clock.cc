/*
 * Keeps a time that tests set and a map of armed waits ordered by deadline. Advance and a forward
 * Set go through moveTo, which takes one due alarm at a time out of the map under mu_ and calls
 * its wake with mu_ released. step_mu_ is taken before mu_ and held for the whole step, so a wake
 * must not itself call Set or Advance.
 */
#include "streaming-worker/continuous/fake_clock.h"

#include <algorithm>
#include <limits>

namespace continuous {

// The handle a waiter holds; destroying it withdraws the wait. It keeps a plain pointer, so the
// clock must outlive it. If the alarm has already fired, its key is gone from the map and disarm
// erases nothing.
class FakeClock::alarm final : public Alarm {
 public:
  alarm(FakeClock* clock, alarmKey key) : clock_(clock), key_(key) {}
  ~alarm() override { clock_->disarm(key_); }

 private:
  FakeClock* clock_;
  alarmKey key_;
};

base::Result<int64_t> FakeClock::Now() {
  base::Result<int64_t> reading;
  {
    std::lock_guard lock(mu_);
    ++reads_;
    if (failures_pending_ > 0) {
      --failures_pending_;
      reading = base::Fail(ErrReadingFailed);
    } else {
      reading = now_;
    }
  }
  read_cv_.notify_all();
  return reading;
}

std::unique_ptr<Alarm> FakeClock::Arm(int64_t deadline, std::function<void(int64_t)> wake) {
  alarmKey key{deadline, 0};
  bool due;
  int64_t reading;
  {
    std::lock_guard lock(mu_);
    reading = now_;
    // The running number keeps equal deadlines apart and in order: two waits for 50 may get the
    // keys (50, 0) and (50, 1).
    key.second = armed_++;
    // Within a step the step wakes it, after what was set before it for the same time.
    due = deadline <= now_ && !stepping_;
    if (!due) alarms_.emplace(key, std::move(wake));
  }
  // Called without mu_, since a wake may read or arm this clock again and the mutex is not
  // recursive.
  if (due) {
    wake(reading);
  } else {
    pending_cv_.notify_all();
  }
  return std::make_unique<alarm>(this, key);
}

void FakeClock::disarm(alarmKey key) {
  {
    std::lock_guard lock(mu_);
    alarms_.erase(key);
  }
  pending_cv_.notify_all();
}

// From 0 to a target of 20 with alarms at 10 and 30, the clock goes to 10, wakes the first with
// 10, then finds 30 beyond the target and stops at 20.
void FakeClock::moveTo(int64_t target) {
  {
    std::lock_guard lock(mu_);
    stepping_ = true;
  }
  for (;;) {
    std::function<void(int64_t)> wake;
    int64_t reading;
    {
      std::lock_guard lock(mu_);
      // Looked up afresh each round, because alarms may be added or withdrawn while a wake runs.
      auto first = alarms_.begin();
      if (first == alarms_.end() || first->first.first > target) {
        now_ = std::max(now_, target);
        // Cleared under the same lock that found nothing left to wake, so a wait being armed is
        // either woken by this step or compared with its final time.
        stepping_ = false;
        break;
      }
      // An alarm armed during the step may already be overdue; the clock then stays where it is
      // rather than going back to it.
      now_ = std::max(now_, first->first.first);
      reading = now_;
      wake = std::move(first->second);
      alarms_.erase(first);
    }
    pending_cv_.notify_all();
    wake(reading);
  }
}

void FakeClock::Set(int64_t ns) {
  std::lock_guard step(step_mu_);
  {
    std::lock_guard lock(mu_);
    // Moving back, or to the same value, wakes nobody and leaves the armed waits in place.
    if (ns <= now_) {
      now_ = ns;
      return;
    }
  }
  moveTo(ns);
}

void FakeClock::Advance(std::chrono::nanoseconds by) {
  std::lock_guard step(step_mu_);
  int64_t target;
  {
    std::lock_guard lock(mu_);
    if (__builtin_add_overflow(now_, by.count(), &target)) {
      target = std::numeric_limits<int64_t>::max();
    }
  }
  moveTo(target);
}

void FakeClock::StepBack(std::chrono::nanoseconds by) {
  std::lock_guard lock(mu_);
  now_ -= by.count();
}

void FakeClock::FailNext(size_t count) {
  std::lock_guard lock(mu_);
  failures_pending_ = count;
}

int64_t FakeClock::Peek() const {
  std::lock_guard lock(mu_);
  return now_;
}

size_t FakeClock::Reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

bool FakeClock::WaitForReads(size_t count, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return read_cv_.wait_for(lock, timeout, [&] { return reads_ >= count; });
}

std::vector<std::chrono::nanoseconds> FakeClock::pendingLocked() const {
  std::vector<std::chrono::nanoseconds> pending;
  pending.reserve(alarms_.size());
  for (const auto& [key, wake] : alarms_) pending.emplace_back(key.first - now_);
  return pending;
}

std::vector<std::chrono::nanoseconds> FakeClock::Pending() const {
  std::lock_guard lock(mu_);
  return pendingLocked();
}

bool FakeClock::WaitForPending(
    const std::function<bool(const std::vector<std::chrono::nanoseconds>&)>& done,
    std::chrono::nanoseconds bound) const {
  std::unique_lock lock(mu_);
  // The predicate runs with mu_ held, so it must not call this clock.
  return pending_cv_.wait_for(lock, bound, [&] { return done(pendingLocked()); });
}

bool FakeClock::WaitForPending(std::vector<std::chrono::nanoseconds> pending,
                               std::chrono::nanoseconds bound) const {
  std::sort(pending.begin(), pending.end());
  return WaitForPending([&](const auto& now) { return now == pending; }, bound);
}

}  // namespace continuous
