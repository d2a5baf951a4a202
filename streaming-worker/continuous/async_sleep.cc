/*
 * Suspends a coroutine until a Clock reaches a deadline. AsyncSleepUntil reads the clock and tries
 * to arm an alarm on it: without one it sleeps real time on a steady_timer and reads again, with
 * one it parks on a timer set never to expire, which the wake cancels. AsyncSleepFor and AsyncTick
 * turn a duration or a ticker's due time into the deadline of that same wait.
 */
#include "streaming-worker/continuous/async_sleep.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "base/asio_context.h"

namespace continuous {

namespace asio = boost::asio;

namespace {

// What woke a wait, set from any thread: the clock, with its reading, or the context's end.
class wakeState {
 public:
  void Wake(std::optional<int64_t> at) {
    std::lock_guard lock(mu_);
    woken_ = true;
    // The context's wake brings no reading and must not erase one the clock has already delivered.
    if (at) reading_ = at;
  }
  bool Woken() const {
    std::lock_guard lock(mu_);
    return woken_;
  }
  std::optional<int64_t> Reading() const {
    std::lock_guard lock(mu_);
    return reading_;
  }

 private:
  mutable std::mutex mu_;
  bool woken_ = false;
  std::optional<int64_t> reading_;
};

}  // namespace

boost::asio::awaitable<base::Result<int64_t>> AsyncSleepUntil(Clock& clock,
                                                              const base::Context& ctx,
                                                              int64_t deadline) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    if (auto err = ctx.Err()) co_return base::Fail(*err);
    auto now = clock.Now();
    if (!now || *now >= deadline) co_return now;
    auto signal = std::make_shared<asio::steady_timer>(executor);
    auto woken = std::make_shared<wakeState>();
    // The wake may come from any thread; the timer is touched on the executor only.
    auto wake = [weak = std::weak_ptr(signal), woken, executor](std::optional<int64_t> at) {
      woken->Wake(at);
      // A wake that runs late, after the coroutine has dropped this round's timer, finds the weak
      // pointer empty and does nothing.
      asio::post(executor, [weak] {
        if (auto timer = weak.lock()) timer->cancel();
      });
    };
    std::unique_ptr<Alarm> alarm = clock.Arm(deadline, wake);
    if (!alarm) {
      signal->expires_after(std::chrono::nanoseconds(deadline - *now));
      (void)co_await base::UnderContext(ctx, [&](auto token) { return signal->async_wait(token); });
      continue;
    }
    base::Subscription ended = ctx.OnDone([wake] { wake(std::nullopt); });
    // The flag decides, not the timer: cancelling a timer nobody waits on has no effect, so a wake
    // made during Arm is seen only here. A wake from another thread just after this check is not
    // lost either, because its posted cancel cannot run until the coroutine has suspended on the
    // serial executor.
    while (!woken->Woken()) {
      signal->expires_at(asio::steady_timer::time_point::max());
      (void)co_await signal->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (auto err = ctx.Err()) co_return base::Fail(*err);
    if (auto at = woken->Reading()) co_return *at;
  }
}

boost::asio::awaitable<base::Result<int64_t>> AsyncSleepFor(Clock& clock, const base::Context& ctx,
                                                            std::chrono::nanoseconds d) {
  auto deadline = clock.After(d);
  if (!deadline) co_return deadline;
  co_return co_await AsyncSleepUntil(clock, ctx, *deadline);
}

boost::asio::awaitable<bool> AsyncTick(Ticker& ticker, const base::Context& ctx) {
  if (!ticker.Due()) co_return false;
  auto reading = co_await AsyncSleepUntil(ticker.clock(), ctx, *ticker.Due());
  if (!reading) co_return false;
  // Moves the due time on; without it the next call would find the same tick due and return at
  // once.
  ticker.Took(*reading);
  co_return true;
}

}  // namespace continuous
