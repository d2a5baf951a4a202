#ifndef BASE_CONTEXT_H_
#define BASE_CONTEXT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

inline const Error& ErrCanceled = Sentinel("context canceled");
inline const Error& ErrDeadlineExceeded = Sentinel("context deadline exceeded");

class Context;

// Keeps an `OnDone` callback registered; destroying it unregisters the callback and waits for it
// if it is running on another thread, so the callback never outlives what it captured.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }

  void Reset();
  // Unregisters the callback without waiting for it: true when that kept it from ever running
  // (also for a context that never ends), false when it has run or is running, or when there was
  // none. Watchers that hand work on decide by the answer whether the work is theirs to undo.
  bool Stop();

 private:
  friend class Context;
  Subscription(std::shared_ptr<void> state, uint64_t id);
  static Subscription Inert();
  std::shared_ptr<void> state_;
  uint64_t id_ = 0;
  // Registered on a context that never ends: the callback can never run.
  bool inert_ = false;
};

using CancelFunc = std::function<void()>;

// Names one kind of value that a context can carry; its address is the key.
template <typename T>
struct ContextKey {
  const char* name;
};

// A cancellable context with an optional deadline: the one way the whole system ends blocking
// work, Asio operations and child processes. Copies share one state; a child ends when its parent
// does. The background context never ends, and `CanEnd` says so, for callers that must refuse a
// context that cannot end.
class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The background context.
  Context();
  static Context Background() { return Context(); }

  // A child that ends when `cancel` is called or the parent ends.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends at `deadline` (or the parent's, if that comes first).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                    std::chrono::nanoseconds timeout);
  // A child that ends with ErrDeadlineExceeded when `expire` is called (or as the parent does),
  // for a deadline kept on a clock that this floor does not read: the clock calls `expire` once
  // its time has come. It has no Deadline() of its own.
  static std::pair<Context, CancelFunc> WithExpiry(const Context& parent);

  // A child that carries `value` under `key`, for what travels with a request rather than through
  // every signature (diagnostics observers, traces). It ends when the parent does.
  template <typename T>
  static Context WithValue(const Context& parent, const ContextKey<T>& key,
                           std::shared_ptr<const T> value) {
    return WithValueImpl(parent, &key, std::static_pointer_cast<const void>(std::move(value)));
  }
  // The value under `key` in this context or the nearest ancestor that has one, or null.
  template <typename T>
  std::shared_ptr<const T> Value(const ContextKey<T>& key) const {
    return std::static_pointer_cast<const T>(ValueImpl(&key));
  }

  // False for the background context and the value contexts below it.
  bool CanEnd() const;
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, nothing before.
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const;

  // Blocks until the context ends or `timeout` passes; returns whether it has ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Blocks until the context ends. Must not be called on the background context.
  void Wait() const;

  // Runs `callback` once when the context ends: on the thread that ends it, or at once on this
  // thread if it has already ended. Never runs for the background context.
  [[nodiscard]] Subscription OnDone(std::function<void()> callback) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // A child whose cancel function ends it with `cause`.
  static std::pair<Context, CancelFunc> WithEndingCause(const Context& parent, const Error& cause);
  static Context WithValueImpl(const Context& parent, const void* key,
                               std::shared_ptr<const void> value);
  std::shared_ptr<const void> ValueImpl(const void* key) const;
  std::shared_ptr<State> state_;  // null for the background context
};

}  // namespace base

#endif  // BASE_CONTEXT_H_
