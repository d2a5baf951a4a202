/*
 * Carries a deadline taken on a Clock as a point on the steady clock or, when Arm hands back an
 * alarm, as an Expiry that the alarm fires. IoDeadline::After picks the form, OnExpiry supplies
 * what the alarm runs, and dropping the deadline waits for a run under way on another thread. The
 * alarm's callback and the deadline share the Expiry, whose mutex orders firing, naming and
 * dropping. WithTimeout ties the same deadline to a context, where TimeLeft finds it again by key.
 */
#include "streaming-worker/continuous/io_deadline.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

namespace continuous {

// What a stepped clock's wake runs, named after the alarm is armed: the clock may wake it at
// once, before its holder knows what to end.
struct IoDeadline::Expiry {
  // Guards the fields below. Fire and Name let go of it before they run the callback.
  std::mutex mu;
  std::condition_variable cv;
  bool due = false;
  bool dropped = false;
  std::function<void()> expired;
  // The thread that runs `expired`, while it does.
  std::optional<std::thread::id> firing;

  void Fire() {
    std::function<void()> run;
    {
      std::lock_guard lock(mu);
      if (dropped) return;
      due = true;
      run = std::move(expired);
      if (run) firing = std::this_thread::get_id();
    }
    if (!run) return;
    // Runs unlocked because the callback may drop its own deadline, and Drop takes the same mutex.
    run();
    {
      std::lock_guard lock(mu);
      firing.reset();
    }
    cv.notify_all();
  }
  void Drop() {
    std::unique_lock lock(mu);
    dropped = true;
    expired = nullptr;
    // The firing thread must not wait for itself: Fire clears `firing` only after the callback has
    // returned.
    cv.wait(lock, [&] { return !firing || *firing == std::this_thread::get_id(); });
  }
  void Name(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (!due) {
        expired = std::move(fn);
        return;
      }
    }
    // The wake came before this name, so nothing else will run it; it runs here, on the caller's
    // thread.
    if (fn) fn();
  }
};

namespace {

const base::ContextKey<IoDeadline> kHeldDeadline{"stepped-clock deadline"};

}  // namespace

IoDeadline::~IoDeadline() { drop(); }

IoDeadline& IoDeadline::operator=(IoDeadline&& other) noexcept {
  if (this != &other) {
    // The old deadline is ended first, so its callback cannot start once the new one is in place.
    drop();
    steady_ = other.steady_;
    stepped_ = other.stepped_;
    due_ = other.due_;
    expiry_ = std::move(other.expiry_);
    alarm_ = std::move(other.alarm_);
  }
  return *this;
}

void IoDeadline::drop() {
  // Goes before the alarm's release: a wake that slips in between finds `dropped` set and runs
  // nothing.
  if (expiry_) expiry_->Drop();
  expiry_.reset();
  alarm_.reset();
}

IoDeadline IoDeadline::After(Clock& clock, std::chrono::nanoseconds d) {
  IoDeadline deadline;
  auto expiry = std::make_shared<Expiry>();
  auto at = clock.After(d);
  // The earliest reading is one that a stepped clock has always reached.
  const int64_t due = at.value_or(std::numeric_limits<int64_t>::min());
  // The callback holds the Expiry, not the IoDeadline, so the deadline can be moved while the
  // alarm is armed.
  deadline.alarm_ = clock.Arm(due, [expiry](int64_t) { expiry->Fire(); });
  if (deadline.alarm_) {
    deadline.expiry_ = std::move(expiry);
    deadline.stepped_ = &clock;
    deadline.due_ = due;
  } else {
    deadline.steady_ = std::chrono::steady_clock::now() + d;
  }
  return deadline;
}

IoDeadline IoDeadline::After(Clock& clock, std::chrono::nanoseconds d,
                             std::function<void()> expired) {
  IoDeadline deadline = After(clock, d);
  deadline.OnExpiry(std::move(expired));
  return deadline;
}

std::optional<IoDeadline::TimePoint> IoDeadline::SteadyPointBefore(
    std::optional<TimePoint> other) const {
  if (!steady_) return other;
  if (!other || *steady_ < *other) return steady_;
  return other;
}

void IoDeadline::OnExpiry(std::function<void()> expired) {
  if (expiry_) expiry_->Name(std::move(expired));
}

std::chrono::nanoseconds SteadyTimeLeft(base::Context::TimePoint at) {
  return at - std::chrono::steady_clock::now();
}

std::optional<std::chrono::nanoseconds> TimeLeft(Clock& clock, const base::Context& ctx) {
  std::optional<std::chrono::nanoseconds> left;
  if (std::optional<base::Context::TimePoint> steady = ctx.Deadline())
    left = SteadyTimeLeft(*steady);
  std::shared_ptr<const IoDeadline> held = ctx.Value(kHeldDeadline);
  // due_ is a reading of one particular clock and means nothing against another's.
  if (held != nullptr && held->stepped_ == &clock) {
    base::Result<int64_t> now = clock.Now();
    // Stays 0 when the reading fails, which reports no time left.
    int64_t diff = 0;
    // A deadline taken after a failed reading lies at the lowest reading: long passed.
    if (now && __builtin_sub_overflow(held->due_, *now, &diff)) {
      // With due_ at the lowest int64_t and a reading of 104, the difference would fall 104 below
      // the range, so it is held at the lowest value.
      diff = std::numeric_limits<int64_t>::min();
    }
    const std::chrono::nanoseconds stepped(diff);
    left = left ? std::min(*left, stepped) : stepped;
  }
  return left;
}

std::pair<base::Context, base::CancelFunc> WithTimeout(Clock& clock, const base::Context& parent,
                                                       std::chrono::nanoseconds d) {
  IoDeadline deadline = IoDeadline::After(clock, d);
  if (auto steady = deadline.SteadyPoint()) return base::Context::WithDeadline(parent, *steady);
  auto [expiring, expire] = base::Context::WithExpiry(parent);
  // Expiry ends the outer context and the caller's cancel the inner one, so either ends what is
  // returned.
  auto [child, cancel] = base::Context::WithCancel(expiring);
  // Must precede the move into a const holder. If the clock is already there, the context ends
  // right here.
  deadline.OnExpiry(std::move(expire));
  // The alarm lives as long as the context, as a steady deadline does.
  return {base::Context::WithValue(child, kHeldDeadline,
                                   std::make_shared<const IoDeadline>(std::move(deadline))),
          std::move(cancel)};
}

}  // namespace continuous
