#ifndef STREAMING_WORKER_CONTINUOUS_IO_DEADLINE_H_
#define STREAMING_WORKER_CONTINUOUS_IO_DEADLINE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/context.h"
#include "streaming-worker/continuous/clock.h"

namespace continuous {

// A deadline `d` from now on a Clock, in the form that the I/O layers keep: base::Context, the
// connections and the request bodies hold a deadline as a point on the steady clock and end the
// work there by themselves.
//
// Why two forms: those layers sit below this one or beside it and cannot wait on a Clock, and a
// clock that moves only when told has no steady point that its reading would stand for. So for a
// clock that keeps real time (its Arm gives no alarm) the deadline is the steady point `d` from
// now, which the layer keeps exactly as it did when it read the steady clock itself. For a stepped
// clock (a test's FakeClock) it is an alarm armed on that clock: there is no steady point, so the
// layer keeps no deadline of its own, and what OnExpiry names runs once the clock has reached the
// deadline, on the thread that moves the clock, and ends the work the way the layer can be ended
// from outside (a context ended, a connection closed). A test thus steps every I/O deadline with
// the one clock it hands in, and a program's deadlines are what they were.
//
// A reading that fails leaves nothing to wait for: the steady point is then still `d` from now
// for a real-time clock, whose steady reading does not fail, and a stepped clock expires it at
// once. A stepped clock must outlive the deadlines taken on it.
class IoDeadline {
 public:
  using TimePoint = base::Context::TimePoint;

  // No deadline.
  IoDeadline() = default;
  static IoDeadline After(Clock& clock, std::chrono::nanoseconds d);
  // After, with OnExpiry(expired).
  static IoDeadline After(Clock& clock, std::chrono::nanoseconds d, std::function<void()> expired);

  // Dropping or replacing a deadline waits for what OnExpiry named if it is running on another
  // thread, so that it never outlives what it ends.
  ~IoDeadline();
  IoDeadline(IoDeadline&&) noexcept = default;
  IoDeadline& operator=(IoDeadline&& other) noexcept;

  // The point to hand to the layer: the steady point of a real-time clock's deadline, and none
  // when there is no deadline or a stepped clock keeps it.
  std::optional<TimePoint> SteadyPoint() const { return steady_; }
  // The earlier of SteadyPoint() and `other`, none being later than any point.
  std::optional<TimePoint> SteadyPointBefore(std::optional<TimePoint> other) const;
  // What runs once a stepped clock reaches the deadline (at once if it has); replaces what was
  // named before. Never runs for a real-time clock, whose layer keeps the steady point itself,
  // nor once the deadline has been dropped or replaced.
  void OnExpiry(std::function<void()> expired);

  struct Expiry;

 private:
  friend std::optional<std::chrono::nanoseconds> TimeLeft(Clock& clock, const base::Context& ctx);
  void drop();

  std::optional<TimePoint> steady_;
  // The stepped clock that keeps the deadline, and the reading it is due at.
  const Clock* stepped_ = nullptr;
  int64_t due_ = 0;
  std::shared_ptr<Expiry> expiry_;
  std::unique_ptr<Alarm> alarm_;
};

// How long until `at`, a steady point that a layer keeps (a context's Deadline()); negative once
// it has passed.
std::chrono::nanoseconds SteadyTimeLeft(base::Context::TimePoint at);

// How long until `ctx` must end by its deadline as `clock` measures it: until its steady
// Deadline() for a real-time clock, until the deadline WithTimeout took on `clock` for a stepped
// one, the nearer when a context has both; negative once it has passed, and nothing for a
// context without a deadline. A stepped clock whose reading fails leaves no time.
std::optional<std::chrono::nanoseconds> TimeLeft(Clock& clock, const base::Context& ctx);

// A child of `parent` that also ends with base::ErrDeadlineExceeded `d` from now on `clock`. For
// a real-time clock it is base::Context::WithTimeout, whose Deadline() says when, so whatever
// hands that on (a connection's deadline) keeps it too. For a stepped clock the context holds the
// alarm that ends it, reports no Deadline() of its own, and must not outlive the clock; whoever
// binds a connection to it (cspcarrier::CloseWhenDone) then has the connection closed at that
// time.
std::pair<base::Context, base::CancelFunc> WithTimeout(Clock& clock, const base::Context& parent,
                                                       std::chrono::nanoseconds d);

}  // namespace continuous

#endif  // STREAMING_WORKER_CONTINUOUS_IO_DEADLINE_H_
