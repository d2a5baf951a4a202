#ifndef TW_FILE_EXPLORER_UI_TIMERS_H_
#define TW_FILE_EXPLORER_UI_TIMERS_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace tw_file_explorer {

// One scheduled call; cancelling it before it fired means it never fires.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void cancel() = 0;
};

// The UI task's timers: every call they make runs on the UI task. The program uses the system's
// steady time; tests step a fake one (fake_ui_timers.h).
class Timers {
 public:
  virtual ~Timers() = default;
  virtual std::shared_ptr<Timer> start(std::chrono::nanoseconds delay,
                                       std::function<void()> fn) = 0;
};

// Timers on an Asio executor (the UI task's io_context).
class AsioTimers final : public Timers {
 public:
  explicit AsioTimers(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  std::shared_ptr<Timer> start(std::chrono::nanoseconds delay, std::function<void()> fn) override;

 private:
  boost::asio::any_io_executor executor_;
};

// Suspends the calling coroutine for `delay` on `timers`.
boost::asio::awaitable<void> sleepFor(Timers& timers, std::chrono::nanoseconds delay);

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_UI_TIMERS_H_
