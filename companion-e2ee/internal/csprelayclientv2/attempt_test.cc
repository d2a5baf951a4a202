/*
 * Checks the two bounds of a registration attempt: the aborter that owns its socket and
 * cancellation, and the watch that aborts it on the continuous clock. The aborter tests call it
 * directly, then from racing threads, and look at which sockets ended up closed. The watch tests
 * use fake clocks and run the io_context by hand, so the watch task moves only while a helper
 * drives it. Usually one clock triggers the rounds and another is the one being judged, which lets
 * a test step the judged time without causing a round.
 */
#include "companion-e2ee/internal/csprelayclientv2/attempt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

#include "companion-e2ee/cspcarrier/fake_connection.h"
#include "companion-e2ee/internal/csprelayclientv2/test_support.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "testing/scale/scale.h"

namespace csprelayclientv2 {
namespace {

using cspcarrier::FakeConnection;
using cspcarrier::Task;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class AttemptAborterTest : public ::testing::Test {
 protected:
  // Connections live on io_, where the aborter posts its last references. The aborter tests never
  // run io_, so those handlers stay queued; closing happens directly in the call, so closed() can
  // be checked at once.
  std::shared_ptr<FakeConnection> Socket() {
    return std::make_shared<FakeConnection>(io_.get_executor(), std::nullopt);
  }
  boost::asio::io_context io_;
};

TEST_F(AttemptAborterTest, DetachReleasesOnlyTheBoundSocketAndOnlyBeforeAnAbort) {
  int cancels = 0;
  attemptAborter aborter([&] { ++cancels; });
  auto bound = Socket();
  auto other = Socket();
  ASSERT_TRUE(aborter.bind(bound));
  // A refused socket is closed by bind itself, while the one already bound stays bound.
  EXPECT_FALSE(aborter.bind(other));
  EXPECT_TRUE(*other->closed());
  // Detach compares the pointer with the bound socket, so asking for another one releases nothing.
  EXPECT_FALSE(aborter.detach(other.get()));
  EXPECT_TRUE(aborter.detach(bound.get()));
  // Released: an abort no longer touches it.
  aborter.abort();
  aborter.abort();
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(*bound->closed());
  // An abort is final: from here on detach returns false and bind closes whatever it is given.
  EXPECT_FALSE(aborter.detach(bound.get()));
  auto late = Socket();
  EXPECT_FALSE(aborter.bind(late));
  EXPECT_TRUE(*late->closed());
}

TEST_F(AttemptAborterTest, AnAbortClosesTheBoundSocketAndEndsTheCancellationOnce) {
  int cancels = 0;
  attemptAborter aborter([&] { ++cancels; });
  auto bound = Socket();
  ASSERT_TRUE(aborter.bind(bound));
  aborter.abort();
  EXPECT_TRUE(*bound->closed());
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(aborter.detach(bound.get()));
}

TEST_F(AttemptAborterTest, BindDetachAndAbortRacingFromSeveralThreadsKeepTheRules) {
  const int rounds = scale::Count(200);
  for (int round = 0; round < rounds; ++round) {
    std::atomic<int> cancels{0};
    attemptAborter aborter([&] { cancels.fetch_add(1); });
    auto first = Socket();
    auto second = Socket();
    std::atomic<int> bound{0};
    std::atomic<bool> detached{false};
    // Holds the four threads until all have arrived, so their calls overlap as closely as
    // possible.
    std::barrier start(4);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (aborter.bind(first)) bound.fetch_add(1);
    });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (aborter.bind(second)) bound.fetch_add(1);
    });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (aborter.detach(first.get())) detached = true;
    });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      aborter.abort();
    });
    for (auto& t : threads) t.join();
    // The racing thread has already aborted, so this call must be a no-op and the cancel count
    // must stay at 1.
    aborter.abort();
    ASSERT_EQ(cancels.load(), 1);
    // One socket at a time: a second bind succeeds only once the first was released.
    ASSERT_LE(bound.load(), detached ? 2 : 1);
    // Every socket the aborter was given is closed, except one released by a detach.
    ASSERT_EQ(*first->closed(), !detached.load());
    // Only first is ever detached, so second is closed on each path: refused by bind, or bound and
    // then closed by the abort.
    ASSERT_TRUE(*second->closed());
  }
}

