#include "stream-tools/cmd/control/tasks.h"

namespace control {

void TaskQueue::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  if (wake_) wake_();
}

size_t TaskQueue::RunPending() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return ran;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++ran;
  }
}

ThreadTasks::~ThreadTasks() {
  // A task may post another while the first ones are joined.
  for (;;) {
    std::list<Task> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks) t.thread.join();
  }
}

void ThreadTasks::Post(std::function<void()> fn) {
  std::list<Task> ended;
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->ended) ended.splice(ended.end(), tasks_, it);
    it = next;
  }
  auto& task = tasks_.emplace_back();
  ++running_;
  task.thread = std::thread([this, &task, fn = std::move(fn)] {
    fn();
    {
      std::lock_guard lock(mu_);
      task.ended = true;
      --running_;
    }
    ended_.notify_all();
  });
  // Ended threads have at most their last few instructions left.
  for (auto& t : ended) t.thread.join();
}

bool ThreadTasks::WaitRunning(size_t count, std::chrono::nanoseconds bound) const {
  std::unique_lock lock(mu_);
  return ended_.wait_for(lock, bound, [&] { return running_ == count; });
}

}  // namespace control
