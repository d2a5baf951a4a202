#include "tw_file_explorer/ui_timers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tw_file_explorer {
namespace asio = boost::asio;
namespace {

class AsioTimer final : public Timer {
 public:
  explicit AsioTimer(const asio::any_io_executor& executor) : timer(executor) {}
  void cancel() override {
    cancelled = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool cancelled = false;
};

}  // namespace

std::shared_ptr<Timer> AsioTimers::start(std::chrono::nanoseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<AsioTimer>(executor_);
  timer->timer.expires_after(delay);
  std::weak_ptr<AsioTimer> weak = timer;
  // The handler holds the timer only weakly: dropping the last handle is a cancel too.
  timer->timer.async_wait([weak, fn = std::move(fn)](const boost::system::error_code& ec) {
    auto held = weak.lock();
    if (ec || !held || held->cancelled) return;
    fn();
  });
  return timer;
}

asio::awaitable<void> sleepFor(Timers& timers, std::chrono::nanoseconds delay) {
  auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  auto timer = timers.start(delay, [wake] { wake->cancel(); });
  co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace tw_file_explorer
