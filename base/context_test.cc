/*
 * Checks how contexts end and what their subscriptions promise. The first tests follow an end
 * through parents and children, by cancel, deadline or expiry, and see that it never travels
 * upwards. The later ones cover values and the race between unregistering a callback and running
 * it, with a second thread that ends the context while the test thread calls Reset or Stop.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context ctx;
  EXPECT_FALSE(ctx.CanEnd());
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err());
  // Nothing can end this context, so the wait lasts its full millisecond and reports false.
  EXPECT_FALSE(ctx.WaitFor(1ms));
}

TEST(ContextTest, CancelEndsChildrenAndRunsCallbacksOnce) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  int calls = 0;
  Subscription sub = child.OnDone([&] { ++calls; });
  EXPECT_TRUE(child.CanEnd());
  EXPECT_FALSE(child.Done());
  cancel_parent();
  // The second cancel finds the context already done, so the callback count below stays at 1.
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled));
  EXPECT_EQ(calls, 1);
  // A callback registered after the end runs at once.
  Subscription late = child.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  // A child of an ended parent is born ended.
  auto [grandchild, unused] = Context::WithCancel(child);
  // OnDone on the ended parent runs the linking callback at once, before WithCancel returns.
  EXPECT_TRUE(grandchild.Done());
}

TEST(ContextTest, CancellingChildLeavesParent) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel_parent();
}

TEST(ContextTest, UnsubscribedCallbackDoesNotRun) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int calls = 0;
  {
    // The inner block destroys the subscription before the cancel, which removes the callback.
    Subscription sub = ctx.OnDone([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
}

TEST(ContextTest, DeadlineEndsContext) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5ms);
  ASSERT_TRUE(ctx.Deadline());
  ctx.Wait();
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  // A child inherits the earlier deadline of its parent.
  auto [child, cancel_child] = Context::WithTimeout(ctx, 1h);
  // The parent's deadline has passed, so asking for one more hour changes nothing.
  EXPECT_TRUE(child.Done());
  auto [past, cancel_past] =
      Context::WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1s);
  // One second in the past: the context is ended before it is returned, so no wait is needed
  // before reading Err().
  EXPECT_TRUE(Is(*past.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, ExpiryEndsAsADeadlineAndLeavesTheParent) {
  auto [parent, cancel_parent] = Context::WithTimeout(Context::Background(), 1h);
  auto [ctx, expire] = Context::WithExpiry(parent);
  auto [child, cancel_child] = Context::WithCancel(ctx);
  // A clock other than the steady one keeps it: the parent's deadline is the only one known.
  EXPECT_EQ(ctx.Deadline(), parent.Deadline());
  EXPECT_FALSE(ctx.Done());
  expire();
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  // The child was made with a cancel function of its own, yet it reports the cause handed down by
  // its parent.
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(parent.Done());
  cancel_parent();
  // One that has not expired ends as its parent does.
  auto [canceled, cancel] = Context::WithCancel(Context::Background());
  auto [unexpired, unused] = Context::WithExpiry(canceled);
  cancel();
  EXPECT_TRUE(Is(*unexpired.Err(), ErrCanceled));
}

TEST(ContextTest, ValuesTravelDownAndEndWithTheParent) {
  static constexpr ContextKey<std::string> kTrace{"trace"};
  static constexpr ContextKey<int> kOther{"other"};
  Context traced =
      Context::WithValue(Context::Background(), kTrace, std::make_shared<const std::string>("t1"));
  // A value on the background context adds nothing that could end it.
  EXPECT_FALSE(traced.CanEnd());
  // A cancellable child of a context that cannot end must still find the value above it.
  auto [child, cancel] = Context::WithCancel(traced);
  ASSERT_NE(child.Value(kTrace), nullptr);
  EXPECT_EQ(*child.Value(kTrace), "t1");
  EXPECT_EQ(child.Value(kOther), nullptr);
  Context inner = Context::WithValue(child, kTrace, std::make_shared<const std::string>("t2"));
  // Its parent here is cancellable, so this value context can end as well, and cancel() below ends
  // it.
  EXPECT_TRUE(inner.CanEnd());
  EXPECT_EQ(*inner.Value(kTrace), "t2");
  cancel();
  EXPECT_TRUE(inner.Done());
  EXPECT_FALSE(traced.Done());
}

TEST(ContextTest, ResetWaitsForRunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  Subscription sub = ctx.OnDone([&] {
    started = true;
    // The pause keeps the callback running while the main thread reaches Reset.
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  std::thread ender([c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  // Had Reset returned without waiting, finished would most likely still be false at the check
  // below.
  sub.Reset();
  EXPECT_TRUE(finished);
  ender.join();
}

TEST(ContextTest, StopSaysWhetherItKeptTheCallbackFromRunning) {
  int calls = 0;
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Subscription sub = ctx.OnDone([&] { ++calls; });
    EXPECT_TRUE(sub.Stop());
    cancel();
    // The first Stop gave up the registration, so this one has nothing left to prevent and returns
    // false.
    EXPECT_FALSE(sub.Stop());
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Subscription sub = ctx.OnDone([&] { ++calls; });
    cancel();
    EXPECT_FALSE(sub.Stop());
    // Registered after the end: it ran at once, so nothing was kept from running.
    Subscription late = ctx.OnDone([&] { ++calls; });
    EXPECT_FALSE(late.Stop());
  }
  // Both calls come from the second block: one from the cancel and one from the late registration.
  // The stopped callback adds none.
  EXPECT_EQ(calls, 2);
  Subscription never = Context::Background().OnDone([&] { ++calls; });
  Subscription moved = std::move(never);
  // Moving hands over the mark of a callback that can never run, so the source answers as an empty
  // subscription and the target answers true.
  EXPECT_FALSE(never.Stop());
  EXPECT_TRUE(moved.Stop());
  EXPECT_FALSE(Subscription().Stop());
}

TEST(ContextTest, StopDuringTheCallbackDoesNotWaitForIt) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  // The callback blocks until release is set, which happens only after Stop has returned. If Stop
  // waited for the callback, the test would hang here instead of failing.
  Subscription sub = ctx.OnDone([&] {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  std::thread ender([c = cancel] { c(); });
  {
    std::unique_lock lock(mu);
    // Makes sure that the callback is running, not merely registered, when Stop is called.
    cv.wait(lock, [&] { return started; });
  }
  EXPECT_FALSE(sub.Stop());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ender.join();
}

}  // namespace
}  // namespace base
