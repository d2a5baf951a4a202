#ifndef COMPANION_E2EE_INTERNETRELAY_DEADLINE_CLOCK_H_
#define COMPANION_E2EE_INTERNETRELAY_DEADLINE_CLOCK_H_

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "streaming-worker/continuous/clock.h"

namespace internetrelay {

struct AlarmState;

// The relay server's time: every deadline, expiry and rate window is a reading of one continuous
// clock, and every alarm waits on that clock (continuous::AsyncSleepUntil), so a test that steps
// a FakeClock wakes each alarm once it has reached its deadline. `Recheck` makes every armed alarm
// read the clock again.
class DeadlineClock : public std::enable_shared_from_this<DeadlineClock> {
 public:
  DeadlineClock(boost::asio::any_io_executor executor, std::shared_ptr<continuous::Clock> clock);
  DeadlineClock(const DeadlineClock&) = delete;
  DeadlineClock& operator=(const DeadlineClock&) = delete;

  // Nanoseconds; -1 when the clock cannot be read.
  int64_t Now() const;
  // Every armed alarm looks at the clock again, on the executor. `done` runs there afterwards.
  // The clock must be owned by a shared_ptr.
  void Recheck(std::function<void()> done = {});
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  friend struct AlarmState;
  friend class Alarm;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<continuous::Clock> clock_;
  std::mutex mu_;
  std::set<std::shared_ptr<AlarmState>> armed_;
};

// Runs a callback on the executor once the clock reaches a deadline. Arming again moves the
// deadline; a later deadline costs no timer operation, which keeps per-frame idle deadlines cheap.
// Used on the executor's thread only.
class Alarm {
 public:
  Alarm(std::shared_ptr<DeadlineClock> clock, std::function<void()> on_expire);
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // A deadline of 0 disarms.
  void Arm(int64_t deadline);
  void Disarm() { Arm(0); }
  // The last armed deadline was reached (a failed reading counts as reached).
  bool Expired() const;

 private:
  std::shared_ptr<AlarmState> state_;
};

}  // namespace internetrelay

#endif  // COMPANION_E2EE_INTERNETRELAY_DEADLINE_CLOCK_H_
