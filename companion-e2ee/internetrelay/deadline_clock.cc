/*
 * Turns deadlines into coroutines that sleep on the continuous clock and end in a callback. Arm
 * stores a deadline, lists the state in the clock's armed set and calls Check, unless a wait that
 * ends early enough is already pending. Check either expires the alarm or starts a wait, and the
 * end of that wait leads back to Check; Recheck posts the same Check for the listed states. The
 * mutex guards only the set, so the other alarm fields rely on staying on the executor's thread.
 * Event builds a one-time signal from a timer that is only ever cancelled.
 */
#include "companion-e2ee/internetrelay/deadline_clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "companion-e2ee/internetrelay/event.h"
#include "streaming-worker/continuous/async_sleep.h"

namespace internetrelay {

namespace asio = boost::asio;

// Owned jointly by its Alarm, the armed set and any sleeping coroutine, so it can outlive the
// Alarm. While listed it forms an ownership cycle with the clock, which Register(false) breaks.
struct AlarmState : std::enable_shared_from_this<AlarmState> {
  AlarmState(std::shared_ptr<DeadlineClock> c, std::function<void()> f)
      : clock(std::move(c)), on_expire(std::move(f)) {}

  void Register(bool on) {
    std::lock_guard lock(clock->mu_);
    if (on) {
      clock->armed_.insert(shared_from_this());
    } else {
      clock->armed_.erase(shared_from_this());
    }
  }

  void StartTimer(int64_t target) {
    // Raised before the old wait is stopped, so the old coroutine finds a mismatch whenever it
    // resumes.
    ++generation;
    timer_target = target;
    pending = true;
    StopWait();
    auto [waiting, stop] = base::Context::WithCancel(base::Context::Background());
    stop_wait = std::move(stop);
    asio::co_spawn(
        clock->executor(),
        [](std::shared_ptr<AlarmState> self, uint64_t g, int64_t target,
           base::Context waiting) -> asio::awaitable<void> {
          (void)co_await continuous::AsyncSleepUntil(*self->clock->clock_, waiting, target);
          // A superseded wait must leave before the next line, because `pending` now describes its
          // successor.
          if (g != self->generation) co_return;
          self->pending = false;
          // A clock that cannot be read is checked too: that expires the alarm.
          if (!waiting.Err()) self->Check();
        }(shared_from_this(), generation, target, std::move(waiting)),
        asio::detached);
  }

  void StopWait() {
    if (stop_wait) std::exchange(stop_wait, nullptr)();
  }

  void Check() {
    if (deadline == 0 || expired) return;
    const int64_t now = clock->Now();
    if (now < 0 || now >= deadline) {
      // Both steps precede the callback, so an Arm made inside it is not undone afterwards.
      expired = true;
      Register(false);
      if (on_expire) on_expire();
      return;
    }
    StartTimer(deadline);
  }

  std::shared_ptr<DeadlineClock> clock;
  // Ends the wait on the clock that is pending, if any.
  base::CancelFunc stop_wait;
  std::function<void()> on_expire;
  int64_t deadline = 0;
  int64_t timer_target = 0;
  uint64_t generation = 0;
  bool pending = false;
  bool expired = false;
};

Event::Event(const asio::any_io_executor& executor)
    : timer_(executor, asio::steady_timer::time_point::max()) {}

std::shared_ptr<Event> Event::Create(const asio::any_io_executor& executor) {
  return std::shared_ptr<Event>(new Event(executor));
}

void Event::Fire() {
  if (fired_.exchange(true)) return;
  // Asio timers are not thread-safe, so the cancel is posted to the executor instead of running on
  // the firing thread.
  asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

asio::awaitable<void> Event::Wait() {
  // The timer never expires: it completes only when Fire cancels it or the awaiting operation
  // itself is cancelled.
  if (!fired_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

DeadlineClock::DeadlineClock(asio::any_io_executor executor,
                             std::shared_ptr<continuous::Clock> clock)
    : executor_(std::move(executor)), clock_(std::move(clock)) {}

int64_t DeadlineClock::Now() const {
  base::Result<int64_t> now = clock_->Now();
  return now && *now >= 0 ? *now : -1;
}

void DeadlineClock::Recheck(std::function<void()> done) {
  // The clock lives until the recheck has run: its owner may let it go first.
  asio::post(executor_, [self = shared_from_this(), done = std::move(done)] {
    // Check may call Register, which locks the same non-recursive mutex, so the set is copied and
    // the lock released first.
    std::vector<std::shared_ptr<AlarmState>> armed;
    {
      std::lock_guard lock(self->mu_);
      armed.assign(self->armed_.begin(), self->armed_.end());
    }
    for (const auto& state : armed) state->Check();
    if (done) done();
  });
}

Alarm::Alarm(std::shared_ptr<DeadlineClock> clock, std::function<void()> on_expire)
    : state_(std::make_shared<AlarmState>(std::move(clock), std::move(on_expire))) {}

Alarm::~Alarm() {
  state_->deadline = 0;
  state_->on_expire = nullptr;
  state_->Register(false);
  // A coroutine still asleep keeps the state alive; the new number makes it return without calling
  // Check.
  ++state_->generation;
  state_->StopWait();
}

void Alarm::Arm(int64_t deadline) {
  AlarmState& s = *state_;
  s.deadline = deadline;
  s.expired = false;
  if (deadline == 0) {
    // A pending wait is left running: its Check sees deadline 0 and does nothing, and a later Arm
    // may reuse it.
    s.Register(false);
    return;
  }
  s.Register(true);
  // A pending timer that fires no later than the new deadline re-arms itself when it fires.
  if (s.pending && s.timer_target <= deadline) return;
  // With a wait pending for 130, Arm(105) gets here and replaces it. A deadline already reached
  // runs the callback inside Arm.
  s.Check();
}

bool Alarm::Expired() const { return state_->expired; }

}  // namespace internetrelay
