/*
 * Runs a periodic check beside a coroutine, and implements the waits of an asynchronous mutex.
 * Start spawns a loop that shares one State with the returned Watchdog; Stop raises a flag, cuts
 * the current sleep short and waits for the loop to report its exit. State has no lock, so Stop
 * belongs on the executor Start ran on. Both classes use a timer that never expires as a signal:
 * cancelling it wakes the waiter.
 */
#include "companion-e2ee/cspregistryv2/client/watchdog.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "companion-e2ee/cspregistryv2/client/async_mutex.h"

namespace cspregistryv2 {

namespace asio = boost::asio;
using cspcarrier::Task;

// Touched on the task's executor only, apart from the context callback, which posts there.
struct Watchdog::State {
  explicit State(const cspcarrier::Executor& executor)
      : executor(executor), tick(executor), exited_signal(executor) {
    exited_signal.expires_at(asio::steady_timer::time_point::max());
  }
  cspcarrier::Executor executor;
  asio::steady_timer tick;
  asio::steady_timer exited_signal;
  bool stop = false;
  bool exited = false;
  base::Subscription ended;
};

Task<Watchdog> Watchdog::Start(const base::Context& ctx, const std::function<bool()>& check,
                               const std::function<void()>& on_failure) {
  cspcarrier::Executor executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(executor);
  std::weak_ptr<State> weak = state;
  // The callback holds State weakly because State owns the subscription; a strong pointer would
  // form a cycle.
  state->ended = ctx.OnDone([weak, executor] {
    asio::post(executor, [weak] {
      if (auto s = weak.lock()) s->tick.cancel();
    });
  });
  asio::co_spawn(
      executor,
      [state, ctx, check, on_failure]() -> Task<void> {
        while (!state->stop && !ctx.Done()) {
          state->tick.expires_after(kPeriod);
          // as_tuple returns a cancelled wait as a value instead of throwing, so the loop goes on
          // to test why it woke.
          co_await state->tick.async_wait(asio::as_tuple(asio::use_awaitable));
          if (state->stop || ctx.Done()) break;
          if (!check()) {
            on_failure();
            break;
          }
        }
        // The flag is set before the wake-up, since a woken Stop tests it again.
        state->exited = true;
        state->exited_signal.cancel();
      },
      asio::detached);
  co_return Watchdog(state);
}

Task<void> Watchdog::Stop() {
  if (!state_) co_return;
  state_->stop = true;
  state_->tick.cancel();
  while (!state_->exited) {
    co_await state_->exited_signal.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  state_->ended.Reset();
}

Task<void> AsyncMutex::Lock() {
  cspcarrier::Executor executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  timer->expires_at(asio::steady_timer::time_point::max());
  auto granted = std::make_shared<bool>(false);
  {
    std::lock_guard lock(mu_);
    if (!held_) {
      held_ = true;
      co_return;
    }
    // The waiter's timer is touched only on its own executor, whichever thread calls Unlock. A
    // grant that arrives before the wait begins is seen through `granted`.
    waiters_.push_back([timer, granted, executor] {
      asio::post(executor, [timer, granted] {
        *granted = true;
        timer->cancel();
      });
    });
  }
  while (!*granted) co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

void AsyncMutex::Unlock() {
  std::function<void()> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // Ownership passes straight to the oldest waiter: held_ stays true, so no newcomer can take
    // the lock in between.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

}  // namespace cspregistryv2
