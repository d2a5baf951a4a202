#ifndef TWSTREAMNATIVE_NATIVEPLATFORM_RUN_LOOP_H_
#define TWSTREAMNATIVE_NATIVEPLATFORM_RUN_LOOP_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "streaming-worker/continuous/clock.h"

namespace nativeplatform {

// The viewer's main queue: tasks posted from any thread run, in the order posted, on the one
// thread that runs the loop, and repeating timers fire there too. The window system's event wait
// is woken through the wake hook whenever a task arrives; without a window system the loop waits
// on its own condition. Timers are measured on a continuous clock, the system's unless one is
// given.
class RunLoop {
 public:
  using Task = std::function<void()>;

  explicit RunLoop(std::shared_ptr<continuous::Clock> clock = nullptr);
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Makes the calling thread the loop's thread (the constructing thread is the default).
  void BindToCurrentThread();
  bool OnLoopThread() const;

  // Queues the task and returns at once.
  void Post(Task task);
  // Queues the task and waits until it has run; on the loop's own thread it runs at once.
  void PostAndWait(Task task);

  // A timer that fires every `interval` on the loop thread until the loop ends.
  void AddRepeatingTimer(std::chrono::nanoseconds interval, Task task);
  // Runs the task once on the loop thread, `delay` from now. Loop thread only.
  void PostAfter(std::chrono::nanoseconds delay, Task task);

  // Called after each Post so that a blocking event wait returns.
  void SetWakeHook(std::function<void()> wake);

  // Runs the tasks queued so far and the timers that are due; returns how many tasks ran. Tasks
  // posted while it runs wait for the next call. The result of NextTimerDelay tells the event
  // wait how long it may block.
  int RunPending();
  // Without a reading of the clock no timer fires, and the wait is the shortest interval.
  std::optional<std::chrono::nanoseconds> NextTimerDelay();

  // Blocks until a task is queued, a quit is asked for or the timeout passes.
  void WaitForWork(std::optional<std::chrono::nanoseconds> timeout);

  // Runs tasks and timers on the calling thread until Quit, waiting with WaitForWork.
  void Run();

  void Quit();
  bool QuitRequested();

 private:
  struct Timer {
    std::chrono::nanoseconds interval;
    int64_t due;  // a reading of clock_, or 0 when the clock could not be read
    Task task;
    bool once = false;
  };
  int64_t dueAfter(std::chrono::nanoseconds delay);

  const std::shared_ptr<continuous::Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool quit_ = false;
  std::function<void()> wake_;
  std::thread::id loop_thread_;
  // Touched on the loop thread only.
  std::vector<Timer> timers_;
};

}  // namespace nativeplatform

#endif  // TWSTREAMNATIVE_NATIVEPLATFORM_RUN_LOOP_H_
