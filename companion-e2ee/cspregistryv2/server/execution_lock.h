#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_EXECUTION_LOCK_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_EXECUTION_LOCK_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "base/context.h"
#include "streaming-worker/continuous/clock.h"

namespace cspregistryv2 {

// The lock that lets one request at a time execute against the whole state. A waiter sleeps on
// the service's continuous clock until the lock is released or its run window is over, so a
// release wakes it at once and a test that steps the clock ends its wait without real time.
class ExecutionLock {
 public:
  enum class Taken { kYes, kRefused, kWindowOver };

  // Takes the lock while `guard` holds, waiting for releases until `clock` reaches `deadline`:
  // kYes with the lock held, kRefused once `guard` fails or the clock cannot be read, and
  // kWindowOver when the deadline came first.
  Taken LockUntil(continuous::Clock& clock, int64_t deadline, const std::function<bool()>& guard);

  // A plain mutex's forms, for holders that wait with no window (tests holding the lock).
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  // What wakes each waiter on LockUntil, keyed by the order they came in.
  std::map<uint64_t, base::CancelFunc> waiters_;
  uint64_t next_waiter_ = 0;
};

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_EXECUTION_LOCK_H_
