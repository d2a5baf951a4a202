#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_ASYNC_MUTEX_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_ASYNC_MUTEX_H_

#include <deque>
#include <functional>
#include <mutex>

#include "companion-e2ee/cspcarrier/connection.h"

namespace cspregistryv2 {

// A lock held across the suspension points of a coroutine: a second holder waits without
// blocking its thread, so two executions on one single-threaded executor take turns instead of
// deadlocking. Waiters are served in order and resume on their own executors.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  cspcarrier::Task<void> Lock();
  // Hands the lock to the next waiter, or frees it.
  void Unlock();

 private:
  std::mutex mu_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

// Releases an AsyncMutex on every way out of the scope that holds it.
struct Unlocker {
  AsyncMutex& mu;
  ~Unlocker() { mu.Unlock(); }
};

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_ASYNC_MUTEX_H_
