#ifndef STREAM_TOOLS_CMD_CONTROL_TASKS_H_
#define STREAM_TOOLS_CMD_CONTROL_TASKS_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <functional>
#include <mutex>
#include <thread>

namespace control {

// Somewhere to run a function later: the main thread, or a task of its own.
class Poster {
 public:
  virtual ~Poster() = default;
  virtual void Post(std::function<void()> fn) = 0;
};

// Functions run in the order they were posted, when the owner drains the queue: the window's
// main loop once per frame, a test whenever it wants the posted work done.
class TaskQueue final : public Poster {
 public:
  // `wake` is called after each post, so that a waiting main loop looks at the queue.
  explicit TaskQueue(std::function<void()> wake = {}) : wake_(std::move(wake)) {}
  void Post(std::function<void()> fn) override;
  // Runs what is queued, including what those functions post; returns how many ran.
  size_t RunPending();

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::function<void()> wake_;
};

// Each function on a thread of its own. Threads that have ended are joined at the next post, and
// the destructor waits for all of them.
class ThreadTasks final : public Poster {
 public:
  ThreadTasks() = default;
  ThreadTasks(const ThreadTasks&) = delete;
  ThreadTasks& operator=(const ThreadTasks&) = delete;
  ~ThreadTasks() override;
  void Post(std::function<void()> fn) override;
  // Blocks until exactly `count` posted functions are still running, or `bound` passes; true
  // when that came first. With 0: everything posted, and everything that posted, has returned.
  bool WaitRunning(size_t count, std::chrono::nanoseconds bound) const;

 private:
  struct Task {
    std::thread thread;
    bool ended = false;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  std::list<Task> tasks_;
  size_t running_ = 0;
};

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_TASKS_H_