class ContinuousWatchTest : public ::testing::Test {
 protected:
  // Five seconds in nanoseconds. With the 10 s limit, the accepted readings run from 5'000'000'000
  // to 15'000'000'000, both included.
  static constexpr int64_t kStart = 5'000'000'000;

  // This only queues the watch task; its first step comes when io_ next runs. A test can therefore
  // change a clock or end the attempt before the watch has waited once.
  void Start(const base::Context& attempt) {
    auto watch = watchContinuousDeadline(io_.get_executor(), attempt, clock_, kStart,
                                         [this] { ++aborts_; }, ticker_);
    ASSERT_TRUE(watch) << watch.error().Message();
    watch_ = *watch;
  }
  // Lets one round go and runs until the watch has judged it: it waits for the next round, or
  // it has aborted.
  void Round(std::function<void()> before = {}) {
    // The step comes before the tick, so the reading taken in this round already sees it.
    if (before) before();
    ticks_->Advance(kWatchPeriod);
    RunUntilDone(io_, [&]() -> Task<void> {
      // An aborted watch never waits again, so the abort count has to end the loop too. For the
      // same reason aborts_ must be 0 before a watch is started afresh. Each post lets other
      // queued handlers run.
      while (ticks_->Pending().empty() && aborts_ == 0) {
        co_await boost::asio::post(io_, boost::asio::use_awaitable);
      }
    }());
  }
  // Once this returns the watch task has finished and can no longer call back into the fixture.
  void Stop() { RunUntilDone(io_, watch_.Stop()); }

  boost::asio::io_context io_;
  std::shared_ptr<continuous::FakeClock> clock_ = std::make_shared<continuous::FakeClock>(kStart);
  // The clock the watch's rounds tick on, apart from the one it watches.
  std::shared_ptr<continuous::FakeClock> ticks_ = std::make_shared<continuous::FakeClock>();
  std::shared_ptr<continuous::Ticker> ticker_ =
      std::make_shared<continuous::Ticker>(ticks_, kWatchPeriod);
  ContinuousWatch watch_;
  int aborts_ = 0;
};

