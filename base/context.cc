/*
 * Implements cancellable contexts as shared states that form a tree. A child registers a callback
 * with its parent through OnDone, so an end travels downwards as State::End runs the callbacks it
 * holds; one background thread calls End for deadlines. Callbacks run without the state's lock,
 * and a Subscription looks in the callback map and at the firing marker to tell whether its
 * callback is still waiting, running or finished. A child owns its parent's state, while the
 * parent's callback and the cancel functions refer to the child weakly.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace base {

struct Context::State {
  // Guards the fields that change after construction. The value lookup reads parent, key and value
  // without it, which works because they are set before the new context is returned.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<TimePoint> deadline;
  // Starts at 1, so the id 0 of an empty Subscription never names a callback.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The thread that is running the callbacks, while it does.
  std::optional<std::thread::id> firing;
  Subscription parent_link;
  // False for value contexts whose ancestors cannot end.
  bool can_end = true;
  // Values: this context's own, then its ancestors'.
  std::shared_ptr<State> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;

  // The first cause wins: a later call finds done set and returns. The callbacks are taken out
  // under the lock but run without it, so that one of them may query this context without
  // deadlocking.
  void End(const Error& cause) {
    std::map<uint64_t, std::function<void()>> run;
    // Dropped last: the parent no longer needs to tell this child anything.
    Subscription link;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = cause;
      run.swap(callbacks);
      // Destroying the link locks the parent and may wait for its callbacks, so it is moved out
      // here and released after mu is free.
      link = std::move(parent_link);
      firing = std::this_thread::get_id();
    }
    // Wakes Wait and WaitFor before the callbacks run; the second notification below is for a
    // Reset waiting for firing to clear.
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
    {
      std::lock_guard lock(mu);
      firing.reset();
    }
    cv.notify_all();
  }
};

namespace {

// One thread for all deadlines: it ends each context when its deadline passes. It lives as long
// as the process and is never destroyed, so a deadline set while static objects are destroyed,
// or by a thread still running at exit, still finds it; the process's end ends the thread.
class DeadlineService {
 public:
  static DeadlineService& Get() {
    static DeadlineService* service = new DeadlineService();
    return *service;
  }

  void Add(Context::TimePoint at, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{at, std::move(state)});
      // The thread starts with the first deadline; the check is made under mu_, so two callers
      // cannot both start it.
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    // The new entry may be the earliest: a thread sleeping towards a deadline in an hour must look
    // again when one in 5 ms arrives.
    cv_.notify_one();
  }

 private:
  struct Entry {
    Context::TimePoint at;
    std::weak_ptr<Context::State> state;
    // With std::greater this puts the earliest deadline on top of the queue, where the default
    // order would put the latest.
    bool operator>(const Entry& other) const { return at > other.at; }
  };

  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // Every wake-up goes back to the loop's start and reads the top again, since an earlier
      // entry may have been added or the wake-up may be spurious.
      auto at = queue_.top().at;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      // Entries hold weak references, so a queued deadline does not keep a dropped context alive.
      // One cancelled earlier but still held is ended again, which does nothing.
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      // End runs callbacks, and one that sets a new deadline calls Add, which needs mu_.
      lock.unlock();
      state->End(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  std::thread thread_;
};

}  // namespace

Subscription::Subscription(std::shared_ptr<void> state, uint64_t id)
    : state_(std::move(state)), id_(id) {}

// The source is left with id 0 and not inert, so that stopping it later returns false and the
// registration has one owner.
Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)),
      id_(std::exchange(other.id_, 0)),
      inert_(std::exchange(other.inert_, false)) {}

Subscription Subscription::Inert() {
  Subscription s;
  s.inert_ = true;
  return s;
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The callback held so far is unregistered, and waited for if running, before the new one is
    // taken over.
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
    inert_ = std::exchange(other.inert_, false);
  }
  return *this;
}

bool Subscription::Stop() {
  if (std::exchange(inert_, false)) return true;
  if (!state_) return false;
  auto* state = static_cast<Context::State*>(state_.get());
  bool prevented;
  {
    std::lock_guard lock(state->mu);
    // End empties the map before running anything, so finding the id here proves that the callback
    // has not been taken and now never will be.
    prevented = state->callbacks.erase(id_) == 1;
  }
  state_.reset();
  id_ = 0;
  return prevented;
}

void Subscription::Reset() {
  inert_ = false;
  if (!state_) return;
  auto* state = static_cast<Context::State*>(state_.get());
  {
    std::unique_lock lock(state->mu);
    // The firing marker covers the whole batch of one End, so a wait here lasts until all its
    // callbacks have returned, not just this one. If they have already finished, the marker is
    // empty and there is no wait.
    if (state->callbacks.erase(id_) == 0) {
      // Already taken for running: wait until it has finished, unless this is that very thread.
      state->cv.wait(
          lock, [&] { return !state->firing || *state->firing == std::this_thread::get_id(); });
    }
  }
  state_.reset();
  id_ = 0;
}

Context::Context() = default;

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  return WithEndingCause(parent, ErrCanceled);
}

std::pair<Context, CancelFunc> Context::WithExpiry(const Context& parent) {
  return WithEndingCause(parent, ErrDeadlineExceeded);
}

std::pair<Context, CancelFunc> Context::WithEndingCause(const Context& parent, const Error& cause) {
  auto state = std::make_shared<State>();
  if (parent.state_) {
    std::weak_ptr<State> weak = state;
    // The callback is stored in the parent's own state, so it captures a plain pointer: a shared
    // one would make that state own itself. It reads err without the lock because err is set
    // before any callback runs and does not change afterwards.
    auto link = parent.OnDone([weak, parent_state = parent.state_.get()] {
      if (auto child = weak.lock()) child->End(*parent_state->err);
    });
    std::lock_guard lock(state->mu);
    // If the parent has already ended, the child is done by now and needs no link. The unused link
    // is declared before the locks, so it is destroyed after both are released.
    if (!state->done) state->parent_link = std::move(link);
    std::lock_guard parent_lock(parent.state_->mu);
    state->deadline = parent.state_->deadline;
    state->parent = parent.state_;
  }
  std::weak_ptr<State> weak = state;
  CancelFunc cancel = [weak, cause] {
    if (auto s = weak.lock()) s->End(cause);
  };
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, TimePoint deadline) {
  auto [child, cancel] = WithCancel(parent);
  bool sooner;
  {
    std::lock_guard lock(child.state_->mu);
    // With a parent ending in 5 ms and a request for one hour, the child keeps the 5 ms and queues
    // nothing: the parent's end reaches it through the link.
    sooner = !child.state_->deadline || deadline < *child.state_->deadline;
    if (sooner) child.state_->deadline = deadline;
  }
  if (sooner) {
    // A deadline already reached is handled here rather than by the service thread, so the
    // returned context is done from the start.
    if (std::chrono::steady_clock::now() >= deadline) {
      child.state_->End(ErrDeadlineExceeded);
    } else {
      DeadlineService::Get().Add(deadline, child.state_);
    }
  }
  return {std::move(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent,
                                                    std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context Context::WithValueImpl(const Context& parent, const void* key,
                               std::shared_ptr<const void> value) {
  Context child;
  if (parent.CanEnd()) {
    // The cancel function is dropped, so a value context ends only through its parent.
    child = WithCancel(parent).first;
  } else {
    child.state_ = std::make_shared<State>();
    child.state_->can_end = false;
    child.state_->parent = parent.state_;
  }
  child.state_->key = key;
  child.state_->value = std::move(value);
  return child;
}

std::shared_ptr<const void> Context::ValueImpl(const void* key) const {
  // The walk starts at this context, so an inner value hides an outer one under the same key. Keys
  // are compared by address.
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return s->value;
  }
  return nullptr;
}

bool Context::CanEnd() const { return state_ != nullptr && state_->can_end; }

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  if (!CanEnd()) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
}

void Context::Wait() const {
  if (!CanEnd()) return;
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

// Testing done and registering happen under one lock, so an end on another thread either finds the
// callback in the map or is seen here; none is lost between the two.
Subscription Context::OnDone(std::function<void()> callback) const {
  if (!CanEnd()) return Subscription::Inert();
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return Subscription(state_, id);
    }
  }
  // Runs after the lock is released, so the callback may use this context. The empty Subscription
  // returned then has nothing to stop.
  callback();
  return {};
}

}  // namespace base
