/*
 * Makes a function run once a delay has passed on a continuous clock, by one of two routes.
 * start() first asks the clock for an alarm; when it gets none, a coroutine on the executor sleeps
 * until the deadline. Both routes end in make(), which takes the function out under the mutex, so
 * when a call and a cancel race, just one of them gets it.
 */
#include "tw_file_explorer/ui_timers.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "streaming-worker/continuous/async_sleep.h"

namespace tw_file_explorer {
namespace asio = boost::asio;

// What a timer and whatever wakes it share; the handle owns the alarm, so that dropping it
// withdraws the wait.
struct Timer::call {
  std::mutex mu;
  std::function<void()> fn;  // empty once made or cancelled
  std::unique_ptr<continuous::Alarm> alarm;
  base::CancelFunc stopWait;
  // True while start() is still inside Arm, which tells the alarm's callback to post the call
  // rather than make it directly.
  bool arming = true;

  void make() {
    std::function<void()> taken;
    {
      std::lock_guard lock(mu);
      taken = std::exchange(fn, nullptr);
    }
    // The call may drop its own handle; it runs from this frame, not from the shared state.
    if (taken) taken();
  }
};

namespace {

asio::awaitable<void> waitThenMake(continuous::Clock& clock, base::Context ctx, int64_t deadline,
                                   std::shared_ptr<Timer::call> call) {
  auto reached = co_await continuous::AsyncSleepUntil(clock, ctx, deadline);
  if (reached) call->make();
}

}  // namespace

// The sleeping coroutine holds the state too, so releasing the handle's share would not stop the
// call by itself.
Timer::~Timer() { cancel(); }

void Timer::cancel() {
  // These outlive the lock below: destroying the function runs its captures' destructors, which
  // may drop a handle and come back here, and the mutex is not recursive.
  std::function<void()> dropped;
  std::unique_ptr<continuous::Alarm> alarm;
  base::CancelFunc stop;
  {
    std::lock_guard lock(call_->mu);
    dropped = std::exchange(call_->fn, nullptr);
    alarm = std::move(call_->alarm);
    stop = std::exchange(call_->stopWait, nullptr);
  }
  if (stop) stop();
}

std::shared_ptr<Timer> Timers::start(std::chrono::nanoseconds delay, std::function<void()> fn) {
  auto call = std::make_shared<Timer::call>();
  call->fn = std::move(fn);
  std::shared_ptr<Timer> handle(new Timer(call));
  auto deadline = clock_.After(std::max(delay, std::chrono::nanoseconds(0)));
  if (!deadline) return handle;
  std::weak_ptr<Timer::call> weak = call;
  // The state owns the alarm, so a strong capture here could keep both alive in a cycle.
  auto alarm = clock_.Arm(*deadline, [weak, executor = executor_](int64_t) {
    auto woken = weak.lock();
    if (!woken) return;
    bool arming;
    {
      std::lock_guard lock(woken->mu);
      arming = woken->arming;
    }
    if (arming) {
      asio::post(executor, [woken] { woken->make(); });
    } else {
      woken->make();
    }
  });
  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  {
    std::lock_guard lock(call->mu);
    call->arming = false;
    if (alarm) {
      call->alarm = std::move(alarm);
      return handle;
    }
    call->stopWait = std::move(stop);
  }
  asio::co_spawn(executor_, waitThenMake(clock_, std::move(ctx), *deadline, call), asio::detached);
  return handle;
}

}  // namespace tw_file_explorer