TEST_F(ContinuousWatchTest, ReadingsOutsideTheAttemptAbortAtTheRoundThatSeesThem) {
  struct Case {
    const char* name;
    std::function<void(continuous::FakeClock&)> step;
    bool aborts;
  };
  // The limit is inclusive: exactly 10 s after the start still passes, and 1 ns more aborts. A
  // reading 1 ns before the start aborts as well, since a clock that ran backwards cannot bound
  // the attempt.
  const std::vector<Case> cases = {
      {"still", [](auto&) {}, false},
      {"exactly ten seconds", [](auto& c) { c.Advance(seconds(10)); }, false},
      {"one nanosecond more", [](auto& c) { c.Advance(seconds(10) + nanoseconds(1)); }, true},
      {"a suspend of eleven seconds", [](auto& c) { c.Advance(seconds(11)); }, true},
      {"a step back", [](auto& c) { c.StepBack(nanoseconds(1)); }, true},
      {"a failed reading", [](auto& c) { c.FailNext(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->Set(kStart);
    aborts_ = 0;
    Start(base::Context::Background());
    // A first round with the clock still at the start shows that the watch is running and content
    // before the step is applied.
    Round();
    EXPECT_EQ(aborts_, 0);
    Round([&] { c.step(*clock_); });
    EXPECT_EQ(aborts_, c.aborts ? 1 : 0);
    Stop();
    EXPECT_EQ(aborts_, c.aborts ? 1 : 0);
  }
}

TEST_F(ContinuousWatchTest, TheEndOfTheAttemptAbortsWithoutARound) {
  auto [attempt, cancel] = base::Context::WithCancel(base::Context::Background());
  Start(attempt);
  cancel();
  // The watch was started before Stop and has to notice the ended attempt while it is not yet
  // marked stopped. After that mark it would leave without an abort.
  Stop();
  EXPECT_EQ(aborts_, 1);
}

TEST_F(ContinuousWatchTest, ATickerWhoseClockCannotBeReadAborts) {
  // Nothing would watch the deadline after such a tick.
  Start(base::Context::Background());
  Round([&] { ticks_->FailNext(); });
  EXPECT_EQ(aborts_, 1);
  Stop();
  EXPECT_EQ(aborts_, 1);
}

TEST_F(ContinuousWatchTest, AStoppedWatchNeverAborts) {
  auto [attempt, cancel] = base::Context::WithCancel(base::Context::Background());
  Start(attempt);
  Round();
  // Stop has to come before the cancel, because the end of the attempt would otherwise abort. The
  // later clock steps would each be grounds for an abort or a round if the task were still alive.
  Stop();
  cancel();
  clock_->Advance(seconds(60));
  ticks_->Advance(kWatchPeriod);
  // Gives io_ one more run, so a handler left behind by the watch would get its chance to abort.
  RunUntilDone(io_, []() -> Task<void> { co_return; }());
  EXPECT_EQ(aborts_, 0);
}

// Without a ticker of its own the watch's rounds are on the clock it watches, the first one
// period after the attempt's start; a step taken before the watch first waits is seen at once.
TEST_F(ContinuousWatchTest, WithoutATickerTheRoundsAreOnTheWatchedClock) {
  const auto run_until = [&](std::function<bool()> done) {
    RunUntilDone(io_, [&]() -> Task<void> {
      while (!done()) co_await boost::asio::post(io_, boost::asio::use_awaitable);
    }());
  };
  // The watch has settled when it has aborted or is waiting on the watched clock again.
  const auto judged = [&] { return aborts_ > 0 || !clock_->Pending().empty(); };
  for (const bool stepped_first : {false, true}) {
    SCOPED_TRACE(stepped_first ? "stepped before the first wait" : "round by round");
    clock_->Set(kStart);
    aborts_ = 0;
    ticker_ = nullptr;
    Start(base::Context::Background());
    if (stepped_first) {
      // The task has not run yet, so it finds its first due time, start + 10 ms, already passed.
      // It wakes at once and reads start + 11 s, which is over the limit.
      clock_->Advance(seconds(11));
    } else {
      run_until(judged);
      EXPECT_EQ(clock_->Pending(), std::vector<nanoseconds>{kWatchPeriod});
      clock_->Advance(kWatchPeriod);
      run_until(judged);
      EXPECT_EQ(aborts_, 0);
      // The clock already stands at start + 10 ms, so this step brings it to start + 10.01 s, past
      // the limit.
      clock_->Advance(seconds(10));
    }
    run_until(judged);
    EXPECT_EQ(aborts_, 1);
    Stop();
    EXPECT_EQ(aborts_, 1);
  }
}

TEST_F(ContinuousWatchTest, AWatchThatCannotStartSaysSo) {
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto abort = [] {};
  // Each call has a single bad argument, in turn an ended attempt, no clock, a negative start and
  // an empty abort function, so each check is exercised by itself.
  for (auto watch : {
           watchContinuousDeadline(io_.get_executor(), ended, clock_, kStart, abort, ticker_),
           watchContinuousDeadline(io_.get_executor(), base::Context(), nullptr, kStart, abort,
                                   ticker_),
           watchContinuousDeadline(io_.get_executor(), base::Context(), clock_, -1, abort,
                                   ticker_),
           watchContinuousDeadline(io_.get_executor(), base::Context(), clock_, kStart, nullptr,
                                   ticker_),
       }) {
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error().Message(), "Relay continuous deadline unavailable");
  }
}

}  // namespace
}  // namespace csprelayclientv2
