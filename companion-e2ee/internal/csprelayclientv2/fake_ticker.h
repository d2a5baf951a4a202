#ifndef COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_FAKE_TICKER_H_
#define COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_FAKE_TICKER_H_

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "companion-e2ee/internal/csprelayclientv2/ticker.h"

namespace csprelayclientv2 {

// A ticker whose rounds the test lets go one by one. `Tick` queues a round (from any thread);
// the waiting task takes it, runs the round's `before` (which may step a clock) and goes on. A
// task that finds no round queued waits until one is, or until its context ends.
class FakeTicker final : public Ticker {
 public:
  void Tick(std::function<void()> before = {}) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      rounds_.push_back(std::move(before));
      wake = std::move(wake_);
    }
    if (wake) wake();
  }
  // How many times a task has asked for a round, the one it waits on now included.
  int Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

  cspcarrier::Task<bool> Wait(const base::Context& ctx) override {
    const cspcarrier::Executor executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(
        executor, boost::asio::steady_timer::time_point::max());
    std::weak_ptr<boost::asio::steady_timer> weak = timer;
    auto poke = [weak, executor] {
      boost::asio::post(executor, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    };
    {
      std::lock_guard lock(mu_);
      ++waits_;
    }
    base::Subscription ended = ctx.OnDone(poke);
    for (;;) {
      std::function<void()> before;
      bool have = false;
      {
        std::lock_guard lock(mu_);
        if (!ctx.Done() && !rounds_.empty()) {
          before = std::move(rounds_.front());
          rounds_.pop_front();
          have = true;
        } else {
          wake_ = poke;
        }
      }
      if (ctx.Done()) co_return false;
      if (have) {
        if (before) before();
        co_return true;
      }
      co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      timer->expires_at(boost::asio::steady_timer::time_point::max());
    }
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::function<void()>> rounds_;
  std::function<void()> wake_;
  int waits_ = 0;
};

}  // namespace csprelayclientv2

#endif  // COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_FAKE_TICKER_H_
