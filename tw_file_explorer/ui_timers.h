#ifndef TW_FILE_EXPLORER_UI_TIMERS_H_
#define TW_FILE_EXPLORER_UI_TIMERS_H_

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "streaming-worker/continuous/clock.h"

namespace tw_file_explorer {

// One scheduled call; cancelling it, or dropping its last handle, before it fired means it never
// fires.
class Timer {
 public:
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();
  void cancel();

  // What a timer shares with whatever wakes it.
  struct call;

 private:
  friend class Timers;
  explicit Timer(std::shared_ptr<call> call) : call_(std::move(call)) {}
  std::shared_ptr<call> call_;
};

// The UI task's timers, measured on a continuous clock: every call they make runs on the UI task.
// On a clock that keeps real time (the program's) the wait runs on the executor. A clock that
// moves only when told (a test's FakeClock) makes each call that falls due on the thread that
// moves it, which in the tests is the thread that runs the UI task, so a test steps the screen's
// time and sees its effect at once. A call is never made from inside `start`: one that is due
// already runs from the executor. The clock must outlive the timers and their calls.
class Timers {
 public:
  Timers(boost::asio::any_io_executor executor, continuous::Clock& clock)
      : executor_(std::move(executor)), clock_(clock) {}

  // Calls `fn` once `delay` has passed on the clock. Without a reading of the clock it never
  // does.
  std::shared_ptr<Timer> start(std::chrono::nanoseconds delay, std::function<void()> fn);
  continuous::Clock& clock() const { return clock_; }

 private:
  boost::asio::any_io_executor executor_;
  continuous::Clock& clock_;
};

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_UI_TIMERS_H_
