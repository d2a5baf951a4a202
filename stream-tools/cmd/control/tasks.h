#ifndef STREAM_TOOLS_CMD_CONTROL_TASKS_H_
#define STREAM_TOOLS_CMD_CONTROL_TASKS_H_

#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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

// Each function on a thread of its own; the destructor waits for all of them.
class ThreadTasks final : public Poster {
 public:
  ThreadTasks() = default;
  ThreadTasks(const ThreadTasks&) = delete;
  ThreadTasks& operator=(const ThreadTasks&) = delete;
  ~ThreadTasks() override;
  void Post(std::function<void()> fn) override;

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_TASKS_H_
