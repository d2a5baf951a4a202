/*
 * Implements the continuous clock over the platform's reading, the blocking waits on it, and a
 * ticker that repeats such waits on a fixed schedule. SleepUntil loops over reading and waiting
 * until the deadline is reached, the context ends or a reading fails. The ticker keeps its next
 * due time as a Result, so once that has failed no further tick comes.
 */
#include "streaming-worker/continuous/clock.h"

#include <condition_variable>
#include <mutex>

#include "streaming-worker/continuous/platform_clock.h"

namespace continuous {
namespace {

constexpr const char kSystemClockUnavailable[] = "suspend-aware continuous clock unavailable";
constexpr const char kDeadlineOutOfRange[] = "continuous deadline out of range";

class systemClock final : public Clock {
 public:
  base::Result<int64_t> Now() override {
    auto reading = platformContinuousNow();
    if (!reading || *reading < 0) return base::Fail(kSystemClockUnavailable);
    return *reading;
  }
};

// The wake of one blocking wait, shared with whoever wakes it: the clock, with its reading, or
// the context's end, without.
struct blockingWake {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  std::optional<int64_t> reading;

  void Wake(std::optional<int64_t> at) {
    {
      std::lock_guard lock(mu);
      woken = true;
      if (at) reading = at;
    }
    cv.notify_all();
  }
  std::optional<int64_t> Wait() {
    std::unique_lock lock(mu);
    // The predicate covers a wake that came before the wait began, as well as spurious wakeups.
    cv.wait(lock, [&] { return woken; });
    return reading;
  }
};

}  // namespace

std::unique_ptr<Alarm> Clock::Arm(int64_t, std::function<void(int64_t)>) { return nullptr; }

base::Result<int64_t> Clock::After(std::chrono::nanoseconds d) {
  auto now = Now();
  if (!now) return now;
  int64_t deadline;
  // A reading of 5 and a duration of 10 give 15; a sum outside int64_t fails instead of wrapping
  // round to a deadline that looks long past.
  if (__builtin_add_overflow(*now, d.count(), &deadline)) return base::Fail(kDeadlineOutOfRange);
  return deadline;
}

base::Result<int64_t> Clock::SleepUntil(const base::Context& ctx, int64_t deadline) {
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto now = Now();
    if (!now || *now >= deadline) return now;
    // New for each round, so a late wake from an earlier round cannot end this one; shared,
    // because the callbacks hold it too.
    auto wake = std::make_shared<blockingWake>();
    std::unique_ptr<Alarm> alarm = Arm(deadline, [wake](int64_t at) { wake->Wake(at); });
    if (!alarm) {
      (void)ctx.WaitFor(std::chrono::nanoseconds(deadline - *now));
      // The real time that passed is no proof of the deadline; only a new reading is.
      continue;
    }
    base::Subscription ended = ctx.OnDone([wake] { wake->Wake(std::nullopt); });
    const std::optional<int64_t> woke = wake->Wait();
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (woke) return *woke;
  }
}

base::Result<int64_t> Clock::SleepFor(const base::Context& ctx, std::chrono::nanoseconds d) {
  auto deadline = After(d);
  if (!deadline) return deadline;
  return SleepUntil(ctx, *deadline);
}

base::Result<std::shared_ptr<Clock>> NewSystemClock() {
  auto clock = std::make_shared<systemClock>();
  if (!clock->Now()) return base::Fail(kSystemClockUnavailable);
  return clock;
}

std::shared_ptr<Clock> SystemClock() {
  // Never deleted, so the clock can still be used while static objects are being destroyed.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<systemClock>());
  return *clock;
}

// A period of zero or less becomes 1 ns, since Took divides by it. The first due time is computed
// from the two members before it, so their order of declaration matters.
Ticker::Ticker(std::shared_ptr<Clock> clock, std::chrono::nanoseconds period)
    : clock_(std::move(clock)),
      period_(period.count() > 0 ? period.count() : 1),
      due_(clock_->After(std::chrono::nanoseconds(period_))) {}

bool Ticker::Wait(const base::Context& ctx) {
  if (!due_) return false;
  auto reading = clock_->SleepUntil(ctx, *due_);
  if (!reading) return false;
  Took(*reading);
  return true;
}

void Ticker::Took(int64_t reading) {
  if (!due_ || reading < *due_) return;
  last_ = reading;
  // With 100 due, a period of 10 and a reading of 137, three later ticks were missed and the next
  // is due at 100 + 4 * 10 = 140, still on the original schedule.
  const int64_t missed = (reading - *due_) / period_;
  int64_t next;
  if (__builtin_mul_overflow(missed + 1, period_, &next) ||
      __builtin_add_overflow(*due_, next, &next)) {
    due_ = base::Fail(kDeadlineOutOfRange);
    return;
  }
  due_ = next;
}

}  // namespace continuous
