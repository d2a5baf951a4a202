/*
 * Steps Limit through its budget with a FakeClock, so expiry and clock faults come on demand and
 * only the watcher's polling takes real time. The fixture's clock is shared by the limits it
 * makes, so table cases that move it set it back to kStart before creating the next limit, whose
 * anchor is read at creation. The Context tests run real watcher threads and wait on them with a
 * bound. They drop their own reference to the limit last, to see that the watcher lets go of it
 * too.
 */
#include "companion-e2ee/cspcontinuous/limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "streaming-worker/continuous/fake_clock.h"

namespace cspcontinuous {
namespace {

using namespace std::chrono_literals;
using continuous::FakeClock;

// Far enough above zero that a 1 ns step back still reads 999'999: it is refused for being below
// the last reading, not for being negative.
constexpr int64_t kStart = 1'000'000;
// Generous bound for what the watcher does within about 100 ms.
constexpr auto kPatience = 30s;

// Waits until nothing but `weak` watchers hold the object, i.e. every watcher thread has ended.
bool WaitUntilReleased(const std::weak_ptr<Limit>& weak) {
  // A weak_ptr cannot be waited on, so this polls. The caller must have dropped its own shared_ptr
  // first, otherwise the loop runs for the whole of kPatience and returns false.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!weak.expired()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class LimitTest : public ::testing::Test {
 protected:
  // Returns null on failure because a fatal ASSERT cannot be used in a function that returns a
  // value; callers assert on the pointer before using it.
  std::shared_ptr<Limit> Make(std::chrono::nanoseconds duration) {
    auto limit = newLimit(clock_, duration);
    EXPECT_TRUE(limit.has_value());
    return limit ? *limit : nullptr;
  }

  // RemainingChecked goes first and may be the call that makes the limit invalid. Remaining then
  // repeats the stored outcome without reading the clock.
  static void ExpectInvalid(Limit& limit, const base::Error& cause) {
    auto r = limit.RemainingChecked();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), cause)) << r.error().Message();
    EXPECT_EQ(limit.Remaining(), 0ns);
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kStart);
};

TEST_F(LimitTest, CountsDownWithTheClock) {
  auto limit = Make(10s);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->RemainingChecked(), 10s);
  clock_->Advance(3s);
  EXPECT_EQ(limit->RemainingChecked(), 7s);
  // A reading equal to the last one is accepted.
  EXPECT_EQ(limit->Remaining(), 7s);
  // Elapsed time is now 10 s less 1 ns, which leaves 1 ns, the smallest remainder that still
  // counts as time left.
  clock_->Advance(7s - 1ns);
  EXPECT_EQ(limit->Remaining(), 1ns);
}

