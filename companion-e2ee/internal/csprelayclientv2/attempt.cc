#include "companion-e2ee/internal/csprelayclientv2/attempt.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "streaming-worker/continuous/async_sleep.h"

namespace csprelayclientv2 {

namespace asio = boost::asio;
using cspcarrier::Task;

namespace {

// The last reference to a connection goes on its own executor, where it may be destroyed.
void CloseAndRelease(std::shared_ptr<cspcarrier::Connection> socket) {
  if (!socket) return;
  (void)socket->Close();
  const cspcarrier::Executor executor = socket->executor();
  asio::post(executor, [held = std::move(socket)] {});
}

}  // namespace

base::Status attemptAborter::bind(std::shared_ptr<cspcarrier::Connection> socket) {
  if (!socket) return base::Fail(ErrChannelUnavailable);
  {
    std::lock_guard lock(mu_);
    if (!aborted_ && !connection_) {
      connection_ = std::move(socket);
      return base::Ok();
    }
  }
  CloseAndRelease(std::move(socket));
  return base::Fail(ErrChannelUnavailable);
}

void attemptAborter::abort() {
  base::CancelFunc cancel;
  std::shared_ptr<cspcarrier::Connection> socket;
  {
    std::lock_guard lock(mu_);
    if (aborted_) return;
    aborted_ = true;
    cancel = std::move(cancel_);
    socket = std::move(connection_);
  }
  if (cancel) cancel();
  CloseAndRelease(std::move(socket));
}

bool attemptAborter::detach(const cspcarrier::Connection* socket) {
  if (socket == nullptr) return false;
  std::shared_ptr<cspcarrier::Connection> released;
  {
    std::lock_guard lock(mu_);
    if (aborted_ || connection_.get() != socket) return false;
    released = std::move(connection_);
  }
  // The new owner holds its own reference; ours goes where the connection lives.
  const cspcarrier::Executor executor = released->executor();
  asio::post(executor, [held = std::move(released)] {});
  return true;
}

bool attemptAborter::aborted() const {
  std::lock_guard lock(mu_);
  return aborted_;
}

bool withinAttempt(const base::Result<int64_t>& reading, int64_t start) {
  if (!reading || start < 0 || *reading < start) return false;
  return *reading - start <= kAttemptLimit.count();
}

// Touched on the watch's executor only.
struct ContinuousWatch::State {
  explicit State(const cspcarrier::Executor& executor) : finished_signal(executor) {
    finished_signal.expires_at(asio::steady_timer::time_point::max());
  }
  base::Context stop_ctx;
  base::CancelFunc stop_cancel;
  bool stopped = false;
  bool finished = false;
  asio::steady_timer finished_signal;
};

base::Result<ContinuousWatch> watchContinuousDeadline(const cspcarrier::Executor& executor,
                                                      const base::Context& attempt,
                                                      std::shared_ptr<continuous::Clock> clock,
                                                      int64_t start, std::function<void()> abort,
                                                      std::shared_ptr<continuous::Ticker> ticker) {
  if (!clock || !abort || start < 0 || attempt.Done()) {
    return base::Fail(ErrContinuousDeadlineUnavailable);
  }
  auto state = std::make_shared<ContinuousWatch::State>(executor);
  // A child of the attempt: its wait also ends when the attempt does.
  auto [stop_ctx, stop_cancel] = base::Context::WithCancel(attempt);
  state->stop_ctx = stop_ctx;
  state->stop_cancel = stop_cancel;
  asio::co_spawn(
      executor,
      [state, attempt, clock, start, abort, ticker]() -> Task<void> {
        // Without a ticker the rounds are every period on the watched clock itself, the first
        // one period after the attempt's start: a clock that has already passed it (a step
        // taken before this task first waits) wakes the round at once.
        constexpr int64_t kPeriod = std::chrono::nanoseconds(kWatchPeriod).count();
        int64_t due = start + kPeriod;
        for (;;) {
          const bool round = ticker ? co_await continuous::AsyncTick(*ticker, state->stop_ctx)
                                    : static_cast<bool>(co_await continuous::AsyncSleepUntil(
                                          *clock, state->stop_ctx, due));
          if (state->stopped) break;
          if (!round) {
            // Either the attempt ended, or the ticker's clock cannot be read and nothing would
            // watch the deadline any more.
            if (attempt.Done() || !state->stop_ctx.Done()) abort();
            break;
          }
          const base::Result<int64_t> reading = clock->Now();
          if (!withinAttempt(reading, start)) {
            abort();
            break;
          }
          due = *reading + kPeriod;
        }
        state->finished = true;
        state->finished_signal.cancel();
      },
      asio::detached);
  return ContinuousWatch(std::move(state));
}

Task<void> ContinuousWatch::Stop() {
  if (!state_) co_return;
  state_->stopped = true;
  state_->stop_cancel();
  while (!state_->finished) {
    co_await state_->finished_signal.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace csprelayclientv2
