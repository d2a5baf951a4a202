#include "TWStreamNative/nativeplatform/run_loop.h"

#include <future>

namespace nativeplatform {

RunLoop::RunLoop(std::shared_ptr<continuous::Clock> clock)
    : clock_(clock ? std::move(clock) : continuous::SystemClock()),
      loop_thread_(std::this_thread::get_id()) {}

int64_t RunLoop::dueAfter(std::chrono::nanoseconds delay) {
  // Without a reading the timer is due at once, which the next pass that can read the clock sees.
  return clock_->After(delay).value_or(0);
}

void RunLoop::BindToCurrentThread() {
  std::lock_guard lock(mu_);
  loop_thread_ = std::this_thread::get_id();
}

bool RunLoop::OnLoopThread() const {
  std::lock_guard lock(mu_);
  return loop_thread_ == std::this_thread::get_id();
}

void RunLoop::Post(Task task) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    wake = wake_;
  }
  cv_.notify_all();
  if (wake) wake();
}

void RunLoop::PostAndWait(Task task) {
  if (OnLoopThread()) {
    task();
    return;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  Post([&task, &done] {
    task();
    done.set_value();
  });
  finished.wait();
}

void RunLoop::AddRepeatingTimer(std::chrono::nanoseconds interval, Task task) {
  timers_.push_back({interval, dueAfter(interval), std::move(task)});
}

void RunLoop::PostAfter(std::chrono::nanoseconds delay, Task task) {
  timers_.push_back({delay, dueAfter(delay), std::move(task), true});
}

void RunLoop::SetWakeHook(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

int RunLoop::RunPending() {
  std::deque<Task> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(tasks_);
  }
  for (Task& task : batch) task();

  auto reading = clock_->Now();
  if (!reading) return static_cast<int>(batch.size());
  const int64_t now = *reading;
  // Timers added by a firing task wait for the next call.
  size_t count = timers_.size();
  for (size_t i = 0; i < count;) {
    if (timers_[i].due > now) {
      ++i;
      continue;
    }
    Task task = timers_[i].task;
    if (timers_[i].once) {
      timers_.erase(timers_.begin() + static_cast<ptrdiff_t>(i));
      --count;
    } else {
      // Missed intervals are not made up: a timer that fell behind fires once and moves on.
      timers_[i].due = now + timers_[i].interval.count();
      ++i;
    }
    task();
  }
  return static_cast<int>(batch.size());
}

std::optional<std::chrono::nanoseconds> RunLoop::NextTimerDelay() {
  std::optional<std::chrono::nanoseconds> next;
  auto now = clock_->Now();
  for (const Timer& timer : timers_) {
    auto delay =
        now ? std::chrono::nanoseconds(std::max<int64_t>(0, timer.due - *now)) : timer.interval;
    if (!next || delay < *next) next = delay;
  }
  return next;
}

void RunLoop::WaitForWork(std::optional<std::chrono::nanoseconds> timeout) {
  std::unique_lock lock(mu_);
  auto ready = [this] { return !tasks_.empty() || quit_; };
  if (timeout) {
    cv_.wait_for(lock, *timeout, ready);
  } else {
    cv_.wait(lock, ready);
  }
}

void RunLoop::Run() {
  while (!QuitRequested()) {
    RunPending();
    if (QuitRequested()) break;
    WaitForWork(NextTimerDelay());
  }
}

void RunLoop::Quit() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    wake = wake_;
  }
  cv_.notify_all();
  if (wake) wake();
}

bool RunLoop::QuitRequested() {
  std::lock_guard lock(mu_);
  return quit_;
}

}  // namespace nativeplatform