TEST_F(LimitTest, StaysInvalidWithItsFirstCause) {
  struct Case {
    const char* name;
    std::function<void(FakeClock&)> spoil;
    const base::Error& cause;
  };
  const Case cases[] = {
      {"remaining exactly zero", [](FakeClock& c) { c.Advance(10s); },
       ErrContinuousLifetimeExpired},
      {"clock 1 ns below the last reading", [](FakeClock& c) { c.StepBack(1ns); },
       ErrContinuousClockUnavailable},
      {"clock fails once", [](FakeClock& c) { c.FailNext(); }, ErrContinuousClockUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->Set(kStart);
    auto limit = Make(10s);
    ASSERT_TRUE(limit);
    // Accepting a reading at 2 s moves the last reading past the anchor. The 1 ns step back is
    // then still later than the anchor, so only the comparison with the last reading can catch it.
    clock_->Advance(2s);
    ASSERT_EQ(limit->Remaining(), 8s);
    clock_->Set(kStart + 2'000'000'000);
    c.spoil(*clock_);
    ExpectInvalid(*limit, c.cause);
    // Neither a recovered clock nor a later misbehaviour changes the cause.
    clock_->Set(kStart + 3'000'000'000);
    // Measured afresh, 3 s elapsed would leave 7 s, so a failure here shows that the invalid state
    // is kept.
    ExpectInvalid(*limit, c.cause);
    clock_->Set(kStart - 1);
    ExpectInvalid(*limit, c.cause);
  }
}

TEST_F(LimitTest, LargestBudgetDoesNotOverflow) {
  // Adding the largest duration to an anchor of 2^62 would overflow int64_t. Subtracting the 5 ns
  // elapsed from the duration does not.
  clock_->Set(int64_t{1} << 62);
  auto limit = Make(std::chrono::nanoseconds::max());
  ASSERT_TRUE(limit);
  clock_->Advance(5ns);
  EXPECT_EQ(limit->Remaining(), std::chrono::nanoseconds::max() - 5ns);
}

TEST_F(LimitTest, CreationNeedsAClockAPositiveDurationAndAReading) {
  struct Case {
    const char* name;
    bool with_clock;
    std::chrono::nanoseconds duration;
    std::function<void(FakeClock&)> spoil;
  };
  const Case cases[] = {
      {"no clock", false, 1s, {}},
      {"zero duration", true, 0ns, {}},
      {"negative duration", true, -1ns, {}},
      {"reading fails", true, 1s, [](FakeClock& c) { c.FailNext(); }},
      {"negative reading", true, 1s, [](FakeClock& c) { c.Set(-1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>(kStart);
    // Calling an empty std::function would throw, so cases without a spoil step skip it.
    if (c.spoil) c.spoil(*clock);
    auto limit = newLimit(c.with_clock ? clock : nullptr, c.duration);
    ASSERT_FALSE(limit.has_value());
    EXPECT_EQ(limit.error().Message(), "continuous lifetime unavailable");
  }
}

TEST(NewLimitTest, RunsOnTheSystemClock) {
  auto limit = NewLimit(1h);
  ASSERT_TRUE(limit.has_value()) << limit.error().Message();
  auto r = (*limit)->RemainingChecked();
  ASSERT_TRUE(r.has_value());
  EXPECT_GT(*r, 0ns);
  EXPECT_LE(*r, 1h);
}

TEST_F(LimitTest, ContextRefusesSpentInvalidOrEndedInputs) {
  struct Case {
    const char* name;
    std::function<void(FakeClock&)> spoil;
    bool parent_ended;
  };
  const Case cases[] = {
      {"parent already cancelled, time left", {}, true},
      {"budget spent", [](FakeClock& c) { c.Advance(1s); }, false},
      {"clock moved backwards", [](FakeClock& c) { c.StepBack(1ns); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->Set(kStart);
    auto limit = Make(1s);
    ASSERT_TRUE(limit);
    // Advancing by 1 s leaves exactly zero of the 1 s budget, and zero already counts as spent.
    if (c.spoil) c.spoil(*clock_);
    auto [parent, cancel_parent] = base::Context::WithCancel(base::Context());
    if (c.parent_ended) cancel_parent();
    auto child = limit->Context(parent);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().Message(), "continuous lifetime expired or unavailable");
  }
}

TEST_F(LimitTest, WatcherCancelsTheChildOnceTheBudgetIsGone) {
  struct Case {
    const char* name;
    std::function<void(FakeClock&)> spoil;
    const base::Error& cause;
  };
  const Case cases[] = {
      {"budget spent", [](FakeClock& c) { c.Advance(1s); }, ErrContinuousLifetimeExpired},
      {"clock moved backwards", [](FakeClock& c) { c.StepBack(1ns); },
       ErrContinuousClockUnavailable},
      {"clock failed", [](FakeClock& c) { c.FailNext(); }, ErrContinuousClockUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->Set(kStart);
    auto limit = Make(1s);
    ASSERT_TRUE(limit);
    auto [parent, cancel_parent] = base::Context::WithCancel(base::Context());
    auto child = limit->Context(parent);
    ASSERT_TRUE(child.has_value());

    // The watcher keeps reading while time is left, and leaves the child alone.
    const size_t reads = clock_->Reads();
    // Context has made its own reading before returning, so two further reads can only come from
    // the watcher. The fake time stands still meanwhile, and the full 1 s stays left.
    ASSERT_TRUE(clock_->WaitForReads(reads + 2, kPatience));
    EXPECT_FALSE(child->first.Done());

    c.spoil(*clock_);
    ASSERT_TRUE(child->first.WaitFor(kPatience));
    // The child reports a plain cancellation whatever went wrong; the cause is found on the limit.
    // Asking the limit only after the child has ended leaves it to the watcher to discover the
    // fault.
    EXPECT_TRUE(base::Is(*child->first.Err(), base::ErrCanceled));
    EXPECT_FALSE(parent.Done());
    ExpectInvalid(*limit, c.cause);

    std::weak_ptr<Limit> weak = limit;
    limit.reset();
    EXPECT_TRUE(WaitUntilReleased(weak));
  }
}

TEST_F(LimitTest, WatcherEndsWithTheChild) {
  struct Case {
    const char* name;
    bool cancel_parent;
  };
  for (const Case& c : {Case{"parent ends", true}, Case{"caller cancels", false}}) {
    SCOPED_TRACE(c.name);
    auto limit = Make(1h);
    ASSERT_TRUE(limit);
    auto [parent, cancel_parent] = base::Context::WithCancel(base::Context());
    auto child = limit->Context(parent);
    ASSERT_TRUE(child.has_value());
    ASSERT_FALSE(child->first.Done());

    if (c.cancel_parent) {
      cancel_parent();
    } else {
      child->second();
    }
    // Checked without waiting, so the cancellation must have reached the child by the time the
    // cancel call returns.
    EXPECT_TRUE(child->first.Done());
    // Ending the child early leaves the budget itself untouched.
    EXPECT_EQ(limit->Remaining(), 1h);
    std::weak_ptr<Limit> weak = limit;
    limit.reset();
    EXPECT_TRUE(WaitUntilReleased(weak));
  }
}

}  // namespace
}  // namespace cspcontinuous
