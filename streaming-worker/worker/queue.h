#ifndef STREAMING_WORKER_WORKER_QUEUE_H_
#define STREAMING_WORKER_WORKER_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace worker {

// A bounded queue with one closing end: what a worker's reader hands its consumers, and what a
// media receiver hands the window. Pushing never blocks; a consumer sees the queue's close as
// the end of what it carries, after everything pushed before it.
template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  size_t capacity() const { return capacity_; }

  // False when the queue is full or closed.
  bool TryPush(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Makes room by dropping the oldest entry, for reports where the newest matter most. False
  // when closed.
  bool PushDroppingOldest(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (items_.size() >= capacity_) items_.pop_front();
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // The next entry without waiting; nothing when empty.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return popLocked();
  }

  // Blocks for the next entry; nothing once the queue is closed and drained, or `ctx` has ended.
  std::optional<T> Receive(const base::Context& ctx) {
    base::Subscription woken = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    if (ctx.Done()) return std::nullopt;
    return popLocked();
  }

 private:
  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace worker

#endif  // STREAMING_WORKER_WORKER_QUEUE_H_
