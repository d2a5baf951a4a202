/*
 * Waits one period per call on a timer made for that call, and lets the context alone decide the
 * answer, so a wait cut short by cancellation yields false.
 */
#include "companion-e2ee/internal/csprelayclientv2/ticker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace csprelayclientv2 {

namespace asio = boost::asio;

namespace {

class SteadyTickerImpl final : public Ticker {
 public:
  explicit SteadyTickerImpl(std::chrono::steady_clock::duration period) : period_(period) {}

  cspcarrier::Task<bool> Wait(const base::Context& ctx) override {
    if (ctx.Done()) co_return false;
    const cspcarrier::Executor executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, period_);
    std::weak_ptr<asio::steady_timer> weak = timer;
    // The cancel is posted so that it runs on the timer's executor; a post that arrives after the
    // wait has returned finds the weak pointer empty.
    base::Subscription ended = ctx.OnDone([weak, executor] {
      asio::post(executor, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
    // as_tuple hands a cancelled wait back as a value instead of an exception.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ctx.Done();
  }

 private:
  std::chrono::steady_clock::duration period_;
};

}  // namespace

std::shared_ptr<Ticker> SteadyTicker(std::chrono::steady_clock::duration period) {
  return std::make_shared<SteadyTickerImpl>(period);
}

}  // namespace csprelayclientv2
